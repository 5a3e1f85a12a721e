// Fuzz target: the CSV store's line splitting, sorting and merging, and the
// rewrite of a CSV file.
//
// Input layout: the text of a CSV file as found on disk, one NUL byte, then
// the new data lines separated by line feeds (no NUL: no new lines).
//
// Invariants, checked against a plain model (std::sort + std::unique over
// std::string copies):
// - split_lines appends the lines of the file as views into it: a line ends
//   at a line feed, a CR directly before it goes with it, a last line without
//   a line feed counts, a final line feed makes no empty line; it reports
//   whether the text is its lines joined by single line feeds;
// - merge_lines leaves exactly the distinct lines of both lists, ascending,
//   and reports true exactly when the kept lines came out unchanged;
// - merge_into_text, whole or cut into stretches, declines the same texts,
//   and where it takes one gives the distinct body lines and fresh lines,
//   ascending, and says unchanged exactly when no fresh line is new;
// - is_strictly_ascending and is_header_line agree with the model;
// - write_csv_file writes the header and the lines joined by line feeds,
//   leaves no temporary file behind, and read_csv_file gives that text back
//   (or "stream did not contain valid UTF-8" when a line is no UTF-8).

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "scratch.hpp"
#include "store/csv_file.hpp"
#include "store/lines.hpp"
#include "store/merge.hpp"
#include "sys/utf8.hpp"

namespace {

std::string csv_path;

std::vector<std::string> pieces(std::string_view text) {
  std::vector<std::string> parts;
  for (;;) {
    const auto at = text.find('\n');
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The lines of a CSV file as read.
std::vector<std::string> model_split(std::string_view text) {
  if (text.empty()) return {};
  std::vector<std::string> lines = pieces(text);
  const bool final_line_feed = text.back() == '\n';
  if (final_line_feed) lines.pop_back();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool ended_by_line_feed = final_line_feed || i + 1 < lines.size();
    if (ended_by_line_feed && !lines[i].empty() && lines[i].back() == '\r') lines[i].pop_back();
  }
  return lines;
}

template <typename Lines>
std::string joined(const Lines& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

bool same(const std::vector<std::string_view>& views, const std::vector<std::string>& strings) {
  return std::equal(views.begin(), views.end(), strings.begin(), strings.end());
}

std::size_t entries_in_scratch() {
  DIR* dir = ::opendir(orvin_fuzz::scratch_path().c_str());
  ORVIN_CHECK(dir != nullptr);
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  csv_path = orvin_fuzz::make_scratch_dir() + "/orvin01_data_T.csv";
  std::atexit([] { ::unlink(csv_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view file_text = input.substr(0, nul);
  std::vector<std::string> fresh_model;
  if (nul != std::string_view::npos) fresh_model = pieces(input.substr(nul + 1));

  // Splitting appends, as views into the text.
  std::vector<std::string_view> lines{"sentinel"};
  const bool exact = orvin_store::split_lines(file_text, lines);
  ORVIN_CHECK(lines.front() == "sentinel");
  lines.erase(lines.begin());
  const std::vector<std::string> lines_model = model_split(file_text);
  ORVIN_CHECK(same(lines, lines_model), file_text);
  ORVIN_CHECK(exact == (joined(lines_model) == file_text), file_text);
  for (const std::string_view line : lines)
    ORVIN_CHECK(line.empty() || (line.data() >= file_text.data() &&
                                 line.data() + line.size() <= file_text.data() + file_text.size()),
                line);

  if (!lines.empty()) {
    const std::string header(orvin_store::csv_header);
    ORVIN_CHECK(orvin_store::is_header_line(lines.front()) ==
                    (lines_model.front() == header || lines_model.front() == header + "\r"),
                lines.front());
  }
  bool ascending = true;
  for (std::size_t i = 1; i < lines_model.size(); ++i)
    ascending = ascending && lines_model[i - 1] < lines_model[i];
  ORVIN_CHECK(orvin_store::is_strictly_ascending(lines) == ascending);

  // Merging against sort + unique of both lists together.
  std::vector<std::string_view> fresh(fresh_model.begin(), fresh_model.end());
  std::vector<std::string_view> merged = lines;
  const bool unchanged = orvin_store::merge_lines(merged, fresh);
  std::vector<std::string> merged_model = lines_model;
  merged_model.insert(merged_model.end(), fresh_model.begin(), fresh_model.end());
  std::sort(merged_model.begin(), merged_model.end());
  merged_model.erase(std::unique(merged_model.begin(), merged_model.end()), merged_model.end());
  ORVIN_CHECK(same(merged, merged_model), joined(merged));
  ORVIN_CHECK(unchanged == (merged_model == lines_model), joined(merged));
  ORVIN_CHECK(orvin_store::is_strictly_ascending(merged));

  // The one-pass merge into the text, in one stretch and in several.
  std::vector<std::string> fresh_sorted = fresh_model;
  std::sort(fresh_sorted.begin(), fresh_sorted.end());
  fresh_sorted.erase(std::unique(fresh_sorted.begin(), fresh_sorted.end()), fresh_sorted.end());
  const std::vector<std::string_view> fresh_views(fresh_sorted.begin(), fresh_sorted.end());
  const auto whole = orvin_store::merge_into_text(file_text, fresh_views);
  const auto cut = orvin_store::merge_into_text(file_text, fresh_views, 2 + size % 7);
  ORVIN_CHECK(whole.has_value() == cut.has_value(), file_text);
  if (whole) {
    std::vector<std::string> body_model(lines_model.begin() + (lines_model.empty() ? 0 : 1),
                                        lines_model.end());
    std::vector<std::string> all = body_model;
    all.insert(all.end(), fresh_sorted.begin(), fresh_sorted.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    ORVIN_CHECK(joined(whole->runs) == joined(all), file_text);
    ORVIN_CHECK(joined(cut->runs) == joined(all), file_text);
    ORVIN_CHECK(whole->unchanged == (!file_text.empty() && all == body_model), file_text);
    ORVIN_CHECK(cut->unchanged == whole->unchanged, file_text);
  }

  // The rewrite, read back.
  const unsigned permissions = size % 2 == 0 ? 0644 : 0600;
  const auto written = orvin_store::write_csv_file(csv_path.c_str(), merged, permissions);
  ORVIN_CHECK(written.has_value(), written.error());
  ORVIN_CHECK(entries_in_scratch() == 1);
  struct stat info {};
  ORVIN_CHECK(::stat(csv_path.c_str(), &info) == 0 && (info.st_mode & 07777) == permissions);
  std::string expected(orvin_store::csv_header);
  for (const auto& line : merged_model) {
    expected += '\n';
    expected += line;
  }
  const auto read = orvin_store::read_csv_file(csv_path.c_str());
  if (orvin_sys::is_valid_utf8(expected)) {
    ORVIN_CHECK(read.has_value(), read.error());
    ORVIN_CHECK(read->text == expected, read->text);
    ORVIN_CHECK(read->attributes.mode == permissions);
  } else {
    ORVIN_CHECK(!read.has_value() && read.error() == "stream did not contain valid UTF-8");
  }
  return 0;
}
