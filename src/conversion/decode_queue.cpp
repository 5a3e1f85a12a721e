#include "conversion/decode_queue.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <system_error>
#include <utility>

#include "decoding/decoding.hpp"
#include "sys/parallel.hpp"

namespace orvin_data {

namespace {

// A batch ends at this many files or directories, whichever comes first:
// big enough that handing it over costs little against decoding it, small
// enough that all workers stay busy and few descriptors are held.
constexpr std::size_t batch_files = 512;
constexpr std::size_t batch_dirs = 8;
// Batches queued but not yet delivered, per worker: bounds the memory and
// the descriptors held however far the walk runs ahead.
constexpr std::size_t in_flight_per_worker = 4;

}  // namespace

struct DecodeQueue::Batch {
  struct Job {
    int dir_fd;           // a descriptor of `held`, or AT_FDCWD
    std::size_t name_at;  // NUL-terminated name in `names`
    std::size_t path_at;  // path text in `names`
    std::size_t path_size;
    std::uint32_t rows;
  };
  struct Result {
    std::size_t start, end;  // in `out`
    bool ok;
  };

  std::vector<int> held;       // duplicated directory descriptors
  std::size_t held_count = 0;  // how many it took, kept after they are closed
  std::string names;
  std::vector<Job> jobs;
  std::string out;
  std::vector<Result> results;
  bool done = false;

  Batch() = default;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { release(); }

  void release() {
    for (const int fd : held) ::close(fd);
    held.clear();
  }

  void decode() {
    results.reserve(jobs.size());
    // Float lines run to about 160 bytes, integer lines to about 70.
    out.reserve(jobs.size() * 160);
    for (const Job& job : jobs) {
      const std::size_t start = out.size();
      const std::string_view path(names.data() + job.path_at, job.path_size);
      auto line = append_data_line_at(out, job.dir_fd, names.c_str() + job.name_at, path);
      if (!line) out += line.error();
      results.push_back(Result{start, out.size(), line.has_value()});
    }
    release();
  }
};

DecodeQueue::DecodeQueue(std::size_t workers, DecodedVisitor deliver)
    : wanted_workers_(workers), deliver_(std::move(deliver)) {}

DecodeQueue::~DecodeQueue() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

std::size_t DecodeQueue::default_workers() {
  const std::size_t processors = orvin_sys::processor_count();
  return processors > 1 ? processors : 0;
}

void DecodeQueue::add(const WalkEntry& entry, std::uint32_t rows) {
  if (!filling_) {
    filling_ = std::make_unique<Batch>();
    filling_dir_id_ = 0;
    filling_dir_fd_ = -1;
  }
  Batch& batch = *filling_;
  int dir_fd = AT_FDCWD;
  const char* open_name = entry.open_name;
  if (entry.dir_fd != AT_FDCWD) {
    if (entry.dir_id != filling_dir_id_ || filling_dir_fd_ < 0) {
      while (held_dirs_ >= max_held_descriptors && !in_flight_.empty()) deliver_front();
      filling_dir_id_ = entry.dir_id;
      filling_dir_fd_ = ::fcntl(entry.dir_fd, F_DUPFD_CLOEXEC, 0);
      if (filling_dir_fd_ >= 0) {
        batch.held.push_back(filling_dir_fd_);
        ++held_dirs_;
      }
    }
    // Out of descriptors: the path text names the same file, as for the
    // walker's own read-ahead directories.
    if (filling_dir_fd_ >= 0)
      dir_fd = filling_dir_fd_;
    else
      open_name = nullptr;
  }
  Batch::Job job{dir_fd, batch.names.size(), 0, entry.path.size(), rows};
  batch.names += open_name != nullptr ? std::string_view(open_name) : entry.path;
  batch.names.push_back('\0');
  job.path_at = batch.names.size();
  batch.names += entry.path;
  batch.jobs.push_back(job);
  if (batch.jobs.size() >= batch_files || batch.held.size() >= batch_dirs) submit();
}

void DecodeQueue::submit() {
  if (!filling_) return;
  std::unique_ptr<Batch> batch = std::move(filling_);
  batch->held_count = batch->held.size();
  if (threads_.empty() && wanted_workers_ > 0) start_workers();
  if (threads_.empty()) {
    batch->decode();
    batch->done = true;
    in_flight_.push_back(std::move(batch));
    deliver_front();
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    in_flight_.push_back(std::move(batch));
  }
  work_ready_.notify_one();
  while (in_flight_.size() > threads_.size() * in_flight_per_worker) deliver_front();
}

void DecodeQueue::finish() {
  submit();
  while (!in_flight_.empty()) deliver_front();
}

void DecodeQueue::deliver_front() {
  Batch* batch = nullptr;
  {
    std::unique_lock lock(mutex_);
    batch = in_flight_.front().get();
    batch_done_.wait(lock, [&] { return batch->done; });
  }
  // Kept first, so that the texts point where they stay.
  const std::string_view out = texts_.emplace_back(std::move(batch->out));
  for (std::size_t i = 0; i < batch->jobs.size(); ++i) {
    const Batch::Result& result = batch->results[i];
    deliver_(
        DecodedFile{batch->jobs[i].rows, result.ok, out.substr(result.start, result.end - result.start)});
  }
  held_dirs_ -= batch->held_count;
  const std::lock_guard lock(mutex_);
  in_flight_.pop_front();
  if (next_unclaimed_ > 0) --next_unclaimed_;
}

void DecodeQueue::start_workers() {
  // A thread that cannot be started leaves the work to the others, or to
  // the calling thread when there are none.
  for (std::size_t i = 0; i < wanted_workers_; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  wanted_workers_ = threads_.size();
}

void DecodeQueue::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return stopping_ || next_unclaimed_ < in_flight_.size(); });
    if (stopping_) return;
    Batch* batch = in_flight_[next_unclaimed_++].get();
    lock.unlock();
    batch->decode();
    lock.lock();
    batch->done = true;
    batch_done_.notify_all();
  }
}

}  // namespace orvin_data
