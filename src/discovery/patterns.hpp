#pragma once

// The file-name patterns of the channel rows, compiled once and searched
// together, so that one walk serves every row.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvin_data {

class PatternSet {
 public:
  // Compiles each pattern with the engine's defaults (UTF-8, case-sensitive,
  // searched anywhere in the text). The engine itself never writes to
  // standard error. A pattern that does not compile matches nothing and keeps
  // its failure text "Error create regex template ({pattern}): {reason}".
  // The patterns are searched together by one automaton; where it cannot be
  // built, or runs out of memory on a name, each pattern is searched on its
  // own, with the same result. `set_memory` bounds the joint automaton's
  // memory in bytes (0: the engine's default), for tests of that fallback.
  explicit PatternSet(std::span<const std::string_view> patterns, std::int64_t set_memory = 0);
  ~PatternSet();
  PatternSet(const PatternSet&) = delete;
  PatternSet& operator=(const PatternSet&) = delete;

  std::size_t size() const { return errors_.size(); }

  // The failure text of pattern `index`, or nullopt when it compiled.
  const std::optional<std::string>& error(std::size_t index) const { return errors_[index]; }

  // True when the patterns are searched by the joint automaton (else each
  // on its own).
  bool searched_together() const;

  // Replaces `matched` by the indices, ascending, of the patterns found
  // anywhere within `name`.
  void match(std::string_view name, std::vector<std::size_t>& matched) const;

 private:
  struct Engine;
  std::vector<std::optional<std::string>> errors_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace orvin_data
