#include "discovery/patterns.hpp"

#include <re2/re2.h>
#include <re2/set.h>
#include <algorithm>

#include "sys/failure.hpp"

namespace orvin_data {

struct PatternSet::Engine {
  std::vector<std::unique_ptr<RE2>> singles;  // per pattern, null when it failed
  std::unique_ptr<RE2::Set> set;              // null when it could not be built
  std::vector<std::size_t> set_rows;          // set index -> pattern index
  std::vector<int> scratch;
};

PatternSet::PatternSet(std::span<const std::string_view> patterns, std::int64_t set_memory)
    : engine_(std::make_unique<Engine>()) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2::Options set_options = options;
  if (set_memory > 0) set_options.set_max_mem(set_memory);
  errors_.resize(patterns.size());
  Engine& engine = *engine_;
  engine.singles.resize(patterns.size());
  auto set = std::make_unique<RE2::Set>(set_options, RE2::UNANCHORED);
  bool set_usable = true;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const re2::StringPiece pattern(patterns[i].data(), patterns[i].size());
    auto single = std::make_unique<RE2>(pattern, options);
    if (!single->ok()) {
      errors_[i] = orvin_sys::concat({"Error create regex template (", patterns[i], "): ", single->error()});
      continue;
    }
    engine.singles[i] = std::move(single);
    if (set->Add(pattern, nullptr) < 0) set_usable = false;
    engine.set_rows.push_back(i);
  }
  if (set_usable && !engine.set_rows.empty() && set->Compile()) engine.set = std::move(set);
}

bool PatternSet::searched_together() const {
  return engine_->set != nullptr;
}

PatternSet::~PatternSet() = default;

void PatternSet::match(std::string_view name, std::vector<std::size_t>& matched) const {
  matched.clear();
  Engine& engine = *engine_;
  const re2::StringPiece text(name.data(), name.size());
  if (engine.set != nullptr) {
    RE2::Set::ErrorInfo info{};
    engine.scratch.clear();
    if (engine.set->Match(text, &engine.scratch, &info)) {
      for (const int index : engine.scratch)
        matched.push_back(engine.set_rows[static_cast<std::size_t>(index)]);
      std::sort(matched.begin(), matched.end());
      return;
    }
    if (info.kind == RE2::Set::kNoError) return;
    // The set's automaton ran out of memory: fall back on the single patterns.
  }
  for (std::size_t i = 0; i < engine.singles.size(); ++i) {
    if (engine.singles[i] != nullptr && RE2::PartialMatch(text, *engine.singles[i])) matched.push_back(i);
  }
}

}  // namespace orvin_data
