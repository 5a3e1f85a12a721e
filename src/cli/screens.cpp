/*
 * Builds the text of the parser's screens and decides whether it is coloured. A screen is put
 * together as StyledText, a list of pieces with optional roles, and escape sequences appear only
 * when render is called with colour on, so one builder serves both forms. The help listing, usage
 * lines and error messages take their option forms from the same small helpers, which keeps them
 * alike.
 */
#include "cli/screens.hpp"

#include "sys/utf8.hpp"

#include <algorithm>

namespace orvin_cli {

// An empty sequence means no styling at all: render then leaves out the reset as well.
std::string_view start_sequence(Role role) {
  switch (role) {
    case Role::heading:
    case Role::title:
      return "\x1b[1m\x1b[4m";
    case Role::emphasis:
      return "\x1b[1m";
    case Role::value:
      return "";
    case Role::alarm:
      return "\x1b[1m\x1b[31m";
    case Role::suggestion:
      return "\x1b[32m";
    case Role::offending:
      return "\x1b[33m";
  }
  return "";
}

StyledText& StyledText::plain(std::string_view text) {
  pieces_.push_back({std::nullopt, std::string(text)});
  return *this;
}

StyledText& StyledText::styled(Role role, std::string_view text) {
  pieces_.push_back({role, std::string(text)});
  return *this;
}

StyledText& StyledText::append(const StyledText& other) {
  pieces_.insert(pieces_.end(), other.pieces_.begin(), other.pieces_.end());
  return *this;
}

std::string StyledText::render(Colour colour) const {
  std::string out;
  for (const Piece& piece : pieces_) {
    const std::string_view start = colour == Colour::on && piece.role ? start_sequence(*piece.role) : "";
    out += start;
    out += piece.text;
    if (!start.empty()) out += reset_sequence;
  }
  return out;
}

// The order of the tests is the rule: a non-empty NO_COLOR beats CLICOLOR_FORCE, and both beat the
// terminal test. The text itself does not matter for these two, so CLICOLOR_FORCE=0 still forces
// colour.
bool colour_enabled(const ScreenEnvironment& env, Screen::Stream stream) {
  const auto non_empty = [](const std::optional<std::string>& value) { return value && !value->empty(); };
  if (non_empty(env.no_color)) return false;
  if (non_empty(env.clicolor_force)) return true;
  if (env.clicolor == "0") return false;
  const bool terminal = stream == Screen::Stream::out ? env.stdout_is_terminal : env.stderr_is_terminal;
  if (!terminal) return false;
  // TERM=dumb does not settle the matter; a set CLICOLOR or CI can still turn colour on.
  if (env.term && *env.term != "dumb") return true;
  if (env.clicolor) return true;
  return env.ci.has_value();
}

std::size_t text_width(std::string_view text) {
  return orvin_sys::code_point_count(text);
}

namespace {

// The option must have a short name. display_form comes here when there is no long one, so a table
// entry needs at least one of the two.
std::string short_form(const OptionDef& option) {
  std::string out = "-";
  orvin_sys::append_utf8(out, *option.short_name);
  return out;
}

std::string value_part(const OptionDef& option) {
  return option.value_name ? "<" + *option.value_name + ">" : std::string();
}

}  // namespace

std::string display_form(const OptionDef& option) {
  std::string out = option.long_name ? "--" + *option.long_name : short_form(option);
  if (option.value_name) {
    out += ' ';
    out += value_part(option);
  }
  return out;
}

StyledText styled_display_form(const OptionDef& option) {
  StyledText out;
  out.styled(Role::emphasis, option.long_name ? "--" + *option.long_name : short_form(option));
  if (option.value_name) out.plain(" ").styled(Role::value, value_part(option));
  return out;
}

StyledText help_screen(const Command& command, std::string_view program) {
  StyledText out;
  const std::string& about = command.long_about ? *command.long_about : command.about;
  // -h and --help show the same screen while no option has a long help text,
  // so the short about text serves both unless a long one is set.
  if (!about.empty()) out.plain(about).plain("\n\n");
  out.styled(Role::title, "Usage:").plain(" ").styled(Role::emphasis, program).plain(" ");
  out.styled(Role::value, "[OPTIONS]").plain("\n\n");
  out.styled(Role::heading, "Options:").plain("\n");

  std::size_t longest = 2;
  for (const OptionDef& option : command.options)
    longest = std::max(longest, text_width(display_form(option)));

  // The width before the help texts: 2 for the indent, 4 for "-f, " and 2 for the gap. With
  // "--directory <DIRECTORY_DATA>" as the longest form, 28 wide, it is 36.
  const std::size_t taken = longest + 8;
  // The first test guards the last one, where line_width - taken would otherwise wrap. A single
  // help text too wide for its column moves all of them to lines of their own.
  const bool next_line_help =
      taken <= line_width && static_cast<double>(taken) / static_cast<double>(line_width) > 0.40 &&
      std::any_of(command.options.begin(), command.options.end(),
                  [&](const OptionDef& option) { return text_width(option.help) > line_width - taken; });

  for (const OptionDef& option : command.options) {
    out.plain("  ");
    if (option.short_name) out.styled(Role::emphasis, short_form(option));
    if (option.long_name) {
      if (option.short_name) out.plain(", ");
      out.styled(Role::emphasis, "--" + *option.long_name);
    }
    if (option.value_name) out.plain(" ").styled(Role::value, value_part(option));
    if (!option.help.empty()) {
      if (next_line_help) {
        out.plain("\n          ");
      } else {
        const std::size_t width = text_width(display_form(option));
        // The measured form leaves out "-f, ", so an option with only a short name gets 4 more
        // spaces. filename pads 28 + 2 - 22 = 8 and show 28 + 6 - 2 = 32, and both help texts
        // start after 36 characters.
        out.plain(std::string(longest + (option.long_name ? 2 : 6) - width, ' '));
      }
      out.plain(option.help);
    }
    out.plain("\n");
  }
  return out;
}

std::string version_line(const Command& command) {
  return command.name + " " + command.version + "\n";
}

// Ends without a newline, since error_screen adds what follows.
StyledText usage_line(std::string_view program, std::span<const OptionDef* const> given) {
  StyledText out;
  out.styled(Role::title, "Usage:").plain(" ").styled(Role::emphasis, program);
  if (given.empty()) {
    out.plain(" ").styled(Role::value, "[OPTIONS]");
    return out;
  }
  for (const OptionDef* option : given) out.plain(" ").append(styled_display_form(*option));
  return out;
}

// Each optional part brings its own leading blank line, so leaving one out leaves no gap. The
// suggestion must already carry its "--".
StyledText error_screen(const StyledText& message, const std::optional<std::string>& suggestion,
                        const std::optional<StyledText>& usage) {
  StyledText out;
  out.styled(Role::alarm, "error:").plain(" ").append(message);
  if (suggestion) {
    out.plain("\n\n  ").styled(Role::suggestion, "tip:").plain(" a similar argument exists: '");
    out.styled(Role::suggestion, *suggestion).plain("'");
  }
  if (usage) out.plain("\n\n").append(*usage);
  out.plain("\n\nFor more information, try '").styled(Role::emphasis, "--help").plain("'.\n");
  return out;
}

}  // namespace orvin_cli
