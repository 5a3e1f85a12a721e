#pragma once

// The command line: its definition, its parsing rules and its screens.
//
// The parser is the project's own and is driven by one table, the command
// definition that `Cli::command` returns. Everything the screens show (help
// listing, option forms, usage lines, suggestions) is computed from it.
//
// Parsing itself is a pure function, `Cli::parse_args`: it takes the argument
// bytes and a snapshot of the environment that decides colour, and returns
// either the parsed record or the one screen to print. It does no I/O, reads
// no environment and never ends the process. `Cli::parse` is the thin shell
// that gathers the real inputs, prints a screen and exits.
//
// Rules in brief: "--name value" and "--name=value"; "-fVALUE", "-f=VALUE"
// and "-f VALUE"; grouped letters ("-sd DIR"); each option at most once; a
// word that starts with "-" and is longer than "-" is always an option; "--"
// ends the options; no positional arguments; values must be UTF-8. Words are
// examined left to right and the first one that asks for help or the version
// or breaks a rule decides the screen. An option waiting for its value is
// checked when the next defined option is met or the words run out, before
// that option acts ("-f -h" is the missing-value error); an unknown option
// met meanwhile is reported as unknown.
//
// Invariants of `parse_args`, for any argument list (any bytes):
//   - it returns exactly one of a `Cli` or a `Screen`;
//   - a `Screen` goes to exactly one stream: `out` with status 0 (help or
//     version), or `err` with status 2 (usage error);
//   - a screen's text is valid UTF-8 (bytes of an argument that are not
//     UTF-8 are shown as U+FFFD), is not empty and ends with "\n"; without
//     colour it holds no escape sequence but those inside echoed arguments;
//   - the `Cli` texts are valid UTF-8 and taken unchanged from the arguments.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command.hpp"

struct Cli;

namespace orvin_cli {

using ParseOutcome = std::variant<Cli, Screen>;

// Jaro similarity of two UTF-8 texts, compared by code point, as an exact
// fraction: (m/|a| + m/|b| + (m - t)/m) / 3 with m the matching code points
// and t half the transpositions. 1 for two empty texts, 0 when only one is
// empty or nothing matches. Compared exactly, so that a score of exactly
// 0.7 ("versecttry" against "directory") is not taken for more.
struct JaroScore {
  std::uint64_t numerator = 0;
  std::uint64_t denominator = 1;

  // True when this score is greater than tenths / 10.
  bool above_tenths(std::uint64_t tenths) const;
  // The order of the two fractions.
  friend bool operator<(const JaroScore& a, const JaroScore& b);
  double value() const { return static_cast<double>(numerator) / static_cast<double>(denominator); }
};
JaroScore jaro_score(std::string_view a, std::string_view b);

// jaro_score as a number, for showing.
double jaro_similarity(std::string_view a, std::string_view b);

// The long option name of `command` most similar to `name` (scoring more than
// 0.7; among equal scores the one defined later), without "--"; nothing when
// no name scores above 0.7.
std::optional<std::string> similar_long_name(const Command& command, std::string_view name);

// The name shown in usage lines: the last path component of `argv0` when it
// is valid UTF-8 and has one (as for "./bin/conv" -> "conv"); else `fallback`.
std::string program_name(std::optional<std::string_view> argv0, std::string_view fallback);

}  // namespace orvin_cli

struct Cli {
  std::optional<std::string> filename;   // -f/--filename FILE_DATA
  std::optional<std::string> directory;  // -d/--directory DIRECTORY_DATA
  bool show = false;                     // -s

  // A fresh command definition: name "orvin_csv", version ORVIN_VERSION (the
  // project version, "0.1.0"), the about
  // text and the options filename, directory, show, help and version.
  static orvin_cli::Command command();

  // Parses `args`, whose first element is the program path (the list may be
  // empty; elements are bytes and need not be UTF-8). Returns the record when
  // the arguments parse; otherwise the screen that ends the process: the help
  // screen or the version line on `out` with status 0, or a usage error on
  // `err` with status 2. Colour is decided for the screen's stream from `env`.
  static orvin_cli::ParseOutcome parse_args(std::span<const std::string> args,
                                            const orvin_cli::ScreenEnvironment& env);

  // Parses the process's arguments (argv[0] is the program path) with the
  // real environment (only the five variables above and isatty of 1 and 2).
  // Returns only when they parse; otherwise writes the screen to its stream,
  // ignoring write failures, and ends the process with the screen's status.
  static Cli parse(int argc, char** argv);

  friend bool operator==(const Cli&, const Cli&) = default;
};
