// The fast reader (the run's own parser over a mapping of the file) against
// the reference reader (the CSV library): the same values bit for bit, the
// same first error with the same message and line, the same output bytes and
// what a failed run wrote, for any number of jobs and any range size.
#include "mapped_source.h"

#include <egomap/batch.h>
#include <egomap/output_file.h>
#include <egomap/run.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "objstate_input.h"
#include "objstate_lines.h"
#include "support/run_capture.h"
#include "support/scaled_reader.h"
#include "support/test_support.h"

namespace {

using namespace std::string_literals;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr const char* HEADER = "simTime,simFrame,playerId,posX,posY,posH\n";

// The library's conversion of one field as the run's reader does it: the
// value, or the name of the error it throws ("" when none).
std::string libraryNumber(const std::string& text, double* real, int* whole) {
  std::string copy = text;
  try {
    if (real != nullptr) {
      run::checkExponent(copy.c_str());
      run::csv::parseNumber(copy.data(), *real);
    } else {
      run::csv::parseNumber(copy.data(), *whole);
    }
  } catch (const run::error::exponent_out_of_range&) {
    return "exponent";
  } catch (const io::error::no_digit&) {
    return "digit";
  } catch (const io::error::integer_overflow&) {
    return "overflow";
  } catch (const io::error::integer_underflow&) {
    return "underflow";
  }
  return "";
}

std::string statusName(run::objstate_number::Status s) {
  using run::objstate_number::Status;
  switch (s) {
    case Status::OK:
      return "";
    case Status::NO_DIGIT:
      return "digit";
    case Status::EXPONENT_RANGE:
      return "exponent";
    case Status::OVERFLOW:
      return "overflow";
    case Status::UNDERFLOW:
      return "underflow";
  }
  return "?";
}

void expectSameNumber(const std::string& text) {
  SCOPED_TRACE("\"" + text + "\"");
  double want_real = 0;
  double got_real = 0;
  const std::string want = libraryNumber(text, &want_real, nullptr);
  const auto got = run::objstate_number::toDouble(text.data(), text.data() + text.size(), got_real);
  ASSERT_EQ(statusName(got), want);
  if (want.empty()) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got_real), std::bit_cast<std::uint64_t>(want_real))
        << got_real << " vs " << want_real;
  }
  int want_int = 0;
  int got_int = 0;
  const std::string want_i = libraryNumber(text, nullptr, &want_int);
  ASSERT_EQ(
      statusName(run::objstate_number::toInt(text.data(), text.data() + text.size(), got_int)),
      want_i);
  if (want_i.empty()) {
    EXPECT_EQ(got_int, want_int);
  }
}

// Fields where a digit-by-digit sum rounds differently from a correctly
// rounded conversion, long digit runs past 2^53, every exponent form and every
// way to fail; then random fields of the characters numbers are made of.
TEST(FastReader, NumbersAsTheLibrary) {
  for (const char* text : {"0",
                           "-0",
                           "+0",
                           "0.1",
                           "0.3",
                           "2.675",
                           "1234.567890123",
                           "-14.2509",
                           "5.46011",
                           "258109.4239876",
                           "9007199254740993",
                           "123456789012345678901234.5",
                           "0.30000000000000004",
                           "0.000000000000000000000000000000000000000012345678901234567890",
                           ".5",
                           "5.",
                           ".",
                           "-",
                           "+",
                           "1,5",
                           "1e5",
                           "1E-5",
                           "1e",
                           "1e-",
                           "1e+",
                           "1e+0",
                           "2e308",
                           "1e-320",
                           "5e-324",
                           "1e2147483647",
                           "1e-2147483647",
                           "1e2147483648",
                           "1e-2147483648",
                           "1e99999999999x",
                           "1e5x",
                           "1.2.3",
                           "abc",
                           "1 2",
                           "2147483647",
                           "2147483648",
                           "-2147483648",
                           "-2147483649",
                           "99999999999",
                           "+-1",
                           "--1",
                           "1e+-5",
                           "0x10",
                           "inf",
                           "nan",
                           "1e0000000000000000005"}) {
    expectSameNumber(text);
  }
  std::mt19937 random(8);
  const std::string alphabet = "0123456789000000000.,eE+- x";
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int n = 1 + static_cast<int>(random() % 30);
    for (int k = 0; k < n; ++k) text += alphabet[random() % (k < 2 ? alphabet.size() : 20)];
    expectSameNumber(text);
  }
}

// The byte masks of every way the build and the processor make them, on
// random bytes of ObjState.csv's characters and some others: the same bits.
TEST(FastReader, ByteMasksTheSameEveryWay) {
  std::mt19937 random(3);
  const std::string alphabet = "0123456789,\n.-+eE \r\tx\x80\xff";
  std::string bytes(std::size_t{64} * 200, ' ');
  for (char& c : bytes) c = alphabet[random() % alphabet.size()];
  const auto ways = run::objstate_masks::eachWay(bytes);
  ASSERT_GE(ways.size(), 1u);
  for (std::size_t i = 1; i < ways.size(); ++i) EXPECT_EQ(ways[i], ways[0]) << "way " << i;
  // The plain code's bits, byte by byte.
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const auto bit = [&](int mask) { return (ways[0][4 * (at / 64) + mask] >> (at % 64)) & 1; };
    const char c = bytes[at];
    const bool first = at == 0 || bytes[at - 1] == ',' || bytes[at - 1] == '\n';
    const bool number = (c >= '0' && c <= '9') || c == '.' || (c == '-' && first);
    ASSERT_EQ(bit(0), c == ',') << at;
    ASSERT_EQ(bit(1), c == '\n') << at;
    ASSERT_EQ(bit(2), c == '.') << at;
    ASSERT_EQ(bit(3), !number) << at;
  }
}

using Outcome = testing_support::RunOutcome;

struct RunFiles {
  TempDir tmp;
  run::Options options;

  RunFiles() {
    options.read.input = tmp.file("ObjState.csv");
    options.map_dir = tmp.path();
    options.output = "-";
    writeFile(tmp.file("hd_link.csv"), testing_support::ONE_LINK_TABLE);
  }

  Outcome annotate(run::Reader reader, unsigned jobs, std::size_t range_bytes) {
    run::Options o = options;
    o.read.reader = reader;
    o.exec.jobs = jobs;
    o.exec.range_bytes = range_bytes;
    return testing_support::annotateCaptured(o);
  }

  void expectAsReference(const std::string& text) {
    writeFile(options.read.input, text);
    const Outcome want = annotate(run::Reader::REFERENCE, 1, 0);
    for (unsigned jobs : {1u, 3u}) {
      for (std::size_t range : {std::size_t{0}, std::size_t{1}, std::size_t{40}}) {
        SCOPED_TRACE("--jobs " + std::to_string(jobs) + ", ranges of " + std::to_string(range));
        const Outcome got = annotate(run::Reader::FAST, jobs, range);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.err, want.err);
        EXPECT_EQ(got.out, want.out);
      }
    }
  }
};

// Each of the reader's errors, and the shapes of input it reads without one.
TEST(FastReader, InputsAsReference) {
  const std::string rows =
      "0.05,1,1,10.0,-5.0,1.57\n0.1,2,2,10.0,-5.0,1.57\n0.15,3,1,1234.567890123,-5.25,-0.3\n";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain", HEADER + rows},
      {"tricky reals", HEADER +
                           "0.30000000000000004,1,1,258109.4239876,9007199254740993.5,2.675\n"
                           "1e-5,2,1,.5,5.,-0\n123456789012345678901234.5,3,1,1E3,1e-320,+1\n"s},
      {"blanks and tabs around fields", HEADER + " 0.05 ,\t1\t, 1 ,10.0 , -5.0,1.57 \n"s},
      {"CR LF", "simTime,simFrame,playerId,posX,posY,posH\r\n0.05,1,1,10.0,-5.0,1.57\r\n"s},
      {"no line feed at the end", HEADER + rows.substr(0, rows.size() - 1)},
      {"a byte-order mark", "\xEF\xBB\xBF"s + HEADER + rows},
      {"only a byte-order mark", "\xEF\xBB\xBF"},
      {"empty file", ""},
      {"header only", HEADER},
      {"header only, no line feed", "simTime,simFrame,playerId,posX,posY,posH"},
      {"reordered header, extra columns",
       "posH,note,posY,playerId,simFrame,simTime,posX\n1.5,a,-5,1,3,0.05,10\n1.5,,-5,2,4,0.1,10\n"},
      {"missing column", "simTime,simFrame,playerId,posX,posY\n0.05,1,1,10.0,-5.0\n"},
      {"duplicated column", "simTime,simFrame,playerId,posX,posY,posH, posX\n"},
      {"too few columns", HEADER + rows + "0.2,4,1\n"},
      {"too many columns", HEADER + rows + "0.2,4,1,1,1,1,\n"},
      {"an empty line", HEADER + "\n"s + rows},
      {"an empty field", HEADER + rows + "0.2,4,1,,-5,1\n"},
      {"an empty field, not the ego's", HEADER + rows + "0.2,4,2,\t,-5,1\n"},
      {"a bad digit, not the ego's", HEADER + rows + "0.2,4,2,10.0,-5x,1\n"},
      {"a bad exponent, not the ego's", HEADER + rows + "0.2,4,2,10.0,-5e5x,1\n"},
      {"a real in an integer column", HEADER + rows + "0.2,1.5,2,10.0,-5,1\n"},
      {"an integer overflow", HEADER + rows + "0.2,4,2147483648,10.0,-5,1\n"},
      {"an integer underflow", HEADER + rows + "0.2,-2147483649,2,10.0,-5,1\n"},
      {"an exponent beyond the int range", HEADER + rows + "0.2,4,2,1e-2147483648,-5,1\n"},
      {"a long field named in the error",
       HEADER + rows + "0.2,4,1," + std::string(100, '7') + "x,-5,1\n"},
      {"a NUL byte", HEADER + rows + "0.2,4,1,1\0,-5,1\n"s},
  };
  RunFiles files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files.expectAsReference(c.text);
  }
}

// Lines the fast reader reads from byte masks of 64-byte blocks, and lines
// next to them that it leaves to its field-by-field reading: each length from
// 20 to 70 bytes at every offset to a block (63 bytes and a line feed is the
// longest it takes), a carriage return, blanks, fields of a sign or a point
// alone, and each way a field falls out of the plain form, for the ego's row
// and another's, in the usual header and a reordered one with extra columns.
TEST(FastReader, PlainLinesAsReference) {
  std::string lengths;
  for (int i = 0; i < 160; ++i) {
    // 20 + (i % 51) bytes with the line feed.
    std::string row = std::to_string(i) + ".5," + std::to_string(i) + "," +
                      (i % 4 == 0 ? "1" : std::to_string(i)) + ",-12.25,7,";
    const std::size_t want = 20 + i % 51 - 1;
    std::string h = "0.";
    while (row.size() + h.size() < want) h += static_cast<char>('0' + (i + h.size()) % 10);
    lengths += row + h.substr(0, want - row.size()) + "\n";
  }
  const std::string ok = "0.05,1,1,10.0,-5.0,1.57\n0.1,2,2,10.0,-5.0,1.57\n";
  std::string long_lines;
  for (int i = 0; i < 1100; ++i)
    long_lines += "0.5," + std::to_string(i) + "," + std::to_string(i % 3) + ",1." +
                  std::string(60, '5') + ",2,3\n";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"every length at every offset", HEADER + lengths},
      {"every length, no line feed at the end", HEADER + lengths.substr(0, lengths.size() - 1)},
      {"a short last line without a line feed", HEADER + ok + "0.15,3,1,1.5,2,3"},
      {"CR LF lines among LF lines", HEADER + ok + "0.15,3,1,1.5,2,3\r\n0.2,4,2,1.5,2,3\r\n" + ok},
      {"a carriage return alone in the last field", HEADER + ok + "0.15,3,1,1.5,2,\r\n"},
      {"a carriage return inside a field", HEADER + ok + "0.15,3,1,1.5\r,2,3\n"},
      {"a carriage return before a blank", HEADER + ok + "0.15,3,2,1.5,2,3\r \n"},
      {"blanks and tabs", HEADER + ok + "0.15, 3,1,1.5 ,2,\t3\n0.2,4,2 ,1.5,2,3\t\n"},
      {"a sign or a point alone", HEADER + ok + "-,1,1,.,-.,-0\n.,-,2,-,.,-.\n"},
      {"the ego's id written otherwise", HEADER + "0.15,3,01,1.5,2,3\n0.2,4,+1,1,2,3\n"s +
                                             "0.25,5,000000001,1,2,3\n0.3,6,0000000001,1,2,3\n"},
      {"a plus sign", HEADER + ok + "0.15,3,2,+1.5,2,3\n"},
      {"an exponent", HEADER + ok + "0.15,3,2,1.5e2,2,3\n0.2,4,1,1.5,2E-1,3\n"},
      {"a sign inside a field", HEADER + ok + "0.15,3,2,1.5,2-,3\n"},
      {"two signs", HEADER + ok + "0.15,3,1,--1.5,2,3\n"},
      {"two points", HEADER + ok + "0.15,3,2,1.5,2,3.1.\n"},
      {"a point in simFrame", HEADER + ok + "0.15,3.,2,1.5,2,3\n"},
      {"a point in playerId", HEADER + ok + "0.15,3,2.0,1.5,2,3\n"},
      {"ten digits in simFrame", HEADER + ok + "0.15,2147483648,2,1.5,2,3\n"},
      {"nine digits in simFrame", HEADER + ok + "0.15,123456789,1,1.5,2,3\n"},
      {"an empty first field", HEADER + ok + ",3,2,1.5,2,3\n"},
      {"an empty last field", HEADER + ok + "0.15,3,2,1.5,2,\n"},
      {"a field too many", HEADER + ok + "0.15,3,2,1.5,2,3,4\n"},
      {"a field too few", HEADER + ok + "0.15,3,2,1.5,2\n"},
      {"a line over two blocks long between plain ones",
       HEADER + ok + "0.15,3,1,1." + std::string(200, '5') + ",2,3\n" + ok + ok},
      {"long lines, then plain ones and a bad one",
       HEADER + long_lines + ok + "0.2,4,1,1.5x,2,3\n"},
      {"a line of 64 bytes", HEADER + ok + "0.15,3,1,1.5,2," + std::string(48, '3') + "\n"},
      {"a bad line of 64 bytes", HEADER + ok + "0.15,3,2,1.5,2," + std::string(47, '3') + "x\n"},
      {"sixteen integer digits and more",
       HEADER + "1234567890123456.5,3,1,12345678901234567890.25,2,3\n"s},
      {"reordered header, extra columns",
       "posH,note,posY,playerId,simFrame,simTime,posX\n1.5,a b,-5,1,3,0.05,10\r\n"
       "1.5,,-5,2,4,0.1,10\n1.5,x,-5,1,5,0.15,1e1\n1.5,x,-5,2,6,0.2,1-\n"},
      {"reordered header, an empty field",
       "posH,note,posY,playerId,simFrame,simTime,posX\n"
       "1.5,,-5,2,4,0.1,10\n1.5,x,,1,5,0.15,1\n"},
      {"reordered header, a field too many",
       "posH,posY,playerId,simFrame,simTime,posX,note\n"
       "1.5,-5,2,4,0.1,10,\n1.5,-5,2,5,0.1,1,a,b\n"},
      {"reordered header, two points",
       "posH,note,posY,playerId,simFrame,simTime,posX\n"
       "1.5,,-5,2,4,0.1,10\n1.5,x,-5,2,5,0.1.5,1\n"},
  };
  RunFiles files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files.expectAsReference(c.text);
  }
  // Other ego ids, against the ways a playerId can be written.
  std::string players = HEADER;
  int frame = 0;
  for (const char* id : {"0", "-0", "00", "7", "07", "-3", "-03", "12345678", "012345678",
                         "123456789", "12345679", "1234567", "-"}) {
    players += "0.5," + std::to_string(++frame) + "," + id + ",1.5,2.5,0.5\n";
  }
  for (int ego : {0, 7, -3, 12345678, 123456789}) {
    SCOPED_TRACE("ego " + std::to_string(ego));
    files.options.read.ego_id = ego;
    files.expectAsReference(players);
  }
}

// Faults at read blocks of a few dozen bytes: the fast reader's ranges against
// the library's reader emulated at that block (support/scaled_reader.h).
TEST(FastReader, FaultsAtSmallBlocksAsReference) {
  std::string rows;
  for (int i = 0; i < 30; ++i)
    rows += std::to_string(i) + ".05," + std::to_string(i) + "," + (i % 3 ? "1" : "2") +
            ",10.5,-5.25,0.5\n";
  const std::string text = HEADER + rows;
  RunFiles files;
  for (long long block : {48LL, 64LL, 100LL}) {
    for (std::size_t at : {std::size_t{50}, std::size_t{130}, std::size_t{400}, text.size() - 2}) {
      for (const char* fault : {"\0", "x", "\n\n", ",,"}) {
        std::string bad = text;
        bad.replace(at, 1, fault, std::strlen(fault) == 0 ? 1 : std::strlen(fault));
        SCOPED_TRACE("block " + std::to_string(block) + ", at " + std::to_string(at));
        writeFile(files.options.read.input, bad);
        const auto want =
            testing_support::readAsSequential(files.options.read.input, bad, files.options, block);
        for (std::size_t range : {std::size_t{1}, std::size_t{20}}) {
          run::Options o = files.options;
          o.exec.range_bytes = range;
          const auto got =
              testing_support::readInRanges(o.read.input, o, run::csv::Schedule{block}, 3, true);
          EXPECT_TRUE(got == want) << got.error << "\nvs\n" << want.error;
        }
      }
    }
  }
}

// Standard input (a file behind it) and a FIFO (a pipe, read in pieces), read
// as streams by both readers.
TEST(FastReader, StreamsAsReference) {
  TempDir tmp;
  writeFile(tmp.file("hd_link.csv"), testing_support::ONE_LINK_TABLE);
  const std::string input = tmp.file("ObjState.csv");
  const std::string fifo = tmp.file("fifo.csv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string many = HEADER;
  for (int i = 0; i < 20000; ++i)
    many += std::to_string(i) + ".5," + std::to_string(i) + ",1,10,-5,1\n";
  for (const std::string& text : {HEADER + "0.05,1,1,10.0,-5.0,1.57\n0.1,2,2,10.0,-5.0,1.57\n"s,
                                  HEADER + "0.1,2,1,10x\n"s, many, many + "1,2,3\n"}) {
    writeFile(input, text);
    std::vector<testing_support::ProcessResult> results;
    for (const char* reader : {"reference", "fast"}) {
      for (const char* jobs : {"1", "4"}) {
        results.push_back(
            testing_support::runEgomap({"--input", "-", "--output", "-", "--map-dir", tmp.path(),
                                        "--reader", reader, "--jobs", jobs},
                                       [&input] {
                                         const int fd = ::open(input.c_str(), O_RDONLY);
                                         if (fd < 0 || ::dup2(fd, 0) < 0) ::_exit(126);
                                       }));
        std::thread writer([&] { writeFile(fifo, text); });
        testing_support::ProcessResult r =
            testing_support::runEgomap({"--input", fifo, "--output", "-", "--map-dir", tmp.path(),
                                        "--reader", reader, "--jobs", jobs});
        writer.join();
        // The FIFO's name in the place of standard input's.
        for (std::size_t at; (at = r.err.find(fifo)) != std::string::npos;)
          r.err.replace(at, fifo.size(), "standard input");
        results.push_back(r);
      }
    }
    for (const auto& r : results) {
      EXPECT_EQ(r.exit_code, results[0].exit_code);
      EXPECT_EQ(r.out, results[0].out);
      EXPECT_EQ(r.err, results[0].err);
    }
  }
}

// ---- An input cut shorter while it is read ---------------------------------------------

//! `rows` ego rows on link 12 (40 bytes each), the header first.
std::string egoRows(int rows) {
  std::string text = HEADER;
  for (int i = 0; i < rows; ++i)
    text +=
        std::to_string(100000 + i) + ".05," + std::to_string(100000 + i) + ",1,10.5,-5.25,0.5\n";
  return text;
}

std::string changedMessage(const std::string& path) {
  return "egomap: " + path + " changed while it was read";
}

std::string messageOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
  return "";
}

// How many pages of [begin, end) the process has mapped (/proc/self/pagemap).
std::size_t mappedPages(const char* begin, const char* end) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(begin) / page;
  const auto last = (reinterpret_cast<std::uintptr_t>(end) + page - 1) / page;
  std::vector<std::uint64_t> entries(last - first);
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const auto bytes = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
  const ssize_t n = ::pread(fd, entries.data(), static_cast<std::size_t>(bytes),
                            static_cast<off_t>(first * sizeof(std::uint64_t)));
  ::close(fd);
  if (n != bytes) return 0;
  std::size_t present = 0;
  for (const std::uint64_t e : entries) present += e >> 63;  // bit 63: present
  return present;
}

// A run lets go of the pages it read as it goes, also of those that the read
// of the next range maps again (a fault maps the whole page-cache folio it
// falls in, which may reach back over the range before): nothing stays mapped
// further back than the sweep's lag, whatever the file's length.
TEST(FastReader, ReadPagesAreLetGoAsTheRunGoes) {
  TempDir tmp;
  const std::string path = tmp.file("ObjState.csv");
  const std::size_t lag = run::MappedInput::sweepLag();
  {
    std::string block;
    for (int i = 0; block.size() < (1u << 20); ++i)
      block += "0.05," + std::to_string(i) + ",1,-472.8585,1198.2023,-2.569739\n";
    std::ofstream out(path, std::ios::binary);
    out << HEADER;
    for (std::size_t k = 0; k < (lag >> 20) + 48; ++k) out << block;
  }
  {
    // Out of the page cache: read again through the readahead, which makes
    // the large folios a fault maps whole.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  run::MappedInput input(path);
  const std::size_t size = input.bytes().size();
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  unsigned sum = 0;
  // As the reader reads: range after range (of a size that keeps their ends
  // off the folios' bounds), each read page by page, then let go.
  for (std::size_t at = input.body(); at < size;) {
    const std::size_t end = std::min(size, at + 100003);
    for (std::size_t p = at; p < end; p += page) sum += static_cast<unsigned char>(input.data()[p]);
    input.release(at, end);
    input.releaseBefore(end);
    at = end;
  }
  EXPECT_GT(sum, 0u);
  ASSERT_GT(size, lag);
  EXPECT_EQ(mappedPages(input.data(), input.data() + (size - lag)), 0u);
}

// The file is cut after a range was cut from its mapping and before that range
// is parsed: pages past the new end are lost (touching them raises SIGBUS) and
// the rest of the last page reads as zeros. The range fails with the error
// instead of killing the process or reading the zeros as rows or a NUL byte;
// a range whose bytes all lie before the cut reads as before.
TEST(FastReader, RangeOfAFileCutWhileReadFails) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::string text = egoRows(20000);  // 800 kB
  constexpr std::size_t RANGE = 256 << 10;
  struct Case {
    const char* name;
    std::size_t cut;
    bool fails;
  } cases[] = {
      {"at a page boundary inside the range", 16 * page, true},
      {"inside a page of the range", 16 * page + 100, true},
      {"to nothing", 0, true},
      {"after the range", RANGE + 2 * page, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp.file("ObjState.csv");
    writeFile(path, text);
    run::Options options;
    options.read.input = path;
    options.exec.range_bytes = RANGE;
    run::MappedInput input(path);
    run::MappedSource source(input, options);
    run::RowBatch batch;
    ASSERT_TRUE(source.next(batch, LLONG_MAX));
    ASSERT_GT(static_cast<std::size_t>(batch.end), RANGE - 100);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.cut)), 0);
    source.parse(batch);
    if (c.fails) {
      ASSERT_TRUE(batch.fault.has_value());
      EXPECT_EQ(messageOf(batch.fault->error), changedMessage(path));
      EXPECT_LE(batch.fault->at, batch.start);  // before any fault of the zeros
      EXPECT_TRUE(batch.rows.empty());
    } else {
      EXPECT_FALSE(batch.fault.has_value());
      EXPECT_EQ(batch.rows.size(), batch.lines);
      // The next range ends where the file now ends, as a file cut before it is read.
      ASSERT_TRUE(source.next(batch, LLONG_MAX));
      EXPECT_EQ(static_cast<std::size_t>(batch.end), c.cut);
    }
  }
}

// The cut, made once the run has cut its second range from ObjState.csv.
struct CutWhileRead {
  static inline std::string path;
  static inline std::size_t cut = 0;
  static inline int ranges = 0;

  CutWhileRead(const std::string& input, std::size_t at) {
    path = input;
    cut = at;
    ranges = 0;
    run::MappedSource::after_cut = [](const std::string& p, std::size_t) {
      if (p == path && ++ranges == 2) {
        EXPECT_EQ(::truncate(p.c_str(), static_cast<off_t>(cut)), 0);
      }
    };
  }
  ~CutWhileRead() { run::MappedSource::after_cut = nullptr; }
  CutWhileRead(const CutWhileRead&) = delete;
  CutWhileRead& operator=(const CutWhileRead&) = delete;
};

// A run, and a batch's run, whose input is cut shorter while it is read end
// with the one-line error, status 1 and no output file (nor a temporary one);
// the batch's other run is annotated.
TEST(FastReader, RunOfAFileCutWhileReadFails) {
  const std::string text = egoRows(20000);
  constexpr std::size_t RANGE = 64 << 10;
  for (unsigned jobs : {1u, 3u}) {
    SCOPED_TRACE("--jobs " + std::to_string(jobs));
    RunFiles files;
    files.options.output = files.tmp.file("out/EgoMap.csv");
    ASSERT_EQ(::mkdir(files.tmp.file("out").c_str(), 0755), 0);
    writeFile(files.options.read.input, text);
    const CutWhileRead cut(files.options.read.input, RANGE + 4096);
    const Outcome r = files.annotate(run::Reader::FAST, jobs, RANGE);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, changedMessage(files.options.read.input) + "\n");
    EXPECT_TRUE(testing_support::listDir(files.tmp.file("out")).empty());
  }
  TempDir tmp;
  for (const char* dir : {"map", "cut", "whole"})
    ASSERT_EQ(::mkdir(tmp.file(dir).c_str(), 0755), 0);
  writeFile(tmp.file("map/hd_link.csv"), testing_support::ONE_LINK_TABLE);
  for (const char* run : {"cut", "whole"}) writeFile(tmp.file(run) + "/ObjState.csv", text);
  batch::Options o;
  o.run.map_dir = tmp.file("map");
  o.run.exec.jobs = 2;
  o.run.exec.range_bytes = RANGE;
  o.runs = {tmp.file("cut"), tmp.file("whole")};
  o.quiet = true;
  o.summary = tmp.file("summary.json");
  const CutWhileRead cut(tmp.file("cut") + "/ObjState.csv", RANGE + 4096);
  EXPECT_EQ(batch::runBatch(o), 1);
  const batch::Summary summary = batch::parseSummary(readFile(o.summary));
  ASSERT_EQ(summary.runs.size(), 2u);
  EXPECT_EQ(summary.runs[0].status, batch::Status::FAILED);
  EXPECT_EQ(summary.runs[0].error, changedMessage(tmp.file("cut") + "/ObjState.csv"));
  EXPECT_EQ(summary.runs[1].status, batch::Status::ANNOTATED);
  EXPECT_EQ(summary.runs[1].stats.ego_rows, 20000u);
  EXPECT_EQ(testing_support::listDir(tmp.file("cut")), std::vector<std::string>{"ObjState.csv"});
}

}  // namespace
