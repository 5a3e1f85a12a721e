// The progress line of a directory run whose standard error is a terminal:
// shown while the run is busy, gone at the end, and never on standard
// output, which stays byte for byte what it is without a terminal.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/store_fixture.hpp"

namespace {

using orvin_test::StoreLayout;

// One data file per row under work/tree.
void write_one_file_per_row(const StoreLayout& layout) {
  for (std::size_t row = 0; row < orvin_test::store_rows.size(); ++row)
    orvin_test::write_data_file(layout.work() / "tree", row, 1'700'000'000 + row, 5);
}

// What a terminal shows in the end: the text after the last "\r" of the last
// line, with the blanks that erased it trimmed.
std::string left_on_screen(const std::string& written) {
  std::string screen = written.substr(written.rfind('\r') == std::string::npos ? 0 : written.rfind('\r') + 1);
  while (!screen.empty() && screen.back() == ' ') screen.pop_back();
  return screen;
}

// The texts between the carriage returns of what was written.
std::vector<std::string> drawings(const std::string& written) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t at; (at = written.find('\r', from)) != std::string::npos; from = at + 1)
    parts.push_back(written.substr(from, at - from));
  parts.push_back(written.substr(from));
  return parts;
}

TEST(ProgressOnATerminal, ShownWhileTheRunWaitsCutToTheWidthAndGoneAtTheEnd) {
  const std::string waiting = "orvin_csv: waiting for another run on the store";
  // A line as wide as the terminal would wrap, and "\r" would then go back
  // to its second row only: the line is one column narrower at most.
  const struct {
    unsigned short columns;
    std::string shown;
  } cases[] = {
      {100, waiting},
      {static_cast<unsigned short>(waiting.size()), waiting.substr(0, waiting.size() - 1)},
      {20, waiting.substr(0, 19)},
  };
  // Side by side: each run waits some seconds for the store.
  std::vector<orvin_test::RunResult> results(std::size(cases));
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    runs.emplace_back([&, i] {
      StoreLayout layout;
      write_one_file_per_row(layout);
      // 2.5 s: well past the second after which the line appears.
      const orvin_test::OtherRunHoldsTheStore other_run(layout, std::chrono::milliseconds(2500));
      results[i] = orvin_test::run_in(layout, {"-d", "tree"},
                                      {.stderr_ends = orvin_test::open_terminal(cases[i].columns)});
    });
  }
  for (auto& run : runs) run.join();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& result = results[i];
    SCOPED_TRACE(testing::Message() << c.columns << " columns");
    EXPECT_EQ(result.out, orvin_test::progress_of("tree"));
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("\r" + c.shown + "\r"), std::string::npos)
        << testing::PrintToString(result.err);
    for (const auto& drawn : drawings(result.err)) EXPECT_LT(drawn.size(), c.columns) << drawn;
    EXPECT_EQ(result.err.find('\n'), std::string::npos) << "the progress line is one line, redrawn in place";
    EXPECT_EQ(left_on_screen(result.err), "") << "the line is erased at the end";
  }
}

TEST(ProgressOnATerminal, NothingWhereStandardErrorIsAPipe) {
  StoreLayout layout;
  write_one_file_per_row(layout);
  const orvin_test::OtherRunHoldsTheStore other_run(layout, std::chrono::milliseconds(1500));
  const orvin_test::RunResult result = orvin_test::run({"-d", "tree"}, layout.work());
  EXPECT_EQ(result, (orvin_test::RunResult{orvin_test::progress_of("tree"), "", 0}));
}

}  // namespace
