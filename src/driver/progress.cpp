/*
 * Keeps one status line on a terminal while a wrapped reporter prints the run's real output. The
 * run's thread only stores its latest counts through progress(); a background thread wakes at each
 * interval and tick() turns them into text and draws it. Reports erase that line before they are
 * forwarded, under the same mutex as drawing, so the two never interleave.
 */
#include "driver/progress.hpp"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "decoding/value_forms.hpp"
#include "sys/fd.hpp"
#include "sys/path.hpp"

namespace orvin_driver {

using orvin_data::RunProgress;

namespace {

// Columns of the terminal, or 80 when it does not say. A line as wide as
// the terminal would wrap, and "\r" then goes back to its second row only.
std::size_t terminal_columns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

std::string progress_text(const RunProgress& progress) {
  std::string text = "orvin_csv: ";
  if (progress.stage == RunProgress::Stage::waiting) {
    text += "waiting for another run on the store";
    return text;
  }
  orvin_data::append_uint(text, progress.found);
  text += " data files found, ";
  orvin_data::append_uint(text, progress.decoded);
  text += " decoded";
  // A storing run with 12 files found and 9 decoded gives "orvin_csv: 12 data files found, 9
  // decoded, storing " and the last path component.
  if (progress.stage == RunProgress::Stage::storing) {
    text += ", storing ";
    text += orvin_sys::last_component(progress.csv_path);
  }
  return text;
}

bool is_terminal(int fd) {
  return ::isatty(fd) == 1;
}

TerminalProgress::TerminalProgress(Reporter& inner, int fd, Settings settings)
    : inner_(inner), fd_(fd), settings_(settings), start_(Clock::now()) {
  if (!settings_.thread) return;
  try {
    thread_ = std::thread([this] { run_thread(); });
  } catch (const std::system_error&) {
    // Without a thread the run goes on without its progress line.
    return;
  }
}

TerminalProgress::~TerminalProgress() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The flag was set under the mutex, so the thread cannot miss this wake-up; joining happens
  // unlocked because the thread needs the mutex to leave its loop.
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  const std::lock_guard lock(mutex_);
  erase_locked();
}

void TerminalProgress::run_thread() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, settings_.interval);
    if (stopping_) break;
    // tick() locks the same non-recursive mutex, so holding it here would deadlock.
    lock.unlock();
    tick(Clock::now());
    lock.lock();
  }
}

void TerminalProgress::tick(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  if (stopping_ && settings_.thread) return;
  if (now - start_ < settings_.delay) return;
  if (shown_ > 0 && now - drawn_ < settings_.interval) return;
  std::string text = progress_text(latest_);
  const std::size_t columns = terminal_columns(fd_);
  // At 80 columns the text is cut to 79 bytes, which keeps the cursor off the last column.
  if (text.size() >= columns) text.resize(columns - 1);
  // "\r", the new text, and spaces over what is left of a longer old one.
  std::string line = "\r";
  line += text;
  // Going from 60 to 55 bytes adds 5 spaces.
  if (shown_ > text.size()) line.append(shown_ - text.size(), ' ');
  // A failed write leaves the old width, so a later erase still covers what was drawn before.
  if (orvin_sys::write_all(fd_, line)) shown_ = text.empty() ? 1 : text.size();
  drawn_ = now;
}

void TerminalProgress::erase_locked() {
  if (shown_ == 0) return;
  std::string blank = "\r";
  blank.append(shown_, ' ');
  blank += '\r';
  [[maybe_unused]] const auto ignored = orvin_sys::write_all(fd_, blank);
  shown_ = 0;
}

void TerminalProgress::started(std::string_view directory) {
  const std::lock_guard lock(mutex_);
  erase_locked();
  // Ends a waiting text before the next progress() arrives.
  latest_.stage = RunProgress::Stage::walking;
  inner_.started(directory);
}

void TerminalProgress::table(std::string_view title, std::span<const std::string_view> runs) {
  const std::lock_guard lock(mutex_);
  erase_locked();
  inner_.table(title, runs);
}

void TerminalProgress::saving(std::string_view csv_path) {
  const std::lock_guard lock(mutex_);
  erase_locked();
  inner_.saving(csv_path);
}

void TerminalProgress::progress(const RunProgress& progress) {
  const std::lock_guard lock(mutex_);
  latest_ = progress;
}

}  // namespace orvin_driver
