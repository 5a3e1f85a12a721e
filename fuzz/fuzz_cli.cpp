// Fuzz target: the command-line parser and its screens.
//
// Input layout: two bytes that choose the environment (which of NO_COLOR,
// CLICOLOR_FORCE, CLICOLOR, TERM and CI are set and to what, and whether
// standard output and standard error are terminals), then the argument list,
// the program path first, the arguments separated by NUL bytes.
//
// Invariants:
// - exactly one outcome: a Cli, or a Screen that goes to standard output
//   with status 0 or to standard error with status 2;
// - a screen is valid UTF-8, not empty and ends with "\n";
// - colour only adds escape sequences: the screen for the given environment
//   is the uncoloured or the coloured rendering, as the colour rules decide
//   for its stream, and the coloured one without its sequences is the
//   uncoloured one;
// - a Cli's texts are valid UTF-8 and taken unchanged from the arguments (a
//   whole argument or the end of one); -s is set only when some option word
//   holds an "s"; the record written back as "--filename=..." or "-f=..."
//   words parses to itself;
// - words after a help, version or usage-error decision change nothing
//   (but for a missing value at the very end);
// - parsing is deterministic.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.hpp"
#include "cli/cli.hpp"
#include "sys/utf8.hpp"

namespace {

using orvin_cli::Screen;
using orvin_cli::ScreenEnvironment;

ScreenEnvironment environment_of(std::uint8_t set, std::uint8_t values) {
  ScreenEnvironment env;
  if (set & 0x01) env.no_color = (values & 0x01) ? "" : "1";
  if (set & 0x02) env.clicolor_force = (values & 0x02) ? "" : "0";
  if (set & 0x04) env.clicolor = (values & 0x04) ? "0" : ((values & 0x08) ? "" : "1");
  if (set & 0x08) env.term = (values & 0x10) ? "dumb" : "xterm-256color";
  if (set & 0x10) env.ci = (values & 0x20) ? "" : "true";
  env.stdout_is_terminal = (set & 0x20) != 0;
  env.stderr_is_terminal = (set & 0x40) != 0;
  return env;
}

// The colour rules, written out again.
bool model_colour(const ScreenEnvironment& env, bool to_stdout) {
  if (env.no_color && !env.no_color->empty()) return false;
  if (env.clicolor_force && !env.clicolor_force->empty()) return true;
  if (env.clicolor && *env.clicolor == "0") return false;
  if (!(to_stdout ? env.stdout_is_terminal : env.stderr_is_terminal)) return false;
  if (env.term && *env.term != "dumb") return true;
  if (env.clicolor) return true;
  return env.ci.has_value();
}

// `text` without its "ESC [ ... m" sequences.
std::string without_sequences(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      const auto end = text.find('m', i);
      ORVIN_CHECK(end != std::string_view::npos, text);
      i = end;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += "[" + word + "]";
  return text;
}

void check_taken_from(const std::optional<std::string>& value, const std::vector<std::string>& args) {
  if (!value) return;
  ORVIN_CHECK(orvin_sys::is_valid_utf8(*value), *value);
  bool found = false;
  for (std::size_t i = 1; i < args.size() && !found; ++i) found = args[i].ends_with(*value);
  ORVIN_CHECK(found, *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const ScreenEnvironment env = environment_of(data[0], data[1]);
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::vector<std::string> args;
  if (!rest.empty()) {
    for (;;) {
      const auto nul = rest.find('\0');
      args.emplace_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  bool echoes_escape = false;
  for (const auto& arg : args) echoes_escape = echoes_escape || arg.find('\x1b') != std::string::npos;

  const auto outcome = Cli::parse_args(args, env);
  ORVIN_CHECK(!outcome.valueless_by_exception());
  ORVIN_CHECK(outcome == Cli::parse_args(args, env));

  const auto plain = Cli::parse_args(args, ScreenEnvironment{});
  ScreenEnvironment forced;
  forced.clicolor_force = "1";
  const auto coloured = Cli::parse_args(args, forced);
  ORVIN_CHECK(outcome.index() == plain.index() && outcome.index() == coloured.index());

  if (const Cli* cli = std::get_if<Cli>(&outcome)) {
    ORVIN_CHECK(*cli == std::get<Cli>(plain));
    check_taken_from(cli->filename, args);
    check_taken_from(cli->directory, args);
    if (cli->show) {
      bool has_s = false;
      for (std::size_t i = 1; i < args.size(); ++i)
        has_s = has_s || (args[i].starts_with('-') && args[i].find('s') != std::string::npos);
      ORVIN_CHECK(has_s);
    }
    if (args.size() <= 1) ORVIN_CHECK(*cli == Cli{});

    // The record given back in the long and the short "=" forms parses to
    // itself.
    const std::string program = args.empty() ? "orvin_csv" : args.front();
    std::vector<std::string> long_forms{program};
    std::vector<std::string> short_forms{program};
    if (cli->filename) {
      long_forms.push_back("--filename=" + *cli->filename);
      short_forms.push_back("-f=" + *cli->filename);
    }
    if (cli->directory) {
      long_forms.push_back("--directory=" + *cli->directory);
      short_forms.push_back("-d=" + *cli->directory);
    }
    if (cli->show) {
      long_forms.push_back("-s");
      short_forms.push_back("-s");
    }
    for (const auto* forms : {&long_forms, &short_forms}) {
      const auto again = Cli::parse_args(*forms, env);
      ORVIN_CHECK(std::holds_alternative<Cli>(again) && std::get<Cli>(again) == *cli, joined(*forms));
    }
    return 0;
  }

  const Screen& screen = std::get<Screen>(outcome);
  const Screen& plain_screen = std::get<Screen>(plain);
  const Screen& coloured_screen = std::get<Screen>(coloured);
  const bool to_stdout = screen.stream == Screen::Stream::out;
  ORVIN_CHECK((to_stdout && screen.status == 0) || (!to_stdout && screen.status == 2), screen.text);
  ORVIN_CHECK(!screen.text.empty() && screen.text.back() == '\n', screen.text);
  ORVIN_CHECK(orvin_sys::is_valid_utf8(screen.text), screen.text);
  ORVIN_CHECK(plain_screen.stream == screen.stream && plain_screen.status == screen.status);
  ORVIN_CHECK(coloured_screen.stream == screen.stream && coloured_screen.status == screen.status);
  ORVIN_CHECK(screen.text == (model_colour(env, to_stdout) ? coloured_screen.text : plain_screen.text),
              screen.text);
  // Words after the deciding one are not examined; only a missing value at
  // the end of the words can be mended by more of them.
  if (screen.text.find("a value is required") == std::string::npos) {
    std::vector<std::string> longer = args;
    if (longer.empty()) longer.emplace_back("orvin_csv");
    longer.emplace_back("--bogus");
    ORVIN_CHECK(Cli::parse_args(longer, env) == outcome, screen.text);
  }
  if (!echoes_escape) {
    ORVIN_CHECK(plain_screen.text.find('\x1b') == std::string::npos, plain_screen.text);
    ORVIN_CHECK(without_sequences(coloured_screen.text) == plain_screen.text, coloured_screen.text);
  }
  return 0;
}
