#pragma once

// Decoding of one data file: its 32-byte base name and its six channel values,
// to one CSV data line "timestamp_sec;timestamp;ch1;ch2;ch3;ch4;ch5;ch6".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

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

// The base name of `path`: what follows its last '/', or, only when it has no
// '/', what follows its last '\'; the whole path when it has neither.
std::string_view base_name(std::string_view path);

// Decodes the base name of `path`. Touches no file. On failure returns one
// line beginning "Error parsing filename {path}:" that names the first test
// the name failed (length, seconds, data type digits, data type value,
// sub-second digits, in that order).
std::expected<OrvinDataDesc, std::string> parse_filename(std::string_view path);
// As parse_filename, without making the date and time texts.
std::expected<NameFields, std::string> parse_name_fields(std::string_view path);

// Bytes the six values of a data type take: 24 for float32 types (1 and 6),
// 12 for uint16 (2). At most max_payload_size.
std::size_t payload_size(std::uint8_t data_type);
inline constexpr std::size_t max_payload_size = 24;

// The second half of a decode, after the file has been read into `payload`
// (which holds payload_size(fields.data_type) bytes, of which
// `outcome.size` came): appends the data line to `out` and returns nothing,
// or returns the failure text of a failed open or read or of a file too
// short ("Error opening data file {path}: {io}", ...) and leaves `out` as it
// was.
std::expected<void, std::string> append_decoded(std::string& out, std::string_view path,
                                                const NameFields& fields,
                                                const orvin_sys::ReadOutcome& outcome,
                                                std::span<const unsigned char> payload);

// Decodes the data file at `path` into its data line. On failure returns one
// line: a parse_filename failure (nothing is opened then), "Error opening data
// file {path}: {io}", "Error reading data file {path}: {io}", or the fixed
// "Error parsing file: failed parsing float32|uint16 data: failed to fill
// whole buffer" for a file too short for its six values. Only the bytes that
// the six values need are read, so a huge file costs no memory.
std::expected<std::string, std::string> read_data(std::string_view path);

// As read_data, but opens `name` relative to the directory descriptor
// `dir_fd` (or AT_FDCWD) and appends the data line to `out`, which is left
// as it was on failure. `path` is the text used for the name and in failure
// texts; its base name must be `name`'s base name. When the open itself
// fails and `open_errno` is given, it receives the errno (else it is left).
std::expected<void, std::string> append_data_line_at(std::string& out, int dir_fd, const char* name,
                                                     std::string_view path, int* open_errno = nullptr);

}  // namespace orvin_data
