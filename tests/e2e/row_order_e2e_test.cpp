// Directory mode goes row by row: nothing another process can see happens
// for a row before its turn. FIFOs named like data files show it, since
// opening one for reading releases a writer blocked on it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using orvin_test::store_rows;
using orvin_test::StoreLayout;

// A process blocked in opening `fifo` for writing. Once its open returns
// (a reader has opened the FIFO) it tells so through a pipe and then holds
// the FIFO open without writing, as an idle writer.
class FifoWriter {
 public:
  explicit FifoWriter(const fs::path& fifo) {
    if (::mkfifo(fifo.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string path = fifo.string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls here.
      ::close(ends[0]);
      const int fd = ::open(path.c_str(), O_WRONLY);
      const char done = fd >= 0 ? 'y' : 'n';
      [[maybe_unused]] const ssize_t ignored = ::write(ends[1], &done, 1);
      for (;;) ::pause();
    }
    ::close(ends[1]);
    told_ = ends[0];
    // Wait until it sleeps in open(), so that a reader would release it.
    const std::string stat_path = "/proc/" + std::to_string(pid_) + "/stat";
    for (int i = 0; i < 1000; ++i) {
      std::ifstream stat(stat_path);
      std::string pid, name, state;
      stat >> pid >> name >> state;
      if (state == "S") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~FifoWriter() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(told_);
  }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

  // True once a reader has opened the FIFO (waits a little for the news).
  bool released() const {
    pollfd ready{told_, POLLIN, 0};
    return ::poll(&ready, 1, 200) == 1;
  }

 private:
  pid_t pid_ = -1;
  int told_ = -1;
};

struct Outcome {
  std::string out;
  int status = -1;
};

Outcome run_in(const StoreLayout& layout, std::vector<std::string> args) {
  orvin_test::RunOptions options;
  options.args = std::move(args);
  options.cwd = layout.work();
  const auto result = orvin_test::run(options);
  EXPECT_EQ(result.err, "");
  return {result.out, result.status};
}

std::string saved(std::size_t row) {
  return "save csv data to file: " + StoreLayout::csv_text(row) + "\n";
}

constexpr std::uint64_t seconds = 1'700'000'000;

// The name of a data file of `row`.
std::string name_of(std::size_t row, unsigned mks) {
  return orvin_test::data_file_name(seconds + row, mks, store_rows[row].type, store_rows[row].unit);
}

std::string not_found(std::size_t row) {
  return "Error searching files for pattern (" + std::string(store_rows[row].pattern) +
         "): files not found in directory tree\n";
}

const std::string started = "parse data from directory: tree\n";
const std::string too_short_uint16 =
    "Error parsing file: failed parsing uint16 data: failed to fill whole buffer\n";

TEST(RowOrder, NoFileOfALaterRowIsOpenedWhenRowOneHasNoData) {
  StoreLayout layout;
  const fs::path tree = layout.work() / "tree";
  for (std::size_t row = 1; row < store_rows.size(); ++row)
    orvin_test::write_data_file(tree, row, seconds, 5);
  fs::create_directories(tree / "sub");
  const FifoWriter row2(tree / name_of(1, 7));
  const FifoWriter row6(tree / "sub" / name_of(5, 7));
  const Outcome outcome = run_in(layout, {"-d", "tree"});
  EXPECT_EQ(outcome.out, started + not_found(0));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_FALSE(row2.released());
  EXPECT_FALSE(row6.released());
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    EXPECT_EQ(orvin_test::read_file(layout.csv(row)), "");
}

TEST(RowOrder, RowOneCsvFileMissingOpensNoDataFile) {
  StoreLayout layout;
  const fs::path tree = layout.work() / "tree";
  fs::remove(layout.csv(0));
  orvin_test::write_data_file(tree, 1, seconds, 5);
  const FifoWriter row1(tree / name_of(0, 7));
  const FifoWriter row2(tree / name_of(1, 8));
  const Outcome outcome = run_in(layout, {"-d", "tree"});
  EXPECT_EQ(outcome.out, started + "No such file or directory (os error 2)\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_FALSE(row1.released());
  EXPECT_FALSE(row2.released());
}

TEST(RowOrder, BadDataFileOfRowOneStopsBeforeLaterRowsFiles) {
  StoreLayout layout;
  const fs::path tree = layout.work() / "tree";
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    orvin_test::write_data_file(tree, row, seconds, 5);
  orvin_test::write_file(tree / "a" / name_of(0, 9), "short");
  const FifoWriter row6(tree / name_of(5, 7));
  const Outcome outcome = run_in(layout, {"-d", "tree"});
  EXPECT_EQ(outcome.out,
            started + "Error parsing file: failed parsing float32 data: failed to fill whole buffer\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_FALSE(row6.released());
}

TEST(RowOrder, FailureOfAMiddleRowLeavesLaterFifosClosed) {
  StoreLayout layout;
  const fs::path tree = layout.work() / "tree";
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    orvin_test::write_data_file(tree, row, seconds, 5);
  fs::remove(layout.csv(2));
  const FifoWriter row4(tree / name_of(3, 7));
  const FifoWriter row6(tree / name_of(5, 7));
  const Outcome outcome = run_in(layout, {"-d", "tree"});
  EXPECT_EQ(outcome.out, started + saved(0) + saved(1) + "No such file or directory (os error 2)\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_FALSE(row4.released());
  EXPECT_FALSE(row6.released());
  EXPECT_NE(orvin_test::read_file(layout.csv(1)), "");
  EXPECT_EQ(orvin_test::read_file(layout.csv(3)), "");
}

TEST(RowOrder, FifoIsOpenedAtItsRowsTurnAndAnIdleWriterReadsAsTooShort) {
  // Row 2's FIFO is opened once row 1 is stored and row 2's CSV file is
  // read; its writer is attached but writes nothing, so it reads as too
  // short, as a FIFO without a writer does.
  StoreLayout layout;
  const fs::path tree = layout.work() / "tree";
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    orvin_test::write_data_file(tree, row, seconds, 5);
  const FifoWriter row2(tree / name_of(1, 7));
  const Outcome outcome = run_in(layout, {"-d", "tree"});
  EXPECT_EQ(outcome.out, started + saved(0) + too_short_uint16);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(row2.released());
  EXPECT_NE(orvin_test::read_file(layout.csv(0)), "");
  EXPECT_EQ(orvin_test::read_file(layout.csv(1)), "");
}

TEST(RowOrder, FirstBadFileInWalkOrderIsReportedWhenAFifoComesFirst) {
  // A FIFO and a short regular file of row 2 in one folder: whichever the
  // listing gives first is the one reported, the FIFO opened only then.
  StoreLayout layout;
  const fs::path tree = layout.work() / "tree";
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    orvin_test::write_data_file(tree, row, seconds, 5);
  orvin_test::write_file(tree / "d" / name_of(1, 8), "");
  const FifoWriter fifo(tree / "d" / name_of(1, 7));
  const Outcome outcome = run_in(layout, {"-d", "tree"});
  EXPECT_EQ(outcome.out, started + saved(0) + too_short_uint16);
  EXPECT_EQ(outcome.status, 1);
}

TEST(RowOrder, NothingAfterRowOnesFirstFailureIsOpened) {
  // A short data file of row 1 and a FIFO of row 1 in one folder: the FIFO
  // is opened only when the listing gives it first; after the failure,
  // nothing is. Made in both orders, since the order of creation decides
  // the order of the listing on some file systems.
  for (const bool fifo_made_first : {false, true}) {
    StoreLayout layout;
    const fs::path folder = layout.work() / "tree" / "d";
    fs::create_directories(folder);
    std::optional<FifoWriter> fifo;
    if (fifo_made_first) fifo.emplace(folder / name_of(0, 7));
    orvin_test::write_file(folder / name_of(0, 8), "short");
    if (!fifo_made_first) fifo.emplace(folder / name_of(0, 7));
    bool fifo_first = false;
    for (const auto& entry : fs::directory_iterator(folder)) {
      fifo_first = entry.path().filename() == name_of(0, 7);
      break;
    }
    const Outcome outcome = run_in(layout, {"-d", "tree"});
    EXPECT_EQ(outcome.out,
              started + "Error parsing file: failed parsing float32 data: failed to fill whole buffer\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(fifo->released(), fifo_first) << fifo_made_first;
  }
}

TEST(FifoFileMode, IdleWriterReadsAsTooShort) {
  StoreLayout layout;
  const FifoWriter writer(layout.work() / name_of(1, 7));
  const Outcome outcome = run_in(layout, {"-f", name_of(1, 7)});
  EXPECT_EQ(outcome.out, too_short_uint16);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(writer.released());
}

}  // namespace
