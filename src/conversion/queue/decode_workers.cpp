// The worker threads of a decode queue: their start, the loop that takes
// batches in queue order, and the giving up of their rings when the process
// runs out of descriptors.

#include "conversion/queue/decode_workers.hpp"

#include <exception>
#include <utility>

#include "sys/thread_credentials.hpp"

namespace orvin_data {

DecodeWorkers::DecodeWorkers(orvin_sys::ReadPath read_path, orvin_sys::BatchReadOptions reader_options,
                             Decode decode)
    : read_path_(read_path), reader_options_(reader_options), decode_(std::move(decode)) {}

DecodeWorkers::~DecodeWorkers() {
  stop();
  for (std::thread& thread : threads_) thread.join();
}

std::size_t DecodeWorkers::start(std::size_t wanted) {
  try {
    threads_.reserve(wanted);
  } catch (...) {
    return 0;
  }
  for (std::size_t i = 0; i < wanted; ++i) {
    {
      const std::lock_guard lock(mutex_);
      ++starting_workers_;
      ++live_workers_;
    }
    try {
      threads_.emplace_back([this] { work(); });
    } catch (...) {
      // No thread (std::system_error) or no memory for its state.
      const std::lock_guard lock(mutex_);
      --starting_workers_;
      --live_workers_;
      break;
    }
  }
  return threads_.size();
}

void DecodeWorkers::push(std::unique_ptr<DecodeBatch> batch) {
  {
    const std::lock_guard lock(mutex_);
    in_flight_.push_back(std::move(batch));
  }
  work_ready_.notify_one();
}

DecodeBatch& DecodeWorkers::front_done(const std::function<void(DecodeBatch&)>& decode_here) {
  std::unique_lock lock(mutex_);
  DecodeBatch& batch = *in_flight_.front();
  batch_done_.wait(lock, [&] { return batch.done || (next_unclaimed_ == 0 && live_workers_ == 0); });
  if (!batch.done) {
    // Every worker has ended (none could set up its reader): the batch is
    // this thread's.
    ++next_unclaimed_;
    lock.unlock();
    decode_here(batch);
    lock.lock();
    batch.done = true;
  }
  return batch;
}

std::unique_ptr<DecodeBatch> DecodeWorkers::pop_front() {
  const std::lock_guard lock(mutex_);
  std::unique_ptr<DecodeBatch> batch = std::move(in_flight_.front());
  in_flight_.pop_front();
  if (next_unclaimed_ > 0) --next_unclaimed_;
  return batch;
}

void DecodeWorkers::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  batch_done_.notify_all();
}

void DecodeWorkers::give_up_rings() {
  {
    const std::lock_guard lock(mutex_);
    if (rings_given_up_) return;
    rings_given_up_ = true;
  }
  work_ready_.notify_all();
}

bool DecodeWorkers::wait_for_closing() {
  // The rings are given up and what is held is counted under one hold of
  // the lock: a worker that woke to give its ring up between the two would
  // otherwise have closed it unseen, and the waiter would take the closing
  // it is owed for nothing to wait for.
  std::unique_lock lock(mutex_);
  const auto holding = [&] { return starting_workers_ > 0 || busy_workers_ > 0 || rings_held_ > 0; };
  if (!holding()) return false;
  if (!rings_given_up_) {
    rings_given_up_ = true;
    work_ready_.notify_all();
  }
  batch_done_.wait(lock, [&] { return !holding() || stopping_; });
  return !stopping_;
}

void DecodeWorkers::ring_closed(std::unique_lock<std::mutex>& lock) {
  (void)lock;  // held: the count is the lock's
  --rings_held_;
  batch_done_.notify_all();
}

void DecodeWorkers::work() {
  // Its files are opened with credentials of its own, not the walking
  // thread's.
  orvin_sys::own_credentials();
  // Each thread reads through its own ring: a ring is submitted to by one
  // thread only. Without memory for its reader the thread ends and leaves
  // the batches to the others (or to the delivering thread).
  std::unique_ptr<orvin_sys::BatchReader> reader;
  std::unique_ptr<BatchScratch> scratch;
  try {
    reader = std::make_unique<orvin_sys::BatchReader>(read_path_, reader_options_);
    scratch = std::make_unique<BatchScratch>();
  } catch (...) {
    reader.reset();
  }
  std::unique_lock lock(mutex_);
  --starting_workers_;
  if (reader) {
    if (reader->uses_ring()) ++rings_held_;
    batch_done_.notify_all();
    run_batches(*reader, *scratch, lock);
    if (reader->uses_ring()) {
      reader->give_up_ring();
      ring_closed(lock);
    }
  }
  --live_workers_;
  batch_done_.notify_all();
}

void DecodeWorkers::run_batches(orvin_sys::BatchReader& reader, BatchScratch& scratch,
                                std::unique_lock<std::mutex>& lock) {
  for (;;) {
    // Once the process has run out of descriptors, every ring is given up,
    // also by threads that wait for work: each holds a descriptor.
    work_ready_.wait(lock, [&] {
      return stopping_ || next_unclaimed_ < in_flight_.size() || (rings_given_up_ && reader.uses_ring());
    });
    if (stopping_) return;
    if (rings_given_up_ && reader.uses_ring()) {
      reader.give_up_ring();
      ring_closed(lock);
    }
    if (next_unclaimed_ >= in_flight_.size()) continue;
    DecodeBatch& batch = *in_flight_[next_unclaimed_++];
    ++busy_workers_;
    lock.unlock();
    const bool had_ring = reader.uses_ring();
    // Throws nothing: an allocation failure ends the batch's decode where
    // it is (DecodeBatch::decode).
    decode_(batch, reader, scratch);
    lock.lock();
    --busy_workers_;
    // The reader gives its ring up when its batch meets EMFILE.
    if (had_ring && !reader.uses_ring()) {
      ring_closed(lock);
      if (!rings_given_up_) {
        rings_given_up_ = true;
        work_ready_.notify_all();
      }
    }
    batch.done = true;
    batch_done_.notify_all();
  }
}

}  // namespace orvin_data
