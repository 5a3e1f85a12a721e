#pragma once

// The line algebra of the CSV store: splitting a file's text into lines,
// sorting, merging new lines in, and the choice between the fast one-pass
// merge into a file's own text and the general split-and-sort. Pure: no file,
// no output; the only side effect is the threads of the stretch-parallel
// merge.
//
// Lines are compared as byte strings: the first differing byte decides, taken
// as an unsigned value, and a line that begins a longer one comes first (the
// order of std::string_view's operator<).

#include <cstddef>
#include <optional>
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

// Sorts `lines` in ascending order and removes repeats: the same lines as
// std::sort then std::unique give (of equal views, any one may stay). Fast
// on lines that differ in their first 8 bytes; in linear time when they
// already ascend or descend, or come in a few ascending runs that seldom
// overlap (the folders of a walk met in creation order). Besides `lines`
// it takes about 32 bytes a line, and 32 more for lines in random order
// (the second array of a radix sort).
void sort_unique(std::vector<std::string_view>& lines);

// Merges `fresh` into `lines`: afterwards `lines` holds every distinct line of
// both, once each, in ascending order -- what std::sort then std::unique give
// on the two lists put together. When `lines` is already strictly ascending
// only `fresh` is sorted and its missing lines are merged in; otherwise the
// whole list is sorted. `fresh` is left in an unspecified order. Returns true
// when `lines` came out exactly as it went in (already strictly ascending and
// every fresh line already present).
bool merge_lines(std::vector<std::string_view>& lines, std::vector<std::string_view>& fresh);

// The merged body of a CSV file as runs of whole lines: joined by single line
// feeds they give every line after the header. A run is a single line, or a
// long stretch of a file's own text that holds many lines.
struct MergedBody {
  std::vector<std::string_view> runs;
  bool unchanged = false;  // the file's text would come out byte for byte the same
};

// The fast merge for a file as this program writes it: `text` is empty (a new
// file), csv_header alone, or csv_header, a line feed and lines that are
// strictly ascending, with no CR before a line feed and no line feed at the
// end. In one pass over `text` it checks that form and finds where each line
// of `fresh` (sorted, no repeats) goes; lines already present are left out.
// The runs point into `text` and `fresh`. Returns nothing when `text` has
// another form: then the caller splits, sorts and merges the lines itself.
// With `parts` above 1 the pass is split into up to that many stretches of
// lines, run side by side; the result is the same (only the cut of the runs
// may differ).
std::optional<MergedBody> merge_into_text(std::string_view text, std::span<const std::string_view> fresh,
                                          std::size_t parts = 1);

// One row's merge: the lines of the CSV file's `text` (all but a first line
// that is the header: any other first line is a stored data line) with the
// new lines `fresh`, sorted, without repeats. Takes the fast merge where
// `text` has the form this program writes, split over the processors for a
// large text, else splits and sorts. `fresh` is sorted and made unique here
// and left in an unspecified order; the runs point into `text` and `fresh`.
MergedBody merge_row(std::string_view text, std::vector<std::string_view>& fresh);

// Cuts `text` into at most `parts` stretches of whole lines, of about equal
// size: the stretches' start offsets, the first 0, each other just after a
// line feed. Fewer stretches come back when the text has too few lines.
//   "a\nb\nc\nd", 2 -> {0, 4}   ("a\nb\n" and "c\nd")
std::vector<std::size_t> line_stretch_starts(std::string_view text, std::size_t parts);

}  // namespace orvin_store
