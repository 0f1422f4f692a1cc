// The emulation of the sequential reader at any block (support/scaled_reader.h)
// held against the library at the library's block, and the range reader held
// against the emulation at small blocks, where inputs of a few hundred bytes
// cross many read blocks.
#include "support/scaled_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace std::string_literals;
using testing_support::ReadResult;
using testing_support::TempDir;
using testing_support::writeFile;
constexpr long long BLOCK = run::csv::BLOCK;
constexpr const char* HEADER = "simTime,simFrame,playerId,posX,posY,posH";

//! The library's sequential reader on `path`, as the run reads it.
ReadResult readWithLibrary(const std::string& path, const run::Options& options) {
  ReadResult r;
  try {
    run::ObjStateReader reader(path, std::make_unique<run::CheckedFileSource>(path));
    readRows(reader, options, r);
  } catch (const io::error::base& e) {
    r.error = e.what();  // the file cannot be opened
  }
  return r;
}

std::string describe(const ReadResult& r) {
  return std::to_string(r.rows.size()) + " ego rows, " + std::to_string(r.data_rows) +
         " data rows, error \"" + r.error + "\"";
}

//! The data lines of the short inputs, and the input of `lines`.
std::vector<std::string> dataLines() {
  std::vector<std::string> lines;
  lines.reserve(12);
  for (int i = 0; i < 12; ++i) {
    lines.push_back(std::to_string(i) + ".5," + std::to_string(i) + "," + (i % 3 == 2 ? "2" : "1") +
                    "," + std::to_string(i * 7) + ".25,-5,1.5");
  }
  return lines;
}

std::string join(const std::vector<std::string>& lines, const std::string& end = "\n") {
  std::string text = std::string(HEADER) + end;
  for (const std::string& l : lines) text += l + end;
  return text;
}

//! Short inputs: each fault of the reader on each line in turn, and the
//! input shapes (no final line feed, CR LF, a byte-order mark, a bad header).
std::vector<std::string> shortInputs() {
  const std::vector<std::string> lines = dataLines();
  const std::function<void(std::string&)> faults[] = {
      [](std::string& l) { l = "0.1,1.5,1,10.0,-5.0,1.57"; },
      [](std::string& l) { l = "0.1,4,1"; },
      [](std::string& l) { l.clear(); },
      [](std::string& l) { l[2] = '\0'; },
      [](std::string& l) { l += "\r"; },
      [](std::string& l) { l = "0.1,4,1," + std::string(120, '7') + ",-5,1"; },
  };
  std::vector<std::string> inputs;
  for (const auto& fault : faults) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::vector<std::string> faulty = lines;
      fault(faulty[i]);
      inputs.push_back(join(faulty));
    }
  }
  const std::string text = join(lines);
  inputs.insert(
      inputs.end(),
      {text, text.substr(0, text.size() - 1), join(lines, "\r\n"), "\xEF\xBB\xBF" + text,
       text + "\0"s, std::string(HEADER), "simTime,simFrame,playerId,posX,posY\n1,2,3,4,5\n",
       std::string(HEADER) + ",a much longer header than some blocks\n" + lines[0] + ",x\n"});
  return inputs;
}

//! A bad line or a line over the limit (of the small blocks) followed by a
//! NUL byte in a later line: which comes first depends on the blocks.
std::vector<std::string> twoFaultInputs() {
  const std::vector<std::string> lines = dataLines();
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (std::size_t j = i + 1; j < lines.size() && j <= i + 2; ++j) {
      for (const bool long_line : {false, true}) {
        std::vector<std::string> faulty = lines;
        faulty[i] = long_line ? "1,2,1," + std::string(130, '7') + ",-5,1" : "x" + faulty[i];
        faulty[j][j % 5] = '\0';
        inputs.push_back(join(faulty));
      }
    }
  }
  return inputs;
}

TEST(ScaledReader, EmulationIsTheLibraryAtItsBlock) {
  TempDir tmp;
  run::Options options;
  const std::string path = tmp.file("ObjState.csv");
  for (const std::string& text : shortInputs()) {
    SCOPED_TRACE(testing::PrintToString(text));
    writeFile(path, text);
    const ReadResult want = readWithLibrary(path, options);
    const ReadResult got = testing_support::readAsSequential(path, text, options, BLOCK);
    EXPECT_TRUE(got == want) << describe(got) << "\nvs\n" << describe(want);
  }
  // Faults beyond the read at open: fetched before a bad line, after it, a
  // line over the limit; the emulation must place them as the library does.
  const std::string row = "0.05,3,1,10.0,-5.0,1.57," + std::string(300, 'p') + "\n";
  std::string big = std::string(HEADER) + ",note\n";
  while (static_cast<long long>(big.size()) < 3 * BLOCK + BLOCK / 8) big += row;
  const auto bad_row_at = [](std::string& t, long long at) {
    t[t.rfind('\n', static_cast<std::size_t>(at)) + 1] = 'x';
  };
  const std::function<void(std::string&)> cases[] = {
      [&](std::string& t) {
        bad_row_at(t, BLOCK + 1000);
        t[2 * BLOCK + 5000] = '\0';
      },
      [&](std::string& t) {
        bad_row_at(t, BLOCK - 1000);
        t[2 * BLOCK + 5000] = '\0';
      },
      [](std::string& t) {
        const auto start = static_cast<std::ptrdiff_t>(t.rfind('\n', 2 * BLOCK + 100) + 1);
        std::fill(t.begin() + start, t.begin() + start + BLOCK, '7');
      },
  };
  for (const auto& apply : cases) {
    std::string text = big;
    apply(text);
    writeFile(path, text);
    const ReadResult want = readWithLibrary(path, options);
    const ReadResult got = testing_support::readAsSequential(path, text, options, BLOCK);
    EXPECT_TRUE(got == want) << describe(got) << "\nvs\n" << describe(want);
  }
}

// The range reader at blocks of 42 to 110 bytes reads what the sequential
// reader would with those blocks: each fault alone, and two faults at blocks
// of every sixth size, so that lines start exactly at block boundaries. (Each
// range's reader takes a buffer of 48 MiB, slow under AddressSanitizer: the
// cases are few.)
TEST(ScaledReader, RangesAsTheSequentialReaderAtSmallBlocks) {
  TempDir tmp;
  run::Options options;
  const std::string path = tmp.file("ObjState.csv");
  const auto expect_same = [&](const std::string& text, long long block, std::size_t range) {
    SCOPED_TRACE("blocks of " + std::to_string(block) + ", ranges of " + std::to_string(range));
    const ReadResult want = testing_support::readAsSequential(path, text, options, block);
    options.exec.range_bytes = range;
    const ReadResult got =
        testing_support::readInRanges(path, options, run::csv::Schedule{block}, 3);
    EXPECT_TRUE(got == want) << describe(got) << "\nvs\n" << describe(want);
  };
  for (const std::string& text : shortInputs()) {
    SCOPED_TRACE(testing::PrintToString(text));
    writeFile(path, text);
    expect_same(text, 42, 23);
    expect_same(text, 100, 7);
  }
  for (const std::string& text : twoFaultInputs()) {
    SCOPED_TRACE(testing::PrintToString(text));
    writeFile(path, text);
    for (long long block = 42; block <= 110; block += 6) expect_same(text, block, 64);
  }
}

}  // namespace
