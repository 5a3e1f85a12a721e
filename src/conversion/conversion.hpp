#pragma once

// Directory mode: the run over a tree that fills the six CSV files of the
// store, row after row, from one walk.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "conversion/reporter.hpp"
#include "sys/batch_read.hpp"

namespace orvin_data {

// The lines of rows whose turn has not come that the walk keeps, in bytes
// (each line's text and its place in a list). Past it, the walk records the
// later rows' data files it meets (about 8 bytes a file, up to four times
// this budget) and decodes them at their row's turn; a row whose record
// goes past that too is given up and the tree is walked again for it at its
// turn. The results are the same whatever the budget. Row 1's lines are
// always kept, and so are the lines of the row being stored.
inline constexpr std::size_t default_read_ahead_budget = std::size_t{16} << 20;

// How a run works. The program runs with the defaults; tests set other
// values to reach the paths that large trees and rare failures take. The
// budget and the read path never change what a run gives.
struct RunSettings {
  std::size_t read_ahead_budget = default_read_ahead_budget;
  // Threads the walk is shared between (see gather_shared): 0 for as many
  // as the machine has processors (one on fewer than three), 1 for one
  // walk with the reads on worker threads.
  std::size_t walk_threads = 0;
  // How the data files are read (see orvin_sys::BatchReader).
  orvin_sys::ReadPath read_path = orvin_sys::ReadPath::chosen;
  // The first decode of a batch meets an allocation failure, as if memory
  // had run out there (see DecodeQueueOptions::fail_next_allocation).
  bool fail_first_decode_allocation = false;
};

// Converts every data file under `directory` into the six CSV files of the
// store under ../data/orvin/. Gives its progress lines (and, with `show`,
// each file's lines as a table) to `reporter`, and prints nothing itself.
// Returns nothing on success, or the one failure text that ended the run:
// rows before the failing one are rewritten, the failing row's file and later
// ones are left as they were.
//
// The tree is walked once for all rows; the rows are then stored one after
// the other, each as if it had been searched on its own, and nothing another
// process could see happens for a row before its turn: row 1's CSV file is
// read before the walk (a run that cannot read it opens no data file); data
// files that the walk cannot tell are regular (FIFOs, devices, links...) are
// opened only once every earlier row is stored and their row's CSV file is
// read; regular ones may be read ahead during the walk, but a failure of row
// 1 ends the walk, and no data file after it in walk order is opened once a
// thread knows of it. On three or more processors the one walk is shared
// between threads, in pieces joined in walk order (see shared_walk.hpp),
// with the same results.
//
// A walk that runs short of descriptors or memory (see TreeWalk) fails the
// row whose turn it is with the shortage's own text, such as "Too many open
// files (os error 24)", unless a failure of the row came before it in walk
// order: a tree is never taken for one without files, nor stored with
// folders left out.
//
// While it works the run holds an exclusive lock on the store folder (when
// it can open it), so a second run waits behind any other lock on it; a
// lock that fails otherwise ends the run at once with its failure text. The
// run first removes temporary files that a killed run left there. A CSV
// file whose content would come out the same is not rewritten.
//
// One row's data: store::read_csv_file, the row's new lines from the walk
// (and its deferred entries), store::merge_row, the reporter's table and
// save line, store::replace_if_unchanged; when another process changed the
// file meanwhile, it is read, merged (and with `show`, shown with its save
// line) again, up to store::max_remerges times.
std::expected<void, std::string> parse_data_dir(std::string_view directory, bool show, Reporter& reporter,
                                                const RunSettings& settings = {});

}  // namespace orvin_data
