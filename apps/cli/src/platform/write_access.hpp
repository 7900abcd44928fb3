#pragma once

// Who but the current user may change a folder or a file: the rule every
// step of the way to a per-user file is judged by.

#include <sys/stat.h>
#include <sys/types.h>

namespace quorvanta::platform {

// Whether the group `gid` is the user `me`'s private group, as Debian, Ubuntu
// and Fedora make one for every user: its gid is the user's primary gid, its
// name is the user's name, and it lists no member but the user. Only the
// user's and the group's own entries are looked up (a directory of users that
// cannot be listed still answers them); the answer is kept for the process.
bool is_private_group(gid_t gid, uid_t me);

// Whether anyone but `me` may write what `st` describes, open as `fd` (any
// descriptor, O_PATH too), and by what: its mode gives write to others, or to
// a group that is not `me`'s private group (ByMode); or the group that may
// write is the private group, but an ACL names another user or group (ByAcl:
// with an extended ACL the group bits are the ACL's mask, which covers every
// entry it names). Where the ACL cannot be read, it is taken to name someone.
enum class OthersWrite : unsigned char { No, ByMode, ByAcl };
OthersWrite others_may_write(int fd, const struct stat& st, uid_t me);

}  // namespace quorvanta::platform
