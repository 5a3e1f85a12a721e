// The read-ahead budget shared by the threads of one walk: taken room never
// passes the limit, however the threads meet.

#include "conversion/gathering/read_ahead_budget.hpp"

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvin_data {
namespace {

TEST(ReadAheadBudgetHolder, TakesRoomOnlyWhereItFits) {
  ReadAheadBudget budget;
  EXPECT_TRUE(budget.fits(100, 100));
  EXPECT_FALSE(budget.fits(101, 100));
  EXPECT_TRUE(budget.try_reserve(60, 100));
  EXPECT_FALSE(budget.try_reserve(41, 100));
  EXPECT_EQ(budget.reserved(), 60u);
  EXPECT_TRUE(budget.try_reserve(40, 100));
  EXPECT_FALSE(budget.try_reserve(1, 100));
  EXPECT_FALSE(budget.fits(1, 100));
  // A reservation settled to less gives the rest back; to more, takes it.
  budget.settle(40, 10);
  EXPECT_EQ(budget.reserved(), 70u);
  budget.settle(10, 25);
  EXPECT_EQ(budget.reserved(), 85u);
  budget.release(85);
  EXPECT_EQ(budget.reserved(), 0u);
  // Sizes near the largest do not wrap around.
  EXPECT_FALSE(budget.try_reserve(~std::size_t{0}, 100));
  EXPECT_TRUE(budget.try_reserve(~std::size_t{0}, ~std::size_t{0}));
  EXPECT_FALSE(budget.try_reserve(1, ~std::size_t{0}));
}

// Threads taking room at the same time take all of it and never more: a
// check and an add made in two steps would let two threads take the last
// room.
TEST(ReadAheadBudgetHolder, ThreadsTakingRoomAtOnceNeverPassTheLimit) {
  constexpr std::size_t each = 7;
  constexpr std::size_t limit = 70'000 * each + 3;
  for (int round = 0; round < 20; ++round) {
    ReadAheadBudget budget;
    std::atomic<std::size_t> taken{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) {
        }
        std::size_t mine = 0;
        while (budget.try_reserve(each, limit)) ++mine;
        taken += mine;
      });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(taken.load(), limit / each) << "round " << round;
    ASSERT_EQ(budget.reserved(), limit / each * each);
  }
}

}  // namespace
}  // namespace orvin_data
