#pragma once

// The stop rule of directory mode: "stop at the row's first failure". The
// files of a walk are numbered in walk order (WalkOrder); the threads that
// walk, read and decode them share one FirstFailure, which holds the place
// of the first file of the row whose turn it is that is known to have failed
// (or of the place where the walk ran short). Nothing after it is opened or
// walked any more, and it only ever moves back, so whatever order the
// threads learn of failures in, the one the row reports is the first in
// walk order.

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>

namespace orvin_sys {

// A file's place in walk order: the one numbering of the files a walk
// meets. A walk on one thread numbers them from piece_start(0) on; a walk
// shared between threads gives piece n the places from piece_start(n) on,
// so that every place of a piece comes before every place of a later one
// and one FirstFailure serves all of them.
class WalkOrder {
 public:
  constexpr WalkOrder() = default;

  static constexpr WalkOrder piece_start(std::size_t piece) {
    return WalkOrder(static_cast<std::uint64_t>(piece) << piece_bits);
  }
  // After every place.
  static constexpr WalkOrder end() { return WalkOrder(~std::uint64_t{0}); }

  // The place `files` files after this one, in the same piece.
  constexpr WalkOrder after(std::uint64_t files) const { return WalkOrder(value_ + files); }
  // The files from `earlier` up to this place.
  constexpr std::uint64_t since(WalkOrder earlier) const { return value_ - earlier.value_; }

  constexpr std::uint64_t value() const { return value_; }
  static constexpr WalkOrder from_value(std::uint64_t value) { return WalkOrder(value); }

  friend constexpr auto operator<=>(WalkOrder, WalkOrder) = default;

 private:
  // 2^40 files a piece, 2^24 pieces: far beyond any tree.
  static constexpr unsigned piece_bits = 40;

  explicit constexpr WalkOrder(std::uint64_t value) : value_(value) {}

  std::uint64_t value_ = 0;
};

// What one file of the row whose turn it is came to: a data line, a
// failure, or nothing yet (its open ran out of descriptors: it is tried
// again once some are freed).
enum class FileOutcome : std::uint8_t { line, failure, again };

// The one owner of the stop rule. Safe to share between threads: the place
// is one atomic word, and every call is lock-free.
class FirstFailure {
 public:
  // Whether the file at `place` may still be opened (or walked): no file
  // before it is known to have failed.
  bool may_open(WalkOrder place) const { return place <= at(); }

  // What the file at `place` came to; a failure moves the mark back to it
  // unless it is there already or before.
  void note(WalkOrder place, FileOutcome outcome) {
    if (outcome != FileOutcome::failure) return;
    std::uint64_t now = at_.load(std::memory_order_relaxed);
    while (place.value() < now && !at_.compare_exchange_weak(now, place.value(), std::memory_order_relaxed)) {
    }
  }

  bool failed() const { return at() != WalkOrder::end(); }
  // The place of the first failure known, or WalkOrder::end().
  WalkOrder at() const { return WalkOrder::from_value(at_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<std::uint64_t> at_{WalkOrder::end().value()};
};

}  // namespace orvin_sys
