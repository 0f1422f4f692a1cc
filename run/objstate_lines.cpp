#include "objstate_lines.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <limits>

#include "csv_reader_adapter.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace run {

namespace objstate_number {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The reader's place values of the fraction digits: 1/10 divided by 10 again
// for each further digit (not 10^-k: the repeated division rounds each time).
// From 400 digits on the value is 0, as it is already long before.
constexpr std::size_t PLACES = 400;
const std::array<double, PLACES>& places() {
  static const std::array<double, PLACES> table = [] {
    std::array<double, PLACES> t{};
    double pos = 1;
    for (double& p : t) {
      pos /= 10;
      p = pos;
    }
    return t;
  }();
  return table;
}

// The exponent guard of objstate_input.h's checkExponent, from the exponent's
// first character after the 'e' or 'E' of a field: leading digits beyond
// 2147483647.
bool exponentOutOfRange(const char* p, const char* end) {
  if (p != end && (*p == '+' || *p == '-')) ++p;
  long long exponent = 0;
  for (; p != end && isDigit(*p); ++p) {
    exponent = exponent * 10 + (*p - '0');
    if (exponent > 2147483647) return true;
  }
  return false;
}

}  // namespace

// io::detail::parse_signed_integer<io::throw_on_overflow> for int.
Status toInt(const char* p, const char* end, int& x) {
  x = 0;
  if (p != end && *p == '-') {
    for (++p; p != end; ++p) {
      if (!isDigit(*p)) return Status::NO_DIGIT;
      const int y = *p - '0';
      if (x < (INT_MIN + y) / 10) return Status::UNDERFLOW;
      x = 10 * x - y;
    }
    return Status::OK;
  }
  if (p != end && *p == '+') ++p;
  for (; p != end; ++p) {
    if (!isDigit(*p)) return Status::NO_DIGIT;
    const int y = *p - '0';
    if (x > (INT_MAX - y) / 10) return Status::OVERFLOW;
    x = 10 * x + y;
  }
  return Status::OK;
}

// io::detail::parse_float for double, after checkExponent. The integer digits
// are summed in an integer while the sum is below 2^53, where every step of
// the reader's x = x * 10 + y is exact; the fraction digits' place values come
// from the table of the reader's divisions.
Status toDouble(const char* p, const char* end, double& x) {
  bool negative = false;
  if (p != end && *p == '-') {
    negative = true;
    ++p;
  } else if (p != end && *p == '+') {
    ++p;
  }
  std::uint64_t whole = 0;
  int exact_digits = 0;
  while (p != end && isDigit(*p) && exact_digits < 15) {
    whole = whole * 10 + static_cast<std::uint64_t>(*p - '0');
    ++exact_digits;
    ++p;
  }
  x = static_cast<double>(whole);
  while (p != end && isDigit(*p)) {
    const int y = *p - '0';
    x *= 10;
    x += y;
    ++p;
  }
  if (p != end && (*p == '.' || *p == ',')) {
    ++p;
    const std::array<double, PLACES>& place = places();
    std::size_t k = 0;
    while (p != end && isDigit(*p)) {
      const int y = *p - '0';
      if (y != 0 && k < PLACES) x += y * place[k];  // adding 0 leaves x as it is
      ++k;
      ++p;
    }
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    // The guard's walk of the mantissa is the conversion's: its verdict comes
    // first, before any digit error.
    ++p;
    if (exponentOutOfRange(p, end)) return Status::EXPONENT_RANGE;
    int e = 0;
    // parse_signed_integer<set_to_max_on_overflow>: the guard above leaves no
    // overflow, only its digit check.
    if (toInt(p, end, e) == Status::NO_DIGIT) return Status::NO_DIGIT;
    if (e != 0) {
      double base;
      if (e < 0) {
        base = 0.1;
        e = -e;
      } else {
        base = 10;
      }
      while (e != 1) {
        if ((e & 1) == 0) {
          base = base * base;
          e >>= 1;
        } else {
          x *= base;
          --e;
        }
      }
      x *= base;
    }
  } else if (p != end) {
    return Status::NO_DIGIT;
  }
  if (negative) x = -x;
  return Status::OK;
}

namespace {

// Whether toDouble would succeed, without converting.
bool floatChecks(const char* p, const char* end) {
  if (p != end && (*p == '-' || *p == '+')) ++p;
  while (p != end && isDigit(*p)) ++p;
  if (p != end && (*p == '.' || *p == ',')) {
    ++p;
    while (p != end && isDigit(*p)) ++p;
  }
  if (p == end) return true;
  if (*p != 'e' && *p != 'E') return false;
  ++p;
  if (p != end && (*p == '-' || *p == '+')) ++p;
  long long exponent = 0;
  for (; p != end && isDigit(*p); ++p) {
    exponent = exponent * 10 + (*p - '0');
    if (exponent > 2147483647) return false;
  }
  return p == end;
}

}  // namespace

}  // namespace objstate_number

namespace {

using objstate_number::Status;

constexpr const char* COLUMNS[6] = {"simTime", "simFrame", "playerId", "posX", "posY", "posH"};
constexpr bool IS_FLOAT[6] = {true, false, false, true, true, true};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

template <class E>
[[noreturn]] void throwFieldError(E e, const char* column, const char* begin, const char* end,
                                  const std::string& file_name, unsigned line) {
  const std::string content(begin, end);
  e.set_column_content(content.c_str());
  e.set_column_name(column);
  e.set_file_name(file_name.c_str());
  e.set_file_line(static_cast<int>(line));
  throw e;
}

template <class E>
[[noreturn]] void throwLineError(const std::string& file_name, unsigned line) {
  E e;
  e.set_file_name(file_name.c_str());
  e.set_file_line(static_cast<int>(line));
  throw e;
}

}  // namespace

std::string_view objStateHeaderLine(std::string_view bytes, const std::string& file_name) {
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.remove_prefix(3);
  if (bytes.empty()) {
    io::error::header_missing e;
    e.set_file_name(file_name.c_str());
    throw e;
  }
  const std::size_t lf = bytes.find('\n');
  std::string_view line = bytes.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

ObjStateColumns parseObjStateHeader(std::string_view line, const std::string& file_name) {
  // A NUL byte ends the line for the reader (the sources refuse one first).
  line = line.substr(0, line.find('\0'));
  ObjStateColumns columns;
  bool found[6] = {};
  for (;;) {
    const std::size_t comma = line.find(',');
    std::string_view name = line.substr(0, comma);
    while (!name.empty() && isBlank(name.front())) name.remove_prefix(1);
    while (!name.empty() && isBlank(name.back())) name.remove_suffix(1);
    int which = -1;
    for (int i = 0; i < 6; ++i) {
      if (name != COLUMNS[i]) continue;
      if (found[i]) {
        io::error::duplicated_column_in_header e;
        e.set_column_name(std::string(name).c_str());
        e.set_file_name(file_name.c_str());
        throw e;
      }
      found[i] = true;
      which = i;
      break;
    }
    columns.order.push_back(which);
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  for (int i = 0; i < 6; ++i) {
    if (found[i]) continue;
    io::error::missing_column_in_header e;
    e.set_column_name(COLUMNS[i]);
    e.set_file_name(file_name.c_str());
    throw e;
  }
  return columns;
}

ObjStateLines::ObjStateLines(const ObjStateColumns& columns, const Options& options,
                             const std::string& file_name)
    : order_(columns.order),
      ego_id_(options.read.ego_id),
      x_offset_(options.read.x_offset),
      y_offset_(options.read.y_offset),
      // The reader's name of the file: cut at its limit.
      file_name_(file_name.substr(0, io::error::max_file_name_length)) {}

ObjStateLines::Result ObjStateLines::read(std::string_view bytes, std::vector<EgoRow>& rows) const {
  Result r;
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  unsigned line = 0;
  while (p != end) {
    ++line;
    ++r.lines;
    try {
      p = readLine(p, end, line, rows);
    } catch (const io::error::base&) {
      r.error = std::current_exception();
      r.error_at = static_cast<std::size_t>(p - bytes.data());
      return r;
    }
    ++r.data_rows;
  }
  return r;
}

namespace {

// The separators (',' and '\n') of bytes from some point on, in order, found
// 16 bytes at a time.
class Separators {
 public:
  Separators(const char* from, const char* end) : block_(from), end_(end), mask_(maskAt(from)) {}

  //! The next separator, or the end of the bytes.
  const char* next() {
    while (mask_ == 0) {
      block_ += 16;
      if (block_ >= end_) return end_;
      mask_ = maskAt(block_);
    }
    const int k = __builtin_ctz(mask_);
    mask_ &= mask_ - 1;
    return block_ + k;
  }

 private:
  unsigned maskAt(const char* q) const {
#if defined(__SSE2__)
    if (end_ - q >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')),
                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
      return static_cast<unsigned>(_mm_movemask_epi8(hits));
    }
#endif
    unsigned m = 0;
    const auto n = static_cast<int>(std::min<std::ptrdiff_t>(16, end_ - q));
    for (int i = 0; i < n; ++i) {
      if (q[i] == ',' || q[i] == '\n') m |= 1u << i;
    }
    return m;
  }

  const char* block_;
  const char* end_;
  unsigned mask_;
};

// Whether [b, e) is a plain real, [+-] digits with at most one '.' (the form
// of nearly every field), decided 16 bytes at a time when they lie before
// `limit`; false also when it cannot tell. A plain real converts without error.
bool plainReal(const char* b, const char* e, const char* limit) {
#if defined(__SSE2__)
  const std::ptrdiff_t n = e - b;
  if (n > 16 || limit - b < 16) return false;
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  const unsigned used = static_cast<unsigned>((1u << n) - 1);
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  const __m128i nine = _mm_set1_epi8(9);
  const auto digits =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(d, nine), nine)));
  const auto dots =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')))) & used;
  const auto signs =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
          _mm_cmpeq_epi8(v, _mm_set1_epi8('-')), _mm_cmpeq_epi8(v, _mm_set1_epi8('+'))))) &
      used;
  return ((digits | dots | signs) & used) == used && (signs & ~1u) == 0 && (dots & (dots - 1)) == 0;
#else
  (void)b;
  (void)e;
  (void)limit;
  return false;
#endif
}

// Whether [b, e) is a plain int: [+-] and at most nine digits, which convert
// without error whatever they are.
bool plainInt(const char* b, const char* e, const char* limit) {
  (void)limit;
  if (b != e && (*b == '-' || *b == '+')) ++b;
  if (e - b > 9) return false;
  for (; b != e; ++b) {
    if (*b < '0' || *b > '9') return false;
  }
  return true;
}

}  // namespace

const char* ObjStateLines::readLine(const char* p, const char* end, unsigned line,
                                    std::vector<EgoRow>& rows) const {
  const char* begin[6] = {};
  const char* stop[6] = {};
  const std::size_t n = order_.size();
  Separators separators(p, end);
  const char* field = p;
  const char* next_line = end;
  for (std::size_t i = 0;; ++i) {
    const char* q = separators.next();
    const bool last = q == end || *q == '\n';
    if (const int which = order_[i]; which >= 0) {
      const char* b = field;
      const char* e = q;
      // The line's carriage return before its line feed is not part of it.
      if (last && e != p && e[-1] == '\r') --e;
      while (b != e && isBlank(*b)) ++b;
      while (b != e && isBlank(e[-1])) --e;
      begin[which] = b;
      stop[which] = e;
    }
    if (last) {
      if (i + 1 < n) throwLineError<io::error::too_few_columns>(file_name_, line);
      next_line = q == end ? end : q + 1;
      break;
    }
    if (i + 1 == n) throwLineError<io::error::too_many_columns>(file_name_, line);
    field = q + 1;
  }

  // An empty field: the first in the line is named.
  int empty = -1;
  for (int i = 0; i < 6; ++i) {
    if (begin[i] == stop[i] && (empty < 0 || begin[i] < begin[empty])) empty = i;
  }
  if (empty >= 0) {
    error::empty_field e;
    e.set_column_name(COLUMNS[empty]);
    e.set_file_name(file_name_.c_str());
    e.set_file_line(static_cast<int>(line));
    throw e;
  }

  int player = 0;
  if (objstate_number::toInt(begin[2], stop[2], player) == Status::OK && player != ego_id_) {
    // Not the ego's: checked, not converted.
    const auto real = [end](const char* b, const char* e) {
      return plainReal(b, e, end) || objstate_number::floatChecks(b, e);
    };
    int frame = 0;
    if (real(begin[0], stop[0]) &&
        (plainInt(begin[1], stop[1], end) ||
         objstate_number::toInt(begin[1], stop[1], frame) == Status::OK) &&
        real(begin[3], stop[3]) && real(begin[4], stop[4]) && real(begin[5], stop[5])) {
      return next_line;
    }
    fail(begin, stop, line);
  }
  EgoRow row;
  double x = 0.0;
  double y = 0.0;
  if (objstate_number::toDouble(begin[0], stop[0], row.sim_time) != Status::OK ||
      objstate_number::toInt(begin[1], stop[1], row.sim_frame) != Status::OK ||
      objstate_number::toInt(begin[2], stop[2], player) != Status::OK ||
      objstate_number::toDouble(begin[3], stop[3], x) != Status::OK ||
      objstate_number::toDouble(begin[4], stop[4], y) != Status::OK ||
      objstate_number::toDouble(begin[5], stop[5], row.h) != Status::OK) {
    fail(begin, stop, line);
  }
  row.x = x_offset_ + x;
  row.y = y_offset_ + y;
  rows.push_back(row);
  return next_line;
}

// The six fields converted in the reader's order; throws the first one's error.
void ObjStateLines::fail(const char* const (&begin)[6], const char* const (&end)[6],
                         unsigned line) const {
  for (int i = 0; i < 6; ++i) {
    double real = 0.0;
    int whole = 0;
    const Status s = IS_FLOAT[i] ? objstate_number::toDouble(begin[i], end[i], real)
                                 : objstate_number::toInt(begin[i], end[i], whole);
    switch (s) {
      case Status::OK:
        break;
      case Status::NO_DIGIT:
        throwFieldError(io::error::no_digit{}, COLUMNS[i], begin[i], end[i], file_name_, line);
      case Status::EXPONENT_RANGE:
        throwFieldError(error::exponent_out_of_range{}, COLUMNS[i], begin[i], end[i], file_name_,
                        line);
      case Status::OVERFLOW:
        throwFieldError(io::error::integer_overflow{}, COLUMNS[i], begin[i], end[i], file_name_,
                        line);
      case Status::UNDERFLOW:
        throwFieldError(io::error::integer_underflow{}, COLUMNS[i], begin[i], end[i], file_name_,
                        line);
    }
  }
  std::abort();  // not reached: a field failed
}

}  // namespace run
