#pragma once

// What the ring side of the batched reads shares between its two files
// (batch_read.cpp: the reader and its plain calls; ring_batch.cpp: one batch
// through the ring): the open flags, which failures are the file's own, the
// stop rule as the reader applies it, the slots of the files in flight and
// the ring itself. Not for use outside them.

#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sys/batch_read.hpp"
#include "sys/fd.hpp"

namespace orvin_sys::batch_detail {

// O_NONBLOCK keeps a FIFO named like a data file from stalling the run: it
// opens at once and reads what its writer has written so far (usually
// nothing) instead of waiting for one. Regular files ignore the flag.
inline constexpr int open_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// A file opened into one of the ring's fixed slots has no descriptor, so
// there is nothing to close on exec (and the kernel refuses O_CLOEXEC there).
inline constexpr int slot_open_flags = open_flags & ~O_CLOEXEC;

// Failures that belong to the file and come the same from the ring as from
// the plain call, so that opening the file a second time would only repeat
// them. Anything else (a cancelled request, the ring's resources, EAGAIN
// from a FIFO whose writer is idle) is asked again of the plain calls, which
// give the answer of record.
inline bool file_own_open_error(int errnum) {
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENAMETOOLONG:
    case ENXIO:
    case ENODEV:
    case EOVERFLOW:
      return true;
    default:
      return false;
  }
}

inline bool file_own_read_error(int errnum) {
  return errnum == EISDIR;
}

// What a job still needs from the plain calls once the ring is done with it.
enum class PlainWork : std::uint8_t {
  none,   // its outcome is final
  whole,  // it was not opened on the ring
  again,  // a ring completion failed for a reason that may be the ring's
};

// The reader's gate, or every job may be opened and no outcome is told.
struct GateCalls {
  ReadGate* gate;

  OpenNow may_open(std::size_t job) const { return gate != nullptr ? gate->may_open(job) : OpenNow::yes; }
  void finished(std::size_t job, const ReadOutcome& outcome) const {
    if (gate != nullptr) gate->read_done(job, outcome);
  }
};

// A file in flight. Its slot is taken again only once every request made for
// the file has completed: the open, each read with its time limit, and the
// close. Until then the kernel may still write into the file's buffer or
// hand back its descriptor.
//
// A regular file on a ring of fixed slots goes in as one linked chain (open
// into the slot, read, close), so that it needs no round of its own between
// the steps; `linked` is its stage until every completion of the chain is
// in.
struct Slot {
  enum class Stage : std::uint8_t { free, opening, reading, closing, linked, done };
  Stage stage = Stage::free;
  std::size_t job = 0;
  int fd = -1;  // the descriptor, or the fixed slot the file is open in
  std::size_t got = 0;
  unsigned outstanding = 0;  // requests made and not yet completed
  // What each request of a linked chain answered, whether its read has, and
  // when the chain went in.
  int open_res = 0;
  int read_res = 0;
  int close_res = 0;
  bool read_seen = false;
  std::chrono::steady_clock::time_point since{};
};

// The ring waits on a FIFO or device that has no data, where read(2) on a
// descriptor opened with O_NONBLOCK returns EAGAIN at once (which the plain
// calls take as the end of the file). So every read on the ring has a time
// limit (BatchReadOptions::read_time_limit); a read cut off by it is done
// again by the plain calls, which give the plain answer (for a slow disk: the
// same bytes).
inline __kernel_timespec time_limit_of(std::chrono::milliseconds limit) {
  const auto count = std::max<std::chrono::milliseconds::rep>(limit.count(), 1);
  return {count / 1000, count % 1000 * 1'000'000};
}

// user_data of a request: the slot, shifted, and which request it is.
enum class Request : std::uint8_t { step, time_limit, linked_open, linked_read, linked_close, cancel };
constexpr unsigned request_bits = 3;

inline std::uint64_t request_data(std::uint32_t index, Request request) {
  return std::uint64_t{index} << request_bits | static_cast<std::uint64_t>(request);
}

// What a kernel that cannot run a request as it was linked answers; the
// ring then goes on in separate steps.
inline bool link_refused(int res) {
  return res == -EINVAL || res == -EOPNOTSUPP;
}

}  // namespace orvin_sys::batch_detail

namespace orvin_sys {

struct BatchReader::Ring {
  using Slot = batch_detail::Slot;
  io_uring ring{};
  __kernel_timespec time_limit{};  // read by the kernel at submission
  std::chrono::milliseconds limit{};
  std::vector<Slot> slots;
  std::vector<std::uint32_t> free_slots;

  bool live = false;  // `ring` was set up
  // The files are opened into the ring's own table of files, slot i's file
  // into entry i, instead of the process's descriptor table: the opens,
  // reads and closes of many reading threads then never wait for one
  // another on the table's lock, and a file takes no descriptor.
  bool fixed_slots = false;
  // A regular file's open, read and close go in as one chain (fixed slots
  // only: the read must name the file before the open has answered). Off
  // for good once the kernel refuses a chain.
  bool linked = false;

  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    if (live) ::io_uring_queue_exit(&ring);
  }

  // A ring that supports the three operations, or null.
  static std::unique_ptr<Ring> create(const BatchReadOptions& options) {
    const unsigned depth = options.depth;
    auto made = std::make_unique<Ring>();
    made->time_limit = batch_detail::time_limit_of(options.read_time_limit);
    made->limit = options.read_time_limit;
    // One thread submits and reaps; completions are then run only when it
    // waits for them, which is cheaper. Older kernels refuse the flags.
    io_uring_params params{};
#if defined(IORING_SETUP_SINGLE_ISSUER) && defined(IORING_SETUP_DEFER_TASKRUN)
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
#endif
    // Four entries a file: a linked chain's open, read and close go in
    // together, and a cancel of its read may follow (the completion queue
    // has twice as many).
    const unsigned entries = 4 * depth;
    if (::io_uring_queue_init_params(entries, &made->ring, &params) < 0) {
      params = io_uring_params{};
      if (::io_uring_queue_init_params(entries, &made->ring, &params) < 0) return nullptr;
    }
    made->live = true;
    if ((params.features & IORING_FEAT_RW_CUR_POS) == 0) return nullptr;
    io_uring_probe* probe = ::io_uring_get_probe_ring(&made->ring);
    if (probe == nullptr) return nullptr;
    const bool supported = ::io_uring_opcode_supported(probe, IORING_OP_OPENAT) != 0 &&
                           ::io_uring_opcode_supported(probe, IORING_OP_READ) != 0 &&
                           ::io_uring_opcode_supported(probe, IORING_OP_CLOSE) != 0;
    ::io_uring_free_probe(probe);
    if (!supported) return nullptr;
    // A kernel that cannot register a table without files (before 5.19), or
    // refuses one of `depth` entries (RLIMIT_NOFILE below it, ENOMEM),
    // leaves the files in the descriptor table.
    made->fixed_slots = options.slots == FileSlots::fixed_where_supported &&
                        ::io_uring_register_files_sparse(&made->ring, depth) == 0;
    // A chain's read has no time limit of its own (one a file costs the
    // kernel a timer); the waits for completions have it instead, which
    // needs the extended arguments of io_uring_enter (5.11 and later).
    made->linked = made->fixed_slots && options.chains == FileChains::linked_where_supported &&
                   (params.features & IORING_FEAT_EXT_ARG) != 0;
    made->slots.resize(depth);
    for (std::uint32_t i = depth; i > 0; --i) made->free_slots.push_back(i - 1);
    return made;
  }

  // Room for `count` submission entries, submitting what is queued when
  // there is less; false when there is none even then.
  bool room(unsigned count) {
    if (::io_uring_sq_space_left(&ring) >= count) return true;
    return ::io_uring_submit(&ring) >= 0 && ::io_uring_sq_space_left(&ring) >= count;
  }
};

}  // namespace orvin_sys
