#include "discovery/patterns.hpp"

#include <re2/re2.h>
#include <re2/set.h>
#include <algorithm>
#include <cstring>
#include <optional>

#include "sys/failure.hpp"

namespace orvin_data {

namespace {

// The operators of the pattern syntax; any other printable ASCII character
// stands for itself.
constexpr std::string_view operators = "\\.+*?()|[]{}^$";

bool is_printable(char c) {
  return c >= 0x20 && c <= 0x7E;
}

bool is_literal(char c) {
  return is_printable(c) && operators.find(c) == std::string_view::npos;
}

// "\." "\*" "\-": an escaped punctuation character stands for itself.
bool is_escaped_literal(char c) {
  const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return is_printable(c) && c != ' ' && c != '_' && !alphanumeric;
}

// Eight bytes at a time: a byte below 0x20 borrows into its top bit when
// 0x20 is taken from it, a byte above 0x7E carries into it when 0x01 is
// added to it; neither happens to a printable byte, and a byte with its top
// bit already set is caught by itself.
bool is_printable_ascii(std::string_view text) {
  constexpr std::uint64_t ones = 0x0101010101010101U;
  constexpr std::uint64_t tops = 0x8080808080808080U;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    const std::uint64_t low = (word - 0x20 * ones) & ~word;
    const std::uint64_t high = word + 0x01 * ones;
    if (((low | high | word) & tops) != 0) return false;
  }
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(), is_printable);
}

struct Atom {
  char byte = 0;
  bool any = false;   // '.'
  bool star = false;  // ".*"
};

// The bytes of a plain pattern, or nothing when the pattern has any other
// operator. A ".*" at either end is dropped: in a search anywhere within the
// name it can match the empty text, so ".*data01.orvin01" is found exactly
// where "data01.orvin01" is.
std::optional<std::vector<Atom>> plain_atoms(std::string_view pattern) {
  std::vector<Atom> atoms;
  for (std::size_t i = 0; i < pattern.size();) {
    Atom atom;
    const char c = pattern[i];
    if (c == '.') {
      atom.any = true;
      ++i;
    } else if (c == '\\' && i + 1 < pattern.size() && is_escaped_literal(pattern[i + 1])) {
      atom.byte = pattern[i + 1];
      i += 2;
    } else if (is_literal(c)) {
      atom.byte = c;
      ++i;
    } else {
      return std::nullopt;
    }
    if (i < pattern.size() && pattern[i] == '*' && atom.any) {
      atom.star = true;
      ++i;
    }
    // Any other repetition, or a repetition of ".*" ("?" would make it lazy).
    if (i < pattern.size() && std::string_view("*+?{").find(pattern[i]) != std::string_view::npos)
      return std::nullopt;
    atoms.push_back(atom);
  }
  std::size_t first = 0;
  std::size_t last = atoms.size();
  while (first < last && atoms[first].star) ++first;
  while (last > first && atoms[last - 1].star) --last;
  if (std::any_of(atoms.begin() + static_cast<std::ptrdiff_t>(first),
                  atoms.begin() + static_cast<std::ptrdiff_t>(last), [](const Atom& a) { return a.star; }))
    return std::nullopt;
  return std::vector<Atom>(atoms.begin() + static_cast<std::ptrdiff_t>(first),
                           atoms.begin() + static_cast<std::ptrdiff_t>(last));
}

}  // namespace

struct PatternSet::Engine {
  std::vector<std::unique_ptr<RE2>> singles;  // per pattern, null when it failed
  std::unique_ptr<RE2::Set> set;              // null when it could not be built
  std::vector<std::size_t> set_rows;          // set index -> pattern index
};

PatternSet::PatternSet(std::span<const std::string_view> patterns, PatternSetOptions options)
    : engine_(std::make_unique<Engine>()) {
  const std::int64_t set_memory = options.set_memory;
  const bool plain_search = options.plain_search == PatternSetOptions::PlainSearch::allowed;
  RE2::Options single_options;
  single_options.set_log_errors(false);
  RE2::Options set_options = single_options;
  if (set_memory > 0) set_options.set_max_mem(set_memory);
  errors_.resize(patterns.size());
  Engine& engine = *engine_;
  engine.singles.resize(patterns.size());
  auto set = std::make_unique<RE2::Set>(set_options, RE2::UNANCHORED);
  bool set_usable = true;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const re2::StringPiece pattern(patterns[i].data(), patterns[i].size());
    auto single = std::make_unique<RE2>(pattern, single_options);
    if (!single->ok()) {
      errors_[i] = orvin_sys::concat({"Error create regex template (", patterns[i], "): ", single->error()});
      continue;
    }
    engine.singles[i] = std::move(single);
    if (set->Add(pattern, nullptr) < 0) set_usable = false;
    engine.set_rows.push_back(i);
  }
  if (set_usable && !engine.set_rows.empty() && set->Compile()) engine.set = std::move(set);

  plain_usable_ = plain_search;
  for (const std::size_t i : engine.set_rows) {
    const auto atoms = plain_atoms(patterns[i]);
    if (!atoms) {
      plain_usable_ = false;
      break;
    }
    PlainForm& form = plain_.emplace_back();
    form.index = i;
    for (const Atom& atom : *atoms) {
      form.bytes.push_back(atom.byte);
      form.any.push_back(atom.any ? 1 : 0);
    }
    const auto anchor = std::find(form.any.begin(), form.any.end(), 0);
    form.anchor = static_cast<std::size_t>(anchor - form.any.begin());
    form.make_words();
  }
  if (!plain_usable_) plain_.clear();
}

namespace {

constexpr std::size_t word_size = sizeof(std::uint64_t);

std::uint64_t load_word(const char* at) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, word_size);
  return word;
}

}  // namespace

void PatternSet::PlainForm::make_words() {
  const std::size_t length = bytes.size();
  if (length < word_size) return;
  const auto word_at = [&](std::size_t offset, std::uint64_t& value, std::uint64_t& mask) {
    std::string masks(word_size, '\xff');
    std::string values = bytes.substr(offset, word_size);
    for (std::size_t i = 0; i < word_size; ++i) {
      if (any[offset + i] != 0) masks[i] = values[i] = '\0';
    }
    value = load_word(values.data());
    mask = load_word(masks.data());
  };
  word_at(0, head_value, head_mask);
  word_at(length - word_size, tail_value, tail_mask);
}

bool PatternSet::PlainForm::matches_at(const char* start) const {
  const std::size_t length = bytes.size();
  if (length >= word_size) {
    // The first and the last word cover a form of 8 to 16 bytes (they
    // overlap below 16); the bytes between them in a longer one are compared
    // one by one.
    if (length > 2 * word_size) {
      for (std::size_t i = word_size; i < length - word_size; ++i) {
        if (any[i] == 0 && start[i] != bytes[i]) return false;
      }
    }
    return (load_word(start) & head_mask) == head_value &&
           (load_word(start + length - word_size) & tail_mask) == tail_value;
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (any[i] == 0 && start[i] != bytes[i]) return false;
  }
  return true;
}

bool PatternSet::searched_plainly() const {
  return plain_usable_;
}

bool PatternSet::match_plainly(std::string_view name, std::vector<std::size_t>& matched) const {
  if (!plain_usable_ || !is_printable_ascii(name)) return false;
  for (const PlainForm& form : plain_) {
    const std::size_t length = form.bytes.size();
    if (length > name.size()) continue;
    if (form.anchor == length) {
      matched.push_back(form.index);  // dots only: any `length` bytes
      continue;
    }
    // The anchor byte can stand at these places of the name only; each
    // place where it does is a start to compare the whole form at.
    const char* const data = name.data();
    const char* at = data + form.anchor;
    const char* const end = data + (name.size() - length) + form.anchor + 1;
    while (at < end) {
      const void* hit = std::memchr(at, form.bytes[form.anchor], static_cast<std::size_t>(end - at));
      if (hit == nullptr) break;
      const char* const start = static_cast<const char*>(hit) - form.anchor;
      if (form.matches_at(start)) {
        matched.push_back(form.index);
        break;
      }
      at = static_cast<const char*>(hit) + 1;
    }
  }
  return true;
}

bool PatternSet::searched_together() const {
  return engine_->set != nullptr;
}

PatternSet::~PatternSet() = default;

void PatternSet::match(std::string_view name, std::vector<std::size_t>& matched) const {
  matched.clear();
  if (match_plainly(name, matched)) return;
  const Engine& engine = *engine_;
  const re2::StringPiece text(name.data(), name.size());
  if (engine.set != nullptr) {
    RE2::Set::ErrorInfo info{};
    // Each thread's own: the set itself may be searched by several at once.
    thread_local std::vector<int> scratch;
    scratch.clear();
    if (engine.set->Match(text, &scratch, &info)) {
      for (const int index : scratch) matched.push_back(engine.set_rows[static_cast<std::size_t>(index)]);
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
