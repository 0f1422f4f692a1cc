// The numbers of EgoMap.csv written without a string per value: the same bytes
// as io::appendValue (std::to_string's "%f" text), ties and edges included.
#include "row_format.h"

#include <egomap/csv_writer.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace {

std::string written(double v) {
  char buf[run::row_format::VALUE_BYTES];
  return std::string(buf, run::row_format::writeFixed6(buf, v));
}

std::string reference(double v) {
  std::string s;
  io::appendValue(s, v);
  return s;
}

TEST(RowFormat, DoublesAsAppendValue) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double v : {0.0,
                   -0.0,
                   1.0,
                   -1.0,
                   0.5,
                   0.0000005,
                   0.0000004999999,
                   0.0000015,
                   0.0000025,
                   1.0 / 128,
                   3.0 / 128,
                   -5.0 / 128,
                   0.1,
                   258109.4239876,
                   4149969.964821,
                   9999999999999.999,
                   1e13,
                   -1e13,
                   1e300,
                   5e-324,
                   2.2250738585072014e-308,
                   4e-7,
                   3.9999999999999998e-7,
                   inf,
                   -inf,
                   std::nan("")}) {
    EXPECT_EQ(written(v), reference(v)) << v;
  }
  std::mt19937_64 random(16);
  for (int i = 0; i < 200000; ++i) {
    // Random bits in the magnitudes the run writes, and exact binary fractions
    // (whose seventh decimal may be a tie).
    const double scale = std::ldexp(1.0, static_cast<int>(random() % 70) - 30);
    double v = std::bit_cast<double>((random() >> 12) | 0x3FF0000000000000ull) * scale;
    if (i % 3 == 0)
      v = std::ldexp(static_cast<double>(random() % 100000), -static_cast<int>(random() % 24));
    if (i % 2 == 0) v = -v;
    ASSERT_EQ(written(v), reference(v)) << std::hexfloat << v;
  }
}

TEST(RowFormat, IntsAsAppendValue) {
  for (int v : {0, 1, -1, 12, 2147483647, -2147483647 - 1}) {
    char buf[16];
    std::string want;
    io::appendValue(want, v);
    EXPECT_EQ(std::string(buf, run::row_format::writeInt(buf, v)), want);
  }
}

}  // namespace
