#pragma once

// A FIFO named like a data file, with a writer waiting for a reader: the
// tests' one way to see whether the program opened a file, since opening a
// FIFO for reading releases the writer blocked on it.

#include <sys/types.h>

#include <filesystem>

namespace orvin_test {

// What the writer does once a reader has opened the FIFO.
enum class AfterOpen {
  hold,   // holds it open without writing, as an idle writer: a reader
          // finds it empty but not ended
  close,  // closes it at once: a reader finds it empty and ended
};

// Makes the FIFO `fifo` and a process blocked in opening it for writing.
// Once its open returns (a reader has opened the FIFO) the process does as
// `after` says and tells so. Throws with the cause when the FIFO or the
// process cannot be made. The process is killed when the object goes.
class FifoWriter {
 public:
  explicit FifoWriter(const std::filesystem::path& fifo, AfterOpen after = AfterOpen::hold);
  ~FifoWriter();
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

  // True once a reader has opened the FIFO (waits 200 ms for the news);
  // false while the writer is still waiting.
  bool released() const;

 private:
  pid_t pid_ = -1;
  int told_ = -1;
};

}  // namespace orvin_test
