#include "conversion/queue/decode_batch.hpp"

#include <new>

#include "sys/fd.hpp"

namespace orvin_data {

void DecodeBatch::decode(const std::atomic<bool>& cancelled, orvin_sys::FirstFailure& first,
                         std::uint32_t stop_rows, orvin_sys::BatchReader& reader, BatchScratch& scratch,
                         std::atomic<bool>* fail_allocation) {
  try {
    // The test seam of DecodeQueueOptions::fail_next_allocation.
    if (fail_allocation != nullptr && fail_allocation->load(std::memory_order_relaxed) &&
        fail_allocation->exchange(false))
      throw std::bad_alloc();
    decode_jobs(cancelled, first, stop_rows, reader, scratch);
  } catch (const std::bad_alloc&) {
    out_of_memory_at = results.size();
  }
}

void DecodeBatch::decode_jobs(const std::atomic<bool>& cancelled, orvin_sys::FirstFailure& first,
                              std::uint32_t stop_rows, orvin_sys::BatchReader& reader,
                              BatchScratch& scratch) {
  std::vector<NameFields>& fields = scratch.fields;
  std::vector<std::array<unsigned char, max_payload_size>>& payloads = scratch.payloads;
  std::vector<orvin_sys::ReadJob>& reads = scratch.reads;
  std::vector<orvin_sys::ReadOutcome>& outcomes = scratch.outcomes;
  std::vector<std::size_t>& read_of = scratch.read_of;
  constexpr std::size_t unread = ~std::size_t{0};
  const auto stopped_before = [&](std::size_t index) { return first.stops(first_number + index); };
  fields.assign(jobs.size(), NameFields{});
  payloads.resize(jobs.size());
  reads.clear();
  read_of.assign(jobs.size(), unread);
  reads.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size() && !stopped_before(i); ++i) {
    auto parsed = parse_name_fields(path(jobs[i]));
    if (!parsed) {
      // Made again below, where its text is wanted.
      if ((jobs[i].rows & stop_rows) != 0) first.mark(first_number + i);
      continue;
    }
    fields[i] = *parsed;
    read_of[i] = reads.size();
    reads.push_back(
        {jobs[i].dir_fd, name(jobs[i]), std::span(payloads[i]).first(payload_size(parsed->data_type)),
         jobs[i].open_when, first_number + i,
         (jobs[i].rows & stop_rows) != 0 ? orvin_sys::OnFailure::marks : orvin_sys::OnFailure::nothing});
  }
  outcomes.assign(reads.size(), orvin_sys::ReadOutcome{});
  // A failed file of a stop row stops the opening of every later one as
  // soon as the reader knows its outcome.
  reader.read(reads, outcomes, &cancelled, &first);

  results.reserve(jobs.size());
  // Float lines run to about 160 bytes, integer lines to about 70.
  out.reserve(jobs.size() * 160);
  bool again = false;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (cancelled.load(std::memory_order_relaxed)) break;
    const std::size_t start = out.size();
    if (stopped_before(i)) {
      results.push_back(Result{start, start, Outcome::failure});
      continue;
    }
    std::expected<void, DecodeFailure> line;
    if (read_of[i] == unread) {
      line = std::unexpected(parse_name_fields(path(jobs[i])).error());
    } else {
      const orvin_sys::ReadOutcome& read = outcomes[read_of[i]];
      if (read.failed == orvin_sys::ReadOutcome::Failed::open &&
          orvin_sys::is_out_of_descriptors(read.errnum)) {
        again = true;
        results.push_back(Result{start, start, Outcome::again});
        continue;
      }
      line = append_decoded(out, path(jobs[i]), fields[i], read, reads[read_of[i]].buffer);
    }
    if (line) {
      results.push_back(Result{start, out.size(), Outcome::line});
      continue;
    }
    out += failure_text(line.error());
    if ((jobs[i].rows & stop_rows) != 0) first.mark(first_number + i);
    results.push_back(Result{start, out.size(), Outcome::failure});
  }
  if (!again) release();
}

}  // namespace orvin_data
