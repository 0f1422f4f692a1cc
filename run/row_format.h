// The text of EgoMap.csv's numbers, written into a caller's buffer: ints plain
// and doubles as "%f" writes them (six decimals, correctly rounded, ties to
// even), the bytes io::appendValue gives, without a string per value.
#pragma once

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace run::row_format {

//! Room any one value takes (a double's "%f" text is at most 317 bytes).
inline constexpr std::size_t VALUE_BYTES = 328;

//! Writes `v` at `out` and returns the end of its text.
inline char* writeInt(char* out, int v) { return std::to_chars(out, out + 16, v).ptr; }

//! Writes `v` in "%f" form at `out` (VALUE_BYTES of room) and returns the end
//! of its text. Below 10^13 in magnitude it rounds v * 10^6 exactly in 128-bit
//! integers; otherwise (and for NaN, infinities) std::to_chars does it.
inline char* writeFixed6(char* out, double v) {
  const double a = std::fabs(v);
  if (!(a < 1e13)) {
    return std::to_chars(out, out + VALUE_BYTES, v, std::chars_format::fixed, 6).ptr;
  }
  if (std::signbit(v)) *out++ = '-';
  std::uint64_t n = 0;  // round(a * 10^6), ties to even
  if (a >= 4e-7) {      // below it a * 10^6 rounds to 0
    const auto bits = std::bit_cast<std::uint64_t>(a);
    const int exp = static_cast<int>(bits >> 52);  // a is normal here
    const std::uint64_t mantissa =
        (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const int shift = 1075 - exp;  // a = mantissa / 2^shift
    const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * 1000000u;
    if (shift <= 0) {
      n = static_cast<std::uint64_t>(scaled << -shift);
    } else {
      n = static_cast<std::uint64_t>(scaled >> shift);
      const unsigned __int128 rest = scaled & ((static_cast<unsigned __int128>(1) << shift) - 1);
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      if (rest > half || (rest == half && (n & 1) != 0)) ++n;
    }
  }
  out = std::to_chars(out, out + 24, n / 1000000).ptr;
  *out++ = '.';
  std::uint64_t frac = n % 1000000;
  for (int i = 5; i >= 0; --i) {
    out[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  return out + 6;
}

//! Writes a row's own columns, those before its link's (simTime, simFrame,
//! playerId, posX, posY, posH), at `out` (6 * VALUE_BYTES of room) and
//! returns the end of their text.
inline char* writeOwnColumns(char* out, double time, int frame, int ego, double x, double y,
                             double h) {
  out = writeFixed6(out, time);
  *out++ = ',';
  out = writeInt(out, frame);
  *out++ = ',';
  out = writeInt(out, ego);
  for (double v : {x, y, h}) {
    *out++ = ',';
    out = writeFixed6(out, v);
  }
  return out;
}

}  // namespace run::row_format
