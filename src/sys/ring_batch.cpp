// One batch through the ring: the opens in job order, the linked chains of
// open, read and close, the time limit on reads, and the tear-down of a ring
// that fails as a whole.

#include "sys/ring_batch.hpp"

namespace orvin_sys {

using namespace batch_detail;

// One batch through the ring, at most `depth` files in flight: the opens go
// in job order, each completion moves its file one stage on (opened, read,
// closed), and a file's slot is free again once all its requests are in.
class BatchReader::RingBatch {
 public:
  RingBatch(BatchReader& reader, std::span<const ReadJob> jobs, std::span<ReadOutcome> outcomes,
            std::span<PlainWork> work, GateCalls gate)
      : reader_(reader), ring_(*reader.ring_), jobs_(jobs), outcomes_(outcomes), work_(work), gate_(gate) {}

  // Runs the batch and tells the choice how fast its opens completed. Marks
  // in `work` what is left for the plain calls. Returns false when the ring
  // failed as a whole; it is torn down then.
  bool run() {
    while (!failed_) {
      round_time_ = std::chrono::steady_clock::now();
      start_opens();
      reader_.most_in_flight_ = std::max(reader_.most_in_flight_, active_);
      if (failed_ || active_ == 0) break;
      submit_and_reap();
    }
    reader_.choice_.ring_batch_done(opened_first_, done_first_);
    if (failed_) tear_down();
    return !failed_;
  }

 private:
  // Opens the next jobs while slots are free. A job in order waits until
  // every earlier one has its outcome of record and is then read by the
  // plain calls. Once the gate says stop, no further job is opened; a job
  // it leaves for later stays not_opened.
  void start_opens() {
    while (next_ < jobs_.size() && !ring_.free_slots.empty()) {
      const bool in_order = jobs_[next_].open_when == OpenWhen::in_order;
      if (in_order && (active_ > 0 || !answer_earlier())) return;
      const OpenNow now = gate_.may_open(next_);
      if (now == OpenNow::stop) {
        next_ = jobs_.size();
        return;
      }
      if (now == OpenNow::later) {
        work_[next_] = PlainWork::none;
        ++next_;
        continue;
      }
      if (in_order) {
        settle(next_, read_file_start(jobs_[next_]));
        ++next_;
        continue;
      }
      const bool queued = links(jobs_[next_]) ? queue_chain(next_) : queue_open(next_);
      if (!queued) {
        failed_ = true;
        return;
      }
      ++next_;
    }
  }

  // Reads by the plain calls, in job order, the jobs before `next_` that
  // the ring could not answer: their answer may be a failure that must keep
  // the job in order closed. False when stopped or refused first (the
  // batch ends there).
  bool answer_earlier() {
    for (; answered_up_to_ < next_; ++answered_up_to_) {
      const std::size_t job = answered_up_to_;
      if (work_[job] != PlainWork::again) continue;
      if (gate_.may_open(job) != OpenNow::yes) {
        next_ = jobs_.size();
        return false;
      }
      ++reader_.plain_retries_;
      settle(job, read_file_start(jobs_[job]));
    }
    return true;
  }

  // Submits what is queued, waits for one completion at least and runs
  // every completion that is ready.
  void submit_and_reap() {
    const bool first = reaped_ == 0 && opened_first_ == 0;
    if (first) opened_first_ = active_;
    // Files found in the page cache complete without waiting, each linked
    // request once the one before it is done: waiting for every request in
    // flight runs them all in one call. Files from the disk are waited for
    // one completion at a time, so that each slot is refilled as it frees.
    const bool cached = !first && done_first_ * 100 >= opened_first_ * ReadChoice::cached_percent;
    const unsigned wanted = cached ? std::max(requests_, 1U) : 1U;
    int submitted = 0;
    if (ring_.linked) {
      io_uring_cqe* ready = nullptr;
      __kernel_timespec limit = ring_.time_limit;
      submitted = ::io_uring_submit_and_wait_timeout(&ring_.ring, &ready, wanted, &limit, nullptr);
      if (submitted == -ETIME) submitted = 0;
      // The wait may also end at the limit with a few completions in.
      const auto now = std::chrono::steady_clock::now();
      if (now - round_time_ >= ring_.limit) cut_off_waiting_reads(now);
    } else {
      submitted = ::io_uring_submit_and_wait(&ring_.ring, wanted);
    }
    // EINTR: a signal came while waiting; EAGAIN and EBUSY: the kernel is
    // short of room until completions are reaped below. Requests not taken
    // stay queued for the next call.
    if (submitted < 0 && submitted != -EINTR && submitted != -EAGAIN && submitted != -EBUSY) {
      failed_ = true;
      return;
    }
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_cqe* cqe = nullptr;
    // The opens that were done by the time the first submission returned
    // came from the page cache.
    counting_first_ = first;
    io_uring_for_each_cqe(&ring_.ring, head, cqe) {
      ++seen;
      reap(::io_uring_cqe_get_data64(cqe), cqe->res);
    }
    ::io_uring_cq_advance(&ring_.ring, seen);
    if (first) done_first_ = first_opens_done_;
    counting_first_ = false;
    reaped_ += seen;
  }

  void reap(std::uint64_t data, int res) {
    const auto index = static_cast<std::uint32_t>(data >> request_bits);
    if (index >= ring_.slots.size() || ring_.slots[index].outstanding == 0) {
      failed_ = true;
      return;
    }
    Slot& slot = ring_.slots[index];
    --slot.outstanding;
    --requests_;
    // A time limit's own completion (it fired, or the read was done first)
    // only counts.
    const auto request = static_cast<Request>(data & ((1U << request_bits) - 1));
    if (request == Request::linked_open || request == Request::linked_read ||
        request == Request::linked_close) {
      // (A cancel's own completion, as a time limit's, only counts.)
      if (slot.stage != Slot::Stage::linked) {
        failed_ = true;
        return;
      }
      if (request == Request::linked_open) {
        slot.open_res = res;
        if (counting_first_) ++first_opens_done_;
      } else if (request == Request::linked_read) {
        slot.read_res = res;
        slot.read_seen = true;
      } else {
        slot.close_res = res;
      }
    } else if (request == Request::step) {
      if (slot.stage == Slot::Stage::opening && counting_first_) ++first_opens_done_;
      switch (slot.stage) {
        case Slot::Stage::opening:
          opened(slot, index, res);
          break;
        case Slot::Stage::reading:
          was_read(slot, index, res);
          break;
        case Slot::Stage::closing:
          closed(slot, res);
          break;
        case Slot::Stage::free:
        case Slot::Stage::linked:
        case Slot::Stage::done:
          failed_ = true;
          return;
      }
    }
    // A chain's time limit may be the last of its completions.
    if (slot.stage == Slot::Stage::linked && slot.outstanding == 0) chain_done(slot, index);
    if (slot.stage == Slot::Stage::done && slot.outstanding == 0) release(slot, index);
  }

  void opened(Slot& slot, std::uint32_t index, int res) {
    if (res < 0) {
      end_on_failure(slot.job, {ReadOutcome::Failed::open, -res, 0}, file_own_open_error(-res));
      slot.stage = Slot::Stage::done;
      return;
    }
    // An open into a fixed slot answers 0.
    slot.fd = ring_.fixed_slots ? static_cast<int>(index) : res;
    if (jobs_[slot.job].buffer.empty()) {
      settle(slot.job, {ReadOutcome::Failed::none, 0, 0});
      queue_close(slot, index);
      return;
    }
    queue_read(slot, index);
  }

  void was_read(Slot& slot, std::uint32_t index, int res) {
    if (res > 0) {
      slot.got += static_cast<std::size_t>(res);
      if (slot.got < jobs_[slot.job].buffer.size()) {
        queue_read(slot, index);
        return;
      }
    }
    if (res < 0) {
      // ECANCELED: the time limit cut the read off.
      end_on_failure(slot.job, {ReadOutcome::Failed::read, -res, 0}, file_own_read_error(-res));
    } else {
      settle(slot.job, {ReadOutcome::Failed::none, 0, slot.got});
    }
    queue_close(slot, index);
  }

  void closed(Slot& slot, int res) const {
    // A close that failed left the descriptor open (EBADF: it was not). A
    // fixed slot left filled is emptied by the next open into it, or with
    // the ring.
    if (res < 0 && res != -EBADF && !ring_.fixed_slots) ::close(slot.fd);
    slot.fd = -1;
    slot.stage = Slot::Stage::done;
  }

  // Whether job `job` goes in as one linked chain: a file that the walk
  // found to be a regular file (only those may be opened at any time), with
  // bytes to read, on a ring that links.
  bool links(const ReadJob& job) const {
    return ring_.linked && job.open_when == OpenWhen::any_time && !job.buffer.empty();
  }

  // Every request of a linked chain has completed. A failed request fails
  // (ECANCELED) the ones linked after it: a failed open leaves nothing open,
  // while a read that failed or came short leaves the file open in its slot
  // with its close cancelled. The outcome is the one the steps would give:
  // a short read is read on from where it ended while the file is open, and
  // asked again of the plain calls once it is closed.
  void chain_done(Slot& slot, std::uint32_t index) {
    const std::size_t job = slot.job;
    const std::size_t want = jobs_[job].buffer.size();
    if (link_refused(slot.open_res) || (slot.open_res >= 0 && link_refused(slot.read_res)))
      ring_.linked = false;
    if (slot.open_res < 0) {
      end_on_failure(job, {ReadOutcome::Failed::open, -slot.open_res, 0},
                     file_own_open_error(-slot.open_res));
      slot.stage = Slot::Stage::done;
      return;
    }
    const bool still_open = slot.close_res == -ECANCELED;
    if (slot.read_res < 0) {
      // ECANCELED: the time limit cut the read off.
      end_on_failure(job, {ReadOutcome::Failed::read, -slot.read_res, 0},
                     file_own_read_error(-slot.read_res));
    } else if (const auto got = static_cast<std::size_t>(slot.read_res); got == 0 || got >= want) {
      settle(job, {ReadOutcome::Failed::none, 0, std::min(got, want)});
    } else if (still_open) {
      slot.got = got;
      queue_read(slot, index);
      return;
    } else {
      work_[job] = PlainWork::again;
    }
    if (still_open)
      queue_close(slot, index);
    else
      slot.stage = Slot::Stage::done;
  }

  // A wait lasted the time limit: the reads of the chains that have waited
  // that long are cancelled (ECANCELED, asked again of the
  // plain calls), as a time limit of their own would. The cancel counts as a
  // request of the slot, so that the slot is not taken again, and its read
  // named by the cancel, before the cancel is done.
  void cut_off_waiting_reads(std::chrono::steady_clock::time_point now) {
    for (std::uint32_t index = 0; index < ring_.slots.size(); ++index) {
      Slot& slot = ring_.slots[index];
      if (slot.stage != Slot::Stage::linked || slot.read_seen || now - slot.since < ring_.limit) continue;
      if (!ring_.room(1)) {
        failed_ = true;
        return;
      }
      io_uring_sqe* sqe = ::io_uring_get_sqe(&ring_.ring);
      ::io_uring_prep_cancel64(sqe, request_data(index, Request::linked_read), 0);
      ::io_uring_sqe_set_data64(sqe, request_data(index, Request::cancel));
      // Once is enough.
      slot.since = std::chrono::steady_clock::time_point::max();
      ++slot.outstanding;
      ++requests_;
    }
  }

  // Open into the slot, read, close, linked: each runs once the one before
  // it has succeeded.
  bool queue_chain(std::size_t job) {
    if (!ring_.room(3)) return false;
    const std::uint32_t index = ring_.free_slots.back();
    ring_.free_slots.pop_back();
    Slot& slot = ring_.slots[index];
    slot = Slot{Slot::Stage::linked, job, static_cast<int>(index), 0, 3};
    slot.since = round_time_;
    requests_ += 3;
    const std::span<unsigned char> buffer = jobs_[job].buffer;
    io_uring_sqe* sqe = ::io_uring_get_sqe(&ring_.ring);
    ::io_uring_prep_openat_direct(sqe, jobs_[job].dir_fd, jobs_[job].name, slot_open_flags, 0, index);
    sqe->flags |= IOSQE_IO_LINK;
    if (reader_.options_.force_async) sqe->flags |= IOSQE_ASYNC;
    ::io_uring_sqe_set_data64(sqe, request_data(index, Request::linked_open));
    sqe = ::io_uring_get_sqe(&ring_.ring);
    // Offset -1: from the file position, as read(2) does.
    ::io_uring_prep_read(sqe, static_cast<int>(index), buffer.data(), static_cast<unsigned>(buffer.size()),
                         static_cast<std::uint64_t>(-1));
    sqe->flags |= IOSQE_IO_LINK | IOSQE_FIXED_FILE;
    ::io_uring_sqe_set_data64(sqe, request_data(index, Request::linked_read));
    sqe = ::io_uring_get_sqe(&ring_.ring);
    ::io_uring_prep_close_direct(sqe, index);
    ::io_uring_sqe_set_data64(sqe, request_data(index, Request::linked_close));
    ++active_;
    return true;
  }

  // A failure of the file's own is its outcome; any other is asked again of
  // the plain calls, which give the answer of record (the job stays
  // not_opened until they do).
  void end_on_failure(std::size_t job, const ReadOutcome& outcome, bool file_own) {
    if (file_own) {
      settle(job, outcome);
      return;
    }
    work_[job] = PlainWork::again;
  }

  void settle(std::size_t job, const ReadOutcome& outcome) {
    outcomes_[job] = outcome;
    work_[job] = PlainWork::none;
    gate_.finished(job, outcome);
  }

  bool queue_open(std::size_t job) {
    if (!ring_.room(1)) return false;
    const std::uint32_t index = ring_.free_slots.back();
    ring_.free_slots.pop_back();
    ring_.slots[index] = Slot{Slot::Stage::opening, job, -1, 0, 1};
    ++requests_;
    io_uring_sqe* sqe = ::io_uring_get_sqe(&ring_.ring);
    if (ring_.fixed_slots)
      ::io_uring_prep_openat_direct(sqe, jobs_[job].dir_fd, jobs_[job].name, slot_open_flags, 0, index);
    else
      ::io_uring_prep_openat(sqe, jobs_[job].dir_fd, jobs_[job].name, open_flags, 0);
    if (reader_.options_.force_async) sqe->flags |= IOSQE_ASYNC;
    ::io_uring_sqe_set_data64(sqe, request_data(index, Request::step));
    ++active_;
    return true;
  }

  // A read of the rest of the buffer with its time limit; the ring fails
  // when no entries can be had.
  void queue_read(Slot& slot, std::uint32_t index) {
    if (!ring_.room(2)) {
      failed_ = true;
      return;
    }
    const std::span<unsigned char> buffer = jobs_[slot.job].buffer;
    slot.stage = Slot::Stage::reading;
    io_uring_sqe* sqe = ::io_uring_get_sqe(&ring_.ring);
    // Offset -1: from the file position, as read(2) does, also for a FIFO.
    ::io_uring_prep_read(sqe, slot.fd, buffer.data() + slot.got,
                         static_cast<unsigned>(buffer.size() - slot.got), static_cast<std::uint64_t>(-1));
    ::io_uring_sqe_set_data64(sqe, request_data(index, Request::step));
    sqe->flags |= IOSQE_IO_LINK;
    if (ring_.fixed_slots) sqe->flags |= IOSQE_FIXED_FILE;
    io_uring_sqe* limit = ::io_uring_get_sqe(&ring_.ring);
    ::io_uring_prep_link_timeout(limit, &ring_.time_limit, 0);
    ::io_uring_sqe_set_data64(limit, request_data(index, Request::time_limit));
    slot.outstanding += 2;
    requests_ += 2;
  }

  void queue_close(Slot& slot, std::uint32_t index) {
    if (!ring_.room(1)) {
      failed_ = true;
      return;
    }
    slot.stage = Slot::Stage::closing;
    io_uring_sqe* sqe = ::io_uring_get_sqe(&ring_.ring);
    if (ring_.fixed_slots)
      ::io_uring_prep_close_direct(sqe, index);
    else
      ::io_uring_prep_close(sqe, slot.fd);
    ::io_uring_sqe_set_data64(sqe, request_data(index, Request::step));
    ++slot.outstanding;
    ++requests_;
  }

  void release(Slot& slot, std::uint32_t index) {
    slot = Slot{};
    ring_.free_slots.push_back(index);
    --active_;
  }

  // Tearing the ring down ends or cancels what is in flight. A descriptor it
  // opened whose close was not asked for is closed here (one whose close was
  // asked for may be closed already, and its number reused; the files in
  // fixed slots go with the ring); a file without
  // its outcome is done again by the plain calls.
  void tear_down() {
    std::vector<int> open_fds;
    for (const Slot& slot : ring_.slots) {
      if (slot.stage == Slot::Stage::free || slot.stage == Slot::Stage::done) continue;
      if (slot.stage != Slot::Stage::closing && slot.fd >= 0 && !ring_.fixed_slots)
        open_fds.push_back(slot.fd);
      if (work_[slot.job] != PlainWork::none) work_[slot.job] = PlainWork::again;
    }
    reader_.drop_ring();
    for (const int fd : open_fds) ::close(fd);
  }

  BatchReader& reader_;
  Ring& ring_;
  std::span<const ReadJob> jobs_;
  std::span<ReadOutcome> outcomes_;
  std::span<PlainWork> work_;
  GateCalls gate_;
  std::size_t next_ = 0;            // the next job to open
  std::size_t answered_up_to_ = 0;  // the `again` jobs before it are read by the plain calls
  std::size_t active_ = 0;          // slots in use
  bool failed_ = false;
  std::size_t opened_first_ = 0;  // opens in the first submission
  std::size_t done_first_ = 0;    // completions ready when it returned
  std::size_t reaped_ = 0;
  std::chrono::steady_clock::time_point round_time_{};  // when the opens of this round went in
  unsigned requests_ = 0;                               // made and not yet completed, on every slot
  bool counting_first_ = false;                         // reaping the first submission's completions
  std::size_t first_opens_done_ = 0;                    // opens among them
};

void BatchReader::read_on_ring(std::span<const ReadJob> jobs, std::span<ReadOutcome> outcomes,
                               std::span<PlainWork> work, ReadGate* gate) {
  RingBatch(*this, jobs, outcomes, work, GateCalls{gate}).run();
}

}  // namespace orvin_sys
