// Channel values as text. The display template comes from the sensor, so it is checked against the
// few shapes a display accuracy produces before it reaches a printf-style function.
#pragma once

#include <string>
#include <string_view>

namespace tarn::tarnbus::tarndevice {

// True for "%g" and for "%0.Nf", "%0.Ne", "%0.Ng" with a precision N of one or two digits up to 17:
// one conversion of a floating-point value and nothing else.
bool IsValueTemplate(std::string_view tmpl);

// The general numeric form: the shortest decimal that reads back as the same float, in exponent form
// (sign and at least two exponent digits) when the decimal exponent is below -4 or 6 and above:
// 0.25, 1.25e+06, 1e-05. Non-finite values read "NaN", "+Inf", "-Inf".
std::string FormatGeneral(float v);

// Formats v with a display template. "%g" gives the general form; the other shapes behave as in printf.
// A template that is not one of the known shapes falls back to the general form.
std::string FormatValue(std::string_view tmpl, float v);

}  // namespace tarn::tarnbus::tarndevice
