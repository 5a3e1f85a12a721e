#include "conversion/queue/decode_queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "decoding/decoding.hpp"
#include "sys/failure.hpp"
#include "sys/fd.hpp"
#include "sys/io_text.hpp"
#include "sys/parallel.hpp"

namespace orvin_data {

namespace {

// Any descriptor will do; a path descriptor of the root is one that every
// process can open.
orvin_sys::Fd take_reserve() {
  return orvin_sys::Fd(::open("/", O_PATH | O_CLOEXEC));
}

// A batch ends at this many files or directories, whichever comes first:
// big enough that handing it over costs little against decoding it, small
// enough that all workers stay busy and few descriptors are held.
constexpr std::size_t batch_files = 512;
constexpr std::size_t batch_dirs = 8;
// Batches queued but not yet delivered, per worker: bounds the memory and
// the descriptors held however far the walk runs ahead.
constexpr std::size_t in_flight_per_worker = 4;
// Delivered batches kept to be filled again.
constexpr std::size_t max_spare_batches = 4;

// The files in flight are shared out among the threads that read.
orvin_sys::BatchReadOptions reader_options(std::size_t workers, std::size_t files_in_flight) {
  const std::size_t readers = std::max<std::size_t>(1, workers);
  orvin_sys::BatchReadOptions options;
  options.depth = static_cast<unsigned>(std::max<std::size_t>(1, files_in_flight / readers));
  return options;
}

}  // namespace

DecodeQueue::DecodeQueue(std::size_t workers, DecodedVisitor deliver, DecodeQueueOptions options)
    : wanted_workers_(workers),
      deliver_(std::move(deliver)),
      options_(std::move(options)),
      reader_options_(reader_options(workers, options_.files_in_flight)),
      first_(options_.first_failure != nullptr ? options_.first_failure : &own_first_),
      next_number_(options_.first_number),
      reserve_(take_reserve()) {}

DecodeQueue::~DecodeQueue() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cancelled_ = true;
  work_ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

std::size_t DecodeQueue::default_workers() {
  const std::size_t processors = orvin_sys::processor_count();
  return processors > 1 ? processors : 0;
}

void DecodeQueue::start_batch() {
  if (spare_batches_.empty()) {
    filling_ = std::make_unique<Batch>();
    filling_->first_number = next_number_;
    return;
  }
  filling_ = std::move(spare_batches_.back());
  spare_batches_.pop_back();
  filling_->reuse(next_number_);
}

void DecodeQueue::add(FolderRef folder, const char* name, std::string_view path, std::uint32_t rows,
                      orvin_sys::OpenWhen open_when) {
  if (!filling_) {
    start_batch();
    filling_dir_id_ = 0;
    filling_dir_fd_ = -1;
  }
  int dir_fd = AT_FDCWD;
  if (folder.fd != AT_FDCWD) {
    if (folder.id != filling_dir_id_ || filling_dir_fd_ < 0) {
      const std::size_t most = options_.max_held_descriptors;
      if (held_dirs_ >= most) {
        submit();
        while (held_dirs_ >= most && !in_flight_.empty()) deliver_front();
        if (!filling_) start_batch();
      }
      filling_dir_id_ = folder.id;
      filling_dir_fd_ = -1;
      while (held_dirs_ < most) {
        filling_dir_fd_ = ::fcntl(folder.fd, F_DUPFD_CLOEXEC, 0);
        if (filling_dir_fd_ >= 0 || !orvin_sys::is_out_of_descriptors(errno)) break;
        if (!release_one() && !(options_.release_elsewhere && options_.release_elsewhere())) break;
      }
      if (!filling_) start_batch();  // submitted by release_one() above
      if (filling_dir_fd_ >= 0) {
        filling_->held.push_back(filling_dir_fd_);
        ++held_dirs_;
      }
    }
    // The folder cannot be held: the file is decoded here and now, through
    // the walker's own descriptor, once everything before it is delivered.
    if (filling_dir_fd_ < 0) {
      filling_dir_id_ = 0;
      decode_now(folder.fd, name, path, rows);
      ++next_number_;
      return;
    }
    dir_fd = filling_dir_fd_;
  }
  Batch& batch = *filling_;
  const std::size_t name_at = batch.names.size();
  batch.names += name;
  batch.names.push_back('\0');
  const std::size_t path_at = batch.names.size();
  batch.names += path;
  batch.jobs.push_back(Batch::Job{dir_fd, name_at, path_at, path.size(), rows, open_when});
  ++next_number_;
  if (batch.jobs.size() >= batch_files || batch.held.size() >= batch_dirs) submit();
}

void DecodeQueue::decode_now(int dir_fd, const char* name, std::string_view path, std::uint32_t rows) {
  finish();
  const std::size_t texts_before = texts_.size();
  struct Forget {
    DecodeQueue& queue;
    std::size_t before;
    ~Forget() {
      if (!queue.options_.keep_texts) queue.texts_.resize(before);
    }
  } forget{*this, texts_before};
  std::string& out = texts_.emplace_back();
  if (first_->stops(next_number_)) {
    deliver_(DecodedFile{rows, false, out});
    return;
  }
  auto line = decode_retrying(out, dir_fd, name, path);
  if (!line) {
    out = failure_text(line.error());
    if ((rows & options_.stop_rows) != 0) first_->mark(next_number_);
  }
  deliver_(DecodedFile{rows, line.has_value(), out});
}

std::expected<void, DecodeFailure> DecodeQueue::decode_retrying(std::string& out, int dir_fd,
                                                                const char* name, std::string_view path) {
  for (;;) {
    auto line = append_data_line_at(out, dir_fd, name, path);
    if (line || line.error().cause != DecodeFailure::Cause::open ||
        !orvin_sys::is_out_of_descriptors(line.error().errnum)) {
      if (!reserve_.valid()) reserve_ = take_reserve();
      return line;
    }
    // Out of descriptors: free some held elsewhere; else wait for the
    // workers, which close their files when their batches are done and
    // their rings when they see the rings given up; else spend the
    // reserve. Only descriptors held outside the program's reach fail the
    // file.
    give_up_rings();
    if (options_.release_elsewhere && options_.release_elsewhere()) continue;
    if (wait_for_closing()) continue;
    if (!reserve_.valid()) return line;
    reserve_.reset();
  }
}

bool DecodeQueue::wait_for_closing() {
  give_up_rings();
  std::unique_lock lock(mutex_);
  const auto holding = [&] { return starting_workers_ > 0 || busy_workers_ > 0 || rings_held_ > 0; };
  if (!holding()) return false;
  batch_done_.wait(lock, [&] { return !holding() || stopping_; });
  return !stopping_;
}

void DecodeQueue::submit() {
  if (!filling_) return;
  std::unique_ptr<Batch> batch = std::move(filling_);
  batch->held_count = batch->held.size();
  if (threads_.empty() && wanted_workers_ > 0) start_workers();
  if (threads_.empty()) {
    if (!own_reader_) {
      own_reader_ = std::make_unique<orvin_sys::BatchReader>(options_.read_path, reader_options_);
      own_scratch_ = std::make_unique<ReadScratch>();
    }
    batch->decode(cancelled_, *first_, options_.stop_rows, *own_reader_, *own_scratch_,
                  options_.fail_next_allocation);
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

void DecodeQueue::cancel() {
  cancelled_ = true;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
}

bool DecodeQueue::release_one() {
  if (in_flight_.empty()) {
    // The batch being filled holds folders too: it goes now.
    if (!filling_ || filling_->held.empty()) return false;
    submit();
    if (in_flight_.empty()) return true;  // decoded and delivered in submit()
  }
  deliver_front();
  return true;
}

void DecodeQueue::deliver_front() {
  Batch* batch = nullptr;
  {
    std::unique_lock lock(mutex_);
    batch = in_flight_.front().get();
    batch_done_.wait(lock, [&] { return batch->done; });
  }
  if (batch->out_of_memory_at != Batch::npos) finish_out_of_memory(*batch);
  const std::size_t texts_before = texts_.size();
  // Files left for lack of descriptors are decoded here, where descriptors
  // held elsewhere can be freed; their folders are still held.
  for (std::size_t i = 0; i < batch->results.size(); ++i) {
    Batch::Result& result = batch->results[i];
    if (result.outcome != Batch::Outcome::again) continue;
    std::string& extra = texts_.emplace_back();
    const Batch::Job& job = batch->jobs[i];
    if (first_->stops(batch->first_number + i)) {
      // An earlier file of a stop row failed meanwhile: this one stays closed.
      result = Batch::Result{0, 0, Batch::Outcome::failure};
      results_elsewhere_.emplace_back(i, extra);
      continue;
    }
    auto line = decode_retrying(extra, job.dir_fd, batch->name(job), batch->path(job));
    if (!line) {
      extra = failure_text(line.error());
      if ((job.rows & options_.stop_rows) != 0) first_->mark(batch->first_number + i);
    }
    result.outcome = line ? Batch::Outcome::line : Batch::Outcome::failure;
    // Marked by an empty range in `out`; the text is in `extra`.
    result.start = result.end = 0;
    results_elsewhere_.emplace_back(i, extra);
  }
  batch->release();
  // Kept first, so that the texts point where they stay; texts that need
  // not stay are delivered from the batch, whose buffer is used again.
  const std::string_view out =
      options_.keep_texts ? std::string_view(texts_.emplace_back(std::move(batch->out))) : batch->out;
  std::size_t elsewhere = 0;
  for (std::size_t i = 0; i < batch->results.size(); ++i) {
    const Batch::Result& result = batch->results[i];
    std::string_view text = out.substr(result.start, result.end - result.start);
    if (elsewhere < results_elsewhere_.size() && results_elsewhere_[elsewhere].first == i)
      text = results_elsewhere_[elsewhere++].second;
    deliver_(DecodedFile{batch->jobs[i].rows, result.outcome == Batch::Outcome::line, text});
  }
  results_elsewhere_.clear();
  if (!options_.keep_texts) texts_.resize(texts_before);
  held_dirs_ -= batch->held_count;
  std::unique_ptr<Batch> delivered;
  {
    const std::lock_guard lock(mutex_);
    delivered = std::move(in_flight_.front());
    in_flight_.pop_front();
    if (next_unclaimed_ > 0) --next_unclaimed_;
  }
  // Kept for the next batches: filling and reading a batch then touches no
  // fresh memory, which the allocator would otherwise hand back to the
  // system and take again, a page fault a page, batch after batch.
  if (spare_batches_.size() < max_spare_batches) spare_batches_.push_back(std::move(delivered));
}

void DecodeQueue::finish_out_of_memory(Batch& batch) {
  // The file in hand fails with the system's text for it; the later ones
  // are decoded again below, as files left for lack of descriptors are.
  const std::size_t at = batch.out_of_memory_at;
  batch.out_of_memory_at = Batch::npos;
  batch.results.resize(batch.jobs.size(), Batch::Result{0, 0, Batch::Outcome::again});
  for (std::size_t i = at; i < batch.jobs.size(); ++i) batch.results[i] = {0, 0, Batch::Outcome::again};
  if (at == batch.jobs.size()) return;
  const Batch::Job& job = batch.jobs[at];
  const std::size_t start = batch.out.size();
  batch.out += failure_text(DecodeFailure{DecodeFailure::Cause::read, std::string(batch.path(job)), ENOMEM,
                                          IntParseError::empty, 0});
  batch.results[at] = {start, batch.out.size(), Batch::Outcome::failure};
  if ((job.rows & options_.stop_rows) != 0) first_->mark(batch.first_number + at);
}

void DecodeQueue::start_workers() {
  // A thread that cannot be started leaves the work to the others, or to
  // the calling thread when there are none.
  for (std::size_t i = 0; i < wanted_workers_; ++i) {
    {
      const std::lock_guard lock(mutex_);
      ++starting_workers_;
    }
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      const std::lock_guard lock(mutex_);
      --starting_workers_;
      break;
    }
  }
  wanted_workers_ = threads_.size();
}

void DecodeQueue::give_up_rings() {
  if (own_reader_) own_reader_->give_up_ring();
  {
    const std::lock_guard lock(mutex_);
    if (rings_given_up_) return;
    rings_given_up_ = true;
  }
  work_ready_.notify_all();
}

void DecodeQueue::work() {
  // Each thread reads through its own ring: a ring is submitted to by one
  // thread only.
  orvin_sys::BatchReader reader(options_.read_path, reader_options_);
  ReadScratch scratch;
  std::unique_lock lock(mutex_);
  --starting_workers_;
  if (reader.uses_ring()) ++rings_held_;
  batch_done_.notify_all();
  for (;;) {
    // Once the process has run out of descriptors, every ring is given up,
    // also by threads that wait for work: each holds a descriptor.
    work_ready_.wait(lock, [&] {
      return stopping_ || next_unclaimed_ < in_flight_.size() || (rings_given_up_ && reader.uses_ring());
    });
    if (stopping_) return;
    if (rings_given_up_ && reader.uses_ring()) {
      reader.give_up_ring();
      --rings_held_;
      batch_done_.notify_all();
    }
    if (next_unclaimed_ >= in_flight_.size()) continue;
    Batch* batch = in_flight_[next_unclaimed_++].get();
    ++busy_workers_;
    lock.unlock();
    const bool had_ring = reader.uses_ring();
    batch->decode(cancelled_, *first_, options_.stop_rows, reader, scratch, options_.fail_next_allocation);
    lock.lock();
    --busy_workers_;
    // The reader gives its ring up when its batch meets EMFILE.
    if (had_ring && !reader.uses_ring()) {
      --rings_held_;
      if (!rings_given_up_) {
        rings_given_up_ = true;
        work_ready_.notify_all();
      }
    }
    batch->done = true;
    batch_done_.notify_all();
  }
}

}  // namespace orvin_data
