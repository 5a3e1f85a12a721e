// The decode of one batch on one thread: its names, its reads through the
// thread's reader with the stop rule as the reader's gate, and its lines.

#include "conversion/queue/decode_batch.hpp"

#include <new>

#include "sys/fd.hpp"

namespace orvin_data {

namespace {

using orvin_sys::FileOutcome;
using orvin_sys::OpenNow;

// The stop rule as the reading thread applies it to one batch: nothing
// after the first failure in walk order is opened, a file in order only
// once every file before it has its outcome of record, and the reads of the
// stop row's files note their outcomes the moment they are known.
class BatchGate final : public orvin_sys::ReadGate {
 public:
  BatchGate(const DecodeBatch& batch, const BatchContext& context) : batch_(batch), context_(context) {}

  OpenNow may_open(std::size_t read) override {
    const std::size_t job = context_.scratch.job_of[read];
    if (context_.cancelled.load(std::memory_order_relaxed) || !context_.first.may_open(batch_.place(job)))
      return OpenNow::stop;
    if (batch_.jobs[job].open_when != orvin_sys::OpenWhen::in_order) return OpenNow::yes;
    // A file of an earlier batch, or an earlier one of this batch, may
    // still fail: only the delivering thread knows when none can.
    if (!unsettled_before_ &&
        context_.delivered_before.load(std::memory_order_acquire) >= batch_.first_place.value())
      return OpenNow::yes;
    unsettled_before_ = true;
    return OpenNow::later;
  }

  void read_done(std::size_t read, const orvin_sys::ReadOutcome& outcome) override {
    const std::size_t job = context_.scratch.job_of[read];
    if (outcome.failed == orvin_sys::ReadOutcome::Failed::open &&
        orvin_sys::is_out_of_descriptors(outcome.errnum)) {
      // Tried again at delivery, where its outcome of record is made.
      unsettled_before_ = true;
      return;
    }
    if (!holds_row(batch_.jobs[job].rows, context_.stop_row)) return;
    const bool failed = read_failure(outcome, context_.scratch.fields[job].data_type).has_value();
    context_.first.note(batch_.place(job), failed ? FileOutcome::failure : FileOutcome::line);
  }

 private:
  const DecodeBatch& batch_;
  const BatchContext& context_;
  // A file before the one asked about is left to the delivering thread.
  bool unsettled_before_ = false;
};

}  // namespace

void DecodeBatch::decode(const BatchContext& context) {
  try {
    // The test seam of DecodeQueueOptions::fail_next_allocation.
    std::atomic<bool>* fail = context.fail_allocation;
    if (fail != nullptr && fail->load(std::memory_order_relaxed) && fail->exchange(false))
      throw std::bad_alloc();
    decode_jobs(context);
  } catch (const std::bad_alloc&) {
    out_of_memory_at = results.size();
  }
}

void DecodeBatch::decode_jobs(const BatchContext& context) {
  BatchScratch& scratch = context.scratch;
  std::vector<NameFields>& fields = scratch.fields;
  std::vector<std::array<unsigned char, max_payload_size>>& payloads = scratch.payloads;
  std::vector<orvin_sys::ReadJob>& reads = scratch.reads;
  std::vector<orvin_sys::ReadOutcome>& outcomes = scratch.outcomes;
  std::vector<std::size_t>& read_of = scratch.read_of;
  constexpr std::size_t unread = ~std::size_t{0};
  orvin_sys::FirstFailure& first = context.first;
  const auto stopped_before = [&](std::size_t index) { return !first.may_open(place(index)); };
  fields.assign(jobs.size(), NameFields{});
  payloads.resize(jobs.size());
  reads.clear();
  scratch.job_of.clear();
  read_of.assign(jobs.size(), unread);
  reads.reserve(jobs.size());
  scratch.job_of.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size() && !stopped_before(i); ++i) {
    auto parsed = parse_name_fields(path(jobs[i]));
    if (!parsed) {
      // Made again below, where its text is wanted.
      if (holds_row(jobs[i].rows, context.stop_row)) first.note(place(i), FileOutcome::failure);
      continue;
    }
    fields[i] = *parsed;
    read_of[i] = reads.size();
    scratch.job_of.push_back(i);
    reads.push_back({jobs[i].dir_fd, name(jobs[i]),
                     std::span(payloads[i]).first(payload_size(parsed->data_type)), jobs[i].open_when});
  }
  outcomes.assign(reads.size(), orvin_sys::ReadOutcome{});
  BatchGate gate(*this, context);
  context.reader.read(reads, outcomes, &gate);

  results.reserve(jobs.size());
  // Float lines run to about 160 bytes, integer lines to about 70.
  out.reserve(jobs.size() * 160);
  bool again = false;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (context.cancelled.load(std::memory_order_relaxed)) break;
    const std::size_t start = out.size();
    if (stopped_before(i)) {
      results.push_back(Result{start, start, FileOutcome::failure});
      continue;
    }
    std::expected<void, DecodeFailure> line;
    if (read_of[i] == unread) {
      line = std::unexpected(parse_name_fields(path(jobs[i])).error());
    } else {
      const orvin_sys::ReadOutcome& read = outcomes[read_of[i]];
      // Not opened though nothing before it failed: left by the gate.
      if (read.failed == orvin_sys::ReadOutcome::Failed::not_opened ||
          (read.failed == orvin_sys::ReadOutcome::Failed::open &&
           orvin_sys::is_out_of_descriptors(read.errnum))) {
        again = true;
        results.push_back(Result{start, start, FileOutcome::again});
        continue;
      }
      line = append_decoded(out, path(jobs[i]), fields[i], read, reads[read_of[i]].buffer);
    }
    if (line) {
      results.push_back(Result{start, out.size(), FileOutcome::line});
      continue;
    }
    // Noted already: by the gate, or above for its name.
    out += failure_text(line.error());
    results.push_back(Result{start, out.size(), FileOutcome::failure});
  }
  if (!again) release();
}

}  // namespace orvin_data
