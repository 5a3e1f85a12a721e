#include "conversion/conversion.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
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

// What the walk gathered for one row.
struct RowState {
  std::vector<std::string_view> lines;  // into Gathered::texts
  std::optional<std::string> failure;   // the first queued file that failed, in walk order
  std::size_t failure_at = 0;           // its number among the queued files
  std::vector<std::size_t> deferred;    // into Gathered::deferred, in walk order
  bool found = false;                   // some entry matched the row's pattern
};

struct Gathered {
  std::array<RowState, row_count> rows;
  std::vector<Deferred> deferred;
  std::deque<std::string> texts;  // the decoded lines, back to back
  bool row_one_failed = false;    // the walk was ended by a failure of row 1
  RunProgress progress{RunProgress::Stage::walking, 0, 0, {}};
};

// Progress goes to the reporter once every so many data files: often enough
// for a line redrawn a few times a second, rare enough to cost nothing.
constexpr std::size_t progress_every = 64;

// Names that are not UTF-8 are passed over, with everything below them: no
// pattern could be searched in them as text.
bool passes_name_policy(std::string_view name) {
  return orvin_sys::is_valid_utf8(name);
}

// Walks `directory` once and gathers every row's data files. Row 1's turn
// has come (its CSV file is read): its files and the regular files of later
// rows are decoded on worker threads as the walk meets them, the results
// taken in walk order; other entries of later rows wait for their row's
// turn. A failure of row 1 ends the walk at once: the run's failure is
// certain then, so no further data file is opened and the work in flight is
// dropped.
void gather(std::string_view directory, const PatternSet& patterns, Gathered& gathered, Reporter& reporter) {
  auto& rows = gathered.rows;
  RunProgress& progress = gathered.progress;
  const orvin_sys::DescriptorBudget budget = orvin_sys::descriptor_budget(DecodeQueue::default_workers());
  std::size_t delivered = 0;
  TreeWalk* walk = nullptr;
  DecodeQueueLimits limits;
  limits.max_held_descriptors = budget.queue_dirs;
  limits.files_in_flight = budget.files_in_flight;
  limits.release_elsewhere = [&] { return walk != nullptr && walk->release_one(); };
  // A failure of row 1 is the run's: nothing queued after it is opened.
  limits.stop_rows = 1;
  DecodeQueue queue(
      budget.workers,
      [&](const DecodedFile& file) {
        if (++progress.decoded % progress_every == 0) reporter.progress(progress);
        const std::size_t number = delivered++;
        for (std::size_t index = 0; index < row_count; ++index) {
          if ((file.rows >> index & 1U) == 0) continue;
          RowState& row = rows[index];
          if (row.failure) continue;
          if (file.ok) {
            row.lines.push_back(file.text);
          } else {
            row.failure = std::string(file.text);
            row.failure_at = number;
            if (index == 0) gathered.row_one_failed = true;
          }
        }
      },
      std::move(limits));

  std::size_t queued = 0;
  std::vector<std::size_t> matched;
  WalkOptions options;
  options.max_open_dirs = budget.walker_dirs;
  options.release_elsewhere = [&] { return queue.release_one(); };
  TreeWalk tree(
      directory,
      [&](const WalkEntry& entry) {
        // Results may also come in while the walker frees descriptors.
        if (gathered.row_one_failed) return WalkStep::stop;
        if (!passes_name_policy(entry.name)) return WalkStep::skip_subtree;
        patterns.match(entry.name, matched);
        if (matched.empty()) return WalkStep::go_on;
        if (++progress.found % progress_every == 0) reporter.progress(progress);
        std::uint32_t mask = 0;
        for (const std::size_t index : matched) {
          rows[index].found = true;
          mask |= std::uint32_t{1} << index;
        }
        if (entry.type == DT_REG || (mask & 1U) != 0) {
          queue.add(entry.folder, entry.open_name, entry.path, mask, entry.type != DT_REG);
          ++queued;
          return gathered.row_one_failed ? WalkStep::stop : WalkStep::go_on;
        }
        Deferred& deferred = gathered.deferred.emplace_back();
        deferred.before = queued;
        deferred.path = entry.path;
        deferred.name_at =
            entry.folder.fd == AT_FDCWD ? std::string::npos : entry.path.size() - entry.name.size();
        // A name that does not decode fails without opening anything.
        if (auto desc = parse_filename(entry.path); !desc) deferred.failure = std::move(desc.error());
        for (const std::size_t index : matched) rows[index].deferred.push_back(gathered.deferred.size() - 1);
        return WalkStep::go_on;
      },
      std::move(options));
  walk = &tree;
  tree.run();
  walk = nullptr;
  if (gathered.row_one_failed) {
    queue.cancel();
    return;
  }
  queue.finish();
  gathered.texts = queue.take_texts();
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
  gather(directory, compiled, gathered, reporter);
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
