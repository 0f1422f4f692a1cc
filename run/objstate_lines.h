// ObjState.csv lines read by the run's own parser: the values, the first error
// and its message exactly as the CSV library's reader gives them (the run's
// reader, ObjStateReader, with its guards of objstate_input.h), straight from
// the bytes of whole lines, without copying them.
//
//   simTime,simFrame,playerId,posX,posY,posH,posZ
//   0.050000,1,1,-14.2509,5.46011,0.0197,0.1
//
// Numbers are converted with the library's own algorithm, which is not
// correctly rounded (it sums digit by digit); its results are kept bit for bit.
// A row that is not the ego's is checked (every error it would raise is still
// raised, in the same order) but only its playerId is converted.
#pragma once

#include <egomap/run.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace run {

//! Where the six used columns lie in a header of ObjState.csv.
struct ObjStateColumns {
  //! For each column of the header, in order: which of the six it is
  //! (simTime 0 .. posH 5), or -1 for a column the run ignores.
  std::vector<int> order;
};

//! The header line (byte-order mark, line feed and carriage return removed)
//! as the library's read_header maps it; throws its errors naming `file_name`
//! (io::error::duplicated_column_in_header, ...missing_column_in_header).
ObjStateColumns parseObjStateHeader(std::string_view line, const std::string& file_name);

//! The first line of `bytes` as the reader takes it for the header: after a
//! byte-order mark, without its line feed and carriage return. Throws the
//! reader's io::error::header_missing for input that holds no line at all.
std::string_view objStateHeaderLine(std::string_view bytes, const std::string& file_name);

//! Reads whole lines of ObjState.csv (no NUL byte in them: the sources refuse
//! those first) into ego rows. A plain line (under 64 bytes, its used fields
//! only [-] digits [. digits]: nearly every line) is checked with a few bit
//! operations on masks of the bytes' classes, made for 64 bytes at a time
//! across the lines; any other is read field by field. Both give the same.
class ObjStateLines {
 public:
  ObjStateLines(const ObjStateColumns& columns, const Options& options,
                const std::string& file_name);

  //! What read() made of some lines.
  struct Result {
    std::uint64_t lines = 0;      //!< lines read, the failing one included
    std::uint64_t data_rows = 0;  //!< rows read without an error
    std::exception_ptr error;     //!< the first line error, naming line `lines` of the bytes
    std::size_t error_at = 0;     //!< where the failing line starts in the bytes
  };

  //! Reads the lines of `bytes` (the last one may lack its line feed) up to the
  //! first error, appending the ego rows to `rows`.
  Result read(std::string_view bytes, std::vector<EgoRow>& rows) const;

 private:
  // Reads the line at `begin` of the bytes up to `end`; returns the next line's start.
  const char* readLine(const char* begin, const char* end, unsigned line,
                       std::vector<EgoRow>& rows) const;
  [[noreturn]] void fail(const char* const (&begin)[6], const char* const (&end)[6],
                         unsigned line) const;
  // read() with plain lines decided from byte masks (objstate_lines.cpp);
  // `usual` for the header of the six columns in their order and no other.
  template <bool usual>
  Result readMasked(std::string_view bytes, std::vector<EgoRow>& rows) const;
  bool isEgo(const char* begin, const char* end, const char* limit) const;

  std::vector<int> order_;
  int ego_id_;
  // The ego's id as the bytes of its decimal form (std::to_string): their
  // count (0 when over eight), the bytes, the first lowest, and their mask.
  unsigned ego_length_ = 0;
  std::uint64_t ego_bytes_ = 0;
  std::uint64_t ego_mask_ = 0;
  double x_offset_;
  double y_offset_;
  std::string file_name_;
};

namespace objstate_number {

//! What converting one trimmed field gives: the value or the reader's error.
enum class Status { OK, NO_DIGIT, EXPONENT_RANGE, OVERFLOW, UNDERFLOW };

//! The reader's float conversion of [begin, end), after its exponent guard.
Status toDouble(const char* begin, const char* end, double& x);
//! The reader's int conversion (overflow refused) of [begin, end).
Status toInt(const char* begin, const char* end, int& x);

}  // namespace objstate_number

namespace objstate_masks {

//! The byte masks ObjStateLines reads lines by, for the whole blocks of 64
//! bytes in `bytes` (bit i for byte i: ',', '\n', '.', and any other byte or a
//! '-' not first in its field), made in each way this build and processor
//! have (plain code, SSE2, AVX2), one vector each: they must all be the same.
std::vector<std::vector<std::uint64_t>> eachWay(std::string_view bytes);

}  // namespace objstate_masks

}  // namespace run
