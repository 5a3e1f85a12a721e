#include "sys/batch_read.hpp"

#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

#include "sys/fd.hpp"

namespace orvin_sys {

namespace {

// O_NONBLOCK keeps a FIFO named like a data file from stalling the run: it
// opens at once and reads what its writer has written so far (usually
// nothing) instead of waiting for one. Regular files ignore the flag.
constexpr int open_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// A ring batch whose opens completed at the first submission at least this
// often, in percent, found its files in the page cache.
constexpr std::size_t cached_percent = 90;
// A plain batch slower than this per file, on average, waited for the disk.
constexpr std::chrono::microseconds slow_plain_file{25};

// Failures that belong to the file and come the same from the ring as from
// the plain call, so that opening the file a second time would only repeat
// them. Anything else (a cancelled request, the ring's resources, EAGAIN
// from a FIFO whose writer is idle) is asked again of the plain calls, which
// give the answer of record.
bool file_own_open_error(int errnum) {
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

bool file_own_read_error(int errnum) {
  return errnum == EISDIR;
}

}  // namespace

ReadOutcome read_file_start(const ReadJob& job) {
  const int fd = retry_eintr([&] { return ::openat(job.dir_fd, job.name, open_flags); });
  if (fd < 0) return {ReadOutcome::Failed::open, errno, 0};
  const Fd closer(fd);
  // A read that would block (a FIFO whose writer is idle) ends the file.
  const auto got = read_full(fd, job.buffer, WouldBlock::ends_file);
  if (!got) return {ReadOutcome::Failed::read, got.error().errnum, 0};
  return {ReadOutcome::Failed::none, 0, *got};
}

// A file in flight. Its slot is taken again only once every request made for
// the file has completed: the open, each read with its time limit, and the
// close. Until then the kernel may still write into the file's buffer or
// hand back its descriptor.
struct Slot {
  enum class Stage : std::uint8_t { free, opening, reading, closing, done };
  Stage stage = Stage::free;
  std::size_t job = 0;
  int fd = -1;
  std::size_t got = 0;
  unsigned outstanding = 0;  // requests made and not yet completed
};

// The ring waits on a FIFO or device that has no data, where read(2) on a
// descriptor opened with O_NONBLOCK returns EAGAIN at once (which the plain
// calls take as the end of the file). So every read on
// the ring has a time limit; a read cut off by it is done again by the plain
// calls, which give the plain answer (for a slow disk: the same bytes).
constexpr __kernel_timespec read_time_limit{1, 0};

// user_data of a request: the slot, and whether it is the time limit.
constexpr std::uint64_t time_limit_tag = 1;

struct BatchReader::Ring {
  io_uring ring{};
  __kernel_timespec time_limit = read_time_limit;  // read by the kernel at submission
  std::vector<Slot> slots;
  std::vector<std::uint32_t> free_slots;

  bool live = false;  // `ring` was set up

  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    if (live) ::io_uring_queue_exit(&ring);
  }

  // A ring that supports the three operations, or null.
  static std::unique_ptr<Ring> create(unsigned depth) {
    auto made = std::make_unique<Ring>();
    // One thread submits and reaps; completions are then run only when it
    // waits for them, which is cheaper. Older kernels refuse the flags.
    io_uring_params params{};
#if defined(IORING_SETUP_SINGLE_ISSUER) && defined(IORING_SETUP_DEFER_TASKRUN)
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
#endif
    // Two entries a file: a read and its time limit go in together.
    const unsigned entries = 2 * depth;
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

BatchReader::BatchReader(ReadPath path, Options options)
    : options_(options), adaptive_(path == ReadPath::chosen) {
  options_.depth = std::clamp(options_.depth, 1U, 4096U);
  if (path != ReadPath::plain) ring_ = Ring::create(options_.depth);
}

BatchReader::~BatchReader() = default;

void BatchReader::give_up_ring() {
  ring_.reset();
}

void BatchReader::read(std::span<const ReadJob> jobs, std::span<ReadOutcome> outcomes,
                       const std::atomic<bool>* stop, ReadWatcher* watcher) {
  const auto stopped = [&] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  std::fill(outcomes.begin(), outcomes.end(), ReadOutcome{ReadOutcome::Failed::not_opened, 0, 0});
  std::vector<std::uint8_t> redo(jobs.size(), 1);
  const bool on_ring = next_on_ring();
  if (on_ring && !read_on_ring(jobs, outcomes, redo, stop, watcher)) ring_.reset();
  const auto started = std::chrono::steady_clock::now();
  std::size_t plain = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (redo[i] == 0) continue;
    if (stopped() || (watcher != nullptr && !watcher->may_open(i))) {
      outcomes[i] = ReadOutcome{ReadOutcome::Failed::not_opened, 0, 0};
      break;
    }
    if (redo[i] == 2) ++plain_retries_;
    outcomes[i] = read_file_start(jobs[i]);
    if (watcher != nullptr) watcher->finished(i, outcomes[i]);
    ++plain;
  }
  if (adaptive_ && !on_ring && plain > 0)
    plain_for_now_ = std::chrono::steady_clock::now() - started < plain * slow_plain_file;
  // Out of descriptors: the ring's own is given back for good, and with it
  // the files it would keep in flight; the plain calls need one at a time.
  if (ring_ && std::any_of(outcomes.begin(), outcomes.end(), [](const ReadOutcome& outcome) {
        return outcome.failed == ReadOutcome::Failed::open && is_out_of_descriptors(outcome.errnum);
      }))
    ring_.reset();
}

// Runs the jobs through the ring, at most `depth` files at a time. Marks in
// `redo` the jobs for the plain calls (1: not done, 2: a completion failed
// for a reason that may be the ring's). Returns false when the ring itself
// failed; the jobs not finished on it are marked then.
bool BatchReader::read_on_ring(std::span<const ReadJob> jobs, std::span<ReadOutcome> outcomes,
                               std::span<std::uint8_t> redo, const std::atomic<bool>* stop,
                               ReadWatcher* watcher) {
  Ring& ring = *ring_;
  std::size_t next = 0;
  std::size_t active = 0;
  bool failed = false;
  std::size_t opened_first = 0;  // opens in the first submission
  std::size_t done_first = 0;    // completions ready when it returned
  std::size_t seen_total = 0;

  const auto release = [&](Slot& slot, std::uint32_t index) {
    slot = Slot{};
    ring.free_slots.push_back(index);
    --active;
  };
  // Queues the next request of a slot; false when no entry could be had.
  const auto queue_read = [&](Slot& slot, std::uint32_t index) {
    if (!ring.room(2)) return false;
    const std::span<unsigned char> buffer = jobs[slot.job].buffer;
    slot.stage = Slot::Stage::reading;
    io_uring_sqe* sqe = ::io_uring_get_sqe(&ring.ring);
    // Offset -1: from the file position, as read(2) does, also for a FIFO.
    ::io_uring_prep_read(sqe, slot.fd, buffer.data() + slot.got,
                         static_cast<unsigned>(buffer.size() - slot.got), static_cast<std::uint64_t>(-1));
    ::io_uring_sqe_set_data64(sqe, std::uint64_t{index} << 1);
    sqe->flags |= IOSQE_IO_LINK;
    io_uring_sqe* limit = ::io_uring_get_sqe(&ring.ring);
    ::io_uring_prep_link_timeout(limit, &ring.time_limit, 0);
    ::io_uring_sqe_set_data64(limit, std::uint64_t{index} << 1 | time_limit_tag);
    slot.outstanding += 2;
    return true;
  };
  const auto queue_close = [&](Slot& slot, std::uint32_t index) {
    if (!ring.room(1)) return false;
    slot.stage = Slot::Stage::closing;
    io_uring_sqe* sqe = ::io_uring_get_sqe(&ring.ring);
    ::io_uring_prep_close(sqe, slot.fd);
    ::io_uring_sqe_set_data64(sqe, std::uint64_t{index} << 1);
    ++slot.outstanding;
    return true;
  };

  const auto complete = [&](Slot& slot, std::uint32_t index, int res) {
    switch (slot.stage) {
      case Slot::Stage::opening:
        if (res < 0) {
          outcomes[slot.job] = {ReadOutcome::Failed::open, -res, 0};
          redo[slot.job] = file_own_open_error(-res) ? 0 : 2;
          slot.stage = Slot::Stage::done;
          return;
        }
        slot.fd = res;
        if (jobs[slot.job].buffer.empty()) {
          outcomes[slot.job] = {ReadOutcome::Failed::none, 0, 0};
          redo[slot.job] = 0;
          if (!queue_close(slot, index)) failed = true;
        } else if (!queue_read(slot, index)) {
          failed = true;
        }
        return;
      case Slot::Stage::reading:
        if (res > 0) {
          slot.got += static_cast<std::size_t>(res);
          if (slot.got < jobs[slot.job].buffer.size()) {
            if (!queue_read(slot, index)) failed = true;
            return;
          }
        }
        if (res < 0) {
          // ECANCELED: the time limit cut the read off.
          outcomes[slot.job] = {ReadOutcome::Failed::read, -res, 0};
          redo[slot.job] = file_own_read_error(-res) ? 0 : 2;
        } else {
          outcomes[slot.job] = {ReadOutcome::Failed::none, 0, slot.got};
          redo[slot.job] = 0;
        }
        if (!queue_close(slot, index)) failed = true;
        return;
      case Slot::Stage::closing:
        // A close that failed left the descriptor open (EBADF: it was not).
        if (res < 0 && res != -EBADF) ::close(slot.fd);
        slot.fd = -1;
        slot.stage = Slot::Stage::done;
        return;
      case Slot::Stage::free:
      case Slot::Stage::done:
        failed = true;
        return;
    }
  };

  while (!failed && (next < jobs.size() || active > 0)) {
    // Once stopped, no further file is opened; those in flight finish.
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) next = jobs.size();
    while (next < jobs.size() && !ring.free_slots.empty()) {
      if (watcher != nullptr && !watcher->may_open(next)) {
        next = jobs.size();
        break;
      }
      if (jobs[next].open_when == OpenWhen::in_order) {
        if (active > 0) break;  // after the completions of the earlier ones
        outcomes[next] = read_file_start(jobs[next]);
        redo[next] = 0;
        if (watcher != nullptr) watcher->finished(next, outcomes[next]);
        ++next;
        continue;
      }
      if (!ring.room(1)) {
        failed = true;
        break;
      }
      const std::uint32_t index = ring.free_slots.back();
      ring.free_slots.pop_back();
      ring.slots[index] = Slot{Slot::Stage::opening, next, -1, 0, 1};
      io_uring_sqe* sqe = ::io_uring_get_sqe(&ring.ring);
      ::io_uring_prep_openat(sqe, jobs[next].dir_fd, jobs[next].name, open_flags, 0);
      if (options_.force_async) sqe->flags |= IOSQE_ASYNC;
      ::io_uring_sqe_set_data64(sqe, std::uint64_t{index} << 1);
      ++next;
      ++active;
    }
    most_in_flight_ = std::max(most_in_flight_, active);
    if (failed || active == 0) break;
    const bool first = seen_total == 0 && opened_first == 0;
    if (first) opened_first = active;
    const int submitted = ::io_uring_submit_and_wait(&ring.ring, 1);
    // EINTR: a signal came while waiting; EAGAIN and EBUSY: the kernel is
    // short of room until completions are reaped below. Requests not taken
    // stay queued for the next call.
    if (submitted < 0 && submitted != -EINTR && submitted != -EAGAIN && submitted != -EBUSY) {
      failed = true;
      break;
    }
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_cqe* cqe = nullptr;
    io_uring_for_each_cqe(&ring.ring, head, cqe) {
      ++seen;
      const std::uint64_t data = ::io_uring_cqe_get_data64(cqe);
      const auto index = static_cast<std::uint32_t>(data >> 1);
      if (index >= ring.slots.size() || ring.slots[index].outstanding == 0) {
        failed = true;
        continue;
      }
      Slot& slot = ring.slots[index];
      --slot.outstanding;
      // The time limit's own completion (it fired, or the read was done
      // first) only counts.
      if ((data & time_limit_tag) == 0) {
        const std::size_t job = slot.job;
        const bool was_open = redo[job] != 0;
        complete(slot, index, cqe->res);
        if (watcher != nullptr && was_open && redo[job] == 0) watcher->finished(job, outcomes[job]);
      }
      if (slot.stage == Slot::Stage::done && slot.outstanding == 0) release(slot, index);
    }
    ::io_uring_cq_advance(&ring.ring, seen);
    // The opens that were done by the time the first submission returned
    // came from the page cache.
    if (first) done_first = seen;
    seen_total += seen;
  }
  if (adaptive_ && opened_first > 0) plain_for_now_ = done_first * 100 >= opened_first * cached_percent;
  if (!failed) return true;

  // The ring is given up: tearing it down ends or cancels what is in flight.
  // Descriptors it opened that are known and whose close was not asked for
  // are closed here; files not finished are done again by the plain calls.
  std::vector<int> open_fds;
  for (const Slot& slot : ring.slots) {
    if (slot.stage == Slot::Stage::free) continue;
    // Opened, and no close asked for yet.
    if (slot.stage != Slot::Stage::closing && slot.fd >= 0) open_fds.push_back(slot.fd);
    if (slot.stage == Slot::Stage::done) continue;
    redo[slot.job] = 2;
  }
  ring_.reset();
  for (const int fd : open_fds) ::close(fd);
  return false;
}

}  // namespace orvin_sys
