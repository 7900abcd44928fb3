#pragma once

// The way to config.toml or credentials.toml where it is a symbolic link (a
// team's shared file, a dotfiles checkout, a package manager's per-user
// files), walked by descriptors and judged step by step, so that whoever
// else could change the file or its way is refused before anything is read,
// and what is then read or saved is the file that was judged.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/files.hpp"

namespace quorvanta::platform {

// Where a link leads: the folder of the file at its end, held open, and the
// file's name there. Every step to that folder was judged; the file itself
// is judged where it is opened (check_linked_file), as it may come or go.
struct LinkWay {
  std::filesystem::path link;  // the path given, a link
  // Why the way ends before the file's folder, as the system says it (ENOENT:
  // a folder on it is missing, ELOOP: more than 40 links); `folder` is then
  // not open, and a read finds no file or fails, as it would by the path.
  std::error_code stopped;
  UniqueFd folder;             // the file's folder, opened O_PATH
  std::string name;            // the file's name in `folder`; "." where the way ends at a folder
  std::filesystem::path file;  // where the file really is: no links, no `..`
};

// Walks the absolute path of `path` from `/` by descriptors (O_PATH,
// O_NOFOLLOW), following each link by hand (at most 40) and taking `..` back
// up the folders walked, and judges every step "folder F gives entry E" but
// those whose entry is the home folder `home` or a folder above it (as ssh's
// StrictModes stops at the home folder: it is judged, what is above it is
// not). A step passes when F is the current user's or root's, and no one else
// may write it; or it is sticky and E is the user's or root's (no one else can
// rename or remove E: a package store, a 1777 volume, /tmp); or the only group
// that may write it is the user's private group (a group whose only member is
// the user, as Debian's and Ubuntu's ssh accept).
//
// None when `path` is no symbolic link: such a file (one mounted on its own
// included) is its folder's to judge (check_private_dir). A way that ends
// early (`stopped`) or at what is missing has the steps it took judged. The
// refusal names the first step that fails and what to do: "unsafe permissions
// on {folder} (the folder of {entry}, linked from {path}): {reason}; {fix}".
std::expected<std::optional<LinkWay>, std::string> walk_link_way(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

// Judges the file at the way's end, as `st` (of the file as opened) says: it
// must be the current user's or root's, and writable by no one else but the
// user's private group. "unsafe permissions on {file} (linked from {path}):
// {reason}; {fix}".
std::expected<void, std::string> check_linked_file(const LinkWay& way, const struct stat& st);

}  // namespace quorvanta::platform
