// A record must give back every name and path text byte for byte, in the
// order they were added, whichever way it keeps them.

#include "conversion/gathering/row_record.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvin_data {
namespace {

struct Added {
  RowRecord::Kind kind;
  std::uint32_t folder;  // Kind::name
  std::string text;      // name or path; Kind::deferred: unused
  std::size_t deferred;  // Kind::deferred
};

std::vector<Added> read_back(const RowRecord& record) {
  std::vector<Added> out;
  for (std::size_t i = 0; i < record.size(); ++i) {
    Added entry{record.kind(i), 0, {}, 0};
    if (entry.kind == RowRecord::Kind::name) entry.folder = record.folder(i);
    if (entry.kind == RowRecord::Kind::deferred)
      entry.deferred = record.deferred(i);
    else
      record.append_text(i, entry.text);
    out.push_back(entry);
  }
  return out;
}

void add(RowRecord& record, const Added& entry) {
  switch (entry.kind) {
    case RowRecord::Kind::name:
      record.add_name(entry.folder, entry.text);
      break;
    case RowRecord::Kind::path:
      record.add_path(entry.text);
      break;
    case RowRecord::Kind::deferred:
      record.add_deferred(entry.deferred);
      break;
  }
}

bool operator==(const Added& a, const Added& b) {
  return a.kind == b.kind && a.folder == b.folder && a.text == b.text && a.deferred == b.deferred;
}

void PrintTo(const Added& a, std::ostream* os) {
  *os << static_cast<int>(a.kind) << " folder " << a.folder << " '" << a.text << "' deferred " << a.deferred;
}

using Kind = RowRecord::Kind;

TEST(RowRecord, GivesBackEveryEntryInOrder) {
  const std::vector<Added> entries = {
      {Kind::name, 0, "1700000000.005.xxxdata02.orvin01", 0},
      // Leading zeros, the largest numbers, another tail.
      {Kind::name, 0, "0000000017.000.xxxdata02.orvin01", 0},
      {Kind::name, 0, "9999999999.999.yyydata02.orvin01", 0},
      // A folder again after another, and back.
      {Kind::name, 3, "1700000001.001.xxxdata02.orvin01", 0},
      {Kind::name, 0, "1700000002.002.xxxdata02.orvin01", 0},
      // A tail with a character of two bytes.
      {Kind::name, 0,
       "1700000003.003.\xc3\xa9"
       "data02.orvin01",
       0},
      // Kept whole: no dot, a sign, a letter, too short, nothing after the
      // digits.
      {Kind::name, 0, "1700000003_003.xxxdata02.orvin01", 0},
      {Kind::name, 0, "+700000003.003.xxxdata02.orvin01", 0},
      {Kind::name, 0, "1700000003.0a3.xxxdata02.orvin01", 0},
      {Kind::name, 0, "1700000003.003", 0},
      {Kind::name, 0, "x", 0},
      {Kind::path, 0, "tree/day1/1700000004.004.xxxdata02.orvin01", 0},
      {Kind::deferred, 0, {}, 41},
      {Kind::name, 7, "1700000005.005.xxxdata02.orvin01", 0},
  };
  RowRecord record;
  for (const Added& entry : entries) add(record, entry);
  EXPECT_EQ(read_back(record), entries);
}

TEST(RowRecord, NamesPastTheTableOfTailsAreKeptWhole) {
  // 70 tails: the ones past the table's room come back as well as the rest.
  std::vector<Added> entries;
  RowRecord record;
  for (int i = 0; i < 70; ++i) {
    Added entry{Kind::name, static_cast<std::uint32_t>(i / 10),
                "1700000000.005.x" + std::to_string(i) + "data02.orvin01", 0};
    add(record, entry);
    entries.push_back(entry);
  }
  for (int i = 0; i < 70; ++i) {
    Added entry{Kind::name, 9, "1700000001.006.x" + std::to_string(i) + "data02.orvin01", 0};
    add(record, entry);
    entries.push_back(entry);
  }
  EXPECT_EQ(read_back(record), entries);
}

TEST(RowRecord, AUsualNameCostsEightBytesAndAFolderRunOneMore) {
  RowRecord record;
  const std::size_t first = record.add_name(1, "1700000000.005.xxxdata02.orvin01");
  EXPECT_EQ(record.add_name(1, "1700000001.005.xxxdata02.orvin01"), 8u);
  EXPECT_GT(first, 8u);
  EXPECT_GT(record.add_name(1, "1700000001_005.xxxdata02.orvin01"), 32u);
}

}  // namespace
}  // namespace orvin_data
