// The sort of a row's lines: byte order without repeats, whichever way the
// lines come (the orders of a walk, random order, keys that tie).

#include "store/sort.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/sorted_lines.hpp"

namespace {

using orvin_test::Lines;
using orvin_test::sorted_unique;

// Lines that share their first 16 bytes, end inside them, or hold bytes
// above 0x7f and NULs: the sort must still be byte order.
TEST(SortUnique, AgreesWithSortAndUnique) {
  std::mt19937 random(777);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> pool;
    for (auto n = random() % 40; n > 0; --n) {
      std::string line(static_cast<std::size_t>(random() % 24), 'x');
      for (char& c : line) c = static_cast<char>("0017;\x80\xff"[random() % 7]);
      pool.push_back(std::move(line));
    }
    Lines lines(pool.begin(), pool.end());
    for (std::size_t i = 0; i < pool.size() / 2; ++i) lines.push_back(pool[random() % pool.size()]);
    const Lines expected = sorted_unique(lines);
    orvin_store::sort_unique(lines);
    ASSERT_EQ(lines, expected) << round;
  }
}

// Inputs in the orders a directory walk gathers a row's lines, large enough
// that each way of sorting is taken: one run as it is, a few runs merged,
// runs that interleave line by line merged in part and then given up for
// the radix sort, many runs or random order by the radix sort (from 1024
// lines up to 64 Ki), few lines and very many by comparison alone.
using Owned = std::vector<std::string>;

// A data line as the program writes it, for the `tick`th minute.
std::string data_line(std::size_t tick) {
  std::string line = std::to_string(1700000000 + 60 * tick);
  line += ";14.11.2023 22:13:20.";
  line += std::to_string(tick % 1000);
  line += ";1.5;2;3;4;5;6";
  return line;
}

Owned data_lines(std::size_t count) {
  Owned lines;
  for (std::size_t i = 0; i < count; ++i) lines.push_back(data_line(i));
  return lines;
}

// The lines dealt in turn into `runs` runs, one after another: runs that
// interleave.
Owned dealt(const Owned& lines, std::size_t runs) {
  Owned out;
  for (std::size_t run = 0; run < runs; ++run)
    for (std::size_t i = run; i < lines.size(); i += runs) out.push_back(lines[i]);
  return out;
}

Owned shuffled(Owned lines, unsigned seed) {
  std::mt19937 random(seed);
  std::shuffle(lines.begin(), lines.end(), random);
  return lines;
}

Owned with_repeats(const Owned& lines) {
  Owned out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out.push_back(lines[i]);
    if (i % 7 == 0) out.push_back(lines[i]);
  }
  return out;
}

// Every line of up to three bytes from NUL, '1', '7' and 0xff, and some of
// 15 and 16 bytes: keys that pad a line with zero bytes equal the keys of
// lines that hold them.
Owned short_lines() {
  const char bytes[] = {'\0', '1', '7', '\xff'};
  Owned pool{""};
  for (std::size_t from = 0, length = 1; length <= 3; ++length) {
    const std::size_t to = pool.size();
    for (std::size_t i = from; i < to; ++i)
      for (const char byte : bytes) pool.push_back(pool[i] + byte);
    from = to;
  }
  for (const char byte : bytes) {
    pool.push_back(std::string(15, '7'));
    pool.back() += byte;
    pool.push_back(std::string(14, '7'));
    pool.back() += byte;
  }
  Owned lines;
  std::mt19937 random(99);
  for (int i = 0; i < 2000; ++i) lines.push_back(pool[random() % pool.size()]);
  return lines;
}

// Lines that differ only after their first 16 bytes, or end there.
Owned lines_equal_in_16_bytes() {
  const std::string prefix = "1700000000;14.11";
  Owned lines;
  for (std::size_t i = 0; i < 1500; ++i) {
    std::string line = prefix;
    if (i % 5 != 0) line += data_line(i).substr(16);
    if (i % 11 == 0) line += '\0';
    if (i % 13 == 0) line += '\xff';
    lines.push_back(line);
  }
  return shuffled(lines, 5);
}

// Cut into `runs` stretches, put together last first.
Owned cut_into_runs(const Owned& lines, std::size_t runs) {
  std::vector<Owned> stretches(runs);
  for (std::size_t i = 0; i < lines.size(); ++i) stretches[i * runs / lines.size()].push_back(lines[i]);
  Owned out;
  for (auto stretch = stretches.rbegin(); stretch != stretches.rend(); ++stretch)
    out.insert(out.end(), stretch->begin(), stretch->end());
  return out;
}

Owned sorted_copy(Owned lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(SortUnique, WalkOrdersAgreeWithSortAndUnique) {
  const struct {
    const char* name;
    Owned (*lines)();
  } cases[] = {
      {"empty", [] { return Owned{}; }},
      {"one line", [] { return Owned{data_line(0)}; }},
      {"all equal", [] { return Owned(2000, data_line(3)); }},
      {"ascending with repeats", [] { return with_repeats(data_lines(3000)); }},
      {"descending",
       [] {
         Owned lines = data_lines(3000);
         std::reverse(lines.begin(), lines.end());
         return lines;
       }},
      {"descending with repeats",
       [] {
         Owned lines = with_repeats(data_lines(3000));
         std::reverse(lines.begin(), lines.end());
         return lines;
       }},
      {"descending stretches between ascending ones",
       [] {
         Owned lines = data_lines(3000);
         for (std::size_t i = 0; i + 200 <= lines.size(); i += 400)
           std::reverse(lines.begin() + static_cast<std::ptrdiff_t>(i),
                        lines.begin() + static_cast<std::ptrdiff_t>(i + 200));
         return lines;
       }},
      {"a few runs", [] { return cut_into_runs(data_lines(3000), 7); }},
      {"lines met late, with repeats across runs",
       [] {
         // Every 100th line comes after all others, as do a few repeats.
         const Owned all = data_lines(3000);
         Owned lines;
         for (std::size_t i = 0; i < all.size(); ++i)
           if (i % 100 != 0) lines.push_back(all[i]);
         for (std::size_t i = 0; i < all.size(); i += 100) lines.push_back(all[i]);
         for (std::size_t i = 50; i < all.size(); i += 500) lines.push_back(all[i]);
         return lines;
       }},
      {"a few runs interleaved line by line", [] { return dealt(with_repeats(data_lines(3000)), 8); }},
      {"many interleaved runs", [] { return dealt(with_repeats(data_lines(3000)), 40); }},
      {"random order", [] { return shuffled(with_repeats(data_lines(3000)), 1); }},
      {"random order, few lines", [] { return shuffled(with_repeats(data_lines(200)), 2); }},
      // Past the most the radix sort takes: by comparison alone.
      {"random order, many lines", [] { return shuffled(with_repeats(data_lines(70'000)), 3); }},
      {"lines shorter than 16 bytes, random order", short_lines},
      {"lines shorter than 16 bytes, in runs", [] { return cut_into_runs(sorted_copy(short_lines()), 5); }},
      {"lines equal in their first 16 bytes, random order", lines_equal_in_16_bytes},
      {"lines equal in their first 16 bytes, in runs",
       [] { return cut_into_runs(sorted_copy(lines_equal_in_16_bytes()), 4); }},
  };
  for (const auto& c : cases) {
    const Owned owned = c.lines();
    Lines lines(owned.begin(), owned.end());
    const Lines expected = sorted_unique(lines);
    orvin_store::sort_unique(lines);
    EXPECT_EQ(lines, expected) << c.name;
  }
}

}  // namespace
