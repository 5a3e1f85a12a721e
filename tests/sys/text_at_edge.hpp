#pragma once

// A copy of a text that ends where readable memory ends: the page after its
// last byte may not be read, so a pass that reads past the end of the text
// it was given (a block load, a key load) crashes the test instead of
// reading a neighbour's bytes.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>

class TextAtEdge {
 public:
  explicit TextAtEdge(std::string_view text) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    readable_ = (text.size() + page - 1) / page * page;
    if (readable_ == 0) readable_ = page;
    size_ = readable_ + page;
    void* memory = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      ADD_FAILURE() << "mmap failed";
      return;
    }
    base_ = static_cast<char*>(memory);
    if (::mprotect(base_ + readable_, page, PROT_NONE) != 0) ADD_FAILURE() << "mprotect failed";
    char* start = base_ + readable_ - text.size();
    if (!text.empty()) std::memcpy(start, text.data(), text.size());
    text_ = std::string_view(start, text.size());
  }
  ~TextAtEdge() {
    if (base_ != nullptr) ::munmap(base_, size_);
  }
  TextAtEdge(const TextAtEdge&) = delete;
  TextAtEdge& operator=(const TextAtEdge&) = delete;

  std::string_view view() const { return text_; }

 private:
  char* base_ = nullptr;
  std::size_t readable_ = 0;
  std::size_t size_ = 0;
  std::string_view text_;
};
