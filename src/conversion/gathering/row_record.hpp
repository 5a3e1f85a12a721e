#pragma once

// The data files of a later row that a walk met once its read-ahead budget
// was spent, kept in walk order and small, so that the files are read at the
// row's turn instead of the tree being walked again.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvin_data {

// A name of the usual form costs 8 bytes: "1700000000.005.xxxdata02.orvin01"
// is kept as the number 1700000000005 and the number of its tail
// ".xxxdata02.orvin01" in a small table of tails; its folder is kept once
// for each run of entries in the same folder. Any other name (other
// characters where the digits and the first dot are, or a tail past the
// table's 64) is kept whole, and so is a path opened by its whole text.
class RowRecord {
 public:
  enum class Kind : std::uint8_t {
    name,      // a name in a folder, given by the folder's number
    path,      // a path text opened by itself
    deferred,  // an entry kept elsewhere, by its number there
  };

  // Each adds one entry at the end and returns the bytes it takes.
  std::size_t add_name(std::uint32_t folder, std::string_view name);
  std::size_t add_path(std::string_view path);
  std::size_t add_deferred(std::size_t index);
  // Adds every entry of `other` in its order, its folders' numbers raised
  // by `folders_before` and its deferred entries' by `deferred_before` (for
  // records of pieces of one walk, joined in walk order).
  std::size_t append(const RowRecord& other, std::uint32_t folders_before, std::size_t deferred_before);

  std::size_t size() const { return keys_.size(); }
  Kind kind(std::size_t i) const { return static_cast<Kind>(keys_[i] >> kind_shift); }
  // The folder given with entry i, of Kind::name.
  std::uint32_t folder(std::size_t i) const;
  // The index given with entry i, of Kind::deferred.
  std::size_t deferred(std::size_t i) const { return static_cast<std::size_t>(keys_[i] & index_mask); }
  // Appends to `out` the name (Kind::name) or the path text (Kind::path)
  // given with entry i, byte for byte.
  void append_text(std::size_t i, std::string& out) const;

 private:
  // A key: the kind in the top two bits; then, for a usual name, the
  // tail's number and the 13 digits as one number, else (other_bit set, or
  // a deferred entry) an index.
  static constexpr unsigned kind_shift = 62;
  static constexpr std::uint64_t other_bit = std::uint64_t{1} << 61;
  static constexpr std::uint64_t index_mask = (std::uint64_t{1} << 61) - 1;
  static constexpr unsigned tail_shift = 44;
  static constexpr std::uint64_t tail_mask = (std::uint64_t{1} << 16) - 1;
  static constexpr std::uint64_t number_mask = (std::uint64_t{1} << tail_shift) - 1;
  static constexpr std::size_t max_tails = 64;

  std::size_t add_other(Kind kind, std::string text);
  std::optional<std::uint64_t> usual_key(std::string_view name);

  // In blocks: a record grows without copying itself, and has little room
  // to spare.
  std::deque<std::uint64_t> keys_;
  // (first entry, folder) for each run of names in one folder.
  std::vector<std::pair<std::size_t, std::uint32_t>> folder_runs_;
  std::vector<std::string> others_;
  std::vector<std::string> tails_;
};

}  // namespace orvin_data
