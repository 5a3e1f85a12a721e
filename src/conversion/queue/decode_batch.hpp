#pragma once

// One batch of a decode queue: the data files queued together, read through
// one reader on one thread and decoded into lines or failure texts, in the
// order they were queued.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "decoding/decoding.hpp"
#include "sys/batch_read.hpp"
#include "sys/fd.hpp"
#include "sys/first_failure.hpp"

namespace orvin_data {

// What a thread needs to read one batch, kept by the thread from batch to
// batch so that each batch reads into memory touched already.
struct BatchScratch {
  std::vector<NameFields> fields;
  std::vector<std::array<unsigned char, max_payload_size>> payloads;
  std::vector<orvin_sys::ReadJob> reads;
  std::vector<orvin_sys::ReadOutcome> outcomes;
  std::vector<std::size_t> read_of;  // of each job
  std::vector<std::size_t> job_of;   // of each read
};

// No row stops the work (DecodeQueueOptions::stop_row).
inline constexpr std::size_t no_stop_row = ~std::size_t{0};

// Whether `rows`, a bit mask of rows, holds row `row` (no_stop_row: none).
inline bool holds_row(std::uint32_t rows, std::size_t row) {
  return row < 32 && (rows >> row & 1U) != 0;
}

// What one batch's decode works with, on whatever thread decodes it.
struct BatchContext {
  // Set by DecodeQueue::cancel(): no further file is opened.
  const std::atomic<bool>& cancelled;
  // The stop rule, and the row whose files note their outcomes in it.
  orvin_sys::FirstFailure& first;
  std::size_t stop_row;
  // The place (WalkOrder value) of the first file whose result has not been
  // delivered: every file before it has its outcome of record noted. A file
  // in order is opened by the decoding thread only when its batch starts
  // there; else it is left to the delivering thread.
  const std::atomic<std::uint64_t>& delivered_before;
  orvin_sys::BatchReader& reader;
  BatchScratch& scratch;
  // The test seam of DecodeQueueOptions::fail_next_allocation.
  std::atomic<bool>* fail_allocation;
};

struct DecodeBatch {
  struct Job {
    int dir_fd;           // a descriptor of `held`, or AT_FDCWD
    std::size_t name_at;  // NUL-terminated name in `names`
    std::size_t path_at;  // path text in `names`
    std::size_t path_size;
    std::uint32_t rows;
    orvin_sys::OpenWhen open_when;
  };
  struct Result {
    std::size_t start, end;  // in `out`
    orvin_sys::FileOutcome outcome;
  };

  orvin_sys::WalkOrder first_place;  // of its first job
  std::vector<int> held;             // duplicated directory descriptors
  std::size_t held_count = 0;        // how many it took, kept after they are closed
  std::string names;
  std::vector<Job> jobs;
  std::string out;
  std::vector<Result> results;
  // Memory ran out in decode() while results[out_of_memory_at] was made
  // (npos: it did not); the delivering thread finishes the batch.
  std::size_t out_of_memory_at = npos;
  bool done = false;

  static constexpr std::size_t npos = ~std::size_t{0};

  DecodeBatch() = default;
  DecodeBatch(const DecodeBatch&) = delete;
  DecodeBatch& operator=(const DecodeBatch&) = delete;
  ~DecodeBatch() { release(); }

  void release() {
    for (const int fd : held) ::close(fd);
    held.clear();
  }

  // Empties a delivered batch for new jobs; its buffers keep their room.
  void reuse(orvin_sys::WalkOrder first) {
    release();
    first_place = first;
    held_count = 0;
    names.clear();
    jobs.clear();
    out.clear();
    results.clear();
    out_of_memory_at = npos;
    done = false;
  }

  orvin_sys::WalkOrder place(std::size_t job) const { return first_place.after(job); }
  const char* name(const Job& job) const { return names.c_str() + job.name_at; }
  std::string_view path(const Job& job) const { return {names.data() + job.path_at, job.path_size}; }

  // Decodes every job, leaving out the ones a cancel() has dropped. The
  // names come first (a name that does not decode is never opened), then
  // the files are read as one batch, and the lines made in the order of the
  // jobs. A file that cannot be opened for lack of descriptors, and a file
  // in order that may not be opened yet (see BatchContext), are left to the
  // delivering thread (outcome `again`); its batch keeps its folders until
  // then.
  // An allocation failure, on whatever thread, ends the decode where it is:
  // the batch keeps its folders and the results made so far, and the
  // delivering thread makes the rest (see DecodeQueue::deliver_front).
  void decode(const BatchContext& context);

 private:
  void decode_jobs(const BatchContext& context);
};

}  // namespace orvin_data
