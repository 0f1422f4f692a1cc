// The JSON double writer: shortest text that reads back exactly, in nlohmann's
// layout, whichever path writes it.
#include "json_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <regex>
#include <string>

#include "splitmix64.h"

namespace {

// Significant digits of the shortest text std::to_chars finds for v.
int shortestDigits(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  int n = 0;
  for (const char* p = buf; p != r.ptr && *p != 'e'; ++p) n += *p >= '0' && *p <= '9';
  return n;
}

int significantDigits(const std::string& text) {
  std::string digits;
  for (char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  const std::size_t last = digits.find_last_not_of('0');
  return static_cast<int>(last - first + 1);
}

// Map-like numbers of up to six decimals across the magnitudes around the
// fast path's bounds, and numbers beyond them.
TEST(JsonText, DoublesReadBackExactlyAndShortest) {
  Rng rng(7);
  const std::regex plain(R"(-?\d+\.\d+)");
  for (int i = 0; i < 20000; ++i) {
    const int magnitude = static_cast<int>(rng.next() % 22) - 8;  // 1e-8 .. 1e13
    const double scale = std::pow(10.0, magnitude);
    double v = static_cast<double>(rng.next() % 1000000000) / 1e9 * scale;
    if (i % 2 == 0) v = std::round(v * 1e6) / 1e6;  // at most six decimals
    if (i % 3 == 0) v = -v;
    std::string text;
    json_text::appendDouble(v, text);
    SCOPED_TRACE(text);
    const double back = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(back, v);
    ASSERT_EQ(std::signbit(back), std::signbit(v));
    ASSERT_LE(significantDigits(text), shortestDigits(v));
    const double a = std::fabs(v);
    if (a >= 1e-4 && a < 1e15) {
      ASSERT_TRUE(std::regex_match(text, plain));
    }
  }
  const struct {
    double v;
    const char* text;
  } cases[] = {{0.0, "0.0"},
               {-0.0, "-0.0"},
               {3.0, "3.0"},
               {0.000123, "0.000123"},
               {1e-05, "1e-05"},
               {4294967296.5, "4294967296.5"},
               {258119.4239876, "258119.4239876"},
               {0.1 + 0.2, "0.30000000000000004"},
               {1e21, "1e+21"},
               {NAN, "null"},
               {-std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : cases) {
    std::string text;
    json_text::appendDouble(c.v, text);
    EXPECT_EQ(text, c.text);
  }
}

}  // namespace
