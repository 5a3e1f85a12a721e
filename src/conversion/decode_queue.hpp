#pragma once

// Decoding of the data files met during a walk, on worker threads, with the
// results handed back in the order the files were queued.
//
// Opening and reading a small file is almost all system time; spread over a
// few threads it overlaps with the walk itself, which stays on the calling
// thread. The results are the ones a decode on the calling thread, file after
// file, would give.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "discovery/walk.hpp"
#include "sys/batch_read.hpp"

namespace orvin_data {

// What one queued data file decoded to: its data line, or its failure text.
// The text lives in a buffer the queue keeps until take_texts() hands it
// over, or the queue goes.
struct DecodedFile {
  std::uint32_t rows;     // the bit mask given to DecodeQueue::add
  bool ok;                // `text` is the data line, else the failure text
  std::string_view text;  // without a line end
};

using DecodedVisitor = std::function<void(const DecodedFile&)>;

// Queues data files for decoding and calls `deliver` with each result, on
// the calling thread, in the order of add(). Not itself thread-safe: one
// thread adds, finishes and receives.
class DecodeQueue {
 public:
  // `workers` threads decode (started at the first full batch); with 0
  // every file is decoded on the calling thread, inside add(). The files
  // are read through io_uring when `use_ring` is true and the kernel allows
  // it, else by the plain system calls; the results are the same.
  DecodeQueue(std::size_t workers, DecodedVisitor deliver, bool use_ring = orvin_sys::ring_allowed());
  DecodeQueue(const DecodeQueue&) = delete;
  DecodeQueue& operator=(const DecodeQueue&) = delete;
  // Waits for the workers; results not yet delivered are dropped.
  ~DecodeQueue();

  // Queues the walk entry for the rows in `rows`. The entry's directory
  // descriptor is duplicated while its files wait (or, if it cannot be, the
  // file is opened by its path text). Some results may be delivered inside
  // this call.
  void add(const WalkEntry& entry, std::uint32_t rows);

  // Delivers every result still outstanding.
  void finish();

  // The buffers that the texts delivered so far point into; the queue
  // forgets them. A buffer never moves once a text points into it.
  std::deque<std::string> take_texts() { return std::exchange(texts_, {}); }

  // Directory descriptors taken for files not yet delivered; add() delivers
  // older results before it would take more than max_held_descriptors.
  // With the walker's own (at most 64) and one open file per worker a run
  // stays far below the usual limit of 1024 open files.
  std::size_t held_descriptors() const { return held_dirs_; }
  static constexpr std::size_t max_held_descriptors = 32;

  // Worker threads to use on this machine: processor_count(), or 0 on a
  // single processor.
  static std::size_t default_workers();

  // Files read at a time, over all threads, whatever their number: on one
  // processor the calling thread keeps this many in flight on its own.
  static constexpr std::size_t files_in_flight = 64;

 private:
  struct Batch;

  void submit();
  void deliver_front();
  void work();
  void start_workers();

  orvin_sys::BatchReader::Options reader_options() const;

  std::size_t wanted_workers_;
  DecodedVisitor deliver_;
  bool use_ring_;
  std::unique_ptr<orvin_sys::BatchReader> own_reader_;  // the calling thread's, without workers
  std::unique_ptr<Batch> filling_;
  std::uint64_t filling_dir_id_ = 0;
  int filling_dir_fd_ = -1;
  std::size_t held_dirs_ = 0;      // descriptors taken by batches not yet delivered
  std::deque<std::string> texts_;  // outputs of delivered batches

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable batch_done_;
  std::deque<std::unique_ptr<Batch>> in_flight_;  // oldest first
  std::size_t next_unclaimed_ = 0;                // index into in_flight_
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvin_data
