// Batched reading: the ring and the plain calls must give the same outcome
// and bytes for every kind of file, and the ring must never hand a file's
// slot to the next file before all of the first file's requests are done.

#include "sys/batch_read.hpp"

#include "sys/fd.hpp"
#include "sys/first_failure.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fifo.hpp"
#include "support/scratch.hpp"

namespace orvin_sys {

void PrintTo(const ReadOutcome& o, std::ostream* os) {
  *os << "{failed " << static_cast<int>(o.failed) << ", errno " << o.errnum << ", size " << o.size << "}";
}

bool operator==(const ReadOutcome& a, const ReadOutcome& b) {
  return a.failed == b.failed && a.errnum == b.errnum && a.size == b.size;
}

namespace {

using Failed = ReadOutcome::Failed;

// The stop rule as a decode batch gives it to its reader: job i stands at
// place `first_place + i`; when `notes` is on, a job whose open or read
// fails, or that brings fewer bytes than its buffer holds, is a failure
// (running out of descriptors is none: the job is tried again later), and
// no job after the first failure is opened. `stop` stops every job; the
// jobs in `later` are left for later.
struct TestGate final : ReadGate {
  enum class Notes : std::uint8_t { none, failures };

  TestGate(std::span<const ReadJob> batch, std::uint64_t start, Notes noted = Notes::none)
      : jobs(batch), first_place(WalkOrder::from_value(start)), notes(noted) {}

  OpenNow may_open(std::size_t job) override {
    if (stop || !first.may_open(first_place.after(job))) return OpenNow::stop;
    if (std::find(later.begin(), later.end(), job) != later.end()) return OpenNow::later;
    return OpenNow::yes;
  }

  void read_done(std::size_t job, const ReadOutcome& outcome) override {
    if (notes == Notes::none) return;
    const bool failed = outcome.failed == Failed::read ||
                        (outcome.failed == Failed::open && !is_out_of_descriptors(outcome.errnum)) ||
                        (outcome.failed == Failed::none && outcome.size < jobs[job].buffer.size());
    first.note(first_place.after(job), failed ? FileOutcome::failure : FileOutcome::line);
  }

  std::span<const ReadJob> jobs;
  WalkOrder first_place;
  Notes notes;
  bool stop = false;
  std::vector<std::size_t> later;
  FirstFailure first;
};

// Every ring test runs with the files in fixed slots (where the kernel has
// them) and in descriptors (the path of older kernels).
constexpr std::array both_slot_kinds{FileSlots::fixed_where_supported, FileSlots::descriptors};

int slot_kind(FileSlots slots) {
  return static_cast<int>(slots);
}

// A reader of each kind: the plain calls, and the ring with either kind of
// file slots.
struct ReaderKind {
  ReadPath path;
  FileSlots slots;
};
std::ostream& operator<<(std::ostream& os, const ReaderKind& kind) {
  return os << "path " << static_cast<int>(kind.path) << " slots " << slot_kind(kind.slots);
}
constexpr std::array every_reader_kind{ReaderKind{ReadPath::plain, FileSlots::descriptors},
                                       ReaderKind{ReadPath::ring, FileSlots::fixed_where_supported},
                                       ReaderKind{ReadPath::ring, FileSlots::descriptors}};

std::size_t file_descriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() != "anon_inode:[io_uring]") ++count;
  }
  return count;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Read {
  std::vector<ReadOutcome> outcomes;
  std::vector<std::string> bytes;  // what came into each buffer
};

// Reads every name of `names` (relative to `dir_fd`) into a buffer of
// `want` bytes.
Read read_all(BatchReader& reader, int dir_fd, const std::vector<std::string>& names, std::size_t want) {
  std::vector<std::vector<unsigned char>> buffers(names.size(), std::vector<unsigned char>(want, 0xEE));
  std::vector<ReadJob> jobs;
  for (std::size_t i = 0; i < names.size(); ++i) jobs.push_back({dir_fd, names[i].c_str(), buffers[i]});
  Read read;
  read.outcomes.resize(names.size());
  reader.read(jobs, read.outcomes);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::size_t got = read.outcomes[i].failed == Failed::none ? read.outcomes[i].size : 0;
    read.bytes.emplace_back(reinterpret_cast<const char*>(buffers[i].data()), got);
  }
  return read;
}

class BatchReadTree : public testing::Test {
 protected:
  void SetUp() override {
    dir_fd_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd_, 0);
  }
  void TearDown() override { ::close(dir_fd_); }

  orvin_test::ScratchDir dir_;
  int dir_fd_ = -1;
};

TEST_F(BatchReadTree, RingAndPlainCallsAgreeOnEveryKindOfFile) {
  write_file(dir_ / "empty", "");
  write_file(dir_ / "short", "12345");
  write_file(dir_ / "exact", std::string(24, 'x'));
  write_file(dir_ / "long", std::string(5000, 'y'));
  std::filesystem::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo-with-writer").c_str(), 0600), 0);
  std::filesystem::create_symlink("loop", dir_ / "loop");
  std::filesystem::create_symlink("exact", dir_ / "link");
  // A writer attached but idle: the read finds no data and would block.
  const int reader_end = ::open((dir_ / "fifo-with-writer").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int writer = ::open((dir_ / "fifo-with-writer").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);

  const struct {
    std::string name;
    Failed failed;
    int errnum;
    std::string bytes;
  } cases[] = {
      {"empty", Failed::none, 0, ""},
      {"short", Failed::none, 0, "12345"},
      {"exact", Failed::none, 0, std::string(24, 'x')},
      {"long", Failed::none, 0, std::string(24, 'y')},
      {"link", Failed::none, 0, std::string(24, 'x')},
      {"missing", Failed::open, ENOENT, ""},
      {"short/below", Failed::open, ENOTDIR, ""},
      {"loop", Failed::open, ELOOP, ""},
      {std::string(300, 'n'), Failed::open, ENAMETOOLONG, ""},
      {"folder", Failed::read, EISDIR, ""},
      {"fifo", Failed::none, 0, ""},
      {"fifo-with-writer", Failed::none, 0, ""},  // ends where its written bytes end
  };
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.name);

  const std::size_t before = file_descriptors();
  BatchReader plain(ReadPath::plain);
  ASSERT_FALSE(plain.uses_ring());
  const Read by_plain = read_all(plain, dir_fd_, names, 24);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(by_plain.outcomes[i], (ReadOutcome{c.failed, c.errnum, c.bytes.size()})) << c.name;
    EXPECT_EQ(by_plain.bytes[i], c.bytes) << c.name;
  }
  for (const FileSlots slots : both_slot_kinds) {
    BatchReader ring(ReadPath::ring, {64, false, slots});
    const Read by_ring = read_all(ring, dir_fd_, names, 24);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(by_ring.outcomes[i], by_plain.outcomes[i]) << cases[i].name << " " << slot_kind(slots);
      EXPECT_EQ(by_ring.bytes[i], by_plain.bytes[i]) << cases[i].name << " " << slot_kind(slots);
    }
    // The ring answers EAGAIN for the FIFO whose writer is idle, which is
    // asked again of the plain calls.
    if (ring.uses_ring()) {
      EXPECT_GE(ring.plain_retries(), 1u) << slot_kind(slots);
    }
  }
  EXPECT_EQ(file_descriptors(), before);
  ::close(writer);
  ::close(reader_end);
}

TEST_F(BatchReadTree, ASlotIsTakenAgainOnlyAfterItsFileIsClosed) {
  // Opens sent to the kernel's workers complete late and out of order; a
  // slot given to the next file before its own open, read and close have
  // all completed would mix the files up or lose some. Every file's bytes
  // name the file, and a long run of small depths shows any mix-up.
  constexpr std::size_t count = 3000;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back(std::string("f").append(std::to_string(i)));
    std::string bytes = std::string("file ").append(std::to_string(i)).append(";");
    // Every third file is shorter than the buffer: a second read finds its end.
    if (i % 3 != 0) bytes.resize(24, '.');
    write_file(dir_ / names.back(), bytes);
  }
  const std::size_t before = file_descriptors();
  for (const FileSlots slots : both_slot_kinds) {
    for (const unsigned depth : {1U, 2U, 3U, 7U, 64U}) {
      BatchReader reader(ReadPath::ring, {depth, true, slots});
      if (!reader.uses_ring()) GTEST_SKIP() << "io_uring is not available here";
      if (slots == FileSlots::descriptors) {
        EXPECT_FALSE(reader.uses_fixed_slots());
      }
      const Read read = read_all(reader, dir_fd_, names, 24);
      for (std::size_t i = 0; i < count; ++i) {
        const std::string head = "file " + std::to_string(i) + ";";
        const auto where = testing::Message() << slot_kind(slots) << " " << depth << " " << i;
        ASSERT_EQ(read.outcomes[i].failed, Failed::none) << where;
        ASSERT_EQ(read.bytes[i].substr(0, head.size()), head) << where;
        ASSERT_EQ(read.bytes[i].size(), i % 3 == 0 ? head.size() : 24u) << where;
      }
      EXPECT_LE(reader.most_in_flight(), depth);
      EXPECT_EQ(reader.most_in_flight(), std::min<std::size_t>(depth, count));
      // Also an open into a fixed slot, whose flags the kernel checks
      // more strictly, is answered on the ring.
      EXPECT_EQ(reader.plain_retries(), 0u) << slot_kind(slots) << " " << depth;
      EXPECT_TRUE(reader.uses_ring());
      EXPECT_EQ(file_descriptors(), before) << depth;
    }
  }
}

TEST_F(BatchReadTree, ALinkedChainAnswersEveryEdgeAsTheSeparateStepsDo) {
  // On a ring of fixed slots a file goes in as one chain: open, read,
  // close. A failed open cancels the rest of its chain, a read that comes
  // short or fails cancels the close (the file stays open in its slot), and
  // a read that waits past the time limit is cancelled and answered by the
  // plain calls. Each must end as the separate steps end it, the slot
  // emptied.
  write_file(dir_ / "empty", "");
  write_file(dir_ / "short", "12345");
  write_file(dir_ / "exact", std::string(24, 'x'));
  write_file(dir_ / "long", std::string(5000, 'y'));
  write_file(dir_ / "vanished", "gone before it is opened");
  std::filesystem::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo-with-writer").c_str(), 0600), 0);
  const int reader_end = ::open((dir_ / "fifo-with-writer").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int writer = ::open((dir_ / "fifo-with-writer").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);

  const struct {
    std::string name;
    ReadOutcome outcome;
    std::string bytes;
  } cases[] = {
      {"vanished", {Failed::open, ENOENT, 0}, ""},  // listed, removed before its open
      {"empty", {Failed::none, 0, 0}, ""},          // the read finds the end at once
      {"short", {Failed::none, 0, 5}, "12345"},     // read on to the end
      {"exact", {Failed::none, 0, 24}, std::string(24, 'x')},
      {"long", {Failed::none, 0, 24}, std::string(24, 'y')},  // longer than the buffer
      {"folder", {Failed::read, EISDIR, 0}, ""},              // the read fails
      {"fifo-with-writer", {Failed::none, 0, 0}, ""},         // the read is cut off, then plain
  };
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.name);
  std::filesystem::remove(dir_ / "vanished");

  const std::size_t before = file_descriptors();
  for (const FileChains chains : {FileChains::linked_where_supported, FileChains::steps}) {
    for (const auto& [depth, force_async] :
         {std::pair{64U, false}, std::pair{1U, true}, std::pair{2U, false}}) {
      BatchReadOptions options{depth, force_async, FileSlots::fixed_where_supported, chains};
      options.read_time_limit = std::chrono::milliseconds(50);
      BatchReader reader(ReadPath::ring, options);
      if (!reader.uses_ring()) GTEST_SKIP() << "io_uring is not available here";
      const auto where = testing::Message() << "chains " << static_cast<int>(chains) << " depth " << depth;
      EXPECT_EQ(reader.uses_linked_chains(),
                chains == FileChains::linked_where_supported && reader.uses_fixed_slots())
          << where;
      // Twice over the same reader: each slot is left empty for the next file.
      for (int pass = 0; pass < 2; ++pass) {
        const Read read = read_all(reader, dir_fd_, names, 24);
        for (std::size_t i = 0; i < std::size(cases); ++i) {
          EXPECT_EQ(read.outcomes[i], cases[i].outcome) << where << " " << cases[i].name;
          EXPECT_EQ(read.bytes[i], cases[i].bytes) << where << " " << cases[i].name;
        }
      }
      // Only the FIFO's read was asked again of the plain calls, once a pass.
      EXPECT_EQ(reader.plain_retries(), 2u) << where;
      EXPECT_TRUE(reader.uses_ring()) << where;
      EXPECT_EQ(reader.uses_linked_chains(),
                chains == FileChains::linked_where_supported && reader.uses_fixed_slots())
          << where;
    }
  }
  EXPECT_EQ(file_descriptors(), before);
  ::close(writer);
  ::close(reader_end);
}

TEST_F(BatchReadTree, StoppedBatchOpensNoFurtherFile) {
  write_file(dir_ / "a", "abc");
  for (const ReaderKind& kind : every_reader_kind) {
    BatchReader reader(kind.path, {64, false, kind.slots});
    std::array<unsigned char, 4> buffer{};
    const std::array<ReadJob, 2> jobs{ReadJob{dir_fd_, "a", buffer}, ReadJob{dir_fd_, "a", buffer}};
    std::array<ReadOutcome, 2> outcomes;
    TestGate gate(jobs, 0);
    gate.stop = true;
    reader.read(jobs, outcomes, &gate);
    for (const ReadOutcome& outcome : outcomes) EXPECT_EQ(outcome.failed, Failed::not_opened) << kind;
  }
}

TEST_F(BatchReadTree, AFileInOrderWaitsForTheOnesBeforeAndStaysClosedAfterAFailure) {
  // The missing file's failure is marked as soon as it is known; the FIFO
  // after it is never opened, on either path, while the regular file
  // before it is read.
  write_file(dir_ / "good", std::string(24, 'g'));
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  for (const ReaderKind& kind : every_reader_kind) {
    BatchReader reader(kind.path, {64, false, kind.slots});
    std::array<std::array<unsigned char, 24>, 3> buffers{};
    const std::array<ReadJob, 3> jobs{ReadJob{dir_fd_, "good", buffers[0], OpenWhen::any_time},
                                      ReadJob{dir_fd_, "missing", buffers[1], OpenWhen::any_time},
                                      ReadJob{dir_fd_, "fifo", buffers[2], OpenWhen::in_order}};
    std::array<ReadOutcome, 3> outcomes;
    TestGate gate(jobs, 10, TestGate::Notes::failures);
    reader.read(jobs, outcomes, &gate);
    EXPECT_EQ(outcomes[0], (ReadOutcome{Failed::none, 0, 24})) << kind;
    EXPECT_EQ(outcomes[1], (ReadOutcome{Failed::open, ENOENT, 0})) << kind;
    EXPECT_EQ(outcomes[2].failed, Failed::not_opened) << kind;
    EXPECT_EQ(gate.first.at().value(), 11U) << kind;
  }
}

TEST_F(BatchReadTree, AFileLeftForLaterStaysClosedWhileTheOnesAfterItAreRead) {
  // The gate leaves the FIFO in order for its caller to open: the reader
  // passes it by, unopened, and reads the file after it.
  write_file(dir_ / "good", std::string(24, 'g'));
  const orvin_test::FifoWriter writer(dir_ / "fifo");
  for (const ReaderKind& kind : every_reader_kind) {
    BatchReader reader(kind.path, {64, false, kind.slots});
    std::array<std::array<unsigned char, 24>, 3> buffers{};
    const std::array<ReadJob, 3> jobs{ReadJob{dir_fd_, "good", buffers[0], OpenWhen::any_time},
                                      ReadJob{dir_fd_, "fifo", buffers[1], OpenWhen::in_order},
                                      ReadJob{dir_fd_, "good", buffers[2], OpenWhen::any_time}};
    std::array<ReadOutcome, 3> outcomes;
    TestGate gate(jobs, 0, TestGate::Notes::failures);
    gate.later = {1};
    reader.read(jobs, outcomes, &gate);
    EXPECT_EQ(outcomes[0], (ReadOutcome{Failed::none, 0, 24})) << kind;
    EXPECT_EQ(outcomes[1].failed, Failed::not_opened) << kind;
    EXPECT_EQ(outcomes[2], (ReadOutcome{Failed::none, 0, 24})) << kind;
    EXPECT_FALSE(gate.first.failed()) << kind;
    EXPECT_FALSE(writer.released()) << kind;
  }
}

TEST_F(BatchReadTree, PlainCallsCanBeForcedForAReader) {
  write_file(dir_ / "a", "abc");
  BatchReader forced(ReadPath::plain);
  EXPECT_FALSE(forced.uses_ring());
  const Read read = read_all(forced, dir_fd_, {"a"}, 24);
  EXPECT_EQ(read.bytes[0], "abc");
}

TEST_F(BatchReadTree, ChosenPathTurnsPlainForCachedFilesOnlyOnARingOfDescriptorsAndKeepsTheirBytes) {
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) {
    names.push_back(std::string("c").append(std::to_string(i)));
    write_file(dir_ / names.back(), std::string("bytes of ").append(names.back()));
  }
  for (const FileSlots slots : both_slot_kinds) {
    BatchReader reader(ReadPath::chosen, {16, false, slots});
    if (!reader.uses_ring()) GTEST_SKIP() << "io_uring is not available here";
    // Just written, so cached: after one batch on a ring of descriptors the
    // next is plain, while a ring of fixed slots keeps them. (Whether a plain
    // batch then goes back to the ring depends on how long it took, so later
    // passes check only that the bytes stay the same.)
    EXPECT_TRUE(reader.next_on_ring());
    for (int pass = 0; pass < 3; ++pass) {
      const Read read = read_all(reader, dir_fd_, names, 24);
      for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(read.bytes[i], "bytes of " + names[i]) << slot_kind(slots) << " " << pass;
      if (pass == 0) {
        EXPECT_EQ(reader.next_on_ring(), reader.uses_fixed_slots()) << slot_kind(slots);
      }
    }
  }
}

TEST_F(BatchReadTree, AnEmptyBatchAndAnEmptyBufferNeedNoRead) {
  write_file(dir_ / "a", "abc");
  for (const ReaderKind& kind : every_reader_kind) {
    BatchReader reader(kind.path, {64, false, kind.slots});
    EXPECT_TRUE(read_all(reader, dir_fd_, {}, 24).outcomes.empty());
    const Read read = read_all(reader, dir_fd_, {"a", "missing"}, 0);
    EXPECT_EQ(read.outcomes[0], (ReadOutcome{Failed::none, 0, 0})) << kind;
    EXPECT_EQ(read.outcomes[1], (ReadOutcome{Failed::open, ENOENT, 0})) << kind;
  }
}

TEST_F(BatchReadTree, NothingAfterTheFirstFailureIsOpenedAndTheFirstIsMarked) {
  // Completions come late and out of order (every open sent to the
  // kernel's workers, few slots). A failure marked before the batch at
  // `stop_at` keeps every later job unopened, and each job before it has
  // the outcome of record; a batch whose jobs mark their failures ends with
  // the first failing job marked, whichever completed first.
  constexpr std::size_t count = 40;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back(std::string("w").append(std::to_string(i)));
    // Every fifth name has no file: a failure of the file's own.
    if (i % 5 != 4) write_file(dir_ / names.back(), std::string(i % 30, 'w'));
  }
  // Job i is number i + 1, so that a mark at 0 stops them all.
  const auto expected_outcome = [](std::size_t i) {
    return i % 5 == 4 ? ReadOutcome{Failed::open, ENOENT, 0}
                      : ReadOutcome{Failed::none, 0, i % 30 < 24 ? i % 30 : 24};
  };
  for (const ReaderKind& kind : every_reader_kind) {
    for (const std::size_t stop_at : {count, std::size_t{0}, std::size_t{1}, std::size_t{17}}) {
      BatchReader reader(kind.path, {3, true, kind.slots});
      std::vector<std::array<unsigned char, 24>> buffers(count);
      std::vector<ReadJob> jobs;
      for (std::size_t i = 0; i < count; ++i) jobs.push_back({dir_fd_, names[i].c_str(), buffers[i]});
      std::vector<ReadOutcome> outcomes(count);
      TestGate gate(jobs, 1);
      if (stop_at < count) gate.first.note(WalkOrder::from_value(stop_at), FileOutcome::failure);
      reader.read(jobs, outcomes, &gate);
      for (std::size_t i = 0; i < count; ++i) {
        const auto where = testing::Message() << kind << " stop " << stop_at << " job " << i;
        if (i >= stop_at)
          EXPECT_EQ(outcomes[i].failed, Failed::not_opened) << where;
        else
          EXPECT_EQ(outcomes[i], expected_outcome(i)) << where;
      }
    }
    // Short files (under 24 bytes) and missing ones both fail: the first is
    // job 0 (an empty file), then job 4.
    for (const std::size_t from : {std::size_t{1}, std::size_t{5}}) {
      BatchReader reader(kind.path, {3, true, kind.slots});
      std::vector<std::array<unsigned char, 24>> buffers(count);
      std::vector<ReadJob> jobs;
      for (std::size_t i = from; i < count; ++i) jobs.push_back({dir_fd_, names[i].c_str(), buffers[i]});
      std::vector<ReadOutcome> outcomes(jobs.size());
      TestGate gate(jobs, from + 1, TestGate::Notes::failures);
      reader.read(jobs, outcomes, &gate);
      // Short or missing at once.
      EXPECT_EQ(gate.first.at().value(), from + 1) << kind << " from " << from;
      EXPECT_EQ(outcomes[0], expected_outcome(from)) << kind;
    }
  }
}

// Exactly `spare` more descriptors for the life of the object: the free
// numbers below the highest open one are taken by duplicates, and
// RLIMIT_NOFILE is set `spare` above it.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(std::size_t spare) {
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
    int highest = 2;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    for (;;) {
      const int plug = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
      if (plug < 0) return;
      if (plug > highest) {
        ::close(plug);
        break;
      }
      plugs_.push_back(plug);
    }
    const rlimit tight{static_cast<rlim_t>(highest) + 1 + spare, old_.rlim_max};
    set_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~DescriptorLimit() {
    if (set_) ::setrlimit(RLIMIT_NOFILE, &old_);
    for (const int plug : plugs_) ::close(plug);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool set() const { return set_; }

 private:
  rlimit old_{};
  std::vector<int> plugs_;
  bool set_ = false;
};

TEST_F(BatchReadTree, OutOfDescriptorsEveryFileGetsThePlainAnswerAndTheRingIsGivenUp) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks open pipes; with none to spare they report
  // memory they could not probe as bad.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  // With no descriptor to spare the ring cannot be set up; with one it is
  // set up and its batch runs out; with a few some of its files do. Every
  // file then has its bytes or the plain calls' EMFILE, a ring whose batch
  // met EMFILE is given up, and once the limit is back the same reader
  // reads every file.
  constexpr std::size_t count = 12;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back(std::string("d").append(std::to_string(i)));
    write_file(dir_ / names.back(), std::string("file ").append(names.back()));
  }
  const std::size_t before = file_descriptors();
  for (const ReaderKind& kind : {ReaderKind{ReadPath::chosen, FileSlots::fixed_where_supported},
                                 ReaderKind{ReadPath::chosen, FileSlots::descriptors}, every_reader_kind[0],
                                 every_reader_kind[1], every_reader_kind[2]}) {
    for (const std::size_t spare : {0U, 1U, 2U, 4U}) {
      const auto where = testing::Message() << kind << " spare " << spare;
      std::optional<BatchReader> reader;
      Read starved;
      {
        const DescriptorLimit limit(spare);
        ASSERT_TRUE(limit.set());
        reader.emplace(kind.path, BatchReadOptions{8, false, kind.slots});
        if (spare == 0) {
          EXPECT_FALSE(reader->uses_ring()) << where;
        }
        starved = read_all(*reader, dir_fd_, names, 24);
      }
      bool out_of_descriptors = false;
      for (std::size_t i = 0; i < count; ++i) {
        if (starved.outcomes[i].failed == Failed::open && starved.outcomes[i].errnum == EMFILE) {
          out_of_descriptors = true;
          continue;
        }
        EXPECT_EQ(starved.outcomes[i].failed, Failed::none) << where << " " << i;
        EXPECT_EQ(starved.bytes[i], "file " + names[i]) << where << " " << i;
      }
      if (spare == 0) {
        EXPECT_TRUE(out_of_descriptors) << where;
      }
      if (out_of_descriptors) {
        EXPECT_FALSE(reader->uses_ring()) << where;
      }
      const Read later = read_all(*reader, dir_fd_, names, 24);
      for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(later.bytes[i], "file " + names[i]) << where << " " << i;
      reader.reset();
      EXPECT_EQ(file_descriptors(), before) << where;
    }
  }
}

TEST_F(BatchReadTree, AFileInOrderWaitsForTheAnswerOfRecordOfAFileTheRingCouldNotAnswer) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks open pipes; with none to spare they report
  // memory they could not probe as bad.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  // The ring is set up with the last descriptor, so its open of the regular
  // file fails with EMFILE, which is not the file's own answer; the plain
  // calls must give theirs (EMFILE again) before the FIFO after it may be
  // opened. Running out of descriptors is no failure of the file's (its
  // caller tries it again once some are freed): nothing is marked, and the
  // FIFO is tried in its turn, and runs out the same way.
  write_file(dir_ / "good", std::string(24, 'g'));
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  for (const auto& [kind, spare] : {std::pair{ReaderKind{ReadPath::ring, FileSlots::descriptors}, 1U},
                                    std::pair{ReaderKind{ReadPath::plain, FileSlots::descriptors}, 0U}}) {
    std::array<std::array<unsigned char, 24>, 2> buffers{};
    const std::array<ReadJob, 2> jobs{ReadJob{dir_fd_, "good", buffers[0], OpenWhen::any_time},
                                      ReadJob{dir_fd_, "fifo", buffers[1], OpenWhen::in_order}};
    std::array<ReadOutcome, 2> outcomes;
    TestGate gate(jobs, 0, TestGate::Notes::failures);
    {
      const DescriptorLimit limit(spare);
      ASSERT_TRUE(limit.set());
      BatchReader reader(kind.path, {8, false, kind.slots});
      if (kind.path == ReadPath::ring && !reader.uses_ring())
        GTEST_SKIP() << "io_uring is not available here";
      reader.read(jobs, outcomes, &gate);
    }
    EXPECT_EQ(outcomes[0], (ReadOutcome{Failed::open, EMFILE, 0})) << kind;
    EXPECT_EQ(outcomes[1], (ReadOutcome{Failed::open, EMFILE, 0})) << kind;
    EXPECT_FALSE(gate.first.failed()) << kind;
  }
}

TEST(ReadChoice, TheNextBatchFollowsWhatTheLastOneFound) {
  using std::chrono::microseconds;
  enum class Event : std::uint8_t { cached_ring, uncached_ring, fast_plain, slow_plain, refused };
  const auto apply = [](ReadChoice& choice, Event event) {
    switch (event) {
      case Event::cached_ring:
        choice.ring_batch_done(64, 60);  // 94 % ready at once
        break;
      case Event::uncached_ring:
        choice.ring_batch_done(64, 57);  // 89 %
        break;
      case Event::fast_plain:
        choice.plain_batch_done(100, microseconds(2499));
        break;
      case Event::slow_plain:
        choice.plain_batch_done(100, microseconds(2500));
        break;
      case Event::refused:
        choice.ring_refused();
        break;
    }
  };
  // `ring`: what the reader set up (nothing: no ring could be had).
  constexpr std::optional<RingFiles> no_ring;
  constexpr auto descriptors = RingFiles::descriptors;
  constexpr auto fixed = RingFiles::fixed_slots;
  const struct {
    ReadPath path;
    std::optional<RingFiles> ring;
    std::vector<Event> events;
    BatchPath next;
  } cases[] = {
      {ReadPath::chosen, descriptors, {}, BatchPath::ring},
      {ReadPath::chosen, descriptors, {Event::cached_ring}, BatchPath::plain},
      {ReadPath::chosen, descriptors, {Event::uncached_ring}, BatchPath::ring},
      {ReadPath::chosen, descriptors, {Event::cached_ring, Event::fast_plain}, BatchPath::plain},
      {ReadPath::chosen, descriptors, {Event::cached_ring, Event::slow_plain}, BatchPath::ring},
      {ReadPath::chosen,
       descriptors,
       {Event::cached_ring, Event::slow_plain, Event::cached_ring},
       BatchPath::plain},
      {ReadPath::chosen, descriptors, {Event::refused}, BatchPath::plain},
      {ReadPath::chosen, descriptors, {Event::refused, Event::slow_plain}, BatchPath::plain},
      {ReadPath::chosen, fixed, {}, BatchPath::ring},
      {ReadPath::chosen, fixed, {Event::cached_ring}, BatchPath::ring},
      {ReadPath::chosen, fixed, {Event::cached_ring, Event::fast_plain}, BatchPath::ring},
      {ReadPath::chosen, fixed, {Event::refused}, BatchPath::plain},
      {ReadPath::chosen, no_ring, {}, BatchPath::plain},
      {ReadPath::chosen, no_ring, {Event::slow_plain}, BatchPath::plain},
      {ReadPath::ring, descriptors, {Event::cached_ring, Event::fast_plain}, BatchPath::ring},
      {ReadPath::ring, descriptors, {Event::refused}, BatchPath::plain},
      {ReadPath::ring, no_ring, {}, BatchPath::plain},
      {ReadPath::plain, no_ring, {Event::slow_plain, Event::uncached_ring}, BatchPath::plain},
  };
  for (const auto& c : cases) {
    ReadChoice choice(c.path);
    EXPECT_EQ(choice.wants_ring(), c.path != ReadPath::plain);
    if (c.ring) choice.ring_ready(*c.ring);
    for (const Event event : c.events) apply(choice, event);
    EXPECT_EQ(choice.next(), c.next) << static_cast<int>(c.path) << " ring "
                                     << (c.ring ? static_cast<int>(*c.ring) : -1) << " after "
                                     << c.events.size() << " events";
  }
  // A refused ring stays refused, and a plain reader takes no ring.
  ReadChoice refused(ReadPath::chosen);
  refused.ring_refused();
  EXPECT_FALSE(refused.wants_ring());
  refused.ring_ready(fixed);
  EXPECT_EQ(refused.next(), BatchPath::plain);
  ReadChoice plain(ReadPath::plain);
  plain.ring_ready(fixed);
  EXPECT_EQ(plain.next(), BatchPath::plain);
  // A batch with nothing to go by changes nothing.
  ReadChoice choice(ReadPath::chosen);
  choice.ring_ready(descriptors);
  choice.ring_batch_done(0, 0);
  choice.plain_batch_done(0, microseconds(1000));
  EXPECT_EQ(choice.next(), BatchPath::ring);
}

}  // namespace
}  // namespace orvin_sys
