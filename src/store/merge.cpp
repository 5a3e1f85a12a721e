// The merge of a row's new lines: merge_lines for two lists, and the
// one-pass merge into a file's own text (merge_into_text), which checks the
// form of the text while it finds where each new line goes, one stretch of
// lines a thread; merge_row chooses between them.

#include "store/merge.hpp"

#include <algorithm>
#include <bit>
#include <compare>
#include <cstdint>
#include <utility>

#include "store/line_key.hpp"
#include "store/sort.hpp"
#include "sys/byte_blocks.hpp"
#include "sys/parallel.hpp"

namespace orvin_store {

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

std::optional<MergedBody> merge_row_fast(std::string_view text, std::vector<std::string_view>& fresh) {
  sort_unique(fresh);
  return merge_into_text(text, fresh, orvin_sys::part_count(text.size()));
}

MergedBody merge_row(std::string_view text, std::vector<std::string_view>& fresh) {
  if (auto merged = merge_row_fast(text, fresh)) return std::move(*merged);
  MergedBody merged;
  const bool joined = split_lines(text, merged.runs);
  const bool exact_header = !merged.runs.empty() && merged.runs.front() == csv_header;
  if (!merged.runs.empty() && is_header_line(merged.runs.front())) merged.runs.erase(merged.runs.begin());
  const bool same_lines = merge_lines(merged.runs, fresh);
  merged.unchanged = joined && exact_header && same_lines;
  return merged;
}

}  // namespace orvin_store
