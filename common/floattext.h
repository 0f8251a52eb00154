// common/floattext: numbers as text. A 32-bit float is written as the shortest decimal that reads back as
// the same float — never widened to double first (0.1f is "0.1", not "0.10000000149011612").
//
// Notation: plain decimal for 1e-6 <= |x| < 1e21 (and zero), otherwise exponent form with the shortest
// exponent ("1e+21", "1.5e-7"), the way JSON writers of JavaScript and Go do it.
// Non-finite values: FormatFloat/FormatDouble write "NaN", "+Inf" and "-Inf" for logs and messages. JSON
// has no such numbers: JSON writers use the *JSON helpers below, which give none for them, and write null.
#pragma once

#include <optional>
#include <string>

namespace tarn {

std::string FormatFloat(float v);
std::string FormatDouble(double v);
// The same shortest digits, always in plain notation (1e20f as "100000000000000000000", 1e-7f as
// "0.0000001"); non-finite values as "NaN", "+Inf", "-Inf". For files read by spreadsheets.
std::string FormatFloatPlain(float v);

// The text for a JSON number, none when the value is NaN or infinite.
std::optional<std::string> FormatFloatJSON(float v);
std::optional<std::string> FormatDoubleJSON(double v);

// The double whose shortest text is the float's shortest text, for JSON libraries that write doubles
// (nlohmann::json): json(*FloatAsJSONDouble(0.1f)).dump() == "0.1". None for non-finite values.
std::optional<double> FloatAsJSONDouble(float v);

}  // namespace tarn
