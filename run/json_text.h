// JSON text as the program writes it: nlohmann-json values laid out compactly,
// with doubles in their shortest exactly-reading-back form.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace json_text {

using Json = nlohmann::ordered_json;

//! Appends the shortest text that reads back to `v`, laid out as nlohmann lays
//! doubles out (3.0, 0.25, 0.001, 1e-05, 1e+21); NaN and infinities as null.
void appendDouble(double v, std::string& out);

//! Appends `j` as Json::dump() would (compact), but with appendDouble for doubles.
void appendJson(const Json& j, std::string& out);

}  // namespace json_text
