#include "platform/user_files/write_access.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.hpp"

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

// Calls `visit` with each entry of a user or group database (getpwent_r,
// getgrent_r, from where set*ent left it) until it returns false. False
// where the database could not be read to its end: what was not read may be
// the very entry looked for.
template <class Entry, class Next, class Visit>
bool each_entry(Next next, Visit visit) {
  std::vector<char> buffer(4096);
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int error = next(&entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return error == 0 || error == ENOENT;
    if (!visit(entry)) return true;
  }
}

// Whether `gid` is given to no one but the user named `name` (uid `me`):
// no group entry of that gid lists anyone else, and no other account has it
// as its primary group. Both databases are walked whole, as a gid may have
// more than one entry.
bool no_one_else_has(gid_t gid, const char* name, uid_t me) {
  bool alone = true;
  ::setgrent();
  const bool groups_read = each_entry<struct group>(::getgrent_r, [&](const struct group& group) {
    if (group.gr_gid != gid) return true;
    for (char** member = group.gr_mem; *member != nullptr; ++member) {
      if (std::strcmp(*member, name) != 0) alone = false;
    }
    return alone;
  });
  ::endgrent();
  if (!groups_read || !alone) return false;
  ::setpwent();
  const bool users_read = each_entry<struct passwd>(::getpwent_r, [&](const struct passwd& user) {
    if (user.pw_gid == gid && user.pw_uid != me) alone = false;
    return alone;
  });
  ::endpwent();
  return users_read && alone;
}

bool look_up_private_group(gid_t gid, uid_t me) {
  struct passwd user {};
  std::vector<char> user_buffer;
  if (!look_up(::getpwuid_r, me, user, user_buffer) || user.pw_gid != gid) return false;
  struct group group {};
  std::vector<char> group_buffer;
  if (!look_up(::getgrgid_r, gid, group, group_buffer)) return false;
  if (std::strcmp(group.gr_name, user.pw_name) != 0) return false;
  return no_one_else_has(gid, user.pw_name, me);
}

// The tags of a POSIX ACL's entries that name a user or a group of their
// own, and of its mask, which bounds what they may do.
constexpr std::uint16_t ACL_NAMED_USER = 0x02;
constexpr std::uint16_t ACL_NAMED_GROUP = 0x08;
constexpr std::uint16_t ACL_MASK = 0x10;
constexpr std::uint16_t ACL_WRITE = 0x02;
constexpr std::size_t ACL_HEADER_SIZE = 4;
constexpr std::size_t ACL_ENTRY_SIZE = 8;
constexpr const char* ACL_ACCESS = "system.posix_acl_access";

// The access ACL of what `fd` holds, read from the descriptor itself; an
// O_PATH descriptor of a folder through the folder opened anew from it, and
// of anything else through its /proc name: the very file judged, whatever
// its path names meanwhile. Empty where there is none; the failure is errno.
std::expected<std::vector<unsigned char>, int> access_acl(int fd, const struct stat& st) {
  std::vector<unsigned char> acl(ACL_HEADER_SIZE + 32 * ACL_ENTRY_SIZE);
  UniqueFd opened;
  std::string name;
  for (;;) {
    ssize_t size = -1;
    if (name.empty()) {
      size = ::fgetxattr(opened ? opened.get() : fd, ACL_ACCESS, acl.data(), acl.size());
    } else {
      size = ::getxattr(name.c_str(), ACL_ACCESS, acl.data(), acl.size());
    }
    if (size >= 0) {
      acl.resize(static_cast<std::size_t>(size));
      return acl;
    }
    // No ACL, or a filesystem without any: the mode says it all.
    if (errno == ENODATA || errno == ENOTSUP) return std::vector<unsigned char>();
    if (errno == ERANGE && acl.size() < (std::size_t{1} << 20)) {
      acl.resize(acl.size() * 4);
      continue;
    }
    if (errno != EBADF || !name.empty()) return std::unexpected(errno);
    if (S_ISDIR(st.st_mode) && !opened) {
      opened = UniqueFd(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (opened) continue;
    }
    name = "/proc/self/fd/" + std::to_string(fd);
  }
}

// What the access ACL of what `fd` holds lets others do: whether an entry
// naming a user or a group of its own may write, as the mask allows.
OthersWrite acl_lets_write(int fd, const struct stat& st) {
  auto acl = access_acl(fd, st);
  if (!acl) return OthersWrite::AclUnread;
  bool named_writes = false;
  bool mask_writes = true;
  for (std::size_t at = ACL_HEADER_SIZE; at + ACL_ENTRY_SIZE <= acl->size(); at += ACL_ENTRY_SIZE) {
    // Little-endian, as the kernel stores it.
    const auto tag = static_cast<std::uint16_t>((*acl)[at] | ((*acl)[at + 1] << 8));
    const bool writes = ((*acl)[at + 2] & ACL_WRITE) != 0;
    if (tag == ACL_NAMED_USER || tag == ACL_NAMED_GROUP) named_writes = named_writes || writes;
    if (tag == ACL_MASK) mask_writes = writes;
  }
  return named_writes && mask_writes ? OthersWrite::ByAcl : OthersWrite::No;
}

}  // namespace

uid_t current_user() {
  static const uid_t me = ::geteuid();
  return me;
}

bool is_private_group(gid_t gid, uid_t me) {
  // One user runs the process: the answers are kept, as the walk of the
  // databases is long where they are.
  static std::mutex guard;
  static std::map<std::pair<gid_t, uid_t>, bool> kept;
  const std::scoped_lock lock(guard);
  const auto [at, added] = kept.try_emplace(std::pair(gid, me), false);
  if (added) at->second = look_up_private_group(gid, me);
  return at->second;
}

OthersWrite others_may_write(int fd, const struct stat& st, uid_t me,
                             std::optional<gid_t> as_private) {
  if ((st.st_mode & S_IWOTH) != 0) return OthersWrite::ByMode;
  if ((st.st_mode & S_IWGRP) == 0) return OthersWrite::No;
  if (st.st_gid != as_private && !is_private_group(st.st_gid, me)) return OthersWrite::ByMode;
  return acl_lets_write(fd, st);
}

}  // namespace quorvanta::platform
