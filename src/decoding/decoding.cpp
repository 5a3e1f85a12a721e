/*
 * Turns the name and first bytes of one data file into a CSV line, in two halves.
 * parse_name_fields takes the numbers out of the base name, and the data type it finds fixes how
 * many payload bytes to read; append_decoded then checks the read's outcome and writes the line at
 * the end of the caller's string. append_data_line_at runs both halves around one file read, and
 * read_data wraps it for a plain path. Failures travel as DecodeFailure values and become text
 * only in failure_text.
 */
#include "decoding/decoding.hpp"

#include <fcntl.h>
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <span>

#include "decoding/float_text.hpp"
#include "decoding/value_forms.hpp"
#include "sys/failure.hpp"
#include "sys/io_text.hpp"

namespace orvin_data {

namespace {

// Byte layout of the 32-byte base name:
//   1700000000.123.xxxxxxdata01.orvin01
//   0         1   1       2 2
//   0         0   4       2 4
// seconds in 0-9, sub-second part in 11-13, data type in 22-23; the other
// bytes are never examined.
constexpr std::size_t name_length = 32;

struct Field {
  std::size_t offset;
  std::size_t length;
};
constexpr Field seconds_field{0, 10};
constexpr Field mks_field{11, 3};
constexpr Field type_field{22, 2};

// The name must already have passed the length test: substr throws when the offset lies past the
// end and silently shortens a field that runs over it.
std::string_view field(std::string_view name, Field f) {
  return name.substr(f.offset, f.length);
}

// The rest of the decode only asks whether the type is 2 and takes any other as float32, so a type
// added here is read as six floats unless those tests change too.
constexpr bool is_supported_type(std::uint8_t type) {
  return type == 1 || type == 2 || type == 6;
}

// Little-endian fixed-width reads, bounds-checked by the caller's size test.
template <typename T>
T read_le(std::span<const unsigned char> bytes, std::size_t offset) {
  std::array<unsigned char, sizeof(T)> raw;
  // Copied byte by byte because a value's offset in the payload need not be aligned for T.
  std::memcpy(raw.data(), bytes.data() + offset, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::ranges::reverse(raw);
  return std::bit_cast<T>(raw);
}

// The larger of the two sizes must stay within max_payload_size, since append_data_line_at cuts
// its buffer from an array of that length.
constexpr std::size_t float_payload = 6 * sizeof(float);
constexpr std::size_t uint16_payload = 6 * sizeof(std::uint16_t);

}  // namespace

std::string_view base_name(std::string_view path) {
  // One search from the end finds the last '/' as well as whether there is
  // one at all (memrchr: the word-wide rfind).
  const auto after_last = [&](char separator) -> const char* {
    // An empty view may hold a null data pointer, which must not reach memrchr.
    if (path.empty()) return nullptr;
    const void* found = ::memrchr(path.data(), separator, path.size());
    return found == nullptr ? nullptr : static_cast<const char*>(found) + 1;
  };
  const char* const end = path.data() + path.size();
  // A slash wins over any backslash, so "a/b\c" gives "b\c". A path ending in the separator gives
  // an empty name, which then fails the length test.
  if (const char* start = after_last('/'); start != nullptr)
    return {start, static_cast<std::size_t>(end - start)};
  if (const char* start = after_last('\\'); start != nullptr)
    return {start, static_cast<std::size_t>(end - start)};
  return path;
}

std::string failure_text(const DecodeFailure& failure) {
  using Cause = DecodeFailure::Cause;
  // Each `what` brings its own leading space and, when a cause follows, the opening parenthesis;
  // the closing one is added only in that case.
  const auto name = [&](std::string_view what, std::string_view cause = {}) {
    if (cause.empty()) return orvin_sys::concat({"Error parsing filename ", failure.path, ":", what});
    return orvin_sys::concat({"Error parsing filename ", failure.path, ":", what, cause, ")"});
  };
  const std::string_view digits = int_parse_error_text(failure.digits);
  switch (failure.cause) {
    case Cause::name_length:
      return name(" unsupported file");
    case Cause::name_seconds:
      return name(" expected digits in timestamp sec part (", digits);
    case Cause::name_type_digits:
      return name(" expected digits in data type part (", digits);
    case Cause::name_type:
      return name(orvin_sys::concat({" parser supports data types: ", support_dtypes}));
    case Cause::name_sub_second:
      return name(": expected digits in timestamp mks part (", digits);
    case Cause::open:
      return orvin_sys::concat(
          {"Error opening data file ", failure.path, ": ", orvin_sys::io_error_text(failure.errnum)});
    case Cause::read:
      return orvin_sys::concat(
          {"Error reading data file ", failure.path, ": ", orvin_sys::io_error_text(failure.errnum)});
    case Cause::too_short:
      return orvin_sys::concat({failure.data_type != 2 ? "Error parsing file: failed parsing float32 data: "
                                                       : "Error parsing file: failed parsing uint16 data: ",
                                orvin_sys::unexpected_eof_text});
  }
  // Reached only when `cause` holds none of the enumerators; with no default label, the compiler
  // can warn about an enumerator left out of the switch.
  return {};
}

std::expected<NameFields, DecodeFailure> parse_name_fields(std::string_view path) {
  // Built only on failure: directory mode decodes hundreds of thousands of
  // names that pass.
  using Cause = DecodeFailure::Cause;
  const auto fail = [&](Cause cause, IntParseError digits = IntParseError::empty) {
    return std::unexpected(DecodeFailure{cause, std::string(path), 0, digits, 0});
  };

  const std::string_view name = base_name(path);
  // Must come before the field reads: with 32 bytes present, the furthest field, ending at byte
  // 24, is always whole.
  if (name.size() != name_length) return fail(Cause::name_length);

  const auto seconds = parse_unsigned<std::uint64_t>(field(name, seconds_field));
  if (!seconds) return fail(Cause::name_seconds, seconds.error());

  const auto type = parse_unsigned<std::uint8_t>(field(name, type_field));
  if (!type) return fail(Cause::name_type_digits, type.error());
  if (!is_supported_type(*type)) return fail(Cause::name_type);

  // Tested last although it stands before the type in the name: the order decides which failure is
  // reported when several fields are bad.
  const auto mks = parse_unsigned<std::uint32_t>(field(name, mks_field));
  if (!mks) return fail(Cause::name_sub_second, mks.error());

  return NameFields{*seconds, *mks, *type};
}

std::expected<OrvinDataDesc, std::string> parse_filename(std::string_view path) {
  const auto fields = parse_name_fields(path);
  if (!fields) return std::unexpected(failure_text(fields.error()));
  return OrvinDataDesc{fields->timestamp_sec, fields->timestamp_mks, fields->data_type,
                       date_text(fields->timestamp_sec), time_text(fields->timestamp_sec)};
}

std::size_t payload_size(std::uint8_t data_type) {
  return data_type != 2 ? float_payload : uint16_payload;
}

std::optional<DecodeFailure::Cause> read_failure(const orvin_sys::ReadOutcome& outcome,
                                                 std::uint8_t data_type) {
  using Failed = orvin_sys::ReadOutcome::Failed;
  if (outcome.failed == Failed::open) return DecodeFailure::Cause::open;
  // Reading a directory fails with EISDIR, as reading it whole would.
  if (outcome.failed == Failed::read) return DecodeFailure::Cause::read;
  // The size counts only once open and read have succeeded. With type 1, 23 bytes are too short
  // and 24 pass; with type 2, 12 are enough.
  if (outcome.size < payload_size(data_type)) return DecodeFailure::Cause::too_short;
  return std::nullopt;
}

namespace {

// The failure of a decode whose read did not bring the six values, apart
// from the path of the lines that decode.
[[gnu::cold, gnu::noinline]] DecodeFailure read_decode_failure(std::string_view path,
                                                               const NameFields& fields,
                                                               const orvin_sys::ReadOutcome& outcome) {
  // read_failure looks only at the outcome, while append_decoded also rejects a payload span that
  // is too small; the fallback covers that case.
  const DecodeFailure::Cause cause =
      read_failure(outcome, fields.data_type).value_or(DecodeFailure::Cause::too_short);
  // Zeroed for a short file so that equal failures compare equal, as operator== includes errnum.
  const int errnum = cause == DecodeFailure::Cause::too_short ? 0 : outcome.errnum;
  return DecodeFailure{cause, std::string(path), errnum, IntParseError::empty, fields.data_type};
}

}  // namespace

std::expected<void, DecodeFailure> append_decoded(std::string& out, std::string_view path,
                                                  const NameFields& fields,
                                                  const orvin_sys::ReadOutcome& outcome,
                                                  std::span<const unsigned char> payload) {
  const std::size_t want = payload_size(fields.data_type);
  // Every test is made before `out` is touched, which is what leaves it unchanged on failure.
  if (outcome.failed != orvin_sys::ReadOutcome::Failed::none || outcome.size < want || payload.size() < want)
      [[unlikely]]
    return std::unexpected(read_decode_failure(path, fields, outcome));
  const bool is_float = fields.data_type != 2;

  // The line is written in one piece into room for the longest one: the
  // integer forms of the seconds and sub-second part with the date and
  // time, then six floats with their separators.
  constexpr std::size_t longest_line =
      max_uint_text + 1 + date_time_length + 1 + (max_uint_text + 1) + 6 * (1 + max_float_text);
  const std::size_t size = out.size();
  // The writers do no bounds checks here and rely on longest_line, so a new column must be added
  // to that sum as well. The callback must not throw, and it writes from data + size because
  // growing may have moved the string.
  out.resize_and_overwrite(size + longest_line, [&](char* data, std::size_t) {
    char* at = write_uint(data + size, fields.timestamp_sec);
    *at++ = ';';
    at = write_date_time(at, fields.timestamp_sec);
    *at++ = '.';
    at = write_padded_uint(at, fields.timestamp_mks);
    const std::span<const unsigned char> bytes = payload.first(want);
    for (std::size_t channel = 0; channel < 6; ++channel) {
      *at++ = ';';
      // The last channel reads bytes 20 to 23 as a float, or 10 and 11 as a uint16, which ends
      // exactly at `want`.
      if (is_float)
        at = write_float(at, read_le<float>(bytes, channel * sizeof(float)));
      else
        at = write_uint(at, read_le<std::uint16_t>(bytes, channel * sizeof(std::uint16_t)));
    }
    // Counted from the start of the string, not of the new line, so the earlier content stays and
    // the unused room is cut off.
    return static_cast<std::size_t>(at - data);
  });
  return {};
}

std::expected<void, DecodeFailure> append_data_line_at(std::string& out, int dir_fd, const char* name,
                                                       std::string_view path) {
  // Parsed before the read, so a bad name costs no file access and the type can size the buffer.
  const auto fields = parse_name_fields(path);
  if (!fields) return std::unexpected(fields.error());
  // Only the bytes that the six values need are read.
  std::array<unsigned char, max_payload_size> payload;
  const std::span<unsigned char> buffer = std::span(payload).first(payload_size(fields->data_type));
  const orvin_sys::ReadOutcome outcome = orvin_sys::read_file_start({dir_fd, name, buffer});
  // The array starts uninitialised; append_decoded reads from it only after outcome.size has shown
  // that all the wanted bytes came.
  return append_decoded(out, path, *fields, outcome, buffer);
}

std::expected<std::string, std::string> read_data(std::string_view path) {
  // The path may hold a NUL only if it did not come from the command line;
  // such a path names no file.
  const std::string owned(path);
  std::string line;
  // c_str() would end at the NUL, and the call could open a different file named by the part
  // before it.
  if (owned.find('\0') != std::string::npos) {
    // The name is still tested first, so a bad name gives the same failure as it would without the
    // NUL.
    if (const auto fields = parse_name_fields(path); !fields)
      return std::unexpected(failure_text(fields.error()));
    return std::unexpected(
        failure_text(DecodeFailure{DecodeFailure::Cause::open, owned, EINVAL, IntParseError::empty, 0}));
  }
  auto result = append_data_line_at(line, AT_FDCWD, owned.c_str(), path);
  if (!result) return std::unexpected(failure_text(result.error()));
  return line;
}

}  // namespace orvin_data
