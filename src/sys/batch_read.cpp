// The batched reader: its set-up, the plain calls that open, read and close
// one file, and the batch that goes to the ring first and to the plain calls
// for what the ring could not answer.

#include "sys/batch_read.hpp"

#include "sys/ring_batch.hpp"

namespace orvin_sys {

using namespace batch_detail;

ReadOutcome read_file_start(const ReadJob& job) {
  const int fd = retry_eintr([&] { return ::openat(job.dir_fd, job.name, open_flags); });
  if (fd < 0) return {ReadOutcome::Failed::open, errno, 0};
  // Owns the descriptor from here, so a failed read closes it too.
  const Fd closer(fd);
  // A read that would block (a FIFO whose writer is idle) ends the file.
  const auto got = read_full(fd, job.buffer, WouldBlock::ends_file);
  if (!got) return {ReadOutcome::Failed::read, got.error().errnum, 0};
  return {ReadOutcome::Failed::none, 0, *got};
}

BatchReader::BatchReader(ReadPath path, Options options) : options_(options), choice_(path) {
  // Done before Ring::create gets the options: a depth of 0 becomes 1, 5000 becomes 4096.
  options_.depth = std::clamp(options_.depth, 1U, 4096U);
  if (choice_.wants_ring()) ring_ = Ring::create(options_);
  if (ring_) choice_.ring_ready(ring_->fixed_slots ? RingFiles::fixed_slots : RingFiles::descriptors);
}

BatchReader::~BatchReader() = default;

bool BatchReader::uses_fixed_slots() const {
  return ring_ != nullptr && ring_->fixed_slots;
}

bool BatchReader::uses_linked_chains() const {
  return ring_ != nullptr && ring_->linked;
}

void BatchReader::give_up_ring() {
  drop_ring();
}

void BatchReader::drop_ring() {
  ring_.reset();
  choice_.ring_refused();
}

void BatchReader::read(std::span<const ReadJob> jobs, std::span<ReadOutcome> outcomes, ReadGate* gate) {
  const GateCalls calls{gate};
  std::fill(outcomes.begin(), outcomes.end(), ReadOutcome{ReadOutcome::Failed::not_opened, 0, 0});
  std::vector<PlainWork> work(jobs.size(), PlainWork::whole);
  const bool on_ring = next_on_ring();
  if (on_ring) read_on_ring(jobs, outcomes, work, gate);
  const auto started = std::chrono::steady_clock::now();
  std::size_t plain = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (work[i] == PlainWork::none) continue;
    const OpenNow now = calls.may_open(i);
    if (now == OpenNow::stop) {
      outcomes[i] = ReadOutcome{ReadOutcome::Failed::not_opened, 0, 0};
      break;
    }
    if (now == OpenNow::later) continue;
    if (work[i] == PlainWork::again) ++plain_retries_;
    outcomes[i] = read_file_start(jobs[i]);
    calls.finished(i, outcomes[i]);
    ++plain;
  }
  if (!on_ring) choice_.plain_batch_done(plain, std::chrono::steady_clock::now() - started);
  if (ring_ && std::any_of(outcomes.begin(), outcomes.end(), [](const ReadOutcome& outcome) {
        return outcome.failed == ReadOutcome::Failed::open && ReadChoice::gives_up_ring(outcome.errnum);
      }))
    drop_ring();
}

}  // namespace orvin_sys
