#pragma once

// The replay, at a row's turn, of what the walk kept of it without reading:
// its deferred entries (opened only now) and its record (the data files met
// once the read-ahead budget was spent).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/gathering/gathered.hpp"

namespace orvin_data {

// The new lines of row `index`, or its failure, the first in walk order
// (RowFailure): the lines gathered, then the deferred entries before the
// failure the walk found (none once the walk ran short), opened now in walk
// order up to the first that fails, then, when nothing failed, the entries
// recorded after the read-ahead budget was spent, decoded in walk order on
// the workers (no file recorded after a failing one is opened). The texts
// of the lines live in the row's arena.
std::expected<std::vector<std::string_view>, std::string> row_lines(std::size_t index, Run& run,
                                                                    Gathered& gathered);

// Whether row_lines gives the row's lines just as the walk holds them,
// opening and decoding nothing and failing with nothing: entries matched,
// no failure known, nothing deferred, nothing recorded, no walk again.
bool lines_held_whole(const RowState& row);

}  // namespace orvin_data
