#pragma once

// Decoding of the data files met during a walk, on worker threads, with the
// results handed back in the order the files were queued.
//
// Opening and reading a small file is almost all system time; spread over a
// few threads it overlaps with the walk itself, which stays on the calling
// thread. The results are the ones a decode on the calling thread, file after
// file, would give.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "conversion/queue/decode_batch.hpp"
#include "decoding/decoding.hpp"
#include "discovery/walk.hpp"
#include "sys/batch_read.hpp"
#include "sys/fd.hpp"
#include "sys/first_failure.hpp"

namespace orvin_data {

// Data files open at a time over all reading threads of one queue, at most.
inline constexpr std::size_t max_files_in_flight = 64;

// What one queued data file decoded to: its data line, or its failure text.
// The text lives in a buffer the queue keeps until take_texts() hands it
// over, or the queue goes.
struct DecodedFile {
  std::uint32_t rows;     // the bit mask given to DecodeQueue::add
  bool ok;                // `text` is the data line, else the failure text
  std::string_view text;  // without a line end
};

using DecodedVisitor = std::function<void(const DecodedFile&)>;

// How a queue works: how many descriptors it may hold and what to call when
// the process runs out of them, which rows stop it, how it reads, and its
// seam for tests.
struct DecodeQueueOptions {
  // Directory descriptors taken for files not yet delivered; add() delivers
  // older results before it would take more.
  std::size_t max_held_descriptors = 32;
  // Asked, when an open fails for lack of descriptors and the queue has none
  // of its own to give up, to close one held elsewhere in the process (the
  // walker's); false when there is none. Called on the thread that adds.
  std::function<bool()> release_elsewhere;
  // Rows whose failure ends the work: once a file of one of them fails, no
  // file queued after it is opened any more (their results come back as
  // failures with no text).
  std::uint32_t stop_rows = 0;
  // Where those failures are marked, shared with whoever else walks or
  // reads the same tree (null: the queue's own), and the number in walk
  // order of the first file added (those after it follow one by one).
  orvin_sys::FirstFailure* first_failure = nullptr;
  std::uint64_t first_number = 0;
  // Data files read at a time, over all threads, whatever their number: on
  // one processor the calling thread keeps this many in flight on its own.
  std::size_t files_in_flight = max_files_in_flight;
  // Whether the delivered texts stay valid after `deliver` returns (kept
  // until take_texts() or the queue goes). Without it each text is valid
  // only inside its `deliver` call, and memory stays bounded by the work in
  // flight: the receiver copies what it keeps.
  bool keep_texts = true;
  // Through io_uring or by the plain system calls (see
  // orvin_sys::BatchReader); the results are the same.
  orvin_sys::ReadPath read_path = orvin_sys::ReadPath::chosen;
  // For tests: while it points to true, the next decode of a batch, on
  // whatever thread, meets an allocation failure as if memory had run out
  // there, and sets it to false. The file being decoded then fails with
  // "Error reading data file {path}: Cannot allocate memory (os error 12)";
  // the other files of its batch are decoded again on the receiving thread.
  // Null (the program's case) costs nothing.
  std::atomic<bool>* fail_next_allocation = nullptr;
};

// Queues data files for decoding and calls `deliver` with each result, on
// the calling thread, in the order of add(). Not itself thread-safe: one
// thread adds, finishes and receives.
class DecodeQueue {
 public:
  // `workers` threads decode (started at the first full batch); with 0
  // every file is decoded on the calling thread, inside add().
  DecodeQueue(std::size_t workers, DecodedVisitor deliver, DecodeQueueOptions options = {});
  DecodeQueue(const DecodeQueue&) = delete;
  DecodeQueue& operator=(const DecodeQueue&) = delete;
  // Waits for the workers; results not yet delivered are dropped.
  ~DecodeQueue();

  // Queues the file `name` of `folder` for the rows in `rows`; `path` is its
  // path text, for the name and the failure texts (folder AT_FDCWD: `name`
  // is a path text of its own). The folder's descriptor is duplicated while
  // its files wait; a file whose folder cannot be held (out of descriptors
  // even after older results are delivered) is decoded at once, after every
  // earlier one has been delivered. A data file that cannot be opened for
  // lack of descriptors is tried again on the adding thread. Some results may
  // be delivered inside this call.
  // OpenWhen::in_order: the file may not be a regular file, and is opened
  // only once every file queued before it has its result (so that a failure
  // before it keeps it closed).
  void add(FolderRef folder, const char* name, std::string_view path, std::uint32_t rows,
           orvin_sys::OpenWhen open_when = orvin_sys::OpenWhen::any_time);

  // Delivers every result still outstanding.
  void finish();

  // Gives up the work not yet delivered: the workers open no further file
  // (the one in hand is finished) and nothing more is delivered. add() and
  // finish() must not be called afterwards.
  void cancel();

  // Out of descriptors: has every thread give up its ring for the plain
  // calls, and waits until the threads reading a batch have finished it
  // (closing its files). False at once when no thread holds a descriptor,
  // or when the queue is stopping.
  // Called on the thread that adds.
  bool wait_for_closing();

  // Delivers the oldest batch in flight, closing the descriptors it holds.
  // False when none is in flight.
  bool release_one();

  // The buffers that the texts delivered so far point into; the queue
  // forgets them. A buffer never moves once a text points into it.
  std::deque<std::string> take_texts() { return std::exchange(texts_, {}); }

  // The mark of the first failure of a stop row, in walk order.
  const orvin_sys::FirstFailure& first_failure() const { return *first_; }

  // The number the next file added gets.
  std::uint64_t next_number() const { return next_number_; }

  // Directory descriptors taken for files not yet delivered, at most
  // max_held_descriptors of the options.
  std::size_t held_descriptors() const { return held_dirs_; }

  // Worker threads to use on this machine: processor_count(), or 0 on a
  // single processor.
  static std::size_t default_workers();

 private:
  using Batch = DecodeBatch;
  using ReadScratch = BatchScratch;

  void start_batch();
  void submit();
  void deliver_front();
  void finish_out_of_memory(Batch& batch);
  void work();
  void start_workers();
  void give_up_rings();
  void decode_now(int dir_fd, const char* name, std::string_view path, std::uint32_t rows);
  std::expected<void, DecodeFailure> decode_retrying(std::string& out, int dir_fd, const char* name,
                                                     std::string_view path);

  std::size_t wanted_workers_;
  DecodedVisitor deliver_;
  DecodeQueueOptions options_;
  orvin_sys::BatchReadOptions reader_options_;          // of every thread's reader
  std::unique_ptr<orvin_sys::BatchReader> own_reader_;  // the calling thread's, without workers
  std::unique_ptr<ReadScratch> own_scratch_;            // its buffers for reading a batch
  std::atomic<bool> cancelled_{false};
  orvin_sys::FirstFailure own_first_;
  orvin_sys::FirstFailure* first_;  // the options' or own_first_
  std::uint64_t next_number_;       // of the next file added
  // A descriptor kept free for the delivering thread: closed when a file it
  // must decode cannot be opened and nothing else can be freed, taken again
  // once that file is read. Without it, folders held for files not yet read
  // could take every descriptor the process has left, and those files would
  // fail for good.
  orvin_sys::Fd reserve_;
  std::size_t starting_workers_ = 0;  // not yet counted in rings_held_; guarded by mutex_
  std::size_t busy_workers_ = 0;      // decoding a batch now; guarded by mutex_
  std::size_t rings_held_ = 0;        // workers' rings still open; guarded by mutex_
  std::unique_ptr<Batch> filling_;
  std::vector<std::unique_ptr<Batch>> spare_batches_;  // delivered, to be filled again
  std::uint64_t filling_dir_id_ = 0;
  int filling_dir_fd_ = -1;
  std::size_t held_dirs_ = 0;      // descriptors taken by batches not yet delivered
  std::deque<std::string> texts_;  // outputs of delivered batches
  // Texts of the front batch's files decoded again at delivery: job index
  // and text (in texts_).
  std::vector<std::pair<std::size_t, std::string_view>> results_elsewhere_;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable batch_done_;
  std::deque<std::unique_ptr<Batch>> in_flight_;  // oldest first
  std::size_t next_unclaimed_ = 0;                // index into in_flight_
  bool stopping_ = false;
  bool rings_given_up_ = false;  // out of descriptors: no reader keeps a ring
  std::vector<std::thread> threads_;
};

}  // namespace orvin_data
