/*
 * Forks a child that blocks opening a fifo for writing until a reader opens it, then reports
 * through a pipe. The constructor first waits, about two seconds at most, for the child to sleep;
 * the destructor kills and reaps it.
 */
#include "support/fifo.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvin_test {

FifoWriter::FifoWriter(const std::filesystem::path& fifo, AfterOpen after) {
  if (::mkfifo(fifo.c_str(), 0644) != 0)
    throw std::runtime_error("mkfifo " + fifo.string() + " failed: " + std::strerror(errno));
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string path = fifo.string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls here.
    ::close(ends[0]);
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd >= 0 && after == AfterOpen::close) ::close(fd);
    const char done = fd >= 0 ? 'y' : 'n';
    [[maybe_unused]] const ssize_t ignored = ::write(ends[1], &done, 1);
    // Staying alive keeps the fifo open unless it was closed above, so a reader sees no end of
    // file before the kill.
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

FifoWriter::~FifoWriter() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  ::close(told_);
}

bool FifoWriter::released() const {
  pollfd ready{told_, POLLIN, 0};
  // The byte is left unread, so later calls still return true; without one, poll gives up after
  // 200 ms.
  return ::poll(&ready, 1, 200) == 1;
}

}  // namespace orvin_test
