// io::CSVWriter: header, rows, its errors, and value text identical to std::to_string.
#include <egomap/csv_writer.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

using testing_support::fileExists;
using testing_support::readFile;
using testing_support::TempDir;

// Integers are written without decimals and doubles with six, rounded: 258119.4239876 becomes
// 258119.423988. Negative zero keeps its sign.
TEST(CsvWriter, WritesHeaderAndRows) {
  TempDir dir;
  const std::string path = dir.file("out.csv");
  {
    io::CSVWriter<4, std::string, std::string, std::runtime_error> w(path, {"a", "b", "c", "d"});
    w.write_row(0.05, 3, -3, 1.57);
    w.write_row(-0.0, 0, 2147483647, 258119.4239876);
    w.close();
  }
  EXPECT_EQ(readFile(path),
            "a,b,c,d\n0.050000,3,-3,1.570000\n-0.000000,0,2147483647,258119.423988\n");
}

// The header has one field for each column of the template argument, so one name for three columns
// gives "a,,".
TEST(CsvWriter, ShortNameListLeavesEmptyNames) {
  TempDir dir;
  const std::string path = dir.file("out.csv");
  { io::CSVWriter<3> w(path, {"a"}); }
  EXPECT_EQ(readFile(path), "a,,\n");
}

// The inner scope ends before the file is read, so the destructor alone has to bring the buffered
// row to disk.
TEST(CsvWriter, DestructorFlushesWithoutClose) {
  TempDir dir;
  const std::string path = dir.file("out.csv");
  {
    io::CSVWriter<2> w(path, {"a", "b"});
    w.write_row(1, 2.5);
  }
  EXPECT_EQ(readFile(path), "a,b\n1,2.500000\n");
}

// The old content is gone after the exception, which shows that the file is opened and truncated
// before the names are counted. A caller that passes too many names therefore loses the previous
// file.
TEST(CsvWriter, TooManyNamesThrowsAfterCreatingTheFile) {
  TempDir dir;
  const std::string path = dir.file("out.csv");
  testing_support::writeFile(path, "old content\n");
  try {
    io::CSVWriter<2> w(path, {"a", "b", "c"});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Too many column names specified");
  }
  EXPECT_TRUE(fileExists(path));
  EXPECT_EQ(readFile(path), "");
}

// The parent folders do not exist, so opening fails in the constructor. The message carries
// neither path nor cause, unlike the one from close().
TEST(CsvWriter, UnopenableFileThrows) {
  TempDir dir;
  try {
    io::CSVWriter<1> w(dir.file("no/such/dir.csv"), {"a"});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to open file");
  }
}

// /dev/full opens normally but refuses written data with "No space left on device". The
// constructor and write_row stand outside the try block, so the error has to surface in close();
// thrown earlier, it would fail the test.
TEST(CsvWriter, CloseReportsWriteFailures) {
  io::CSVWriter<1> w("/dev/full", {"a"});
  w.write_row(1);
  try {
    w.close();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to write file: /dev/full: No space left on device");
  }
}

namespace {

// Writes `values` through a one-column writer and compares every line with std::to_string.
template <class T>
void expectToStringText(const std::vector<T>& values) {
  // Writing to memory keeps millions of values off the disk.
  std::ostringstream out;
  io::CSVWriter<1> w(out, "memory", {"v"});
  std::string expected = "v\n";
  for (const T& v : values) {
    w.write_row(v);
    expected += std::to_string(v);
    expected += '\n';
  }
  // The text is taken only after close(), since rows may still be held in the writer's buffer.
  w.close();
  const std::string got = out.str();
  // The whole texts are compared first; the line-by-line search runs only after a mismatch.
  if (got == expected) return;
  // Name the first differing value.
  std::istringstream g(got), e(expected);
  std::string gl, el;
  std::size_t line = 0;
  while (std::getline(g, gl) && std::getline(e, el)) {
    if (gl != el) {
      // The bits are printed because neighbouring doubles, or NaNs with different payloads, can
      // share the same text. The branch is chosen at compile time, as a 4-byte int cannot be cast
      // to 64 bits.
      if constexpr (std::is_floating_point_v<T>) {
        ADD_FAILURE() << "value with bits " << std::hex
                      << std::bit_cast<std::uint64_t>(values[line - 1]) << ": writer \"" << gl
                      << "\", std::to_string \"" << el << "\"";
      } else {
        ADD_FAILURE() << "writer \"" << gl << "\", std::to_string \"" << el << "\"";
      }
      return;
    }
    ++line;
  }
  // Reached when the lines both texts have are equal, so one of them has extra or missing output
  // at its end.
  ADD_FAILURE() << "outputs differ in length";
}

}  // namespace

TEST(CsvWriter, DoublesAreWrittenAsToStringWritesThem) {
  // A fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(12345);
  std::vector<double> special = {0.0,
                                 -0.0,
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN(),
                                 -std::numeric_limits<double>::quiet_NaN(),
                                 std::bit_cast<double>(std::uint64_t{0x7ff0000000000001}),
                                 std::bit_cast<double>(std::uint64_t{0xfff8000000000123}),
                                 std::numeric_limits<double>::max(),
                                 -std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::min(),
                                 std::numeric_limits<double>::denorm_min(),
                                 -std::numeric_limits<double>::denorm_min(),
                                 0.05,
                                 1.57,
                                 0.0000005,
                                 -0.0000005,
                                 0.0000015,
                                 0.0000025,
                                 0.4999995,
                                 0.9999995,
                                 999999.9999995,
                                 258119.4239876,
                                 4149964.964821,
                                 1e15 + 0.5,
                                 9007199254740993.0,
                                 1e300};
  expectToStringText(special);

  const int batches = 40;
  const int per_batch = 25000;
  for (int b = 0; b < batches; ++b) {
    std::vector<double> values;
    // Each pass below adds four values, which makes 100000 a batch and 4 million in all, without
    // holding them in memory together.
    values.reserve(static_cast<std::size_t>(per_batch) * 4);
    for (int i = 0; i < per_batch; ++i) {
      // Any bit pattern: NaNs with payloads, infinities, subnormals, huge values.
      values.push_back(std::bit_cast<double>(rng()));
      // Magnitudes where the sixth decimal is the last digit that matters.
      const double mag = std::ldexp(1.0, static_cast<int>(rng() % 80) - 30);
      // The shift leaves 53 bits, which a double holds exactly; dividing by 2^53 gives a fraction
      // in [0, 1), scaled here by a power of two from 2^-30 to 2^49.
      const double v = (static_cast<double>(rng() >> 11) / 9007199254740992.0) * mag;
      values.push_back(rng() % 2 ? v : -v);
      // Exact binary fractions k / 2^n: for n >= 7 many end in an exact tie at
      // the seventh decimal (odd / 128 = ...5 exactly), and their neighbours.
      const int n = 7 + static_cast<int>(rng() % 20);
      // The numerator stays below 2^45, so scaling by 2^-n is exact and a tie stays a true tie.
      // For example, 1 / 128 = 0.0078125 lies exactly between 0.007812 and 0.007813, where the
      // rounding rule alone decides.
      const double tie =
          std::ldexp(static_cast<double>(rng() % (std::uint64_t{1} << (20 + rng() % 26))), -n);
      values.push_back(tie);
      values.push_back(std::nextafter(tie, rng() % 2 ? 1e300 : -1e300));
    }
    expectToStringText(values);
    // Later batches would most likely repeat the same fault, so the first failing one ends the
    // loop.
    if (HasFailure()) break;
  }
  // Decimal near-ties m + 0.0000005 and their neighbours.
  std::vector<double> near;
  for (int i = 0; i < 200000; ++i) {
    // With 1500000 drawn, m is about 1.5000005. Such a decimal usually has no exact double, so the
    // stored value lies slightly to one side of the tie, and that side decides the sixth decimal.
    const double m = static_cast<double>(rng() % 100000000) / 1e6 + 0.0000005;
    near.push_back(m);
    near.push_back(std::nextafter(m, 0.0));
    near.push_back(std::nextafter(m, 1e9));
    near.push_back(-m);
  }
  expectToStringText(near);
}

TEST(CsvWriter, IntsAreWrittenAsToStringWritesThem) {
  std::mt19937_64 rng(99);
  // The smallest int is written as a subtraction because 2147483648 does not fit an int. It also
  // has no positive counterpart, so code that negates before writing digits would break on it. The
  // powers of ten sit where the digit count changes.
  std::vector<int> values = {0, 1, -1, 2147483647, -2147483647 - 1, 10, -10, 1000000};
  for (int i = 0; i < 200000; ++i)
    values.push_back(static_cast<int>(static_cast<std::uint32_t>(rng())));
  expectToStringText(values);
}
