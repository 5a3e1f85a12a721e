// What the decode queue's adding thread does when a worker could not finish
// a file: the files left for lack of descriptors, and files in order, decoded
// again at delivery; a batch whose decode ran out of memory finished; and
// the open that runs out of descriptors, retried once room is made.

#include <fcntl.h>

#include <cerrno>

#include "conversion/queue/decode_queue.hpp"
#include "decoding/decoding.hpp"
#include "sys/fd.hpp"

namespace orvin_data {

using orvin_sys::FileOutcome;

// Any descriptor will do; a path descriptor of the root is one that every
// process can open.
orvin_sys::Fd DecodeQueue::take_reserve() {
  return orvin_sys::Fd(::open("/", O_PATH | O_CLOEXEC));
}

void DecodeQueue::decode_left(DecodeBatch& batch) {
  if (batch.out_of_memory_at != DecodeBatch::npos) finish_out_of_memory(batch);
  // Every file before the batch is delivered, so each file left here is
  // opened only once every file before it in walk order has its outcome.
  for (std::size_t i = 0; i < batch.results.size(); ++i) {
    DecodeBatch::Result& result = batch.results[i];
    if (result.outcome != FileOutcome::again) continue;
    std::string& extra = texts_.emplace_back();
    const DecodeBatch::Job& job = batch.jobs[i];
    // Marked by an empty range in `out`; the text is in `extra`.
    result = DecodeBatch::Result{
        0, 0, decode_in_turn(extra, batch.place(i), job.rows, job.dir_fd, batch.name(job), batch.path(job))};
    results_elsewhere_.emplace_back(i, extra);
  }
}

void DecodeQueue::finish_out_of_memory(DecodeBatch& batch) {
  // The file in hand fails with the system's text for it; the later ones
  // are decoded again, as files left for lack of descriptors are.
  const std::size_t at = batch.out_of_memory_at;
  batch.out_of_memory_at = DecodeBatch::npos;
  batch.results.resize(batch.jobs.size(), DecodeBatch::Result{0, 0, FileOutcome::again});
  for (std::size_t i = at; i < batch.jobs.size(); ++i) batch.results[i] = {0, 0, FileOutcome::again};
  if (at == batch.jobs.size()) return;
  const DecodeBatch::Job& job = batch.jobs[at];
  const std::size_t start = batch.out.size();
  batch.out += failure_text(DecodeFailure{DecodeFailure::Cause::read, std::string(batch.path(job)), ENOMEM,
                                          IntParseError::empty, 0});
  batch.results[at] = {start, batch.out.size(), FileOutcome::failure};
  if (holds_row(job.rows, options_.stop_row)) first_->note(batch.place(at), FileOutcome::failure);
}

orvin_sys::FileOutcome DecodeQueue::decode_in_turn(std::string& out, orvin_sys::WalkOrder place,
                                                   std::uint32_t rows, int dir_fd, const char* name,
                                                   std::string_view path) {
  // An earlier file of the stop row failed: this one stays closed.
  if (!first_->may_open(place)) return FileOutcome::failure;
  auto line = decode_retrying(out, dir_fd, name, path);
  if (line) return FileOutcome::line;
  out = failure_text(line.error());
  if (holds_row(rows, options_.stop_row)) first_->note(place, FileOutcome::failure);
  return FileOutcome::failure;
}

bool DecodeQueue::make_room_elsewhere(int cause) {
  if (options_.make_room) return options_.make_room(cause);
  return orvin_sys::is_out_of_descriptors(cause) && wait_for_closing();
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
    // Out of descriptors: the rings go first (the workers close theirs when
    // their batches are done); then room made elsewhere, which waits for
    // the workers too; else the reserve is spent. Only descriptors held
    // outside the program's reach fail the file.
    if (own_reader_) own_reader_->give_up_ring();
    workers_.give_up_rings();
    if (make_room_elsewhere(line.error().errnum)) continue;
    if (!reserve_.valid()) return line;
    reserve_.reset();
  }
}

}  // namespace orvin_data
