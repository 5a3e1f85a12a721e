#pragma once

// The failure a row reports. A row can fail in several ways that come to be
// known at different times: a file queued for decoding (at delivery, on any
// thread's timing), the walk running short of descriptors or memory (when
// the walk ends), an entry deferred to the row's turn and a file of its
// record (only at the turn, when they are opened). Each is a RowFailure
// with its place in walk order, and keep_earlier() is the one rule that
// chooses between two: the row reports the first in walk order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace orvin_data {

class RowFailure {
 public:
  // What failed, which says where it stands among the walk's files (whose
  // numbers count the files queued for decoding, in walk order).
  enum class Kind : std::uint8_t {
    none,
    queued,    // the queued file with number `before`
    deferred,  // an entry deferred to the turn, met once `before` files were queued
    shortage,  // the walk ran short once `before` files were queued
    recorded,  // a file of the row's record: after all the row's other files
  };

  // No failure.
  RowFailure() = default;

  static RowFailure of_queued(std::size_t number, std::string text) {
    return RowFailure(Kind::queued, number, std::move(text));
  }
  static RowFailure of_deferred(std::size_t before, std::string text) {
    return RowFailure(Kind::deferred, before, std::move(text));
  }
  // Its text is the I/O failure text of `errnum`, alone.
  static RowFailure of_shortage(std::size_t before, int errnum);
  static RowFailure of_recorded(std::string text) { return RowFailure(Kind::recorded, 0, std::move(text)); }

  explicit operator bool() const { return kind_ != Kind::none; }

  // Keeps whichever of this and `other` comes first in walk order. An entry
  // met between two queued files (deferred, or where the walk ran short)
  // comes before the queued file that has the number it was met at; of two
  // at one place the one held stays.
  void keep_earlier(RowFailure&& other);

  // The same failure numbered on past `files` files queued before it: a
  // piece's failure in the walk its pieces are joined into.
  void shift(std::size_t files) {
    if (kind_ != Kind::recorded) before_ += files;
  }

  // Whether the entry deferred once `before` files were queued is opened at
  // the row's turn before this failure is reported, as one that comes first
  // in walk order (one that fails is then the row's failure), also where
  // the walk ran short after it, as one walk opens the same entries queued
  // in order before it runs short.
  bool lets_open_deferred(std::size_t before) const;

  Kind kind() const { return kind_; }
  // The files queued before it (none for Kind::recorded, which follows them
  // all).
  std::size_t before() const { return before_; }
  const std::string& text() const { return text_; }
  std::string take_text() { return std::move(text_); }

 private:
  RowFailure(Kind kind, std::size_t before, std::string text)
      : kind_(kind), before_(before), text_(std::move(text)) {}

  // The place in walk order, as one number: 2n for an entry met once n files
  // were queued, 2n + 1 for the queued file with number n; a recorded file
  // after every place, no failure after that.
  std::uint64_t order() const;

  Kind kind_ = Kind::none;
  std::size_t before_ = 0;
  std::string text_;
};

}  // namespace orvin_data
