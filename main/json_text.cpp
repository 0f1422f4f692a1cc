#include "json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace json_text {

// nlohmann's own float output (Grisu2) reads back exactly but is not always the
// shortest such text (4.1752050594835e+78 comes out as 4.1752050594835004e+78).
// Doubles are written from std::to_chars' shortest digits instead, laid out as
// nlohmann lays them out: 3.0, 0.25, 0.001, 1e-05, 1e+21; NaN and infinities as null.
void appendDouble(double v, std::string& out) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // [-]d[.ddd]e(+|-)XX
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int k = static_cast<int>(digits.size());
  const int n = std::atoi(std::string(sci.substr(e + 1)).c_str()) + 1;  // point after n digits
  constexpr int MIN_EXP = -4;
  constexpr int MAX_EXP = 15;
  if (k <= n && n <= MAX_EXP) {  // digits[000].0
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= MAX_EXP) {  // dig.its
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (MIN_EXP < n && n <= 0) {  // 0.[000]digits
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {  // d[.igits]e(+|-)XX, at least two exponent digits
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    const int x = n - 1;
    out += x < 0 ? "e-" : "e+";
    if (std::abs(x) < 10) out += '0';
    out += std::to_string(std::abs(x));
  }
}

void appendJson(const Json& j, std::string& out) {
  if (j.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (i > 0) out += ',';
      appendJson(j[i], out);
    }
    out += ']';
  } else if (j.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) out += ',';
      first = false;
      out += Json(it.key()).dump();
      out += ':';
      appendJson(it.value(), out);
    }
    out += '}';
  } else if (j.is_number_float()) {
    appendDouble(j.get<double>(), out);
  } else {
    out += j.dump();
  }
}

}  // namespace json_text
