#pragma once

// Directory mode's walk shared between threads. The top of the tree is
// walked first, on the calling thread, and cut into pieces in walk order:
// runs of the entries met there, and the folders below a chosen depth. The
// threads then each take the next piece, walk and read it, and decode its
// data files inline into lines of their own; the pieces' results are joined
// at the end in walk order, so that the run gives what one walk would: the
// same lines, the first failure in walk order, the same entries deferred to
// their row's turn, the same records.
//
// The rules of one walk hold across the pieces: a piece stops as soon as an
// earlier one is known to have failed row 1 (or to have run short of
// descriptors or memory), and the pieces after it are not begun; entries
// that may not be regular files are still opened only in walk order or at
// their row's turn; one read-ahead budget and one record budget hold over
// all pieces.

#include "conversion/gathering/gathered.hpp"

namespace orvin_data {

// Gathers row 1 and every later row over the whole tree, as gather(run, 0,
// LaterRows::gathered, gathered) would, with the walk shared between the
// run's threads (RunSettings::walk_threads). Returns false, with nothing
// gathered and no data file opened, when sharing would not pay: a single
// thread, too few descriptors for more than one, or a tree whose top is
// too small to cut into pieces. The caller then walks the tree itself.
bool gather_shared(Run& run, Gathered& gathered);

}  // namespace orvin_data
