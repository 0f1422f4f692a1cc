// Reading ObjState.csv in ranges on several threads against the sequential run
// (--jobs 1): for every input the same status, the same standard error and the
// same output bytes, also what a failed run has written to standard output
// before its error. Small ranges put range boundaries next to every fault.
#include <egomap/output_file.h>
#include <egomap/run.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/run_capture.h"
#include "support/scaled_reader.h"
#include "support/test_support.h"

namespace {

using namespace std::string_literals;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// The map: ONE_LINK_TABLE, link 12 along local y = -10; ego rows at y = -5 are
// on it, at y = 50 on no link.
constexpr const char* LINK_TABLE = testing_support::ONE_LINK_TABLE;
constexpr const char* HEADER = "simTime,simFrame,playerId,posX,posY,posH";
constexpr const char* OLD_OUTPUT = "previous,run\n";
constexpr long long BLOCK = 1LL << 24;  // the sequential reader's block

struct Outcome {
  int status = 0;
  std::string out;     // standard output: the output when it is "-"
  std::string err;     // standard error, the error message included
  std::string output;  // the output file afterwards
};

void expectSame(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.err, want.err);
  EXPECT_TRUE(got.out == want.out)
      << "standard output differs: " << got.out.size() << " vs " << want.out.size() << " bytes";
  EXPECT_TRUE(got.output == want.output)
      << "output file differs: " << got.output.size() << " vs " << want.output.size() << " bytes";
}

//! A run's files, annotated in this process as the program does it: the
//! status, and an error's message on standard error.
struct InProcessRun {
  TempDir tmp;
  run::Options options;

  InProcessRun() {
    options.read.input = tmp.file("ObjState.csv");
    options.map_dir = tmp.path();
    writeFile(tmp.file("hd_link.csv"), LINK_TABLE);
  }

  Outcome annotate(const std::string& output, unsigned jobs, std::size_t range_bytes) {
    const std::string file = tmp.file("EgoMap.csv");
    writeFile(file, OLD_OUTPUT);
    run::Options o = options;
    o.output = output == "-" ? output : file;
    o.exec.jobs = jobs;
    o.exec.range_bytes = range_bytes;
    testing_support::RunOutcome c = testing_support::annotateCaptured(o);
    return Outcome{c.status, std::move(c.out), std::move(c.err), readFile(file)};
  }

  //! --jobs 1 against each of `jobs`, writing to standard output ("-", what a
  //! failed run wrote shows) and to a file replaced at the end.
  void expectAsSequential(const std::string& input, const std::vector<unsigned>& jobs,
                          std::size_t range_bytes,
                          const std::vector<std::string>& outputs = {"-", "EgoMap.csv"}) {
    writeFile(options.read.input, input);
    for (const std::string& output : outputs) {
      SCOPED_TRACE(output);
      const Outcome want = annotate(output, 1, range_bytes);
      for (unsigned n : jobs) {
        SCOPED_TRACE("--jobs " + std::to_string(n));
        expectSame(annotate(output, n, range_bytes), want);
      }
    }
  }
};

//! `rows` data lines: every fifth of player 2, the others ego rows, on link 12
//! or, every seventh, on no link.
std::vector<std::string> dataLines(int rows) {
  std::vector<std::string> lines;
  for (int i = 0; i < rows; ++i) {
    const int player = i % 5 == 4 ? 2 : 1;
    const char* y = i % 7 == 6 ? "50" : "-5.0";
    lines.push_back(std::to_string(i * 0.05) + "," + std::to_string(i) + "," +
                    std::to_string(player) + "," + std::to_string(i % 900) + ".25," + y + ",1.5");
  }
  return lines;
}

std::string joinLines(const std::vector<std::string>& lines, const std::string& end = "\n") {
  std::string text = std::string(HEADER) + end;
  for (const std::string& l : lines) text += l + end;
  return text;
}

// Every fault the reader reports, placed on each line of a short input in
// turn, so that with small ranges it sits at, before and after range
// boundaries; a few harmless variants beside them.
TEST(RangeReader, FaultsNearRangeBoundariesAsSequential) {
  const std::vector<std::string> base = dataLines(16);
  struct Case {
    const char* name;
    std::function<void(std::string&)> apply;
  } cases[] = {
      {"a real in an integer column", [](std::string& l) { l = "0.1,1.5,1,10.0,-5.0,1.57"; }},
      {"a bad digit in a real", [](std::string& l) { l = "0.1,4,1,10.0x,-5.0,1.57"; }},
      {"too few columns", [](std::string& l) { l = "0.1,4,1"; }},
      {"too many columns", [](std::string& l) { l += ",9"; }},
      {"an empty line", [](std::string& l) { l.clear(); }},
      {"an empty field", [](std::string& l) { l = "0.1,4,1,,-5.0,1.57"; }},
      {"empty fields after a bad one", [](std::string& l) { l = "0.1,4x,1,10.0,,"; }},
      {"an empty field in a row of another player",
       [](std::string& l) { l = "0.1,4,2,10.0,-5.0, "; }},
      {"an exponent beyond the int range",
       [](std::string& l) { l = "0.1,4,1,1e-2147483648,-5.0,1.57"; }},
      {"an integer overflow", [](std::string& l) { l = "0.1,4,99999999999,10.0,-5.0,1.57"; }},
      {"a NUL byte", [](std::string& l) { l[2] = '\0'; }},
      {"CR LF", [](std::string& l) { l += "\r"; }},
      {"a long line", [](std::string& l) { l = "0.1,4,1," + std::string(150, '7') + ",-5,1"; }},
  };
  InProcessRun run;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < base.size(); ++i) {
      SCOPED_TRACE("line " + std::to_string(i + 2));
      std::vector<std::string> lines = base;
      c.apply(lines[i]);
      run.expectAsSequential(joinLines(lines), {3}, 61, {"-"});
    }
  }
}

TEST(RangeReader, InputShapesAsSequential) {
  const std::vector<std::string> lines = dataLines(40);
  const std::string text = joinLines(lines);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain", text},
      {"no line feed after the last row", text.substr(0, text.size() - 1)},
      {"an empty line at the end", text + "\n"},
      {"CR LF throughout", joinLines(lines, "\r\n")},
      {"a byte-order mark", "\xEF\xBB\xBF" + text},
      {"a NUL byte as the last byte", text + "\0"s},
      {"a NUL byte as the last byte, no line feed", text.substr(0, text.size() - 1) + "\0"s},
      {"header only", std::string(HEADER) + "\n"},
      {"header only, no line feed", HEADER},
      {"a reordered header with extra columns",
       "posH,extra,posY,playerId,simFrame,simTime,posX,more\n1.5,a,-5,1,3,0.05,10,b\n"
       "1.5,a,-5,2,4,0.1,10,b\n1.5,,50,1,5,0.15,10,\n"},
      {"a bad header", "simTime,simFrame,playerId,posX,posY\n" + text},
  };
  InProcessRun run;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t range : {std::size_t{1}, std::size_t{45}})
      run.expectAsSequential(c.text, {3}, range);
  }
}

// A failed run writing to standard output has written every full group of
// 4096 lines before its failing row, as the sequential run writes them.
TEST(RangeReader, PartialOutputOfAFailedRunAsSequential) {
  std::vector<std::string> lines;
  lines.reserve(9000);
  for (int i = 0; i < 9000; ++i)
    lines.push_back(std::to_string(i) + ",1,1," + std::to_string(i % 900) + ",-5,0");
  InProcessRun run;
  for (std::size_t bad : {4094, 4095, 4096, 4097, 8191, 8192, 8999}) {
    SCOPED_TRACE("fault on data line " + std::to_string(bad + 1));
    std::vector<std::string> faulty = lines;
    faulty[bad] = "x";
    run.expectAsSequential(joinLines(faulty), {2, 6}, 20000);
  }
}

// The sequential reader fetches the file in blocks of 2^24 bytes (two at open)
// and checks each for NUL bytes as it arrives, when its parse reaches the
// previous block boundary: a NUL byte is found wherever it lies, its offset is
// the offset in the file, and a fault in a later line loses to it only when
// the NUL's block had been fetched before that line. Each case is pinned, then
// compared with reading in ranges.
TEST(RangeReader, NulBytesAcrossReadBlocksAsSequential) {
  // Long rows of another player, quick to read.
  const std::string row = "0.05,3,2,10.0,-5.0,1.57," + std::string(200, 'p') + "\n";
  const std::size_t rows = static_cast<std::size_t>(3 * BLOCK + BLOCK / 2) / row.size();
  std::string big = std::string(HEADER) + ",note\n";
  big.reserve(big.size() + rows * row.size());
  for (std::size_t i = 0; i < rows; ++i) big += row;
  // The line holding byte `at`, and the line after it.
  const auto line_of = [&](long long at) {
    return std::count(big.begin(), big.begin() + at, '\n') + 1;
  };
  const auto bad_row_at = [](std::string& text, long long at) {
    const std::size_t start = text.rfind('\n', static_cast<std::size_t>(at)) + 1;
    text[start] = 'x';
  };

  InProcessRun run;
  const std::string in = run.options.read.input;
  struct Case {
    const char* name;
    std::function<void(std::string&)> apply;
    std::string message;
  } cases[] = {
      {"NUL as the last byte of the first read", [](std::string& t) { t[2 * BLOCK - 1] = '\0'; },
       "NUL byte at offset 33554431 in file \"" + in + "\"."},
      {"NUL as the last byte of a later read", [](std::string& t) { t[3 * BLOCK - 1] = '\0'; },
       "NUL byte at offset 50331647 in file \"" + in + "\"."},
      {"NUL as the last byte of the file", [](std::string& t) { t.back() = '\0'; },
       "NUL byte at offset " + std::to_string(big.size() - 1) + " in file \"" + in + "\"."},
      {"NUL fetched before a bad row",
       [&](std::string& t) {
         bad_row_at(t, BLOCK + 1000);
         t[2 * BLOCK + 5000] = '\0';
       },
       "NUL byte at offset " + std::to_string(2 * BLOCK + 5000) + " in file \"" + in + "\"."},
      {"a bad row before the NUL's block is fetched",
       [&](std::string& t) {
         bad_row_at(t, BLOCK - 1000);
         t[2 * BLOCK + 5000] = '\0';
       },
       "The integer \"x.05\" contains an invalid digit in column \"simTime\" in file \"" + in +
           "\" in line \"" + std::to_string(line_of(BLOCK - 1000)) + "\"."},
      {"a line over the limit, no NUL",
       [&](std::string& t) {
         const auto start = static_cast<std::ptrdiff_t>(t.rfind('\n', BLOCK + 100) + 1);
         std::fill(t.begin() + start, t.begin() + start + BLOCK, '7');
       },
       "Line number " + std::to_string(line_of(BLOCK + 100)) + " in file \"" + in +
           "\" exceeds the maximum length of 2^24-1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = big;
    c.apply(text);
    writeFile(in, text);
    const Outcome want = run.annotate("EgoMap.csv", 1, 0);
    EXPECT_EQ(want.status, 1);
    EXPECT_EQ(want.err, c.message + "\n");
    EXPECT_EQ(want.output, OLD_OUTPUT);
    expectSame(run.annotate("EgoMap.csv", 4, 0), want);
  }
}

// The block arithmetic at the second and third read blocks, where an error of
// one block would move a fault by a block: lines start exactly at each block
// boundary, ego rows run through the file so that what a failed run wrote to
// standard output shows where its fault was reported (two groups of 4096 ego
// rows a block), and each case is pinned, then read in ranges of the default
// size and of about 1 MB.
TEST(RangeReader, FaultsAtReadBlockBoundariesAsSequential) {
  // Long rows, quick to read, every other one an ego row.
  const auto row = [](std::size_t i, std::size_t width) {
    std::string r =
        std::to_string(i % 1000) + ".05,3," + (i % 2 == 0 ? "1" : "2") + ",10.0,-5.0,1.5,";
    r.append(width - r.size() - 1, 'p');
    return r + "\n";
  };
  constexpr long long WIDTH = 1000;
  std::string big = std::string(HEADER) + ",note\n";
  big.reserve(static_cast<std::size_t>(3 * BLOCK + BLOCK / 16));
  for (std::size_t i = 0; static_cast<long long>(big.size()) < 3 * BLOCK + BLOCK / 16; ++i) {
    // The row before a block boundary ends right before it.
    const long long left = BLOCK - static_cast<long long>(big.size()) % BLOCK;
    big += row(i, static_cast<std::size_t>(left < 2 * WIDTH ? left : WIDTH));
  }
  for (long long k = 1; k <= 3; ++k) ASSERT_EQ(big[static_cast<std::size_t>(k * BLOCK - 1)], '\n');
  // A line over the limit from `start`: the lines up to one past the next block boundary joined.
  const auto long_line = [](std::string& t, long long start) {
    const std::size_t end = t.find('\n', static_cast<std::size_t>(start + BLOCK + 100));
    std::replace(t.begin() + start, t.begin() + static_cast<std::ptrdiff_t>(end), '\n', '7');
  };

  InProcessRun run;
  const std::string in = run.options.read.input;
  const auto nul = [&](long long at) {
    return "NUL byte at offset " + std::to_string(at) + " in file \"" + in + "\".";
  };
  const auto bad_line = [](long long start) {
    return [=](std::string& t) { t[static_cast<std::size_t>(start)] = 'x'; };
  };
  const auto nul_at = [](long long at) {
    return [=](std::string& t) { t[static_cast<std::size_t>(at)] = '\0'; };
  };
  // Fetch k reads [(k + 1) 2^24, (k + 2) 2^24) and arrives before the line at
  // k * 2^24 is parsed: its NUL comes before that line's error.
  struct Case {
    const char* name;
    std::vector<std::function<void(std::string&)>> apply;
    long long nul;
  } cases[] = {
      {"a bad line at 2^24, NUL at 2^25", {bad_line(BLOCK), nul_at(2 * BLOCK)}, 2 * BLOCK},
      {"NUL at 3 * 2^24 - 1", {nul_at(3 * BLOCK - 1)}, 3 * BLOCK - 1},
      {"a line over the limit at 2^24, NUL in the next block",
       {[&](std::string& t) { long_line(t, BLOCK); }, nul_at(2 * BLOCK + 5000)},
       2 * BLOCK + 5000},
      {"a bad line at 2 * 2^24, NUL at 3 * 2^24",
       {bad_line(2 * BLOCK), nul_at(3 * BLOCK)},
       3 * BLOCK},
      {"a line over the limit at 2 * 2^24, NUL in the next block",
       {[&](std::string& t) { long_line(t, 2 * BLOCK); }, nul_at(3 * BLOCK + 5000)},
       3 * BLOCK + 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = big;
    for (const auto& apply : c.apply) apply(text);
    writeFile(in, text);
    const Outcome want = run.annotate("-", 1, 0);
    EXPECT_EQ(want.status, 1);
    EXPECT_EQ(want.err, nul(c.nul) + "\n");
    // The emulation of the reader at any block (support/scaled_reader.h) at the reader's own.
    const testing_support::ReadResult emulated =
        testing_support::readAsSequential(in, text, run.options, BLOCK);
    EXPECT_EQ(emulated.error + "\n", want.err);
    EXPECT_EQ(emulated.rows.size() / 4096 * 4096,
              static_cast<std::size_t>(std::count(want.out.begin(), want.out.end(), '\n') - 1));
    for (std::size_t range : {std::size_t{0}, std::size_t{1'000'003}}) {
      SCOPED_TRACE("ranges of " + std::to_string(range) + " bytes");
      expectSame(run.annotate("-", 4, range), want);
    }
  }
}

}  // namespace
