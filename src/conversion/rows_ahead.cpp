// The rows made ahead of their turns, side by side: which rows may be, and
// each one's read, merge and write beside its CSV file.
//
// Threads meet only through `run_parts`, in three passes: the looks at the
// rows' files, their making ahead, and their let-go at the end. In each,
// a row's thread writes that row's own identity or RowAhead and nothing
// else, and reads the walk's lines of its row and the identities, which
// nothing changes while the threads run; the calling thread reads what
// they wrote only once every thread has returned. The slots of the
// temporaries and of the guarded mappings (store/temporaries,
// store/guarded_map) are the other places they share: atomics made for it.

#include "conversion/rows_ahead.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "conversion/gathering/record_replay.hpp"
#include "store/lines.hpp"
#include "store/temporaries.hpp"
#include "sys/limits.hpp"
#include "sys/parallel.hpp"
#include "sys/safe_path.hpp"

namespace orvin_data {

namespace {

// Which file a CSV path leads to, when it leads to one, and its size.
struct CsvIdentity {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  bool same(const CsvIdentity& other) const {
    return known && other.known && device == other.device && inode == other.inode;
  }
};

CsvIdentity identity_of(std::string_view csv_path) {
  const auto walked = orvin_sys::walk_path(csv_path);
  if (!walked || !walked->exists) return {};
  return {true, walked->status.st_dev, walked->status.st_ino,
          static_cast<std::uint64_t>(walked->status.st_size)};
}

CsvIdentity identity_of(const orvin_store::CsvFile& file) {
  return {true, file.stamp.device, file.stamp.inode, static_cast<std::uint64_t>(file.stamp.size)};
}

// The row's read (unless `ahead.file` holds it: row 1's), merge and write
// beside the file, as far as each goes through. A file that could not be
// mapped would be held whole, and a file that is not the one looked at
// (another process put another there) is to be read at its turn: the row
// is then not made ahead.
void make_row_ahead(std::string_view csv_path, const CsvIdentity& identity,
                    const std::vector<std::string_view>& lines, RowAhead& ahead) {
  const std::string path(csv_path);
  if (!ahead.file) {
    auto read = orvin_store::read_csv_file(path.c_str());
    if (!read || read->copied_bytes() > 0 || !identity_of(*read).same(identity)) return;
    ahead.file = std::move(*read);
  }
  std::vector<std::string_view> fresh = lines;
  auto merged = orvin_store::merge_row_fast(ahead.file->text, fresh);
  if (!merged) return;
  ahead.fresh = std::move(fresh);
  ahead.merged = std::move(*merged);
  ahead.replace = orvin_store::prepare_replace(path.c_str(), *ahead.file, *ahead.merged);
}

// What was half made for row `index` goes when memory ran out; row 1 keeps
// its file, read before the walk.
void drop_half_made(std::size_t index, RowAhead& ahead) {
  ahead.replace.reset();
  ahead.merged.reset();
  ahead.fresh = {};
  if (index > 0) ahead.file.reset();
}

// The bytes a row's new version takes at most: its old text, and each new
// line with its line feed.
std::uint64_t new_version_bytes(const CsvIdentity& identity, const RowState& row) {
  std::uint64_t bytes = identity.size + orvin_store::csv_header.size() + 1;
  for (const std::string_view line : row.lines) bytes += line.size() + 1;
  return bytes;
}

// Whether the rows' old files, all mapped at once, fit in half the memory
// the system has available: beyond, reading them side by side would only
// drive each other's pages out, and one at a time reads each once.
bool memory_for_all(const std::vector<std::size_t>& rows,
                    const std::array<CsvIdentity, row_count>& identities) {
  std::uint64_t mapped = 0;
  for (const std::size_t i : rows) mapped += identities[i].size;
  const auto available = orvin_sys::memory_available();
  return available && mapped <= *available / 2;
}

// Whether every file system of `rows` has room for the new versions of all
// of them at once, and then for the largest once more. One row at a time
// needs room for one new version; side by side, the temporaries of the
// rows made ahead wait for their turns, and the old versions are let go of
// at the end, so a disk with room for fewer must see the rows made one at
// a time, or a row might fail for want of room that one at a time would
// have had.
bool room_for_all(const std::vector<std::size_t>& rows, const std::array<CsvIdentity, row_count>& identities,
                  const Gathered& gathered) {
  struct Device {
    dev_t device;
    std::size_t first_row;
    std::uint64_t need = 0;
    std::uint64_t largest = 0;
  };
  std::vector<Device> devices;
  for (const std::size_t i : rows) {
    const std::uint64_t bytes = new_version_bytes(identities[i], gathered.rows[i]);
    auto at = std::find_if(devices.begin(), devices.end(),
                           [&](const Device& d) { return d.device == identities[i].device; });
    if (at == devices.end()) at = devices.insert(devices.end(), Device{identities[i].device, i});
    at->need += bytes;
    at->largest = std::max(at->largest, bytes);
  }
  return std::all_of(devices.begin(), devices.end(), [](const Device& d) {
    const auto free = orvin_store::free_bytes_beside(patterns_fnames_csv_data[d.first_row].csv_path);
    return free && *free >= d.need + d.largest;
  });
}

// Whether a run may make its rows ahead: more than one processor, and
// descriptors to spare.
bool side_by_side() {
  if (orvin_sys::processor_count() < 2) return false;
  const std::size_t limit = orvin_sys::open_file_limit();
  const std::size_t want = orvin_sys::free_descriptors_for_rows_ahead;
  return limit >= want && orvin_sys::open_descriptor_count(limit) <= limit - want;
}

}  // namespace

RowsAhead make_rows_ahead(const Run& run, const Gathered& gathered, orvin_store::CsvFile first_file) {
  RowsAhead ahead;
  ahead.rows[0].file = std::move(first_file);
  if (!side_by_side()) return ahead;

  // The rows that may go ahead, in table order, within the budget.
  std::array<bool, row_count> wanted{};
  std::size_t budget_left = rows_ahead_budget;
  for (std::size_t i = 0; i < row_count; ++i) {
    const RowState& row = gathered.rows[i];
    // A row sure to fail ends the run at its turn: nothing after it is
    // worth making.
    if (run.patterns.error(i) || row.failure || !row.found) break;
    if (!lines_held_whole(row)) continue;
    if (i > 0) {
      const std::size_t cost = row.lines.size() * ahead_bytes_a_line;
      if (cost > budget_left) continue;
      budget_left -= cost;
    }
    wanted[i] = true;
  }

  // Every row's file is looked at first, so that only the first of rows
  // whose paths lead to one file goes ahead (a later one must merge what
  // the earlier one's turn wrote), and so that the files' sizes are known
  // before any is read.
  std::array<CsvIdentity, row_count> identities;
  identities[0] = identity_of(*ahead.rows[0].file);
  orvin_sys::run_parts(row_count - 1, [&](std::size_t part) {
    const std::size_t i = part + 1;
    try {
      identities[i] = identity_of(patterns_fnames_csv_data[i].csv_path);
    } catch (const std::bad_alloc&) {
      identities[i] = {};
    }
  });
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < row_count; ++i) {
    bool shared = false;
    for (std::size_t earlier = 0; earlier < i; ++earlier)
      shared = shared || identities[i].same(identities[earlier]);
    if (wanted[i] && identities[i].known && !shared) rows.push_back(i);
  }
  if (rows.empty() || !memory_for_all(rows, identities) || !room_for_all(rows, identities, gathered))
    return ahead;

  ahead.side_by_side = true;
  orvin_sys::run_parts(rows.size(), [&](std::size_t part) {
    const std::size_t i = rows[part];
    try {
      make_row_ahead(patterns_fnames_csv_data[i].csv_path, identities[i], gathered.rows[i].lines,
                     ahead.rows[i]);
    } catch (const std::bad_alloc&) {
      drop_half_made(i, ahead.rows[i]);
    }
  });
  return ahead;
}

void let_go_of_rows(RowsAhead& ahead) noexcept {
  if (ahead.side_by_side) {
    try {
      // A thread for each row that holds a file, the rest go below.
      std::array<std::size_t, row_count> holding{};
      std::size_t count = 0;
      for (std::size_t i = 0; i < row_count; ++i)
        if (ahead.rows[i].file) holding[count++] = i;
      orvin_sys::run_parts(count, [&](std::size_t part) { ahead.rows[holding[part]] = RowAhead{}; });
    } catch (...) {
      // Nothing a row's let-go throws, but the threads' state may find no
      // memory: what is left is let go of below, one row at a time.
      ahead.side_by_side = false;
    }
  }
  for (RowAhead& row : ahead.rows) row = RowAhead{};
}

}  // namespace orvin_data
