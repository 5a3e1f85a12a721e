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
  enum class Outcome : unsigned char { line, failure, again };
  struct Result {
    std::size_t start, end;  // in `out`
    Outcome outcome;
  };

  std::uint64_t first_number = 0;  // of its first job among all queued files
  std::vector<int> held;           // duplicated directory descriptors
  std::size_t held_count = 0;      // how many it took, kept after they are closed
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
  void reuse(std::uint64_t first) {
    release();
    first_number = first;
    held_count = 0;
    names.clear();
    jobs.clear();
    out.clear();
    results.clear();
    out_of_memory_at = npos;
    done = false;
  }

  const char* name(const Job& job) const { return names.c_str() + job.name_at; }
  std::string_view path(const Job& job) const { return {names.data() + job.path_at, job.path_size}; }

  // Decodes every job, leaving out the ones a cancel() has dropped. The
  // names come first (a name that does not decode is never opened), then
  // the files are read as one batch, and the lines made in the order of the
  // jobs. A file that cannot be opened for lack of descriptors is left to
  // the delivering thread, which can free some; its batch keeps its folders
  // until then.
  // An allocation failure, on whatever thread, ends the decode where it is:
  // the batch keeps its folders and the results made so far, and the
  // delivering thread makes the rest (see DecodeQueue::deliver_front).
  void decode(const std::atomic<bool>& cancelled, orvin_sys::FirstFailure& first, std::uint32_t stop_rows,
              orvin_sys::BatchReader& reader, BatchScratch& scratch, std::atomic<bool>* fail_allocation);

 private:
  void decode_jobs(const std::atomic<bool>& cancelled, orvin_sys::FirstFailure& first,
                   std::uint32_t stop_rows, orvin_sys::BatchReader& reader, BatchScratch& scratch);
};

}  // namespace orvin_data
