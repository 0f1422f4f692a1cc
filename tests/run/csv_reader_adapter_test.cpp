// The adapter's picture of the CSV reader against the reader itself, so that a
// library update that changes its block schedule, its line limit, its number
// conversion or its error wording fails here: the range reader places every
// fault by that picture.
#include "csv_reader_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "objstate_input.h"
#include "support/test_support.h"

namespace {

namespace csv = run::csv;
using csv::BLOCK;

struct ReadFailed : std::exception {};

//! A read asked of a byte source: from which offset, how many bytes.
struct Read {
  long long from;
  int size;
};

//! `text` as a byte source that records every read asked of it and throws
//! ReadFailed on read number `fail_at` (0 is the read at open).
class RecordingSource : public io::ByteSourceBase {
 public:
  RecordingSource(const std::string& text, int fail_at, std::vector<Read>& asked)
      : text_(text), fail_at_(fail_at), asked_(asked) {}
  int read(char* buffer, int size) override {
    asked_.push_back(Read{static_cast<long long>(pos_), size});
    if (static_cast<int>(asked_.size()) - 1 == fail_at_) throw ReadFailed();
    const std::size_t n = std::min(text_.size() - pos_, static_cast<std::size_t>(size));
    std::memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }

 private:
  const std::string& text_;
  std::size_t pos_ = 0;
  int fail_at_;
  std::vector<Read>& asked_;
};

//! Lines of `width` bytes (line feed included) filling `bytes` bytes.
std::string linesOf(std::size_t width, long long bytes) {
  std::string line(width - 1, 'x');
  line += '\n';
  std::string text;
  text.reserve(static_cast<std::size_t>(bytes) + width);
  while (static_cast<long long>(text.size()) < bytes) text += line;
  return text;
}

//! The offset of every line of `text`.
std::vector<long long> lineStarts(const std::string& text) {
  std::vector<long long> starts{0};
  for (std::size_t p = text.find('\n'); p != std::string::npos && p + 1 < text.size();
       p = text.find('\n', p + 1))
    starts.push_back(static_cast<long long>(p + 1));
  return starts;
}

//! The lines a reader of `text` returns before an exception surfaces, -1 when
//! none does.
template <class MakeReader>
long long linesBeforeException(MakeReader make_reader) {
  long long lines = 0;
  try {
    auto reader = make_reader();
    while (reader->next_line() != nullptr) ++lines;
  } catch (const std::exception&) {
    return lines;
  }
  return -1;
}

// Where an error of the byte source surfaces, for each fetch, on lines that
// meet the block boundaries exactly (1024 bytes) and lines that straddle them
// (1000 bytes); and the reads the reader asks for.
TEST(CsvReaderAdapter, BlockScheduleAsTheLineReader) {
  EXPECT_EQ(csv::OPEN_BYTES, 2 * BLOCK);
  for (std::size_t width : {std::size_t{1024}, std::size_t{1000}}) {
    SCOPED_TRACE("lines of " + std::to_string(width) + " bytes");
    const std::string text = linesOf(width, 4 * BLOCK + BLOCK / 2);
    const std::vector<long long> starts = lineStarts(text);
    for (int fetch = 1; fetch <= 3; ++fetch) {
      SCOPED_TRACE("read " + std::to_string(fetch) + " fails");
      std::vector<Read> asked;
      const long long got = linesBeforeException([&] {
        return std::make_unique<io::LineReader>(
            "f", std::make_unique<RecordingSource>(text, fetch, asked));
      });
      // The lines starting before the fetch's report point.
      const long long want =
          std::lower_bound(starts.begin(), starts.end(), csv::reportPoint(fetch)) - starts.begin();
      EXPECT_EQ(got, want);
      // Each read covers the bytes the adapter gives its fetch.
      ASSERT_EQ(asked.size(), static_cast<std::size_t>(fetch + 1));
      EXPECT_EQ(asked[0].from, 0);
      EXPECT_EQ(asked[0].size, csv::OPEN_BYTES);
      for (int k = 1; k <= fetch; ++k) {
        EXPECT_EQ(asked[k].from, csv::fetchEnd(k - 1));
        EXPECT_EQ(asked[k].from + asked[k].size, csv::fetchEnd(k));
        EXPECT_EQ(csv::fetchOf(asked[k].from), k);
        EXPECT_EQ(csv::fetchOf(asked[k].from + asked[k].size - 1), k);
      }
    }
  }
  // Nothing at or after an offset past the open read is reported more than
  // SETTLE_BYTES before it.
  for (long long x : {2 * BLOCK, 3 * BLOCK - 1, 3 * BLOCK, 7 * BLOCK + 5})
    EXPECT_GE(csv::reportPoint(csv::fetchOf(x)), x - csv::SETTLE_BYTES) << x;
  // The reader reads on only after a full first read, and stops after the
  // first read that yields nothing.
  struct Case {
    long long bytes;
    std::size_t reads;
  } cases[] = {{BLOCK, 1}, {2 * BLOCK - 1000, 1}, {3 * BLOCK + BLOCK / 2, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
    const std::string text = linesOf(1000, c.bytes);
    std::vector<Read> asked;
    EXPECT_EQ(linesBeforeException([&] {
                return std::make_unique<io::LineReader>(
                    "f", std::make_unique<RecordingSource>(text, -1, asked));
              }),
              -1);
    EXPECT_EQ(asked.size(), c.reads);
  }
}

// A NUL byte seen by the run's byte source surfaces where the adapter places
// the fetch holding it, and names its offset in the file.
TEST(CsvReaderAdapter, NulBytesSurfaceAsScheduled) {
  testing_support::TempDir tmp;
  const std::string path = tmp.file("nul.csv");
  const std::string clean = linesOf(1000, 3 * BLOCK + BLOCK / 2);
  const std::vector<long long> starts = lineStarts(clean);
  for (long long at : {2 * BLOCK - 1, 2 * BLOCK, 3 * BLOCK - 1, 3 * BLOCK,
                       static_cast<long long>(clean.size()) - 2}) {
    SCOPED_TRACE("NUL at " + std::to_string(at));
    std::string text = clean;
    text[static_cast<std::size_t>(at)] = '\0';
    testing_support::writeFile(path, text);
    long long lines = 0;
    std::string message;
    try {
      io::LineReader reader(path, std::make_unique<run::CheckedFileSource>(path));
      while (reader.next_line() != nullptr) ++lines;
    } catch (const run::error::nul_byte& e) {
      message = e.what();
    }
    const long long report = csv::reportPoint(csv::fetchOf(at));
    EXPECT_EQ(lines, std::lower_bound(starts.begin(), starts.end(), report) - starts.begin());
    EXPECT_EQ(message, "NUL byte at offset " + std::to_string(at) + " in file \"" + path + "\".");
  }
}

// A line of MAX_LINE_BYTES before its line feed is read; one byte more fails
// with the reader's error, worded as the adapter's.
TEST(CsvReaderAdapter, LineLengthLimitAsTheLineReader) {
  for (long long length : {csv::MAX_LINE_BYTES, csv::MAX_LINE_BYTES + 1}) {
    SCOPED_TRACE(std::to_string(length) + " bytes");
    const std::string text = "a\n" + std::string(static_cast<std::size_t>(length), 'x') + "\nb\n";
    io::LineReader reader("file.csv", text.data(), text.data() + text.size());
    std::string message;
    try {
      while (reader.next_line() != nullptr) {
      }
    } catch (const io::error::line_length_limit_exceeded& e) {
      message = e.what();
    }
    if (length <= csv::MAX_LINE_BYTES) {
      EXPECT_EQ(message, "");
      continue;
    }
    try {
      std::rethrow_exception(csv::lineLengthError("file.csv", 2));
    } catch (const io::error::line_length_limit_exceeded& e) {
      EXPECT_EQ(message, e.what());
    }
  }
}

std::string whatOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
}

// A reader's error on part of the file, renumbered by atLine, reads as the
// error of a reader on the whole file; an error without a line stays as it is.
TEST(CsvReaderAdapter, AtLineAsAReaderOfTheWholeFile) {
  using Reader = run::ObjStateReader;
  const std::string header = "simTime,simFrame,playerId,posX,posY,posH\n";
  const std::string good = "0.1,1,1,10,-5,1.5\n";
  const std::string bad_lines[] = {"0.1,1,1\n", "0.1,1x,1,10,-5,1.5\n", "0.1,1,1,10,-5,1.5,7\n",
                                   "0.1,1,1,10, \t,1.5\n"};
  const auto error_of = [&](const std::string& text) {
    Reader reader("in.csv", std::make_unique<csv::BytesSource>(text, ""));
    run::readObjStateHeader(reader);
    run::ObjStateRow row;
    try {
      while (run::readObjStateRow(reader, row)) {
      }
    } catch (const io::error::base&) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  for (const std::string& bad : bad_lines) {
    SCOPED_TRACE(bad);
    const std::exception_ptr whole = error_of(header + good + good + good + bad);
    const std::exception_ptr part = error_of(header + bad);
    ASSERT_TRUE(whole && part);
    EXPECT_NE(whatOf(part), whatOf(whole));
    EXPECT_EQ(whatOf(csv::atLine(part, 5)), whatOf(whole));
  }
  // The empty field's own wording (the reader hands an empty field over as "").
  EXPECT_EQ(whatOf(error_of(header + "0.1,,1,10, ,1.5\n")),
            "egomap: in.csv line 2: empty field in column \"simFrame\"");
  const std::exception_ptr nul = csv::nulByteError("in.csv", 7);
  EXPECT_EQ(whatOf(csv::atLine(nul, 5)), "NUL byte at offset 7 in file \"in.csv\".");
  EXPECT_EQ(whatOf(csv::readError("in.csv", EIO)),
            "Can not read file \"in.csv\" because \"" + std::string(std::strerror(EIO)) + "\".");
}

// parseNumber converts and refuses as the reader's own conversion of a column
// read into a number.
TEST(CsvReaderAdapter, ParseNumberAsTheReadersConversion) {
  const char* texts[] = {"1.5", "-0", "1e3", "2,5", "", "12x", "-7", "99999999999", "1e999"};
  const auto reader_value = [](const char* text, auto& value) -> std::string {
    const std::string line = std::string("v\n") + text + "\n";
    io::CSVReader<1, io::trim_chars<' ', '\t'>, io::no_quote_escape<';'>, io::throw_on_overflow>
        reader("f", line.data(), line.data() + line.size());
    reader.read_header(io::ignore_extra_column, "v");
    try {
      reader.read_row(value);
    } catch (const io::error::base& e) {
      return typeid(e).name();
    }
    return "";
  };
  const auto adapter_value = [](const char* text, auto& value) -> std::string {
    std::string copy = text;
    try {
      csv::parseNumber(copy.data(), value);
    } catch (const io::error::base& e) {
      return typeid(e).name();
    }
    return "";
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    double a = 0, b = 0;
    EXPECT_EQ(adapter_value(text, a), reader_value(text, b));
    EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b)));
    int i = 0, j = 0;
    EXPECT_EQ(adapter_value(text, i), reader_value(text, j));
    EXPECT_EQ(i, j);
  }
}

}  // namespace
