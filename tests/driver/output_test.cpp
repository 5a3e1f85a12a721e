// The checked writer of standard output, through a write call that writes a
// little at a time, is interrupted, or fails.

#include "driver/output.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What the fake writev does, call after call: write at most `limit` bytes,
// or fail with `error` (0: write nothing and report 0 bytes).
struct Step {
  std::size_t limit;
  int error = 0;
};

std::vector<Step> steps;
std::size_t next_step = 0;
std::string written;
int calls = 0;

ssize_t fake_writev(int, const iovec* vectors, int count) {
  ++calls;
  const Step step = next_step < steps.size() ? steps[next_step++] : Step{1 << 20};
  if (step.error != 0) {
    errno = step.error;
    return -1;
  }
  std::size_t done = 0;
  for (int i = 0; i < count && done < step.limit; ++i) {
    const std::size_t here = std::min(vectors[i].iov_len, step.limit - done);
    written.append(static_cast<const char*>(vectors[i].iov_base), here);
    done += here;
  }
  return static_cast<ssize_t>(done);
}

struct Case {
  const char* what;
  std::vector<Step> steps;
  bool ok;
  std::string diagnostic;  // on the error descriptor
};

class OutputWriter : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(err_, O_CLOEXEC | O_NONBLOCK), 0); }
  void TearDown() override {
    ::close(err_[0]);
    ::close(err_[1]);
  }
  std::string diagnostic() const {
    std::array<char, 512> buffer{};
    const ssize_t got = ::read(err_[0], buffer.data(), buffer.size());
    return got > 0 ? std::string(buffer.data(), static_cast<std::size_t>(got)) : std::string();
  }
  int err_[2] = {-1, -1};
};

TEST_F(OutputWriter, ShortAndInterruptedWritesStillWriteEverything) {
  const std::string line(3000, 'x');
  const std::array<std::string_view, 3> parts{"first part;", line, "\n"};
  const std::string whole = std::string("first part;") + line + "\n";
  const Case cases[] = {
      {"all at once", {}, true, ""},
      {"one byte at a time", std::vector<Step>(whole.size(), Step{1}), true, ""},
      {"cut inside and between parts", {{5}, {6}, {2999}, {1}, {1}}, true, ""},
      {"interrupted now and then", {{4}, {0, EINTR}, {7}, {0, EINTR}, {0, EINTR}, {100}}, true, ""},
      {"no progress", {{10}, {0}}, false, "failed printing to stdout: failed to write whole buffer\n"},
      {"closed reader", {{0, EPIPE}}, false, "failed printing to stdout: Broken pipe (os error 32)\n"},
      {"device full after a while",
       {{100}, {0, ENOSPC}},
       false,
       "failed printing to stdout: No space left on device (os error 28)\n"},
  };
  for (const Case& c : cases) {
    steps = c.steps;
    next_step = 0;
    written.clear();
    calls = 0;
    const bool ok = orvin_output::write_parts(-1, err_[1], parts, fake_writev);
    EXPECT_EQ(ok, c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(written, whole) << c.what;
    } else {
      // What was written is a beginning of the whole, never a mix.
      EXPECT_EQ(whole.substr(0, written.size()), written) << c.what;
    }
    EXPECT_EQ(diagnostic(), c.diagnostic) << c.what;
  }
}

TEST_F(OutputWriter, ManyPartsWithEmptyOnesAreResumedExactly) {
  // More parts than one call takes, empty ones among them, and writes of a
  // few bytes that end anywhere: inside a part, at its end, or on an empty one.
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) texts.push_back(i % 3 == 0 ? "" : std::to_string(i) + ";x\n");
  const std::vector<std::string_view> parts(texts.begin(), texts.end());
  std::string whole;
  for (const auto& text : texts) whole += text;
  for (const std::size_t step : {1u, 2u, 3u, 5u, 7u}) {
    steps.clear();
    for (std::size_t i = 0; i < whole.size(); ++i)
      steps.push_back(i % 4 == 3 ? Step{0, EINTR} : Step{1 + (i * step) % 5});
    next_step = 0;
    written.clear();
    calls = 0;
    EXPECT_TRUE(orvin_output::write_parts(-1, err_[1], parts, fake_writev)) << step;
    EXPECT_EQ(written, whole) << step;
  }
  EXPECT_EQ(diagnostic(), "");
}

TEST_F(OutputWriter, LongTextGoesOutInPiecesOfAtMostOneMebibyte) {
  const std::string big((std::size_t{5} << 20) + 3, 'y');
  const std::array<std::string_view, 1> parts{big};
  steps.clear();
  next_step = 0;
  written.clear();
  calls = 0;
  ASSERT_TRUE(orvin_output::write_parts(-1, err_[1], parts, fake_writev));
  EXPECT_EQ(written, big);
  EXPECT_EQ(calls, 6);
}

}  // namespace
