#include "conversion/conversion.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <optional>
#include <vector>

#include "conversion/channels.hpp"
#include "conversion/decode_queue.hpp"
#include "conversion/progress.hpp"
#include "decoding/decoding.hpp"
#include "discovery/patterns.hpp"
#include "discovery/walk.hpp"
#include "store/csv_file.hpp"
#include "store/lines.hpp"
#include "store/lock.hpp"
#include "store/temporaries.hpp"
#include "sys/failure.hpp"
#include "sys/fd.hpp"
#include "sys/limits.hpp"
#include "sys/path.hpp"
#include "sys/utf8.hpp"

namespace orvin_data {

namespace {

constexpr std::size_t row_count = patterns_fnames_csv_data.size();
static_assert(row_count <= 32);

// A matching entry of a later row that the walk cannot tell is a regular
// file (a FIFO, a device, a link, a folder...): opening it may be seen by
// others (a FIFO's writer is released), so it is opened only at its row's
// turn, and not at all when the run ends before.
struct Deferred {
  std::size_t before = 0;  // files queued before it in walk order
  std::string path;
  std::size_t name_at = 0;  // where its name starts in `path`; npos: opened by the whole text
  std::optional<std::string> line;
  std::optional<std::string> failure;  // known once decoded (a name that fails, at once)
};

// Lines kept back to back in large chunks: a line's text never moves once
// it is added.
class LineArena {
 public:
  std::string_view add(std::string_view line) {
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < line.size()) {
      chunks_.emplace_back().reserve(std::max(chunk_bytes, line.size()));
    }
    std::string& chunk = chunks_.back();
    const std::size_t at = chunk.size();
    chunk.append(line);
    return std::string_view(chunk).substr(at);
  }

 private:
  static constexpr std::size_t chunk_bytes = std::size_t{1} << 20;
  std::deque<std::string> chunks_;
};

// What the walk gathered for one row.
struct RowState {
  std::vector<std::string_view> lines;  // into `arena`
  LineArena arena;
  std::size_t bytes = 0;               // held for `lines`, counted against the read-ahead budget
  std::optional<std::string> failure;  // the first queued file that failed, in walk order
  std::size_t failure_at = 0;          // its number among the queued files
  std::vector<std::size_t> deferred;   // into Gathered::deferred, in walk order
  bool found = false;                  // some entry matched the row's pattern
  // Its lines went past the read-ahead budget and were given up: the tree
  // is walked again for this row at its turn.
  bool walk_again = false;
};

struct Gathered {
  std::array<RowState, row_count> rows;
  std::vector<Deferred> deferred;
  std::size_t read_ahead = 0;  // bytes held for rows whose turn has not come
  bool turn_failed = false;    // the walk was ended by a failure of the row whose turn it is
  RunProgress progress{RunProgress::Stage::walking, 0, 0, {}};
};

std::atomic<std::size_t> budget_setting{default_read_ahead_budget};

// Progress goes to the reporter once every so many data files: often enough
// for a line redrawn a few times a second, rare enough to cost nothing.
constexpr std::size_t progress_every = 64;

// Names that are not UTF-8 are passed over, with everything below them: no
// pattern could be searched in them as text.
bool passes_name_policy(std::string_view name) {
  return orvin_sys::is_valid_utf8(name);
}

// What holding a line costs: its text and its place in the row's list.
std::size_t held_bytes(std::string_view line) {
  return line.size() + sizeof(std::string_view);
}

// Gives up the lines of a row whose turn has not come, for a walk at its
// turn.
void give_up(RowState& row, Gathered& gathered) {
  gathered.read_ahead -= row.bytes;
  row = RowState{};
  row.walk_again = true;
}

// Keeps `line` for row `index`. Lines of later rows count against the
// read-ahead budget; past it, rows are given up from the last one down,
// until the line fits or its own row is given up.
void keep_line(std::size_t index, std::size_t turn, std::string_view line, Gathered& gathered,
               std::size_t budget) {
  RowState& row = gathered.rows[index];
  const std::size_t bytes = held_bytes(line);
  if (index != turn) {
    for (std::size_t last = row_count - 1; gathered.read_ahead + bytes > budget && last > turn; --last) {
      // A row that failed holds no lines; its failure is kept.
      const RowState& later = gathered.rows[last];
      if (!later.walk_again && !later.failure) give_up(gathered.rows[last], gathered);
    }
    if (row.walk_again) return;
    gathered.read_ahead += bytes;
  }
  row.bytes += bytes;
  row.lines.push_back(row.arena.add(line));
}

// Walks `directory` once and gathers the data files of row `turn` (whose
// CSV file is read) and, with `later_rows`, of the rows after it. The
// turn's files and the regular files of later rows are decoded on worker
// threads as the walk meets them, the results taken in walk order; other
// entries of later rows wait for their row's turn, and so do later rows
// whose lines would go past the read-ahead budget. A failure of the turn's
// row ends the walk at once: the run's failure is certain then, so no
// further data file is opened and the work in flight is dropped.
void gather(std::string_view directory, const PatternSet& patterns, std::size_t turn, bool later_rows,
            Gathered& gathered, Reporter& reporter) {
  auto& rows = gathered.rows;
  // A walk at a later row's turn shows no progress of its own.
  RunProgress walk_progress = gathered.progress;
  RunProgress& progress = later_rows ? gathered.progress : walk_progress;
  const auto report = [&] {
    if (later_rows) reporter.progress(progress);
  };
  const std::size_t budget = budget_setting.load(std::memory_order_relaxed);
  const std::uint32_t turn_bit = std::uint32_t{1} << turn;
  const orvin_sys::DescriptorBudget descriptors =
      orvin_sys::descriptor_budget(DecodeQueue::default_workers());
  std::size_t delivered = 0;
  TreeWalk* walk = nullptr;
  DecodeQueueLimits limits;
  limits.max_held_descriptors = descriptors.queue_dirs;
  limits.files_in_flight = descriptors.files_in_flight;
  limits.release_elsewhere = [&] { return walk != nullptr && walk->release_one(); };
  // A failure of the turn's row is the run's: nothing queued after it is
  // opened.
  limits.stop_rows = turn_bit;
  // The lines are copied out as they come, so that only what is kept stays.
  limits.keep_texts = false;
  DecodeQueue queue(
      descriptors.workers,
      [&](const DecodedFile& file) {
        if (++progress.decoded % progress_every == 0) report();
        const std::size_t number = delivered++;
        for (std::size_t index = turn; index < row_count; ++index) {
          if ((file.rows >> index & 1U) == 0) continue;
          RowState& row = rows[index];
          if (row.failure || row.walk_again) continue;
          if (file.ok) {
            keep_line(index, turn, file.text, gathered, budget);
            continue;
          }
          // A row that failed needs no lines: its turn ends the run.
          if (index != turn) gathered.read_ahead -= row.bytes;
          row.lines = {};
          row.arena = {};
          row.bytes = 0;
          row.failure = std::string(file.text);
          row.failure_at = number;
          if (index == turn) gathered.turn_failed = true;
        }
      },
      std::move(limits));

  std::size_t queued = 0;
  std::vector<std::size_t> matched;
  WalkOptions options;
  options.max_open_dirs = descriptors.walker_dirs;
  options.release_elsewhere = [&] { return queue.release_one(); };
  TreeWalk tree(
      directory,
      [&](const WalkEntry& entry) {
        // Results may also come in while the walker frees descriptors.
        if (gathered.turn_failed) return WalkStep::stop;
        if (!passes_name_policy(entry.name)) return WalkStep::skip_subtree;
        patterns.match(entry.name, matched);
        if (matched.empty()) return WalkStep::go_on;
        if (++progress.found % progress_every == 0) report();
        std::uint32_t mask = 0;
        for (const std::size_t index : matched) {
          if (index == turn || (later_rows && index > turn && !rows[index].walk_again))
            mask |= std::uint32_t{1} << index;
        }
        if (mask == 0) return WalkStep::go_on;
        for (std::size_t index = turn; index < row_count; ++index) {
          if ((mask >> index & 1U) != 0) rows[index].found = true;
        }
        if (entry.type == DT_REG || (mask & turn_bit) != 0) {
          queue.add(entry.folder, entry.open_name, entry.path, mask, entry.type != DT_REG);
          ++queued;
          return gathered.turn_failed ? WalkStep::stop : WalkStep::go_on;
        }
        Deferred& deferred = gathered.deferred.emplace_back();
        deferred.before = queued;
        deferred.path = entry.path;
        deferred.name_at =
            entry.folder.fd == AT_FDCWD ? std::string::npos : entry.path.size() - entry.name.size();
        // A name that does not decode fails without opening anything.
        if (auto desc = parse_filename(entry.path); !desc) deferred.failure = std::move(desc.error());
        for (std::size_t index = turn + 1; index < row_count; ++index) {
          if ((mask >> index & 1U) != 0) rows[index].deferred.push_back(gathered.deferred.size() - 1);
        }
        return WalkStep::go_on;
      },
      std::move(options));
  walk = &tree;
  tree.run();
  walk = nullptr;
  if (gathered.turn_failed) {
    queue.cancel();
    return;
  }
  queue.finish();
}

// Opens and decodes a deferred entry, now that its row's turn has come.
void decode_deferred(Deferred& deferred) {
  if (deferred.line || deferred.failure) return;
  std::string line;
  std::expected<void, std::string> result;
  if (deferred.name_at == std::string::npos) {
    result = append_data_line_at(line, AT_FDCWD, deferred.path.c_str(), deferred.path);
  } else {
    // The walk's descriptors are gone; the folder is opened again by its
    // path text, in pieces where it is long.
    const std::string_view folder = std::string_view(deferred.path).substr(0, deferred.name_at);
    const orvin_sys::Fd folder_fd(orvin_sys::open_path(AT_FDCWD, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd.valid()) {
      result =
          orvin_sys::fail({"Error opening data file ", deferred.path, ": ", orvin_sys::io_error_text(errno)});
    } else {
      result =
          append_data_line_at(line, folder_fd.get(), deferred.path.c_str() + deferred.name_at, deferred.path);
    }
  }
  if (result)
    deferred.line = std::move(line);
  else
    deferred.failure = std::move(result.error());
}

// The row's new lines, or the failure of its first data file in walk order:
// the deferred entries before the first queued failure are opened now, in
// walk order, up to the first that fails.
std::expected<std::vector<std::string_view>, std::string> row_lines(RowState& row, Gathered& gathered) {
  std::vector<std::string_view> lines = std::move(row.lines);
  for (const std::size_t index : row.deferred) {
    Deferred& deferred = gathered.deferred[index];
    if (row.failure && deferred.before > row.failure_at) break;
    decode_deferred(deferred);
    if (deferred.failure) return std::unexpected(*deferred.failure);
    lines.push_back(*deferred.line);
  }
  if (row.failure) return std::unexpected(std::move(*row.failure));
  return lines;
}

// Steps of one row at its turn: read its CSV file (row 1's was read before
// the walk), report the row's failure if it has one, merge, show, and
// rewrite the file.
std::expected<void, std::string> store_row(std::size_t index, std::string_view directory,
                                           const PatternSet& patterns, Gathered& gathered, bool show,
                                           Reporter& reporter, std::optional<orvin_store::CsvFile> file) {
  const ChannelRow& channel = patterns_fnames_csv_data[index];
  gathered.progress.stage = RunProgress::Stage::storing;
  gathered.progress.csv_path = channel.csv_path;
  reporter.progress(gathered.progress);
  const std::string csv_path(channel.csv_path);
  if (!file) {
    auto read = orvin_store::read_csv_file(csv_path.c_str());
    if (!read) return std::unexpected(std::move(read.error()));
    file = std::move(*read);
  }
  if (const auto& error = patterns.error(index)) return std::unexpected(*error);
  RowState& row = gathered.rows[index];
  if (row.walk_again) {
    // Its lines did not fit beside the earlier rows': the tree is walked
    // again for this row alone, now that its turn has come.
    row = RowState{};
    gathered.turn_failed = false;
    gather(directory, patterns, index, false, gathered, reporter);
  }
  if (!row.found) {
    return orvin_sys::fail({"Error searching files for pattern (", channel.pattern,
                            "): files not found in directory ", directory});
  }
  auto fresh = row_lines(row, gathered);
  if (!fresh) return std::unexpected(std::move(fresh.error()));

  orvin_store::MergedBody merged = orvin_store::merge_row(file->text, *fresh);
  if (show) reporter.table(channel.title, merged.runs);
  reporter.saving(channel.csv_path);

  // A file that would come out byte for byte the same is left alone (its
  // folder is only synced).
  if (auto written = orvin_store::write_csv_file(csv_path.c_str(), *file, merged, *fresh); !written)
    return orvin_sys::fail({"Error write data to csv file ", channel.csv_path, ": ", written.error()});
  return {};
}

}  // namespace

void set_read_ahead_budget(std::size_t bytes) {
  budget_setting = bytes;
}

std::size_t read_ahead_budget() {
  return budget_setting;
}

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

  // Row 1's turn comes first: its CSV file is read before anything of the
  // tree is, so that a run that cannot read it opens no data file.
  const std::string first_csv(patterns_fnames_csv_data[0].csv_path);
  auto first_file = orvin_store::read_csv_file(first_csv.c_str());
  if (!first_file) return std::unexpected(std::move(first_file.error()));
  const PatternSet compiled(patterns);
  if (const auto& error = compiled.error(0)) return std::unexpected(*error);

  Gathered gathered;
  gather(directory, compiled, 0, true, gathered, reporter);
  for (std::size_t i = 0; i < row_count; ++i) {
    std::optional<orvin_store::CsvFile> file;
    if (i == 0) file = std::move(*first_file);
    auto stored = store_row(i, directory, compiled, gathered, show, reporter, std::move(file));
    if (!stored) return stored;
    gathered.rows[i] = RowState{};
  }
  return {};
}

}  // namespace orvin_data
