// The compact record of a later row's files: usual names as numbers with a
// table of tails, the folders once for each run of names in one, other
// texts whole.

#include "conversion/gathering/row_record.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace orvin_data {

std::size_t RowRecord::add_name(std::uint32_t folder, std::string_view name) {
  std::size_t bytes = sizeof(std::uint64_t);
  // The run starts at the index the entry is about to get, so it must be noted before either
  // branch below pushes the key. Paths and deferred entries in between don't end a run.
  if (folder_runs_.empty() || folder_runs_.back().second != folder) {
    folder_runs_.emplace_back(keys_.size(), folder);
    bytes += sizeof(folder_runs_.back());
  }
  if (const auto key = usual_key(name)) {
    keys_.push_back(*key);
    return bytes;
  }
  return bytes + add_other(Kind::name, std::string(name));
}

std::size_t RowRecord::add_path(std::string_view path) {
  return sizeof(std::uint64_t) + add_other(Kind::path, std::string(path));
}

std::size_t RowRecord::add_deferred(std::size_t index) {
  keys_.push_back(static_cast<std::uint64_t>(Kind::deferred) << kind_shift | index);
  return sizeof(std::uint64_t);
}

// Names go through their text because a tail's number holds only in its own record's table. One
// packed in `other` may be kept whole here if this table is full.
std::size_t RowRecord::append(const RowRecord& other, std::uint32_t folders_before,
                              std::size_t deferred_before) {
  std::size_t bytes = 0;
  std::string text;
  for (std::size_t i = 0; i < other.size(); ++i) {
    text.clear();
    switch (other.kind(i)) {
      case Kind::name:
        other.append_text(i, text);
        bytes += add_name(other.folder(i) + folders_before, text);
        break;
      case Kind::path:
        other.append_text(i, text);
        bytes += add_path(text);
        break;
      case Kind::deferred:
        bytes += add_deferred(other.deferred(i) + deferred_before);
        break;
    }
  }
  return bytes;
}

// Entry i must be a name: its run then starts at or before it, so there is a run to step back to.
// With runs (0, 4) and (3, 7), entry 2 gives folder 4 and entry 5 gives 7.
std::uint32_t RowRecord::folder(std::size_t i) const {
  // The last run that starts at or before the entry.
  const auto after = std::upper_bound(folder_runs_.begin(), folder_runs_.end(), i,
                                      [](std::size_t at, const auto& run) { return at < run.first; });
  return std::prev(after)->second;
}

void RowRecord::append_text(std::size_t i, std::string& out) const {
  const std::uint64_t key = keys_[i];
  if (kind(i) != Kind::name || (key & other_bit) != 0) {
    out += others_[static_cast<std::size_t>(key & index_mask)];
    return;
  }
  // Leading zeros included: 17 s and 5 ms come back as "0000000017.005".
  std::uint64_t number = key & number_mask;
  std::array<char, 13> digits{};
  // Filled from the last digit back, always all 13, so small numbers get their zeros.
  for (std::size_t at = digits.size(); at > 0; number /= 10)
    digits[--at] = static_cast<char>('0' + number % 10);
  out.append(digits.data(), 10);
  out += '.';
  out.append(digits.data() + 10, 3);
  out += tails_[static_cast<std::size_t>(key >> tail_shift & tail_mask)];
}

std::size_t RowRecord::add_other(Kind kind, std::string text) {
  const std::size_t bytes = sizeof(std::string) + text.size();
  // The index is the size before the push, the place the text takes next.
  keys_.push_back(static_cast<std::uint64_t>(kind) << kind_shift | other_bit | others_.size());
  others_.push_back(std::move(text));
  return bytes;
}

std::optional<std::uint64_t> RowRecord::usual_key(std::string_view name) {
  // "DDDDDDDDDD.DDD" and a tail of the table (added while there is room).
  constexpr std::size_t digits = 14;  // with the dot
  // A name that ends right after its 14 characters has no tail and is kept whole too.
  if (name.size() <= digits || name[10] != '.') return std::nullopt;
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    if (i == 10) continue;
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    // Thirteen digits stay below 10^13, which fits under the tail's bits (2^44 is about 1.76 *
    // 10^13).
    number = number * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  const std::string_view tail = name.substr(digits);
  std::size_t tail_at = 0;
  while (tail_at < tails_.size() && tails_[tail_at] != tail) ++tail_at;
  if (tail_at == tails_.size()) {
    // A full table still serves the tails it has; only names with a new tail are kept whole.
    if (tails_.size() == max_tails) return std::nullopt;
    tails_.emplace_back(tail);
  }
  // The tail's number is at most 63, so it ends well below other_bit, which stays clear and marks
  // the key as packed.
  return static_cast<std::uint64_t>(Kind::name) << kind_shift | std::uint64_t{tail_at} << tail_shift | number;
}

}  // namespace orvin_data
