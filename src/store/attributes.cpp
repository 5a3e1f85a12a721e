#include "store/attributes.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sys/fd.hpp"

namespace orvin_store {

namespace {

constexpr std::string_view acl_name = "system.posix_acl_access";
constexpr std::string_view user_prefix = "user.";

std::unexpected<orvin_sys::IoError> failure() {
  return std::unexpected(orvin_sys::IoError{errno, {}});
}

// Failures that mean "this file system or this process cannot have it".
bool not_allowed_here(int errnum) {
  return errnum == ENOTSUP || errnum == EOPNOTSUPP || errnum == EPERM || errnum == EACCES || errnum == EINVAL;
}

// The value of attribute `name` of `fd` into `value`; false when it has
// gone meanwhile (ENODATA).
std::expected<bool, orvin_sys::IoError> get_value(int fd, const char* name, std::vector<char>& value) {
  for (;;) {
    const ssize_t size = orvin_sys::retry_eintr([&] { return ::fgetxattr(fd, name, nullptr, 0); });
    if (size < 0) return errno == ENODATA ? std::expected<bool, orvin_sys::IoError>(false) : failure();
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got =
        orvin_sys::retry_eintr([&] { return ::fgetxattr(fd, name, value.data(), value.size()); });
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno == ENODATA) return false;
    if (errno != ERANGE) return failure();  // ERANGE: it grew between the calls
  }
}

std::expected<void, orvin_sys::IoError> copy_xattrs(int from_fd, int to_fd) {
  std::vector<char> names;
  for (;;) {
    const ssize_t size = orvin_sys::retry_eintr([&] { return ::flistxattr(from_fd, nullptr, 0); });
    if (size < 0) return not_allowed_here(errno) ? std::expected<void, orvin_sys::IoError>() : failure();
    if (size == 0) return {};
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got =
        orvin_sys::retry_eintr([&] { return ::flistxattr(from_fd, names.data(), names.size()); });
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return failure();
  }
  // The list is names, each ended by a NUL: "user.a\0system.posix_acl_access\0".
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size();) {
    const char* c_name = names.data() + at;
    const std::string_view name(c_name, ::strnlen(c_name, names.size() - at));
    at += name.size() + 1;
    if (at > names.size()) break;  // a last name without its NUL
    if (name != acl_name && !name.starts_with(user_prefix)) continue;
    const auto got = get_value(from_fd, c_name, value);
    if (!got) return std::unexpected(got.error());
    if (!*got) continue;
    if (orvin_sys::retry_eintr([&] { return ::fsetxattr(to_fd, c_name, value.data(), value.size(), 0); }) !=
            0 &&
        !not_allowed_here(errno))
      return failure();
  }
  return {};
}

}  // namespace

std::expected<void, orvin_sys::IoError> copy_attributes(int from_fd, const FileAttributes& from, int to_fd) {
  struct stat own;
  if (orvin_sys::retry_eintr([&] { return ::fstat(to_fd, &own); }) != 0) return failure();
  if (own.st_uid != from.owner || own.st_gid != from.group) {
    // Only root may give a file away; a member of the file's group may
    // still give it that group.
    if (orvin_sys::retry_eintr([&] { return ::fchown(to_fd, from.owner, from.group); }) != 0) {
      if (!not_allowed_here(errno)) return failure();
      if (own.st_gid != from.group &&
          orvin_sys::retry_eintr([&] { return ::fchown(to_fd, static_cast<uid_t>(-1), from.group); }) != 0 &&
          !not_allowed_here(errno))
        return failure();
    }
  }
  if (from_fd >= 0) {
    if (auto copied = copy_xattrs(from_fd, to_fd); !copied) return copied;
  }
  // Last: a change of owner clears the set-id bits, and the mode then also
  // sets the ACL's mask to the old file's group bits, as they were.
  if (orvin_sys::retry_eintr([&] { return ::fchmod(to_fd, static_cast<mode_t>(from.mode & 07777U)); }) != 0)
    return failure();
  return {};
}

}  // namespace orvin_store
