#pragma once

// The command definition and the parser's screen record: the data that the
// parser (cli.hpp) and the screens (screens.hpp) share.

#include <optional>
#include <string>
#include <vector>

namespace orvin_cli {

// What an option does when it is met.
enum class OptionAction {
  take_value,     // takes exactly one value (the option has a value name)
  set_flag,       // presence sets a flag; takes no value
  print_help,     // prints the help screen and ends the process with 0
  print_version,  // prints the version line and ends the process with 0
};

struct OptionDef {
  std::string id;                         // "filename", ...
  std::optional<char32_t> short_name;     // 'f' for -f
  std::optional<std::string> long_name;   // "filename" for --filename
  std::optional<std::string> value_name;  // "FILE_DATA"; present exactly for take_value
  std::string help;                       // one-line help text
  OptionAction action = OptionAction::set_flag;
};

// The command definition: one command, no subcommands, no positional
// arguments. Options are listed in help order (help and version last).
struct Command {
  std::string name;
  std::string version;
  std::string about;
  std::optional<std::string> long_about;  // unset: the long help shows `about`
  std::string group_id;                   // the group of the program's own options
  std::vector<OptionDef> options;
};

// Exit status after the help screen or the version line, and after a usage
// error screen.
inline constexpr int screen_status = 0;
inline constexpr int usage_error_status = 2;

// One screen of the parser, ready to be written as it is.
struct Screen {
  enum class Stream { out, err };
  Stream stream = Stream::err;
  std::string text;
  int status = usage_error_status;

  friend bool operator==(const Screen&, const Screen&) = default;
};

// The inputs that decide whether a screen is coloured: the values of the
// variables NO_COLOR, CLICOLOR_FORCE, CLICOLOR, TERM and CI (absent when the
// variable is unset) and whether standard output and standard error are
// terminals.
struct ScreenEnvironment {
  std::optional<std::string> no_color;
  std::optional<std::string> clicolor_force;
  std::optional<std::string> clicolor;
  std::optional<std::string> term;
  std::optional<std::string> ci;
  bool stdout_is_terminal = false;
  bool stderr_is_terminal = false;
};

}  // namespace orvin_cli
