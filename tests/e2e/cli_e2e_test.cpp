// The command line of the built program: screens, streams and statuses byte
// for byte, the program name from argv[0], colour from the environment, and
// the terminal rules on a real pseudo-terminal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <stdexcept>

#include "cli/cli.hpp"
#include "cli/screens.hpp"
#include "support/process.hpp"
#include "support/screens.hpp"

namespace {

using orvin_test::RunOptions;
using orvin_test::RunResult;

// Runs the built program and compares its whole standard output, standard error and exit status
// with expected texts. run_with builds the options for runs whose streams are captured, while
// run_on puts each stream on a pipe, a pseudo-terminal or a full device, which the colour and
// failed-write tests need. The plain and coloured expectations below are shared by these tests, so
// a change to a screen's wording shows in many of them at once. Screens for help and version go to
// standard output with status 0, argument errors to standard error with status 2.
const std::string& help_text = orvin_test::help_screen;

// Starts with the line break that ends the usage line, so texts placed before it carry none of
// their own.
const std::string closing = "\n\nFor more information, try '--help'.\n";

std::string bogus_error(const std::string& program = "orvin_csv") {
  return "error: unexpected argument '--bogus' found\n\nUsage: " + program + " [OPTIONS]" + closing;
}

// Written out as literal escape sequences (bold, red, yellow, underline, reset), so the bytes of
// the styling are checked too. With the sequences removed it equals bogus_error().
const std::string coloured_bogus_error =
    "\x1b[1m\x1b[31merror:\x1b[0m unexpected argument '\x1b[33m--bogus\x1b[0m' found\n\n"
    "\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1morvin_csv\x1b[0m [OPTIONS]\n\n"
    "For more information, try '\x1b[1m--help\x1b[0m'.\n";

// Rendered by the program's own code, so comparisons with it show whether colour was chosen, not
// whether the styling bytes are right.
std::string coloured_help() {
  return orvin_cli::help_screen(Cli::command(), "orvin_csv").render(orvin_cli::Colour::on);
}

// argv0 is set apart from the arguments so that a test can pass a name that belongs to no file,
// even an empty one.
RunResult run_with(std::vector<std::string> args, std::vector<std::string> env = {},
                   std::string argv0 = orvin_test::binary_path()) {
  RunOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.argv0 = std::move(argv0);
  return orvin_test::run(options);
}

struct E2eCase {
  std::vector<std::string> args;
  RunResult expected;
};

TEST(CliE2e, ScreensStreamsAndStatuses) {
  // A near miss such as "--file" adds a tip, and its usage line then names the suggested option
  // together with those already given, as in "-s --filename <FILE_DATA>". "-h" after "-f" is not
  // taken as the value, so the error wins over the help. A stray byte 0xff is shown as the
  // replacement character when it is an unexpected argument, but as the value of "-d" it gives the
  // UTF-8 error.
  const std::vector<E2eCase> cases = {
      {{}, {"Unexpected command. Type --help for more iformation\n", "", 0}},
      {{"-s"}, {"Unexpected command. Type --help for more iformation\n", "", 0}},
      {{"-h"}, {help_text, "", 0}},
      {{"--help"}, {help_text, "", 0}},
      {{"-V"}, {"orvin_csv 0.1.0\n", "", 0}},
      {{"--version"}, {"orvin_csv 0.1.0\n", "", 0}},
      {{"--bogus"}, {"", bogus_error(), 2}},
      {{"--show"},
       {"", "error: unexpected argument '--show' found\n\nUsage: orvin_csv [OPTIONS]" + closing, 2}},
      // Scores of exactly 0.7 against "directory" get no tip.
      {{"--versecttry"},
       {"", "error: unexpected argument '--versecttry' found\n\nUsage: orvin_csv [OPTIONS]" + closing, 2}},
      {{"--virsiotory"},
       {"", "error: unexpected argument '--virsiotory' found\n\nUsage: orvin_csv [OPTIONS]" + closing, 2}},
      {{"--file"},
       {"",
        "error: unexpected argument '--file' found\n"
        "\n"
        "  tip: a similar argument exists: '--filename'\n"
        "\n"
        "Usage: orvin_csv --filename <FILE_DATA>\n"
        "\n"
        "For more information, try '--help'.\n",
        2}},
      {{"-s", "--filenam", "x"},
       {"",
        "error: unexpected argument '--filenam' found\n\n  tip: a similar argument exists: '--filename'\n\n"
        "Usage: orvin_csv -s --filename <FILE_DATA>" +
            closing,
        2}},
      {{"-f"},
       {"", "error: a value is required for '--filename <FILE_DATA>' but none was supplied" + closing, 2}},
      {{"-f", "-h"},
       {"", "error: a value is required for '--filename <FILE_DATA>' but none was supplied" + closing, 2}},
      {{"-s", "-s"},
       {"", "error: the argument '-s' cannot be used multiple times\n\nUsage: orvin_csv [OPTIONS]" + closing,
        2}},
      {{"-f", "a", "-f", "b"},
       {"",
        "error: the argument '--filename <FILE_DATA>' cannot be used multiple times\n\nUsage: orvin_csv "
        "[OPTIONS]" +
            closing,
        2}},
      {{"--help=x"},
       {"",
        "error: unexpected value 'x' for '--help' found; no more were expected\n\nUsage: orvin_csv --help" +
            closing,
        2}},
      {{"data.bin"},
       {"", "error: unexpected argument 'data.bin' found\n\nUsage: orvin_csv [OPTIONS]" + closing, 2}},
      {{"--", "-s"},
       {"", "error: unexpected argument '-s' found\n\nUsage: orvin_csv [OPTIONS]" + closing, 2}},
      {{"-d", "\xff"},
       {"",
        "error: invalid UTF-8 was detected in one or more arguments\n\nUsage: orvin_csv [OPTIONS]" + closing,
        2}},
      {{"\xff"},
       {"", "error: unexpected argument '\xef\xbf\xbd' found\n\nUsage: orvin_csv [OPTIONS]" + closing, 2}},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets keep the arguments apart in a failure message: "-f" and "a" show as [-f][a].
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(run_with(c.args), c.expected) << shown;
  }
}

TEST(CliE2e, ProgramNameFromArgv0) {
  EXPECT_EQ(run_with({"--bogus"}, {}, "./bin/conv"), (RunResult{"", bogus_error("conv"), 2}));
  EXPECT_EQ(run_with({"--bogus"}, {}, "./bin/orvin_csv"), (RunResult{"", bogus_error(), 2}));
  // With an empty name, or one that is not valid UTF-8 as in the next case, the usage line falls
  // back to "orvin_csv".
  EXPECT_EQ(run_with({"--bogus"}, {}, ""), (RunResult{"", bogus_error(), 2}));
  EXPECT_EQ(run_with({"--bogus"}, {}, "./bin/\xff"), (RunResult{"", bogus_error(), 2}));
  // The version line keeps its fixed name whatever argv0 says.
  EXPECT_EQ(run_with({"-V"}, {}, "./bin/conv"), (RunResult{"orvin_csv 0.1.0\n", "", 0}));
  const RunResult help = run_with({"-h"}, {}, "/usr/bin/conv");
  // Just the usage line is searched for, since help_text holds the default name and cannot be
  // compared whole.
  EXPECT_NE(help.out.find("\nUsage: conv [OPTIONS]\n"), std::string::npos) << help.out;
}

TEST(CliE2e, ColourFromTheEnvironmentInPipes) {
  // In a pipe, colour needs a CLICOLOR_FORCE that is not empty; even "0" forces it. A NO_COLOR
  // that is not empty wins over that, while an empty one counts as unset. TERM, CLICOLOR, CI and
  // FORCE_COLOR turn nothing on here.
  const struct {
    std::vector<std::string> env;
    bool coloured;
  } cases[] = {
      {{}, false},
      {{"TERM=xterm-256color", "CLICOLOR=1", "CI=1"}, false},
      {{"FORCE_COLOR=1", "TERM=xterm"}, false},
      {{"CLICOLOR_FORCE=1"}, true},
      {{"CLICOLOR_FORCE=0"}, true},
      {{"CLICOLOR_FORCE="}, false},
      {{"NO_COLOR=1", "CLICOLOR_FORCE=1"}, false},
      {{"NO_COLOR=", "CLICOLOR_FORCE=1"}, true},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& e : c.env) shown += e + " ";
    // The error goes to standard error and the help below to standard output, so both streams are
    // held to the same rule.
    EXPECT_EQ(run_with({"--bogus"}, c.env),
              (RunResult{"", c.coloured ? coloured_bogus_error : bogus_error(), 2}))
        << shown;
    EXPECT_EQ(run_with({"--help"}, c.env), (RunResult{c.coloured ? coloured_help() : help_text, "", 0}))
        << shown;
    // The version line is never styled.
    EXPECT_EQ(run_with({"-V"}, c.env), (RunResult{"orvin_csv 0.1.0\n", "", 0})) << shown;
  }
}

TEST(CliE2e, FailedScreenWritesKeepTheStatus) {
  for (const auto mode :
       {orvin_test::StdoutMode::full, orvin_test::StdoutMode::closed, orvin_test::StdoutMode::broken_pipe}) {
    for (const std::string arg : {"-h", "-V"}) {
      RunOptions options;
      options.args = {arg};
      options.stdout_mode = mode;
      const RunResult result = orvin_test::run(options);
      // A lost help or version screen is not reported: the status stays 0 and standard error stays
      // empty.
      EXPECT_EQ(result.status, 0) << arg << " mode " << static_cast<int>(mode);
      EXPECT_EQ(result.err, "") << arg << " mode " << static_cast<int>(mode);
    }
  }
}

// Where one standard stream of the program goes.
enum class Sink { pipe, terminal, full };

// What run_on hands back. The status starts at -1, which no expectation here uses.
struct Streams {
  std::string out;
  std::string err;
  int status = -1;

  friend bool operator==(const Streams&, const Streams&) = default;
};

// Runs the program with standard output and standard error on the given
// sinks. A terminal is the slave side of a fresh pseudo-terminal in raw mode
// (no "\r" added) with a 20-column window; what the program writes there is
// read from the master side.
Streams run_on(const std::vector<std::string>& args, const std::vector<std::string>& env, Sink out_sink,
               Sink err_sink) {
  const auto open_sink = [](Sink sink) {
    orvin_test::StreamEnds ends;
    if (sink == Sink::pipe) {
      int fds[2];
      // Close-on-exec keeps stray copies of the ends out of the started program; a write end left
      // open there would hold back the end of file for the reader.
      if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      ends = {fds[0], fds[1]};
    } else if (sink == Sink::terminal) {
      // 20 columns are narrower than the help lines, so wrapping to the window would show up in
      // the text.
      ends = orvin_test::open_terminal(20);
    } else {
      // Writes to this device fail with "no space left". There is nothing to read back, so the
      // read end keeps its default.
      ends.write_end = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    }
    return ends;
  };
  RunOptions options;
  options.args = args;
  options.env = env;
  // The two streams get sinks of their own even when both are terminals, so their texts can be
  // compared separately.
  options.stdout_ends = open_sink(out_sink);
  options.stderr_ends = open_sink(err_sink);
  const RunResult result = orvin_test::run(options);
  return {result.out, result.err, result.status};
}

TEST(CliE2e, TerminalRulesOnStandardError) {
  // A terminal gets colour when TERM is set and not "dumb". For "dumb" or a missing TERM, CI turns
  // it on even when empty, and for "dumb" so does a CLICOLOR other than "0". CLICOLOR=0 and a
  // NO_COLOR that is not empty turn it off on a capable terminal.
  const struct {
    std::vector<std::string> env;
    bool coloured;
  } cases[] = {
      {{}, false},
      {{"TERM=xterm-256color"}, true},
      {{"TERM="}, true},
      {{"TERM=dumb"}, false},
      {{"TERM=dumb", "CLICOLOR="}, true},
      {{"TERM=dumb", "CLICOLOR=1"}, true},
      {{"TERM=dumb", "CI=true"}, true},
      {{"CI="}, true},
      {{"TERM=xterm", "CLICOLOR=0"}, false},
      {{"TERM=xterm", "NO_COLOR=1"}, false},
      {{"TERM=xterm", "NO_COLOR="}, true},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& e : c.env) shown += e + " ";
    // Standard output stays a pipe, so colour here can come just from the terminal on standard
    // error.
    EXPECT_EQ(run_on({"--bogus"}, c.env, Sink::pipe, Sink::terminal),
              (Streams{"", c.coloured ? coloured_bogus_error : bogus_error(), 2}))
        << shown;
  }
}

TEST(CliE2e, ColourIsDecidedPerStreamOnATerminal) {
  // The width is given twice, by the variable and by the window, and neither may wrap the help.
  const std::vector<std::string> env = {"TERM=xterm", "COLUMNS=20"};
  // Help on a 20-column terminal: coloured, and still not wrapped.
  EXPECT_EQ(run_on({"-h"}, env, Sink::terminal, Sink::pipe), (Streams{coloured_help(), "", 0}));
  // The terminal is on the stream that stays empty, so the help in the pipe must be plain. The
  // next case is the same for the error screen.
  EXPECT_EQ(run_on({"-h"}, env, Sink::pipe, Sink::terminal), (Streams{help_text, "", 0}));
  EXPECT_EQ(run_on({"--bogus"}, env, Sink::terminal, Sink::pipe), (Streams{"", bogus_error(), 2}));
  EXPECT_EQ(run_on({"-V"}, env, Sink::terminal, Sink::terminal), (Streams{"orvin_csv 0.1.0\n", "", 0}));
}

TEST(CliE2e, FailedErrorScreenWriteKeepsStatusTwo) {
  // The message is lost, yet the status still tells the caller that the arguments were wrong.
  EXPECT_EQ(run_on({"--bogus"}, {}, Sink::pipe, Sink::full), (Streams{"", "", 2}));
  // Forcing colour sends the styled form of the help to the full device, and that failure is as
  // silent as the plain one.
  EXPECT_EQ(run_on({"-h"}, {"CLICOLOR_FORCE=1"}, Sink::full, Sink::pipe), (Streams{"", "", 0}));
}

}  // namespace
