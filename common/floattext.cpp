/*
 * Turns floats and doubles into the shortest decimal text that reads back as the same value.
 * Digits takes the digits and the exponent from to_chars' scientific form. Shortest writes them in
 * exponent form outside 1e-6 <= |x| < 1e21 and passes any other value to PlainLayout. The public
 * functions add the NaN and infinity texts, or return none for them in the JSON variants.
 * FloatAsJSONDouble parses the float's shortest text back as a double.
 */
#include "common/floattext.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace tarn {
namespace {

// The shortest round-trip digits of a finite value: the value is 0.d1d2d3... times 10^(exp+1).
struct ShortestDigits {
  bool neg = false;
  std::string digits;
  int exp = 0;
};

template <typename F>
ShortestDigits Digits(F v) {
  // The shortest digits come from the scientific form; fixed notation is laid out from them by hand
  // because to_chars' own fixed form prints large values exactly (1e20f as 100000002004087734272).
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);
  const size_t e = sci.find('e');
  ShortestDigits d;
  d.neg = sci[0] == '-';
  // Keeps the mantissa digits without the sign or the point: "-1.5e-07" gives digits "15", and exp
  // -7 below.
  for (char c : sci.substr(d.neg ? 1 : 0, e - (d.neg ? 1 : 0))) {
    if (c != '.') d.digits += c;
  }
  // Skips a '+' after the 'e', since from_chars reads no leading plus sign.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), d.exp);
  return d;
}

std::string PlainLayout(const ShortestDigits& d) {
  std::string out = d.neg ? "-" : "";
  // Example: digits "215" with exp 1 give point 2 and "21.5"; with exp -3 they give point -2 and
  // "0.00215".
  const int point = d.exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += d.digits;
  } else if (static_cast<size_t>(point) >= d.digits.size()) {
    out += d.digits;
    out.append(static_cast<size_t>(point) - d.digits.size(), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(d.digits, static_cast<size_t>(point));
  }
  return out;
}

template <typename F>
std::string Shortest(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const ShortestDigits d = Digits(v);
  const F a = std::fabs(v);
  if (a != 0 && (a < F(1e-6) || a >= F(1e21))) {
    std::string out = d.neg ? "-" : "";
    out += d.digits[0];
    if (d.digits.size() > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += d.exp < 0 ? "e-" : "e+";
    out += std::to_string(d.exp < 0 ? -d.exp : d.exp);
    return out;
  }
  return PlainLayout(d);
}

}  // namespace

std::string FormatFloat(float v) { return Shortest(v); }
std::string FormatDouble(double v) { return Shortest(v); }

std::string FormatFloatPlain(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return PlainLayout(Digits(v));
}

std::optional<std::string> FormatFloatJSON(float v) {
  if (!std::isfinite(v)) return std::nullopt;
  return Shortest(v);
}

std::optional<std::string> FormatDoubleJSON(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return Shortest(v);
}

std::optional<double> FloatAsJSONDouble(float v) {
  if (!std::isfinite(v)) return std::nullopt;
  // Parsing the shortest text gives the double nearest that decimal, so 0.1f becomes the double
  // 0.1 rather than the float's exact value.
  const std::string s = Shortest(v);
  double d = 0;
  std::from_chars(s.data(), s.data() + s.size(), d);
  return d;
}

}  // namespace tarn
