// The shares of the process's descriptors between a walk's walker, queue
// and reading threads, and the one owner that makes room when a call runs
// out of them.

#include "conversion/gathering/descriptors.hpp"

#include <algorithm>

#include "sys/fd.hpp"
#include "sys/limits.hpp"

namespace orvin_data {

namespace {

// The CSV file being read, the temporary file, the folder opened for its
// sync, and a few for the unforeseen.
constexpr std::size_t store_reserve = 6;
// Descriptors each thread of a shared walk needs at least: a folder or two,
// a data file, its ring and its queue's spare one.
constexpr std::size_t least_descriptors_a_thread = 8;

std::size_t spare_descriptors(std::size_t limit, std::size_t open_now) {
  const std::size_t taken = open_now + store_reserve;
  return limit > taken ? limit - taken : 0;
}

std::size_t open_now(std::size_t limit) {
  // Counting beyond a few thousand costs more than it tells.
  return orvin_sys::open_descriptor_count(std::min<std::size_t>(limit, 4096));
}

}  // namespace

DescriptorShares one_walk_shares(std::size_t workers, std::size_t limit, std::size_t open_now) {
  std::size_t spare = spare_descriptors(limit, open_now);
  DescriptorShares shares{};
  // Each worker is one open data file at a time; without spare descriptors
  // the files are decoded on the calling thread.
  shares.workers = std::min(workers, spare / 2);
  spare -= shares.workers;
  shares.walker_dirs = std::clamp<std::size_t>(spare * 2 / 3, 1, orvin_sys::most_walker_folders);
  spare -= std::min(spare, shares.walker_dirs);
  shares.queue_dirs = std::min<std::size_t>(spare, orvin_sys::most_held_folders);
  spare -= shares.queue_dirs;
  const std::size_t readers = std::max<std::size_t>(1, shares.workers);
  const std::size_t left = spare > readers ? spare - readers : 0;
  shares.files_in_flight = std::clamp(left, readers, orvin_sys::most_files_in_flight);
  return shares;
}

DescriptorShares one_walk_shares(std::size_t workers) {
  const std::size_t limit = orvin_sys::open_file_limit();
  return one_walk_shares(workers, limit, open_now(limit));
}

SharedWalkShares shared_walk_shares(std::size_t threads, std::size_t limit, std::size_t open_now) {
  const std::size_t spare = spare_descriptors(limit, open_now);
  SharedWalkShares shares{std::min(threads, spare / least_descriptors_a_thread), {1, 0, 0, 1}};
  if (shares.threads == 0) return shares;
  const std::size_t each = spare / shares.threads - 2;  // the ring and the queue's spare descriptor
  shares.each.walker_dirs = std::clamp<std::size_t>(each / 3, 1, orvin_sys::most_walker_folders);
  shares.each.queue_dirs = std::min<std::size_t>(each / 3, orvin_sys::most_held_folders);
  shares.each.files_in_flight = std::clamp<std::size_t>(
      each - shares.each.walker_dirs - shares.each.queue_dirs, 1, orvin_sys::most_files_in_flight);
  return shares;
}

SharedWalkShares shared_walk_shares(std::size_t threads) {
  const std::size_t limit = orvin_sys::open_file_limit();
  return shared_walk_shares(threads, limit, open_now(limit));
}

std::size_t planning_walk_folders(std::size_t limit, std::size_t open_now) {
  return std::clamp<std::size_t>(spare_descriptors(limit, open_now) / 4, 1, orvin_sys::most_planning_folders);
}

std::size_t planning_walk_folders() {
  const std::size_t limit = orvin_sys::open_file_limit();
  return planning_walk_folders(limit, open_now(limit));
}

void DescriptorOwner::give_share(DecodeQueueOptions& options) {
  options.max_held_descriptors = shares_.queue_dirs;
  options.files_in_flight = shares_.files_in_flight;
  options.make_room = [this](int cause) { return make_room(cause); };
}

void DescriptorOwner::give_share(WalkOptions& options) {
  options.max_open_dirs = shares_.walker_dirs;
  options.make_room = [this](int cause) { return make_room(cause); };
}

bool DescriptorOwner::make_room(int cause) {
  // A queue that is delivering frees nothing of its own here: its oldest
  // batch is the one being delivered.
  if (queue_ != nullptr && queue_->release_one()) return true;
  if (walk_ != nullptr && walk_->release_one()) return true;
  return orvin_sys::is_out_of_descriptors(cause) && queue_ != nullptr && queue_->wait_for_closing();
}

}  // namespace orvin_data
