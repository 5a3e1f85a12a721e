#include "conversion/decode_queue.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <expected>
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

  // Decodes every job into `out` and `results`. The names come first: a
  // name that does not decode is never opened. Then the files are read as
  // one batch, and the lines made in the order of the jobs.
  void decode(orvin_sys::BatchReader& reader) {
    std::vector<NameFields> fields(jobs.size());
    std::vector<std::array<unsigned char, max_payload_size>> payloads(jobs.size());
    std::vector<orvin_sys::ReadJob> reads;
    std::vector<std::size_t> read_of(jobs.size(), jobs.size());
    reads.reserve(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      auto parsed = parse_name_fields(path_of(jobs[i]));
      if (!parsed) continue;  // made again below, where its text is wanted
      fields[i] = *parsed;
      read_of[i] = reads.size();
      reads.push_back({jobs[i].dir_fd, names.c_str() + jobs[i].name_at,
                       std::span(payloads[i]).first(payload_size(parsed->data_type))});
    }
    std::vector<orvin_sys::ReadOutcome> outcomes(reads.size());
    reader.read(reads, outcomes);
    release();

    results.reserve(jobs.size());
    // Float lines run to about 160 bytes, integer lines to about 70.
    out.reserve(jobs.size() * 160);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const std::size_t start = out.size();
      const std::string_view path = path_of(jobs[i]);
      std::expected<void, std::string> line;
      if (read_of[i] == jobs.size()) {
        line = std::unexpected(parse_name_fields(path).error());
      } else {
        line = append_decoded(out, path, fields[i], outcomes[read_of[i]], reads[read_of[i]].buffer);
      }
      if (!line) out += line.error();
      results.push_back(Result{start, out.size(), line.has_value()});
    }
  }

  std::string_view path_of(const Job& job) const { return {names.data() + job.path_at, job.path_size}; }
};

DecodeQueue::DecodeQueue(std::size_t workers, DecodedVisitor deliver, bool use_ring)
    : wanted_workers_(workers), deliver_(std::move(deliver)), use_ring_(use_ring) {}

DecodeQueue::~DecodeQueue() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

orvin_sys::BatchReader::Options DecodeQueue::reader_options() const {
  // The files in flight are shared out among the threads that read; each
  // keeps a few, so that its batches still take few system calls.
  constexpr std::size_t least_per_thread = 8;
  const std::size_t readers = std::max<std::size_t>(1, wanted_workers_);
  orvin_sys::BatchReader::Options options;
  options.depth = static_cast<unsigned>(std::max(least_per_thread, files_in_flight / readers));
  return options;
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
    if (!own_reader_) own_reader_ = std::make_unique<orvin_sys::BatchReader>(use_ring_, reader_options());
    batch->decode(*own_reader_);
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
  // Each thread reads through its own ring: a ring is submitted to by one
  // thread only.
  orvin_sys::BatchReader reader(use_ring_, reader_options());
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return stopping_ || next_unclaimed_ < in_flight_.size(); });
    if (stopping_) return;
    Batch* batch = in_flight_[next_unclaimed_++].get();
    lock.unlock();
    batch->decode(reader);
    lock.lock();
    batch->done = true;
    batch_done_.notify_all();
  }
}

}  // namespace orvin_data
