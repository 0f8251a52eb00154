#include "common/floattext.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace tarn {
namespace {

template <typename F>
std::string Shortest(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest digits come from the scientific form; fixed notation is laid out from them by hand
  // because to_chars' own fixed form prints large values exactly (1e20f as 100000002004087734272).
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);
  const size_t e = sci.find('e');
  const bool neg = sci[0] == '-';
  std::string digits;
  for (char c : sci.substr(neg ? 1 : 0, e - (neg ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

  std::string out = neg ? "-" : "";
  const F a = std::fabs(v);
  if (a != 0 && (a < F(1e-6) || a >= F(1e21))) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

std::string FormatFloat(float v) { return Shortest(v); }
std::string FormatDouble(double v) { return Shortest(v); }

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
  const std::string s = Shortest(v);
  double d = 0;
  std::from_chars(s.data(), s.data() + s.size(), d);
  return d;
}

}  // namespace tarn
