// The standard output writer against sinks that take a few bytes at a time,
// are interrupted, or stop taking bytes.

#include "driver/output.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What the sink has taken, and how: at most `step` bytes per call (cycling
// through 1, 2, ... step), every fifth call interrupted before it takes
// anything, and after `limit` bytes it fails with `errnum` (0: takes nothing).
struct Sink {
  std::string taken;
  std::size_t step = 1;
  std::size_t limit = std::string::npos;
  int errnum = 0;
  std::size_t calls = 0;
};
Sink sink;

ssize_t sink_writev(int /*fd*/, const iovec* vectors, int count) {
  ++sink.calls;
  if (sink.calls % 5 == 0) {
    errno = EINTR;
    return -1;
  }
  if (sink.taken.size() >= sink.limit) {
    if (sink.errnum == 0) return 0;
    errno = sink.errnum;
    return -1;
  }
  std::size_t room = std::min(1 + sink.calls % sink.step, sink.limit - sink.taken.size());
  ssize_t written = 0;
  for (int i = 0; i < count && room > 0; ++i) {
    const std::size_t here = std::min(room, vectors[i].iov_len);
    sink.taken.append(static_cast<const char*>(vectors[i].iov_base), here);
    room -= here;
    written += static_cast<ssize_t>(here);
  }
  return written;
}

std::string joined(const std::vector<std::string_view>& parts) {
  std::string all;
  for (const auto part : parts) all += part;
  return all;
}

// What the writer put on its error descriptor (a pipe).
std::string written_to_err(const std::vector<std::string_view>& parts, bool& ok) {
  int err[2];
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ok = orvin_output::write_parts(-1, err[1], parts, sink_writev);
  ::close(err[1]);
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = ::read(err[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(err[0]);
  return text;
}

TEST(WriteParts, ShortAndInterruptedWritesAreResumedExactly) {
  const std::string long_part(3 * 1024 * 1024 + 17, 'L');  // more than one piece of 1 MiB
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back(std::to_string(i) + (i % 3 == 0 ? "" : ";x\n"));
  std::vector<std::string_view> many_parts(many.begin(), many.end());
  many_parts.insert(many_parts.begin() + 5, "");  // an empty part among them
  const struct {
    std::vector<std::string_view> parts;
    std::size_t step;
  } cases[] = {
      {{"save csv data to file: ../data/orvin/orvin01_data_T.csv", "\n"}, 1},
      {{"a", "", "bc", "", "", "def\n"}, 2},
      {many_parts, 3},  // more parts than one call takes
      {many_parts, 7},
      {{"head;", long_part, ";tail\n"}, 4093},
  };
  for (const auto& c : cases) {
    sink = Sink{};
    sink.step = c.step;
    bool ok = false;
    EXPECT_EQ(written_to_err(c.parts, ok), "") << c.step;
    EXPECT_TRUE(ok) << c.step;
    EXPECT_EQ(sink.taken, joined(c.parts)) << c.step;
  }
}

TEST(WriteParts, SinkThatStopsGivesTheDiagnostic) {
  const std::vector<std::string_view> parts{"first line\n", "second line\n"};
  const struct {
    std::size_t limit;
    int errnum;
    std::string diagnostic;
  } cases[] = {
      {0, EPIPE, "failed printing to stdout: Broken pipe (os error 32)\n"},
      {13, ENOSPC, "failed printing to stdout: No space left on device (os error 28)\n"},
      {5, 0, "failed printing to stdout: failed to write whole buffer\n"},
  };
  for (const auto& c : cases) {
    sink = Sink{};
    sink.step = 3;
    sink.limit = c.limit;
    sink.errnum = c.errnum;
    bool ok = true;
    EXPECT_EQ(written_to_err(parts, ok), c.diagnostic);
    EXPECT_FALSE(ok);
    EXPECT_EQ(sink.taken, joined(parts).substr(0, c.limit));
  }
}

}  // namespace
