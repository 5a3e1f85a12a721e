// The sort of a row's lines (sort_unique): the lines keyed by their first 16
// bytes, cut into the ascending runs a walk gathers and merged through a
// small heap, or, in random order, a radix sort of the keys' first 8 bytes
// (or std::sort, for few lines or very many).

#include "store/sort.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "store/line_key.hpp"

namespace orvin_store {

namespace {

// A line with its key (key_of), kept as its two words: the radix sort reads
// the first alone, and most comparisons end at it (the key kept whole and
// compared whole takes std::sort 1.8 times the instructions on data lines in
// random order). Trivially constructible, so that a scratch array of them
// costs no writes.
struct KeyedLine {
  std::uint64_t high;
  std::uint64_t low;
  const char* data;
  std::size_t size;

  std::string_view line() const { return {data, size}; }

  friend bool operator<(const KeyedLine& a, const KeyedLine& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return a.line() < b.line();
  }
  friend bool operator==(const KeyedLine& a, const KeyedLine& b) {
    return a.high == b.high && a.low == b.low && a.line() == b.line();
  }
};

KeyedLine keyed(std::string_view line) {
  const LineKey key = key_of(line);
  return {high_word(key), low_word(key), line.data(), line.size()};
}

// Writes the lines of ascending keys over `lines` from its start, each
// distinct line once; `lines` is cut to them by finish(). A line is told
// from the one before by their keys, mostly without reading its bytes.
class UniqueLines {
 public:
  explicit UniqueLines(std::vector<std::string_view>& lines) : lines_(lines) {}

  void add(const KeyedLine& key) {
    if (last_ != nullptr && *last_ == key) return;
    lines_[count_++] = key.line();
    last_ = &key;
  }
  void add(const KeyedLine* begin, const KeyedLine* end) {
    for (; begin != end; ++begin) add(*begin);
  }
  void finish() { lines_.resize(count_); }

 private:
  std::vector<std::string_view>& lines_;
  std::size_t count_ = 0;
  const KeyedLine* last_ = nullptr;
};

// The keys still to take from one ascending run.
struct Run {
  const KeyedLine* next;
  const KeyedLine* end;
};

// Cuts `keys` into ascending runs (repeats allowed): a stretch that
// descends is reversed in place first, which leaves equal keys (equal
// lines) next to each other. Returns false, with `keys` in some order of
// the same lines, as soon as there are more than `max_runs`.
bool find_runs(std::span<KeyedLine> keys, std::size_t max_runs, std::vector<Run>& runs) {
  KeyedLine* const end = keys.data() + keys.size();
  KeyedLine* start = keys.data();
  while (start != end) {
    KeyedLine* stop = start + 1;
    if (stop != end && *stop < *start) {
      while (stop != end && !(stop[-1] < *stop)) ++stop;
      std::reverse(start, stop);
    } else {
      while (stop != end && !(*stop < stop[-1])) ++stop;
    }
    if (runs.size() == max_runs) return false;
    runs.push_back({start, stop});
    start = stop;
  }
  return true;
}

// Merges the runs into `lines` (see UniqueLines), smallest first. Sorted by
// first key the runs form a min-heap by their next key; the run on top
// hands over keys for as long as they do not pass the smallest next key of
// the others. Runs that do not overlap, as the folders of a walk met in
// creation order give, are so taken whole after one look at the heap each.
// Runs that interleave cost about two comparisons a level of the heap each
// time the top run changes; past `max_changes` changes the merge stops and
// returns false (the keys are left as they were, `lines` half written).
bool merge_runs(std::vector<Run>& heap, std::size_t max_changes, std::vector<std::string_view>& lines) {
  const auto after = [](const Run& a, const Run& b) { return *b.next < *a.next; };
  std::sort(heap.begin(), heap.end(), [](const Run& a, const Run& b) { return *a.next < *b.next; });
  UniqueLines out(lines);
  for (std::size_t changes = 0; heap.size() > 1; ++changes) {
    if (changes == max_changes) return false;
    Run& top = heap.front();
    const Run& rival = heap.size() > 2 && after(heap[1], heap[2]) ? heap[2] : heap[1];
    for (;;) {
      out.add(*top.next);
      ++top.next;
      if (top.next == top.end || *rival.next < *top.next) break;
    }
    if (top.next == top.end) {
      top = heap.back();
      heap.pop_back();
    }
    // Sift the top run down to its place.
    std::size_t at = 0;
    for (;;) {
      std::size_t child = 2 * at + 1;
      if (child >= heap.size()) break;
      if (child + 1 < heap.size() && after(heap[child], heap[child + 1])) ++child;
      if (!after(heap[at], heap[child])) break;
      std::swap(heap[at], heap[child]);
      at = child;
    }
  }
  if (!heap.empty()) out.add(heap.front().next, heap.front().end);
  out.finish();
  return true;
}

// Sorts `keys` by their high word with a least-significant-digit radix
// sort over its bytes, between `keys` and `scratch` (of the same size);
// bytes that all keys share take no pass. Returns where the result is.
KeyedLine* radix_sort_high(std::span<KeyedLine> keys, KeyedLine* scratch) {
  const std::size_t count = keys.size();
  std::array<std::array<std::size_t, 256>, 8> counts{};
  for (const KeyedLine& key : keys) {
    for (std::size_t byte = 0; byte < 8; ++byte) ++counts[byte][(key.high >> (8 * byte)) & 0xff];
  }
  KeyedLine* from = keys.data();
  KeyedLine* to = scratch;
  for (std::size_t byte = 0; byte < 8; ++byte) {
    std::array<std::size_t, 256>& starts = counts[byte];
    const unsigned shift = static_cast<unsigned>(8 * byte);
    if (starts[(from->high >> shift) & 0xff] == count) continue;
    std::size_t start = 0;
    for (std::size_t& bucket : starts) start += std::exchange(bucket, start);
    for (const KeyedLine* key = from; key != from + count; ++key)
      to[starts[(key->high >> shift) & 0xff]++] = *key;
    std::swap(from, to);
  }
  return from;
}

// Fewer lines than this, in too many runs to merge, are sorted by
// comparison alone: on data lines in random order the radix sort is as fast
// at 512 and 1024 lines, and 1.5 times faster from 2048.
constexpr std::size_t radix_min_lines = 1024;
// More lines than this are sorted by comparison too: the radix sort's
// scratch (32 bytes a line) would come on top of the row's keys and lines
// at the run's peak of memory (a million files: 5 MiB more), to save some
// milliseconds of a run of seconds.
constexpr std::size_t radix_max_lines = std::size_t{64} << 10;

}  // namespace

void sort_unique(std::vector<std::string_view>& lines) {
  const std::size_t count = lines.size();
  std::vector<KeyedLine> keys;
  keys.reserve(count);
  for (const std::string_view line : lines) keys.push_back(keyed(line));

  // The walk meets files mostly in creation order, so the lines come in a
  // few ascending runs (one per folder), or in random order. A merge that
  // changes runs more often than once in 32 lines is given up for the radix
  // sort: on data lines dealt in turn to 16 runs the whole merge takes 0.7
  // times as long as the radix sort, to 32 runs 1.4 times, to 4,250 runs 4
  // times; given up, it adds about a tenth.
  std::vector<Run> runs;
  if (find_runs(keys, std::max<std::size_t>(1, count / 32), runs) && merge_runs(runs, count / 32 + 1, lines))
    return;
  UniqueLines out(lines);
  if (count < radix_min_lines || count > radix_max_lines) {
    std::sort(keys.begin(), keys.end());
    out.add(keys.data(), keys.data() + count);
  } else {
    // Random order: the radix sort orders by the first 8 bytes, which tell
    // data lines apart but for the last two digits of their seconds; the
    // few lines that share them are then sorted whole.
    const auto scratch = std::make_unique_for_overwrite<KeyedLine[]>(count);
    KeyedLine* const sorted = radix_sort_high(keys, scratch.get());
    for (std::size_t begin = 0; begin < count;) {
      std::size_t end = begin + 1;
      while (end < count && sorted[end].high == sorted[begin].high) ++end;
      if (end - begin > 1) std::sort(sorted + begin, sorted + end);
      out.add(sorted + begin, sorted + end);
      begin = end;
    }
  }
  out.finish();
}

}  // namespace orvin_store
