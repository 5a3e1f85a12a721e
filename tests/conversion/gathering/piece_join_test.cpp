// The join of a shared walk's pieces, from tables of pieces built by hand:
// what each row comes to, whatever order the threads ended the pieces in.

#include "conversion/gathering/piece_join.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace orvin_data {
namespace {

// What one piece holds for one row.
struct RowPart {
  explicit RowPart(std::size_t index, std::vector<std::string> held_lines = {})
      : row(index), lines(std::move(held_lines)) {}
  RowPart& fails(std::string text, std::size_t at) {
    failure = std::move(text);
    failure_at = at;
    return *this;
  }
  RowPart& defers(std::vector<std::size_t> at) {
    deferred = std::move(at);
    return *this;
  }
  RowPart& records(std::vector<std::string> names) {
    recorded = std::move(names);
    return *this;
  }
  RowPart& given_up() {
    walk_again = true;
    return *this;
  }

  std::size_t row;
  std::vector<std::string> lines;
  std::optional<std::string> failure;
  std::size_t failure_at = 0;
  std::vector<std::size_t> deferred;  // into the piece's deferred entries
  std::vector<std::string> recorded;  // names in the piece's own folder
  bool walk_again = false;
};

// One piece: its files queued, the paths of its deferred entries (each
// after all its queued files), its rows, and a shortage that ended its walk
// (after its queued files: row 1's failure unless one of them failed it).
struct PieceShape {
  PieceShape(std::size_t files, std::vector<RowPart> parts, std::vector<std::string> deferred_paths = {},
             int walk_shortage = 0)
      : queued(files), deferred(std::move(deferred_paths)), rows(std::move(parts)), shortage(walk_shortage) {}

  std::size_t queued;
  std::vector<std::string> deferred;
  std::vector<RowPart> rows;
  int shortage;
};

constexpr std::size_t line_bytes = 10;

// Builds the piece, its later rows' lines counted in `held` as the
// gathering counts them.
Gathered build(const PieceShape& shape, HeldBytes& held, std::size_t number) {
  Gathered piece;
  piece.queued = shape.queued;
  for (const std::string& path : shape.deferred) {
    Deferred& deferred = piece.deferred.emplace_back();
    deferred.before = shape.queued;
    deferred.path = path;
  }
  for (const RowPart& part : shape.rows) {
    RowState& row = piece.rows[part.row];
    row.found = true;
    for (const std::string& line : part.lines) {
      row.lines.push_back(row.arena.add(line));
      row.bytes += line_bytes;
      if (part.row != 0) {
        EXPECT_TRUE(held.read_ahead.try_reserve(line_bytes, ~std::size_t{0}));
      }
    }
    if (part.failure) row.failure = RowFailure::of_queued(part.failure_at, *part.failure);
    row.deferred = part.deferred;
    if (!part.recorded.empty()) {
      piece.folders.push_back({orvin_test::numbered("p", number) + "/", {}});
      for (const std::string& name : part.recorded) {
        const std::size_t bytes =
            row.record.add_name(static_cast<std::uint32_t>(piece.folders.size() - 1), name);
        row.record_bytes += bytes;
        held.recorded += bytes;
      }
      row.recording = true;
    }
    row.walk_again = part.walk_again;
  }
  if (shape.shortage != 0)
    piece.rows[0].failure.keep_earlier(RowFailure::of_shortage(shape.queued, shape.shortage));
  return piece;
}

// One row as a text: "lines a b", "deferred P@before", "record F/N",
// "fails X at N" (the queued file N), "runs short (X) after N" (files
// queued), "walk again".
std::string seen(const Gathered& gathered, std::size_t index) {
  const RowState& row = gathered.rows[index];
  std::string text;
  if (row.walk_again) return "walk again";
  if (!row.lines.empty()) {
    text += "lines";
    for (const std::string_view line : row.lines) text.append(" ").append(line);
  }
  for (const std::size_t at : row.deferred) {
    const Deferred& deferred = gathered.deferred.at(at);
    text.append(text.empty() ? "" : "; ").append("deferred ").append(deferred.path);
    text.append("@").append(std::to_string(deferred.before));
  }
  for (std::size_t i = 0; i < row.record.size(); ++i) {
    std::string entry;
    if (row.record.kind(i) == RowRecord::Kind::name) entry = gathered.folders.at(row.record.folder(i)).path;
    row.record.append_text(i, entry);
    text.append(text.empty() ? "" : "; ").append("record ").append(entry);
  }
  if (row.failure) {
    const bool shortage = row.failure.kind() == RowFailure::Kind::shortage;
    text.append(text.empty() ? "" : "; ")
        .append(shortage ? "runs short (" : "fails ")
        .append(row.failure.text())
        .append(shortage ? ") after " : " at ")
        .append(std::to_string(row.failure.before()));
  }
  return text;
}

struct JoinCase {
  const char* what;
  std::vector<PieceShape> pieces;
  std::size_t pieces_joined;      // before the walk ended, or all
  std::vector<std::string> rows;  // rows 1, 2, ... as seen(); the rest hold nothing
};

TEST(PieceJoin, JoinsPiecesAsOneWalkWouldHaveGathered) {
  using R = RowPart;
  const std::vector<JoinCase> cases = {
      {"lines in walk order, deferred entries numbered on",
       {{2, {R(0, {"a", "b"}).defers({0}), R(1, {"x"})}, {"d0"}},
        {3, {R(0, {"c"}).defers({0}), R(1, {"y"})}, {"d1"}}},
       2,
       {"lines a b c; deferred d0@2; deferred d1@5", "lines x y"}},
      {"row 1 failing in a later piece ends the walk there, numbered on",
       {{4, {R(0, {"a"})}}, {5, {R(0, {"b"}).fails("bad", 3)}}, {1, {R(0, {"c"})}}},
       2,
       {"fails bad at 7"}},
      {"row 1's deferred entries before its failure are kept, in order",
       {{1, {R(0).defers({0})}, {"d0"}}, {2, {R(0).fails("bad", 1).defers({0})}, {"d1"}}},
       2,
       {"deferred d0@1; deferred d1@3; fails bad at 2"}},
      {"a later row failed in an earlier piece keeps that failure; later lines go",
       {{2, {R(0, {"a"}), R(2, {"x"}).fails("first", 1)}},
        {2, {R(0, {"b"}), R(2, {"y"}).fails("second", 0)}}},
       2,
       {"lines a b", "", "fails first at 1"}},
      {"a later row failing in a later piece drops what the pieces before held",
       {{2, {R(0, {"a"}), R(3, {"x"})}}, {2, {R(0, {"b"}), R(3, {"y"}).fails("bad", 1)}}},
       2,
       {"lines a b", "", "", "fails bad at 3"}},
      {"records joined with their folders numbered on",
       {{1, {R(0, {"a"}), R(1, {"x"}).records({"n1"})}}, {1, {R(0, {"b"}), R(1).records({"n2", "n3"})}}},
       2,
       {"lines a b", "lines x; record p0/n1; record p1/n2; record p1/n3"}},
      {"a row recording in an earlier piece with a deferred entry in this one is walked again",
       {{1, {R(0, {"a"}), R(1, {"x"}).records({"n1"})}}, {1, {R(0, {"b"}), R(1).defers({0})}, {"d"}}},
       2,
       {"lines a b", "walk again"}},
      {"a row recording in an earlier piece with a failure in this one is walked again",
       {{1, {R(0, {"a"}), R(4).records({"n1"})}}, {1, {R(0, {"b"}), R(4).fails("bad", 0)}}},
       2,
       {"lines a b", "", "", "", "walk again"}},
      {"a row given up in any piece is walked again, whatever the others hold",
       {{1, {R(0, {"a"}), R(5, {"x"})}}, {1, {R(0, {"b"}), R(5).given_up()}}, {1, {R(5, {"z"})}}},
       3,
       {"lines a b", "", "", "", "", "walk again"}},
      {"a row that failed in an earlier piece is not walked again for a later one's record",
       {{1, {R(2).fails("bad", 0)}}, {1, {R(2).given_up()}}},
       2,
       {"", "", "fails bad at 0"}},
      {"a shortage ends the walk after its piece's own files, as row 1's failure",
       {{1, {R(0, {"a"})}}, {2, {R(0, {"b"})}, {}, 12}, {1, {R(0, {"c"})}}},
       2,
       {"runs short (Cannot allocate memory (os error 12)) after 3"}},
      {"a piece that is only a shortage keeps the deferred entries before it",
       {{2, {R(0, {"a"}).defers({0})}, {"d"}}, {0, {}, {}, 24}, {1, {R(0, {"c"})}}},
       2,
       {"deferred d@2; runs short (Too many open files (os error 24)) after 2"}},
      {"row 1's failure in the piece that ran short is its failure",
       {{3, {R(0).fails("bad", 1)}, {}, 24}},
       1,
       {"fails bad at 1"}},
      {"row 1's failure in an earlier piece stands before a later one's shortage",
       {{2, {R(0).fails("bad", 1)}}, {1, {R(0, {"b"})}, {}, 24}},
       1,
       {"fails bad at 1"}},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.what);
    HeldBytes held;
    std::vector<Gathered> pieces;
    // Not moved once built: a piece's lines point into its own arena.
    pieces.reserve(c.pieces.size());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) pieces.push_back(build(c.pieces[i], held, i));
    Gathered joined;
    std::size_t count = 0;
    for (Gathered& piece : pieces) {
      ++count;
      if (join_piece(joined, piece, held) == AfterPiece::walk_ended) break;
    }
    EXPECT_EQ(count, c.pieces_joined);
    for (std::size_t index = 0; index < row_count; ++index)
      EXPECT_EQ(seen(joined, index), index < c.rows.size() ? c.rows[index] : "") << "row " << index + 1;
    // A row is found when any piece joined met an entry of it (a row walked
    // again finds its entries again at its turn).
    for (std::size_t index = 0; index < row_count; ++index) {
      if (joined.rows[index].walk_again) continue;
      bool met = false;
      for (std::size_t i = 0; i < count; ++i) {
        for (const RowPart& part : c.pieces[i].rows) met = met || part.row == index;
      }
      EXPECT_EQ(joined.rows[index].found, met) << "row " << index + 1;
    }
    // What is still held is exactly what the joined later rows hold.
    std::size_t lines_held = 0;
    std::size_t recorded = 0;
    for (std::size_t index = 1; index < row_count; ++index) {
      lines_held += joined.rows[index].bytes;
      recorded += joined.rows[index].record_bytes;
    }
    if (count == c.pieces.size()) {
      EXPECT_EQ(held.read_ahead.reserved(), lines_held);
      EXPECT_EQ(held.recorded.load(), recorded);
    }
  }
}

}  // namespace
}  // namespace orvin_data
