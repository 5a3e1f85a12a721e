#pragma once

// The choice a BatchReader makes for each batch: through its ring or by the
// plain system calls.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvin_sys {

// How a BatchReader reads: `chosen` (the program's way) through the ring
// while the files come from the disk, by the plain calls while they come from
// the page cache (where the plain calls cost the kernel less); or always one
// way (for tests that run both paths over the same files).
enum class ReadPath : std::uint8_t { chosen, ring, plain };

// The path of one batch.
enum class BatchPath : std::uint8_t { ring, plain };

// Which path the next batch takes, learnt from the batches before it. The
// ring is only a wish: the reader sets one up when `wants_ring()`, and a
// batch goes to it only while the kernel has not refused it (`ring_refused`:
// no ring could be set up, it failed as a whole, or its batch met the end of
// the descriptors), after which every batch is plain for good.
class ReadChoice {
 public:
  // A ring batch whose opens completed at the first submission at least this
  // often, in percent, found its files in the page cache.
  static constexpr std::size_t cached_percent = 90;
  // A plain batch slower than this per file, on average, waited for the disk.
  static constexpr std::chrono::microseconds slow_plain_file{25};

  explicit ReadChoice(ReadPath path) : path_(path), ring_(path != ReadPath::plain) {}

  bool wants_ring() const { return ring_; }
  BatchPath next() const { return ring_ && !plain_for_now_ ? BatchPath::ring : BatchPath::plain; }

  // The kernel refused the ring, or the ring was given up: plain from now on.
  void ring_refused() { ring_ = false; }
  // The failure of an open that gives the ring up: the end of the process's
  // or the system's descriptors, which the ring's own descriptor and the
  // files it keeps in flight make worse; the plain calls need one at a time.
  static bool gives_up_ring(int open_errnum);

  // A ring batch in which `opened_first` opens went in with the first
  // submission and `done_first` completions were ready when it returned.
  void ring_batch_done(std::size_t opened_first, std::size_t done_first);
  // A batch that took the plain path and read `files` files in `took`.
  void plain_batch_done(std::size_t files, std::chrono::steady_clock::duration took);

 private:
  ReadPath path_;
  bool ring_;
  bool plain_for_now_ = false;
};

}  // namespace orvin_sys
