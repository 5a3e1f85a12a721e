// The progress line of directory runs on a terminal: its text, when it is
// drawn, and that it is gone before every report and at the end.

#include "driver/progress.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orvin_data::RunProgress;
using orvin_driver::TerminalProgress;
using namespace std::chrono_literals;

TEST(ProgressText, SaysWhatTheRunDoes) {
  const struct {
    RunProgress progress;
    std::string_view text;
  } cases[] = {
      {{RunProgress::Stage::waiting, 7, 3, {}}, "orvin_csv: waiting for another run on the store"},
      {{RunProgress::Stage::walking, 0, 0, {}}, "orvin_csv: 0 data files found, 0 decoded"},
      {{RunProgress::Stage::walking, 120000, 119936, {}},
       "orvin_csv: 120000 data files found, 119936 decoded"},
      {{RunProgress::Stage::storing, 12, 12, "../data/orvin/orvin01_data_TSET.csv"},
       "orvin_csv: 12 data files found, 12 decoded, storing orvin01_data_TSET.csv"},
  };
  for (const auto& c : cases) EXPECT_EQ(orvin_driver::progress_text(c.progress), c.text);
}

// Keeps the reports, each as one text, in order.
class Recorder final : public orvin_data::Reporter {
 public:
  std::vector<std::string> reports;
  void started(std::string_view directory) override {
    reports.push_back("started " + std::string(directory));
  }
  void table(std::string_view title, std::span<const std::string_view>) override {
    reports.push_back("table " + std::string(title));
  }
  void saving(std::string_view csv_path) override { reports.push_back("saving " + std::string(csv_path)); }
};

// A pipe standing in for the terminal; what() takes what was written so far.
class Terminal {
 public:
  Terminal() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    read_end_ = fds[0];
    write_end_ = fds[1];
  }
  ~Terminal() {
    ::close(read_end_);
    ::close(write_end_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  int fd() const { return write_end_; }
  std::string written() {
    std::string out;
    char buffer[4096];
    for (ssize_t got; (got = ::read(read_end_, buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<std::size_t>(got));
    return out;
  }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
};

// What drawing `text` writes, and what erasing a line of `width` writes.
std::string drawn(std::string_view text) {
  return std::string("\r").append(text);
}
std::string erased(std::size_t width) {
  return std::string("\r").append(width, ' ').append("\r");
}

TEST(TerminalProgress, DrawsAfterTheDelayAtMostOncePerIntervalAndErasesBeforeEachReport) {
  Terminal terminal;
  Recorder inner;
  const auto start = TerminalProgress::Clock::now();
  {
    TerminalProgress progress(inner, terminal.fd(), {.delay = 1000ms, .interval = 200ms, .thread = false});
    const std::string waiting = "orvin_csv: waiting for another run on the store";
    // As a run reports it before it takes the store's lock.
    progress.progress({RunProgress::Stage::waiting, 0, 0, {}});

    progress.tick(start + 500ms);
    EXPECT_EQ(terminal.written(), "") << "drawn before the run was busy for a second";
    progress.tick(start + 1100ms);
    EXPECT_EQ(terminal.written(), drawn(waiting));

    progress.started("tree");
    // Erased with as many spaces as it had characters, before the line.
    EXPECT_EQ(terminal.written(), erased(waiting.size()));
    EXPECT_EQ(inner.reports, std::vector<std::string>{"started tree"});

    progress.progress({RunProgress::Stage::walking, 64, 0, {}});
    progress.tick(start + 1200ms);
    const std::string walking = "orvin_csv: 64 data files found, 0 decoded";
    EXPECT_EQ(terminal.written(), drawn(walking));
    progress.progress({RunProgress::Stage::walking, 128, 64, {}});
    progress.tick(start + 1300ms);
    EXPECT_EQ(terminal.written(), "") << "redrawn within the interval";
    progress.progress({RunProgress::Stage::storing, 128, 128, "../data/orvin/orvin01_data_T.csv"});
    progress.tick(start + 1500ms);
    EXPECT_EQ(terminal.written(),
              "\rorvin_csv: 128 data files found, 128 decoded, storing orvin01_data_T.csv");
    progress.progress({RunProgress::Stage::walking, 1, 1, {}});
    progress.tick(start + 1800ms);
    // A shorter text covers what is left of the longer one.
    const std::string shorter = "orvin_csv: 1 data files found, 1 decoded";
    const std::size_t longer =
        std::string_view("orvin_csv: 128 data files found, 128 decoded, storing orvin01_data_T.csv").size();
    EXPECT_EQ(terminal.written(), drawn(shorter).append(longer - shorter.size(), ' '));

    progress.saving("../data/orvin/orvin01_data_T.csv");
    // What is left of the longer one is blank already.
    EXPECT_EQ(terminal.written(), erased(shorter.size()));
    progress.tick(start + 2100ms);
    EXPECT_EQ(terminal.written(), drawn(shorter));
  }
  // Gone at the end.
  EXPECT_EQ(terminal.written(), erased(std::string_view("orvin_csv: 1 data files found, 1 decoded").size()));
  EXPECT_EQ(inner.reports,
            (std::vector<std::string>{"started tree", "saving ../data/orvin/orvin01_data_T.csv"}));
}

TEST(TerminalProgress, QuickRunLeavesNoTrace) {
  Terminal terminal;
  Recorder inner;
  {
    TerminalProgress progress(inner, terminal.fd());
    progress.started("tree");
    progress.progress({RunProgress::Stage::storing, 6, 6, "../data/orvin/orvin01_data_T.csv"});
    progress.table("ORVIN01 temperature", {});
    progress.saving("../data/orvin/orvin01_data_T.csv");
  }
  EXPECT_EQ(terminal.written(), "");
  EXPECT_EQ(inner.reports, (std::vector<std::string>{"started tree", "table ORVIN01 temperature",
                                                     "saving ../data/orvin/orvin01_data_T.csv"}));
}

}  // namespace
