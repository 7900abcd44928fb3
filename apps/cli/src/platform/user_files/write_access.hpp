#pragma once

// Who but the current user may change a folder or a file: the rule every
// step of the way to a per-user file is judged by.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

namespace quorvanta::platform {

// The effective user of the process, which never changes within it.
uid_t current_user();

// Whether the group `gid` is the user `me`'s private group, as Debian, Ubuntu
// and Fedora make one for every user: its gid is the user's primary gid, its
// name is the user's name, no group entry of that gid lists anyone but the
// user, and no other account has it as its primary group. The last two walk
// the whole user and group databases, once a process and only for the
// user's primary gid: users of a directory that the system does not
// enumerate are not seen. The answer is kept for the process.
bool is_private_group(gid_t gid, uid_t me);

// Whether anyone but `me` may write what `st` describes, open as `fd` (any
// descriptor, O_PATH too), and by what: its mode gives write to others, or to
// a group that is neither `me`'s private group nor `as_private` (ByMode); or
// the group that may write is such a group, but an ACL gives write to a user
// or group it names (ByAcl: with an extended ACL the group bits are the ACL's
// mask, which covers every entry it names), or the ACL cannot be read
// (AclUnread).
enum class OthersWrite : unsigned char { No, ByMode, ByAcl, AclUnread };
OthersWrite others_may_write(int fd, const struct stat& st, uid_t me,
                             std::optional<gid_t> as_private = std::nullopt);

}  // namespace quorvanta::platform
