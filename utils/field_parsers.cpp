// Field conversions with the semantics of std::stoi / std::stod and formatted
// stream extraction, with a std::from_chars fast path for plain decimals.
#include <egomap/utils.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "diagnostics.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Longest digits we let the fast path take: a plain decimal with at most this
// many digits on either side of the point can neither overflow nor underflow a
// double, so from_chars and strtod agree on it to the last bit.
constexpr std::size_t MAX_FAST_DIGITS = 300;

// Length of a plain decimal "-?D+(.D+)?" at the start of `s` that the fast path
// may parse, or 0 when the text needs the full conversion (sign '+', exponent,
// hex, "1.", ".5", inf/nan, too many digits...).
std::size_t plainDecimalLength(std::string_view s, bool allow_minus) {
  std::size_t i = 0;
  if (allow_minus && i < s.size() && s[i] == '-') ++i;
  const std::size_t int_start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i == int_start || i - int_start > MAX_FAST_DIGITS) return 0;
  if (i < s.size() && s[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == frac_start || i - frac_start > MAX_FAST_DIGITS) return 0;
  }
  if (i < s.size()) {
    const char c = s[i];
    if (c == 'e' || c == 'E' || c == '.' || c == 'x' || c == 'X' || c == 'p' || c == 'P') return 0;
  }
  return i;
}

// C-locale white space, as std::isspace and stream extraction skip it.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads one double at `pos` as `stream >> value` would on `s` with every comma
// turned into a blank. Advances `pos`; false when extraction fails.
bool extractDouble(std::string_view s, std::size_t& pos, double& value) {
  while (pos < s.size() && (isSpace(s[pos]) || s[pos] == ',')) ++pos;
  std::string_view rest = s.substr(pos);
  bool plus = false;
  if (!rest.empty() && rest[0] == '+') {
    plus = true;
    rest.remove_prefix(1);
  }
  const std::size_t len = plainDecimalLength(rest, !plus);
  if (len > 0) {
    std::from_chars(rest.data(), rest.data() + len, value);
    pos += len + (plus ? 1 : 0);
    return true;
  }
  std::string text(s.substr(pos));
  for (char& c : text) {
    if (c == ',') c = ' ';
  }
  std::istringstream in(text);
  if (!(in >> value)) return false;
  const auto consumed = in.tellg();
  pos = consumed < 0 ? s.size() : pos + static_cast<std::size_t>(consumed);
  return true;
}

}  // namespace

int toInt(std::string_view text) {
  std::size_t start = (!text.empty() && text[0] == '-') ? 1 : 0;
  if (start < text.size() && isDigit(text[start])) {
    int value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec == std::errc::result_out_of_range) throw std::out_of_range("stoi");
    return value;
  }
  return std::stoi(std::string(text));
}

double toReal(std::string_view text) {
  const std::size_t len = plainDecimalLength(text, true);
  if (len > 0) {
    double value = 0.0;
    std::from_chars(text.data(), text.data() + len, value);
    return value;
  }
  return std::stod(std::string(text));
}

int toTruncatedInt(std::string_view text) {
  const double value = toReal(text);
  // The open interval keeps exactly the values whose truncation is an int; NaN fails both tests.
  if (!(value > -2147483649.0 && value < 2147483648.0)) throw std::out_of_range("stod");
  return static_cast<int>(value);
}

std::vector<Point> parseCoords(std::string_view text) {
  std::vector<Point> points;
  if (!text.empty() && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // Every element opens with '[': one allocation for the whole list.
  points.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '[')));
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t close = text.find(']', pos);
    std::string_view piece;
    if (close == std::string_view::npos) {
      piece = text.substr(pos);
      pos = text.size();
    } else {
      piece = text.substr(pos, close - pos);
      pos = close + 1;
    }
    const std::size_t open = piece.find('[');
    if (open != std::string_view::npos) {
      const std::string_view element = piece.substr(open + 1);
      std::size_t at = 0;
      double x = NaN;
      double y = NaN;
      if (extractDouble(element, at, x)) {
        if (!extractDouble(element, at, y)) y = NaN;
      } else {
        x = NaN;
      }
      points.emplace_back(x, y, 0.0);
    }
    if (pos < text.size()) ++pos;  // the one character after ']', normally the comma
  }
  return points;
}

std::vector<int> parseRef(std::string_view text) {
  std::vector<int> ids;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = text.substr(pos, comma - pos);
    pos = comma + 1;
    try {
      ids.push_back(toInt(piece));
    } catch (const std::invalid_argument&) {
      diag::invalidRef(piece);
    }
  }
  return ids;
}
