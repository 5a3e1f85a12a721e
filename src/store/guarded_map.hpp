#pragma once

// A read-only mapping of a file that another process may truncate while it is
// mapped. Touching a page past the new end of a file raises SIGBUS; for a
// guarded mapping the handler puts zero pages in place of the whole mapping
// and marks it damaged, so the reader goes on (over zeros) and learns
// afterwards that what it read is not the file. A SIGBUS anywhere else keeps
// its default action.

#include <cstddef>
#include <string_view>

namespace orvin_store {

class GuardedMap {
 public:
  GuardedMap() = default;
  ~GuardedMap();
  GuardedMap(GuardedMap&& other) noexcept;
  GuardedMap& operator=(GuardedMap&& other) noexcept;
  GuardedMap(const GuardedMap&) = delete;
  GuardedMap& operator=(const GuardedMap&) = delete;

  // Maps `size` bytes (above 0) of `fd` from its start. Returns false when
  // the file cannot be mapped or every guard slot is taken; the object then
  // holds nothing.
  bool map(int fd, std::size_t size);

  std::string_view text() const;
  // True once a page of the mapping was found gone: text() then reads as
  // zeros in part or whole and must not be used for anything that stays.
  bool damaged() const;

 private:
  void release();
  int slot_ = -1;
};

}  // namespace orvin_store
