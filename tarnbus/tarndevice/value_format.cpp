/*
 * Formats a float channel value as text using a display template, after checking that template
 * against a short list of accepted shapes. IsValueTemplate does the check. FormatValue hands only
 * accepted templates other than "%g", and only finite values, to snprintf; every other case, and
 * any snprintf failure, goes to FormatGeneral. FormatGeneral takes the shortest round-trip digits
 * from std::to_chars and lays them out in fixed or exponent form depending on the decimal
 * exponent.
 */
#include "tarnbus/tarndevice/value_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tarn::tarnbus::tarndevice {

// Precision beyond what a float can carry in any notation is refused, which also bounds the output.
constexpr int kMaxPrecision = 17;

bool IsValueTemplate(std::string_view t) {
  if (t == "%g") return true;
  // A length of 5 or 6 allows one or two precision digits: "%0.2f" has 5 characters and "%0.17f"
  // has 6. "%0.f", with 4 characters, fails here, so an empty precision never passes.
  if (t.size() < 5 || t.size() > 6 || t.substr(0, 3) != "%0.") return false;
  const char conv = t.back();
  if (conv != 'f' && conv != 'e' && conv != 'g') return false;
  // These are the characters between "%0." and the conversion letter. A sign, a letter or a second
  // conversion character among them rejects the template.
  const std::string_view digits = t.substr(3, t.size() - 4);
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  // "%0.18f" gives n = 18 and is refused.
  return n <= kMaxPrecision;
}

std::string FormatGeneral(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";

  // Shortest round-trip digits in scientific form, e.g. "-1.25e+06".
  char buf[64];
  // Without a precision, scientific to_chars gives the shortest digits that read back as the same
  // float.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  std::string digits;
  // The mantissa digits are collected without the point: "1.25e+06" gives digits "125" and exp 6.
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  const int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());

  // For 1.25e6, the digits "125" and exp 6 become "1.25e+06". A one-digit exponent gets a leading
  // zero.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = std::abs(exp);
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  // This covers exp from -4 to -1. For exp -4 and digits "1", the result is "0." plus three zeros
  // plus "1", which is "0.0001".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // intLen is the number of integer digits. For 100 the digits are "1" and intLen is 3, giving
  // "100". For 21.53 the digits are "2153" and intLen is 2, giving "21.53".
  const auto intLen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out.append(digits, 0, intLen);
    out.push_back('.');
    out.append(digits, intLen);
  }
  return out;
}

std::string FormatValue(std::string_view tmpl, float v) {
  // "%g" is routed to the general form for its shortest digits. Non-finite values are routed there
  // so they read "NaN" or "+Inf".
  if (!IsValueTemplate(tmpl) || tmpl == "%g" || !std::isfinite(v)) return FormatGeneral(v);
  // Checked above: "%0.N" + one of f, e, g, with N <= 17. The largest float in %f with 17 decimals
  // takes 58 characters.
  const std::string t(tmpl);
  char buf[128];
  // The float is passed as a double, as a variadic call requires. The validated template holds
  // exactly one double conversion.
  const int n = std::snprintf(buf, sizeof buf, t.c_str(), static_cast<double>(v));
  // A negative result or output that did not fit in the buffer falls back to the general form.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return FormatGeneral(v);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tarn::tarnbus::tarndevice
