#pragma once

// A progress line for directory runs watched on a terminal. A run over a
// large archive on a cold disk can work for minutes between two of its
// printed lines; on a terminal, standard error then shows one line that says
// how far it is, redrawn a few times a second and erased before anything
// else is printed. Where standard error is no terminal (a pipe, a file, cron,
// systemd) nothing of this is made: the run's output stays as it is.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "conversion/reporter.hpp"

namespace orvin_driver {

// The text of the progress line (without any line end):
//   waiting -> "orvin_csv: waiting for another run on the store"
//   walking -> "orvin_csv: {found} data files found, {decoded} decoded"
//   storing -> the same, then ", storing {csv_path}"
std::string progress_text(const orvin_data::RunProgress& progress);

// Wraps the reporter that prints the run's lines. Every report is passed on
// to `inner`, after the progress line has been erased. The line appears once
// the run has been busy for `delay`, and is redrawn at most every
// `interval`, on a thread of its own; `fd` is the terminal it goes to.
// Writes to `fd` that fail are passed over: the line is a courtesy.
class TerminalProgress final : public orvin_data::Reporter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    std::chrono::milliseconds delay{1000};
    std::chrono::milliseconds interval{200};
    // Without the thread the line is drawn only by tick(): for tests.
    bool thread = true;
  };

  TerminalProgress(orvin_data::Reporter& inner, int fd, Settings settings);
  TerminalProgress(orvin_data::Reporter& inner, int fd) : TerminalProgress(inner, fd, Settings{}) {}
  // Stops the thread and erases the line.
  ~TerminalProgress() override;
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  void started(std::string_view directory) override;
  void table(std::string_view title, std::span<const std::string_view> runs) override;
  void saving(std::string_view csv_path) override;
  void progress(const orvin_data::RunProgress& progress) override;

  // Draws the line if the run has been busy for `delay` at `now` and the
  // last drawing is at least `interval` old. The thread calls it.
  void tick(Clock::time_point now);

 private:
  void erase_locked();
  void run_thread();

  orvin_data::Reporter& inner_;
  const int fd_;
  const Settings settings_;
  const Clock::time_point start_;

  std::mutex mutex_;  // guards what follows, and every write to fd_ or through inner_
  orvin_data::RunProgress latest_;
  std::size_t shown_ = 0;  // width of the line on the terminal, 0 when none is shown
  Clock::time_point drawn_{};
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread thread_;
};

// True when `fd` is a terminal.
bool is_terminal(int fd);

}  // namespace orvin_driver
