// The command line against random argument lists: whatever the words, the
// parser gives one outcome, a record or one screen on one stream, and the
// program prints what the parser decided and nothing on the other stream.

#include <algorithm>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "support/process.hpp"
#include "sys/utf8.hpp"

namespace {

using orvin_cli::Screen;
using orvin_cli::ScreenEnvironment;

// Words built from pieces of the command line's own vocabulary and a few
// awkward bytes. No piece holds '/' or '.', so a value never names a folder
// outside the test's scratch directory.
class WordSource {
 public:
  explicit WordSource(std::uint64_t seed) : random_(seed) {}

  std::vector<std::string> words() {
    std::vector<std::string> list;
    const auto count = pick(7);
    for (std::size_t i = 0; i < count; ++i) list.push_back(word());
    return list;
  }

  ScreenEnvironment environment() {
    ScreenEnvironment env;
    const auto bits = pick(128);
    if (bits & 1) env.no_color = bits & 64 ? "" : "1";
    if (bits & 2) env.clicolor_force = "1";
    if (bits & 4) env.clicolor.emplace(bits & 64 ? "0" : "");
    if (bits & 8) env.term = bits & 64 ? "dumb" : "xterm";
    if (bits & 16) env.ci = "";
    env.stdout_is_terminal = (bits & 32) != 0;
    env.stderr_is_terminal = (bits & 64) != 0;
    return env;
  }

 private:
  std::size_t pick(std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
  }

  std::string word() {
    static const std::vector<std::string> whole = {
        "-f", "-d", "-s", "-h", "-V",  "--filename", "--directory", "--help",   "--version", "--show",
        "--", "-",  "",   "A",  "-sd", "-fA",        "--file",      "--help=x", "-f=A",      "--filename==A"};
    static const std::vector<std::string> pieces = {
        "-",        "--",  "f",    "d",       "s",    "h",    "V",        "=",        "x",       " ",
        "filename", "dir", "help", "version", "show", "\xff", "\xc3\xa9", "\xe2\x82", "\x1b[1m", "\t"};
    if (pick(3) > 0) return whole[pick(whole.size())];
    std::string out;
    for (std::size_t n = 1 + pick(3); n > 0; --n) out += pieces[pick(pieces.size())];
    return out;
  }

  std::mt19937_64 random_;
};

bool ends_with_line_feed(const std::string& text) {
  return !text.empty() && text.back() == '\n';
}

TEST(CliProperty, RandomListsGiveOneOutcome) {
  WordSource source(0x0f1e2d3c4b5a6978);
  int records = 0;
  int help_or_version = 0;
  int errors = 0;
  for (int iteration = 0; iteration < 20'000; ++iteration) {
    std::vector<std::string> args = source.words();
    args.insert(args.begin(), iteration % 5 == 0 ? "./bin/conv" : "orvin_csv");
    const ScreenEnvironment env = source.environment();
    const auto outcome = Cli::parse_args(args, env);
    SCOPED_TRACE(testing::PrintToString(args));
    ASSERT_FALSE(outcome.valueless_by_exception());
    if (const Cli* cli = std::get_if<Cli>(&outcome)) {
      ++records;
      for (const auto* value : {&cli->filename, &cli->directory}) {
        if (!*value) continue;
        EXPECT_TRUE(orvin_sys::is_valid_utf8(**value));
        EXPECT_TRUE(std::any_of(args.begin() + 1, args.end(),
                                [&](const std::string& a) { return a.ends_with(**value); }));
      }
      continue;
    }
    const Screen& screen = std::get<Screen>(outcome);
    if (screen.stream == Screen::Stream::out) {
      ++help_or_version;
      ASSERT_EQ(screen.status, 0) << screen.text;
    } else {
      ++errors;
      ASSERT_EQ(screen.status, 2) << screen.text;
    }
    ASSERT_TRUE(ends_with_line_feed(screen.text)) << screen.text;
    ASSERT_TRUE(orvin_sys::is_valid_utf8(screen.text)) << screen.text;
  }
  // The source reaches all three outcomes often.
  EXPECT_GT(records, 1000);
  EXPECT_GT(help_or_version, 1000);
  EXPECT_GT(errors, 1000);
}

TEST(CliProperty, ProgramPrintsWhatTheParserDecides) {
  WordSource source(0x5eed);
  orvin_test::ScratchDir scratch;
  for (int iteration = 0; iteration < 150; ++iteration) {
    orvin_test::RunOptions options;
    options.args = source.words();
    options.cwd = scratch.path();
    std::vector<std::string> args = options.args;
    args.insert(args.begin(), options.argv0);
    SCOPED_TRACE(testing::PrintToString(args));

    const orvin_test::RunResult result = orvin_test::run(options);
    const auto outcome = Cli::parse_args(args, ScreenEnvironment{});
    if (const Screen* screen = std::get_if<Screen>(&outcome)) {
      const bool to_stdout = screen->stream == Screen::Stream::out;
      EXPECT_EQ(result, (orvin_test::RunResult{to_stdout ? screen->text : "", to_stdout ? "" : screen->text,
                                               screen->status}));
    } else {
      // A mode ran (or the hint line): its texts go to standard output only.
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(ends_with_line_feed(result.out)) << result.out;
      EXPECT_TRUE(result.status == 0 || result.status == 1) << result.status;
    }
  }
}

}  // namespace
