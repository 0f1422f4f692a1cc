/*
 * Loads a run's CSV rows as numbers and cuts them into stretches by link. readRun() passes each
 * field through parse() and throws at the first one refused, so a caller gets all rows or none.
 * splitByLink() then returns index ranges into those rows, which hold only while the rows keep
 * their order.
 */
#include "annotated_run.h"

#include <charconv>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "objstate_input.h"

namespace annotated {

namespace {

using RunReader = io::CSVReader<9, io::trim_chars<' ', '\t'>, io::no_quote_escape<','>,
                                io::throw_on_overflow, io::no_comment>;

// The whole text must be one number in T's range: "12abc" and an empty field fail, and so does
// "3.0" for an int.
template <class T>
bool parse(const char* text, T& value) {
  const char* first = text;
  const char* last = text + std::strlen(text);
  if constexpr (std::is_floating_point_v<T>) {
    if (first != last && *first == '+') ++first;  // strtod's sign, which from_chars refuses
  }
  const auto [ptr, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && ptr == last && first != last;
}

}  // namespace

std::vector<Row> readRun(const std::string& path) {
  std::vector<Row> rows;
  try {
    RunReader reader(path, std::make_unique<run::CheckedFileSource>(path));
    reader.read_header(io::ignore_extra_column, COLUMNS[0], COLUMNS[1], COLUMNS[2], COLUMNS[3],
                       COLUMNS[4], COLUMNS[5], COLUMNS[6], COLUMNS[7], COLUMNS[8]);
    // These point into the reader's line buffer, so a row is converted before the next read_row.
    char* f[9] = {};
    while (reader.read_row(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8])) {
      Row r;
      const auto check = [&](bool ok, int column) {
        if (!ok) {
          throw std::runtime_error("Can not read run file \"" + path + "\": line " +
                                   std::to_string(reader.get_file_line()) + ", column \"" +
                                   COLUMNS[column] + "\": not a number: \"" + f[column] + "\"");
        }
      };
      check(parse(f[0], r.sim_time), 0);
      check(parse(f[1], r.sim_frame), 1);
      check(parse(f[2], r.x), 2);
      check(parse(f[3], r.y), 3);
      check(parse(f[4], r.link_id), 4);
      check(parse(f[5], r.fc), 5);
      check(parse(f[6], r.type), 6);
      check(parse(f[7], r.speed_max), 7);
      check(parse(f[8], r.speed_min), 8);
      rows.push_back(r);
    }
  } catch (const io::error::base& e) {
    // Only the CSV reader's own errors are translated; those thrown by check pass through
    // unchanged.
    throw std::runtime_error(e.what());
  }
  return rows;
}

std::vector<Stretch> splitByLink(const std::vector<Row>& rows) {
  std::vector<Stretch> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Links 7, 7, 9, 7 give 0..1, 2..2 and 3..3: a link met again opens a new stretch.
    if (i == 0 || rows[i].link_id != rows[i - 1].link_id) {
      out.push_back(Stretch{i, i});
    } else {
      out.back().last = i;
    }
  }
  return out;
}

}  // namespace annotated
