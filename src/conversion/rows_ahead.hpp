#pragma once

// The rows' new CSV files made side by side ahead of their turns: on more
// than one processor, each row whose turn can only succeed has its CSV file
// read, its new lines merged into it and the merge written and synced
// beside it, all rows at once; at its turn the row loop then only shows
// the row, puts the file in place and syncs its folder.

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "conversion/gathering/gathered.hpp"
#include "store/csv_file.hpp"
#include "store/merge.hpp"

namespace orvin_data {

// What was made ahead for one row; each part may be missing, and the row's
// turn does what is missing itself, as it would with nothing made ahead.
struct RowAhead {
  // The row's CSV file as read (row 1's is always here: read before the
  // walk).
  std::optional<orvin_store::CsvFile> file;
  // With `merged`: the row's new lines, sorted, without repeats, and their
  // merge into `file`; `fresh` holds the views that `merged.runs` has of
  // them.
  std::vector<std::string_view> fresh;
  std::optional<orvin_store::MergedBody> merged;
  // With `merged`, when it changes the file: the merge written beside it.
  std::optional<orvin_store::PreparedReplace> replace;
};
struct RowsAhead {
  std::array<RowAhead, row_count> rows;
  // The rows were made side by side: their old files are let go together
  // at the end (let_go_of_rows).
  bool side_by_side = false;
};

// Besides the old files' mappings, which the kernel may drop, the rows
// made ahead after row 1 hold about this much at most: their new lines'
// copies, the sort's arrays and the merges' runs, counted at
// ahead_bytes_a_line a line. Row 1 is made ahead whatever it costs, as its
// turn, which comes first, would cost it.
inline constexpr std::size_t rows_ahead_budget = std::size_t{64} << 20;
inline constexpr std::size_t ahead_bytes_a_line = 16 + 64 + 32;

// Makes ahead what the rows' turns would make, with `first_file` as row 1's
// CSV file, for the rows whose turns can only succeed as far as the walk
// knows: lines held whole (lines_held_whole), a pattern that compiled, a
// CSV file of their own (no other row's path leads to the same file), read
// into a mapping, in the form this program writes, within
// rows_ahead_budget. Rows are made ahead only while their old files
// together fit in half the memory the system has available, and while
// their file systems have room for all their new versions at once and for
// the largest once more; on one processor, or with fewer free descriptors
// than orvin_sys::free_descriptors_for_rows_ahead, nothing is made ahead but
// row 1's file, so that a run holds one row's merge at a time and its turn
// has the descriptors it had before.
//
// Reading a regular file ahead has no effect that others could see
// (read_csv_file refuses anything else before it opens it); the
// temporaries are beside the CSV files, where their rows' turns would make
// them. Anything that fails or runs out of memory ahead is dropped, and the
// row's turn does it again, reporting what fails then. Called on the run's
// own thread; the rows are made on threads of their own, and nothing of
// `run` or `gathered` is changed.
RowsAhead make_rows_ahead(const Run& run, const Gathered& gathered, orvin_store::CsvFile first_file);

// Lets go of what `ahead` holds of every row (their old files, and what was
// made ahead for rows whose turn did not come, whose temporaries go): side
// by side where the rows were made so. The last hold on a replaced file's
// old version frees its pages and blocks, which costs the kernel about as
// much as writing them did; after a row's turn the row loop has nothing
// else to wait for but the next row, so the old versions are let go of
// together here. Never fails.
void let_go_of_rows(RowsAhead& ahead) noexcept;

}  // namespace orvin_data
