// Decoding on worker threads: the results, their order and the rows they
// carry must be those of decoding file after file during the walk.

#include "conversion/queue/decode_queue.hpp"

#include "conversion/gathering/descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "decoding/decoding.hpp"
#include "discovery/walk.hpp"
#include "support/fifo.hpp"
#include "support/process.hpp"

namespace orvin_data {
namespace {

struct Delivered {
  std::uint32_t rows;
  bool ok;
  std::string text;

  friend bool operator==(const Delivered&, const Delivered&) = default;
};

void PrintTo(const Delivered& d, std::ostream* os) {
  *os << d.rows << (d.ok ? " ok " : " failed ") << d.text;
}

// Equal lists, or the first few places where they differ: a list of
// thousands printed whole is cut before the difference shows.
testing::AssertionResult same_deliveries(const std::vector<Delivered>& got,
                                         const std::vector<Delivered>& expected) {
  std::ostringstream differences;
  std::size_t shown = 0;
  for (std::size_t i = 0; i < std::max(got.size(), expected.size()) && shown < 5; ++i) {
    if (i < got.size() && i < expected.size() && got[i] == expected[i]) continue;
    differences << "\n  at " << i << ": got ";
    if (i < got.size())
      PrintTo(got[i], &differences);
    else
      differences << "nothing";
    differences << "\n        expected ";
    if (i < expected.size())
      PrintTo(expected[i], &differences);
    else
      differences << "nothing";
    ++shown;
  }
  if (shown == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << got.size() << " delivered, " << expected.size() << " expected"
                                     << differences.str();
}

// A tree of a few hundred directories, some holding more files than one
// batch, most holding a few; every seventh file is too short and every
// eleventh has a name that does not decode.
class DecodeQueueTree : public testing::Test {
 protected:
  void SetUp() override {
    int serial = 0;
    for (int d = 0; d < 120; ++d) {
      const auto dir = tree_ / std::string("d").append(std::to_string(d));
      std::filesystem::create_directories(dir / "sub");
      const int files = d % 40 == 0 ? 1100 : d % 3;
      for (int f = 0; f < files; ++f, ++serial) {
        char name[40];
        std::snprintf(name, sizeof name, "%010d.%03d.xxxdata02.orvin01", 1700000000 + serial, serial % 1000);
        std::string file_name = name;
        if (serial % 11 == 0) file_name[3] = 'x';
        std::ofstream out(dir / (f % 2 == 0 ? file_name : "sub/" + file_name), std::ios::binary);
        const std::size_t bytes = serial % 7 == 0 ? 5 : 12;
        for (std::size_t i = 0; i < bytes; ++i) out.put(static_cast<char>(serial + static_cast<int>(i)));
      }
    }
  }

  // What a decode during the walk gives, one file after the other.
  std::vector<Delivered> decoded_in_walk() const {
    std::vector<Delivered> out;
    std::uint32_t count = 0;
    walk_tree(tree_.path().string(), [&](const WalkEntry& entry) {
      if (entry.name.size() != 32) return WalkStep::go_on;
      std::string line;
      auto result = append_data_line_at(line, entry.folder.fd, entry.open_name, entry.path);
      out.push_back({++count, result.has_value(), result ? line : failure_text(result.error())});
      return WalkStep::go_on;
    });
    return out;
  }

  // With the walker and the queue freeing each other's descriptors through
  // their one owner, as directory mode wires them. Each text is copied
  // inside its delivery: the queue fills its buffers again afterwards.
  std::vector<Delivered> decoded_by_queue(std::size_t workers, std::size_t max_open_dirs = 64,
                                          std::size_t max_held = 32,
                                          orvin_sys::ReadPath path = orvin_sys::ReadPath::ring) const {
    std::vector<Delivered> copies;
    DescriptorOwner descriptors(
        DescriptorShares{max_open_dirs, max_held, workers, orvin_sys::most_files_in_flight});
    DecodeQueueOptions options;
    descriptors.give_share(options);
    options.read_path = path;
    DecodeQueue queue(
        workers,
        [&](const DecodedFile& file) {
          // Each file's place in walk order comes with it.
          EXPECT_EQ(file.place, orvin_sys::WalkOrder{}.after(copies.size()));
          copies.push_back({file.rows, file.ok, std::string(file.text)});
        },
        options);
    std::uint32_t count = 0;
    WalkOptions walk_options;
    descriptors.give_share(walk_options);
    TreeWalk tree(
        tree_.path().string(),
        [&](const WalkEntry& entry) {
          if (entry.name.size() == 32) queue.add(entry.folder, entry.open_name, entry.path, ++count);
          return WalkStep::go_on;
        },
        walk_options);
    descriptors.own(tree, queue);
    tree.run();
    descriptors.let_go();
    queue.finish();
    return copies;
  }

  // decoded_by_queue() under a descriptor limit `spare` above what is open.
  std::vector<Delivered> decoded_with_spare(std::size_t spare, std::size_t workers, std::size_t max_open_dirs,
                                            std::size_t max_held, orvin_sys::ReadPath path) const;

  orvin_test::ScratchDir tree_;
};

TEST_F(DecodeQueueTree, GivesTheResultsOfADecodeDuringTheWalkInOrder) {
  const std::vector<Delivered> expected = decoded_in_walk();
  ASSERT_EQ(expected.size(), 3u * 1100u + 117u);
  ASSERT_TRUE(std::any_of(expected.begin(), expected.end(), [](const auto& d) { return !d.ok; }));
  // Through io_uring and through the plain calls alike.
  using orvin_sys::ReadPath;
  for (const ReadPath path : {ReadPath::ring, ReadPath::plain, ReadPath::chosen}) {
    for (const std::size_t workers : {0u, 1u, 3u, 8u}) {
      // Batches delivered are filled again: nothing of an earlier batch may
      // show in a later one's results.
      EXPECT_TRUE(same_deliveries(decoded_by_queue(workers, 64, 32, path), expected))
          << workers << " path " << static_cast<int>(path);
    }
  }
}

TEST_F(DecodeQueueTree, AllocationFailureFailsTheFileInHandOnly) {
  // One batch (a folder of few files), so that it is the first file that
  // meets the failure, on a worker thread or on the calling one.
  const std::filesystem::path small = tree_.path() / "d2";
  std::vector<std::string> paths;
  walk_tree(small.string(), [&](const WalkEntry& entry) {
    if (entry.name.size() == 32) paths.emplace_back(entry.path);
    return WalkStep::go_on;
  });
  ASSERT_FALSE(paths.empty());
  for (const std::size_t workers : {0u, 2u}) {
    std::vector<Delivered> got;
    {
      std::atomic<bool> fail_allocation{true};
      DecodeQueueOptions options;
      options.fail_next_allocation = &fail_allocation;
      DecodeQueue queue(
          workers,
          [&](const DecodedFile& file) {
            got.push_back({file.rows, file.ok, std::string(file.text)});
          },
          options);
      std::uint32_t count = 0;
      walk_tree(small.string(), [&](const WalkEntry& entry) {
        if (entry.name.size() == 32) queue.add(entry.folder, entry.open_name, entry.path, ++count);
        return WalkStep::go_on;
      });
      queue.finish();
    }
    ASSERT_EQ(got.size(), paths.size());
    EXPECT_EQ(got[0],
              (Delivered{1, false,
                         "Error reading data file " + paths[0] + ": Cannot allocate memory (os error 12)"}))
        << workers;
    for (std::size_t i = 1; i < got.size(); ++i) {
      std::string line;
      auto result = append_data_line_at(line, AT_FDCWD, paths[i].c_str(), paths[i]);
      EXPECT_EQ(got[i], (Delivered{static_cast<std::uint32_t>(i + 1), result.has_value(),
                                   result ? line : failure_text(result.error())}))
          << workers;
    }
  }
}

TEST_F(DecodeQueueTree, FewDescriptorsGiveTheSameResults) {
  // With one directory descriptor the walker reads the deeper listings
  // ahead and opens them again; with none to hold, the queue decodes each
  // file at once, in order.
  const std::vector<Delivered> expected = decoded_in_walk();
  EXPECT_TRUE(same_deliveries(decoded_by_queue(4, 1), expected));
  EXPECT_TRUE(same_deliveries(decoded_by_queue(4, 1, 1), expected));
  EXPECT_TRUE(same_deliveries(decoded_by_queue(4, 2, 0), expected));
  EXPECT_TRUE(same_deliveries(decoded_by_queue(0, 1, 0), expected));
  EXPECT_TRUE(same_deliveries(decoded_by_queue(4, 1, 1, orvin_sys::ReadPath::plain), expected));
  EXPECT_TRUE(same_deliveries(decoded_by_queue(0, 1, 32, orvin_sys::ReadPath::plain), expected));
}

// Descriptors of files and directories; a reading thread's ring (an
// anonymous inode) lives as long as the thread.
std::size_t open_descriptors(bool with_rings = false) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error).string();
    if (with_rings || target != "anon_inode:[io_uring]") ++count;
  }
  return count;
}

std::vector<Delivered> DecodeQueueTree::decoded_with_spare(std::size_t spare, std::size_t workers,
                                                           std::size_t max_open_dirs, std::size_t max_held,
                                                           orvin_sys::ReadPath path) const {
  rlimit old{};
  if (::getrlimit(RLIMIT_NOFILE, &old) != 0) throw std::runtime_error("getrlimit failed");
  const rlimit tight{open_descriptors() + spare, old.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) throw std::runtime_error("setrlimit failed");
  std::vector<Delivered> got = decoded_by_queue(workers, max_open_dirs, max_held, path);
  if (::setrlimit(RLIMIT_NOFILE, &old) != 0) throw std::runtime_error("setrlimit failed");
  return got;
}

TEST_F(DecodeQueueTree, HoldsFewDescriptorsHoweverManyDirectoriesWait) {
  // Files spread over a hundred directories: each directory with files
  // waiting costs a descriptor, so the queue delivers before it holds more
  // than its bound, and none is left at the end.
  const std::size_t before = open_descriptors(true);
  {
    std::size_t most = 0;
    DecodeQueue queue(8, [](const DecodedFile&) {});
    walk_tree(tree_.path().string(), [&](const WalkEntry& entry) {
      if (entry.name.size() == 32) queue.add(entry.folder, entry.open_name, entry.path, 1);
      most = std::max(most, queue.held_descriptors());
      return WalkStep::go_on;
    });
    queue.finish();
    EXPECT_GT(most, 8u);
    EXPECT_LE(most, DecodeQueueOptions{}.max_held_descriptors);
    EXPECT_EQ(queue.held_descriptors(), 0u);
    // Only the one it keeps in reserve.
    EXPECT_EQ(open_descriptors(), before + 1);
  }
  // The rings go with the threads.
  EXPECT_EQ(open_descriptors(true), before);
}

TEST_F(DecodeQueueTree, RunningOutOfDescriptorsGivesTheSameResults) {
  // Under a limit a few above what is open, the walker, the queue and the
  // workers all meet EMFILE: the walker gives up folders, the queue
  // delivers to free its own, a worker's file is opened again on the
  // delivering thread. Nothing is lost or reordered.
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks open pipes; with none to spare they report
  // memory they could not probe as bad.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  EXPECT_TRUE(same_deliveries(decoded_with_spare(5, 8, 8, 8, orvin_sys::ReadPath::ring), decoded_in_walk()));
}

TEST_F(DecodeQueueTree, FoldersHeldNeverTakeTheLastDescriptor) {
  // One thread, one walker folder: the folders a batch holds can take every
  // descriptor below the limit, and nothing else can be given back; the
  // queue's reserve still lets each file be read. Every limit from just
  // above what is open, whatever the batch holds when it runs out.
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "not under the sanitizers";
#endif
  const std::vector<Delivered> expected = decoded_in_walk();
  for (std::size_t spare = 3; spare <= 12; ++spare) {
    EXPECT_TRUE(same_deliveries(decoded_with_spare(spare, 0, 1, 32, orvin_sys::ReadPath::plain), expected))
        << spare << " spare";
  }
}

TEST(DecodeQueue, DestroyedWithWorkQueuedDeliversAPrefixAndLeavesNoDescriptor) {
  // The workers finish the batch in hand and leave; the rest is dropped with
  // its descriptors. What was delivered before is what a decode file after
  // file gives, for the first files queued, in order.
  orvin_test::ScratchDir dir;
  for (int i = 0; i < 5000; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "%010d.%03d.xxxdata02.orvin01", 1700000000 + i, i % 1000);
    std::ofstream(dir / name, std::ios::binary) << std::string(i % 9 == 0 ? 5 : 12, static_cast<char>(i));
  }
  const std::size_t before = open_descriptors();
  std::vector<Delivered> expected;
  std::vector<Delivered> delivered;
  {
    DecodeQueue queue(2, [&](const DecodedFile& file) {
      delivered.push_back({file.rows, file.ok, std::string(file.text)});
    });
    std::uint32_t count = 0;
    walk_tree(dir.path().string(), [&](const WalkEntry& entry) {
      std::string line;
      const auto result = append_data_line_at(line, entry.folder.fd, entry.open_name, entry.path);
      expected.push_back({++count, result.has_value(), result ? line : failure_text(result.error())});
      queue.add(entry.folder, entry.open_name, entry.path, count);
      return WalkStep::go_on;
    });
  }
  EXPECT_EQ(open_descriptors(), before);
  ASSERT_EQ(expected.size(), 5001u);
  // Far more batches than two workers may hold in flight: the earliest are
  // delivered while the later ones are added.
  ASSERT_GT(delivered.size(), 0u) << "nothing was delivered before the queue went";
  ASSERT_LE(delivered.size(), expected.size());
  for (std::size_t i = 0; i < delivered.size(); ++i) ASSERT_EQ(delivered[i], expected[i]) << i;
}

TEST(DecodeQueue, AReaderThatGivesUpItsRingWhileIdleCountsAsAClosing) {
  // Every reader holds its ring (a descriptor) between batches. Out of
  // descriptors, wait_for_closing() has them given up: each closing is one
  // the waiter can use, also that of the calling thread's own reader (no
  // workers) and of workers with nothing to do; once none holds a ring,
  // there is nothing to wait for.
  orvin_test::ScratchDir dir;
  for (int i = 0; i < 20; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "%010d.%03d.xxxdata02.orvin01", 1700000000 + i, i);
    std::ofstream(dir / name, std::ios::binary) << std::string(12, 'v');
  }
  const auto rings = [] { return open_descriptors(true) - open_descriptors(false); };
  const std::size_t rings_before = rings();
  for (const std::size_t workers : {0U, 2U}) {
    DecodeQueueOptions options;
    options.read_path = orvin_sys::ReadPath::ring;
    std::size_t delivered = 0;
    DecodeQueue queue(
        workers, [&](const DecodedFile&) { ++delivered; }, options);
    walk_tree(dir.path().string(), [&](const WalkEntry& entry) {
      if (entry.name.size() == 32) queue.add(entry.folder, entry.open_name, entry.path, 1);
      return WalkStep::go_on;
    });
    queue.finish();
    ASSERT_EQ(delivered, 20U);
    if (rings() == rings_before) GTEST_SKIP() << "io_uring is not available here";
    EXPECT_TRUE(queue.wait_for_closing()) << workers << " workers";
    EXPECT_EQ(rings(), rings_before) << workers << " workers";
    EXPECT_FALSE(queue.wait_for_closing()) << workers << " workers";
  }
}

TEST(DecodeQueue, NothingAfterTheStopRowsFirstFailureIsOpenedOnAnyThread) {
  // Twenty-four folders, so that each batch (eight folders) is read by a
  // worker of its own. A first batch of good files starts the workers;
  // then a batch whose first folder holds 500 good files, so that it takes
  // a while, then six of one good file each and one too short; then a FIFO
  // with a writer waiting, in a folder of its own, and seven more good
  // files. The second worker gets to the FIFO long before the first knows
  // of the failure: the FIFO comes after it in walk order and must stay
  // closed, through io_uring and the plain calls alike.
  using orvin_sys::ReadPath;
  const auto name_of = [](int serial) {
    char name[40];
    std::snprintf(name, sizeof name, "%010d.%03d.xxxdata02.orvin01", 1700000000 + serial, serial % 1000);
    return std::string(name);
  };
  for (const ReadPath path : {ReadPath::ring, ReadPath::plain}) {
    orvin_test::ScratchDir dir;
    struct File {
      std::size_t folder;
      std::string name;
    };
    std::vector<orvin_sys::Fd> folders;
    std::vector<File> files;
    int serial = 0;
    for (std::size_t i = 0; i < 24; ++i) {
      const auto folder = dir / orvin_test::numbered("f", i);
      std::filesystem::create_directory(folder);
      folders.emplace_back(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      for (int n = 0; n < (i == 8 ? 500 : 1); ++n) {
        files.push_back({i, name_of(serial++)});
        if (i != 16)
          std::ofstream(folder / files.back().name, std::ios::binary) << std::string(i == 15 ? 5 : 12, 'v');
      }
    }
    const std::size_t fifo = 8 + 500 + 7;
    ASSERT_EQ(files[fifo].folder, 16U);
    const orvin_test::FifoWriter writer(dir / "f16" / files[fifo].name, orvin_test::AfterOpen::close);
    std::vector<Delivered> got;
    {
      DecodeQueueOptions options;
      options.stop_row = 0;
      options.read_path = path;
      DecodeQueue queue(
          2,
          [&](const DecodedFile& file) {
            got.push_back({file.rows, file.ok, std::string(file.text)});
          },
          options);
      for (std::size_t i = 0; i < files.size(); ++i) {
        // The workers are up and idle when the two batches come.
        if (i == 8) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string file_path = orvin_test::numbered("f", files[i].folder) + "/" + files[i].name;
        queue.add(FolderRef{folders[files[i].folder].get(), files[i].folder + 1}, files[i].name.c_str(),
                  file_path, 1, i == fifo ? orvin_sys::OpenWhen::in_order : orvin_sys::OpenWhen::any_time);
      }
      // Both batches are in the workers' hands before any is delivered.
      EXPECT_FALSE(writer.released()) << static_cast<int>(path);
      queue.finish();
    }
    EXPECT_FALSE(writer.released()) << static_cast<int>(path);
    ASSERT_EQ(got.size(), files.size());
    for (std::size_t i = 0; i + 1 < fifo; ++i) EXPECT_TRUE(got[i].ok) << i;
    EXPECT_FALSE(got[fifo - 1].ok);
    EXPECT_TRUE(got[fifo - 1].text.starts_with("Error parsing file: failed parsing uint16 data: "))
        << got[fifo - 1].text;
    // The files after it may have been read before the failure was known
    // (regular files only); the FIFO has no result of its own.
    EXPECT_EQ(got[fifo], (Delivered{1, false, ""}));
  }
}

}  // namespace
}  // namespace orvin_data
