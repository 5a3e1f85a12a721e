#pragma once

// The gathering of directory mode: one walk that behaves as if each row had
// its own. The walker meets the entries; those of the row whose turn it is,
// and the regular files of later rows, go to a decode queue and come back as
// lines in walk order; the other entries of later rows wait for their row's
// turn; past the read-ahead budget a later row records its entries instead
// of holding lines, and past the record budget it is given up for a walk of
// its own at its turn. The row loop (conversion.cpp) reads what is gathered.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "conversion/gathering/descriptors.hpp"
#include "conversion/gathering/gathered.hpp"
#include "discovery/walk.hpp"
#include "sys/first_failure.hpp"

namespace orvin_data {

// Whether a walk gathers the files of the rows after the one whose turn it
// is, or only those of that row.
enum class LaterRows : std::uint8_t { gathered, not_gathered };

// Walks the whole tree once, on the calling thread, and gathers the data
// files of row `turn` (whose CSV file is read) and, unless `later` is
// not_gathered, of the rows after it, into `gathered`. The files are decoded
// on worker threads as the walk meets them (on the calling thread on one
// processor), the results taken in walk order. A failure of the turn's row
// ends the walk as soon as a thread knows of it: the run's failure is
// certain then, so no file after it in walk order is opened; the ones before
// it are finished, since one of them may fail first. Progress goes to the
// run's reporter when `later` is gathered.
void gather(Run& run, std::size_t turn, LaterRows later, Gathered& gathered);

// Gives up the lines and the record of a row whose turn has not come, for a
// walk at its turn.
void give_up(RowState& row, HeldBytes& held);

// Whether a row is the one whose turn it is, or a later row (whose lines
// count against the read-ahead budget).
enum class RowIs : std::uint8_t { at_its_turn, later };

// Drops what a row holds once it has failed: its turn ends the run.
void drop_held(RowState& row, HeldBytes& held, RowIs row_is);

// The options of a decode queue of `run` within its share of descriptors:
// a failure of row `turn` keeps every file queued after it closed; the lines
// are copied out as they come, so that only what is kept stays.
DecodeQueueOptions queue_options(Run& run, std::size_t turn, DescriptorOwner& descriptors);

// An entry that a walk met, kept for a later visit (see WalkPiece).
struct PlannedEntry {
  std::string path;
  std::size_t name_at;
  std::size_t name_size;
  unsigned char type;
  std::size_t depth;
};

// One piece of a tree shared out between threads, in walk order: entries
// already met by the walk that split the tree, to visit in turn; or a folder
// (whose own entry is in an earlier piece) to walk below; or the end of the
// splitting walk for lack of descriptors or memory (`shortage`, its errno).
struct WalkPiece {
  enum class Kind : std::uint8_t { entries, folder, shortage };
  Kind kind = Kind::entries;
  std::vector<PlannedEntry> entries;
  std::string folder;
  std::size_t depth = 0;  // of `folder`
  int shortage = 0;
};

// Where a piece stands in the walk shared between threads: its files take
// the places in walk order from `start` on, and every piece notes row 0's
// failures, and the place where its walk ran short, in the one `first`. A
// piece stops as soon as a file before its current place is known to have
// failed, and is not begun when one before its start is.
struct PiecePlace {
  orvin_sys::WalkOrder start;
  orvin_sys::FirstFailure& first;
};

// Gathers the data files of `piece` for row 0 and every later row into
// `gathered`, decoding them on the calling thread, within `shares`. A failure of row
// 0, or a shortage, is noted in `place.first`. The piece's folders are
// opened from `top`, a descriptor of the start folder, one name at a time
// without following links: a folder swapped for a link since the tree was
// cut is passed over as gone (the pieces' path texts only name the
// entries).
// Progress is counted in `gathered` and not reported. Entries of row 0 that
// may not be regular files are not opened here but deferred: they may be
// opened only once every earlier piece is known not to have failed, which
// row_lines() does at the row's turn.
void gather_piece(Run& run, const WalkPiece& piece, int top, Gathered& gathered, PiecePlace place,
                  const DescriptorShares& shares);

}  // namespace orvin_data
