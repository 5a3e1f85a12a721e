#include "support/store_fixture.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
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

#include "decoding.hpp"
#include "support/process.hpp"

namespace orvin_test {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(const fs::path& base) {
  std::string pattern = (base / "orvin_fault.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + base.string());
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  for (auto it =
           fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

fs::path fast_temp_base() {
  const fs::path shm = "/dev/shm";
  if (::access(shm.c_str(), R_OK | W_OK | X_OK) == 0) return shm;
  return fs::temp_directory_path();
}

StoreLayout::StoreLayout(const fs::path& base) : dir_(base) {
  fs::create_directories(work());
  fs::create_directories(store());
  for (std::size_t row = 0; row < store_rows.size(); ++row) write_file(csv(row), "");
}

std::string StoreLayout::csv_text(std::size_t row) {
  return "../data/orvin/" + std::string(store_rows.at(row).csv);
}

namespace {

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
    append_number(text, first_seconds + i * step, 10);
    text += ";01.01.2020 00:00:00.00;";
    append_number(text, i % 1000, 1);
    text += ".5;21.25;-3.75;0.1;100;";
    append_number(text, i, 1);
  }
  return text;
}

std::string csv_text_of(std::vector<std::string> lines) {
  std::ranges::sort(lines);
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
  std::ranges::sort(names);
  return names;
}

pid_t start_child(const ChildOptions& options) {
  std::vector<std::string> argv_text{binary_path()};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  const std::string out = options.out.empty() ? "/dev/null" : options.out.string();
  const std::string err = options.err.empty() ? "/dev/null" : options.err.string();
  const std::string cwd = options.cwd.string();
  // A user the test drops to may not reach the build tree.
  const std::string program = options.user ? binary_path_for_any_user() : binary_path();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid != 0) return pid;

  // The child: only async-signal-safe calls from here on.
  const int in_fd = ::open("/dev/null", O_RDONLY);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in_fd < 0 || out_fd < 0 || err_fd < 0) exit_child(126, "opening the standard streams", errno);
  ::dup2(in_fd, STDIN_FILENO);
  ::dup2(options.out_fd >= 0 ? options.out_fd : out_fd, STDOUT_FILENO);
  ::dup2(err_fd, STDERR_FILENO);
  ::signal(SIGPIPE, SIG_DFL);
  if (options.user) {
    const gid_t group = static_cast<gid_t>(*options.user);
    if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(*options.user) != 0)
      exit_child(cannot_switch_user_status, "switching user", errno);
  }
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) exit_child(126, "chdir", errno);
  ::execve(program.c_str(), argv.data(), envp);
  exit_child(127, "execve", errno);
}

ChildExit wait_child(pid_t pid) {
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error("wait4 failed");
  }
  ChildExit result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.max_rss_kib = usage.ru_maxrss;
  return result;
}

ChildExit run_child(const ChildOptions& options) {
  return wait_child(start_child(options));
}

}  // namespace orvin_test
