#include "store/lines.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "sys/byte_blocks.hpp"
#include "sys/parallel.hpp"

namespace orvin_store {

bool split_lines(std::string_view text, std::vector<std::string_view>& lines) {
  lines.reserve(lines.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  bool joined = true;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return joined;
    }
    std::size_t line_end = end;
    if (line_end > start && text[line_end - 1] == '\r') {
      --line_end;
      joined = false;
    }
    lines.push_back(text.substr(start, line_end - start));
    start = end + 1;
  }
  // Here the text is empty or ends in a line feed.
  return joined && text.empty();
}

bool is_header_line(std::string_view line) {
  if (line.size() == csv_header.size() + 1 && line.back() == '\r') line.remove_suffix(1);
  return line == csv_header;
}

bool is_strictly_ascending(std::span<const std::string_view> lines) {
  return std::adjacent_find(lines.begin(), lines.end(), std::greater_equal<>()) == lines.end();
}

namespace {

// The first 16 bytes of a line as two big-endian numbers, missing bytes as 0.
// Where two lines' keys differ they order the lines as their bytes do; equal
// keys leave it to the whole lines. Data lines differ within their first
// bytes (the seconds), so most comparisons end at the keys. Trivially
// constructible, so that a scratch array of them costs no writes.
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

std::uint64_t big_endian_word(const char* data) {
  std::uint64_t word;
  std::memcpy(&word, data, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
  return word;
}

// The 8 bytes of `text` from `at` on (there are that many) as one number.
std::uint64_t big_endian_word(std::string_view text, std::size_t at) {
  return big_endian_word(text.data() + at);
}

KeyedLine keyed(std::string_view line) {
  if (line.size() >= 16)
    return {big_endian_word(line, 0), big_endian_word(line, 8), line.data(), line.size()};
  std::array<char, 16> bytes{};
  if (!line.empty()) std::memcpy(bytes.data(), line.data(), line.size());
  return {big_endian_word(bytes.data()), big_endian_word(bytes.data() + 8), line.data(), line.size()};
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

bool merge_lines(std::vector<std::string_view>& lines, std::vector<std::string_view>& fresh) {
  if (!is_strictly_ascending(lines)) {
    lines.insert(lines.end(), fresh.begin(), fresh.end());
    sort_unique(lines);
    return false;
  }
  sort_unique(fresh);

  // Keep only the fresh lines that are missing; both lists ascend, so each
  // search starts where the last one ended.
  std::size_t missing = 0;
  auto from = lines.begin();
  for (const std::string_view line : fresh) {
    from = std::lower_bound(from, lines.end(), line);
    if (from == lines.end() || *from != line) fresh[missing++] = line;
  }
  fresh.resize(missing);
  if (missing == 0) return true;

  // Merge from the back, so that no second list is needed; no line of
  // `fresh` equals one of `lines` any more.
  std::size_t old_count = lines.size();
  lines.resize(old_count + missing);
  std::size_t out = lines.size();
  while (missing > 0) {
    if (old_count > 0 && lines[old_count - 1] > fresh[missing - 1]) {
      lines[--out] = lines[--old_count];
    } else {
      lines[--out] = fresh[--missing];
    }
  }
  return false;
}

namespace {

// One stretch of whole lines of a body, merged on its own.
struct Stretch {
  std::size_t begin = 0, end = 0;  // the stretch's text in the body, without the line feed after it
  std::size_t fresh_begin = 0, fresh_end = 0;  // the fresh lines that go into it
  std::vector<std::string_view> runs;
  std::size_t inserted = 0;  // fresh lines it did not hold
  bool ok = true;            // its lines have the form, and ascend
};

// The first 16 bytes of a line as one big-endian number, the bytes past its
// end as 0 (as KeyedLine). Different keys order two lines as their bytes do;
// equal keys leave it to the whole lines.
__extension__ using LineKey = unsigned __int128;

// The key of the `length` bytes at `data`, of which `readable` (at least
// `length`) may be read: a line inside a larger text is read in two loads.
LineKey key_of(const char* data, std::size_t length, std::size_t readable) {
  LineKey key = 0;
  if (readable >= 16) {
    key = LineKey{big_endian_word(data)} << 64 | big_endian_word(data + 8);
  } else {
    std::array<char, 16> bytes{};
    if (readable > 0) std::memcpy(bytes.data(), data, readable);
    key = LineKey{big_endian_word(bytes.data())} << 64 | big_endian_word(bytes.data() + 8);
  }
  // Only the line's own bytes count.
  if (length < 16) key = length == 0 ? 0 : key & ~(~LineKey{0} >> (8 * length));
  return key;
}

LineKey key_of(std::string_view line) {
  return key_of(line.data(), line.size(), line.size());
}

std::strong_ordering compare_keyed(LineKey a_key, std::string_view a, LineKey b_key, std::string_view b) {
  if (a_key != b_key) return a_key <=> b_key;
  return a <=> b;
}

// The fresh lines of a stretch still to place, and where the current run of
// body lines starts. Placing is rare beside the lines passed over, and is
// kept out of their loop.
class FreshPlacer {
 public:
  FreshPlacer(std::string_view body, std::span<const std::string_view> fresh, Stretch& stretch)
      : body_(body), fresh_(fresh), stretch_(stretch), next_(stretch.fresh_begin), run_start_(stretch.begin) {
    next_key = key_at(next_);
  }

  // The key of the next fresh line; the greatest key once none is left, so
  // that one comparison tells most lines that no fresh line goes before
  // them.
  LineKey next_key = 0;

  // For a body line from `start` with next_key <= its key: the fresh lines
  // that sort before it go in front of it, where a new run starts; one equal
  // to it is passed over.
  [[gnu::noinline]] void place(LineKey key, std::string_view line, std::size_t start) {
    if (next_ == stretch_.fresh_end) return;
    auto order = compare_keyed(next_key, fresh_[next_], key, line);
    if (order < 0) {
      if (start > run_start_) stretch_.runs.push_back(body_.substr(run_start_, start - 1 - run_start_));
      const std::size_t from = next_;
      while (order < 0) {
        stretch_.runs.push_back(fresh_[next_]);
        next_key = key_at(++next_);
        if (next_ == stretch_.fresh_end) break;
        order = compare_keyed(next_key, fresh_[next_], key, line);
      }
      stretch_.inserted += next_ - from;
      run_start_ = start;
    }
    if (next_ < stretch_.fresh_end && order == 0) next_key = key_at(++next_);
  }

  // The last run, up to `end`, and the fresh lines after it.
  void finish(std::size_t end) {
    stretch_.runs.push_back(body_.substr(run_start_, end - run_start_));
    stretch_.inserted += stretch_.fresh_end - next_;
    stretch_.runs.insert(stretch_.runs.end(), fresh_.begin() + static_cast<std::ptrdiff_t>(next_),
                         fresh_.begin() + static_cast<std::ptrdiff_t>(stretch_.fresh_end));
  }

 private:
  LineKey key_at(std::size_t i) const { return i < stretch_.fresh_end ? key_of(fresh_[i]) : ~LineKey{0}; }

  std::string_view body_;
  std::span<const std::string_view> fresh_;
  Stretch& stretch_;
  std::size_t next_;  // the first fresh line not yet placed
  std::size_t run_start_;
};

// Checks the form of the stretch's lines and places its fresh lines: each
// line must be greater than the one before and may not end in a CR before a
// line feed; the fresh lines that sort before it are new lines to put in
// front of it, one equal to it is already stored. The fresh lines that sort
// after its last line follow it. The line feeds are found a block of 64
// bytes at a time, and neighbouring lines are told apart by their keys.
//   body "10;a\n12;c", fresh {"11;b", "12;c", "13;d"}
//   runs {"10;a", "11;b", "12;c", "13;d"}
template <class Blocks>
void merge_stretch_with(std::string_view body, std::span<const std::string_view> fresh, Stretch& stretch) {
  const char* const data = body.data();
  const std::size_t body_size = body.size();
  const std::size_t stretch_begin = stretch.begin;
  const std::size_t stretch_end = stretch.end;
  FreshPlacer placer(body, fresh, stretch);
  std::string_view previous;
  LineKey previous_key = 0;
  std::size_t start = stretch_begin;

  // The line from `start` to `end`, a line feed or the end of the body;
  // false when it breaks the form.
  const auto take = [&](std::size_t end, bool before_feed) {
    const std::string_view line(data + start, end - start);
    if (before_feed && end > start && data[end - 1] == '\r') return false;
    const LineKey key = key_of(line.data(), line.size(), body_size - start);
    // The keys tell nearly every pair; the stretch's first line has no line
    // before it (its previous key 0 sends only a line with key 0 this way).
    if (!(previous_key < key)) {
      if (start != stretch_begin && (key < previous_key || !(previous < line))) return false;
    }
    if (placer.next_key <= key) placer.place(key, line, start);
    previous = line;
    previous_key = key;
    return true;
  };
  // The line feeds of `feeds`, bit k for the byte at `block` + k.
  const auto take_feeds = [&](std::size_t block, std::uint64_t feeds) {
    while (feeds != 0) {
      const std::size_t feed = block + static_cast<std::size_t>(std::countr_zero(feeds));
      feeds &= feeds - 1;
      if (!take(feed, true)) return false;
      start = feed + 1;
    }
    return true;
  };

  std::size_t block = stretch_begin;
  for (; stretch_end - block > orvin_sys::block_size; block += orvin_sys::block_size) {
    if (!take_feeds(block, Blocks::line_feeds(data + block))) {
      stretch.ok = false;
      return;
    }
  }
  // The last block, short or whole; the line feed at the stretch's end (if
  // any) is not its own.
  if (block < stretch_end) {
    std::uint64_t feeds = 0;
    if (body_size - block >= orvin_sys::block_size) {
      feeds = Blocks::line_feeds(data + block);
    } else {
      char tail[orvin_sys::block_size];
      orvin_sys::copy_tail_block(data + block, body_size - block, tail);
      feeds = Blocks::line_feeds(tail);
    }
    const std::size_t left = stretch_end - block;
    if (left < orvin_sys::block_size) feeds &= (std::uint64_t{1} << left) - 1;
    if (!take_feeds(block, feeds)) {
      stretch.ok = false;
      return;
    }
  }
  if (!take(stretch_end, stretch_end < body_size)) {
    stretch.ok = false;
    return;
  }
  placer.finish(stretch_end);
}

#if ORVIN_BLOCKS_X86
ORVIN_AVX2_FUNCTION void merge_stretch_avx2(std::string_view body, std::span<const std::string_view> fresh,
                                            Stretch& stretch) {
  merge_stretch_with<orvin_sys::Avx2Blocks>(body, fresh, stretch);
}
#endif

void merge_stretch(std::string_view body, std::span<const std::string_view> fresh, Stretch& stretch) {
#if ORVIN_BLOCKS_X86
  if (orvin_sys::block_kind() == orvin_sys::BlockKind::avx2) return merge_stretch_avx2(body, fresh, stretch);
  merge_stretch_with<orvin_sys::Sse2Blocks>(body, fresh, stretch);
#else
  merge_stretch_with<orvin_sys::WordBlocks>(body, fresh, stretch);
#endif
}

std::string_view first_line_at(std::string_view body, std::size_t start) {
  return body.substr(start, body.find('\n', start) - start);
}

std::string_view last_line_before(std::string_view body, std::size_t end) {
  const std::size_t newline = end == 0 ? std::string_view::npos : body.rfind('\n', end - 1);
  const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
  return body.substr(start, end - start);
}

}  // namespace

std::optional<MergedBody> merge_into_text(std::string_view text, std::span<const std::string_view> fresh,
                                          std::size_t parts) {
  MergedBody merged;
  // An empty file (a new store) has no lines, and gets its header.
  if (text.empty() || text == csv_header) {
    merged.runs.assign(fresh.begin(), fresh.end());
    merged.unchanged = !text.empty() && fresh.empty();
    return merged;
  }
  if (!text.starts_with(csv_header)) return std::nullopt;
  // "header\n" ends in a line feed, and a body must not either.
  if (text[csv_header.size()] != '\n' || text.size() == csv_header.size() + 1 || text.back() == '\n')
    return std::nullopt;
  const std::string_view body = text.substr(csv_header.size() + 1);

  // The body is cut into stretches of whole lines, checked and merged side
  // by side; each fresh line goes to the last stretch whose first line is
  // not greater than it (the first stretch takes the ones before them all).
  // Joining the stretches' runs gives what one pass over the body gives,
  // once the line on each side of every cut is known to ascend.
  const std::vector<std::size_t> starts = line_stretch_starts(body, parts);
  std::vector<Stretch> stretches(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    Stretch& stretch = stretches[i];
    stretch.begin = starts[i];
    stretch.end = i + 1 < starts.size() ? starts[i + 1] - 1 : body.size();
    stretch.fresh_begin = i == 0 ? 0 : stretches[i - 1].fresh_end;
    stretch.fresh_end = fresh.size();
    if (i + 1 < starts.size()) {
      const std::string_view next_first = first_line_at(body, starts[i + 1]);
      stretch.fresh_end = static_cast<std::size_t>(
          std::lower_bound(fresh.begin() + static_cast<std::ptrdiff_t>(stretch.fresh_begin), fresh.end(),
                           next_first) -
          fresh.begin());
      if (!(last_line_before(body, stretch.end) < next_first)) return std::nullopt;
    }
  }
  orvin_sys::run_parts(stretches.size(), [&](std::size_t i) { merge_stretch(body, fresh, stretches[i]); });

  std::size_t inserted = 0;
  std::size_t run_count = 0;
  for (const Stretch& stretch : stretches) {
    if (!stretch.ok) return std::nullopt;
    inserted += stretch.inserted;
    run_count += stretch.runs.size();
  }
  if (stretches.size() == 1) {
    merged.runs = std::move(stretches.front().runs);
  } else {
    merged.runs.reserve(run_count);
    for (const Stretch& stretch : stretches)
      merged.runs.insert(merged.runs.end(), stretch.runs.begin(), stretch.runs.end());
  }
  merged.unchanged = inserted == 0;
  return merged;
}

MergedBody merge_row(std::string_view text, std::vector<std::string_view>& fresh) {
  sort_unique(fresh);
  if (auto merged = merge_into_text(text, fresh, orvin_sys::part_count(text.size())))
    return std::move(*merged);
  MergedBody merged;
  const bool joined = split_lines(text, merged.runs);
  const bool exact_header = !merged.runs.empty() && merged.runs.front() == csv_header;
  if (!merged.runs.empty() && is_header_line(merged.runs.front())) merged.runs.erase(merged.runs.begin());
  const bool same_lines = merge_lines(merged.runs, fresh);
  merged.unchanged = joined && exact_header && same_lines;
  return merged;
}

std::vector<std::size_t> line_stretch_starts(std::string_view text, std::size_t parts) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 1; i < parts; ++i) {
    const std::size_t aim = std::max(starts.back(), text.size() / parts * i);
    const std::size_t newline = text.find('\n', aim);
    if (newline == std::string_view::npos || newline + 1 >= text.size()) break;
    if (newline + 1 > starts.back()) starts.push_back(newline + 1);
  }
  return starts;
}

}  // namespace orvin_store
