/*
 * Runs lists of words through the command-line parser and compares the result with a filled Cli
 * record or with the exact text, stream and exit status of a screen. Most parser tests go through
 * the parse helper, which puts a program name in front of the words and calls Cli::parse_args;
 * expected error texts are put together by small builders, so a wording is written once. Further
 * tests call the parts beneath the parser directly: program name, name similarity, help layout and
 * the colour decision. The last test sweeps thousands of word lists and checks general rules
 * instead of fixed texts. The tests share no mutable state, but the constants at namespace scope
 * build on one another and must stay in their order.
 */
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/screens.hpp"
#include "decoding/decoding.hpp"
#include "support/screens.hpp"
#include "sys/utf8.hpp"

namespace orvin_cli {
namespace {

const std::string& help_text = orvin_test::help_screen;

// The name here is fixed: a program started as ./bin/conv still prints this line, although its
// usage lines say conv.
const std::string version_text = "orvin_csv 0.1.0\n";
const std::string plain_usage = "Usage: orvin_csv [OPTIONS]";

// The error screen without colour: message, optional tip, optional usage line.
std::string error_text(const std::string& message, const std::string& usage = plain_usage,
                       const std::string& tip = "") {
  // The parts are joined by blank lines in the order message, tip, usage, closing line. An empty
  // tip or usage drops its leading blank line too, so no gap is left behind.
  std::string out = "error: " + message;
  if (!tip.empty()) out += "\n\n  tip: a similar argument exists: '" + tip + "'";
  if (!usage.empty()) out += "\n\n" + usage;
  return out + "\n\nFor more information, try '--help'.\n";
}

// The empty usage is deliberate: this error goes straight from the message to the closing line,
// unlike the other errors here.
std::string missing(const std::string& form) {
  return error_text("a value is required for '" + form + "' but none was supplied", "");
}

// The word must be given as the screen shows it, not as it was typed: the input -sx is reported as
// -x, and a byte that is not UTF-8 as the replacement character.
std::string unexpected(const std::string& word, const std::string& usage = plain_usage) {
  return error_text("unexpected argument '" + word + "' found", usage);
}

// The form is the option's display form, whichever spelling was repeated: -f a -f b is reported as
// '--filename <FILE_DATA>'.
std::string repeated(const std::string& form) {
  return error_text("the argument '" + form + "' cannot be used multiple times");
}

// Built during static initialisation from the default argument plain_usage, so it has to stay
// below that constant in the file; otherwise it would read a string that is not yet constructed.
const std::string invalid_utf8 = error_text("invalid UTF-8 was detected in one or more arguments");

// The words are taken by value because the program name is inserted in front of them. With the
// default environment the screens come out without colour, which the plain expected texts rely on.
ParseOutcome parse(std::vector<std::string> words, const ScreenEnvironment& env = {},
                   const std::string& argv0 = "orvin_csv") {
  words.insert(words.begin(), argv0);
  return Cli::parse_args(words, env);
}

// The brackets keep empty words and word limits visible in a failure message: {"-f", ""} prints as
// [-f][]. Bad bytes are replaced first so that the message itself stays valid UTF-8.
std::string printable(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    out += '[';
    out += orvin_sys::to_valid_utf8(w);
    out += ']';
  }
  return out;
}

// An empty optional means the option was not given, while an empty string means it was given with
// an empty value. The tables depend on this difference: no words give {}, but --filename= gives
// "".
Cli record(std::optional<std::string> filename, std::optional<std::string> directory, bool show) {
  Cli cli;
  cli.filename = std::move(filename);
  cli.directory = std::move(directory);
  cli.show = show;
  return cli;
}

struct RecordCase {
  std::vector<std::string> words;
  Cli expected;
};

// These rows fix how values are attached. One '=' after a short letter or a long name is a
// separator and is dropped, so -f==A yields "=A". After a letter that takes a value, the rest of
// the word is that value: -fh means the file "h", not help, and -f-x means "-x". A lone "-" is
// accepted as a separate value, and a closing "--" with nothing after it changes nothing.
TEST(CliParse, AcceptedArgumentLists) {
  const std::vector<RecordCase> cases = {
      {{}, record({}, {}, false)},
      {{"-s"}, record({}, {}, true)},
      {{"-f", "A", "-d", "B", "-s"}, record("A", "B", true)},
      {{"-s", "-d", "B", "--filename", "A"}, record("A", "B", true)},
      {{"--filename=A"}, record("A", {}, false)},
      {{"--filename", "A"}, record("A", {}, false)},
      {{"-fA"}, record("A", {}, false)},
      {{"-f=A"}, record("A", {}, false)},
      {{"-f", "A"}, record("A", {}, false)},
      {{"--directory=D"}, record({}, "D", false)},
      {{"-dD"}, record({}, "D", false)},
      {{"--filename=-x"}, record("-x", {}, false)},
      {{"-f-x"}, record("-x", {}, false)},
      {{"--filename==A"}, record("=A", {}, false)},
      {{"-f==A"}, record("=A", {}, false)},
      {{"--filename="}, record("", {}, false)},
      {{"-f="}, record("", {}, false)},
      {{"-f", ""}, record("", {}, false)},
      {{"-f", "-"}, record("-", {}, false)},
      {{"-f", "a=b"}, record("a=b", {}, false)},
      {{"-f", " spaced path "}, record(" spaced path ", {}, false)},
      {{"-d", "d\xc3\xbcr/\xe2\x82\xac"}, record({}, "d\xc3\xbcr/\xe2\x82\xac", false)},
      {{"-sd", "DIR"}, record({}, "DIR", true)},
      {{"-sdDIR"}, record({}, "DIR", true)},
      {{"-sf=A"}, record("A", {}, true)},
      {{"-fh"}, record("h", {}, false)},
      {{"-fs", "-d", "x"}, record("s", "x", false)},
      {{"-s", "--"}, record({}, {}, true)},
      {{"--"}, record({}, {}, false)},
  };
  for (const auto& c : cases) {
    const ParseOutcome outcome = parse(c.words);
    // The streamed operands are evaluated only when the assertion fails, so std::get<Screen> does
    // not throw on an accepted list. A failure here leaves the whole test, and later rows are not
    // run.
    ASSERT_TRUE(std::holds_alternative<Cli>(outcome)) << printable(c.words) << "\n"
                                                      << std::get<Screen>(outcome).text;
    EXPECT_EQ(std::get<Cli>(outcome), c.expected) << printable(c.words);
  }
}

// Calls parse_args directly because the parse helper cannot produce a list without a program name.
// Such a list counts as no arguments, not as an error.
TEST(CliParse, EmptyArgumentListGivesEmptyRecord) {
  const std::vector<std::string> none;
  const ParseOutcome outcome = Cli::parse_args(none, {});
  ASSERT_TRUE(std::holds_alternative<Cli>(outcome));
  EXPECT_EQ(std::get<Cli>(outcome), Cli{});
}

// The exit status has no field of its own, since the loop derives it from the stream.
struct ScreenCase {
  std::vector<std::string> words;
  Screen::Stream stream;
  std::string text;
};

constexpr auto to_out = Screen::Stream::out;
constexpr auto to_err = Screen::Stream::err;

// Words are judged from left to right and the first one that settles the outcome wins: "-h
// --bogus" prints the help, "--bogus -h" the error. A waiting option looks at the next word first.
// After -f, the known -s or -sx means that the value is missing, while the unknown -x is itself
// reported. A repeated option is reported before its new value is checked for UTF-8, so -f a -f
// \xff complains about the repetition.
TEST(CliParse, Screens) {
  // For an unknown long option, or a value given to one that takes none, the usage line lists the
  // options accepted so far in their order, then the suggested or offending option unless already
  // listed. Unknown letters and bare words get the general [OPTIONS] line even after -s. Bad bytes
  // in a value or a long name give the UTF-8 error, but in a bare word or among short letters they
  // are reported as an unexpected argument with the replacement character.
  const std::vector<ScreenCase> cases = {
      // Help and version.
      {{"-h"}, to_out, help_text},
      {{"--help"}, to_out, help_text},
      {{"-V"}, to_out, version_text},
      {{"--version"}, to_out, version_text},
      {{"-h=x"}, to_out, help_text},
      {{"-sh"}, to_out, help_text},
      {{"-hf"}, to_out, help_text},
      {{"-f", "a", "-h"}, to_out, help_text},
      {{"-s", "-h", "-s"}, to_out, help_text},
      {{"-h", "--bogus"}, to_out, help_text},
      {{"-V", "-h"}, to_out, version_text},
      {{"--version", "--help"}, to_out, version_text},
      // Unknown long options, with and without a similar one.
      {{"--file"},
       to_err,
       "error: unexpected argument '--file' found\n"
       "\n"
       "  tip: a similar argument exists: '--filename'\n"
       "\n"
       "Usage: orvin_csv --filename <FILE_DATA>\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"--filenam"},
       to_err,
       error_text("unexpected argument '--filenam' found", "Usage: orvin_csv --filename <FILE_DATA>",
                  "--filename")},
      {{"--dir"},
       to_err,
       error_text("unexpected argument '--dir' found", "Usage: orvin_csv --directory <DIRECTORY_DATA>",
                  "--directory")},
      {{"--verbose"},
       to_err,
       error_text("unexpected argument '--verbose' found", "Usage: orvin_csv --version", "--version")},
      {{"--hel=x"},
       to_err,
       error_text("unexpected argument '--hel' found", "Usage: orvin_csv --help", "--help")},
      {{"--dcie"},
       to_err,
       error_text("unexpected argument '--dcie' found", "Usage: orvin_csv --directory <DIRECTORY_DATA>",
                  "--directory")},
      {{"--dirs"}, to_err, unexpected("--dirs")},
      // Exactly 0.7 against "directory": not more than 0.7, so no tip.
      {{"--versecttry"}, to_err, unexpected("--versecttry")},
      {{"--virsiotory"}, to_err, unexpected("--virsiotory")},
      {{"--show"}, to_err, unexpected("--show")},
      {{"--bogus"}, to_err, unexpected("--bogus")},
      {{"--bogus=x"}, to_err, unexpected("--bogus")},
      {{"--=x"}, to_err, unexpected("--")},
      {{"---x"}, to_err, unexpected("---x")},
      {{"--FILENAME"}, to_err, unexpected("--FILENAME")},
      {{"-s", "--filenam", "x"},
       to_err,
       error_text("unexpected argument '--filenam' found", "Usage: orvin_csv -s --filename <FILE_DATA>",
                  "--filename")},
      {{"-f", "a", "--filenam"},
       to_err,
       error_text("unexpected argument '--filenam' found", "Usage: orvin_csv --filename <FILE_DATA>",
                  "--filename")},
      {{"-d", "b", "-s", "--bogus"},
       to_err,
       unexpected("--bogus", "Usage: orvin_csv --directory <DIRECTORY_DATA> -s")},
      {{"-s", "-d", "b", "--verbose"},
       to_err,
       error_text("unexpected argument '--verbose' found",
                  "Usage: orvin_csv -s --directory <DIRECTORY_DATA> --version", "--version")},
      // An unknown option while -f waits for its value: the unknown option.
      {{"-f", "--bogus"}, to_err, unexpected("--bogus")},
      {{"-f", "-x"}, to_err, unexpected("-x")},
      {{"-f", "-xs"}, to_err, unexpected("-x")},
      // Unknown letters and bare words.
      {{"-x"}, to_err, unexpected("-x")},
      {{"-sx"}, to_err, unexpected("-x")},
      {{"-s=x"}, to_err, unexpected("-=")},
      {{"-\xc3\xa9"}, to_err, unexpected("-\xc3\xa9")},
      {{"word"}, to_err, unexpected("word")},
      {{"-"}, to_err, unexpected("-")},
      {{""}, to_err, unexpected("")},
      {{"-f", "x", "word"}, to_err, unexpected("word")},
      {{"-s", "--", "x"}, to_err, unexpected("x")},
      {{"--", "--"}, to_err, unexpected("--")},
      {{"--", "-h"}, to_err, unexpected("-h")},
      {{"-f", "--", "x"}, to_err, unexpected("x")},
      {{"--bogus", "-h"}, to_err, unexpected("--bogus")},
      // Missing values.
      {{"-f"}, to_err, missing("--filename <FILE_DATA>")},
      {{"--filename"}, to_err, missing("--filename <FILE_DATA>")},
      {{"-d"}, to_err, missing("--directory <DIRECTORY_DATA>")},
      {{"-sd"}, to_err, missing("--directory <DIRECTORY_DATA>")},
      {{"-f", "-h"}, to_err, missing("--filename <FILE_DATA>")},
      {{"-f", "-V"}, to_err, missing("--filename <FILE_DATA>")},
      {{"-f", "-s"}, to_err, missing("--filename <FILE_DATA>")},
      {{"-f", "-sx"}, to_err, missing("--filename <FILE_DATA>")},
      {{"--filename", "-x"}, to_err, unexpected("-x")},
      {{"-f", "--directory", "x"}, to_err, missing("--filename <FILE_DATA>")},
      {{"-f", "-f", "x"}, to_err, missing("--filename <FILE_DATA>")},
      {{"-f", "--"}, to_err, missing("--filename <FILE_DATA>")},
      {{"-f", "a", "-f"}, to_err, missing("--filename <FILE_DATA>")},
      {{"-d", "--help=x"}, to_err, missing("--directory <DIRECTORY_DATA>")},
      // Repeated options.
      {{"-s", "-s"}, to_err, repeated("-s")},
      {{"-ss"}, to_err, repeated("-s")},
      {{"-f", "a", "-f", "b"}, to_err, repeated("--filename <FILE_DATA>")},
      {{"-f", "a", "--filename", "b"}, to_err, repeated("--filename <FILE_DATA>")},
      {{"--filename=a", "-fb"}, to_err, repeated("--filename <FILE_DATA>")},
      {{"-d", "a", "-d=b"}, to_err, repeated("--directory <DIRECTORY_DATA>")},
      {{"-f", "a", "-f", "\xff"}, to_err, repeated("--filename <FILE_DATA>")},
      {{"-s", "-s", "--bogus"}, to_err, repeated("-s")},
      // Values for options that take none.
      {{"--help=x"},
       to_err,
       error_text("unexpected value 'x' for '--help' found; no more were expected",
                  "Usage: orvin_csv --help")},
      {{"--help="},
       to_err,
       error_text("unexpected value '' for '--help' found; no more were expected",
                  "Usage: orvin_csv --help")},
      {{"-s", "--version=1=2"},
       to_err,
       error_text("unexpected value '1=2' for '--version' found; no more were expected",
                  "Usage: orvin_csv -s --version")},
      {{"--version=\xff"},
       to_err,
       error_text("unexpected value '\xef\xbf\xbd' for '--version' found; no more were expected",
                  "Usage: orvin_csv --version")},
      {{"--help=x", "-h"},
       to_err,
       error_text("unexpected value 'x' for '--help' found; no more were expected",
                  "Usage: orvin_csv --help")},
      // Bytes that are not UTF-8.
      {{"-f", "\xff"}, to_err, invalid_utf8},
      {{"-f", "a\xc3"}, to_err, invalid_utf8},
      {{"--filename=\xff"}, to_err, invalid_utf8},
      {{"-f\xff"}, to_err, invalid_utf8},
      {{"-d", "\xed\xa0\x80"}, to_err, invalid_utf8},
      {{"--\xff"}, to_err, invalid_utf8},
      {{"--fil\xff"
        "e=x"},
       to_err,
       invalid_utf8},
      {{"-f", "\xff", "word"}, to_err, invalid_utf8},
      {{"-s\xff"}, to_err, unexpected("-\xef\xbf\xbd")},
      {{"-s\xff"
        "ab"},
       to_err,
       unexpected("-\xef\xbf\xbd"
                  "ab")},
      {{"\xff"}, to_err, unexpected("\xef\xbf\xbd")},
      {{"--", "\xff"}, to_err, unexpected("\xef\xbf\xbd")},
  };
  for (const auto& c : cases) {
    const ParseOutcome outcome = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<Screen>(outcome)) << printable(c.words);
    const Screen& screen = std::get<Screen>(outcome);
    EXPECT_EQ(screen.stream, c.stream) << printable(c.words);
    // Help and version end with status 0, and errors with status 2.
    EXPECT_EQ(screen.status, c.stream == to_out ? 0 : 2) << printable(c.words);
    EXPECT_EQ(screen.text, c.text) << printable(c.words);
  }
}

// Usage lines take the name from how the program was called, in the general form as well as in the
// one that lists options.
TEST(CliParse, ProgramNameComesFromTheLastPathComponent) {
  const Screen help = std::get<Screen>(parse({"-h"}, {}, "./bin/conv"));
  EXPECT_NE(help.text.find("\nUsage: conv [OPTIONS]\n"), std::string::npos) << help.text;
  EXPECT_EQ(std::get<Screen>(parse({"--bogus"}, {}, "./bin/conv")).text,
            unexpected("--bogus", "Usage: conv [OPTIONS]"));
  EXPECT_EQ(
      std::get<Screen>(parse({"-s", "--fil"}, {}, "/opt/x/conv")).text,
      error_text("unexpected argument '--fil' found", "Usage: conv -s --filename <FILE_DATA>", "--filename"));
  EXPECT_EQ(std::get<Screen>(parse({"-V"}, {}, "./bin/conv")).text, version_text);
  EXPECT_EQ(std::get<Screen>(parse({"-h"}, {}, "./bin/orvin_csv")).text, help_text);
  // One bad byte anywhere in the path discards the whole of it: although the last component is a
  // valid "conv", the usage line falls back to orvin_csv.
  EXPECT_EQ(std::get<Screen>(parse({"-h"}, {}, "/tmp/\xff/conv")).text, help_text);
}

// A trailing slash or "/." is ignored, so "bin/conv/" still gives "conv". A path without a normal
// last component, such as "/" or "bin/..", gives the fallback, as do an empty, missing or badly
// encoded one.
TEST(CliProgramName, Table) {
  const struct {
    std::optional<std::string> argv0;
    std::string expected;
  } cases[] = {
      {"orvin_csv", "orvin_csv"},
      {"./bin/orvin_csv", "orvin_csv"},
      {"/usr/local/bin/conv", "conv"},
      {"bin/conv/", "conv"},
      {"bin//conv/.", "conv"},
      {"d\xc3\xbcr/pr\xc3\xb6g", "pr\xc3\xb6g"},
      {"", "fallback"},
      {"/", "fallback"},
      {".", "fallback"},
      {"..", "fallback"},
      {"bin/..", "fallback"},
      {"conv\xff", "fallback"},
      {std::nullopt, "fallback"},
  };
  for (const auto& c : cases) {
    // The view points into the string held by the table row, which outlives the call.
    const auto argv0 = c.argv0 ? std::optional<std::string_view>(*c.argv0) : std::nullopt;
    EXPECT_EQ(program_name(argv0, "fallback"), c.expected) << c.argv0.value_or("(none)");
  }
}

// The score is the mean of three shares: matched letters in the first word, matched letters in the
// second, and matches that are in order. A suggestion needs a score above 0.7, so the values close
// to that limit matter most.
TEST(CliJaro, ScoresAndSuggestions) {
  // All four letters match in order: (4/4 + 4/8 + 4/4) / 3 = 0.8333.
  EXPECT_NEAR(jaro_similarity("file", "filename"), 0.8333, 1e-4);
  EXPECT_NEAR(jaro_similarity("dir", "directory"), 0.7778, 1e-4);
  // Five letters match: v, e, r, o, s here against v, e, r, s, o there. The two out of order make
  // one transposition, hence (5/7 + 5/7 + 4/5) / 3 = 0.7429.
  EXPECT_NEAR(jaro_similarity("verbose", "version"), 0.7429, 1e-4);
  EXPECT_NEAR(jaro_similarity("dirs", "directory"), 0.6944, 1e-4);
  EXPECT_NEAR(jaro_similarity("martha", "marhta"), 0.9444, 1e-4);
  // Three out-of-order matches count as one transposition (the integer half):
  // (1 + 4/9 + 3/4) / 3, above 0.7; a real half would give 0.690.
  EXPECT_NEAR(jaro_similarity("dcie", "directory"), 0.7315, 1e-4);
  // Matches count only within half the longer length less one: "owhs" has
  // two letters of "show" in reach, "rectdiory" all nine but "d" and "i" far.
  EXPECT_NEAR(jaro_similarity("owhs", "show"), 0.5, 1e-4);
  // Seven letters match in order: (7/9 + 7/9 + 7/7) / 3 = 0.8519.
  EXPECT_NEAR(jaro_similarity("rectdiory", "directory"), 0.8519, 1e-4);
  // The formula would divide by zero for empty words or when nothing matches, so these results are
  // settled separately: two empty words are equal and score 1, the other two pairs score 0.
  EXPECT_EQ(jaro_similarity("", ""), 1.0);
  EXPECT_EQ(jaro_similarity("", "help"), 0.0);
  EXPECT_EQ(jaro_similarity("xyz", "help"), 0.0);
  // The two bytes of é count as one letter. Counted as bytes, the word would be five long and
  // score lower than "hxlp".
  EXPECT_EQ(jaro_similarity("h\xc3\xa9lp", "help"), jaro_similarity("hxlp", "help"));

  // The same words are now looked up in the real option table. "verbose" at 0.7429 is close enough
  // to "version", while "dirs" at 0.6944 against "directory" falls short.
  const Command command = Cli::command();
  EXPECT_EQ(similar_long_name(command, "file"), "filename");
  EXPECT_EQ(similar_long_name(command, "filenam"), "filename");
  EXPECT_EQ(similar_long_name(command, "dir"), "directory");
  EXPECT_EQ(similar_long_name(command, "dcie"), "directory");
  EXPECT_EQ(similar_long_name(command, "owhs"), std::nullopt);
  EXPECT_EQ(similar_long_name(command, "verbose"), "version");
  EXPECT_EQ(similar_long_name(command, "dirs"), std::nullopt);
  // The show option has only a short letter, so its id is not offered even when typed exactly.
  EXPECT_EQ(similar_long_name(command, "show"), std::nullopt);
  EXPECT_EQ(similar_long_name(command, "bogus"), std::nullopt);
  EXPECT_EQ(similar_long_name(command, ""), std::nullopt);
}

TEST(CliJaro, ScoresAreExactFractions) {
  // 7 of 10 and 7 of 9 code points match, none transposed: (7/10 + 7/9 +
  // 7/7) / 3 is 0.7 exactly, which a sum of doubles puts a little above.
  for (const std::string_view word : {"versecttry", "virsiotory"}) {
    const JaroScore score = jaro_score(word, "directory");
    // Multiplying crosswise tests for 7/10 without any division, and it holds whether or not the
    // fraction is reduced.
    EXPECT_EQ(score.numerator * 10, score.denominator * 7) << word;
    EXPECT_FALSE(score.above_tenths(7)) << word;
    EXPECT_TRUE(score.above_tenths(6)) << word;
  }
  EXPECT_TRUE(jaro_score("dir", "directory").above_tenths(7));
  EXPECT_FALSE(jaro_score("dirs", "directory").above_tenths(7));
  // Scores are ordered by the value of the fraction, here 0.6944 below 0.7778. The next line
  // requires the order to be strict: equal scores are not less than each other.
  EXPECT_TRUE(jaro_score("dirs", "directory") < jaro_score("dir", "directory"));
  EXPECT_FALSE(jaro_score("dir", "directory") < jaro_score("dir", "directory"));
  // Comparing numerator with denominator states a score of 1 without fixing which numbers
  // represent it.
  EXPECT_EQ(jaro_score("", "").numerator, jaro_score("", "").denominator);
  EXPECT_EQ(jaro_score("", "help").numerator, 0u);
}

// "abc" scores (3/3 + 3/4 + 3/3) / 3 = 0.9167 against both names, so only their position in the
// table can decide.
TEST(CliJaro, LaterNameWinsATie) {
  Command command;
  command.options = {{"one", std::nullopt, "abcx", std::nullopt, "", OptionAction::set_flag},
                     {"two", std::nullopt, "abcy", std::nullopt, "", OptionAction::set_flag}};
  EXPECT_EQ(similar_long_name(command, "abc"), "abcy");
  // Swapping the options must swap the answer, which rules out a choice by spelling.
  std::swap(command.options[0], command.options[1]);
  EXPECT_EQ(similar_long_name(command, "abc"), "abcx");
}

TEST(CliCommand, Definition) {
  const Command command = Cli::command();
  EXPECT_EQ(command.name, "orvin_csv");
  EXPECT_EQ(command.version, "0.1.0");
  EXPECT_EQ(command.long_about, std::nullopt);
  EXPECT_EQ(command.group_id, "Cli");
  // Has to be an ASSERT: the lines below index the options, and a shorter table would be read out
  // of bounds.
  ASSERT_EQ(command.options.size(), 5U);
  const std::vector<std::string> ids = {"filename", "directory", "show", "help", "version"};
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(command.options[i].id, ids[i]);
  // The file types in the help text come from the decoding module, so a change to its list reaches
  // the help without a second edit.
  EXPECT_EQ(command.options[0].help,
            "file with ORVIN ZUV data (" + std::string(orvin_data::support_dtypes) + ")");
  EXPECT_EQ(command.options[2].long_name, std::nullopt);
  // The text is wider than the line width of 100 that the layout cases below work with, yet the
  // help prints it unbroken on one line.
  EXPECT_EQ(text_width(command.about), 114U);
}

// Compares the computed help with the stored screen, so a change to the option table needs the
// matching change in the stored text.
TEST(CliScreens, HelpScreenIsComputedFromTheTable) {
  EXPECT_EQ(help_screen(Cli::command(), "orvin_csv").render(Colour::off), help_text);
  EXPECT_EQ(version_line(Cli::command()), version_text);
  const Command command = Cli::command();
  // Listed in table order, since the loop pairs them by index. The long name is preferred over the
  // letter, a value name is appended, and -s appears as a letter because it has no long name.
  const std::vector<std::string> forms = {"--filename <FILE_DATA>", "--directory <DIRECTORY_DATA>", "-s",
                                          "--help", "--version"};
  for (std::size_t i = 0; i < forms.size(); ++i) EXPECT_EQ(display_form(command.options[i]), forms[i]);
}

// The action follows from the value name: an option takes a value exactly when one is given. The
// id is the same for each option made here, so tests that need distinct ids must build their
// options themselves.
OptionDef flag(std::optional<char32_t> short_name, std::optional<std::string> long_name,
               std::optional<std::string> value_name, std::string help) {
  const OptionAction action = value_name ? OptionAction::take_value : OptionAction::set_flag;
  return {"id", short_name, std::move(long_name), std::move(value_name), std::move(help), action};
}

// L is the width of the widest option form and T = L + 8 the column where help texts start. For a
// long name of 30 letters L is 32 with its dashes, and 2 + 4 + 32 + 2 = 40. Help texts move to
// their own lines, indented by 10, if T is above 40 but within the line width of 100 and some text
// is longer than the 100 - T columns left. At T = 41 that means 60 letters move and 59 stay; one
// text that is too long moves the short ones as well.
TEST(CliScreens, HelpLayoutRules) {
  const struct {
    const char* name;
    std::vector<OptionDef> options;
    std::string listing;  // the lines after "Options:\n"
  } cases[] = {
      {"short-only option with a value: L + 6",
       {flag(U'x', std::nullopt, "N", "x help"), flag(U'y', "yy", std::nullopt, "y help")},
       "  -x <N>      x help\n"
       "  -y, --yy    y help\n"},
      {"L is never less than 2", {flag(U'x', std::nullopt, std::nullopt, "x help")}, "  -x      x help\n"},
      {"T = L + 8 = 40 is not more than 40 %: help stays on the line",
       {flag(U'a', std::string(32, 'a').substr(2), std::nullopt, std::string(70, 'h'))},
       "  -a, --" + std::string(30, 'a') + "  " + std::string(70, 'h') + "\n"},
      {"T = 41 and a help text longer than 59: every help text on its own line",
       {flag(U'a', std::string(31, 'a'), std::nullopt, std::string(60, 'h')),
        flag(U'b', std::nullopt, std::nullopt, "b help")},
       "  -a, --" + std::string(31, 'a') + "\n          " + std::string(60, 'h') +
           "\n"
           "  -b\n"
           "          b help\n"},
      {"T = 41 and help texts that fit: stays on the line",
       {flag(U'a', std::string(31, 'a'), std::nullopt, std::string(59, 'h'))},
       "  -a, --" + std::string(31, 'a') + "  " + std::string(59, 'h') + "\n"},
      {"T above the line width: stays on the line",
       {flag(U'a', std::string(91, 'a'), std::nullopt, std::string(30, 'h'))},
       "  -a, --" + std::string(91, 'a') + "  " + std::string(30, 'h') + "\n"},
      {"widths count code points",
       {flag(U'\u00e9', "\u00e9\u00e9", std::nullopt, "e help"), flag(U'b', "bbbb", std::nullopt, "b help")},
       "  -\u00e9, --\u00e9\u00e9    e help\n"
       "  -b, --bbbb  b help\n"},
  };
  for (const auto& c : cases) {
    // A fresh command holds just the options of the case. No help or version entry is expected in
    // the listing, because those belong to the program's own table and are not added by the
    // layout.
    Command command;
    command.about = "About.";
    command.options = c.options;
    EXPECT_EQ(help_screen(command, "prog").render(Colour::off),
              "About.\n\nUsage: prog [OPTIONS]\n\nOptions:\n" + c.listing)
        << c.name;
  }
}

// Without an about text its blank line goes too, so the screen does not open with empty lines.
TEST(CliScreens, HelpWithoutAboutStartsWithTheUsageLine) {
  Command command;
  command.options = {flag(U'x', std::nullopt, std::nullopt, "x help")};
  EXPECT_EQ(help_screen(command, "prog").render(Colour::off),
            "Usage: prog [OPTIONS]\n\nOptions:\n  -x      x help\n");
}

TEST(CliScreens, LongAboutReplacesAboutWhenSet) {
  Command command;
  command.about = "Short.";
  command.long_about = "Long.";
  command.options = {flag(U'x', std::nullopt, std::nullopt, "x help")};
  EXPECT_TRUE(help_screen(command, "prog").render(Colour::off).starts_with("Long.\n\nUsage:"));
}

// Escape sequences by role, as they appear in coloured screens.
const std::string bold = "\x1b[1m";
// Two separate sequences in this order. The screens are compared byte for byte, so a merged
// sequence with the same look would fail.
const std::string bold_underline = "\x1b[1m\x1b[4m";
const std::string bold_red = "\x1b[1m\x1b[31m";
const std::string green = "\x1b[32m";
const std::string yellow = "\x1b[33m";
const std::string reset = "\x1b[0m";

// Marks literal words the user can type, such as option names and the program name. Value names
// like <FILE_DATA> stay outside the styling in usage and help.
std::string em(const std::string& text) {
  return bold + text + reset;
}
// Marks the part of the input an error is about. For a missing value this covers the whole form,
// including the value name.
std::string offending(const std::string& text) {
  return yellow + text + reset;
}
// The colon belongs to the styled part, but the space after it does not.
const std::string coloured_error = bold_red + "error:" + reset + " ";
// Stops after the program name, because what follows differs between plain [OPTIONS] and a list of
// styled options. It needs em and the sequences above to be initialised first.
const std::string coloured_usage = bold_underline + "Usage:" + reset + " " + em("orvin_csv");
const std::string coloured_closing = "\n\nFor more information, try '" + em("--help") + "'.\n";

// Forcing colour through the environment gives styled screens without a terminal. The version line
// has no styled part and so stays the same as without colour.
TEST(CliScreens, ColouredForms) {
  ScreenEnvironment forced;
  forced.clicolor_force = "1";
  const struct {
    std::vector<std::string> words;
    std::string text;
  } cases[] = {
      {{"-h"},
       "The parser for converting data from the ORVIN ZUV control channels into the CSV format (see files in "
       "orvin.tar.gz)\n\n" +
           coloured_usage + " [OPTIONS]\n\n" + bold_underline + "Options:" + reset + "\n  " + em("-f") +
           ", " + em("--filename") +
           " <FILE_DATA>        file with ORVIN ZUV data (.data01.orvin01(02), data02.orvin01(02), "
           "data06.orvin01(02))\n  " +
           em("-d") + ", " + em("--directory") + " <DIRECTORY_DATA>  directory with ORVIN ZUV data\n  " +
           em("-s") + "                                show data in console\n  " + em("-h") + ", " +
           em("--help") + "                        Print help\n  " + em("-V") + ", " + em("--version") +
           "                     Print version\n"},
      {{"-V"}, version_text},
      {{"-s", "--filenam"},
       coloured_error + "unexpected argument '" + offending("--filenam") + "' found\n\n  " + green +
           "tip:" + reset + " a similar argument exists: '" + green + "--filename" + reset + "'\n\n" +
           coloured_usage + " " + em("-s") + " " + em("--filename") + " <FILE_DATA>" + coloured_closing},
      {{"-sx"},
       coloured_error + "unexpected argument '" + offending("-x") + "' found\n\n" + coloured_usage +
           " [OPTIONS]" + coloured_closing},
      {{"-f"},
       coloured_error + "a value is required for '" + offending("--filename <FILE_DATA>") +
           "' but none was supplied" + coloured_closing},
      {{"-s", "-s"},
       coloured_error + "the argument '" + offending("-s") + "' cannot be used multiple times\n\n" +
           coloured_usage + " [OPTIONS]" + coloured_closing},
      {{"-d", "x", "--help=y"},
       coloured_error + "unexpected value '" + offending("y") + "' for '" + em("--help") +
           "' found; no more were expected\n\n" + coloured_usage + " " + em("--directory") +
           " <DIRECTORY_DATA> " + em("--help") + coloured_closing},
      {{"-f", "\xff"},
       coloured_error + "invalid UTF-8 was detected in one or more arguments\n\n" + coloured_usage +
           " [OPTIONS]" + coloured_closing},
  };
  for (const auto& c : cases) {
    const ParseOutcome outcome = parse(c.words, forced);
    ASSERT_TRUE(std::holds_alternative<Screen>(outcome)) << printable(c.words);
    EXPECT_EQ(std::get<Screen>(outcome).text, c.text) << printable(c.words);
  }
}

// Help goes to standard output and errors to standard error, and the two can be redirected
// separately. With only one of them a terminal, just the screen for that stream may contain escape
// sequences.
TEST(CliScreens, ColourIsDecidedForTheScreensOwnStream) {
  ScreenEnvironment env;
  env.term = "xterm";
  env.stdout_is_terminal = true;
  env.stderr_is_terminal = false;
  EXPECT_NE(std::get<Screen>(parse({"-h"}, env)).text.find('\x1b'), std::string::npos);
  EXPECT_EQ(std::get<Screen>(parse({"--bogus"}, env)).text, unexpected("--bogus"));
  env.stdout_is_terminal = false;
  env.stderr_is_terminal = true;
  EXPECT_EQ(std::get<Screen>(parse({"-h"}, env)).text, help_text);
  EXPECT_NE(std::get<Screen>(parse({"--bogus"}, env)).text.find('\x1b'), std::string::npos);
}

// The rows fix the order of the rules. A non-empty no_color turns colour off, even against
// clicolor_force. Next, a non-empty clicolor_force turns it on without a terminal, and "0" counts
// as non-empty. Then clicolor "0" or the lack of a terminal turns it off. On a terminal, one of
// three things is enough: clicolor set, ci set, even if empty, or a term other than "dumb". An
// unset term alone gives no colour, but an empty one does.
TEST(CliColour, DecisionRules) {
  using Var = std::optional<std::string>;
  const struct {
    Var no_color, clicolor_force, clicolor, term, ci;
    bool terminal;
    bool expected;
  } cases[] = {
      // no_color clicolor_force clicolor term ci terminal -> on
      {{}, {}, {}, {}, {}, false, false},     {{}, {}, {}, {}, {}, true, false},
      {{}, {}, {}, "xterm", {}, true, true},  {{}, {}, {}, "xterm", {}, false, false},
      {{}, {}, {}, "", {}, true, true},       {{}, {}, {}, "dumb", {}, true, false},
      {{}, {}, "", "dumb", {}, true, true},   {{}, {}, "1", {}, {}, true, true},
      {{}, {}, {}, "dumb", "", true, true},   {{}, {}, {}, {}, "true", true, true},
      {{}, {}, {}, {}, "true", false, false}, {{}, {}, "0", "xterm", "1", true, false},
      {{}, "1", "0", {}, {}, false, true},    {{}, "0", {}, {}, {}, false, true},
      {{}, "", {}, {}, {}, false, false},     {"1", "1", {}, "xterm", {}, true, false},
      {"", {}, {}, "xterm", {}, true, true},  {"", "1", {}, {}, {}, false, true},
  };
  int row = 0;
  for (const auto& c : cases) {
    // The fields are filled by position, with the two terminal flags last. The other stream gets
    // the opposite flag, so a decision that looked at the wrong stream would show up in the rows
    // that depend on the terminal.
    ScreenEnvironment env{c.no_color, c.clicolor_force, c.clicolor, c.term, c.ci, c.terminal, !c.terminal};
    EXPECT_EQ(colour_enabled(env, Screen::Stream::out), c.expected) << "row " << row;
    env.stdout_is_terminal = !c.terminal;
    env.stderr_is_terminal = c.terminal;
    EXPECT_EQ(colour_enabled(env, Screen::Stream::err), c.expected) << "row " << row;
    ++row;
  }
}

// Removes colour sequences, which run from the escape character to the next 'm': "\x1b[1m-s\x1b[0m
// x" becomes "-s x".
std::string strip_escapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      // Leaves the index on the 'm' itself; the loop's increment then steps past it.
      i = text.find('m', i);
      continue;
    }
    out += text[i];
  }
  return out;
}

// Every list of up to three words from a set that exercises each rule keeps
// the parser's contract: one outcome, the right stream and status, valid
// UTF-8 texts, and coloured screens that differ only by escape sequences.
TEST(CliParse, InvariantsOverWordCombinations) {
  // The words are chosen to meet in awkward ways: options waiting for a value, attached and empty
  // values, "--", bare words, bad bytes and near misses of long names.
  const std::vector<std::string> words = {
      "-f", "-d",  "-s",  "-h",      "-V",  "--filename", "--file=a", "--help=",     "--", "-",        "a",
      "",   "-sf", "-fs", "--bogus", "-sx", "\xff",       "-f\xff",   "--filename=", "=",  "--verbose"};
  ScreenEnvironment forced;
  forced.clicolor_force = "1";
  std::size_t checked = 0;
  std::vector<std::string> list;
  // Reads the list through a reference, so the loops must assign it before each call. A failed
  // ASSERT leaves only this lambda: the sweep goes on with the next list, but the counter is not
  // raised.
  const auto check = [&] {
    const ParseOutcome plain = parse(list);
    const ParseOutcome coloured = parse(list, forced);
    // Colour may not change the kind of outcome. This also guarantees that the later
    // std::get<Screen> on the coloured outcome cannot throw.
    ASSERT_EQ(plain.index(), coloured.index()) << printable(list);
    if (const Cli* cli = std::get_if<Cli>(&plain)) {
      // A path that was not given passes; the test for presence also keeps the empty optional from
      // being dereferenced.
      EXPECT_TRUE(!cli->filename || orvin_sys::is_valid_utf8(*cli->filename)) << printable(list);
      EXPECT_TRUE(!cli->directory || orvin_sys::is_valid_utf8(*cli->directory)) << printable(list);
    } else {
      const Screen& screen = std::get<Screen>(plain);
      EXPECT_TRUE(orvin_sys::is_valid_utf8(screen.text)) << printable(list);
      EXPECT_TRUE(screen.text.ends_with("\n")) << printable(list);
      EXPECT_EQ(screen.text.find('\x1b'), std::string::npos) << printable(list);
      if (screen.stream == Screen::Stream::out) {
        EXPECT_EQ(screen.status, 0) << printable(list);
        // No other text may reach standard output, whatever the mix of words.
        EXPECT_TRUE(screen.text == help_text || screen.text == version_text) << printable(list);
      } else {
        EXPECT_EQ(screen.status, 2) << printable(list);
        EXPECT_TRUE(screen.text.starts_with("error: ")) << printable(list);
        EXPECT_TRUE(screen.text.ends_with("\n\nFor more information, try '--help'.\n")) << printable(list);
      }
      const Screen& styled = std::get<Screen>(coloured);
      EXPECT_EQ(styled.stream, screen.stream);
      EXPECT_EQ(styled.status, screen.status);
      EXPECT_EQ(strip_escapes(styled.text), screen.text) << printable(list);
    }
    ++checked;
  };
  for (const auto& a : words) {
    list = {a};
    check();
    for (const auto& b : words) {
      list = {a, b};
      check();
      for (const auto& c : words) {
        list = {a, b, c};
        check();
      }
    }
  }
  // Proves that no list was skipped or left early. With 21 words there are 21 lists of one word,
  // 441 of two and 9261 of three: 21 * (1 + 21 * 22) = 9723.
  EXPECT_EQ(checked, words.size() * (1 + words.size() * (1 + words.size())));
}

}  // namespace
}  // namespace orvin_cli
