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

// How a PatternSet searches, for tests that compare its ways; the results are
// the same.
struct PatternSetOptions {
  // Bounds the joint automaton's memory in bytes (0: the engine's default).
  std::int64_t set_memory = 0;
  // Whether names of printable ASCII may be matched without the engine.
  enum class PlainSearch : std::uint8_t { allowed, never };
  PlainSearch plain_search = PlainSearch::allowed;
};

// Safe to search from several threads at once: after construction the set is
// only read, and the engine's scratch of a search belongs to its thread.
class PatternSet {
 public:
  // Compiles each pattern with the engine's defaults (UTF-8, case-sensitive,
  // searched anywhere in the text). The engine itself never writes to
  // standard error. A pattern that does not compile matches nothing and keeps
  // its failure text "Error create regex template ({pattern}): {reason}".
  // The patterns are searched together by one automaton; where it cannot be
  // built, or runs out of memory on a name, each pattern is searched on its
  // own, with the same result (options.set_memory reaches that fallback).
  //
  // When every pattern that compiled is plain (literal characters and '.'
  // only, with ".*" allowed at either end: ".*data01.orvin01"), a name of
  // printable ASCII alone is matched by comparing bytes, without the engine:
  // on such names '.' is any byte, so the result is the engine's. Other names
  // and other patterns go to the engine, as every name does with
  // PlainSearch::never.
  explicit PatternSet(std::span<const std::string_view> patterns, PatternSetOptions options = {});
  ~PatternSet();
  PatternSet(const PatternSet&) = delete;
  PatternSet& operator=(const PatternSet&) = delete;

  std::size_t size() const { return errors_.size(); }

  // The failure text of pattern `index`, or nullopt when it compiled.
  const std::optional<std::string>& error(std::size_t index) const { return errors_[index]; }

  // True when the patterns are searched by the joint automaton (else each
  // on its own).
  bool searched_together() const;

  // True when printable ASCII names are matched without the engine (see the
  // constructor).
  bool searched_plainly() const;

  // Replaces `matched` by the indices, ascending, of the patterns found
  // anywhere within `name`. Allocates nothing once `matched` and the
  // thread's scratch have grown to the number of patterns.
  void match(std::string_view name, std::vector<std::size_t>& matched) const;

 private:
  struct Engine;
  // A plain pattern as bytes to compare at one position of the name:
  // `bytes[i]` must equal the name's byte unless `any[i]` (a '.').
  struct PlainForm {
    std::size_t index;  // of the pattern
    std::string bytes;
    std::string any;
    std::size_t anchor;  // first byte that is not a '.', or bytes.size()
    // For forms of 8 bytes or more: the first and the last 8 bytes as words,
    // with the bits of the '.' bytes cleared in both value and mask.
    std::uint64_t head_value = 0;
    std::uint64_t head_mask = 0;
    std::uint64_t tail_value = 0;
    std::uint64_t tail_mask = 0;

    void make_words();
    // True when the form stands at `start`, which has bytes.size() bytes.
    bool matches_at(const char* start) const;
  };
  bool match_plainly(std::string_view name, std::vector<std::size_t>& matched) const;

  std::vector<std::optional<std::string>> errors_;
  std::vector<PlainForm> plain_;
  bool plain_usable_ = false;
  std::unique_ptr<Engine> engine_;
};

}  // namespace orvin_data
