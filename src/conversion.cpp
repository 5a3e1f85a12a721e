#include "conversion.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <vector>

#include "channels.hpp"
#include "csv_store.hpp"
#include "decode_queue.hpp"
#include "decoding.hpp"
#include "output.hpp"
#include "parallel.hpp"
#include "patterns.hpp"
#include "walk.hpp"

namespace orvin_data {

namespace {

constexpr std::size_t row_count = patterns_fnames_csv_data.size();
constexpr std::size_t show_chunk = std::size_t{64} << 10;

// The new data lines of one row, gathered during the walk.
struct RowLines {
  std::vector<std::string_view> lines;  // into Gathered::texts
  std::optional<std::string> failure;   // the first data file that failed, in walk order
  bool found = false;                   // some entry matched the row's pattern
};

struct Gathered {
  std::array<RowLines, row_count> rows;
  std::deque<std::string> texts;  // the decoded lines, back to back
};

std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Prints the row's table in chunks of whole lines; `runs` are runs of lines
// as in MergedBody.
void show_table(std::string_view title, std::span<const std::string_view> runs) {
  std::string chunk;
  chunk.reserve(show_chunk + 256);
  chunk += title;
  chunk += "\ntimestamp_sec\ttimestamp\tch1\tch2\tch3\tch4\tch5\tch6\n";
  for (const std::string_view run : runs) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t newline = run.find('\n', start);
      const std::string_view line = run.substr(start, newline - start);
      const std::size_t from = chunk.size();
      chunk += line;
      std::replace(chunk.begin() + static_cast<std::ptrdiff_t>(from), chunk.end(), ';', '\t');
      chunk += '\n';
      if (chunk.size() >= show_chunk) {
        orvin_output::print_lines(chunk);
        chunk.clear();
      }
      if (newline == std::string_view::npos) break;
      start = newline + 1;
    }
  }
  if (!chunk.empty()) orvin_output::print_lines(chunk);
}

// The row's lines after the merge: by the fast merge into the file's text
// where the file has the form this program writes, else by splitting and
// sorting. `fresh` must be sorted and without repeats.
MergedBody merge_row(std::string_view text, std::vector<std::string_view>& fresh) {
  if (auto merged = merge_into_text(text, fresh, part_count(text.size()))) return std::move(*merged);
  MergedBody merged;
  const bool joined = split_lines(text, merged.runs);
  const bool exact_header = !merged.runs.empty() && merged.runs.front() == csv_header;
  // The first line is dropped only when it is the header: any other first
  // line is a stored data line.
  if (!merged.runs.empty() && is_header_line(merged.runs.front())) merged.runs.erase(merged.runs.begin());
  const bool same_lines = merge_lines(merged.runs, fresh);
  merged.unchanged = joined && exact_header && same_lines;
  return merged;
}

// Walks `directory` once and decodes, for every row, the entries whose name
// matches the row's pattern. The files are decoded on worker threads, but
// taken in walk order: a row keeps the lines before its first failure and
// that failure.
Gathered gather(std::string_view directory, const PatternSet& patterns) {
  static_assert(row_count <= 32);
  Gathered gathered;
  auto& rows = gathered.rows;
  DecodeQueue queue(DecodeQueue::default_workers(), [&](const DecodedFile& file) {
    for (std::size_t index = 0; index < row_count; ++index) {
      if ((file.rows >> index & 1U) == 0) continue;
      RowLines& row = rows[index];
      if (row.failure) continue;
      if (file.ok) {
        row.lines.push_back(file.text);
      } else {
        row.failure = std::string(file.text);
      }
    }
  });
  std::vector<std::size_t> matched;
  walk_tree(directory, [&](const WalkEntry& entry) {
    patterns.match(entry.name, matched);
    if (matched.empty()) return;
    std::uint32_t mask = 0;
    for (const std::size_t index : matched) {
      rows[index].found = true;
      mask |= std::uint32_t{1} << index;
    }
    queue.add(entry, mask);
  });
  queue.finish();
  gathered.texts = queue.take_texts();
  return gathered;
}

// Steps of one row after the walk: read its CSV file, report the row's
// failure if it has one, merge, show, and rewrite the file.
std::expected<void, std::string> store_row(std::size_t index, std::string_view directory,
                                           const PatternSet& patterns, RowLines& row, bool show) {
  const ChannelRow& channel = patterns_fnames_csv_data[index];
  const std::string csv_path(channel.csv_path);
  auto file = read_csv_file(csv_path.c_str());
  if (!file) return std::unexpected(std::move(file.error()));
  if (const auto& error = patterns.error(index)) return std::unexpected(*error);
  if (!row.found) {
    std::string text = "Error searching files for pattern (";
    text += channel.pattern;
    text += "): files not found in directory ";
    text += directory;
    return std::unexpected(std::move(text));
  }
  if (row.failure) return std::unexpected(std::move(*row.failure));

  std::vector<std::string_view> fresh = std::move(row.lines);
  sort_unique(fresh);
  const MergedBody merged = merge_row(file->text, fresh);

  if (show) show_table(channel.title, merged.runs);
  std::string saving = "save csv data to file: ";
  saving += channel.csv_path;
  orvin_output::print_line(saving);

  // A file that would come out byte for byte the same is left alone.
  if (merged.unchanged) return {};
  if (auto written = write_csv_file(csv_path.c_str(), merged.runs, file->permissions); !written) {
    std::string text = "Error write data to csv file ";
    text += channel.csv_path;
    text += ": ";
    text += written.error();
    return std::unexpected(std::move(text));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> parse_data_dir(std::string_view directory, bool show) {
  // A second run waits here for the first; without the folder there is no
  // lock, and the run fails below with the usual texts.
  const std::string folder(store_folder);
  const StoreLock lock(folder.c_str());
  std::array<std::string_view, row_count> patterns{};
  std::array<std::string_view, row_count> csv_names{};
  for (std::size_t i = 0; i < row_count; ++i) {
    patterns[i] = patterns_fnames_csv_data[i].pattern;
    csv_names[i] = file_name(patterns_fnames_csv_data[i].csv_path);
  }
  if (lock.fd() >= 0) remove_stale_temps(lock.fd(), csv_names);

  std::string first = "parse data from directory: ";
  first += directory;
  orvin_output::print_line(first);

  const PatternSet compiled(patterns);
  Gathered gathered = gather(directory, compiled);
  for (std::size_t i = 0; i < row_count; ++i) {
    auto stored = store_row(i, directory, compiled, gathered.rows[i], show);
    if (!stored) return stored;
    gathered.rows[i] = RowLines{};
  }
  return {};
}

}  // namespace orvin_data
