// The serial join of the pieces of a walk shared between threads, in walk
// order.

#include "conversion/gathering/piece_join.hpp"

#include <utility>

#include "conversion/gathering/gatherer.hpp"

namespace orvin_data {

AfterPiece join_piece(Gathered& into, Gathered& piece, HeldBytes& held) {
  const std::size_t queued_before = into.queued;
  const std::size_t deferred_before = into.deferred.size();
  const auto folders_before = static_cast<std::uint32_t>(into.folders.size());
  for (Deferred& deferred : piece.deferred) {
    deferred.before += queued_before;
    into.deferred.push_back(std::move(deferred));
  }
  for (RecordedFolder& folder : piece.folders) into.folders.push_back(std::move(folder));
  into.queued += piece.queued;
  into.found += piece.found;
  into.decoded += piece.decoded;
  for (std::size_t index = 0; index < row_count; ++index) {
    RowState& row = into.rows[index];
    RowState& part = piece.rows[index];
    const RowIs row_is = index == 0 ? RowIs::at_its_turn : RowIs::later;
    row.found = row.found || part.found;
    // A row that failed in an earlier piece keeps that failure, the first
    // in walk order: nothing later counts for it.
    if (row.failure) {
      drop_held(part, held, row_is);
      continue;
    }
    // A row that began to record in an earlier piece, with failures or
    // deferred entries queued in this one: their order against the record
    // is lost, so the row is walked again at its turn, as one whose record
    // is too large.
    const bool order_lost =
        row_is == RowIs::later && row.recording && (part.failure || !part.deferred.empty());
    if (row_is == RowIs::later && (row.walk_again || part.walk_again || order_lost)) {
      if (!row.walk_again) give_up(row, held);
      drop_held(part, held, row_is);
      continue;
    }
    for (const std::size_t at : part.deferred) row.deferred.push_back(at + deferred_before);
    if (part.failure) {
      // A row that failed needs no lines: what this piece and the ones
      // before it hold for it goes.
      row.failure = std::move(part.failure);
      row.failure_at = part.failure_at + queued_before;
      drop_held(part, held, row_is);
      drop_held(row, held, row_is);
      continue;
    }
    row.lines.insert(row.lines.end(), part.lines.begin(), part.lines.end());
    row.arena.absorb(part.arena);
    row.bytes += part.bytes;
    row.record.append(part.record, folders_before, deferred_before);
    row.record_bytes += part.record_bytes;
    row.recording = row.recording || part.recording;
  }
  if (into.rows[0].failure) return AfterPiece::walk_ended;
  if (piece.walk_shortage != 0) {
    into.walk_shortage = piece.walk_shortage;
    return AfterPiece::walk_ended;
  }
  return AfterPiece::go_on;
}

}  // namespace orvin_data
