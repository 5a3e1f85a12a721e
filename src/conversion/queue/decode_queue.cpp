// The ordered side of the decode queue: filling batches as files are added,
// handing them to the workers (or decoding them here), and delivering the
// results in the order the files were added.

#include "conversion/queue/decode_queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "decoding/decoding.hpp"
#include "sys/fd.hpp"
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
    : deliver_(std::move(deliver)),
      options_(std::move(options)),
      wanted_workers_(workers),
      reader_options_(reader_options(workers, options_.files_in_flight)),
      first_(options_.first_failure != nullptr ? options_.first_failure : &own_first_),
      next_place_(options_.first_place),
      delivered_before_(options_.first_place.value()),
      reserve_(take_reserve()),
      workers_(options_.read_path, reader_options_,
               [this](DecodeBatch& batch, orvin_sys::BatchReader& reader, BatchScratch& scratch) {
                 batch.decode(context(reader, scratch));
               }) {}

DecodeQueue::~DecodeQueue() {
  cancelled_ = true;
  workers_.stop();
}

std::size_t DecodeQueue::default_workers() {
  const std::size_t processors = orvin_sys::processor_count();
  return processors > 1 ? processors : 0;
}

BatchContext DecodeQueue::context(orvin_sys::BatchReader& reader, BatchScratch& scratch) {
  return BatchContext{cancelled_,
                      *first_,
                      options_.stop_row,
                      delivered_before_,
                      reader,
                      scratch,
                      options_.fail_next_allocation};
}

void DecodeQueue::start_batch() {
  if (spare_batches_.empty()) {
    filling_ = std::make_unique<DecodeBatch>();
    filling_->first_place = next_place_;
    return;
  }
  filling_ = std::move(spare_batches_.back());
  spare_batches_.pop_back();
  filling_->reuse(next_place_);
}

// Duplicates the descriptor of `folder` for the batch being filled, unless
// it holds it already. False when it cannot be held.
bool DecodeQueue::hold_folder(FolderRef folder) {
  if (folder.id == filling_dir_id_ && filling_dir_fd_ >= 0) return true;
  const std::size_t most = options_.max_held_descriptors;
  if (held_dirs_ >= most) {
    submit();
    while (held_dirs_ >= most && workers_.in_flight() > 0) deliver_front();
    if (!filling_) start_batch();
  }
  filling_dir_id_ = folder.id;
  filling_dir_fd_ = -1;
  while (held_dirs_ < most) {
    filling_dir_fd_ = ::fcntl(folder.fd, F_DUPFD_CLOEXEC, 0);
    if (filling_dir_fd_ >= 0 || !orvin_sys::is_out_of_descriptors(errno)) break;
    const int cause = errno;
    if (!release_one() && !make_room_elsewhere(cause)) break;
  }
  if (!filling_) start_batch();  // submitted by release_one() above
  if (filling_dir_fd_ < 0) return false;
  filling_->held.push_back(filling_dir_fd_);
  ++held_dirs_;
  return true;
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
    if (!hold_folder(folder)) {
      // The folder cannot be held: the file is decoded here and now, through
      // the walker's own descriptor, once everything before it is delivered.
      filling_dir_id_ = 0;
      decode_now(folder.fd, name, path, rows);
      next_place_ = next_place_.after(1);
      return;
    }
    dir_fd = filling_dir_fd_;
  }
  DecodeBatch& batch = *filling_;
  const std::size_t name_at = batch.names.size();
  batch.names += name;
  batch.names.push_back('\0');
  const std::size_t path_at = batch.names.size();
  batch.names += path;
  batch.jobs.push_back(DecodeBatch::Job{dir_fd, name_at, path_at, path.size(), rows, open_when});
  next_place_ = next_place_.after(1);
  if (batch.jobs.size() >= batch_files || batch.held.size() >= batch_dirs) submit();
}

void DecodeQueue::decode_now(int dir_fd, const char* name, std::string_view path, std::uint32_t rows) {
  finish();
  std::string& out = texts_.emplace_back();
  const orvin_sys::WalkOrder place = next_place_;
  delivering_ = true;
  const orvin_sys::FileOutcome outcome = decode_in_turn(out, place, rows, dir_fd, name, path);
  delivering_ = false;
  deliver_(DecodedFile{rows, outcome == orvin_sys::FileOutcome::line, out, place});
  texts_.clear();
  delivered_up_to(place.after(1));
}

void DecodeQueue::delivered_up_to(orvin_sys::WalkOrder place) {
  delivered_before_.store(place.value(), std::memory_order_release);
}

void DecodeQueue::decode_here(DecodeBatch& batch) {
  if (!own_reader_) {
    own_reader_ = std::make_unique<orvin_sys::BatchReader>(options_.read_path, reader_options_);
    own_scratch_ = std::make_unique<BatchScratch>();
  }
  batch.decode(context(*own_reader_, *own_scratch_));
}

bool DecodeQueue::wait_for_closing() {
  // The calling thread's own ring is given up here too: closing it frees a
  // descriptor as a worker's does.
  const bool own_ring = own_reader_ && own_reader_->uses_ring();
  if (own_ring) own_reader_->give_up_ring();
  return workers_.wait_for_closing() || own_ring;
}

void DecodeQueue::submit() {
  if (!filling_) return;
  std::unique_ptr<DecodeBatch> batch = std::move(filling_);
  batch->held_count = batch->held.size();
  if (wanted_workers_ > 0 && workers_.count() == 0) wanted_workers_ = workers_.start(wanted_workers_);
  if (workers_.count() == 0) {
    decode_here(*batch);
    batch->done = true;
    workers_.push(std::move(batch));
    deliver_front();
    return;
  }
  workers_.push(std::move(batch));
  while (workers_.in_flight() > workers_.count() * in_flight_per_worker) deliver_front();
}

void DecodeQueue::finish() {
  submit();
  while (workers_.in_flight() > 0) deliver_front();
}

void DecodeQueue::cancel() {
  cancelled_ = true;
  workers_.stop();
}

bool DecodeQueue::release_one() {
  if (delivering_) return false;
  if (workers_.in_flight() == 0) {
    // The batch being filled holds folders too: it goes now.
    if (!filling_ || filling_->held.empty()) return false;
    submit();
    if (workers_.in_flight() == 0) return true;  // decoded and delivered in submit()
  }
  deliver_front();
  return true;
}

void DecodeQueue::deliver_front() {
  DecodeBatch& batch = workers_.front_done([this](DecodeBatch& left) { decode_here(left); });
  delivering_ = true;
  decode_left(batch);
  delivering_ = false;
  batch.release();
  std::size_t elsewhere = 0;
  const std::string_view out = batch.out;
  for (std::size_t i = 0; i < batch.results.size(); ++i) {
    const DecodeBatch::Result& result = batch.results[i];
    std::string_view text = out.substr(result.start, result.end - result.start);
    if (elsewhere < results_elsewhere_.size() && results_elsewhere_[elsewhere].first == i)
      text = results_elsewhere_[elsewhere++].second;
    deliver_(DecodedFile{batch.jobs[i].rows, result.outcome == orvin_sys::FileOutcome::line, text,
                         batch.place(i)});
  }
  results_elsewhere_.clear();
  texts_.clear();
  held_dirs_ -= batch.held_count;
  delivered_up_to(batch.place(batch.jobs.size()));
  std::unique_ptr<DecodeBatch> delivered = workers_.pop_front();
  // Kept for the next batches: filling and reading a batch then touches no
  // fresh memory, which the allocator would otherwise hand back to the
  // system and take again, a page fault a page, batch after batch.
  if (spare_batches_.size() < max_spare_batches) spare_batches_.push_back(std::move(delivered));
}

}  // namespace orvin_data
