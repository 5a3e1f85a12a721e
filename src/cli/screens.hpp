#pragma once

// The parser's screens: styled text, the colour decision, and the layout of
// the help screen, the version line and the usage-error screens, all computed
// from a command definition.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace orvin_cli {

// Style roles of the pieces of a screen.
enum class Role {
  heading,     // "Options:"
  title,       // "Usage:"
  emphasis,    // program name, option forms, "--help" in the closing line
  value,       // "[OPTIONS]" and value names; written without escapes
  alarm,       // "error:"
  suggestion,  // "tip:" and the suggested option
  offending,   // the offending word inside an error message
};

// The start sequence of `role` ("" for a role that is never styled).
std::string_view start_sequence(Role role);

inline constexpr std::string_view reset_sequence = "\x1b[0m";

// A text of plain and styled pieces. Rendered with colour, a styled piece is
// its start sequence, its text and the reset sequence (nothing around it when
// its role has no start sequence); rendered without, every piece is bare.
enum class Colour : std::uint8_t { off, on };

class StyledText {
 public:
  StyledText& plain(std::string_view text);
  StyledText& styled(Role role, std::string_view text);
  StyledText& append(const StyledText& other);

  std::string render(Colour colour) const;

 private:
  struct Piece {
    std::optional<Role> role;
    std::string text;
  };
  std::vector<Piece> pieces_;
};

// Whether a screen written to `stream` is coloured, by the first rule that
// applies: NO_COLOR non-empty: off; CLICOLOR_FORCE non-empty: on; CLICOLOR
// "0": off; stream not a terminal: off; TERM set and not "dumb": on; CLICOLOR
// set: on; CI set: on; otherwise off.
bool colour_enabled(const ScreenEnvironment& env, Screen::Stream stream);

// Length of `text` in code points (the unit of the help layout).
std::size_t text_width(std::string_view text);

// Display form of an option: the long form and its value part
// ("--filename <FILE_DATA>"), or the short form and its value part when the
// option has no long form ("-s").
std::string display_form(const OptionDef& option);
StyledText styled_display_form(const OptionDef& option);

// The fixed line width of the help screen. It only decides the layout of the
// option list; no text is ever wrapped.
inline constexpr std::size_t line_width = 100;

// The help screen of `command` for a program started as `program`: about
// text, usage line, "Options:" and one line per option. Help texts start at
// column L + 8, L being the longest display form (at least 2). When T = L + 8
// is at most the line width, takes more than 40 % of it and some help text is
// longer than the rest of the line, every help text goes on its own line
// instead, indented by 10 spaces.
StyledText help_screen(const Command& command, std::string_view program);

// "{name} {version}\n", never styled.
std::string version_line(const Command& command);

// "Usage: {program} [OPTIONS]", or, when `given` is not empty, the program
// followed by the display forms of the options in `given`.
StyledText usage_line(std::string_view program, std::span<const OptionDef* const> given);

// A usage-error screen: "error: " and `message`; then, when present, the tip
// naming `suggestion` and the usage line; then the closing line.
StyledText error_screen(const StyledText& message, const std::optional<std::string>& suggestion,
                        const std::optional<StyledText>& usage);

}  // namespace orvin_cli
