/*
 * Lays out a scratch store, runs the program in it and builds the names, bytes and texts a test
 * compares the result with. Runs start in work(), so the "../data/orvin/" paths the program prints
 * lead to store(). Expected data lines come from write_data_file(), which uses the orvin_data
 * decoder itself; csv_text_of() joins such lines into a whole CSV text and data_lines_of() takes
 * one apart again.
 */
#include "support/store_fixture.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "decoding/decoding.hpp"
#include "support/process.hpp"

namespace orvin_test {

namespace fs = std::filesystem;

StoreLayout::StoreLayout(const fs::path& base) : dir_(base) {
  fs::create_directories(work());
  fs::create_directories(store());
  for (std::size_t row = 0; row < store_rows.size(); ++row) write_file(csv(row), "");
}

namespace {

// Pads with zeros but never cuts: at width 3, 7 becomes "007" and 12345 stays "12345". The 24
// characters hold the 20 digits of the largest value.
void append_number(std::string& out, std::uint64_t value, int width) {
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  const auto length = static_cast<int>(end - digits.data());
  if (length < width) out.append(static_cast<std::size_t>(width - length), '0');
  out.append(digits.data(), end);
}

template <typename T>
void append_le(std::string& out, T value) {
  auto raw = std::bit_cast<std::array<char, sizeof(T)>>(value);
  if constexpr (std::endian::native == std::endian::big) std::ranges::reverse(raw);
  out.append(raw.data(), raw.size());
}

}  // namespace

OtherRunHoldsTheStore::OtherRunHoldsTheStore(const StoreLayout& layout, std::chrono::milliseconds held) {
  // The lock lasts until the last copy of this descriptor is closed. O_CLOEXEC keeps an executed
  // program from inheriting a copy, which would hold the lock beyond `held`.
  const int fd = ::open(layout.store().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
    // Saved first, since close() may change errno.
    const int cause = errno;
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot lock " + layout.store().string() + ": " + std::strerror(cause));
  }
  release_ = std::thread([fd, held] {
    std::this_thread::sleep_for(held);
    ::close(fd);
  });
}

OtherRunHoldsTheStore::~OtherRunHoldsTheStore() {
  // Blocks until `held` has passed; destroying a thread still joinable would end the process.
  release_.join();
}

std::string saved_line(std::size_t row) {
  return "save csv data to file: " + csv_text(row) + "\n";
}

std::string progress_of(std::string_view tree, std::size_t rows) {
  std::string out = "parse data from directory: " + std::string(tree) + "\n";
  for (std::size_t row = 0; row < rows; ++row) out += saved_line(row);
  return out;
}

RunResult run_in(const StoreLayout& layout, std::vector<std::string> args, RunSetting setting) {
  RunOptions options;
  options.args = std::move(args);
  if (!setting.shell_prefix.empty()) {
    // A user the test drops to may not reach the build tree.
    const std::string program =
        setting.as_nobody && ::geteuid() == 0 ? binary_path_for_any_user() : binary_path();
    // The shell takes the first word after the script as $0 and the rest as $@, so the arguments
    // need no quoting. The exec keeps the process, and with it limits the prefix set.
    options.args.insert(options.args.begin(), {"-c", setting.shell_prefix + "; exec \"$0\" \"$@\"", program});
    options.program = "/bin/sh";
    options.argv0 = "sh";
  }
  options.cwd = layout.work();
  options.env = std::move(setting.env);
  options.as_nobody = setting.as_nobody;
  options.stderr_ends = setting.stderr_ends;
  return run(options);
}

std::string data_file_name(std::uint64_t seconds, unsigned mks, std::string_view type,
                           std::string_view unit) {
  std::string name;
  append_number(name, seconds, 10);
  name += '.';
  append_number(name, mks, 3);
  name += ".xxxdata";
  name += type;
  name += '.';
  name += unit;
  return name;
}

// Type "02" gives six 16-bit integers (12 bytes), others six floats (24 bytes). Seed 1003 gives
// 7021, 7022 and so on, or 3.0, 3.5 and so on.
std::string data_payload(std::string_view type, std::uint64_t seed) {
  std::string bytes;
  for (std::uint64_t channel = 0; channel < 6; ++channel) {
    if (type == "02")
      append_le(bytes, static_cast<std::uint16_t>((seed * 7 + channel) & 0xFFFF));
    else
      append_le(bytes, static_cast<float>(seed % 1000) + 0.5F * static_cast<float>(channel));
  }
  return bytes;
}

std::string write_data_file(const fs::path& folder, std::size_t row, std::uint64_t seconds, unsigned mks) {
  const StoreRow& r = store_rows.at(row);
  const fs::path path = folder / data_file_name(seconds, mks, r.type, r.unit);
  write_file(path, data_payload(r.type, seconds + mks));
  auto line = orvin_data::read_data(path.string());
  if (!line) throw std::runtime_error(line.error());
  return *line;
}

std::string big_csv_text(std::size_t count, std::uint64_t first_seconds, std::uint64_t step) {
  std::string text(csv_header);
  text.reserve(count * 56 + text.size());
  for (std::size_t i = 0; i < count; ++i) {
    text += '\n';
    // Ten padded digits make byte order follow the seconds, as long as they stay below 10^10.
    append_number(text, first_seconds + i * step, 10);
    text += ";01.01.2020 00:00:00.00;";
    append_number(text, i % 1000, 1);
    text += ".5;21.25;-3.75;0.1;100;";
    // The line's index as the last channel keeps lines distinct even when `step` is 0.
    append_number(text, i, 1);
  }
  return text;
}

std::string csv_text_of(std::vector<std::string> lines) {
  std::ranges::sort(lines);
  // unique() drops only neighbouring repeats, hence the sort before it.
  const auto [first, last] = std::ranges::unique(lines);
  lines.erase(first, last);
  std::string text(csv_header);
  for (const auto& line : lines) {
    text += '\n';
    text += line;
  }
  return text;
}

std::vector<std::string> data_lines_of(std::string_view csv_text) {
  std::vector<std::string> lines;
  bool first = true;
  while (!csv_text.empty()) {
    const auto end = csv_text.find('\n');
    std::string_view line = csv_text.substr(0, end);
    // Only a carriage return before a line feed belongs to the line end: "h\r\na\r\nb\r" gives "a"
    // and "b\r".
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
    if (!first) lines.emplace_back(line);
    first = false;
    if (end == std::string_view::npos) break;
    csv_text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order.
  std::ranges::sort(names);
  return names;
}

}  // namespace orvin_test
