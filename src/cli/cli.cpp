/*
 * Turns the process's arguments into a Cli record or one finished screen. Cli::parse copies argv
 * and the environment into plain values, parse_args builds the option table, and Parser::run walks
 * the words once. The handlers for a word return an empty optional to go on, or a Screen that
 * stops the walk at once. They share the options already given and the one option still waiting
 * for its value, both kept by table index. The Jaro functions pick the suggestion for an unknown
 * long option.
 */
#include "cli/cli.hpp"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "cli/screens.hpp"
#include "sys/fd.hpp"
#include "sys/utf8.hpp"

// The ids "filename", "directory" and "show" tie this table to the record: set_value and act
// compare them to choose the field to fill. The order of the entries is also the order of the help
// listing.
orvin_cli::Command Cli::command() {
  using orvin_cli::OptionAction;
  orvin_cli::Command command;
  command.name = "orvin_csv";
  command.version = ORVIN_VERSION;
  command.about =
      "The parser for converting data from the ORVIN ZUV control channels into the CSV format (see files in "
      "orvin.tar.gz)";
  command.long_about = std::nullopt;
  command.group_id = "Cli";
  command.options = {
      {"filename", U'f', "filename", "FILE_DATA",
       "file with ORVIN ZUV data (.data01.orvin01(02), data02.orvin01(02), data06.orvin01(02))",
       OptionAction::take_value},
      {"directory", U'd', "directory", "DIRECTORY_DATA", "directory with ORVIN ZUV data",
       OptionAction::take_value},
      {"show", U's', std::nullopt, std::nullopt, "show data in console", OptionAction::set_flag},
      {"help", U'h', "help", std::nullopt, "Print help", OptionAction::print_help},
      {"version", U'V', "version", std::nullopt, "Print version", OptionAction::print_version},
  };
  return command;
}

namespace orvin_cli {

namespace {

using orvin_sys::code_points;
using orvin_sys::first_code_point;

}  // namespace

namespace {

// Wide enough for the cross products of two scores of texts of any length a
// process can be given.
__extension__ using Wide = unsigned __int128;

}  // namespace

bool JaroScore::above_tenths(std::uint64_t tenths) const {
  return Wide{numerator} * 10 > Wide{denominator} * tenths;
}

// Cross-multiplying keeps the order because jaro_score never returns a zero denominator. Equal
// fractions such as 1/2 and 2/4 compare as neither less.
bool operator<(const JaroScore& a, const JaroScore& b) {
  return Wide{a.numerator} * b.denominator < Wide{b.numerator} * a.denominator;
}

// For "file" against "filename" the range is 8 / 2 - 1 = 3 and all four letters match in order, so
// m = 4 and t = 0. The result is (128 + 64 + 128) / 384, about 0.83, left unreduced.
JaroScore jaro_score(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = code_points(a_text);
  const std::u32string b = code_points(b_text);
  if (a.empty() && b.empty()) return {1, 1};
  if (a.empty() || b.empty()) return {0, 1};

  // The test before the subtraction keeps a longest length of 1 from wrapping the unsigned result.
  const std::size_t range = std::max(a.size(), b.size()) / 2 > 0 ? std::max(a.size(), b.size()) / 2 - 1 : 0;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A code point of a may pair with one at most range places away in b. The first free equal one
    // is taken and marked, so a repeated letter is not counted twice.
    const std::size_t low = i > range ? i - range : 0;
    const std::size_t high = std::min(b.size(), i + range + 1);
    for (std::size_t j = low; j < high; ++j) {
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return {0, 1};

  std::size_t half_transpositions = 0;
  // Both texts have the same number of marked positions, so j finds a partner for each marked i.
  // "abcd" against "abdc" pairs c with d and d with c: two mismatches, hence one transposition.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++half_transpositions;
    ++j;
  }
  // m/|a| + m/|b| + (m - t)/m over the common denominator 3 |a| |b| m.
  const std::uint64_t m = matches;
  const std::uint64_t t = half_transpositions / 2;
  const std::uint64_t la = a.size();
  const std::uint64_t lb = b.size();
  return {m * m * lb + m * m * la + (m - t) * la * lb, 3 * la * lb * m};
}

double jaro_similarity(std::string_view a, std::string_view b) {
  return jaro_score(a, b).value();
}

std::optional<std::string> similar_long_name(const Command& command, std::string_view name) {
  std::optional<std::string> best;
  JaroScore best_score;
  for (const OptionDef& option : command.options) {
    if (!option.long_name) continue;
    const JaroScore score = jaro_score(name, *option.long_name);
    // Not below the best so far: a later name wins a tie.
    if (score.above_tenths(7) && (!best || !(score < best_score))) {
      best = *option.long_name;
      best_score = score;
    }
  }
  return best;
}

std::string program_name(std::optional<std::string_view> argv0, std::string_view fallback) {
  if (!argv0 || !orvin_sys::is_valid_utf8(*argv0)) return std::string(fallback);
  // The last component that is neither empty nor ".", as a path library
  // would name the file: "bin/conv/" and "bin/conv/." both give "conv".
  std::string_view last;
  std::string_view rest = *argv0;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    // Needed to end the loop: npos + 1 wraps to 0, so the next line would remove nothing and the
    // last component would be read forever.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last.empty() || last == "..") return std::string(fallback);
  return std::string(last);
}

namespace {

// One run of the parser over one argument list. Each member function that
// returns a Screen has found the deciding word.
class Parser {
 public:
  // Keeps references to command and env and a view of args, so the caller must keep all three
  // alive until run returns. seen_ has one flag per table entry, reached by the same index.
  Parser(const Command& command, std::span<const std::string> args, const ScreenEnvironment& env)
      : command_(command),
        args_(args),
        env_(env),
        program_(program_name(args.empty() ? std::nullopt : std::optional<std::string_view>(args[0]),
                              command.name)),
        seen_(command.options.size(), false) {}

  ParseOutcome run() {
    bool options_ended = false;
    for (std::size_t i = 1; i < args_.size(); ++i) {
      const std::string_view word = args_[i];
      std::optional<Screen> screen;
      // Tested first, so that after "--" even "--help" is an unexpected argument. "-f -- x"
      // therefore reports x, while "-f --" gets through the loop and fails in check_pending.
      if (options_ended) {
        screen = unexpected_argument(orvin_sys::to_valid_utf8(word));
      } else if (word == "--") {
        options_ended = true;
      } else if (word.starts_with("--")) {
        screen = long_option(word);
      } else if (word.starts_with("-") && word.size() > 1) {
        screen = short_options(word);
      } else if (pending_) {
        // Reached by a word without a leading "-", an empty word included, and by "-" alone, so
        // "-f -" stores "-". The index is taken out of pending_ first; left there, the check after
        // the loop would report a missing value.
        const std::size_t index = *std::exchange(pending_, std::nullopt);
        screen = set_value(index, word);
      } else {
        screen = unexpected_argument(orvin_sys::to_valid_utf8(word));
      }
      if (screen) return *screen;
    }
    if (const auto screen = check_pending()) return *screen;
    return cli_;
  }

 private:
  // Splits at the first "=", so "--filename=a=b" gives the value "a=b" and "--filename=" gives an
  // empty value, which is not the same as none.
  std::optional<Screen> long_option(std::string_view word) {
    const std::string_view body = word.substr(2);
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    const std::optional<std::string_view> attached =
        equals == std::string_view::npos ? std::nullopt : std::optional(body.substr(equals + 1));
    if (!orvin_sys::is_valid_utf8(name)) return invalid_utf8();

    // An entry without a long name holds an empty optional, which equals no text; "--show" is thus
    // unknown.
    const auto found = std::find_if(command_.options.begin(), command_.options.end(),
                                    [&](const OptionDef& option) { return option.long_name == name; });
    // An unknown option is reported as such even while an option waits for
    // its value: the unknown word is the more useful thing to point at.
    if (found == command_.options.end()) return unknown_long(name);
    const auto index = static_cast<std::size_t>(found - command_.options.begin());

    // Must come before pending_ is set below, or "-f --directory" would overwrite the waiting
    // index and lose the error.
    if (const auto screen = check_pending()) return screen;
    if (found->action == OptionAction::take_value) {
      if (attached) return set_value(index, *attached);
      pending_ = index;
      return std::nullopt;
    }
    // Refused before act is called, so "--help=x" is a usage error and not the help screen.
    if (attached) return unexpected_value(index, orvin_sys::to_valid_utf8(*attached));
    return act(index);
  }

  // Walks grouped letters until one takes a value, which then claims the rest of the word: "-sfh"
  // sets show and stores "h" as filename. "-sd" leaves directory waiting for the next word.
  std::optional<Screen> short_options(std::string_view word) {
    std::size_t pos = 1;
    while (pos < word.size()) {
      const auto letter = first_code_point(word.substr(pos));
      // Bytes that are not UTF-8 end the letters; they are shown together.
      if (!letter)
        return unexpected_argument(std::string("-").append(orvin_sys::to_valid_utf8(word.substr(pos))));
      const std::string_view letter_text = word.substr(pos, letter->second);
      pos += letter->second;

      const auto found =
          std::find_if(command_.options.begin(), command_.options.end(),
                       [&](const OptionDef& option) { return option.short_name == letter->first; });
      if (found == command_.options.end()) return unexpected_argument(std::string("-").append(letter_text));
      const auto index = static_cast<std::size_t>(found - command_.options.begin());

      if (const auto screen = check_pending()) return screen;
      if (found->action == OptionAction::take_value) {
        std::string_view attached = word.substr(pos);
        if (attached.empty()) {
          pending_ = index;
          return std::nullopt;
        }
        // One "=" at most is dropped: "-f==x" stores "=x", and "-f=" stores an empty value.
        if (attached.starts_with('=')) attached.remove_prefix(1);
        return set_value(index, attached);
      }
      // Help or version ends the word here, so "-hz" shows the help and z is not looked at, while
      // "-zh" fails on z.
      if (const auto screen = act(index)) return screen;
    }
    return std::nullopt;
  }

  // An option still waiting for its value breaks the rules once the next
  // option is met or the words run out.
  std::optional<Screen> check_pending() {
    if (!pending_) return std::nullopt;
    StyledText message;
    message.plain("a value is required for '")
        .styled(Role::offending, display_form(command_.options[*pending_]))
        .plain("' but none was supplied");
    return error(message, std::nullopt, std::nullopt);
  }

  // A repeat is noticed here, when the value arrives, and before its bytes are checked: "-f a -f
  // b" is a repeat, but "-f a -f" is a missing value. A new option that takes a value needs its
  // own id line here, or it is accepted and its value dropped.
  std::optional<Screen> set_value(std::size_t index, std::string_view value) {
    if (seen_[index]) return repeated(index);
    if (!orvin_sys::is_valid_utf8(value)) return invalid_utf8();
    const std::string& id = command_.options[index].id;
    if (id == "filename") cli_.filename = std::string(value);
    if (id == "directory") cli_.directory = std::string(value);
    record(index);
    return std::nullopt;
  }

  // Handles the options without a value; both callers deal with take_value before they get here.
  // Help and version are not recorded, since their screen ends the run.
  std::optional<Screen> act(std::size_t index) {
    const OptionDef& option = command_.options[index];
    switch (option.action) {
      case OptionAction::print_help:
        return stdout_screen(help_screen(command_, program_));
      case OptionAction::print_version:
        return Screen{Screen::Stream::out, version_line(command_), screen_status};
      case OptionAction::set_flag:
        if (seen_[index]) return repeated(index);
        if (option.id == "show") cli_.show = true;
        record(index);
        return std::nullopt;
      case OptionAction::take_value:
        break;
    }
    return std::nullopt;
  }

  // Called only once an option has taken effect, so a waiting option is not yet in given_. The
  // stored pointers stay valid because the command is not changed during the run.
  void record(std::size_t index) {
    seen_[index] = true;
    given_.push_back(&command_.options[index]);
  }

  // The usage line lists the options given so far plus the suggested one, added only if absent:
  // "-f a --filenam" names --filename once.
  Screen unknown_long(std::string_view name) {
    const std::optional<std::string> similar = similar_long_name(command_, name);
    std::vector<const OptionDef*> listed = given_;
    std::optional<std::string> suggestion;
    if (similar) {
      suggestion = "--" + *similar;
      const auto found = std::find_if(command_.options.begin(), command_.options.end(),
                                      [&](const OptionDef& option) { return option.long_name == similar; });
      if (std::find(listed.begin(), listed.end(), &*found) == listed.end()) listed.push_back(&*found);
    }
    StyledText message;
    message.plain("unexpected argument '").styled(Role::offending, "--" + std::string(name)).plain("' found");
    return error(message, suggestion, usage_line(program_, listed));
  }

  Screen unexpected_argument(const std::string& shown) {
    StyledText message;
    message.plain("unexpected argument '").styled(Role::offending, shown).plain("' found");
    return error(message, std::nullopt, usage_line(program_, {}));
  }

  Screen repeated(std::size_t index) {
    StyledText message;
    message.plain("the argument '")
        .styled(Role::offending, display_form(command_.options[index]))
        .plain("' cannot be used multiple times");
    return error(message, std::nullopt, usage_line(program_, {}));
  }

  Screen unexpected_value(std::size_t index, const std::string& value) {
    std::vector<const OptionDef*> listed = given_;
    listed.push_back(&command_.options[index]);
    StyledText message;
    message.plain("unexpected value '")
        .styled(Role::offending, value)
        .plain("' for '")
        .styled(Role::emphasis, display_form(command_.options[index]))
        .plain("' found; no more were expected");
    return error(message, std::nullopt, usage_line(program_, listed));
  }

  Screen invalid_utf8() {
    StyledText message;
    message.plain("invalid UTF-8 was detected in one or more arguments");
    return error(message, std::nullopt, usage_line(program_, {}));
  }

  Screen error(const StyledText& message, const std::optional<std::string>& suggestion,
               const std::optional<StyledText>& usage) const {
    return Screen{Screen::Stream::err,
                  error_screen(message, suggestion, usage).render(colour(Screen::Stream::err)),
                  usage_error_status};
  }

  Screen stdout_screen(const StyledText& text) const {
    return Screen{Screen::Stream::out, text.render(colour(Screen::Stream::out)), screen_status};
  }

  Colour colour(Screen::Stream stream) const {
    return colour_enabled(env_, stream) ? Colour::on : Colour::off;
  }

  const Command& command_;
  std::span<const std::string> args_;
  const ScreenEnvironment& env_;
  std::string program_;
  Cli cli_;
  std::vector<bool> seen_;               // per option: already given
  std::vector<const OptionDef*> given_;  // options that took effect, in order
  std::optional<std::size_t> pending_;   // an option waiting for its value
};

// Keeps unset apart from set but empty, a difference colour_enabled relies on for CLICOLOR, TERM
// and CI.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

}  // namespace orvin_cli

// The definition outlives the temporary Parser that refers to it, and the outcome holds its own
// strings, so nothing returned points into this frame.
orvin_cli::ParseOutcome Cli::parse_args(std::span<const std::string> args,
                                        const orvin_cli::ScreenEnvironment& env) {
  const orvin_cli::Command definition = command();
  return orvin_cli::Parser(definition, args, env).run();
}

Cli Cli::parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  orvin_cli::ScreenEnvironment env;
  env.no_color = orvin_cli::environment_value("NO_COLOR");
  env.clicolor_force = orvin_cli::environment_value("CLICOLOR_FORCE");
  env.clicolor = orvin_cli::environment_value("CLICOLOR");
  env.term = orvin_cli::environment_value("TERM");
  env.ci = orvin_cli::environment_value("CI");
  env.stdout_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  env.stderr_is_terminal = ::isatty(STDERR_FILENO) == 1;

  orvin_cli::ParseOutcome outcome = parse_args(args, env);
  if (Cli* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const auto& screen = std::get<orvin_cli::Screen>(outcome);
  // A screen that cannot be written is given up; the exit status stays.
  [[maybe_unused]] const auto ignored = orvin_sys::write_all(
      screen.stream == orvin_cli::Screen::Stream::out ? STDOUT_FILENO : STDERR_FILENO, screen.text);
  std::exit(screen.status);
}
