// The walk shared between threads: the plan that cuts the top of the tree
// into pieces, the threads that take the pieces in turn, and the join of
// their results in walk order.
//
// Where the threads meet: `next` (the next piece to take) and the progress
// counters are atomics; `first` is the shared mark of row 1's first failure
// (its own atomics); each piece's result is written by the one thread that
// took it and read by the calling thread only after every thread is
// joined; the first exception a thread meets is kept under its own mutex
// and thrown again on the calling thread once all are joined. The
// read-ahead budget is HeldBytes's atomics (see read_ahead_budget.hpp).

#include "conversion/gathering/shared_walk.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "conversion/gathering/descriptors.hpp"
#include "conversion/gathering/gatherer.hpp"
#include "conversion/gathering/piece_join.hpp"
#include "discovery/walk.hpp"
#include "sys/fd.hpp"
#include "sys/limits.hpp"
#include "sys/parallel.hpp"
#include "sys/thread_credentials.hpp"
#include "sys/utf8.hpp"

namespace orvin_data {

namespace {

// The deepest level the top of the tree is cut at: below it the pieces are
// whole folders, whatever their number.
constexpr std::size_t deepest_cut = 3;
// A cut that gives fewer folders than threads, with fewer entries than
// few_entries above them, is made one level deeper: with a folder each for
// only some threads, the rest would wait (a day folder of a few thousand
// files, walked by one thread, took most of a 15-CPU run). The deeper level
// is listed up to most_entries_listed entries, and taken where it gives
// more to share out, even as entries alone.
constexpr std::size_t few_entries = 4096;
constexpr std::size_t most_entries_listed = 16384;
// Entries of the top met in a row make pieces of this many (more where the
// top is large, so that the pieces stay a few per thread).
constexpr std::size_t piece_entries = 256;

// Processors below this many keep the walk on one thread, with the reads
// on the others: on two the one walk keeps both busy already.
constexpr std::size_t min_processors_to_share = 3;

enum class Progress : std::uint8_t { shown, counted };

struct Plan {
  std::vector<WalkPiece> pieces;
  std::size_t folders = 0;  // pieces that are folders
  std::size_t entries = 0;  // entries met above them
  bool whole = true;        // false: given up past the most entries asked for

  // The shares of work it gives the threads: its folders, and its entries
  // a piece's worth at a time.
  std::size_t shares() const { return folders + entries / piece_entries; }
};

// Walks the top of the tree down to folders at `cut` and cuts it into
// pieces in walk order. The walk keeps no entry it would not visit: names
// that are not UTF-8 are not entered, as the gathering's own visit leaves
// them out. `top` is the start folder, open: the one the pieces are
// opened from.
Plan plan_pieces(std::string_view directory, int top, std::size_t cut, std::size_t entries_a_piece,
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
  // The folder the pieces are opened from: what they walk is what the plan
  // saw, even when the start text names another folder meanwhile. Opened
  // anew, not duplicated: a duplicate shares the listing's offset, which
  // the first plan's walk leaves at the end, so that a deeper plan would
  // list nothing.
  options.start_folder_fd =
      orvin_sys::retry_eintr([&] { return ::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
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

}  // namespace

bool gather_shared(Run& run, Gathered& gathered) {
  std::size_t threads = run.settings.walk_threads;
  if (threads == 0) {
    // Each thread walks and reads on its own: unlike the reading threads
    // of one walk, they are worth one a processor however many there are.
    const std::size_t processors = std::min(orvin_sys::processors_available(), orvin_sys::most_walk_threads);
    threads = processors >= min_processors_to_share ? processors : 1;
  }
  if (threads < 2) return false;
  // The pieces open their folders from the start folder, one name at a
  // time, never by their path texts: opened once here, it is the folder
  // every piece is below. One that cannot be opened leaves the tree to the
  // one walk.
  const orvin_sys::Fd top(orvin_sys::open_path(AT_FDCWD, run.directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return false;
  const SharedWalkShares shares = shared_walk_shares(threads);
  if (shares.threads < 2) return false;
  threads = shares.threads;

  // The first cut with a folder for every thread, or else the one with the
  // most to share out; a cut is made deeper only while the levels above it
  // are small (each try walks them again).
  Plan plan = plan_pieces(run.directory, top.get(), 1, piece_entries, SIZE_MAX);
  for (std::size_t cut = 2; cut <= deepest_cut; ++cut) {
    if (plan.folders == 0 || plan.folders >= threads || plan.entries >= few_entries) break;
    Plan deeper = plan_pieces(run.directory, top.get(), cut, piece_entries, most_entries_listed);
    if (!deeper.whole || deeper.shares() <= plan.shares()) break;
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
  if (run.settings.pieces_planned) run.settings.pieces_planned(plan.pieces.size());

  const std::size_t count = plan.pieces.size();
  std::vector<std::unique_ptr<Gathered>> results(count);
  std::atomic<std::size_t> next{0};
  // Row 1's first failure over all pieces.
  orvin_sys::FirstFailure first;
  std::atomic<std::size_t> found{0};
  std::atomic<std::size_t> decoded{0};
  // The first exception met on any thread (memory run out, as a rule):
  // every piece stops, and once all threads have ended it is thrown again
  // on the calling thread, as one walk there would have thrown it.
  std::mutex thrown_mutex;
  std::exception_ptr thrown;  // guarded by thrown_mutex
  const auto keep_thrown = [&] {
    {
      const std::lock_guard lock(thrown_mutex);
      if (!thrown) thrown = std::current_exception();
    }
    first.note(orvin_sys::WalkOrder::piece_start(0), orvin_sys::FileOutcome::failure);
  };
  // Takes the next piece while there is one; the calling thread also shows
  // the progress between its pieces (the reporter is the run thread's).
  const auto take_pieces = [&](Progress progress) {
    try {
      // Each helper opens its files with credentials of its own; the
      // calling thread keeps the process's.
      if (progress == Progress::counted) orvin_sys::own_credentials();
      if (progress == Progress::counted && run.settings.walk_thread_started)
        run.settings.walk_thread_started();
      for (std::size_t number = next++; number < count; number = next++) {
        if (!first.may_open(orvin_sys::WalkOrder::piece_start(number))) continue;
        auto result = std::make_unique<Gathered>();
        gather_piece(run, plan.pieces[number], top.get(), *result,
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
    } catch (...) {
      keep_thrown();
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(std::min(threads, count));
  for (std::size_t i = 1; i < std::min(threads, count); ++i) {
    try {
      helpers.emplace_back(take_pieces, Progress::counted);
    } catch (...) {
      break;  // the threads started, the calling one among them, do the work
    }
  }
  take_pieces(Progress::shown);
  for (std::thread& helper : helpers) helper.join();
  if (thrown) std::rethrow_exception(thrown);

  for (std::size_t number = 0; number < count; ++number) {
    if (!results[number] || join_piece(gathered, *results[number], run.held) == AfterPiece::walk_ended) break;
    results[number].reset();
  }
  run.progress.found = gathered.found;
  run.progress.decoded = gathered.decoded;
  run.reporter.progress(run.progress);
  return true;
}

}  // namespace orvin_data
