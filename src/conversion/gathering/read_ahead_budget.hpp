#pragma once

// The read-ahead budget as the threads of one walk share it: the bytes held
// for rows whose turn has not come, counted so that they never pass the
// budget whatever the threads' timing.

#include <atomic>
#include <cstddef>

namespace orvin_data {

// Bytes reserved against a limit: the lines held for later rows and, for
// each of their files queued and not yet decoded, the most its line may take
// (settled to what it took once decoded). Checking the room and taking it
// are one compare-exchange, so that no two threads can both take the last
// room: the total never passes the limit given to try_reserve.
class ReadAheadBudget {
 public:
  // Takes `bytes` when they fit below `limit` with what is reserved now;
  // false, taking nothing, when they do not.
  bool try_reserve(std::size_t bytes, std::size_t limit) {
    std::size_t now = reserved_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit || now > limit - bytes) return false;
    } while (!reserved_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
  }

  // Whether `bytes` would fit now (for an entry that takes nothing yet).
  bool fits(std::size_t bytes, std::size_t limit) const {
    const std::size_t now = reserved_.load(std::memory_order_relaxed);
    return bytes <= limit && now <= limit - bytes;
  }

  // A reservation of `reserved` bytes that turned out to take `taken`.
  void settle(std::size_t reserved, std::size_t taken) {
    if (taken <= reserved)
      release(reserved - taken);
    else
      reserved_.fetch_add(taken - reserved, std::memory_order_relaxed);
  }

  void release(std::size_t bytes) { reserved_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::size_t reserved() const { return reserved_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> reserved_{0};
};

}  // namespace orvin_data
