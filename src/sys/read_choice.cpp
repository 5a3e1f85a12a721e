// The choice, batch after batch, between the ring and the plain calls, from
// how fast the last batch found its files.

#include "sys/read_choice.hpp"

#include "sys/fd.hpp"

namespace orvin_sys {

BatchPath ReadChoice::next() const {
  if (!ring_) return BatchPath::plain;
  if (path_ == ReadPath::chosen && files_ == RingFiles::descriptors && plain_for_now_)
    return BatchPath::plain;
  return BatchPath::ring;
}

void ReadChoice::ring_ready(RingFiles files) {
  if (refused_ || path_ == ReadPath::plain) return;
  ring_ = true;
  files_ = files;
}

bool ReadChoice::gives_up_ring(int open_errnum) {
  return is_out_of_descriptors(open_errnum);
}

void ReadChoice::ring_batch_done(std::size_t opened_first, std::size_t done_first) {
  if (path_ != ReadPath::chosen || opened_first == 0) return;
  // With 32 opens, 29 done at once (2900 >= 2880) turns to plain; 28 stays on the ring.
  plain_for_now_ = done_first * 100 >= opened_first * cached_percent;
}

void ReadChoice::plain_batch_done(std::size_t files, std::chrono::steady_clock::duration took) {
  if (path_ != ReadPath::chosen || files == 0) return;
  // 100 files read in under 2.5 ms keep the plain path; a slower batch sends the next one back to
  // the ring.
  plain_for_now_ = took < files * slow_plain_file;
}

}  // namespace orvin_sys
