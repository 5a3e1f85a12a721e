#include "conversion/conversion.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <vector>

#include "conversion/channels.hpp"
#include "conversion/decode_queue.hpp"
#include "conversion/progress.hpp"
#include "conversion/reporter.hpp"
#include "discovery/patterns.hpp"
#include "discovery/walk.hpp"
#include "store/csv_file.hpp"
#include "store/lines.hpp"
#include "store/lock.hpp"
#include "store/temporaries.hpp"
#include "sys/failure.hpp"

namespace orvin_data {

namespace {

constexpr std::size_t row_count = patterns_fnames_csv_data.size();

// The new data lines of one row, gathered during the walk.
struct RowLines {
  std::vector<std::string_view> lines;  // into Gathered::texts
  std::optional<std::string> failure;   // the first data file that failed, in walk order
  bool found = false;                   // some entry matched the row's pattern
};

struct Gathered {
  std::array<RowLines, row_count> rows;
  std::deque<std::string> texts;  // the decoded lines, back to back
  RunProgress progress{RunProgress::Stage::walking, 0, 0, {}};
};

// Progress goes to the reporter once every so many data files: often enough
// for a line redrawn a few times a second, rare enough to cost nothing.
constexpr std::size_t progress_every = 64;

// Walks `directory` once and decodes, for every row, the entries whose name
// matches the row's pattern. The files are decoded on worker threads, but
// taken in walk order: a row keeps the lines before its first failure and
// that failure.
Gathered gather(std::string_view directory, const PatternSet& patterns, Reporter& reporter) {
  static_assert(row_count <= 32);
  Gathered gathered;
  auto& rows = gathered.rows;
  RunProgress& progress = gathered.progress;
  DecodeQueue queue(DecodeQueue::default_workers(), [&](const DecodedFile& file) {
    if (++progress.decoded % progress_every == 0) reporter.progress(progress);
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
    if (++progress.found % progress_every == 0) reporter.progress(progress);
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
                                           const PatternSet& patterns, RowLines& row, bool show,
                                           Reporter& reporter, RunProgress& progress) {
  const ChannelRow& channel = patterns_fnames_csv_data[index];
  progress.stage = RunProgress::Stage::storing;
  progress.csv_path = channel.csv_path;
  reporter.progress(progress);
  const std::string csv_path(channel.csv_path);
  auto file = orvin_store::read_csv_file(csv_path.c_str());
  if (!file) return std::unexpected(std::move(file.error()));
  if (const auto& error = patterns.error(index)) return std::unexpected(*error);
  if (!row.found) {
    return orvin_sys::fail({"Error searching files for pattern (", channel.pattern,
                            "): files not found in directory ", directory});
  }
  if (row.failure) return std::unexpected(std::move(*row.failure));

  std::vector<std::string_view> fresh = std::move(row.lines);
  orvin_store::MergedBody merged = orvin_store::merge_row(file->text, fresh);

  if (show) reporter.table(channel.title, merged.runs);
  reporter.saving(channel.csv_path);

  // A file that would come out byte for byte the same is left alone (its
  // folder is only synced).
  if (auto written = orvin_store::write_csv_file(csv_path.c_str(), *file, merged, fresh); !written)
    return orvin_sys::fail({"Error write data to csv file ", channel.csv_path, ": ", written.error()});
  return {};
}

}  // namespace

std::expected<void, std::string> parse_data_dir(std::string_view directory, bool show) {
  ConsoleReporter console;
  if (!is_terminal(STDERR_FILENO)) return parse_data_dir(directory, show, console);
  TerminalProgress progress(console, STDERR_FILENO);
  return parse_data_dir(directory, show, progress);
}

std::expected<void, std::string> parse_data_dir(std::string_view directory, bool show, Reporter& reporter) {
  // A second run waits here for the first; without the folder there is no
  // lock, and the run fails below with the usual texts.
  const std::string folder(store_folder);
  const orvin_store::StoreLock lock(folder.c_str());
  std::array<std::string_view, row_count> patterns{};
  std::array<std::string_view, row_count> csv_paths{};
  for (std::size_t i = 0; i < row_count; ++i) {
    patterns[i] = patterns_fnames_csv_data[i].pattern;
    csv_paths[i] = patterns_fnames_csv_data[i].csv_path;
  }
  orvin_store::install_signal_cleanup();
  orvin_store::remove_stale_temps_beside(csv_paths);

  reporter.started(directory);

  const PatternSet compiled(patterns);
  Gathered gathered = gather(directory, compiled, reporter);
  for (std::size_t i = 0; i < row_count; ++i) {
    auto stored = store_row(i, directory, compiled, gathered.rows[i], show, reporter, gathered.progress);
    if (!stored) return stored;
    gathered.rows[i] = RowLines{};
  }
  return {};
}

}  // namespace orvin_data
