#pragma once

// Decoding of the data files met during a walk, on worker threads, with the
// results handed back in the order the files were queued.
//
// Opening and reading a small file is almost all system time; spread over a
// few threads it overlaps with the walk itself, which stays on the calling
// thread. The results are the ones a decode on the calling thread, file after
// file, would give.
//
// A batch's life. The adding thread fills a batch (its files, and the folder
// descriptors it duplicates for them) until it holds batch_files files or
// batch_dirs folders, then pushes it to the workers (decode_workers.hpp), or
// decodes it at once where there are none. A worker takes the oldest batch
// no worker has taken, decodes it with its own reader, and marks it done.
// The adding thread delivers the oldest batch once it is done: it first
// decodes the files the worker left to it (out of descriptors, out of
// memory, or a file in order whose earlier files were not all settled), then
// calls `deliver` for each file in order, closes the batch's folders and
// keeps the batch to be filled again.
//
// Threads and what they share: the batches in flight and the workers'
// counts are guarded by DecodeWorkers' lock (see there). The FirstFailure
// is lock-free and read and noted by every thread. `delivered_before_` is
// written by the adding thread after each delivery (release) and read by
// the workers' gates (acquire), so that a worker that sees a place there
// also sees every outcome noted before it. Everything else of the queue
// (the batch being filled, the spare batches, the held count, the reserve,
// the texts made at delivery) is the adding thread's alone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conversion/queue/decode_batch.hpp"
#include "conversion/queue/decode_workers.hpp"
#include "decoding/decoding.hpp"
#include "discovery/walk.hpp"
#include "sys/batch_read.hpp"
#include "sys/fd.hpp"
#include "sys/first_failure.hpp"
#include "sys/limits.hpp"

namespace orvin_data {

// What one queued data file decoded to: its data line, or its failure text.
// The text is valid only inside the `deliver` call that gets it: the
// receiver copies what it keeps, so that memory stays bounded by the work
// in flight.
struct DecodedFile {
  std::uint32_t rows;            // the bit mask given to DecodeQueue::add
  bool ok;                       // `text` is the data line, else the failure text
  std::string_view text;         // without a line end
  orvin_sys::WalkOrder place{};  // of the file, from DecodeQueueOptions::first_place on
};

using DecodedVisitor = std::function<void(const DecodedFile&)>;

// How a queue works: how many descriptors it may hold and what to call when
// the process runs out of them, which row stops it, how it reads, and its
// seam for tests.
struct DecodeQueueOptions {
  // Directory descriptors taken for files not yet delivered; add() delivers
  // older results before it would take more.
  std::size_t max_held_descriptors = orvin_sys::most_held_folders;
  // Asked, when a call of the queue runs out of descriptors (`cause`, its
  // errno) and the queue has none of its own to give up, to free one held
  // elsewhere (DescriptorOwner::make_room); false when none could be.
  // Called on the thread that adds.
  std::function<bool(int cause)> make_room;
  // The row whose failure ends the work (no_stop_row: none): once one of its
  // files fails, no file queued after it is opened any more (their results
  // come back as failures with no text).
  std::size_t stop_row = no_stop_row;
  // Where those failures are noted, shared with whoever else walks or reads
  // the same tree (null: the queue's own), and the place in walk order of
  // the first file added (those after it follow one by one).
  orvin_sys::FirstFailure* first_failure = nullptr;
  orvin_sys::WalkOrder first_place;
  // Data files read at a time, over all threads, whatever their number: on
  // one processor the calling thread keeps this many in flight on its own.
  std::size_t files_in_flight = orvin_sys::most_files_in_flight;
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

  // Out of descriptors: has every reader give up its ring for the plain
  // calls, and waits until the threads reading a batch have finished it
  // (closing its files). True when a descriptor was closed or waited for;
  // false at once when no thread holds one, or when the queue is stopping.
  // Called on the thread that adds.
  bool wait_for_closing();

  // Delivers the oldest batch in flight, closing the descriptors it holds.
  // False when none is in flight, or while the queue is delivering (a
  // delivery does not start inside another).
  bool release_one();

  // Directory descriptors taken for files not yet delivered, at most
  // max_held_descriptors of the options.
  std::size_t held_descriptors() const { return held_dirs_; }

  // Worker threads to use on this machine: processor_count(), or 0 on a
  // single processor.
  static std::size_t default_workers();

 private:
  void start_batch();
  void submit();
  void deliver_front();
  void decode_here(DecodeBatch& batch);
  BatchContext context(orvin_sys::BatchReader& reader, BatchScratch& scratch);
  bool hold_folder(FolderRef folder);
  void decode_now(int dir_fd, const char* name, std::string_view path, std::uint32_t rows);
  void delivered_up_to(orvin_sys::WalkOrder place);

  // Recovery (decode_queue_recovery.cpp): what the workers left to the
  // adding thread, decoded there.
  void decode_left(DecodeBatch& batch);
  // Decodes one file here, every file before it having its outcome: closed
  // (a failure with no text) after the stop row's first failure; a failure
  // of the stop row noted.
  orvin_sys::FileOutcome decode_in_turn(std::string& out, orvin_sys::WalkOrder place, std::uint32_t rows,
                                        int dir_fd, const char* name, std::string_view path);
  void finish_out_of_memory(DecodeBatch& batch);
  std::expected<void, DecodeFailure> decode_retrying(std::string& out, int dir_fd, const char* name,
                                                     std::string_view path);
  bool make_room_elsewhere(int cause);
  static orvin_sys::Fd take_reserve();

  DecodedVisitor deliver_;
  DecodeQueueOptions options_;
  std::size_t wanted_workers_;
  orvin_sys::BatchReadOptions reader_options_;          // of every thread's reader
  std::unique_ptr<orvin_sys::BatchReader> own_reader_;  // the calling thread's, made at need
  std::unique_ptr<BatchScratch> own_scratch_;           // its buffers for reading a batch
  std::atomic<bool> cancelled_{false};
  orvin_sys::FirstFailure own_first_;
  orvin_sys::FirstFailure* first_;   // the options' or own_first_
  orvin_sys::WalkOrder next_place_;  // of the next file added
  // See the note above: the place of the first file not yet delivered.
  std::atomic<std::uint64_t> delivered_before_;
  // A descriptor kept free for the delivering thread: closed when a file it
  // must decode cannot be opened and nothing else can be freed, taken again
  // once that file is read. Without it, folders held for files not yet read
  // could take every descriptor the process has left, and those files would
  // fail for good.
  orvin_sys::Fd reserve_;
  std::unique_ptr<DecodeBatch> filling_;
  std::vector<std::unique_ptr<DecodeBatch>> spare_batches_;  // delivered, to be filled again
  std::uint64_t filling_dir_id_ = 0;
  int filling_dir_fd_ = -1;
  std::size_t held_dirs_ = 0;  // descriptors taken by batches not yet delivered
  bool delivering_ = false;
  // Texts of the front batch's files decoded at delivery: job index and
  // text (in texts_, emptied after the delivery).
  std::deque<std::string> texts_;
  std::vector<std::pair<std::size_t, std::string_view>> results_elsewhere_;
  DecodeWorkers workers_;  // last: its threads end before the rest goes
};

}  // namespace orvin_data
