#pragma once

// What a directory run's walk gathers for the six rows, and what every step
// of the run reads: the pieces the gatherer fills, the row loop stores and
// the replay of a row's record opens at its turn.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/channels.hpp"
#include "conversion/gathering/line_arena.hpp"
#include "conversion/gathering/read_ahead_budget.hpp"
#include "conversion/gathering/row_record.hpp"
#include "conversion/reporter.hpp"
#include "conversion/settings.hpp"
#include "discovery/folder_identity.hpp"
#include "discovery/patterns.hpp"

namespace orvin_data {

inline constexpr std::size_t row_count = patterns_fnames_csv_data.size();
static_assert(row_count <= 32);

// A matching entry of a later row that the walk cannot tell is a regular
// file (a FIFO, a device, a link, a folder...): opening it may be seen by
// others (a FIFO's writer is released), so it is opened only at its row's
// turn, and not at all when the run ends before.
struct Deferred {
  std::size_t before = 0;  // files queued before it in walk order
  std::string path;
  std::size_t name_at = 0;  // where its name starts in `path`; npos: opened by the whole text
  FolderIdentity folder;    // of the folder its name is in, opened again at the row's turn
  std::optional<std::string> line;
  std::optional<std::string> failure;  // known once decoded (a name that fails, at once)
};

// A folder of recorded entries: its path text (with its last '/'), opened
// again at the row's turn, and which folder it was, so that a link put in
// its place since is not read through.
struct RecordedFolder {
  std::string path;
  FolderIdentity identity;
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

// What a walk (of the whole tree, or of one piece of it) gathered.
struct Gathered {
  std::array<RowState, row_count> rows;
  std::vector<Deferred> deferred;
  std::size_t queued = 0;  // data files queued for decoding, in walk order
  // Folders of recorded entries, and the walker's id of the last one.
  std::vector<RecordedFolder> folders;
  std::uint64_t last_folder_id = 0;
  // The errno of the shortage (out of descriptors or memory) that ended the
  // walk of the row whose turn it is before it was whole, or 0.
  int walk_shortage = 0;
  std::size_t found = 0;    // matching entries met
  std::size_t decoded = 0;  // queued files decoded
};

// The bytes that the gathered rows hold, over every piece of a walk shared
// between threads: the lines of rows whose turn has not come with the most
// that their files queued and not yet decoded may add (never past the
// read-ahead budget), and the rows' records.
struct HeldBytes {
  ReadAheadBudget read_ahead;
  std::atomic<std::size_t> recorded{0};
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
  HeldBytes held;
  RunProgress progress{RunProgress::Stage::walking, 0, 0, {}};
};

}  // namespace orvin_data
