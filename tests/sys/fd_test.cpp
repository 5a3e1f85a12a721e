// The system layer's descriptor helpers: whole reads that stop where a pipe
// has nothing more, and opens of paths longer than PATH_MAX.

#include "sys/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/scratch.hpp"

namespace {

TEST(ReadFull, StopsAtTheEndOrWhereAnIdlePipeHasNoMore) {
  int ends[2];
  // With both ends non-blocking, reading the empty pipe while the writer is open gives EAGAIN
  // instead of waiting forever.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  const orvin_sys::Fd reader(ends[0]);
  orvin_sys::Fd writer(ends[1]);
  ASSERT_TRUE(orvin_sys::write_all(writer.get(), "12345"));
  std::array<unsigned char, 12> buffer{};
  // The writer is still there: without the stop the read fails with EAGAIN.
  const auto failed = orvin_sys::read_full(reader.get(), buffer);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Resource temporarily unavailable (os error 11)");
  ASSERT_TRUE(orvin_sys::write_all(writer.get(), "678"));
  // The same idle pipe now counts as an end, so the 3 bytes already read come back as a short
  // count for the 12-byte buffer.
  const auto got = orvin_sys::read_full(reader.get(), buffer, orvin_sys::WouldBlock::ends_file);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 3u);  // "12345" went to the failed read
  // Closing the only write end turns the empty pipe from EAGAIN into a true end of file.
  ASSERT_TRUE(writer.close());
  const auto at_end = orvin_sys::read_full(reader.get(), buffer, orvin_sys::WouldBlock::ends_file);
  ASSERT_TRUE(at_end);
  EXPECT_EQ(*at_end, 0u);
}

TEST(ReadToEnd, GrowsFromAnyHintToTheWholeText) {
  // A pipe tells no size: the text grows from the hint, 0 included, and is
  // appended to what the string held.
  const std::string text(100000, 'p');
  for (const std::size_t hint : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{200000}}) {
    // Only the hint of 1 is odd, so that round alone starts with text that must survive in front.
    const std::string before = hint % 2 == 0 ? "" : "kept;";
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const orvin_sys::Fd reader(ends[0]);
    // The text exceeds the usual 64 KiB pipe capacity, so writing it on the reading thread would
    // block. The thread owns the write end, and closing it is what lets the read finish.
    std::thread feeder([&, writer = ends[1]] {
      EXPECT_TRUE(orvin_sys::write_all(writer, text));
      ::close(writer);
    });
    std::string out = before;
    const auto read = orvin_sys::read_to_end(reader.get(), out, hint);
    // Join before the fatal assertion: returning early with a joinable thread would terminate the
    // process.
    feeder.join();
    ASSERT_TRUE(read) << hint;
    EXPECT_EQ(out, before + text) << hint;
  }
}

TEST(OpenPath, PathsLongerThanPathMax) {
  const orvin_test::ScratchDir dir;
  // 40 folders of 200-byte names: 8 KiB of path text.
  std::string relative;
  int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // Each folder is made relative to its parent's descriptor, because the kernel refuses a path
  // this long in one call. Only the current level stays open.
  for (int level = 0; level < 40; ++level) {
    const std::string name = std::string(199, 'p') + static_cast<char>('a' + level % 26);
    ASSERT_EQ(::mkdirat(folder, name.c_str(), 0755), 0);
    const int below = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    folder = below;
    ASSERT_GE(folder, 0);
    // 40 names of 200 bytes and 39 slashes make 8039 bytes, well over the 4096 of PATH_MAX on
    // Linux.
    relative += (level == 0 ? "" : "/") + name;
  }
  const int file = ::openat(folder, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "data", 4), 4);
  ::close(file);
  ::close(folder);
  ASSERT_GT(relative.size(), std::size_t{PATH_MAX});

  const orvin_sys::Fd base(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const orvin_sys::Fd opened(orvin_sys::open_path(base.get(), relative + "/file", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(opened.valid()) << std::strerror(errno);
  std::array<unsigned char, 8> buffer{};
  const auto got = orvin_sys::read_full(opened.get(), buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 4u);
  const orvin_sys::Fd whole(orvin_sys::open_path(AT_FDCWD, dir.path().string() + "/" + relative,
                                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(whole.valid()) << std::strerror(errno);

  // A failure is a plain -1 with the cause in errno, so errno is checked before any other call can
  // change it. ENOENT here comes from the last name, as all the folders exist.
  EXPECT_EQ(orvin_sys::open_path(base.get(), relative + "/missing", O_RDONLY | O_CLOEXEC), -1);
  EXPECT_EQ(errno, ENOENT);
  // 3000 bytes fit in PATH_MAX, but this is a single name over the 255-byte limit, with no slash
  // to split at.
  EXPECT_EQ(orvin_sys::open_path(base.get(), std::string(3000, 'z'), O_RDONLY | O_CLOEXEC), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

}  // namespace
