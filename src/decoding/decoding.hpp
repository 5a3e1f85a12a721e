#pragma once

// Decoding of one data file: its 32-byte base name and its six channel values,
// to one CSV data line "timestamp_sec;timestamp;ch1;ch2;ch3;ch4;ch5;ch6".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "decoding/value_forms.hpp"
#include "sys/batch_read.hpp"

namespace orvin_data {

// The supported data types, as shown to the user.
inline constexpr std::string_view support_dtypes =
    ".data01.orvin01(02), data02.orvin01(02), data06.orvin01(02)";

// A decoded data file name.
struct OrvinDataDesc {
  std::uint64_t timestamp_sec = 0;  // bytes 0-9
  std::uint32_t timestamp_mks = 0;  // bytes 11-13, 0 to 999
  std::uint8_t data_type = 0;       // bytes 22-23: 1, 2 or 6
  std::string date;                 // "%d.%m.%Y" of timestamp_sec in UTC
  std::string time;                 // "%H:%M:%S" of timestamp_sec in UTC

  friend bool operator==(const OrvinDataDesc&, const OrvinDataDesc&) = default;
};

// The numbers of a data file name, without the date and time texts.
struct NameFields {
  std::uint64_t timestamp_sec = 0;
  std::uint32_t timestamp_mks = 0;
  std::uint8_t data_type = 0;
};

// Why a data file gave no data line: the test or the call that failed and
// what its failure text names. failure_text() makes the text; no other place
// of the program writes a data file's failure text.
struct DecodeFailure {
  enum class Cause : std::uint8_t {
    name_length,       // the base name is not 32 bytes long
    name_seconds,      // bytes 0-9 are no number (`digits` says why)
    name_type_digits,  // bytes 22-23 are no number (`digits` says why)
    name_type,         // a data type other than 1, 2 and 6
    name_sub_second,   // bytes 11-13 are no number (`digits` says why)
    open,              // opening the file failed with `errnum`
    read,              // reading it failed with `errnum` (ENOMEM also when
                       // memory ran out while it was decoded)
    too_short,         // fewer bytes than the six values of `data_type` take
  };
  Cause cause = Cause::name_length;
  std::string path;  // as given to the decode
  int errnum = 0;    // open and read
  IntParseError digits = IntParseError::empty;
  std::uint8_t data_type = 0;  // from the name; 0 when the name failed

  friend bool operator==(const DecodeFailure&, const DecodeFailure&) = default;
};

// The failure text of `failure`, one line:
//   name_*     "Error parsing filename {path}:" and the test that failed:
//              " unsupported file", " expected digits in timestamp sec part
//              ({digits})", " expected digits in data type part ({digits})",
//              " parser supports data types: {support_dtypes}", ": expected
//              digits in timestamp mks part ({digits})"
//   open       "Error opening data file {path}: {io}"
//   read       "Error reading data file {path}: {io}"
//   too_short  "Error parsing file: failed parsing float32 data: failed to
//              fill whole buffer" (types 1 and 6), "... uint16 data: ..." (2)
std::string failure_text(const DecodeFailure& failure);

// The base name of `path`: what follows its last '/', or, only when it has no
// '/', what follows its last '\'; the whole path when it has neither.
std::string_view base_name(std::string_view path);

// Decodes the base name of `path`. Touches no file. On failure returns the
// text of the first test the name failed (length, seconds, data type digits,
// data type value, sub-second digits, in that order), as failure_text()
// makes it.
std::expected<OrvinDataDesc, std::string> parse_filename(std::string_view path);
// As parse_filename, without making the date and time texts; the failure is
// one of the name_* causes.
std::expected<NameFields, DecodeFailure> parse_name_fields(std::string_view path);

// Bytes the six values of a data type take: 24 for float32 types (1 and 6),
// 12 for uint16 (2). At most max_payload_size.
std::size_t payload_size(std::uint8_t data_type);
inline constexpr std::size_t max_payload_size = 24;

// What the read of an opened data file's start, as `outcome` tells it, means
// for its decode: nothing when the six values of `data_type` came whole, else
// the cause append_decoded fails with (open, read or too_short). Makes no
// text: for the decoders that only need to know that a file fails.
std::optional<DecodeFailure::Cause> read_failure(const orvin_sys::ReadOutcome& outcome,
                                                 std::uint8_t data_type);

// The second half of a decode, after the file has been read into `payload`
// (which holds payload_size(fields.data_type) bytes, of which
// `outcome.size` came): appends the data line to `out` and returns nothing,
// or returns the failure of a failed open or read or of a file too short
// (read_failure) and leaves `out` as it was.
std::expected<void, DecodeFailure> append_decoded(std::string& out, std::string_view path,
                                                  const NameFields& fields,
                                                  const orvin_sys::ReadOutcome& outcome,
                                                  std::span<const unsigned char> payload);

// Decodes the data file at `path` into its data line. On failure returns
// failure_text() of what failed: the name (nothing is opened then), the open,
// the read, or a file too short for its six values. Only the bytes that the
// six values need are read, so a huge file costs no memory.
std::expected<std::string, std::string> read_data(std::string_view path);

// As read_data, but opens `name` relative to the directory descriptor
// `dir_fd` (or AT_FDCWD), appends the data line to `out`, which is left as it
// was on failure, and returns the failure as a value (a failed open carries
// its errno). `path` is the text used for the name and in the failure; its
// base name must be `name`'s base name.
std::expected<void, DecodeFailure> append_data_line_at(std::string& out, int dir_fd, const char* name,
                                                       std::string_view path);

}  // namespace orvin_data
