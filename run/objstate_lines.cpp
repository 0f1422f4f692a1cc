#include "objstate_lines.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <limits>

#include "csv_reader_adapter.h"

#if defined(__SSE2__)
#include <immintrin.h>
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
      file_name_(file_name.substr(0, io::error::max_file_name_length)) {
  const std::string text = std::to_string(ego_id_);
  if (text.size() <= 8) {
    ego_length_ = static_cast<unsigned>(text.size());
    std::memcpy(&ego_bytes_, text.data(), text.size());
    ego_mask_ = ~std::uint64_t{0} >> (64 - 8 * ego_length_);
  }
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

namespace {

// Bit i of each mask: what byte i of a block of 64 bytes is.
struct ByteMasks {
  std::uint64_t comma = 0;
  std::uint64_t lf = 0;
  std::uint64_t dot = 0;
  //! neither a digit, '.' nor '-', or a '-' not first in its field (not
  //! after ',', '\n' or the start of the blocks)
  std::uint64_t other = 0;
};

// The masks of byte classes one block gives, each a bit per byte.
struct BlockBits {
  std::uint64_t comma;
  std::uint64_t lf;
  std::uint64_t dot;
  std::uint64_t minus;
  std::uint64_t number;  //!< digits, '.' and '-'
};

// The masks of the blocks from one the bits give; `after_separator` carries
// whether the byte before the next block is ',' or '\n' (or there is none).
[[gnu::always_inline]] inline ByteMasks blockMasks(const BlockBits& b,
                                                   std::uint64_t& after_separator) {
  const std::uint64_t separators = b.comma | b.lf;
  const std::uint64_t firsts = (separators << 1) | after_separator;
  after_separator = separators >> 63;
  return {b.comma, b.lf, b.dot, ~b.number | (b.minus & ~firsts)};
}

#if defined(__SSE2__)
std::uint64_t classifySse2(const char* q, std::size_t blocks, ByteMasks* out,
                           std::uint64_t after_separator) {
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i dot = _mm_set1_epi8('.');
  const __m128i minus = _mm_set1_epi8('-');
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const auto bits = [](__m128i x) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(x)));
  };
  for (std::size_t i = 0; i < blocks; ++i, q += 64) {
    BlockBits b{};
    for (int k = 0; k < 4; ++k) {
      const __m128i v =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + std::ptrdiff_t{16} * k));
      const __m128i dots = _mm_cmpeq_epi8(v, dot);
      const __m128i minuses = _mm_cmpeq_epi8(v, minus);
      const __m128i digits = _mm_cmpeq_epi8(_mm_max_epu8(_mm_sub_epi8(v, zero), nine), nine);
      const int shift = 16 * k;
      b.comma |= bits(_mm_cmpeq_epi8(v, comma)) << shift;
      b.lf |= bits(_mm_cmpeq_epi8(v, lf)) << shift;
      b.dot |= bits(dots) << shift;
      b.minus |= bits(minuses) << shift;
      b.number |= bits(_mm_or_si128(digits, _mm_or_si128(dots, minuses))) << shift;
    }
    out[i] = blockMasks(b, after_separator);
  }
  return after_separator;
}

[[gnu::target("avx2")]] inline std::uint64_t bits(__m256i x) {
  return static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(x)));
}

// The same masks 32 bytes at a time, where the processor has AVX2.
[[gnu::target("avx2")]] std::uint64_t classifyAvx2(const char* q, std::size_t blocks,
                                                   ByteMasks* out, std::uint64_t after_separator) {
  const __m256i comma = _mm256_set1_epi8(',');
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i dot = _mm256_set1_epi8('.');
  const __m256i minus = _mm256_set1_epi8('-');
  const __m256i zero = _mm256_set1_epi8('0');
  const __m256i nine = _mm256_set1_epi8(9);
  for (std::size_t i = 0; i < blocks; ++i, q += 64) {
    BlockBits b{};
    for (int k = 0; k < 2; ++k) {
      const __m256i v =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + std::ptrdiff_t{32} * k));
      const __m256i dots = _mm256_cmpeq_epi8(v, dot);
      const __m256i minuses = _mm256_cmpeq_epi8(v, minus);
      const __m256i digits =
          _mm256_cmpeq_epi8(_mm256_max_epu8(_mm256_sub_epi8(v, zero), nine), nine);
      const int shift = 32 * k;
      b.comma |= bits(_mm256_cmpeq_epi8(v, comma)) << shift;
      b.lf |= bits(_mm256_cmpeq_epi8(v, lf)) << shift;
      b.dot |= bits(dots) << shift;
      b.minus |= bits(minuses) << shift;
      b.number |= bits(_mm256_or_si256(digits, _mm256_or_si256(dots, minuses))) << shift;
    }
    out[i] = blockMasks(b, after_separator);
  }
  return after_separator;
}
#endif

// The masks of `blocks` blocks of 64 bytes from q on, into out, the byte
// before q a separator or not as `after_separator` says; returns whether the
// last byte is one.
std::uint64_t classifyScalar(const char* q, std::size_t blocks, ByteMasks* out,
                             std::uint64_t after_separator) {
  for (std::size_t i = 0; i < blocks; ++i, q += 64) {
    BlockBits b{};
    for (int k = 0; k < 64; ++k) {
      const std::uint64_t bit = std::uint64_t{1} << k;
      const char c = q[k];
      if (c == ',') b.comma |= bit;
      if (c == '\n') b.lf |= bit;
      if (c == '.') b.dot |= bit;
      if (c == '-') b.minus |= bit;
      if ((c >= '0' && c <= '9') || c == '.' || c == '-') b.number |= bit;
    }
    out[i] = blockMasks(b, after_separator);
  }
  return after_separator;
}

using Classify = std::uint64_t (*)(const char*, std::size_t, ByteMasks*, std::uint64_t);

// The fastest of the above this processor runs: each gives the same masks.
Classify classifier() {
#if defined(__SSE2__)
  static const Classify best = __builtin_cpu_supports("avx2") ? classifyAvx2 : classifySse2;
  return best;
#else
  return classifyScalar;
#endif
}

// The byte masks of some bytes for lines read in order: from(at) gives the
// masks of the 64 bytes from `at` on (zero past the end). The masks of a run
// of blocks are made at once, the first of them starting at a line's start.
class MaskedBytes {
 public:
  explicit MaskedBytes(std::string_view bytes) : bytes_(bytes), classify_(classifier()) { fill(0); }

  [[gnu::always_inline]] ByteMasks from(std::size_t at) {
    if (at - base_ >= 64 * BLOCKS) fill(at);
    const std::size_t k = (at - base_) / 64;
    const auto off = static_cast<unsigned>((at - base_) % 64);
    const ByteMasks& low = blocks_[k];
    const ByteMasks& high = blocks_[k + 1];
    // (h << 1) << (63 - off): h << (64 - off), and 0 for off 0.
    const auto join = [off](std::uint64_t l, std::uint64_t h) {
      return (l >> off) | ((h << 1) << (63 - off));
    };
    return {join(low.comma, high.comma), join(low.lf, high.lf), join(low.dot, high.dot),
            join(low.other, high.other)};
  }

 private:
  static constexpr std::size_t BLOCKS = 64;  // blocks of 64 bytes a fill gives lines from

  // The masks of BLOCKS + 1 blocks from `at` on (a line's start).
  void fill(std::size_t at) {
    base_ = at;
    const std::size_t rest = bytes_.size() - at;
    const std::size_t whole = std::min(rest / 64, BLOCKS + 1);
    // The first byte starts a line.
    const std::uint64_t after_separator =
        whole > 0 ? classify_(bytes_.data() + at, whole, blocks_, 1) : 1;
    if (whole == BLOCKS + 1) return;
    // The last bytes, padded with zero bytes (no separators), then nothing.
    char tail[64] = {};
    std::memcpy(tail, bytes_.data() + at + 64 * whole, rest % 64);
    classify_(tail, 1, blocks_ + whole, after_separator);
    for (std::size_t k = whole + 1; k <= BLOCKS; ++k) blocks_[k] = {};
  }

  std::string_view bytes_;
  Classify classify_;
  std::size_t base_ = 0;
  ByteMasks blocks_[BLOCKS + 1];
};

// Bits 0 .. n-1, for n from 0 to 63.
constexpr std::uint64_t below(unsigned n) { return (std::uint64_t{1} << n) - 1; }

// Where the six used fields of a line lie, from its start: [begin, stop).
struct Fields {
  unsigned begin[6];
  unsigned stop[6];
};

// The checks of a plain line's used fields, the bytes `used`, that their masks
// make: only digits, '.' and '-', a '-' only first; and `empty` not zero when a
// used field is empty.
[[gnu::always_inline]] inline std::uint64_t maskFaults(const ByteMasks& m, std::uint64_t used,
                                                       std::uint64_t empty) {
  return (m.other & used) | empty;
}

// Not zero when x has two bits or more.
constexpr std::uint64_t twoOrMore(std::uint64_t x) { return x & (x - 1); }

// The bits below the lowest bit of x (all of them for x = 0): below(ctz(x))
// without a shift by a variable count, which costs more.
constexpr std::uint64_t belowLowest(std::uint64_t x) { return (x - 1) & ~x; }

// The fields of a plain line under the header of the six columns in order:
// false when it is not plain. `commas` are the line's; its last field ends at
// `line_end`, before a carriage return, and `in_line` = below(line_end).
[[gnu::always_inline]] inline bool usualFields(const ByteMasks& m, std::uint64_t commas,
                                               unsigned line_end, std::uint64_t in_line,
                                               Fields& f) {
  const std::uint64_t used = in_line & ~commas;
  const std::uint64_t starts = (commas << 1) | 1;
  // A field that starts at its end is empty.
  std::uint64_t faults = maskFaults(m, used, starts & (commas | (in_line + 1)));
  unsigned c[5];
  std::uint64_t b[5];
  for (int k = 0; k < 5; ++k) {
    if (commas == 0) return false;
    c[k] = static_cast<unsigned>(__builtin_ctzll(commas));
    b[k] = belowLowest(commas);
    commas &= commas - 1;
  }
  const std::uint64_t dots = m.dot & used;
  faults |= commas | (dots & b[2] & ~b[0]) | twoOrMore(dots & b[0]) |
            twoOrMore(dots & b[3] & ~b[2]) | twoOrMore(dots & b[4] & ~b[3]) |
            twoOrMore(dots & ~b[4]);
  faults |= static_cast<std::uint64_t>((c[1] - c[0] > 10) | (c[2] - c[1] > 10));
  f.begin[0] = 0;
  f.stop[0] = c[0];
  for (int i = 1; i < 5; ++i) {
    f.begin[i] = c[i - 1] + 1;
    f.stop[i] = c[i];
  }
  f.begin[5] = c[4] + 1;
  f.stop[5] = line_end;
  return faults == 0;
}

// The value of the digits [b, e), at most 19 of them. `limit` is the end of
// the bytes: eight bytes from b on are read at once when they lie before it.
[[gnu::always_inline]] inline std::uint64_t digitsValue(const char* b, const char* e,
                                                        const char* limit) {
  const auto n = static_cast<std::size_t>(e - b);
  if (n - 1 < 8 && limit - b >= 8) {
    // The digits, first one highest, in the top n bytes of a word: the
    // subtraction borrows only into the bytes past them, shifted out.
    std::uint64_t w = 0;
    std::memcpy(&w, b, 8);
    w = (w - 0x3030303030303030) << (8 * (8 - n));
    w = (w * 10 + (w >> 8)) & 0x00FF00FF00FF00FF;
    w = (w * 100 + (w >> 16)) & 0x0000FFFF0000FFFF;
    return (w * 10000 + (w >> 32)) & 0xFFFFFFFF;
  }
  std::uint64_t x = 0;
  for (; b != e; ++b) x = 10 * x + static_cast<std::uint64_t>(*b - '0');
  return x;
}

// toInt of a plain int field [b, e): [-] and at most nine digits.
[[gnu::always_inline]] inline int plainIntValue(const char* b, const char* e, const char* limit) {
  const bool negative = *b == '-';
  const auto x = static_cast<int>(digitsValue(b + negative, e, limit));
  return negative ? -x : x;
}

// toDouble of a plain real field [b, e) with its '.' at `dot` (e when it has
// none): the same operations in the same order, on digits known to be digits.
// Adding a fraction digit 0 is adding +0 to a value >= +0: no change, as when
// toDouble skips it.
[[gnu::always_inline]] inline double plainRealValue(const char* b, const char* dot, const char* e,
                                                    const char* limit, const double* place) {
  double x = 0.0;
  const bool negative = *b == '-';
  if (dot - b - negative > 15) {
    objstate_number::toDouble(b, e, x);
    return x;
  }
  x = static_cast<double>(digitsValue(b + negative, dot, limit));
  if (dot != e) {
    std::size_t k = 0;
    for (const char* q = dot + 1; q != e; ++q, ++k) x += (*q - '0') * place[k];
  }
  return negative ? -x : x;
}

// The fields of a plain line under the header `order` (ObjStateColumns): as
// usualFields.
bool anyFields(const std::vector<int>& order, const ByteMasks& m, std::uint64_t commas,
               unsigned line_end, std::uint64_t in_line, Fields& f) {
  std::uint64_t used = 0;
  std::uint64_t faults = 0;
  std::uint64_t empty = 0;
  unsigned start = 0;
  std::uint64_t before_start = 0;  // below(start)
  const std::size_t n = order.size();
  for (std::size_t i = 0; i < n; ++i) {
    unsigned stop = line_end;
    std::uint64_t before_stop = in_line;
    if (i + 1 < n) {
      if (commas == 0) return false;
      stop = static_cast<unsigned>(__builtin_ctzll(commas));
      before_stop = belowLowest(commas);
      commas &= commas - 1;
    }
    if (const int which = order[i]; which >= 0) {
      const std::uint64_t field = before_stop & ~before_start;
      const std::uint64_t dots = m.dot & field;
      used |= field;
      empty |= static_cast<std::uint64_t>(field == 0);
      faults |=
          IS_FLOAT[which] ? twoOrMore(dots) : dots | static_cast<std::uint64_t>(stop - start > 9);
      f.begin[which] = start;
      f.stop[which] = stop;
    }
    start = stop + 1;
    before_start = (before_stop << 1) | 1;
  }
  return (faults | commas | maskFaults(m, used, empty)) == 0;
}

}  // namespace

// Whether the plain int field [b, e) is the ego's id. A field that starts with
// a digit other than 0 is written as std::to_string writes its value: it is the
// ego's when its bytes are the ego's (read eight at once when they lie before
// `limit`); another is converted.
bool ObjStateLines::isEgo(const char* b, const char* e, const char* limit) const {
  if (*b >= '1' && *b <= '9' && ego_length_ != 0 && limit - b >= 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, b, 8);
    return static_cast<unsigned>(e - b) == ego_length_ && ((w ^ ego_bytes_) & ego_mask_) == 0;
  }
  return plainIntValue(b, e, limit) == ego_id_;
}

// A plain line: shorter than 64 bytes with its line feed, as many fields as
// the header, and in each used field only [-] digits [. digits], the sign
// first, the '.' only in reals, at most nine characters in the integers, no
// field empty (a carriage return before the line feed is dropped from the last
// field). Such a line reads without an error, as readLine reads it; any other
// line goes to readLine.
template <bool usual>
ObjStateLines::Result ObjStateLines::readMasked(std::string_view bytes,
                                                std::vector<EgoRow>& rows) const {
  Result r;
  const char* const data = bytes.data();
  const char* const end = data + bytes.size();
  MaskedBytes masks(bytes);
  const double* const place = objstate_number::places().data();
  std::size_t at = 0;
  unsigned line = 0;
  // Lines read plain; when few are (long lines, blanks), the masks are given
  // up for the rest of the bytes.
  unsigned plain = 0;
  bool masked = true;
  while (at != bytes.size()) {
    ++line;
    ++r.lines;
    const char* const p = data + at;
    const ByteMasks m = masked ? masks.from(at) : ByteMasks{};
    const char* next = nullptr;
    if (m.lf != 0) {
      const auto lf = static_cast<unsigned>(__builtin_ctzll(m.lf));
      const std::uint64_t before_lf = belowLowest(m.lf);
      const std::uint64_t commas = m.comma & before_lf;
      const auto fields = [&](unsigned line_end, std::uint64_t in_line, Fields& f) {
        return usual ? usualFields(m, commas, line_end, in_line, f)
                     : anyFields(order_, m, commas, line_end, in_line, f);
      };
      Fields f;
      // The last field ends before a carriage return: a line with one is
      // not plain up to its line feed.
      if (fields(lf, before_lf, f) ||
          (lf != 0 && p[lf - 1] == '\r' && fields(lf - 1, before_lf >> 1, f))) {
        next = p + lf + 1;
        if (isEgo(p + f.begin[2], p + f.stop[2], end)) {
          const auto real = [&](int i) {
            const std::uint64_t dots = m.dot & below(f.stop[i]) & ~below(f.begin[i]);
            const unsigned dot =
                dots != 0 ? static_cast<unsigned>(__builtin_ctzll(dots)) : f.stop[i];
            return plainRealValue(p + f.begin[i], p + dot, p + f.stop[i], end, place);
          };
          EgoRow row;
          row.sim_time = real(0);
          row.sim_frame = plainIntValue(p + f.begin[1], p + f.stop[1], end);
          row.x = x_offset_ + real(3);
          row.y = y_offset_ + real(4);
          row.h = real(5);
          rows.push_back(row);
        }
      }
    }
    if (next != nullptr) {
      ++plain;
    } else {
      if (line % 1024 == 0 && plain < line / 8) masked = false;
      try {
        next = readLine(p, end, line, rows);
      } catch (const io::error::base&) {
        r.error = std::current_exception();
        r.error_at = at;
        return r;
      }
    }
    at = static_cast<std::size_t>(next - data);
    ++r.data_rows;
  }
  return r;
}

ObjStateLines::Result ObjStateLines::read(std::string_view bytes, std::vector<EgoRow>& rows) const {
  static constexpr int USUAL[6] = {0, 1, 2, 3, 4, 5};
  const bool usual = std::equal(order_.begin(), order_.end(), std::begin(USUAL), std::end(USUAL));
  return usual ? readMasked<true>(bytes, rows) : readMasked<false>(bytes, rows);
}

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

namespace objstate_masks {

std::vector<std::vector<std::uint64_t>> eachWay(std::string_view bytes) {
  std::vector<Classify> ways = {classifyScalar};
#if defined(__SSE2__)
  ways.push_back(classifySse2);
  if (__builtin_cpu_supports("avx2")) ways.push_back(classifyAvx2);
#endif
  const std::size_t blocks = bytes.size() / 64;
  std::vector<std::vector<std::uint64_t>> all;
  for (const Classify way : ways) {
    std::vector<ByteMasks> masks(blocks);
    way(bytes.data(), blocks, masks.data(), 1);
    std::vector<std::uint64_t>& flat = all.emplace_back();
    for (const ByteMasks& m : masks) flat.insert(flat.end(), {m.comma, m.lf, m.dot, m.other});
  }
  return all;
}

}  // namespace objstate_masks

}  // namespace run
