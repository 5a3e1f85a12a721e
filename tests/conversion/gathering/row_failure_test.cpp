// The rule that chooses the failure a row reports: the first in walk order,
// whichever way round the failures came to be known.

#include "conversion/gathering/row_failure.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvin_data {
namespace {

using Kind = RowFailure::Kind;

// A failure as the tables write it: its kind, the files queued before it
// and its text (a shortage's is its errno's I/O failure text).
struct Failure {
  Kind kind;
  // The count is also the place in walk order: a queued file with 3 files before it is the fourth.
  // Ties are settled by kind. For `recorded` and `none` the tables write 0 here, and make()
  // ignores it.
  std::size_t before;
  // In a failure handed to make(), a shortage carries its errno in decimal, such as "24". In an
  // expected failure it carries the finished message, so a shortage from a `kept` field must not
  // go through make().
  std::string text;
};

// Turns a table row into a RowFailure through the factory of its kind, so the tests start from the
// same states that those factories build. The switch has no default and names each kind used here.
RowFailure make(const Failure& f) {
  switch (f.kind) {
    case Kind::queued:
      return RowFailure::of_queued(f.before, f.text);
    case Kind::deferred:
      return RowFailure::of_deferred(f.before, f.text);
    case Kind::shortage:
      // std::stoi throws if the text does not start with a number, so a shortage row with a
      // message in place of its errno ends the test with an exception.
      return RowFailure::of_shortage(f.before, std::stoi(f.text));
    case Kind::recorded:
      // A record has no place among the queued files, so `f.before` is dropped here.
      return RowFailure::of_recorded(f.text);
    case Kind::none:
      // Leaves the switch for the default-constructed failure below, which the tests expect to
      // have kind `none` and to convert to false.
      break;
  }
  return {};
}

// One call of keep_earlier(): `held` is the object called on and `other` its argument. Most pairs
// appear in both orders, since the result may depend on the arrival order only in a full tie.
struct EarlierCase {
  const char* what;
  Failure held;
  Failure other;
  Failure kept;  // `other` if it is the earlier, else `held`
};

TEST(RowFailure, KeepsTheEarlierInWalkOrderWhicheverCameFirst) {
  // 24 is EMFILE on Linux. The shortages go in as "24" and must come out with this text.
  const std::string emfile = "Too many open files (os error 24)";
  const std::vector<EarlierCase> cases = {
      {"an earlier queued file",
       {Kind::queued, 5, "late"},
       {Kind::queued, 3, "early"},
       {Kind::queued, 3, "early"}},
      {"a later queued file",
       {Kind::queued, 3, "early"},
       {Kind::queued, 5, "late"},
       {Kind::queued, 3, "early"}},
      {"a tie keeps the one held",
       {Kind::queued, 3, "held"},
       {Kind::queued, 3, "new"},
       {Kind::queued, 3, "held"}},
      {"a deferred entry met before the queued file of its number",
       {Kind::queued, 3, "file"},
       {Kind::deferred, 3, "entry"},
       {Kind::deferred, 3, "entry"}},
      {"the queued file after a deferred entry of its number",
       {Kind::deferred, 3, "entry"},
       {Kind::queued, 3, "file"},
       {Kind::deferred, 3, "entry"}},
      {"a deferred entry met after the queued file",
       {Kind::queued, 3, "file"},
       {Kind::deferred, 4, "entry"},
       {Kind::queued, 3, "file"}},
      {"a queued file before the walk ran short",
       {Kind::shortage, 3, "24"},
       {Kind::queued, 2, "file"},
       {Kind::queued, 2, "file"}},
      {"the walk running short after a queued file",
       {Kind::queued, 2, "file"},
       {Kind::shortage, 3, "24"},
       {Kind::queued, 2, "file"}},
      // The walk ran short before the file with that number was queued.
      {"a shortage at the number of a queued file comes first",
       {Kind::queued, 3, "file"},
       {Kind::shortage, 3, "24"},
       {Kind::shortage, 3, emfile}},
      {"a queued file at the number of a shortage comes after it",
       {Kind::shortage, 3, "24"},
       {Kind::queued, 3, "file"},
       {Kind::shortage, 3, emfile}},
      {"a recorded file follows every queued one",
       {Kind::recorded, 0, "record"},
       {Kind::queued, 1'000'000, "file"},
       {Kind::queued, 1'000'000, "file"}},
      {"a recorded file follows a deferred entry",
       {Kind::deferred, 7, "entry"},
       {Kind::recorded, 0, "record"},
       {Kind::deferred, 7, "entry"}},
      {"a recorded file follows a shortage",
       {Kind::shortage, 9, "12"},
       {Kind::recorded, 0, "record"},
       {Kind::shortage, 9, "Cannot allocate memory (os error 12)"}},
      {"any failure before none",
       {Kind::none, 0, ""},
       {Kind::recorded, 0, "record"},
       {Kind::recorded, 0, "record"}},
      {"none keeps the one held", {Kind::queued, 0, "file"}, {Kind::none, 0, ""}, {Kind::queued, 0, "file"}},
  };
  for (const EarlierCase& c : cases) {
    SCOPED_TRACE(c.what);
    RowFailure failure = make(c.held);
    // Changes `failure` in place. With `queued` 5 held and `queued` 3 passed in, the object itself
    // must then report 3 and "early".
    failure.keep_earlier(make(c.other));
    EXPECT_EQ(failure.kind(), c.kept.kind);
    // A record's number is not part of what is checked, because of_recorded() was never given one;
    // its kind and text identify it.
    if (c.kept.kind != Kind::recorded) {
      EXPECT_EQ(failure.before(), c.kept.before);
    }
    EXPECT_EQ(failure.text(), c.kept.text);
    EXPECT_EQ(static_cast<bool>(failure), c.kept.kind != Kind::none);
  }
}

// One question to lets_open_deferred(): may a deferred entry with `before` files queued ahead of
// it still be opened, given this failure?
struct DeferredCase {
  const char* what;
  Failure failure;
  std::size_t before;  // of the deferred entry
  bool opened;
};

TEST(RowFailure, OpensTheDeferredEntriesBeforeIt) {
  const std::vector<DeferredCase> cases = {
      {"no failure", {Kind::none, 0, ""}, 100, true},
      {"met before the failing file", {Kind::queued, 3, "file"}, 2, true},
      {"met just before the failing file", {Kind::queued, 3, "file"}, 3, true},
      {"met after the failing file", {Kind::queued, 3, "file"}, 4, false},
      {"met before a failed deferred entry", {Kind::deferred, 3, "entry"}, 2, true},
      {"met with a failed deferred entry, after it", {Kind::deferred, 3, "entry"}, 3, false},
      {"a record follows every deferred entry", {Kind::recorded, 0, "record"}, 100, true},
      // What the walk met before it ran short comes first in walk order.
      {"met before the walk ran short", {Kind::shortage, 5, "24"}, 0, true},
      {"met with as many files queued as when the walk ran short", {Kind::shortage, 5, "24"}, 5, true},
      {"a later piece's entry after the walk ran short", {Kind::shortage, 5, "24"}, 6, false},
  };
  for (const DeferredCase& c : cases) {
    SCOPED_TRACE(c.what);
    // At an equal number the kind decides. Against a queued failure at 3, an entry at 3 was met
    // before that file and opens, while one at 4 does not. Against a deferred failure at 3, an
    // entry at 3 is already too late.
    EXPECT_EQ(make(c.failure).lets_open_deferred(c.before), c.opened);
  }
}

// Two neighbouring pieces of one walk, each numbering its files from 0, joined into a single
// numbering.
struct ShiftCase {
  const char* what;
  Failure earlier;  // of a piece with `files` queued files
  // Added to the later piece's numbers. With 4 files the earlier piece uses 0 to 3, so the later
  // piece's file 0 becomes 4 and its file 2 becomes 6.
  std::size_t files;
  Failure later;       // of the next piece, numbered in that piece
  std::size_t before;  // of the failure kept, numbered in the joined walk
  std::string kept;
};

TEST(RowFailure, ShiftedPastAnEarlierPieceComesAfterIt) {
  const std::vector<ShiftCase> cases = {
      {"a later piece's first file after the earlier piece's last",
       {Kind::queued, 3, "earlier"},
       4,
       {Kind::queued, 0, "later"},
       3,
       "earlier"},
      {"a later piece's file after a shortage at the earlier one's end",
       {Kind::shortage, 4, "24"},
       4,
       {Kind::queued, 0, "later"},
       4,
       "Too many open files (os error 24)"},
      {"a later piece's deferred entry after the earlier piece's files",
       {Kind::queued, 3, "earlier"},
       4,
       {Kind::deferred, 0, "later"},
       3,
       "earlier"},
      {"no failure in the earlier piece", {Kind::none, 0, ""}, 4, {Kind::queued, 2, "later"}, 6, "later"},
      {"a later piece's shortage",
       {Kind::none, 0, ""},
       4,
       {Kind::shortage, 0, "24"},
       4,
       "Too many open files (os error 24)"},
  };
  for (const ShiftCase& c : cases) {
    SCOPED_TRACE(c.what);
    RowFailure joined = make(c.earlier);
    RowFailure later = make(c.later);
    // Must come before keep_earlier(), which compares plain numbers. Unshifted, the later piece's
    // file 0 would beat the earlier piece's failure at 3; shifted by 4 it loses. In the shortage
    // row both stand at 4, and the shortage wins the tie.
    later.shift(c.files);
    joined.keep_earlier(std::move(later));
    EXPECT_EQ(joined.before(), c.before);
    EXPECT_EQ(joined.text(), c.kept);
  }
  // A recorded file stays after every place, however far it is shifted.
  RowFailure recorded = RowFailure::of_recorded("record");
  // The queued file below has a far larger number than this shift, so a record that was ordered by
  // a shifted number would wrongly be kept.
  recorded.shift(1'000);
  RowFailure queued = RowFailure::of_queued(999'999, "file");
  recorded.keep_earlier(std::move(queued));
  EXPECT_EQ(recorded.text(), "file");
}

}  // namespace
}  // namespace orvin_data
