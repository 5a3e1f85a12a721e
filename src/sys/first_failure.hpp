#pragma once

// The stop rule of directory mode: "stop at the row's first failure". The
// files of a walk are numbered in walk order; the threads that walk, read
// and decode them share one FirstFailure, which holds the lowest number of
// a file of the row whose turn it is that is known to have failed (or of
// the place where the walk ran short). Nothing numbered after it is opened
// or walked any more, and its number only ever goes down, so whatever order
// the threads learn of failures in, the one the row reports is the first in
// walk order.

#include <atomic>
#include <cstdint>

namespace orvin_sys {

class FirstFailure {
 public:
  static constexpr std::uint64_t none = ~std::uint64_t{0};

  // File `number` failed: the mark goes down to it unless it is lower.
  void mark(std::uint64_t number) {
    std::uint64_t now = at_.load(std::memory_order_relaxed);
    while (number < now && !at_.compare_exchange_weak(now, number, std::memory_order_relaxed)) {
    }
  }

  // True when a file before `number` failed: `number` is not to be opened.
  bool stops(std::uint64_t number) const { return number > at(); }

  bool failed() const { return at() != none; }
  std::uint64_t at() const { return at_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> at_{none};
};

}  // namespace orvin_sys
