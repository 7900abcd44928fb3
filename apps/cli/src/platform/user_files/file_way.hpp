#pragma once

// The way to a per-user file (config.toml, credentials.toml, a token file, a
// lock file), walked from `/` by descriptors and judged step by step, so that
// whoever else could change the file or its way is refused before anything
// is read, locked or written, and what is then read, locked or written is
// found from the folder that was judged, never by its path again.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/files.hpp"

namespace quorvanta::platform {

// What the walk does with a symbolic link at the file's own place: follows
// it to the file it leads to (config.toml, credentials.toml), or stops at the
// link, which a save replaces by a file of its own and a read takes for no
// file (a token file), or which is refused (a lock file).
enum class AtLink : std::uint8_t { Follow, Replace };

// Where a walk ended: the folder of the file, held open (O_PATH), and the
// file's name there. Every step to that folder was judged; the file itself
// is judged where it is opened (check_found_file), as it may come or go.
struct FileWay {
  std::filesystem::path path;  // the path given
  AtLink at_link = AtLink::Follow;
  // The first symbolic link followed on the way, where it was met; empty
  // where the way has none.
  std::filesystem::path first_link;
  // Whether a folder or a link on the way is another user's (neither the
  // current user's nor root's): a refusal then never advises to copy the
  // file at the end, as its content is theirs to choose.
  bool foreign = false;
  // Why the way ends before the file's folder, as the system says it:
  // ENOENT where a folder on it is missing (`folder` is then the last one
  // there and `name` the one missing in it), ELOOP (more than 40 links),
  // ENOTDIR; `folder` is not open for the others.
  std::error_code stopped;
  // A link that only the kernel can follow (a /proc descriptor's) leads to
  // what is not a regular file, such as a pipe.
  bool not_regular = false;
  UniqueFd folder;             // the file's folder, opened O_PATH
  std::string name;            // the file's name in `folder`; "." where the way ends at a folder
  std::filesystem::path file;  // where the file really is: no links, no `..`
  // Whether `folder` is the home folder or within it, where what the home
  // lends is trusted (below a home another uid owns, its owner and group).
  bool in_home = false;

  bool linked() const { return !first_link.empty(); }
};

// HOME, when it is an absolute path: the folder at which the judging of a
// way stops going up.
std::optional<std::filesystem::path> home_folder();

// The variable that moves the folder `path` is in to one of the user's own:
// XDG_CACHE_HOME within the cache folder, else XDG_CONFIG_HOME.
std::string_view folder_variable(const std::filesystem::path& path);

// What stands at the way's end, a link itself and not what it leads to. The
// failure is errno's: ENOENT where nothing is there or the way stopped at a
// missing folder; the way's own reason where it stopped otherwise.
std::expected<struct stat, int> what_stands_at_end(const FileWay& way);

// Opens `name` in `folder` with `flags` (O_NOFOLLOW added), a regular file
// only, and fills `st` from the file open. None where nothing is there; the
// failure is the reason alone: NOT_REGULAR, or the system's.
std::expected<UniqueFd, std::string> open_regular_at(int folder, const std::string& name, int flags,
                                                     struct stat& st);

// Walks the absolute path of `path` from `/` by descriptors (O_PATH,
// O_NOFOLLOW), following each link by hand (at most 40, as the kernel does)
// and taking `..` back up the folders walked, and judges every step "folder
// F gives entry E" but those into what the way to the home folder
// (home_folder) met, links included, or a folder above it, and those out of
// the home folder itself: the home folder and its way are the system's to
// give, and whoever may write it has the user's shell files already;
// anything swapped in it is judged where the walk meets it. A HOME that does
// not lead to a folder is no home: every step is then judged. A step passes
// when F is the current user's or root's, and no one else may write it
// (others_may_write); or F is sticky and E is the user's or root's, so that
// no one else can rename or remove E (a package store, a 1777 volume, /tmp).
// Below a home another uid owns, that uid counts as the user's, and the
// home's group as the private group where it may write the home (not for
// root, which trusts only its own). A folder within the home that is root's
// and cannot be entered fails as "cannot enter {folder}: it is root's …;
// give it back with `sudo chown -R USER '{folder}'`".
//
// A way that ends early (`stopped`) or at what is missing has the steps it
// took judged. The refusal names the first step that fails, in its real
// place, and what the user can do: "unsafe permissions on {folder} (the
// folder of {entry}[, linked from {path}]): {reason}; {fix}".
std::expected<FileWay, std::string> walk_user_file(const std::filesystem::path& path,
                                                   AtLink at_link = AtLink::Follow);

// The same for a folder: every step to it judged, and the folder itself as
// the folder of entries yet to come. Fails as walk_user_file does.
std::expected<FileWay, std::string> walk_user_folder(const std::filesystem::path& folder);

// Opens the file at the way's end from its folder with `flags` (O_NOFOLLOW,
// O_NONBLOCK added), a regular file only: it is looked at before it is
// opened, as opening a FIFO or a device can block or act, and again once
// open, as it may have been swapped meanwhile. Fills `st`. None where there
// is no file: the way stopped at a missing folder, nothing is there, or (with
// AtLink::Replace) a link stands in its place. The failure is the reason
// alone: NOT_REGULAR (a link only the kernel follows to a pipe included), or
// the system's.
std::expected<UniqueFd, std::string> open_found_file(const FileWay& way, int flags,
                                                     struct stat& st);

// Judges the file at the way's end, open as `fd` and described by `st`: it
// must be the current user's or root's, and writable by no one else.
// "unsafe permissions on {file}[ (linked from {path})]: {reason}; {fix}".
std::expected<void, std::string> check_found_file(const FileWay& way, int fd,
                                                  const struct stat& st);

}  // namespace quorvanta::platform
