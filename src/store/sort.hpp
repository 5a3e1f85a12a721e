#pragma once

// The sort of a row's lines: ascending byte order without repeats, fast in
// the orders a directory walk gathers them. Pure: no file, no output.
//
// Lines are compared as byte strings: the first differing byte decides, taken
// as an unsigned value, and a line that begins a longer one comes first (the
// order of std::string_view's operator<).

#include <string_view>
#include <vector>

namespace orvin_store {

// Sorts `lines` in ascending order and removes repeats: the same lines as
// std::sort then std::unique give (of equal views, any one may stay). Fast
// on lines that differ in their first 8 bytes; in linear time when they
// already ascend or descend, or come in a few ascending runs that seldom
// overlap (the folders of a walk met in creation order). Besides `lines`
// it takes about 32 bytes a line, and 32 more for lines in random order
// (the second array of a radix sort).
void sort_unique(std::vector<std::string_view>& lines);

}  // namespace orvin_store
