#pragma once

// Lines kept back to back in chunks: a line's text never moves once it is
// added, so views of it stay valid as long as the arena (or the one that
// absorbed it) lives.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace orvin_data {

class LineArena {
 public:
  // Copies `line` into the arena and returns the view of the copy.
  std::string_view add(std::string_view line) {
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < line.size()) {
      // Small at first: a walk shared between threads keeps an arena for
      // each row of each piece of the tree, most of them holding few lines.
      next_chunk_ = std::min(next_chunk_ * 2, max_chunk_bytes);
      chunks_.emplace_back().reserve(std::max(next_chunk_, line.size()));
    }
    std::string& chunk = chunks_.back();
    const std::size_t at = chunk.size();
    chunk.append(line);
    return std::string_view(chunk).substr(at);
  }

  // Takes over the chunks of `other`: the views into them stay valid, and
  // `other` is left empty.
  void absorb(LineArena& other) {
    // A chunk's buffer is never the string's own small buffer (chunks are
    // reserved far larger), so moving the string keeps the text in place.
    for (std::string& chunk : other.chunks_) chunks_.push_front(std::move(chunk));
    other.chunks_.clear();
  }

 private:
  static constexpr std::size_t first_chunk_bytes = std::size_t{8} << 10;
  static constexpr std::size_t max_chunk_bytes = std::size_t{1} << 20;
  std::size_t next_chunk_ = first_chunk_bytes / 2;
  std::deque<std::string> chunks_;
};

}  // namespace orvin_data
