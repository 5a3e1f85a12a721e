#pragma once

// What a sort, merge or store of lines should give, made the plain way: the
// lines in byte order without repeats, the reference the store's own passes
// are checked against.

#include <algorithm>
#include <string_view>
#include <vector>

namespace orvin_test {

using Lines = std::vector<std::string_view>;

inline Lines sorted_unique(Lines all) {
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

}  // namespace orvin_test
