// One batch's decode on a worker, in the orders the threads may take: a
// later batch decoded while an earlier one has not given its results yet.

#include "conversion/queue/decode_batch.hpp"

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fifo.hpp"
#include "support/scratch.hpp"

namespace orvin_data {
namespace {

using orvin_sys::FileOutcome;
using orvin_sys::OpenWhen;
using orvin_sys::ReadPath;
using orvin_sys::WalkOrder;

std::string data_name(int serial) {
  char name[40];
  std::snprintf(name, sizeof name, "%010d.%03d.xxxdata02.orvin01", 1700000000 + serial, serial);
  return name;
}

// A batch of the files named in `paths`, each of row 0, from `first` on.
void fill(DecodeBatch& batch, WalkOrder first, const std::vector<std::string>& paths,
          const std::vector<OpenWhen>& when) {
  batch.reuse(first);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::size_t name_at = batch.names.size();
    batch.names += paths[i];
    batch.names.push_back('\0');
    const std::size_t path_at = batch.names.size();
    batch.names += paths[i];
    batch.jobs.push_back(DecodeBatch::Job{AT_FDCWD, name_at, path_at, paths[i].size(), 1, when[i]});
  }
}

class LaterBatchFirst : public testing::Test {
 protected:
  std::string write(int serial, std::size_t bytes) {
    const std::string path = (dir_ / data_name(serial)).string();
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'v');
    return path;
  }

  orvin_test::ScratchDir dir_;
};

TEST_F(LaterBatchFirst, AFileInOrderWaitsUntilEveryEarlierBatchIsDelivered) {
  // Batch 1: seven good files and an eighth that fails (too short) or not.
  // Batch 2: a FIFO (in order) and a good file. Batch 2 is decoded first,
  // as a second worker may while the first still reads batch 1: the FIFO
  // must be left to the delivering thread, which opens it only if batch 1
  // did not fail. Once batch 1 is delivered, a worker may open it itself.
  struct Case {
    bool eighth_fails;
    bool first_delivered;  // batch 1 delivered (so without a failure) before batch 2 is decoded
  };
  for (const ReadPath path : {ReadPath::ring, ReadPath::plain}) {
    for (const Case& test : {Case{true, false}, Case{false, false}, Case{false, true}}) {
      {
        const bool eighth_fails = test.eighth_fails;
        const auto where = testing::Message()
                           << "path " << static_cast<int>(path) << (eighth_fails ? ", failing" : "")
                           << (test.first_delivered ? ", batch 1 delivered" : "");
        std::vector<std::string> first_paths;
        for (int i = 0; i < 8; ++i) first_paths.push_back(write(i, i == 7 && eighth_fails ? 5 : 12));
        const std::string fifo_path = (dir_ / data_name(8)).string();
        std::filesystem::remove(fifo_path);
        const orvin_test::FifoWriter writer(fifo_path, orvin_test::AfterOpen::close);
        const std::vector<std::string> second_paths{fifo_path, write(9, 12)};

        std::atomic<bool> cancelled{false};
        orvin_sys::FirstFailure first;
        std::atomic<std::uint64_t> delivered_before{test.first_delivered ? 8U : 0U};
        orvin_sys::BatchReader reader(path);
        BatchScratch reads;
        const BatchContext context{cancelled, first, 0, delivered_before, reader, reads, nullptr};
        DecodeBatch one;
        DecodeBatch two;
        fill(one, WalkOrder{}, first_paths, std::vector<OpenWhen>(8, OpenWhen::any_time));
        fill(two, WalkOrder{}.after(8), second_paths, {OpenWhen::in_order, OpenWhen::any_time});

        if (!test.first_delivered) {
          two.decode(context);
          ASSERT_EQ(two.results.size(), 2U) << where;
          EXPECT_EQ(two.results[0].outcome, FileOutcome::again) << where;
          EXPECT_EQ(two.results[1].outcome, FileOutcome::line) << where;
          EXPECT_FALSE(writer.released()) << where;
          one.decode(context);
          EXPECT_EQ(one.results.back().outcome, eighth_fails ? FileOutcome::failure : FileOutcome::line)
              << where;
          // What the delivering thread asks before it opens the FIFO.
          EXPECT_EQ(first.may_open(two.place(0)), !eighth_fails) << where;
          EXPECT_EQ(first.at(), eighth_fails ? WalkOrder{}.after(7) : WalkOrder::end()) << where;
        } else {
          two.decode(context);
          EXPECT_EQ(two.results[0].outcome, FileOutcome::failure) << where;  // an empty FIFO: too short
          EXPECT_TRUE(writer.released()) << where;
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvin_data
