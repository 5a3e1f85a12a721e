// Directory mode's row loop: the store's lock, row 1's CSV file read before
// the walk, the gathering, the rows made ahead side by side, and each row
// stored at its turn.

#include "conversion/conversion.hpp"

#include <array>
#include <optional>
#include <string>

#include "conversion/channels.hpp"
#include "conversion/gathering/gathered.hpp"
#include "conversion/gathering/gatherer.hpp"
#include "conversion/gathering/record_replay.hpp"
#include "conversion/gathering/shared_walk.hpp"
#include "conversion/rows_ahead.hpp"
#include "discovery/patterns.hpp"
#include "store/csv_file.hpp"
#include "store/lock.hpp"
#include "store/merge.hpp"
#include "store/temporaries.hpp"
#include "sys/failure.hpp"

namespace orvin_data {

namespace {

// Steps of one row at its turn: read its CSV file (row 1's was read before
// the walk), report the row's failure if it has one, merge, show, and
// rewrite the file; of these, whatever `ahead` holds was made before the
// turn.
std::expected<void, std::string> store_row(std::size_t index, Run& run, Gathered& gathered, RowAhead& ahead,
                                           orvin_store::SyncedFolders& synced) {
  const std::string_view directory = run.directory;
  const bool show = run.show;
  Reporter& reporter = run.reporter;
  const ChannelRow& channel = patterns_fnames_csv_data[index];
  run.progress.stage = RunProgress::Stage::storing;
  run.progress.csv_path = channel.csv_path;
  reporter.progress(run.progress);
  const std::string csv_path(channel.csv_path);
  std::optional<orvin_store::CsvFile>& file = ahead.file;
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
    gathered.queued = 0;  // the new walk numbers its files from the start
    gather(run, index, LaterRows::not_gathered, gathered);
  }
  // A row that failed reports its failure, found or not: a walk that ran
  // short is no walk of the whole tree, so its row fails with the
  // shortage's own text, never with "files not found".
  if (!row.found && !row.failure) {
    return orvin_sys::fail({"Error searching files for pattern (", channel.pattern,
                            "): files not found in directory ", directory});
  }
  std::expected<std::vector<std::string_view>, std::string> fresh = std::move(ahead.fresh);
  if (!ahead.merged) fresh = row_lines(index, run, gathered);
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
    orvin_store::MergedBody merged =
        merges == 0 && ahead.merged ? std::move(*ahead.merged) : orvin_store::merge_row(file->text, *fresh);
    if (show) reporter.table(channel.title, merged.runs);
    if (show || merges == 0) reporter.saving(channel.csv_path);
    auto written = merges == 0 && ahead.replace
                       ? orvin_store::finish_replace(std::move(*ahead.replace), *file, synced)
                       : orvin_store::replace_if_unchanged(csv_path.c_str(), *file, merged, synced);
    if (!written) return write_failure(written.error());
    if (*written == orvin_store::ReplaceOutcome::written) return {};
    if (merges == orvin_store::max_remerges) return write_failure(orvin_store::kept_changing_text);
    merged = {};
    auto again = orvin_store::read_csv_file_again(csv_path.c_str(), *file);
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

  Run run{directory, show, compiled, reporter, settings, settings.fail_first_decode_allocation, {}, {}};
  Gathered gathered;
  orvin_store::SyncedFolders synced;
  if (!gather_shared(run, gathered)) gather(run, 0, LaterRows::gathered, gathered);
  run.progress.stage = RunProgress::Stage::storing;
  run.progress.csv_path = patterns_fnames_csv_data[0].csv_path;
  reporter.progress(run.progress);
  // A failing row's return lets go of what was made ahead for the rows
  // after it: their temporaries go, their files stay as they were.
  RowsAhead ahead = make_rows_ahead(run, gathered, std::move(*first_file));
  struct LetGo {
    RowsAhead& ahead;
    ~LetGo() { let_go_of_rows(ahead); }
  } let_go{ahead};
  for (std::size_t i = 0; i < row_count; ++i) {
    auto stored = store_row(i, run, gathered, ahead.rows[i], synced);
    if (!stored) return stored;
    gathered.rows[i] = RowState{};
    // One row at a time holds one row's old file at a time.
    if (!ahead.side_by_side) ahead.rows[i] = RowAhead{};
  }
  return {};
}

}  // namespace orvin_data
