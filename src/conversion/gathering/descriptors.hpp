#pragma once

// Directory mode's descriptors: how the process's open-file limit is shared
// out between the walker's folders, the decode queue's held folders, the
// reading threads and the store, and who gives back what when a call runs
// out of them anyway. The raw limits come from orvin_sys (sys/limits).

#include <cstddef>

#include "conversion/queue/decode_queue.hpp"
#include "discovery/walk.hpp"

namespace orvin_data {

// One walk's shares: the walker's directory descriptors, the queue's held
// folder descriptors, the reading threads (each holds one data file open
// at a time), and the data files in flight over all of them (each thread's
// ring being one more descriptor).
struct DescriptorShares {
  std::size_t walker_dirs;
  std::size_t queue_dirs;
  std::size_t workers;
  std::size_t files_in_flight = 1;
};

// The shares of one walk with up to `workers` reading threads, made from
// the open-file limit less what is open already and a reserve for the
// standard streams, the store lock and the CSV file side: at most
// orvin_sys::most_walker_folders and most_held_folders folders, as many as
// fit down to one and none; the workers are `workers` unless fewer fit; the
// files in flight come from what is left, at most most_files_in_flight and
// at least one a reading thread.
DescriptorShares one_walk_shares(std::size_t workers);
// The same, for a given limit and count of descriptors already open.
DescriptorShares one_walk_shares(std::size_t workers, std::size_t limit, std::size_t open_now);

// A walk shared between threads: how many of up to `threads` fit (each
// needs 8 descriptors at least; fewer than two means the walk is not
// shared), and what each thread's walk may hold (it reads on its own
// thread: no workers).
struct SharedWalkShares {
  std::size_t threads;
  DescriptorShares each;
};
SharedWalkShares shared_walk_shares(std::size_t threads);
SharedWalkShares shared_walk_shares(std::size_t threads, std::size_t limit, std::size_t open_now);

// The folders that the walk planning a shared walk may hold open: a quarter
// of what is spare, at least one, at most orvin_sys::most_planning_folders.
std::size_t planning_walk_folders();
std::size_t planning_walk_folders(std::size_t limit, std::size_t open_now);

// The one owner of a walk's descriptors: it hands the walker and the queue
// their shares, and every call of either (or of a replay's queue) that runs
// out of descriptors (EMFILE, ENFILE) or memory asks make_room(). Both must
// be wired with own() before the walk runs, and let go before either goes.
class DescriptorOwner {
 public:
  explicit DescriptorOwner(const DescriptorShares& shares) : shares_(shares) {}
  DescriptorOwner(const DescriptorOwner&) = delete;
  DescriptorOwner& operator=(const DescriptorOwner&) = delete;

  const DescriptorShares& shares() const { return shares_; }

  // The queue's options with its share and its way to free descriptors.
  void give_share(DecodeQueueOptions& options);
  // The walker's options with its share and its ways to free descriptors.
  void give_share(WalkOptions& options);

  void own(TreeWalk& walk, DecodeQueue& queue) {
    walk_ = &walk;
    queue_ = &queue;
  }
  // A queue without a walker (a replay).
  void own(DecodeQueue& queue) { queue_ = &queue; }
  void let_go() {
    walk_ = nullptr;
    queue_ = nullptr;
  }

  // Frees something for a call that failed with the shortage `cause`
  // (EMFILE, ENFILE, ENOMEM): the queue's oldest batch delivered (its
  // folders closed, its memory freed), else the walker's oldest folder read
  // ahead and closed, else, out of descriptors, a wait until the reading
  // threads have closed theirs: an event, never a timer. False when nothing
  // could be freed. Called on the thread that walks and adds.
  bool make_room(int cause);

 private:
  DescriptorShares shares_;
  TreeWalk* walk_ = nullptr;
  DecodeQueue* queue_ = nullptr;
};

}  // namespace orvin_data
