#pragma once

// Directory mode: the run over a tree that fills the six CSV files of the
// store, row after row, from one walk.

#include <expected>
#include <string>
#include <string_view>

#include "conversion/reporter.hpp"
#include "conversion/settings.hpp"

namespace orvin_data {

// Converts every data file under `directory` into the six CSV files of the
// store under ../data/orvin/. Gives its progress lines (and, with `show`,
// each file's lines as a table) to `reporter`, and prints nothing itself.
// Returns nothing on success, or the one failure text that ended the run:
// rows before the failing one are rewritten, the failing row's file and later
// ones are left as they were.
//
// The tree is walked once for all rows; the rows are then stored one after
// the other, each as if it had been searched on its own, and nothing another
// process could see happens for a row before its turn but the temporary
// file of a row made ahead (below): row 1's CSV file is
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
// line) again, up to store::max_remerges times. On more than one processor
// the rows whose turns can only succeed are made ahead, side by side (see
// rows_ahead.hpp): their CSV files read, merged and written beside them; at
// a row's turn only the table, the save line, the rename and the folder's
// sync are left, in table order, and a failing row's return removes the
// temporaries of the rows after it. What the run prints and leaves in the
// store is the same either way.
std::expected<void, std::string> parse_data_dir(std::string_view directory, bool show, Reporter& reporter,
                                                const RunSettings& settings = {});

}  // namespace orvin_data
