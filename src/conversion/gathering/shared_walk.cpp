#include "conversion/gathering/shared_walk.hpp"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "conversion/gathering/descriptors.hpp"
#include "conversion/gathering/gatherer.hpp"
#include "discovery/walk.hpp"
#include "sys/parallel.hpp"
#include "sys/utf8.hpp"

namespace orvin_data {

namespace {

// The deepest level the top of the tree is cut at: below it the pieces are
// whole folders, whatever their number.
constexpr std::size_t deepest_cut = 3;
// A cut that gives fewer folders than this many a thread, with few entries
// above them, is made one level deeper.
constexpr std::size_t folders_per_thread = 2;
constexpr std::size_t few_entries = 4096;
// Entries of the top met in a row make pieces of this many (more where the
// top is large, so that the pieces stay a few per thread).
constexpr std::size_t piece_entries = 256;

// Processors below this many keep the walk on one thread, with the reads
// on the others: on two the one walk keeps both busy already.
constexpr std::size_t min_processors_to_share = 3;

constexpr std::size_t max_threads = 64;
// Start texts up to this long leave room below PATH_MAX (4096) for
// `deepest_cut` names of up to 255 bytes and their slashes.
constexpr std::size_t longest_start = 2048;

enum class Progress : std::uint8_t { shown, counted };

struct Plan {
  std::vector<WalkPiece> pieces;
  std::size_t folders = 0;  // pieces that are folders
  std::size_t entries = 0;  // entries met above them
  bool whole = true;        // false: given up past the most entries asked for
};

// Walks the top of the tree down to folders at `cut` and cuts it into
// pieces in walk order. The walk keeps no entry it would not visit: names
// that are not UTF-8 are not entered, as the gathering's own visit leaves
// them out.
Plan plan_pieces(std::string_view directory, std::size_t cut, std::size_t entries_a_piece,
                 std::size_t most_entries) {
  Plan plan;
  const auto entries_piece = [&]() -> WalkPiece& {
    if (plan.pieces.empty() || plan.pieces.back().kind != WalkPiece::Kind::entries ||
        plan.pieces.back().entries.size() >= entries_a_piece)
      plan.pieces.emplace_back();
    return plan.pieces.back();
  };
  WalkOptions options;
  options.max_open_dirs = planning_walk_folders();
  const auto walked = walk_tree(
      directory,
      [&](const WalkEntry& entry) {
        const auto name_at = static_cast<std::size_t>(entry.name.data() - entry.path.data());
        entries_piece().entries.push_back(
            PlannedEntry{std::string(entry.path), name_at, entry.name.size(), entry.type, entry.depth});
        if (++plan.entries > most_entries) {
          plan.whole = false;
          return WalkStep::stop;
        }
        if (!orvin_sys::is_valid_utf8(entry.name)) return WalkStep::skip_subtree;
        if (entry.type != DT_DIR || entry.depth < cut) return WalkStep::go_on;
        WalkPiece& folder = plan.pieces.emplace_back();
        folder.kind = WalkPiece::Kind::folder;
        folder.folder = std::string(entry.path);
        folder.depth = entry.depth;
        ++plan.folders;
        return WalkStep::skip_subtree;
      },
      options);
  if (!walked) {
    WalkPiece& shortage = plan.pieces.emplace_back();
    shortage.kind = WalkPiece::Kind::shortage;
    shortage.shortage = walked.error().errnum;
  }
  return plan;
}

// Joins the results of one piece to those of the pieces before it, in walk
// order. True when the piece ended the walk (row 1 failed in it, or its
// walk ran short): the pieces after it do not count.
bool join_piece(Run& run, Gathered& into, Gathered& piece) {
  const std::size_t queued_before = into.queued;
  const std::size_t deferred_before = into.deferred.size();
  const auto folders_before = static_cast<std::uint32_t>(into.folders.size());
  for (Deferred& deferred : piece.deferred) {
    deferred.before += queued_before;
    into.deferred.push_back(std::move(deferred));
  }
  for (std::string& folder : piece.folders) into.folders.push_back(std::move(folder));
  into.queued += piece.queued;
  into.found += piece.found;
  into.decoded += piece.decoded;
  for (std::size_t index = 0; index < row_count; ++index) {
    RowState& row = into.rows[index];
    RowState& part = piece.rows[index];
    const bool later = index != 0;
    row.found = row.found || part.found;
    // A row that began to record in an earlier piece, with failures or
    // deferred entries queued in this one: their order against the record
    // is lost, so the row is walked again at its turn, as one whose record
    // is too large.
    const bool order_lost = later && row.recording && (part.failure || !part.deferred.empty());
    if (later && (row.walk_again || part.walk_again || order_lost)) {
      if (!row.walk_again) give_up(row, run.held);
      drop_held(part, run.held, later);
      continue;
    }
    if (row.failure) {
      drop_held(part, run.held, later);
      continue;
    }
    for (const std::size_t at : part.deferred) row.deferred.push_back(at + deferred_before);
    if (part.failure) {
      // A row that failed needs no lines: what this piece and the ones
      // before it hold for it goes.
      row.failure = std::move(part.failure);
      row.failure_at = part.failure_at + queued_before;
      drop_held(part, run.held, later);
      drop_held(row, run.held, later);
      continue;
    }
    row.lines.insert(row.lines.end(), part.lines.begin(), part.lines.end());
    row.arena.absorb(part.arena);
    row.bytes += part.bytes;
    row.record.append(part.record, folders_before, deferred_before);
    row.record_bytes += part.record_bytes;
    row.recording = row.recording || part.recording;
  }
  if (into.rows[0].failure) return true;
  if (piece.walk_shortage != 0) {
    into.walk_shortage = piece.walk_shortage;
    return true;
  }
  return false;
}

}  // namespace

bool gather_shared(Run& run, Gathered& gathered) {
  std::size_t threads = run.settings.walk_threads;
  if (threads == 0) {
    // Each thread walks and reads on its own: unlike the reading threads
    // of one walk, they are worth one a processor however many there are.
    const std::size_t processors = std::min(orvin_sys::processors_available(), max_threads);
    threads = processors >= min_processors_to_share ? processors : 1;
  }
  // The entries of the top are opened by their whole path text: with a
  // start this long, one three folders down might be longer than the
  // system takes in one call, where the one walk opens it from its folder.
  if (threads < 2 || run.directory.size() > longest_start) return false;
  const SharedWalkShares shares = shared_walk_shares(threads);
  if (shares.threads < 2) return false;
  threads = shares.threads;

  // The first cut with folders enough for every thread, or else the one
  // with the most folders; a cut is made deeper only while the levels above
  // it are small (each try walks them again).
  Plan plan = plan_pieces(run.directory, 1, piece_entries, SIZE_MAX);
  for (std::size_t cut = 2; cut <= deepest_cut; ++cut) {
    if (plan.folders == 0 || plan.folders >= folders_per_thread * threads || plan.entries >= few_entries)
      break;
    Plan deeper = plan_pieces(run.directory, cut, piece_entries, few_entries);
    if (!deeper.whole || deeper.folders <= plan.folders) break;
    plan = std::move(deeper);
  }
  // Large runs of entries at the top are cut into a few pieces a thread.
  if (plan.entries > piece_entries * threads * 4) {
    const std::size_t entries_a_piece = std::max(piece_entries, plan.entries / (threads * 4));
    std::vector<WalkPiece> pieces;
    for (WalkPiece& piece : plan.pieces) {
      if (piece.kind == WalkPiece::Kind::entries && !pieces.empty() &&
          pieces.back().kind == WalkPiece::Kind::entries &&
          pieces.back().entries.size() + piece.entries.size() <= entries_a_piece) {
        auto& into = pieces.back().entries;
        into.insert(into.end(), std::make_move_iterator(piece.entries.begin()),
                    std::make_move_iterator(piece.entries.end()));
        continue;
      }
      pieces.push_back(std::move(piece));
    }
    plan.pieces = std::move(pieces);
  }
  if (plan.pieces.size() < 2) return false;

  const std::size_t count = plan.pieces.size();
  std::vector<std::unique_ptr<Gathered>> results(count);
  std::atomic<std::size_t> next{0};
  // Row 1's first failure over all pieces.
  orvin_sys::FirstFailure first;
  std::atomic<std::size_t> found{0};
  std::atomic<std::size_t> decoded{0};
  // Takes the next piece while there is one; the calling thread also shows
  // the progress between its pieces (the reporter is the run thread's).
  const auto take_pieces = [&](Progress progress) {
    for (std::size_t number = next++; number < count; number = next++) {
      if (!first.may_open(orvin_sys::WalkOrder::piece_start(number))) continue;
      auto result = std::make_unique<Gathered>();
      gather_piece(run, plan.pieces[number], *result,
                   PiecePlace{orvin_sys::WalkOrder::piece_start(number), first}, shares.each);
      found += result->found;
      decoded += result->decoded;
      results[number] = std::move(result);
      if (progress == Progress::shown) {
        run.progress.found = found.load();
        run.progress.decoded = decoded.load();
        run.reporter.progress(run.progress);
      }
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < std::min(threads, count); ++i) {
    try {
      helpers.emplace_back(take_pieces, Progress::counted);
    } catch (const std::system_error&) {
      break;  // the threads started, the calling one among them, do the work
    }
  }
  take_pieces(Progress::shown);
  for (std::thread& helper : helpers) helper.join();

  for (std::size_t number = 0; number < count; ++number) {
    if (!results[number] || join_piece(run, gathered, *results[number])) break;
    results[number].reset();
  }
  run.progress.found = gathered.found;
  run.progress.decoded = gathered.decoded;
  run.reporter.progress(run.progress);
  return true;
}

}  // namespace orvin_data
