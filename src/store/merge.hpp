#pragma once

// The merge of a row's new lines into the lines of its CSV file: the general
// merge of two lists, the fast one-pass merge into a file's own text (split
// into stretches run side by side for a large text), and `merge_row`, the
// choice between them. Pure: no file, no output; the only side effect is the
// threads of the stretches.
//
// Lines are compared as byte strings, as store/lines.hpp says.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "store/lines.hpp"

namespace orvin_store {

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

// merge_row's fast half: the merge where `text` has the form this program
// writes (see merge_into_text), with `fresh` sorted and made unique first;
// nothing for any other form, which needs the lines split and sorted (about
// 16 bytes a stored line more), with `fresh` left sorted and unique.
std::optional<MergedBody> merge_row_fast(std::string_view text, std::vector<std::string_view>& fresh);

}  // namespace orvin_store
