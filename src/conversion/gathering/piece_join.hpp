#pragma once

// The join of a walk shared between threads: the results of its pieces,
// each gathered on its own, made into what one walk of the whole tree would
// have gathered. It runs on one thread, once every piece has ended, and
// reads nothing but the pieces, so that its result does not depend on the
// order in which the threads ended them.

#include <cstdint>

#include "conversion/gathering/gathered.hpp"

namespace orvin_data {

// Whether the walk goes on past a joined piece: a failure of row 1 in it,
// or its walk running short, ends the walk there, and the pieces after it
// do not count.
enum class AfterPiece : std::uint8_t { go_on, walk_ended };

// Joins `piece` to `into`, the pieces before it in walk order: its queued
// files, deferred entries and recorded folders are numbered on from those
// of `into`; for each row its lines, deferred entries, record and first
// failure are added after those before it, unless the row failed in an
// earlier piece (what the piece holds for it is dropped: the earlier
// failure stands) or is walked again at its turn. A later row that began to
// record in an earlier piece and has failures or deferred entries in this
// one is walked again at its turn too (their order against its record is
// not kept). What a row drops is given back to `held`. Nothing left in
// `piece` is needed afterwards.
AfterPiece join_piece(Gathered& into, Gathered& piece, HeldBytes& held);

}  // namespace orvin_data
