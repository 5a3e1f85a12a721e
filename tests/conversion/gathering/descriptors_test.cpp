// How directory mode shares the process's descriptors.

#include "conversion/gathering/descriptors.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch.hpp"

namespace {

TEST(OneWalkShares, ShareWhatTheLimitLeaves) {
  const struct {
    std::size_t workers, limit, open_now;
    std::size_t walker_dirs, queue_dirs, budget_workers;
  } cases[] = {
      // The usual limit: the full bounds.
      {8, 1024, 4, 64, 32, 8},
      {8, 1u << 20, 4, 64, 32, 8},
      // Small limits: everything fits within them.
      {8, 64, 4, 30, 16, 8},
      {8, 20, 4, 3, 2, 5},
      // Nothing to spare: one walker descriptor, files decoded in place.
      {8, 10, 4, 1, 0, 0},
      {8, 5, 4, 1, 0, 0},
      // Descriptors inherited from the parent count against the limit.
      {8, 64, 40, 6, 4, 8},
      {0, 1024, 4, 64, 32, 0},
  };
  for (const auto& c : cases) {
    const auto budget = orvin_data::one_walk_shares(c.workers, c.limit, c.open_now);
    EXPECT_EQ(budget.walker_dirs, c.walker_dirs) << c.limit << " " << c.open_now;
    EXPECT_EQ(budget.queue_dirs, c.queue_dirs) << c.limit << " " << c.open_now;
    EXPECT_EQ(budget.workers, c.budget_workers) << c.limit << " " << c.open_now;
    if (c.limit > c.open_now + 6 + 1) {
      EXPECT_LE(c.open_now + 6 + budget.walker_dirs + budget.queue_dirs + budget.workers, c.limit) << c.limit;
    }
  }
}

TEST(SharedWalkShares, FitTheThreadsInTheLimit) {
  const struct {
    std::size_t threads, limit, open_now;
    std::size_t fitting, walker_dirs, queue_dirs, files_in_flight;
  } cases[] = {
      // The usual limit: every thread, with room to spare.
      {15, 1024, 4, 15, 21, 21, 23},
      {4, 1u << 20, 4, 4, 64, 32, 64},
      // Fewer fit than are asked for, each with its least share.
      {15, 64, 4, 6, 2, 2, 3},
      // One fits: the walk is not shared.
      {15, 20, 4, 1, 2, 2, 4},
      {15, 12, 4, 0, 1, 0, 1},
  };
  for (const auto& c : cases) {
    const auto shares = orvin_data::shared_walk_shares(c.threads, c.limit, c.open_now);
    const auto where = testing::Message() << c.threads << " threads, limit " << c.limit;
    EXPECT_EQ(shares.threads, c.fitting) << where;
    EXPECT_EQ(shares.each.walker_dirs, c.walker_dirs) << where;
    EXPECT_EQ(shares.each.queue_dirs, c.queue_dirs) << where;
    EXPECT_EQ(shares.each.files_in_flight, c.files_in_flight) << where;
    EXPECT_EQ(shares.each.workers, 0U) << where;
    // Each thread's walker, queue, files in flight, ring and spare
    // descriptor, all together within the limit.
    if (shares.threads >= 2) {
      const auto& each = shares.each;
      EXPECT_LE(
          c.open_now + 6 + shares.threads * (each.walker_dirs + each.queue_dirs + each.files_in_flight + 2),
          c.limit)
          << where;
    }
  }
}

TEST(PlanningWalkFolders, AShareOfWhatTheLimitLeaves) {
  const struct {
    std::size_t limit, open_now, folders;
  } cases[] = {
      {1024, 4, 16},  // the usual limit: the full bound
      {40, 4, 7},     // a quarter of what is spare
      {12, 4, 1},     // next to nothing: one folder
      {5, 4, 1},      // nothing spare at all
      {64, 60, 1},    // inherited descriptors count
  };
  for (const auto& c : cases)
    EXPECT_EQ(orvin_data::planning_walk_folders(c.limit, c.open_now), c.folders)
        << c.limit << " " << c.open_now;
}

TEST(MakeRoom, FreesTheQueuesOldestBatchAndSaysSoWhenNothingIsLeft) {
  // A folder of files queued with their folder held: make_room delivers the
  // batch and closes the folder; with nothing left to free it says so at
  // once, for a shortage of memory without waiting on the readers.
  orvin_test::ScratchDir dir;
  for (int i = 0; i < 3; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "%010d.%03d.xxxdata02.orvin01", 1700000000 + i, i);
    std::ofstream(dir / name, std::ios::binary) << std::string(12, 'v');
  }
  orvin_data::DescriptorOwner owner(orvin_data::DescriptorShares{4, 4, 0, 4});
  orvin_data::DecodeQueueOptions options;
  owner.give_share(options);
  options.read_path = orvin_sys::ReadPath::plain;
  std::size_t delivered = 0;
  orvin_data::DecodeQueue queue(
      0, [&](const orvin_data::DecodedFile&) { ++delivered; }, options);
  orvin_data::WalkOptions walk_options;
  owner.give_share(walk_options);
  orvin_data::TreeWalk walk(
      dir.path().string(),
      [&](const orvin_data::WalkEntry& entry) {
        if (entry.name.size() != 32) return orvin_data::WalkStep::go_on;
        queue.add(entry.folder, entry.open_name, entry.path, 1);
        if (queue.held_descriptors() == 1 && delivered == 0) {
          EXPECT_TRUE(owner.make_room(EMFILE));
          EXPECT_EQ(queue.held_descriptors(), 0U);
          EXPECT_EQ(delivered, 1U);
        }
        return orvin_data::WalkStep::go_on;
      },
      walk_options);
  owner.own(walk, queue);
  ASSERT_TRUE(walk.run());
  queue.finish();
  EXPECT_EQ(delivered, 3U);
  EXPECT_FALSE(owner.make_room(ENOMEM));
  EXPECT_FALSE(owner.make_room(EMFILE));
  owner.let_go();
}

}  // namespace
