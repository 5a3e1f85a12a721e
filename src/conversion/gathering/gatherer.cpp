// The gatherer: the walker's visit of each entry (queued, deferred or
// recorded, row by row, within the read-ahead budget), the queue's delivery
// of each result in walk order, the one walk of a turn, and the walk of one
// piece of a walk shared between threads.

#include "conversion/gathering/gatherer.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "conversion/gathering/descriptors.hpp"
#include "conversion/queue/decode_queue.hpp"
#include "decoding/decoding.hpp"
#include "sys/fd.hpp"
#include "sys/utf8.hpp"

namespace orvin_data {

namespace {

// Progress goes to the reporter once every so many data files: often enough
// for a line redrawn a few times a second, rare enough to cost nothing.
constexpr std::size_t progress_every = 64;

// What holding a line costs: its text and its place in the row's list.
std::size_t held_bytes(std::string_view line) {
  return line.size() + sizeof(std::string_view);
}

// What a line of a file queued and not yet decoded may cost at most: six
// floats in positional form take up to 48 bytes each ("-0.0000…14" of the
// least subnormal), and the seconds and date and time 34. It is reserved
// against the read-ahead budget when the file is queued and settled to the
// line's own cost when it is delivered, so that the lines held and those
// still to come never go past the budget, whatever the threads' timing.
constexpr std::size_t most_held_bytes = 512 + sizeof(std::string_view);

// What becomes of an entry of the turn's row that may not be a regular file:
// queued to be opened once every file before it in walk order has its
// result (one walk), or deferred to the row's turn (a piece of a shared
// walk, where earlier pieces may still be read).
enum class NotRegularOfTurn : std::uint8_t { queued_in_order, deferred };

// The walk's visits and the queue's deliveries of one gathering.
class Gatherer {
 public:
  Gatherer(Run& run, std::size_t turn, LaterRows later, Gathered& gathered, PiecePlace place,
           NotRegularOfTurn not_regular)
      : run_(run),
        turn_(turn),
        later_rows_(later == LaterRows::gathered),
        gathered_(gathered),
        place_(place),
        not_regular_(not_regular),
        budget_(run.settings.read_ahead_budget),
        // Records cost about a tenth of the lines they stand for.
        record_budget_(budget_ > SIZE_MAX / 4 ? SIZE_MAX : 4 * budget_),
        turn_bit_(std::uint32_t{1} << turn) {}

  // Progress goes to the run's reporter (the whole walk of the first turn).
  void report_to(RunProgress& progress) { progress_ = &progress; }

  // The walker's visit of `entry`.
  WalkStep visit(const WalkEntry& entry, DecodeQueue& queue);

  // The queue's delivery of the next file in walk order.
  void delivered(const DecodedFile& file);

  // The stop rule: a file before the walk's place has failed the turn's row.
  bool stopped() const { return !place_.first.may_open(place_.start.after(gathered_.queued)); }

  // The errno of a shortage that ended the walk in a visit (the identity of
  // a folder that could not be taken), or 0.
  int shortage() const { return shortage_; }

 private:
  void keep_line(std::size_t index, std::string_view line);
  void record_entry(std::size_t index, const WalkEntry& entry, const std::size_t* deferred);
  std::size_t defer(const WalkEntry& entry, std::optional<std::size_t>& deferred_at);
  void count(std::size_t& counter) {
    ++counter;
    if (progress_ != nullptr && counter % progress_every == 0) {
      progress_->found = gathered_.found;
      progress_->decoded = gathered_.decoded;
      run_.reporter.progress(*progress_);
    }
  }

  Run& run_;
  const std::size_t turn_;
  const bool later_rows_;
  Gathered& gathered_;
  const PiecePlace place_;
  const NotRegularOfTurn not_regular_;
  RunProgress* progress_ = nullptr;
  const std::size_t budget_;
  const std::size_t record_budget_;
  const std::uint32_t turn_bit_;
  std::vector<std::size_t> matched_;
  int shortage_ = 0;
};

// Names that are not UTF-8 are passed over, with everything below them: no
// pattern could be searched in them as text.
bool passes_name_policy(std::string_view name) {
  return orvin_sys::is_valid_utf8(name);
}

void Gatherer::delivered(const DecodedFile& file) {
  count(gathered_.decoded);
  const auto number = static_cast<std::size_t>(file.place.since(place_.start));
  for (std::size_t index = turn_; index < row_count; ++index) {
    if ((file.rows >> index & 1U) == 0) continue;
    // Each later row's file took its room in the budget when it was queued.
    const bool later = index != turn_;
    RowState& row = gathered_.rows[index];
    if (row.failure || row.walk_again) {
      if (later) run_.held.read_ahead.release(most_held_bytes);
      continue;
    }
    if (file.ok) {
      keep_line(index, file.text);
      continue;
    }
    // A row that failed needs no lines: its turn ends the run.
    if (later) run_.held.read_ahead.release(most_held_bytes);
    drop_held(row, run_.held, later ? RowIs::later : RowIs::at_its_turn);
    row.failure.keep_earlier(RowFailure::of_queued(number, std::string(file.text)));
  }
}

// Keeps `line` for row `index`; lines of later rows count against the
// read-ahead budget, in place of what was reserved for them.
void Gatherer::keep_line(std::size_t index, std::string_view line) {
  RowState& row = gathered_.rows[index];
  const std::size_t bytes = held_bytes(line);
  if (index != turn_) run_.held.read_ahead.settle(most_held_bytes, bytes);
  row.bytes += bytes;
  row.lines.push_back(row.arena.add(line));
}

// Records an entry of later row `index` for its turn: a regular file, or
// (`deferred`) an entry of Gathered::deferred. A row whose record would go
// past the record budget is given up for a walk at its turn.
void Gatherer::record_entry(std::size_t index, const WalkEntry& entry, const std::size_t* deferred) {
  RowState& row = gathered_.rows[index];
  std::size_t bytes = 0;
  if (deferred != nullptr) {
    bytes = row.record.add_deferred(*deferred);
  } else if (entry.folder.fd == AT_FDCWD || !entry.path.ends_with(entry.name)) {
    bytes = row.record.add_path(entry.path);
  } else {
    if (gathered_.folders.empty() || entry.folder.id != gathered_.last_folder_id) {
      const auto identity = identity_of(entry.folder.fd);
      if (!identity) {
        shortage_ = errno;
        return;
      }
      gathered_.folders.push_back(RecordedFolder{
          std::string(entry.path.substr(0, entry.path.size() - entry.name.size())), *identity});
      gathered_.last_folder_id = entry.folder.id;
      run_.held.recorded += gathered_.folders.back().path.size() + sizeof(RecordedFolder);
    }
    bytes = row.record.add_name(static_cast<std::uint32_t>(gathered_.folders.size() - 1), entry.name);
  }
  row.record_bytes += bytes;
  if (run_.held.recorded.fetch_add(bytes) + bytes > record_budget_) give_up(row, run_.held);
}

// The entry as one of Gathered::deferred (made once for all rows).
std::size_t Gatherer::defer(const WalkEntry& entry, std::optional<std::size_t>& deferred_at) {
  if (deferred_at) return *deferred_at;
  Deferred& deferred = gathered_.deferred.emplace_back();
  deferred.before = gathered_.queued;
  deferred.path = entry.path;
  deferred.name_at = entry.folder.fd == AT_FDCWD ? std::string::npos : entry.path.size() - entry.name.size();
  if (deferred.name_at != std::string::npos) {
    if (const auto identity = identity_of(entry.folder.fd))
      deferred.folder = *identity;
    else
      shortage_ = errno;
  }
  // A name that does not decode fails without opening anything.
  if (const auto fields = parse_name_fields(entry.path); !fields)
    deferred.failure = failure_text(fields.error());
  deferred_at = gathered_.deferred.size() - 1;
  return *deferred_at;
}

WalkStep Gatherer::visit(const WalkEntry& entry, DecodeQueue& queue) {
  // Results may also come in while the walker frees descriptors.
  if (stopped()) return WalkStep::stop;
  if (!passes_name_policy(entry.name)) return WalkStep::skip_subtree;
  run_.patterns.match(entry.name, matched_);
  if (matched_.empty()) return WalkStep::go_on;
  auto& rows = gathered_.rows;
  count(gathered_.found);
  const bool regular = entry.type == DT_REG;
  // In a piece of a shared walk the turn's entries that may not be regular
  // files wait too: the pieces before it may not have their results yet.
  const bool queued = regular || (not_regular_ == NotRegularOfTurn::queued_in_order &&
                                  std::find(matched_.begin(), matched_.end(), turn_) != matched_.end());
  std::uint32_t mask = 0;
  std::uint32_t recording = 0;  // rows that record the entry instead
  for (const std::size_t index : matched_) {
    if (index == turn_) {
      mask |= turn_bit_;
    } else if (later_rows_ && index > turn_ && !rows[index].walk_again) {
      // The first file of a row that does not fit in the budget makes the
      // row record its files from then on; a file queued takes its room.
      RowState& row = rows[index];
      // A later row that failed already needs none of its files: its turn
      // ends the run.
      if (row.failure) continue;
      if (!row.recording && !(queued ? run_.held.read_ahead.try_reserve(most_held_bytes, budget_)
                                     : run_.held.read_ahead.fits(most_held_bytes, budget_)))
        row.recording = true;
      if (row.recording) {
        recording |= std::uint32_t{1} << index;
      } else {
        mask |= std::uint32_t{1} << index;
      }
    }
  }
  if ((mask | recording) == 0) return WalkStep::go_on;
  for (std::size_t index = turn_; index < row_count; ++index) {
    if (((mask | recording) >> index & 1U) != 0) rows[index].found = true;
  }
  // Rows recording an entry that may not be a regular file record it as a
  // deferred entry, opened at their turn as any other.
  std::optional<std::size_t> deferred_at;
  for (std::size_t index = turn_ + 1; index < row_count; ++index) {
    if ((recording >> index & 1U) == 0) continue;
    if (regular) {
      record_entry(index, entry, nullptr);
    } else {
      const std::size_t at = defer(entry, deferred_at);
      record_entry(index, entry, &at);
    }
  }
  if (shortage_ != 0) return WalkStep::stop;
  if (mask == 0) return WalkStep::go_on;
  if (queued) {
    queue.add(entry.folder, entry.open_name, entry.path, mask,
              regular ? orvin_sys::OpenWhen::any_time : orvin_sys::OpenWhen::in_order);
    ++gathered_.queued;
    return stopped() ? WalkStep::stop : WalkStep::go_on;
  }
  const std::size_t at = defer(entry, deferred_at);
  for (std::size_t index = turn_; index < row_count; ++index) {
    if ((mask >> index & 1U) != 0) rows[index].deferred.push_back(at);
  }
  return shortage_ != 0 ? WalkStep::stop : WalkStep::go_on;
}

}  // namespace

DecodeQueueOptions queue_options(Run& run, std::size_t turn, DescriptorOwner& descriptors) {
  DecodeQueueOptions options;
  descriptors.give_share(options);
  options.stop_row = turn;
  options.read_path = run.settings.read_path;
  if (run.settings.fail_first_decode_allocation) options.fail_next_allocation = &run.fail_next_allocation;
  return options;
}

void give_up(RowState& row, HeldBytes& held) {
  held.read_ahead.release(row.bytes);
  held.recorded -= row.record_bytes;
  row = RowState{};
  row.walk_again = true;
}

void drop_held(RowState& row, HeldBytes& held, RowIs row_is) {
  if (row_is == RowIs::later) held.read_ahead.release(row.bytes);
  held.recorded -= row.record_bytes;
  row.lines = {};
  row.arena = {};
  row.bytes = 0;
  row.record = {};
  row.record_bytes = 0;
}

void gather(Run& run, std::size_t turn, LaterRows later, Gathered& gathered) {
  orvin_sys::FirstFailure first;
  Gatherer gatherer(run, turn, later, gathered, PiecePlace{orvin_sys::WalkOrder::piece_start(0), first},
                    NotRegularOfTurn::queued_in_order);
  // A walk at a later row's turn shows no progress of its own.
  if (later == LaterRows::gathered) gatherer.report_to(run.progress);
  DescriptorOwner descriptors(one_walk_shares(DecodeQueue::default_workers()));
  DecodeQueueOptions options = queue_options(run, turn, descriptors);
  options.first_failure = &first;
  DecodeQueue queue(
      descriptors.shares().workers, [&](const DecodedFile& file) { gatherer.delivered(file); },
      std::move(options));
  WalkOptions walk_options;
  descriptors.give_share(walk_options);
  TreeWalk tree(
      run.directory, [&](const WalkEntry& entry) { return gatherer.visit(entry, queue); },
      std::move(walk_options));
  descriptors.own(tree, queue);
  const auto walked = tree.run();
  descriptors.let_go();
  // Past a failure nothing is opened: finishing delivers the files before
  // it, one of which may have failed first.
  queue.finish();
  // The walk that could not be whole fails the turn's row, unless one of
  // the files queued before it ran short did first.
  if (const int shortage = walked ? gatherer.shortage() : walked.error().errnum; shortage != 0)
    gathered.rows[turn].failure.keep_earlier(RowFailure::of_shortage(gathered.queued, shortage));
}

namespace {

// Where the names below the start folder begin in the path texts of a walk
// from `directory` (join_path puts a '/' after it unless it ends in one).
std::size_t below_start(std::string_view directory) {
  return directory.size() + (directory.empty() || directory.ends_with('/') ? 0 : 1);
}

// The folders of a piece of entries, opened from the start folder as the
// entries need them: the last one is kept for the entries after it in the
// same folder.
class PieceFolders {
 public:
  PieceFolders(int top, std::size_t below_at) : top_(top), below_at_(below_at) {}

  // The folder of `planned` (depth 1 and more), or null when it cannot be
  // opened: gone, or no longer a folder (errno tells which, and whether the
  // process ran short).
  const FolderRef* folder_of(const PlannedEntry& planned) {
    if (planned.depth == 1) return &top_ref_;
    const std::string_view folder =
        std::string_view(planned.path).substr(below_at_, planned.name_at - 1 - below_at_);
    if (folder != open_text_ || !open_.valid()) {
      open_text_ = folder;
      open_ = orvin_sys::Fd(open_folder_below(top_, folder));
      ++last_id_;
      if (!open_.valid()) return nullptr;
    }
    ref_ = FolderRef{open_.get(), last_id_};
    return &ref_;
  }

 private:
  int top_;
  std::size_t below_at_;
  FolderRef top_ref_{top_, 1};
  std::string_view open_text_;  // into the planned entry that opened it
  orvin_sys::Fd open_;
  std::uint64_t last_id_ = 1;
  FolderRef ref_{-1, 0};
};

}  // namespace

void gather_piece(Run& run, const WalkPiece& piece, int top, Gathered& gathered, PiecePlace place,
                  const DescriptorShares& shares) {
  if (piece.kind == WalkPiece::Kind::shortage) {
    gathered.rows[0].failure = RowFailure::of_shortage(0, piece.shortage);
    place.first.note(place.start, orvin_sys::FileOutcome::failure);
    return;
  }
  Gatherer gatherer(run, 0, LaterRows::gathered, gathered, place, NotRegularOfTurn::deferred);
  DescriptorOwner descriptors(shares);
  DecodeQueueOptions options = queue_options(run, 0, descriptors);
  options.first_failure = &place.first;
  options.first_place = place.start;
  DecodeQueue queue(
      0, [&](const DecodedFile& file) { gatherer.delivered(file); }, std::move(options));
  descriptors.own(queue);
  // A folder that cannot be opened for the process's own lack of
  // descriptors or memory is tried again each time room is made; failing
  // still, it ends the piece's walk as a shortage.
  const auto room_made = [&](int cause) {
    return orvin_sys::is_shortage(cause) && descriptors.make_room(cause);
  };
  std::expected<void, orvin_sys::IoError> walked;
  const std::size_t below_at = below_start(run.directory);
  if (piece.kind == WalkPiece::Kind::entries) {
    PieceFolders folders(top, below_at);
    for (const PlannedEntry& planned : piece.entries) {
      const std::string_view name = std::string_view(planned.path).substr(planned.name_at, planned.name_size);
      WalkEntry entry{{AT_FDCWD, 0}, planned.path.c_str(), planned.path, name, planned.type, planned.depth};
      if (planned.depth > 0) {
        const FolderRef* folder = folders.folder_of(planned);
        while (folder == nullptr && room_made(errno)) folder = folders.folder_of(planned);
        if (folder == nullptr && orvin_sys::is_shortage(errno)) {
          walked = std::unexpected(orvin_sys::IoError{errno, {}});
          break;
        }
        if (folder == nullptr) continue;  // its folder is gone, and the entry with it
        entry.folder = *folder;
        entry.open_name = planned.path.c_str() + planned.name_at;
      }
      if (gatherer.visit(entry, queue) == WalkStep::stop) break;
    }
  } else {
    const std::string_view below = std::string_view(piece.folder).substr(below_at);
    int fd = open_folder_below(top, below);
    while (fd < 0 && room_made(errno)) fd = open_folder_below(top, below);
    if (fd < 0 && orvin_sys::is_shortage(errno)) {
      walked = std::unexpected(orvin_sys::IoError{errno, {}});
    } else if (fd >= 0) {
      WalkOptions walk_options;
      descriptors.give_share(walk_options);
      walk_options.start = WalkStart::visited_folder;
      walk_options.start_folder_fd = fd;
      walk_options.start_depth = piece.depth;
      TreeWalk tree(
          piece.folder, [&](const WalkEntry& entry) { return gatherer.visit(entry, queue); },
          std::move(walk_options));
      descriptors.own(tree, queue);
      walked = tree.run();
    }
  }
  descriptors.let_go();
  // Stopped by a failure of this piece or an earlier one, nothing more is
  // opened; the files before it are finished.
  queue.finish();
  // As in gather(): the files queued before the walk ran short come first.
  if (const int shortage = walked ? gatherer.shortage() : walked.error().errnum; shortage != 0) {
    gathered.rows[0].failure.keep_earlier(RowFailure::of_shortage(gathered.queued, shortage));
    place.first.note(place.start.after(gathered.queued), orvin_sys::FileOutcome::failure);
  }
}

}  // namespace orvin_data
