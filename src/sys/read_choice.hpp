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

// Where a ring opens its files: into the process's descriptor table, or into
// fixed slots of the ring's own (no descriptor, no lock on the table).
enum class RingFiles : std::uint8_t { descriptors, fixed_slots };

// Which path the next batch takes. The ring is only a wish: the reader sets
// one up when `wants_ring()` and says so (`ring_ready`), and a batch goes to
// it only until the kernel refuses it (`ring_refused`: it failed as a whole,
// or its batch met the end of the descriptors), after which every batch is
// plain for good.
//
// With `chosen`, a ring that opens its files into descriptors takes the
// batches whose files come from the disk, learnt from the batches before:
// on files in the page cache the plain calls cost the kernel less than it.
// A ring with fixed slots costs less than the plain calls either way, and
// takes every batch.
class ReadChoice {
 public:
  // A ring batch whose opens completed at the first submission at least this
  // often, in percent, found its files in the page cache.
  static constexpr std::size_t cached_percent = 90;
  // A plain batch slower than this per file, on average, waited for the disk.
  static constexpr std::chrono::microseconds slow_plain_file{25};

  explicit ReadChoice(ReadPath path) : path_(path) {}

  bool wants_ring() const { return path_ != ReadPath::plain && !refused_; }
  BatchPath next() const;

  // A ring was set up, opening its files as `files`.
  void ring_ready(RingFiles files);
  // The kernel refused the ring, or the ring was given up: plain from now on.
  void ring_refused() {
    refused_ = true;
    ring_ = false;
  }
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
  bool ring_ = false;
  bool refused_ = false;
  RingFiles files_ = RingFiles::descriptors;
  bool plain_for_now_ = false;
};

}  // namespace orvin_sys
