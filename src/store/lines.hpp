#pragma once

// The line algebra of the CSV store that the sort, the merge and the file
// side share: the header, splitting a file's text into lines, the check that
// lines ascend, and the cut of a text into stretches of whole lines. Pure: no
// file, no output. The sort is store/sort.hpp, the merge store/merge.hpp.
//
// Lines are compared as byte strings: the first differing byte decides, taken
// as an unsigned value, and a line that begins a longer one comes first (the
// order of std::string_view's operator<).

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace orvin_store {

inline constexpr std::string_view csv_header = "timestamp_sec;timestamp;ch1;ch2;ch3;ch4;ch5;ch6";

// Appends the lines of `text` to `lines`, as views into `text`: a line ends at
// a line feed, and a carriage return directly before that line feed is
// dropped with it; any other carriage return stays in its line. A last line
// without a line feed counts, a line feed at the very end makes no empty last
// line, empty lines in between are empty views; "" gives no line.
// Returns true when `text` is exactly its lines joined by single line feeds
// (no CR LF line end, no line feed at the end).
bool split_lines(std::string_view text, std::vector<std::string_view>& lines);

// True for the header line as read: csv_header, alone or followed by one CR.
bool is_header_line(std::string_view line);

// True when every line is less than the next one (sorted, no repeats).
bool is_strictly_ascending(std::span<const std::string_view> lines);

// Cuts `text` into at most `parts` stretches of whole lines, of about equal
// size: the stretches' start offsets, the first 0, each other just after a
// line feed. Fewer stretches come back when the text has too few lines.
//   "a\nb\nc\nd", 2 -> {0, 4}   ("a\nb\n" and "c\nd")
std::vector<std::size_t> line_stretch_starts(std::string_view text, std::size_t parts);

}  // namespace orvin_store
