// The shared line algebra: the split of a file's text into lines, the
// header and ascending checks, and the cut of a text into stretches.

#include "store/lines.hpp"

#include <algorithm>
#include <functional>

namespace orvin_store {

bool split_lines(std::string_view text, std::vector<std::string_view>& lines) {
  lines.reserve(lines.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  bool joined = true;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return joined;
    }
    std::size_t line_end = end;
    if (line_end > start && text[line_end - 1] == '\r') {
      --line_end;
      joined = false;
    }
    lines.push_back(text.substr(start, line_end - start));
    start = end + 1;
  }
  // Here the text is empty or ends in a line feed.
  return joined && text.empty();
}

bool is_header_line(std::string_view line) {
  if (line.size() == csv_header.size() + 1 && line.back() == '\r') line.remove_suffix(1);
  return line == csv_header;
}

bool is_strictly_ascending(std::span<const std::string_view> lines) {
  return std::adjacent_find(lines.begin(), lines.end(), std::greater_equal<>()) == lines.end();
}

std::vector<std::size_t> line_stretch_starts(std::string_view text, std::size_t parts) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 1; i < parts; ++i) {
    const std::size_t aim = std::max(starts.back(), text.size() / parts * i);
    const std::size_t newline = text.find('\n', aim);
    if (newline == std::string_view::npos || newline + 1 >= text.size()) break;
    if (newline + 1 > starts.back()) starts.push_back(newline + 1);
  }
  return starts;
}

}  // namespace orvin_store
