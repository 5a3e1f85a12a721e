#pragma once

// Batched reading of the start of many small files: open, read, close, for a
// whole list at once.
//
// Where the kernel allows it the files go through io_uring, many of them in
// flight at a time: on a cold disk the reads overlap even on one CPU, and on
// a warm one the program makes a few system calls per batch instead of three
// per file. Where the kernel has them the ring opens the files into fixed
// slots of its own, outside the process's descriptor table, so that many
// reading threads do not wait on the table's lock, and sends each regular
// file's open, read and close in one linked chain, so that the three take no
// round trip between them. Where io_uring is refused (an old kernel, the
// kernel.io_uring_disabled sysctl, a seccomp profile) the plain system calls
// do the same work file after file. Both give the same results for every
// file, failures included.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "sys/read_choice.hpp"

namespace orvin_sys {

namespace batch_detail {
enum class PlainWork : std::uint8_t;
}  // namespace batch_detail

// When a file of a batch may be opened: at any time, or (`in_order`) only
// once every earlier file has its outcome, by the plain calls: for a file
// that may be a FIFO or a device, which the ring would wait on and which must
// stay closed after an earlier failure.
enum class OpenWhen : std::uint8_t { any_time, in_order };

// One file: openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY |
// O_NONBLOCK), read until `buffer` is full or the file ends, close. `name`
// and `buffer` must stay valid until the batch is read.
struct ReadJob {
  int dir_fd;  // a directory descriptor, or AT_FDCWD
  const char* name;
  std::span<unsigned char> buffer;
  OpenWhen open_when = OpenWhen::any_time;
};

// What became of one job, as the plain system calls report it.
struct ReadOutcome {
  // not_opened: the batch was stopped before the file was opened.
  enum class Failed : std::uint8_t { none, open, read, not_opened };
  Failed failed = Failed::none;
  int errnum = 0;        // the errno of the failed call
  std::size_t size = 0;  // bytes read; below buffer.size() only at the end of the file
};

// Whether a job may be opened now: yes; later (it is left not_opened and
// the batch goes on with the jobs after it: the caller opens it once it
// may); or stop (neither it nor any job after it is opened).
enum class OpenNow : std::uint8_t { yes, later, stop };

// What a reader asks, job by job, of whoever owns the jobs: the stop rule
// as the reading thread applies it. Called on the reading thread only.
class ReadGate {
 public:
  // Asked before jobs[job] is opened (once, or again before a plain call
  // repeats what the ring could not answer).
  virtual OpenNow may_open(std::size_t job) = 0;
  // The outcome of record of jobs[job], as soon as it is known (once for
  // each job opened, in no particular order, except that every job before
  // one in order has its outcome before that one is asked about).
  virtual void read_done(std::size_t job, const ReadOutcome& outcome) = 0;

 protected:
  ~ReadGate() = default;
};

// Opens, reads and closes one file with the plain system calls: EINTR is
// retried, and a read that would block (EAGAIN from a FIFO whose writer is
// idle) ends the file, as orvin_sys::read_full with WouldBlock::ends_file
// does.
ReadOutcome read_file_start(const ReadJob& job);

// Whether a ring opens its files into fixed slots of its own where the
// kernel supports them (5.19 and later), or always into descriptors (for
// tests of the older kernels' path).
enum class FileSlots : std::uint8_t { fixed_where_supported, descriptors };

// Whether a ring of fixed slots sends a file that may be opened at any time
// as one linked chain (open into its slot, read, close: no round trip
// between the steps) until the kernel refuses such a chain, or each step
// once the one before has answered (for tests of the refused chain's path).
enum class FileChains : std::uint8_t { linked_where_supported, steps };

struct BatchReadOptions {
  // Files in flight at a time on the ring.
  unsigned depth = 64;
  // Sends every open to the kernel's worker threads, so that completions
  // come late and out of order (for tests).
  bool force_async = false;
  FileSlots slots = FileSlots::fixed_where_supported;
  FileChains chains = FileChains::linked_where_supported;
  // How long a read on the ring may wait (for a FIFO or device with no data)
  // before it is cut off and asked again of the plain calls.
  std::chrono::milliseconds read_time_limit{1000};
};

class BatchReader {
 public:
  using Options = BatchReadOptions;

  // Sets up a ring unless `path` is plain and if the kernel allows it; else
  // every batch takes the plain system calls. With `chosen`, the batches go
  // to a ring with fixed slots always; to one without, while the files come
  // from the disk (see ReadChoice).
  explicit BatchReader(ReadPath path = ReadPath::chosen, Options options = {});
  ~BatchReader();
  BatchReader(const BatchReader&) = delete;
  BatchReader& operator=(const BatchReader&) = delete;

  // Reads every job; outcomes[i] is that of jobs[i] (the spans are of the
  // same size). Each job is opened only as `gate` (if given) allows, and
  // its outcome told to it as soon as it is known; the files not opened are
  // left not_opened. A file whose ring completion fails for a reason that
  // may not be the file's own (the ring's resources, a cancelled request, an
  // operation the kernel lacks) is done again by the plain calls, and a ring
  // that fails as a whole, or whose batch met the end of the descriptors
  // (EMFILE, ENFILE), is given up for the plain calls.
  void read(std::span<const ReadJob> jobs, std::span<ReadOutcome> outcomes, ReadGate* gate = nullptr);

  // Gives the ring up for the plain calls (its descriptor with it).
  void give_up_ring();
  // Whether the ring is set up (false after it was refused or given up).
  bool uses_ring() const { return ring_ != nullptr; }
  // Whether the ring opens its files into fixed slots of its own, not into
  // the process's descriptor table (where the kernel supports it).
  bool uses_fixed_slots() const;
  // Whether the ring sends a file's open, read and close as one linked chain.
  bool uses_linked_chains() const;
  // Whether the next batch goes to the ring.
  bool next_on_ring() const { return ring_ != nullptr && choice_.next() == BatchPath::ring; }
  // Files done again by the plain calls after a ring completion failed.
  std::size_t plain_retries() const { return plain_retries_; }
  // The most files that were in flight on the ring at one time.
  std::size_t most_in_flight() const { return most_in_flight_; }

 private:
  struct Ring;
  class RingBatch;

  // Reads what it can of one batch through the ring (ring_batch.cpp),
  // marking in `work` what is left for the plain calls.
  void read_on_ring(std::span<const ReadJob> jobs, std::span<ReadOutcome> outcomes,
                    std::span<batch_detail::PlainWork> work, ReadGate* gate);

  // Gives the ring up and tells the choice so.
  void drop_ring();

  Options options_;
  ReadChoice choice_;
  std::unique_ptr<Ring> ring_;
  std::size_t plain_retries_ = 0;
  std::size_t most_in_flight_ = 0;
};

}  // namespace orvin_sys
