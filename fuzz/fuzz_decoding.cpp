// Fuzz target: data-file name and payload decoding.
//
// Input layout: the path text, one NUL byte, then the file's bytes (no NUL:
// the whole input is the path and the file is empty). When the path is a
// plain file name, a file of that name holding the bytes is created in a
// scratch directory (the working directory of the process) and decoded with
// read_data and append_data_line_at; any other path is decoded as it is.
//
// Invariants, checked against an independent model of the format:
// - parse_filename fails exactly when the name breaks a rule, with the
//   model's whole text for the first rule broken (length, seconds, type
//   digits, type value, sub-second digits); read_data then fails with the
//   same text;
// - a decoded name gives the seconds, sub-second part, data type, UTC date
//   and time that the model computes;
// - a data line has exactly eight ';'-separated fields: the seconds, the
//   timestamp, and the six channel values in their text forms (floats with
//   the shortest digits that read back to the same bits, never an exponent);
// - every result is one line without a line feed (for a path without one),
//   and every failure text begins with "Error";
// - append_data_line_at appends exactly the data line, and leaves its
//   output untouched on failure.

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "decoding/decoding.hpp"
#include "scratch.hpp"

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The model of the name rules: an optional '+', then ASCII digits only.
template <typename T>
std::optional<T> model_digits(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return static_cast<T>(value);
}

std::string_view model_base_name(std::string_view path) {
  auto at = path.rfind('/');
  if (at == std::string_view::npos) at = path.rfind('\\');
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// The failure text of the first rule the name breaks, or nothing. Fixed-width
// fields of ASCII text can only fail as "invalid digit": none is empty, and
// none holds digits enough to overflow its type.
std::optional<std::string> model_name_failure(std::string_view path) {
  const std::string prefix = "Error parsing filename " + std::string(path) + ":";
  const std::string bad_digit = "invalid digit found in string)";
  const std::string_view name = model_base_name(path);
  if (name.size() != 32) return prefix + " unsupported file";
  if (!model_digits<std::uint64_t>(name.substr(0, 10)))
    return prefix + " expected digits in timestamp sec part (" + bad_digit;
  const auto type = model_digits<std::uint8_t>(name.substr(22, 2));
  if (!type) return prefix + " expected digits in data type part (" + bad_digit;
  if (*type != 1 && *type != 2 && *type != 6)
    return prefix +
           " parser supports data types: .data01.orvin01(02), data02.orvin01(02), data06.orvin01(02)";
  if (!model_digits<std::uint32_t>(name.substr(11, 3)))
    return prefix + ": expected digits in timestamp mks part (" + bad_digit;
  return std::nullopt;
}

std::string two_digits(unsigned value) {
  return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

// Civil date from a day count since 1970-01-01 (proleptic Gregorian), by
// the era decomposition, independent of <chrono>.
std::string model_date(std::uint64_t seconds) {
  const auto z = static_cast<std::int64_t>(seconds / 86400) + 719468;
  const std::int64_t era = z / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const auto year = static_cast<unsigned>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0));
  return two_digits(day) + "." + two_digits(month) + "." + two_digits(year / 100) + two_digits(year % 100);
}

std::string model_time(std::uint64_t seconds) {
  const auto of_day = static_cast<unsigned>(seconds % 86400);
  return two_digits(of_day / 3600) + ":" + two_digits(of_day / 60 % 60) + ":" + two_digits(of_day % 60);
}

// The float form, checked by its properties: NaN is "NaN"; otherwise the text
// reads back to the same bits, has no exponent, no leading zero before other
// digits, no trailing zero after a '.', and its significant digits are the
// shortest round-trip digits that std::to_chars finds.
void check_float_form(std::string_view text, float value) {
  if (std::isnan(value)) {
    ORVIN_CHECK(text == "NaN", text);
    return;
  }
  float back = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), back);
  ORVIN_CHECK(parsed.ec == std::errc{} && parsed.ptr == text.data() + text.size(), text);
  ORVIN_CHECK(std::bit_cast<std::uint32_t>(back) == std::bit_cast<std::uint32_t>(value), text);
  std::string_view magnitude = text;
  if (std::signbit(value)) {
    ORVIN_CHECK(magnitude.starts_with('-'), text);
    magnitude.remove_prefix(1);
  }
  if (std::isinf(value)) {
    ORVIN_CHECK(magnitude == "inf", text);
    return;
  }
  const auto point = magnitude.find('.');
  const std::string_view whole = magnitude.substr(0, point);
  ORVIN_CHECK(!whole.empty() && (whole == "0" || whole.front() != '0'), text);
  for (const char c : magnitude) ORVIN_CHECK((c >= '0' && c <= '9') || c == '.', text);
  if (point != std::string_view::npos) {
    const std::string_view fraction = magnitude.substr(point + 1);
    ORVIN_CHECK(!fraction.empty() && fraction.back() != '0' && fraction.find('.') == std::string_view::npos,
                text);
  }

  std::string digits;
  for (const char c : magnitude)
    if (c != '.') digits.push_back(c);
  digits.erase(0, digits.find_first_not_of('0'));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits.empty()) digits = "0";

  std::array<char, 64> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value),
                                    std::chars_format::scientific);
  ORVIN_CHECK(result.ec == std::errc{});
  const std::string_view scientific(buffer.data(), result.ptr);
  std::string shortest;
  for (const char c : scientific.substr(0, scientific.find('e')))
    if (c != '.') shortest.push_back(c);
  while (shortest.size() > 1 && shortest.back() == '0') shortest.pop_back();
  ORVIN_CHECK(digits == shortest, text);
}

template <typename T>
T little_endian(std::string_view bytes, std::size_t offset) {
  std::array<unsigned char, sizeof(T)> raw;
  std::memcpy(raw.data(), bytes.data() + offset, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(raw.begin(), raw.end());
  return std::bit_cast<T>(raw);
}

// Creates `name` in the scratch directory holding `bytes`; false when the
// name cannot be a file there.
bool create_file(const std::string& name, std::string_view bytes) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    ORVIN_CHECK(wrote > 0, name);
    done += static_cast<std::size_t>(wrote);
  }
  ::close(fd);
  return true;
}

void check_one_line(std::string_view text, std::string_view path) {
  if (path.find('\n') == std::string_view::npos) ORVIN_CHECK(text.find('\n') == std::string_view::npos, text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The target works in a scratch directory of its own, so libFuzzer must be
  // given corpus folders and files by absolute path.
  for (int i = 1; i < *argc; ++i) {
    const std::string_view arg = (*argv)[i];
    if (!arg.starts_with('-') && !arg.starts_with('/')) {
      std::fprintf(stderr, "orvin fuzz: give corpus paths as absolute paths: %s\n", (*argv)[i]);
      std::exit(2);
    }
  }
  if (::chdir(orvin_fuzz::make_scratch_dir().c_str()) != 0) {
    std::perror("orvin fuzz: scratch directory");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string path(input.substr(0, nul));
  const std::string_view payload = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);

  // The name, against the model.
  const auto desc = orvin_data::parse_filename(path);
  const std::string prefix = "Error parsing filename " + path + ":";
  const std::string_view name = model_base_name(path);
  std::optional<std::uint64_t> seconds;
  std::optional<std::uint8_t> type;
  std::optional<std::uint32_t> mks;
  if (name.size() == 32) {
    seconds = model_digits<std::uint64_t>(name.substr(0, 10));
    type = model_digits<std::uint8_t>(name.substr(22, 2));
    mks = model_digits<std::uint32_t>(name.substr(11, 3));
  }
  const bool valid_name = seconds && type && (*type == 1 || *type == 2 || *type == 6) && mks;
  ORVIN_CHECK(desc.has_value() == valid_name, path);
  if (desc) {
    ORVIN_CHECK(desc->timestamp_sec == *seconds && desc->timestamp_mks == *mks && desc->data_type == *type,
                path);
    ORVIN_CHECK(desc->date == model_date(*seconds), desc->date);
    ORVIN_CHECK(desc->time == model_time(*seconds), desc->time);
  } else {
    ORVIN_CHECK(starts_with(desc.error(), prefix), desc.error());
    ORVIN_CHECK(desc.error() == model_name_failure(path), desc.error());
    check_one_line(desc.error(), path);
  }
  ORVIN_CHECK(valid_name == !model_name_failure(path).has_value(), path);

  const bool created = create_file(path, payload);
  if (desc && path.find('/') == std::string::npos && path.size() <= NAME_MAX) ORVIN_CHECK(created, path);

  const auto line = orvin_data::read_data(path);
  if (line) {
    check_one_line(*line, "");
  } else {
    ORVIN_CHECK(starts_with(line.error(), "Error"), line.error());
    check_one_line(line.error(), path);
  }
  if (!desc) {
    ORVIN_CHECK(!line && line.error() == desc.error(), path);
  } else if (created) {
    const bool is_float = desc->data_type != 2;
    const std::size_t need = is_float ? 24 : 12;
    if (payload.size() < need) {
      ORVIN_CHECK(!line, *line);
      ORVIN_CHECK(
          line.error() ==
              (is_float ? "Error parsing file: failed parsing float32 data: failed to fill whole buffer"
                        : "Error parsing file: failed parsing uint16 data: failed to fill whole buffer"),
          line.error());
    } else {
      ORVIN_CHECK(line.has_value(), line.error());
      const auto fields = split(*line, ';');
      ORVIN_CHECK(fields.size() == 8, *line);
      ORVIN_CHECK(fields[0] == std::to_string(*seconds), *line);
      const std::string mks_text = *mks < 10 ? "0" + std::to_string(*mks) : std::to_string(*mks);
      ORVIN_CHECK(fields[1] == model_date(*seconds) + " " + model_time(*seconds) + "." + mks_text, *line);
      for (std::size_t channel = 0; channel < 6; ++channel) {
        if (is_float)
          check_float_form(fields[2 + channel], little_endian<float>(payload, channel * 4));
        else
          ORVIN_CHECK(
              fields[2 + channel] == std::to_string(little_endian<std::uint16_t>(payload, channel * 2)),
              *line);
      }
    }

    // The descriptor-relative form appends the same result and nothing else.
    std::string out = "kept;";
    const auto appended = orvin_data::append_data_line_at(out, AT_FDCWD, path.c_str(), path);
    ORVIN_CHECK(appended.has_value() == line.has_value(), path);
    if (appended)
      ORVIN_CHECK(out == "kept;" + *line, out);
    else
      ORVIN_CHECK(out == "kept;" && orvin_data::failure_text(appended.error()) == line.error(),
                  orvin_data::failure_text(appended.error()));
  }

  if (created) ::unlink(path.c_str());
  return 0;
}
