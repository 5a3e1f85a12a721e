// Micro-benchmarks of sorting a row's new lines (orvin_store::sort_unique)
// in the orders a directory walk gathers them: ascending (files met in
// creation order), day folders in random order with each folder's files in
// creation order, and fully shuffled (files met in hash order).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "store/sort.hpp"

namespace {

// Data lines as the program writes them, one every 60 seconds from
// 1700000000 (as bench/gen_data makes them), with a random sub-second part
// and six power readings: ascending and unique.
struct DataLines {
  std::string text;
  std::vector<std::string_view> lines;
};

const DataLines& data_lines(std::size_t count) {
  static std::vector<std::pair<std::size_t, DataLines>> made;
  for (const auto& [size, lines] : made)
    if (size == count) return lines;
  std::mt19937_64 random(count);
  std::vector<std::size_t> ends;
  DataLines data;
  char line[160];
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t seconds = 1700000000 + 60 * i;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    int length = std::snprintf(line, sizeof line, "%" PRIu64 ";%02d.%02d.%04d %02d:%02d:%02d.%02u", seconds,
                               tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                               static_cast<unsigned>(random() % 1000));
    for (int channel = 0; channel < 6; ++channel)
      length += std::snprintf(line + length, sizeof line - static_cast<std::size_t>(length), ";%u",
                              static_cast<unsigned>(random() % 65536));
    data.text.append(line, static_cast<std::size_t>(length));
    ends.push_back(data.text.size());
  }
  std::size_t start = 0;
  for (const std::size_t end : ends) {
    data.lines.push_back(std::string_view(data.text).substr(start, end - start));
    start = end;
  }
  made.emplace_back(count, std::move(data));
  return made.back().second;
}

enum class Order { ascending, shuffled_days, shuffled };

std::vector<std::string_view> lines_in(Order order, std::size_t count) {
  std::vector<std::string_view> lines = data_lines(count).lines;
  std::mt19937_64 random(7);
  if (order == Order::shuffled) std::shuffle(lines.begin(), lines.end(), random);
  if (order == Order::shuffled_days) {
    // A day folder holds 1440 lines, in order; the folders come in random
    // order.
    constexpr std::size_t per_day = 1440;
    std::vector<std::vector<std::string_view>> days;
    for (std::size_t i = 0; i < lines.size(); i += per_day)
      days.emplace_back(lines.begin() + static_cast<std::ptrdiff_t>(i),
                        lines.begin() + static_cast<std::ptrdiff_t>(std::min(i + per_day, lines.size())));
    std::shuffle(days.begin(), days.end(), random);
    lines.clear();
    for (const auto& day : days) lines.insert(lines.end(), day.begin(), day.end());
  }
  return lines;
}

void run_sort_unique(benchmark::State& state, Order order) {
  const std::vector<std::string_view> input = lines_in(order, static_cast<std::size_t>(state.range(0)));
  std::vector<std::string_view> lines;
  for (auto _ : state) {
    state.PauseTiming();
    lines = input;
    state.ResumeTiming();
    orvin_store::sort_unique(lines);
    benchmark::DoNotOptimize(lines.data());
  }
  if (lines.size() != input.size()) state.SkipWithError("lines lost or repeated");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_sort_unique_ascending(benchmark::State& state) {
  run_sort_unique(state, Order::ascending);
}
void BM_sort_unique_shuffled_days(benchmark::State& state) {
  run_sort_unique(state, Order::shuffled_days);
}
void BM_sort_unique_shuffled(benchmark::State& state) {
  run_sort_unique(state, Order::shuffled);
}
BENCHMARK(BM_sort_unique_ascending)->Arg(20000)->Arg(170000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sort_unique_shuffled_days)->Arg(20000)->Arg(170000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sort_unique_shuffled)->Arg(20000)->Arg(170000)->Unit(benchmark::kMicrosecond);

}  // namespace
