#pragma once

// The worker threads of a decode queue and the batches in flight between
// them and the delivering thread. Only the delivering thread (the one that
// adds to the queue) calls these members; the workers are internal.
//
// What each lock guards: `mutex_` guards the batches in flight (the deque,
// the index of the next batch no worker has taken, each batch's `done`),
// the counts of starting and busy workers and of rings held, and the
// stopping and rings-given-up flags. A batch taken by a worker is touched by
// that worker alone until it sets `done` under the lock; the delivering
// thread reads it only after seeing `done` under the lock, so the lock's
// release and acquire order every write of the batch before every read. The
// deque's structure changes only on the delivering thread, under the lock,
// so that thread may read its size without the lock.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "conversion/queue/decode_batch.hpp"
#include "sys/batch_read.hpp"

namespace orvin_data {

class DecodeWorkers {
 public:
  // Decodes one batch on a worker with the worker's reader and scratch.
  using Decode = std::function<void(DecodeBatch&, orvin_sys::BatchReader&, BatchScratch&)>;

  DecodeWorkers(orvin_sys::ReadPath read_path, orvin_sys::BatchReadOptions reader_options, Decode decode);
  DecodeWorkers(const DecodeWorkers&) = delete;
  DecodeWorkers& operator=(const DecodeWorkers&) = delete;
  // Stops and waits for the workers; batches in flight are dropped.
  ~DecodeWorkers();

  // Starts up to `wanted` workers and returns how many run. A thread that
  // cannot be started (no thread, no memory for one) leaves the work to the
  // others; with none the delivering thread decodes. Throws nothing.
  std::size_t start(std::size_t wanted);
  std::size_t count() const { return threads_.size(); }

  // Hands a filled batch to the workers.
  void push(std::unique_ptr<DecodeBatch> batch);
  // Batches pushed and not yet popped.
  std::size_t in_flight() const { return in_flight_.size(); }
  // The oldest batch in flight once it is decoded. A batch no worker has
  // taken while no worker is left to take it (all gone, see work()) is
  // decoded here by `decode_here`.
  DecodeBatch& front_done(const std::function<void(DecodeBatch&)>& decode_here);
  // Takes the oldest batch out, once front_done() has returned it.
  std::unique_ptr<DecodeBatch> pop_front();

  // The workers open no further batch and end; front_done() must not be
  // called afterwards.
  void stop();

  // Out of descriptors: every worker gives up its ring for the plain calls
  // (an idle one at once), and no reader takes one again.
  void give_up_rings();
  // Gives the rings up as give_up_rings() does and waits until no worker is
  // starting, reading a batch or holding a ring. False at once when none
  // is, or once stopping.
  bool wait_for_closing();

 private:
  void work();
  void run_batches(orvin_sys::BatchReader& reader, BatchScratch& scratch, std::unique_lock<std::mutex>& lock);
  // The one way a worker's ring is given up: the count of rings held goes
  // down and whoever waits in wait_for_closing() sees it.
  void ring_closed(std::unique_lock<std::mutex>& lock);

  orvin_sys::ReadPath read_path_;
  orvin_sys::BatchReadOptions reader_options_;
  Decode decode_;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable batch_done_;
  std::deque<std::unique_ptr<DecodeBatch>> in_flight_;  // oldest first
  std::size_t next_unclaimed_ = 0;                      // index into in_flight_
  std::size_t starting_workers_ = 0;                    // not yet counted in rings_held_
  std::size_t live_workers_ = 0;                        // started and not ended
  std::size_t busy_workers_ = 0;                        // decoding a batch now
  std::size_t rings_held_ = 0;                          // workers' rings still open
  bool stopping_ = false;
  bool rings_given_up_ = false;  // out of descriptors: no reader keeps a ring
  std::vector<std::thread> threads_;
};

}  // namespace orvin_data
