// The manual page doc/orvin_csv.1 against the program: its option list is the
// help screen's, its header names the program's version and its EXIT STATUS
// section lists the statuses the program uses.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command.hpp"
#include "driver/driver.hpp"
#include "driver/output.hpp"
#include "support/process.hpp"

namespace {

const std::string manual_page_path = std::string(ORVIN_SOURCE_DIR) + "/doc/orvin_csv.1";

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// The lines of the section that `.SH TITLE` opens, up to the next `.SH`.
std::vector<std::string> section(const std::vector<std::string>& page, std::string_view title) {
  std::vector<std::string> body;
  bool inside = false;
  for (const auto& line : page) {
    if (line.starts_with(".SH ")) {
      inside = std::string_view(line).substr(4) == title;
      continue;
    }
    if (inside) body.push_back(line);
  }
  return body;
}

// Roff text to plain text: font changes dropped, "\-" to "-".
std::string plain(std::string_view roff) {
  std::string text;
  for (std::size_t i = 0; i < roff.size(); ++i) {
    if (roff[i] == '\\' && i + 1 < roff.size()) {
      if (roff[i + 1] == 'f' && i + 2 < roff.size()) {
        i += 2;
        continue;
      }
      if (roff[i + 1] == '-') {
        text += '-';
        ++i;
        continue;
      }
    }
    text += roff[i];
  }
  return text;
}

struct OptionEntry {
  std::string forms;  // "-f, --filename FILE_DATA"
  std::string help;

  friend bool operator==(const OptionEntry&, const OptionEntry&) = default;
};

void PrintTo(const OptionEntry& entry, std::ostream* os) {
  *os << '{' << entry.forms << " | " << entry.help << '}';
}

// Each `.TP` of the OPTIONS section: the tag line, then the help text line.
std::vector<OptionEntry> manual_page_options(const std::vector<std::string>& page) {
  const auto body = section(page, "OPTIONS");
  std::vector<OptionEntry> entries;
  for (std::size_t i = 0; i + 2 < body.size(); ++i) {
    if (body[i] == ".TP") entries.push_back({plain(body[i + 1]), plain(body[i + 2])});
  }
  return entries;
}

// The option lines of a help screen: two spaces, the forms, a run of spaces,
// the help text. Value names lose their angle brackets, as the manual page
// sets them in italics instead.
std::vector<OptionEntry> help_screen_options(std::string_view screen) {
  std::vector<OptionEntry> entries;
  bool inside = false;
  for (const auto& line : lines_of(screen)) {
    if (line == "Options:") {
      inside = true;
      continue;
    }
    if (!inside || !line.starts_with("  -")) continue;
    const auto gap = line.find("  ", 2);
    const auto help = line.find_first_not_of(' ', gap);
    if (gap == std::string::npos || help == std::string::npos) continue;
    std::string forms;
    for (const char c : line.substr(2, gap - 2)) {
      if (c != '<' && c != '>') forms += c;
    }
    entries.push_back({forms, line.substr(help)});
  }
  return entries;
}

TEST(ManualPage, OptionListIsTheHelpScreens) {
  const auto page = lines_of(orvin_test::read_file(manual_page_path));
  ASSERT_FALSE(page.empty()) << manual_page_path;

  const auto help = orvin_test::run({"--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  const auto& screen = help.out;
  const auto expected = help_screen_options(screen);
  ASSERT_EQ(expected.size(), 5u) << screen;
  EXPECT_EQ(manual_page_options(page), expected);
}

TEST(ManualPage, HeaderNamesTheVersion) {
  const auto page = lines_of(orvin_test::read_file(manual_page_path));
  std::string header;
  for (const auto& line : page) {
    if (line.starts_with(".TH ")) header = line;
  }
  EXPECT_TRUE(header.starts_with(".TH ORVIN_CSV 1 ")) << header;
  EXPECT_NE(header.find("\"orvin_csv " ORVIN_VERSION "\""), std::string::npos) << header;
}

TEST(ManualPage, ExitStatusListsTheProgramsStatuses) {
  const auto body = section(lines_of(orvin_test::read_file(manual_page_path)), "EXIT STATUS");
  std::vector<std::string> listed;
  for (std::size_t i = 0; i + 1 < body.size(); ++i) {
    if (body[i] == ".TP" && body[i + 1].starts_with(".B ")) listed.push_back(body[i + 1].substr(3));
  }
  const std::vector<std::string> expected = {
      std::to_string(orvin_driver::exit_success), std::to_string(orvin_driver::exit_failure),
      std::to_string(orvin_cli::usage_error_status), std::to_string(orvin_output::write_failure_status)};
  EXPECT_EQ(listed, expected);
}

}  // namespace
