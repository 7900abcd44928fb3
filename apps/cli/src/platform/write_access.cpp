#include "platform/write_access.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvanta::platform {

namespace {

// A user's or a group's entry, looked up with a buffer that grows.
template <class Entry, class Key, class Lookup>
bool look_up(Lookup lookup, Key key, Entry& entry, std::vector<char>& buffer) {
  buffer.resize(4096);
  for (;;) {
    Entry* found = nullptr;
    const int error = lookup(key, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return error == 0 && found != nullptr;
  }
}

bool look_up_private_group(gid_t gid, uid_t me) {
  struct passwd user {};
  std::vector<char> user_buffer;
  if (!look_up(::getpwuid_r, me, user, user_buffer) || user.pw_gid != gid) return false;
  struct group group {};
  std::vector<char> group_buffer;
  if (!look_up(::getgrgid_r, gid, group, group_buffer)) return false;
  if (std::strcmp(group.gr_name, user.pw_name) != 0) return false;
  for (char** member = group.gr_mem; *member != nullptr; ++member) {
    if (std::strcmp(*member, user.pw_name) != 0) return false;
  }
  return true;
}

// The tags of a POSIX ACL's entries that name a user or a group of their own.
constexpr std::uint16_t ACL_NAMED_USER = 0x02;
constexpr std::uint16_t ACL_NAMED_GROUP = 0x08;
constexpr std::size_t ACL_HEADER_SIZE = 4;
constexpr std::size_t ACL_ENTRY_SIZE = 8;

// Whether the access ACL of what `fd` holds names a user or a group of its
// own. Read through the descriptor's /proc name: the very file judged,
// whatever its path names meanwhile.
bool has_extended_acl(int fd) {
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  std::vector<unsigned char> acl(ACL_HEADER_SIZE + 32 * ACL_ENTRY_SIZE);
  for (;;) {
    const ssize_t size =
        ::getxattr(name.c_str(), "system.posix_acl_access", acl.data(), acl.size());
    if (size >= 0) {
      acl.resize(static_cast<std::size_t>(size));
      break;
    }
    // No ACL, or a filesystem without any: the mode says it all.
    if (errno == ENODATA || errno == ENOTSUP) return false;
    if (errno == ERANGE && acl.size() < (std::size_t{1} << 20)) {
      acl.resize(acl.size() * 4);
      continue;
    }
    return true;
  }
  for (std::size_t at = ACL_HEADER_SIZE; at + ACL_ENTRY_SIZE <= acl.size(); at += ACL_ENTRY_SIZE) {
    // Little-endian, as the kernel stores it.
    const auto tag = static_cast<std::uint16_t>(acl[at] | (acl[at + 1] << 8));
    if (tag == ACL_NAMED_USER || tag == ACL_NAMED_GROUP) return true;
  }
  return false;
}

}  // namespace

bool is_private_group(gid_t gid, uid_t me) {
  // One user runs the process: the answer is kept for its group.
  static std::mutex guard;
  static std::optional<std::pair<gid_t, bool>> kept;
  const std::scoped_lock lock(guard);
  static uid_t kept_for = 0;
  if (!kept || kept->first != gid || kept_for != me) {
    kept = std::pair(gid, look_up_private_group(gid, me));
    kept_for = me;
  }
  return kept->second;
}

OthersWrite others_may_write(int fd, const struct stat& st, uid_t me) {
  if ((st.st_mode & S_IWOTH) != 0) return OthersWrite::ByMode;
  if ((st.st_mode & S_IWGRP) == 0) return OthersWrite::No;
  if (!is_private_group(st.st_gid, me)) return OthersWrite::ByMode;
  return has_extended_acl(fd) ? OthersWrite::ByAcl : OthersWrite::No;
}

}  // namespace quorvanta::platform
