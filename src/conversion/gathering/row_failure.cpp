// The rule that decides which of a row's failures it reports: the place of
// each kind in walk order, and the choice of the earlier of two.

#include "conversion/gathering/row_failure.hpp"

#include <limits>

#include "sys/io_text.hpp"

namespace orvin_data {

RowFailure RowFailure::of_shortage(std::size_t before, int errnum) {
  return RowFailure(Kind::shortage, before, orvin_sys::io_error_text(errnum));
}

std::uint64_t RowFailure::order() const {
  constexpr std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  switch (kind_) {
    case Kind::none:
      return last;
    case Kind::recorded:
      return last - 1;
    case Kind::queued:
      return 2 * std::uint64_t{before_} + 1;
    case Kind::deferred:
    case Kind::shortage:
      break;
  }
  return 2 * std::uint64_t{before_};
}

void RowFailure::keep_earlier(RowFailure&& other) {
  if (other.order() < order()) *this = std::move(other);
}

bool RowFailure::lets_open_deferred(std::size_t before) const {
  // An entry deferred with as many files queued as when the walk ran short
  // was met before it: the walk that met it had not ended yet.
  if (kind_ == Kind::shortage) return 2 * std::uint64_t{before} <= order();
  return 2 * std::uint64_t{before} < order();
}

}  // namespace orvin_data
