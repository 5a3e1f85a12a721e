// The replay of a row at its turn: its lines gathered, its deferred entries
// opened now in walk order, and its record decoded on the workers.

#include "conversion/gathering/record_replay.hpp"

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "conversion/gathering/descriptors.hpp"
#include "conversion/gathering/gatherer.hpp"
#include "conversion/queue/decode_queue.hpp"
#include "decoding/decoding.hpp"
#include "sys/fd.hpp"
#include "sys/path.hpp"

namespace orvin_data {

namespace {

// A folder met by the walk, opened again by its path text (in pieces where
// it is long) once the walk's descriptors are gone; another folder there
// (a link put in its place) counts as the folder gone.
orvin_sys::Fd reopen_folder(std::string_view folder, const FolderIdentity& identity) {
  return orvin_sys::Fd(reopen_same_folder(folder, identity));
}

// A data file whose folder could not be opened again fails as its own open
// would.
DecodeFailure open_failure(std::string_view path, int errnum) {
  return DecodeFailure{DecodeFailure::Cause::open, std::string(path), errnum, IntParseError::empty, 0};
}

// Opens and decodes a deferred entry, now that its row's turn has come.
void decode_deferred(Deferred& deferred) {
  if (deferred.line || deferred.failure) return;
  std::string line;
  std::expected<void, DecodeFailure> result;
  if (deferred.name_at == std::string::npos) {
    result = append_data_line_at(line, AT_FDCWD, deferred.path.c_str(), deferred.path);
  } else {
    const orvin_sys::Fd folder_fd =
        reopen_folder(std::string_view(deferred.path).substr(0, deferred.name_at), deferred.folder);
    if (!folder_fd.valid()) {
      result = std::unexpected(open_failure(deferred.path, errno));
    } else {
      result =
          append_data_line_at(line, folder_fd.get(), deferred.path.c_str() + deferred.name_at, deferred.path);
    }
  }
  if (result)
    deferred.line = std::move(line);
  else
    deferred.failure = failure_text(result.error());
}

// reopen_folder(), for a recorded folder: out of descriptors or memory,
// once more each time room is made.
orvin_sys::Fd reopen_recorded_folder(const RecordedFolder& folder, DescriptorOwner& descriptors) {
  orvin_sys::Fd fd = reopen_folder(folder.path, folder.identity);
  while (!fd.valid() && orvin_sys::is_shortage(errno) && descriptors.make_room(errno))
    fd = reopen_folder(folder.path, folder.identity);
  return fd;
}

// Decodes the record of row `index` at its turn, in walk order, on the
// workers, adding the lines to `lines` (their texts in the row's arena).
// Returns the failure of the first entry that fails; no file recorded after
// it is opened.
std::expected<void, std::string> decode_record(std::size_t index, Run& run, Gathered& gathered,
                                               std::vector<std::string_view>& lines) {
  RowState& row = gathered.rows[index];
  const RowRecord& record = row.record;
  if (record.size() == 0) return {};
  const std::uint32_t bit = std::uint32_t{1} << index;
  std::optional<std::string> failure;
  DescriptorOwner descriptors(one_walk_shares(DecodeQueue::default_workers()));
  DecodeQueue queue(
      descriptors.shares().workers,
      [&](const DecodedFile& file) {
        if (failure) return;
        if (file.ok)
          lines.push_back(row.arena.add(file.text));
        else
          failure = std::string(file.text);
      },
      queue_options(run, index, descriptors));
  descriptors.own(queue);
  orvin_sys::Fd folder_fd;
  int folder_errno = 0;
  std::uint32_t folder_open = UINT32_MAX;
  std::string path;
  for (std::size_t i = 0; i < record.size() && !failure; ++i) {
    path.clear();
    switch (record.kind(i)) {
      case RowRecord::Kind::deferred: {
        // Opened once every entry before it has its result.
        queue.finish();
        if (failure) break;
        Deferred& deferred = gathered.deferred[record.deferred(i)];
        decode_deferred(deferred);
        if (deferred.failure)
          failure = *deferred.failure;
        else
          lines.push_back(row.arena.add(*deferred.line));
        break;
      }
      case RowRecord::Kind::path:
        record.append_text(i, path);
        queue.add(FolderRef{AT_FDCWD, 0}, path.c_str(), path, bit);
        break;
      case RowRecord::Kind::name: {
        const std::uint32_t folder = record.folder(i);
        const std::string& folder_path = gathered.folders[folder].path;
        if (folder != folder_open) {
          folder_open = folder;
          folder_fd = reopen_recorded_folder(gathered.folders[folder], descriptors);
          folder_errno = errno;
        }
        path = folder_path;
        record.append_text(i, path);
        if (!folder_fd.valid()) {
          queue.finish();
          if (!failure) failure = failure_text(open_failure(path, folder_errno));
          break;
        }
        queue.add(FolderRef{folder_fd.get(), std::uint64_t{folder} + 1}, path.c_str() + folder_path.size(),
                  path, bit);
        break;
      }
    }
  }
  if (failure) {
    queue.cancel();
    return std::unexpected(std::move(*failure));
  }
  queue.finish();
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace

std::expected<std::vector<std::string_view>, std::string> row_lines(std::size_t index, Run& run,
                                                                    Gathered& gathered) {
  RowState& row = gathered.rows[index];
  RowFailure& failure = row.failure;
  std::vector<std::string_view> lines = std::move(row.lines);
  // Each entry is opened only while it comes before the failure the row
  // has; the first that fails comes first.
  for (const std::size_t at : row.deferred) {
    Deferred& deferred = gathered.deferred[at];
    if (!failure.lets_open_deferred(deferred.before)) break;
    decode_deferred(deferred);
    if (deferred.failure) {
      failure.keep_earlier(RowFailure::of_deferred(deferred.before, *deferred.failure));
      break;
    }
    lines.push_back(*deferred.line);
  }
  // The record follows every other file of the row: it is opened only when
  // none of them failed.
  if (!failure) {
    if (auto recorded = decode_record(index, run, gathered, lines); !recorded)
      failure.keep_earlier(RowFailure::of_recorded(std::move(recorded.error())));
  }
  if (failure) return std::unexpected(failure.take_text());
  return lines;
}

bool lines_held_whole(const RowState& row) {
  return row.found && !row.failure && row.deferred.empty() && !row.recording && row.record.size() == 0 &&
         !row.walk_again;
}

}  // namespace orvin_data
