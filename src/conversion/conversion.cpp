#include "conversion/conversion.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <deque>
#include <optional>
#include <vector>

#include "conversion/channels.hpp"
#include "conversion/decode_queue.hpp"
#include "conversion/row_record.hpp"
#include "decoding/decoding.hpp"
#include "discovery/patterns.hpp"
#include "discovery/walk.hpp"
#include "store/csv_file.hpp"
#include "store/lines.hpp"
#include "store/lock.hpp"
#include "store/temporaries.hpp"
#include "sys/failure.hpp"
#include "sys/fd.hpp"
#include "sys/io_text.hpp"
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
  // The read-ahead budget was spent: the lines held stay, the entries met
  // from then on are recorded for the row's turn.
  bool recording = false;
  RowRecord record;
  std::size_t record_bytes = 0;
  // Its record went past the record budget and was given up with its
  // lines: the tree is walked again for this row at its turn.
  bool walk_again = false;
};

struct Gathered {
  std::array<RowState, row_count> rows;
  std::vector<Deferred> deferred;
  std::size_t read_ahead = 0;  // bytes held for rows whose turn has not come
  // most_held_bytes for each later row of each file queued and not yet
  // delivered.
  std::size_t on_the_way = 0;
  std::size_t recorded = 0;  // bytes of the rows' records
  // Folder path texts of recorded entries (with their last '/'), and the
  // walker's id of the last one.
  std::vector<std::string> folders;
  std::uint64_t last_folder_id = 0;
  bool turn_failed = false;  // the walk was ended by a failure of the row whose turn it is
  // The errno of the shortage (out of descriptors or memory) that ended the
  // walk of the row whose turn it is before it was whole, or 0.
  int walk_shortage = 0;
  RunProgress progress{RunProgress::Stage::walking, 0, 0, {}};
};

// What every step of one run reads: the tree, the patterns, where the
// reports go, and the run's settings.
struct Run {
  std::string_view directory;
  bool show;
  const PatternSet& patterns;
  Reporter& reporter;
  const RunSettings& settings;
  // RunSettings::fail_first_decode_allocation, for the run's decode queues.
  std::atomic<bool> fail_next_allocation;
};

// Whether a walk gathers the files of the rows after the one whose turn it
// is, or only those of that row.
enum class LaterRows : std::uint8_t { gathered, left };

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

// What a line of a file queued and not yet decoded may cost at most: six
// floats in positional form take up to 48 bytes each ("-0.0000…14" of the
// least subnormal), and the seconds and date and time 34. So the lines held
// and those on their way never go past the budget, whatever the threads'
// timing.
constexpr std::size_t most_held_bytes = 512 + sizeof(std::string_view);

// The queue's options within the process's descriptors; a failure of a row
// in `stop_rows` keeps every file queued after it closed. The lines are
// copied out as they come, so that only what is kept stays.
DecodeQueueOptions queue_options(Run& run, const orvin_sys::DescriptorBudget& descriptors,
                                 std::uint32_t stop_rows) {
  DecodeQueueOptions options;
  options.max_held_descriptors = descriptors.queue_dirs;
  options.files_in_flight = descriptors.files_in_flight;
  options.stop_rows = stop_rows;
  options.keep_texts = false;
  options.read_path = run.settings.read_path;
  if (run.settings.fail_first_decode_allocation) options.fail_next_allocation = &run.fail_next_allocation;
  return options;
}

// A folder met by the walk, opened again by its path text (in pieces where
// it is long) once the walk's descriptors are gone.
orvin_sys::Fd reopen_folder(std::string_view folder) {
  return orvin_sys::Fd(orvin_sys::open_path(AT_FDCWD, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A data file whose folder could not be opened again fails as its own open
// would.
DecodeFailure open_failure(std::string_view path, int errnum) {
  return DecodeFailure{DecodeFailure::Cause::open, std::string(path), errnum, IntParseError::empty, 0};
}

// Gives up the lines and the record of a row whose turn has not come, for a
// walk at its turn.
void give_up(RowState& row, Gathered& gathered) {
  gathered.read_ahead -= row.bytes;
  gathered.recorded -= row.record_bytes;
  row = RowState{};
  row.walk_again = true;
}

// Drops what a row holds once it has failed: its turn ends the run.
void drop_held(RowState& row, Gathered& gathered, bool later) {
  if (later) gathered.read_ahead -= row.bytes;
  gathered.recorded -= row.record_bytes;
  row.lines = {};
  row.arena = {};
  row.bytes = 0;
  row.record = {};
  row.record_bytes = 0;
}

// Keeps `line` for row `index`; lines of later rows count against the
// read-ahead budget.
void keep_line(std::size_t index, std::size_t turn, std::string_view line, Gathered& gathered) {
  RowState& row = gathered.rows[index];
  const std::size_t bytes = held_bytes(line);
  if (index != turn) gathered.read_ahead += bytes;
  row.bytes += bytes;
  row.lines.push_back(row.arena.add(line));
}

// Records an entry of later row `index` for its turn: a regular file, or
// (`deferred`) an entry of Gathered::deferred. A row whose record would go
// past `budget` is given up for a walk at its turn.
void record_entry(std::size_t index, const WalkEntry& entry, const std::size_t* deferred, Gathered& gathered,
                  std::size_t budget) {
  RowState& row = gathered.rows[index];
  std::size_t bytes = 0;
  if (deferred != nullptr) {
    bytes = row.record.add_deferred(*deferred);
  } else if (entry.folder.fd == AT_FDCWD || !entry.path.ends_with(entry.name)) {
    bytes = row.record.add_path(entry.path);
  } else {
    if (gathered.folders.empty() || entry.folder.id != gathered.last_folder_id) {
      gathered.folders.emplace_back(entry.path.substr(0, entry.path.size() - entry.name.size()));
      gathered.last_folder_id = entry.folder.id;
      gathered.recorded += gathered.folders.back().size() + sizeof(std::string);
    }
    bytes = row.record.add_name(static_cast<std::uint32_t>(gathered.folders.size() - 1), entry.name);
  }
  row.record_bytes += bytes;
  gathered.recorded += bytes;
  if (gathered.recorded > budget) give_up(row, gathered);
}

// Walks `directory` once and gathers the data files of row `turn` (whose
// CSV file is read) and, unless `later` is left, of the rows after it. The
// turn's files and the regular files of later rows are decoded on worker
// threads as the walk meets them, the results taken in walk order; other
// entries of later rows wait for their row's turn, and so do later rows
// whose lines would go past the read-ahead budget. A failure of the turn's
// row ends the walk at once: the run's failure is certain then, so no
// further data file is opened and the work in flight is dropped.
void gather(Run& run, std::size_t turn, LaterRows later, Gathered& gathered) {
  const PatternSet& patterns = run.patterns;
  Reporter& reporter = run.reporter;
  const bool later_rows = later == LaterRows::gathered;
  auto& rows = gathered.rows;
  // A walk at a later row's turn shows no progress of its own.
  RunProgress walk_progress = gathered.progress;
  RunProgress& progress = later_rows ? gathered.progress : walk_progress;
  const auto report = [&] {
    if (later_rows) reporter.progress(progress);
  };
  const std::size_t budget = run.settings.read_ahead_budget;
  // Records cost about a tenth of the lines they stand for.
  const std::size_t record_budget = budget > SIZE_MAX / 4 ? SIZE_MAX : 4 * budget;
  const std::uint32_t turn_bit = std::uint32_t{1} << turn;
  const orvin_sys::DescriptorBudget descriptors =
      orvin_sys::descriptor_budget(DecodeQueue::default_workers());
  std::size_t delivered = 0;
  TreeWalk* walk = nullptr;
  // A failure of the turn's row is the run's: nothing queued after it is
  // opened.
  DecodeQueueOptions options = queue_options(run, descriptors, turn_bit);
  options.release_elsewhere = [&] { return walk != nullptr && walk->release_one(); };
  DecodeQueue queue(
      descriptors.workers,
      [&](const DecodedFile& file) {
        if (++progress.decoded % progress_every == 0) report();
        const std::size_t number = delivered++;
        for (std::size_t index = turn; index < row_count; ++index) {
          if ((file.rows >> index & 1U) == 0) continue;
          if (index != turn) gathered.on_the_way -= most_held_bytes;
          RowState& row = rows[index];
          if (row.failure || row.walk_again) continue;
          if (file.ok) {
            keep_line(index, turn, file.text, gathered);
            continue;
          }
          // A row that failed needs no lines: its turn ends the run.
          drop_held(row, gathered, index != turn);
          row.failure = std::string(file.text);
          row.failure_at = number;
          if (index == turn) gathered.turn_failed = true;
        }
      },
      std::move(options));

  std::size_t queued = 0;
  std::vector<std::size_t> matched;
  WalkOptions walk_options;
  walk_options.max_open_dirs = descriptors.walker_dirs;
  walk_options.release_elsewhere = [&] { return queue.release_one(); };
  TreeWalk tree(
      run.directory,
      [&](const WalkEntry& entry) {
        // Results may also come in while the walker frees descriptors.
        if (gathered.turn_failed) return WalkStep::stop;
        if (!passes_name_policy(entry.name)) return WalkStep::skip_subtree;
        patterns.match(entry.name, matched);
        if (matched.empty()) return WalkStep::go_on;
        if (++progress.found % progress_every == 0) report();
        std::uint32_t mask = 0;
        std::uint32_t recording = 0;  // rows that record the entry instead
        for (const std::size_t index : matched) {
          if (index == turn) {
            mask |= turn_bit;
          } else if (later_rows && index > turn && !rows[index].walk_again) {
            // The first file of a row that might go past the budget makes
            // the row record its files from then on.
            RowState& row = rows[index];
            if (!row.failure && !row.recording &&
                gathered.read_ahead + gathered.on_the_way + most_held_bytes > budget)
              row.recording = true;
            if (row.recording && !row.failure) {
              recording |= std::uint32_t{1} << index;
            } else {
              mask |= std::uint32_t{1} << index;
            }
          }
        }
        if ((mask | recording) == 0) return WalkStep::go_on;
        for (std::size_t index = turn; index < row_count; ++index) {
          if (((mask | recording) >> index & 1U) != 0) rows[index].found = true;
        }
        const bool regular = entry.type == DT_REG;
        // Rows recording an entry that may not be a regular file record it
        // as a deferred entry, opened at their turn as any other.
        std::optional<std::size_t> deferred_at;
        const auto defer = [&] {
          if (deferred_at) return *deferred_at;
          Deferred& deferred = gathered.deferred.emplace_back();
          deferred.before = queued;
          deferred.path = entry.path;
          deferred.name_at =
              entry.folder.fd == AT_FDCWD ? std::string::npos : entry.path.size() - entry.name.size();
          // A name that does not decode fails without opening anything.
          if (const auto fields = parse_name_fields(entry.path); !fields)
            deferred.failure = failure_text(fields.error());
          deferred_at = gathered.deferred.size() - 1;
          return *deferred_at;
        };
        for (std::size_t index = turn + 1; index < row_count; ++index) {
          if ((recording >> index & 1U) == 0) continue;
          if (regular) {
            record_entry(index, entry, nullptr, gathered, record_budget);
          } else {
            const std::size_t at = defer();
            record_entry(index, entry, &at, gathered, record_budget);
          }
        }
        if (mask == 0) return WalkStep::go_on;
        if (regular || (mask & turn_bit) != 0) {
          gathered.on_the_way += static_cast<std::size_t>(std::popcount(mask & ~turn_bit)) * most_held_bytes;
          queue.add(entry.folder, entry.open_name, entry.path, mask,
                    regular ? orvin_sys::OpenWhen::any_time : orvin_sys::OpenWhen::in_order);
          ++queued;
          return gathered.turn_failed ? WalkStep::stop : WalkStep::go_on;
        }
        const std::size_t at = defer();
        for (std::size_t index = turn + 1; index < row_count; ++index) {
          if ((mask >> index & 1U) != 0) rows[index].deferred.push_back(at);
        }
        return WalkStep::go_on;
      },
      std::move(walk_options));
  walk = &tree;
  const auto walked = tree.run();
  walk = nullptr;
  if (gathered.turn_failed) {
    queue.cancel();
    return;
  }
  queue.finish();
  // The files queued before the walk ran short come first in walk order: a
  // failure of the turn's row among them is the row's failure; else the
  // walk that could not be whole is.
  if (!walked && !gathered.turn_failed) gathered.walk_shortage = walked.error().errnum;
}

// Opens and decodes a deferred entry, now that its row's turn has come.
void decode_deferred(Deferred& deferred) {
  if (deferred.line || deferred.failure) return;
  std::string line;
  std::expected<void, DecodeFailure> result;
  if (deferred.name_at == std::string::npos) {
    result = append_data_line_at(line, AT_FDCWD, deferred.path.c_str(), deferred.path);
  } else {
    const orvin_sys::Fd folder_fd =
        reopen_folder(std::string_view(deferred.path).substr(0, deferred.name_at));
    if (!folder_fd.valid()) {
      result = std::unexpected(open_failure(deferred.path, errno));
    } else {
      result =
          append_data_line_at(line, folder_fd.get(), deferred.path.c_str() + deferred.name_at, deferred.path);
    }
  }
  if (result)
    deferred.line = std::move(line);
  else
    deferred.failure = failure_text(result.error());
}

// reopen_folder(), for a recorded folder: out of descriptors or memory,
// once more after the queue has given back what it holds.
orvin_sys::Fd open_folder(const std::string& folder, DecodeQueue& queue) {
  orvin_sys::Fd fd = reopen_folder(folder);
  if (fd.valid() || !orvin_sys::is_shortage(errno)) return fd;
  queue.finish();
  return reopen_folder(folder);
}

// Decodes the record of row `index` at its turn, in walk order, on the
// workers, adding the lines to `lines` (their texts in the row's arena).
// Returns the failure of the first entry that fails; no file recorded after
// it is opened.
std::expected<void, std::string> decode_record(std::size_t index, Run& run, Gathered& gathered,
                                               std::vector<std::string_view>& lines) {
  RowState& row = gathered.rows[index];
  const RowRecord& record = row.record;
  if (record.size() == 0) return {};
  const std::uint32_t bit = std::uint32_t{1} << index;
  std::optional<std::string> failure;
  const orvin_sys::DescriptorBudget descriptors =
      orvin_sys::descriptor_budget(DecodeQueue::default_workers());
  DecodeQueue queue(
      descriptors.workers,
      [&](const DecodedFile& file) {
        if (failure) return;
        if (file.ok)
          lines.push_back(row.arena.add(file.text));
        else
          failure = std::string(file.text);
      },
      queue_options(run, descriptors, bit));
  orvin_sys::Fd folder_fd;
  int folder_errno = 0;
  std::uint32_t folder_open = UINT32_MAX;
  std::string path;
  for (std::size_t i = 0; i < record.size() && !failure; ++i) {
    path.clear();
    switch (record.kind(i)) {
      case RowRecord::Kind::deferred: {
        // Opened once every entry before it has its result.
        queue.finish();
        if (failure) break;
        Deferred& deferred = gathered.deferred[record.deferred(i)];
        decode_deferred(deferred);
        if (deferred.failure)
          failure = *deferred.failure;
        else
          lines.push_back(row.arena.add(*deferred.line));
        break;
      }
      case RowRecord::Kind::path:
        record.append_text(i, path);
        queue.add(FolderRef{AT_FDCWD, 0}, path.c_str(), path, bit);
        break;
      case RowRecord::Kind::name: {
        const std::uint32_t folder = record.folder(i);
        const std::string& folder_path = gathered.folders[folder];
        if (folder != folder_open) {
          folder_open = folder;
          folder_fd = open_folder(folder_path, queue);
          folder_errno = errno;
        }
        path = folder_path;
        record.append_text(i, path);
        if (!folder_fd.valid()) {
          queue.finish();
          if (!failure) failure = failure_text(open_failure(path, folder_errno));
          break;
        }
        queue.add(FolderRef{folder_fd.get(), std::uint64_t{folder} + 1}, path.c_str() + folder_path.size(),
                  path, bit);
        break;
      }
    }
  }
  if (failure) {
    queue.cancel();
    return std::unexpected(std::move(*failure));
  }
  queue.finish();
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

// The row's new lines, or the failure of its first data file in walk order:
// the deferred entries before the first queued failure are opened now, in
// walk order, up to the first that fails, and then the entries recorded
// after the read-ahead budget was spent.
std::expected<std::vector<std::string_view>, std::string> row_lines(std::size_t index, Run& run,
                                                                    Gathered& gathered) {
  RowState& row = gathered.rows[index];
  std::vector<std::string_view> lines = std::move(row.lines);
  for (const std::size_t at : row.deferred) {
    Deferred& deferred = gathered.deferred[at];
    if (row.failure && deferred.before > row.failure_at) break;
    decode_deferred(deferred);
    if (deferred.failure) return std::unexpected(*deferred.failure);
    lines.push_back(*deferred.line);
  }
  if (row.failure) return std::unexpected(std::move(*row.failure));
  if (auto recorded = decode_record(index, run, gathered, lines); !recorded)
    return std::unexpected(std::move(recorded.error()));
  return lines;
}

// Steps of one row at its turn: read its CSV file (row 1's was read before
// the walk), report the row's failure if it has one, merge, show, and
// rewrite the file.
std::expected<void, std::string> store_row(std::size_t index, Run& run, Gathered& gathered,
                                           std::optional<orvin_store::CsvFile> file,
                                           orvin_store::SyncedFolders& synced) {
  const std::string_view directory = run.directory;
  const bool show = run.show;
  Reporter& reporter = run.reporter;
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
  if (const auto& error = run.patterns.error(index)) return std::unexpected(*error);
  RowState& row = gathered.rows[index];
  if (row.walk_again) {
    // Its record did not fit beside the earlier rows' lines: the tree is
    // walked again for this row alone, now that its turn has come.
    row = RowState{};
    gathered.turn_failed = false;
    gather(run, index, LaterRows::left, gathered);
  }
  // A walk that ran short is no walk of the whole tree: the row fails with
  // the shortage's own text, never with "files not found".
  if (gathered.walk_shortage != 0 && !row.failure)
    return std::unexpected(orvin_sys::io_error_text(gathered.walk_shortage));
  if (!row.found) {
    return orvin_sys::fail({"Error searching files for pattern (", channel.pattern,
                            "): files not found in directory ", directory});
  }
  auto fresh = row_lines(index, run, gathered);
  if (!fresh) return std::unexpected(std::move(fresh.error()));

  // The file is replaced only while it is still the version merged: when
  // another process has changed it, it is read and merged again, and with
  // the tables shown, the new merge is shown again before its save line, so
  // that the last table of a row is the merge written. A file that would
  // come out byte for byte the same is left alone (its folder is only
  // synced).
  const auto write_failure = [&](std::string_view text) {
    return orvin_sys::fail({"Error write data to csv file ", channel.csv_path, ": ", text});
  };
  for (int merges = 0;; ++merges) {
    orvin_store::MergedBody merged = orvin_store::merge_row(file->text, *fresh);
    if (show) reporter.table(channel.title, merged.runs);
    if (show || merges == 0) reporter.saving(channel.csv_path);
    auto written = orvin_store::replace_if_unchanged(csv_path.c_str(), *file, merged, synced);
    if (!written) return write_failure(written.error());
    if (*written == orvin_store::ReplaceOutcome::written) return {};
    if (merges == orvin_store::max_remerges) return write_failure(orvin_store::kept_changing_text);
    merged = {};
    auto again = orvin_store::read_csv_file(csv_path.c_str());
    if (!again) return write_failure(again.error());
    file = std::move(*again);
  }
}

}  // namespace

std::expected<void, std::string> parse_data_dir(std::string_view directory, bool show, Reporter& reporter,
                                                const RunSettings& settings) {
  // A second run waits here for the first; without the folder there is no
  // lock, and the run fails below with the usual texts. A lock that cannot
  // be taken ends the run before any file is touched.
  reporter.progress(RunProgress{RunProgress::Stage::waiting, 0, 0, {}});
  const std::string folder(store_folder);
  const auto lock = orvin_store::StoreLock::acquire(folder.c_str());
  if (!lock) return std::unexpected(lock.error());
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

  Run run{directory, show, compiled, reporter, settings, settings.fail_first_decode_allocation};
  Gathered gathered;
  orvin_store::SyncedFolders synced;
  gather(run, 0, LaterRows::gathered, gathered);
  for (std::size_t i = 0; i < row_count; ++i) {
    std::optional<orvin_store::CsvFile> file;
    if (i == 0) file = std::move(*first_file);
    auto stored = store_row(i, run, gathered, std::move(file), synced);
    if (!stored) return stored;
    gathered.rows[i] = RowState{};
  }
  return {};
}

}  // namespace orvin_data
