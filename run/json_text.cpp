#include "json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace json_text {

// nlohmann's own float output (Grisu2) reads back exactly but is not always the
// shortest such text (4.1752050594835e+78 comes out as 4.1752050594835004e+78).
// Doubles are written from std::to_chars' shortest digits instead, laid out as
// nlohmann lays them out: 3.0, 0.25, 0.001, 1e-05, 1e+21; NaN and infinities as null.
namespace {

// The fast path for the map's typical numbers, those with at most six decimals
// between 1e-4 and 2^32 in magnitude: when k / 1e6 (k = |v| * 1e6 rounded) is
// exactly |v|, the decimal k / 10^6 reads back to v, and no shorter text does,
// since any other text of at most six decimals lies 1e-6 or more away while
// doubles there are less than 1e-6 apart. The layout is the one below
// (dig.its, 0.[000]digits, digits.0). False when v is not such a number.
bool appendSixDecimals(double v, std::string& out) {
  const double a = std::fabs(v);
  if (!(a >= 1e-4 && a < 4294967296.0)) return false;
  const double k = std::nearbyint(a * 1e6);
  if (k / 1e6 != a) return false;
  const auto micros = static_cast<std::uint64_t>(k);
  char buf[32];
  char* p = buf;
  if (v < 0) *p++ = '-';
  p = std::to_chars(p, buf + sizeof buf, micros / 1000000).ptr;
  *p++ = '.';
  std::uint64_t frac = micros % 1000000;
  int decimals = 6;
  while (decimals > 1 && frac % 10 == 0) {
    frac /= 10;
    --decimals;
  }
  for (int i = decimals - 1; i >= 0; --i, frac /= 10) p[i] = static_cast<char>('0' + frac % 10);
  out.append(buf, p + decimals);
  return true;
}

}  // namespace

void appendDouble(double v, std::string& out) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (appendSixDecimals(v, out)) return;
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;  // [-]d[.ddd]e(+|-)XX
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[32];
  int k = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  ++p;
  if (*p == '+') ++p;  // from_chars reads a minus sign only
  int exponent = 0;
  std::from_chars(p, res.ptr, exponent);
  const int n = exponent + 1;  // the point stands after n digits
  constexpr int MIN_EXP = -4;
  constexpr int MAX_EXP = 15;
  const auto put = [&out, &digits](int from, int to) {
    if (from < to) out.append(digits + from, static_cast<std::size_t>(to - from));
  };
  if (k <= n && n <= MAX_EXP) {  // digits[000].0
    put(0, k);
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= MAX_EXP) {  // dig.its
    put(0, n);
    out += '.';
    put(n, k);
  } else if (MIN_EXP < n && n <= 0) {  // 0.[000]digits
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    put(0, k);
  } else {  // d[.igits]e(+|-)XX, at least two exponent digits
    put(0, 1);
    if (k > 1) {
      out += '.';
      put(1, k);
    }
    const int x = n - 1;
    out += x < 0 ? "e-" : "e+";
    if (std::abs(x) < 10) out += '0';
    char e[8];
    out.append(e, std::to_chars(e, e + sizeof e, std::abs(x)).ptr);
  }
}

namespace {

template <class Int>
void appendInt(Int v, std::string& out) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// A key or string: as it stands when nothing in it needs escaping.
void appendString(const std::string& s, std::string& out) {
  for (char c : s) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
      out += Json(s).dump();
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

}  // namespace

void appendJson(const Json& j, std::string& out) {
  switch (j.type()) {
    case Json::value_t::array:
      out += '[';
      for (std::size_t i = 0; i < j.size(); ++i) {
        if (i > 0) out += ',';
        appendJson(j[i], out);
      }
      out += ']';
      break;
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendString(it.key(), out);
        out += ':';
        appendJson(it.value(), out);
      }
      out += '}';
      break;
    }
    case Json::value_t::string:
      appendString(j.get_ref<const std::string&>(), out);
      break;
    case Json::value_t::number_float:
      appendDouble(j.get<double>(), out);
      break;
    case Json::value_t::number_integer:
      appendInt(j.get<std::int64_t>(), out);
      break;
    case Json::value_t::number_unsigned:
      appendInt(j.get<std::uint64_t>(), out);
      break;
    default:
      out += j.dump();
  }
}

}  // namespace json_text
