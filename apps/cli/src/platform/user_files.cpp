// Per-user files read and written so that a crash, a parallel command or
// another user's file at the path never costs data or leaks it.

#include "platform/user_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/link_way.hpp"
#include "platform/user_file_lock.hpp"
#include "text.hpp"

namespace quorvanta::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NOT_REGULAR = "not a regular file";
constexpr std::string_view TOO_LARGE = "larger than 1 MiB";
constexpr std::string_view LOCKED_BY_ANOTHER = "locked by another process";

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

std::error_code last_error() {
  return {errno, std::system_category()};
}

// Follows symbolic links at `path` to the file they finally name (which need
// not exist yet).
std::expected<fs::path, std::error_code> resolve_links(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return std::unexpected(last_error());
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return std::unexpected(ec);
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return std::unexpected(std::error_code(ELOOP, std::system_category()));
}

// The file a save of `path` replaces: the end of its links, and what is there
// now; for the save itself, the folder it is in (held open) and its name there.
struct Target {
  fs::path path;
  bool exists = false;
  struct stat st {};
  int dir = -1;
  std::string name{};
};

// Only a regular file is ever replaced: a rename over a FIFO, a device or a
// link's target that someone else owns would destroy what is not ours. The
// failure is the reason alone.
std::expected<Target, std::string> replaceable_target(const fs::path& path) {
  auto resolved = resolve_links(path);
  if (!resolved) return std::unexpected(resolved.error().message());
  Target target{std::move(*resolved)};
  target.exists = ::lstat(target.path.c_str(), &target.st) == 0;
  if (!target.exists && errno != ENOENT) return std::unexpected(last_error().message());
  if (target.exists && !S_ISREG(target.st.st_mode)) {
    return std::unexpected(std::string(NOT_REGULAR));
  }
  if (target.exists && target.path != path && target.st.st_uid != ::geteuid()) {
    return std::unexpected(
        fmt::format("it links to {}, which belongs to another user", target.path.string()));
  }
  return target;
}

// Whether the attributes of `path` (a link itself, not followed) keep it
// from being renamed over or removed: immutable or append-only. A filesystem
// that does not report them, or a path that is not there, says no.
bool renames_forbidden(const fs::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx) != 0) return false;
  constexpr std::uint64_t FIXED = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  return (stx.stx_attributes & stx.stx_attributes_mask & FIXED) != 0;
}

// Whether `name` in the folder `dir` (a link itself, not followed) is the
// root of a mount of its own, as a single file mounted into a container is:
// nothing can be renamed over it or remove it (EBUSY). Where the kernel does
// not say so itself, a mount id or a device other than its folder's does.
bool is_mount_point_in(int dir, const std::string& name) {
  constexpr unsigned WANTED = STATX_TYPE | STATX_MNT_ID;
  struct statx own {};
  if (::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, WANTED, &own) != 0) return false;
  if ((own.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (own.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  struct statx parent {};
  if (::statx(dir, "", AT_EMPTY_PATH, WANTED, &parent) != 0) return false;
  if ((own.stx_mask & parent.stx_mask & STATX_MNT_ID) != 0) {
    return own.stx_mnt_id != parent.stx_mnt_id;
  }
  return own.stx_dev_major != parent.stx_dev_major || own.stx_dev_minor != parent.stx_dev_minor;
}

// The folder `path` is in, held open to find and make files in (O_PATH).
std::expected<UniqueFd, std::error_code> folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  return fd;
}

bool is_mount_point(const fs::path& path) {
  auto folder = folder_of(path);
  return folder && is_mount_point_in(folder->get(), path.filename().string());
}

// Why a file cannot be made in `folder`, or in the nearest existing folder
// above it, where it is made first; none when it can.
std::optional<std::string> unwritable_folder(fs::path folder) {
  if (folder.empty()) folder = ".";
  while (::access(folder.c_str(), F_OK) != 0 && errno == ENOENT && folder.has_relative_path()) {
    folder = folder.parent_path();
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return fmt::format("{}: {}", folder.string(), last_error().message());
  }
  return std::nullopt;
}

// A file written where it stands is also locked on its own (OWN_LOCK_BYTE):
// a writer exclusively, readers shared, so that no read crosses a write.
// Where the filesystem has no such locks, nothing can be kept out and
// nothing is. The holder may be any process that locked the file. The
// failure is the reason alone.
std::expected<void, std::string> lock_own_file(int fd, ByteLockKind kind, const fs::path& path) {
  BoundedWait wait(USER_FILE_LOCK_WAIT, file_subject(path));
  auto locked = lock_byte_within(fd, OWN_LOCK_BYTE, kind, wait);
  if (!locked)
    return std::unexpected(std::error_code(locked.error(), std::system_category()).message());
  if (*locked == ByteLock::Busy) return std::unexpected(std::string(LOCKED_BY_ANOTHER));
  return {};
}

// Writes `text` from `offset` on.
std::expected<void, int> write_at(int fd, std::string_view text, off_t offset) {
  if (::lseek(fd, offset, SEEK_SET) != offset) return std::unexpected(errno);
  return write_all(fd, text);
}

std::expected<void, int> synced(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> cut_to(int fd, off_t size) {
  if (::ftruncate(fd, size) != 0) return std::unexpected(errno);
  return {};
}

// Cuts the file open as `fd` to `size` only where it still holds what this
// save wrote (`written`), or the start of it, past `size`: looked at and cut
// under the file's own lock, so that no reader meets the cut half seen. A
// program that keeps no lock (a user's `cp`) may have written the file since,
// and what it wrote is left as it stands: cut, a longer text would no longer
// parse, and a shorter one would grow by zero bytes. Where the lock cannot be
// had, the file stays uncut, which reads the same.
void cut_where_ours(int fd, std::string_view written, off_t size, const fs::path& path) {
  if (!lock_own_file(fd, ByteLockKind::Exclusive, path)) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > size &&
      static_cast<std::uint64_t>(st.st_size) <= written.size() && ::lseek(fd, 0, SEEK_SET) == 0) {
    auto now = read_all(fd, written.size());
    if (now && static_cast<off_t>(now->size()) > size && written.starts_with(*now)) {
      (void)cut_to(fd, size);
    }
  }
  unlock_byte(fd, OWN_LOCK_BYTE);
}

// Writes `text` over the regular file `target` where it stands: for a file
// that is the root of a mount of its own, which no rename can replace. Every
// state it passes through reads as the old text or the new one, whatever
// ends the command and whatever write fails, as blank lines at the end are
// nothing to any reader of these files: the file first grows to the longer
// of the two texts by blank lines after the old one (a full disk fails there,
// with the old text whole), then the new text, padded to that length, goes
// over it in one write, and last the padding is cut off where the file still
// holds it. A write of the new text that fails puts the old one back. Readers
// wait on the file's own lock only while the new text goes over the old and
// while the padding is looked at and cut, never while the disk syncs. The
// caller holds the file's lock, so writers never meet. The failure is the
// reason alone.
std::expected<void, std::string> write_in_place(const Target& target, std::string_view text,
                                                unsigned mode, bool force_mode) {
  int fd = ::openat(target.dir, target.name.c_str(),
                    O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error().message());
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error().message());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(NOT_REGULAR));
  // What is written into a file no folder names any more reaches no one.
  if (st.st_nlink == 0) {
    return std::unexpected(fmt::format(
        "it was replaced or removed where it is mounted from, and what is written here reaches "
        "no one; {}",
        REMOUNT_REMEDY));
  }
  if (force_mode && (st.st_mode & 07777) != mode && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(last_error().message());
  }
  const auto failed = [](int error) {
    return std::unexpected(std::error_code(error, std::system_category()).message());
  };
  // Only the write over the old text could be read half done: it alone is
  // made under the file's own lock, and the sync after it with the lock let
  // go. Other writers are kept out by the caller's lock.
  const auto over_the_text = [&](const std::string& padded) -> std::expected<void, std::string> {
    if (auto own = lock_own_file(fd, ByteLockKind::Exclusive, target.path); !own) return own;
    auto written = write_at(fd, padded, 0);
    unlock_byte(fd, OWN_LOCK_BYTE);
    if (!written) return failed(written.error());
    return {};
  };
  auto read = read_all(fd, MAX_USER_FILE_SIZE);
  if (!read) return failed(read.error());
  std::string old = std::move(*read);
  const auto old_size = static_cast<off_t>(old.size());
  const std::size_t length = std::max(old.size(), text.size());
  if (length > old.size()) {
    auto grown = write_at(fd, std::string(length - old.size(), '\n'), old_size);
    if (grown) grown = synced(fd);
    if (!grown) {
      cut_where_ours(fd, old + std::string(length - old.size(), '\n'), old_size, target.path);
      return failed(grown.error());
    }
  }
  std::string padded(text);
  padded.resize(length, '\n');
  auto written = over_the_text(padded);
  if (written) {
    if (auto flushed = synced(fd); !flushed) written = failed(flushed.error());
  }
  if (!written) {
    old.resize(length, '\n');
    if (over_the_text(old)) cut_where_ours(fd, old, old_size, target.path);
    (void)synced(fd);
    return written;
  }
  // Left uncut, the padding still reads as the new text.
  cut_where_ours(fd, padded, static_cast<off_t>(text.size()), target.path);
  (void)synced(fd);
  return {};
}

}  // namespace

std::expected<void, std::string> check_replaceable(const fs::path& path) {
  if (auto target = replaceable_target(path); !target) {
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), target.error()));
  }
  return {};
}

std::expected<void, std::string> check_writable(const fs::path& path, AtLink at_link) {
  auto failure = [&](std::string_view reason) {
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), reason));
  };
  fs::path file = path;
  if (at_link == AtLink::Follow) {
    auto resolved = resolve_links(path);
    if (!resolved) return failure(resolved.error().message());
    file = std::move(*resolved);
  }
  // What a rename meets where access() sees nothing wrong.
  const std::string refused = std::error_code(EPERM, std::system_category()).message();
  // The temporary file is made in the file's folder, or the folder is made
  // first in the nearest one that exists.
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  if (auto reason = unwritable_folder(folder)) return failure(*reason);
  // An append-only folder takes the temporary file but lets nothing be
  // renamed or removed in it; a folder made on the way has no such flag.
  if (renames_forbidden(folder)) return failure(fmt::format("{}: {}", folder.string(), refused));
  // A link the save removes leaves its target untouched: nothing of that counts.
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {};
  // A rename replaces a file it may not write itself, but not an immutable or
  // append-only one, nor one on a read-only mount (a read-only bind of the file
  // alone). A file mounted on its own is written where it stands instead.
  const bool in_place = is_mount_point(file);
  if (::access(file.c_str(), W_OK) != 0 && (in_place || errno == EROFS || errno == EPERM)) {
    return failure(last_error().message());
  }
  if (renames_forbidden(file)) return failure(refused);
  return {};
}

std::expected<void, std::string> check_lock_writable(const fs::path& path) {
  auto failure = [&](std::string_view reason) {
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), reason));
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return {};
    if (auto reason = unwritable_folder(path.parent_path())) return failure(*reason);
    return {};
  }
  if (!S_ISREG(st.st_mode)) return {};
  // Opened for reading and writing: an append-only file refuses that too.
  if (::access(path.c_str(), W_OK) != 0) return failure(last_error().message());
  if (renames_forbidden(path)) {
    return failure(std::error_code(EPERM, std::system_category()).message());
  }
  return {};
}

std::expected<void, std::error_code> remove_user_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  const std::error_code error = last_error();
  if (error.value() != EBUSY || !is_mount_point(path)) return std::unexpected(error);
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(error);
  if (::ftruncate(fd, 0) != 0 || ::fsync(fd) != 0) return std::unexpected(last_error());
  return {};
}

namespace {

// A per-user file read: its text, or none where there is no file.
using UserFileText = std::expected<std::optional<std::string>, std::string>;

// Opens `name` in the folder `dir` (AT_FDCWD: a path, links followed; else
// with O_NOFOLLOW) for reading, a regular file only: it is looked at before
// it is opened, as opening a FIFO or a device can block or act, and again
// once open, as it may have been swapped meanwhile. Fills `st`; none where
// there is no file. The failure is the reason alone.
std::expected<UniqueFd, std::string> open_regular(int dir, const char* name, struct stat& st) {
  const int follow = dir == AT_FDCWD ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::fstatat(dir, name, &st, follow) != 0) {
    if (errno == ENOENT) return UniqueFd();
    return std::unexpected(last_error().message());
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(NOT_REGULAR));
  const int nofollow = dir == AT_FDCWD ? 0 : O_NOFOLLOW;
  UniqueFd fd(::openat(dir, name, O_RDONLY | nofollow | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return UniqueFd();
    return std::unexpected(last_error().message());
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error().message());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(NOT_REGULAR));
  return fd;
}

// The text of the regular file open at `fd`, named `path` in messages.
UserFileText read_opened(int fd, const fs::path& path) {
  auto failure = [&](std::string_view reason) {
    return std::unexpected(fmt::format("cannot read {}: {}", path.string(), reason));
  };
  // A file mounted on its own is written where it stands, by whichever mount
  // writes it (the host's ordinary file included): read under its own lock,
  // so that a read never meets a write half done.
  if (auto locked = lock_own_file(fd, ByteLockKind::Shared, path); !locked) {
    return failure(locked.error());
  }

  auto text = platform::read_all(fd, MAX_USER_FILE_SIZE);
  if (!text) {
    if (text.error() == EFBIG) return failure(TOO_LARGE);
    return failure(std::error_code(text.error(), std::system_category()).message());
  }
  if (!is_valid_utf8(*text)) return failure("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

UserFileText read_user_file(const fs::path& path) {
  struct stat st {};
  auto fd = open_regular(AT_FDCWD, path.c_str(), st);
  if (!fd) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), fd.error()));
  if (!*fd) return std::optional<std::string>();
  return read_opened(fd->get(), path);
}

UserFileText read_user_file(const LinkWay& way) {
  auto failure = [&](std::string_view reason) {
    return std::unexpected(fmt::format("cannot read {}: {}", way.link.string(), reason));
  };
  if (way.stopped) {
    if (way.stopped.value() == ENOENT) return std::optional<std::string>();
    return failure(way.stopped.message());
  }
  struct stat st {};
  auto fd = open_regular(way.folder.get(), way.name.c_str(), st);
  if (!fd) return failure(fd.error());
  if (!*fd) return std::optional<std::string>();
  // The file judged is the one open, and the one read.
  if (auto trusted = check_linked_file(way, st); !trusted) return std::unexpected(trusted.error());
  return read_opened(fd->get(), way.link);
}

std::expected<void, std::error_code> create_private_dirs(const fs::path& dir) {
  // Find the missing part of the path, then create it from the top down.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made by someone else meanwhile: checked by its user
      return std::unexpected(last_error());
    }
    // The umask may have taken bits away; the owner needs all three.
    if (::chmod(it->c_str(), 0700) != 0) return std::unexpected(last_error());
  }
  // Also reports an existing path that is not a directory, or an unreachable one.
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    if (!ec) ec = std::error_code(ENOTDIR, std::system_category());
    return std::unexpected(ec);
  }
  return {};
}

namespace {

// Why someone but the current user could change a folder or file: another
// owner than the user or root (root can change anything anyway, so what root
// owns is no weaker than one's own), or write permission for group or others.
struct Exposure {
  bool foreign_owner;
  std::string reason;
};

std::optional<Exposure> exposure(const struct stat& st) {
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) {
    return Exposure{
        true, fmt::format("owned by uid {}, not by the current user (uid {})", st.st_uid, me)};
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Exposure{false,
                    fmt::format("writable by group or others (mode {:04o})", st.st_mode & 07777)};
  }
  return std::nullopt;
}

// The name of a save's temporary file beside the file `name`, without the
// random part.
std::string temporary_prefix(const fs::path& name) {
  return "." + name.string() + std::string(TEMPORARY_MARK);
}

// A save's temporary file, made new in its folder: open for writing, and its name.
struct Temporary {
  int fd;
  std::string name;
};

// Makes ".{name}.quorvanta-tmp-XXXXXX" in the folder `dir`, six random
// letters or digits (as mkostemp would, which makes files by path only),
// mode 0600, never opening what is there: another name where one is taken.
std::expected<Temporary, std::error_code> make_temporary(int dir, const std::string& name) {
  constexpr std::string_view LETTERS =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int tries = 0; tries < 100; ++tries) {
    unsigned char random[TEMPORARY_RANDOM_PART];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    std::string tmp = temporary_prefix(name);
    for (unsigned char byte : random) tmp += LETTERS[byte % LETTERS.size()];
    const int fd =
        ::openat(dir, tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return Temporary{fd, std::move(tmp)};
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::error_code(EEXIST, std::system_category()));
}

// Removes the leftover temporary files of saves of `name` in the folder `dir`.
void remove_leftovers_in(int dir, const std::string& name) {
  const std::string prefix = temporary_prefix(name);
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* folder = ::fdopendir(listed);
  if (folder == nullptr) {
    ::close(listed);
    return;
  }
  while (const struct dirent* entry = ::readdir(folder)) {
    const std::string_view found = entry->d_name;
    if (found.size() != prefix.size() + TEMPORARY_RANDOM_PART || !found.starts_with(prefix)) {
      continue;
    }
    const std::string_view random = found.substr(prefix.size());
    if (!std::all_of(random.begin(), random.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
      continue;
    }
    struct stat st {};
    if (::fstatat(listed, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    ::unlinkat(listed, entry->d_name, 0);
  }
  ::closedir(folder);
}

}  // namespace

std::expected<void, std::string> check_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  auto exposed = exposure(st);
  if (!exposed) return {};
  const std::string fix = fmt::format("run `chmod 700 {}`", dir.string());
  return std::unexpected(fmt::format(
      "unsafe permissions on {}: {}; {}", dir.string(), exposed->reason,
      exposed->foreign_owner ? "remove it if you did not create it, or make it yours and " + fix
                             : fix));
}

void remove_leftover_temporaries(const fs::path& path) {
  if (auto folder = folder_of(path)) remove_leftovers_in(folder->get(), path.filename().string());
}

void remove_leftover_temporaries(const LinkWay& way) {
  if (way.folder) remove_leftovers_in(way.folder.get(), way.name);
}

bool written_where_it_stands(const fs::path& path) {
  auto resolved = resolve_links(path);
  return resolved && is_mount_point(*resolved);
}

bool replaced_where_mounted(const fs::path& path) {
  auto resolved = resolve_links(path);
  if (!resolved || !is_mount_point(*resolved)) return false;
  struct stat st {};
  return ::stat(resolved->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0;
}

namespace {

// Saves `text` as `target`, in the folder the target holds open: where it
// stands, or by a temporary file renamed over it. The failure is the reason
// alone.
std::expected<void, std::string> save(const Target& target, std::string_view text, unsigned mode,
                                      bool force_mode, Save how) {
  const bool exists = target.exists;
  const struct stat& st = target.st;
  if (exists && (how == Save::WhereItStands || is_mount_point_in(target.dir, target.name))) {
    return write_in_place(target, text, mode, force_mode);
  }

  auto temporary = make_temporary(target.dir, target.name);
  if (!temporary) return std::unexpected(temporary.error().message());
  int fd = temporary->fd;
  const std::string& tmp = temporary->name;
  auto fail = [&](std::error_code ec) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(target.dir, tmp.c_str(), 0);
    return std::unexpected(ec.message());
  };

  const unsigned final_mode = (exists && !force_mode) ? (st.st_mode & 07777) : mode;
  if (::fchmod(fd, static_cast<mode_t>(final_mode)) != 0) return fail(last_error());
  if (auto written = write_all(fd, text); !written) {
    return fail(std::error_code(written.error(), std::system_category()));
  }
  if (::fsync(fd) != 0) return fail(last_error());
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(last_error());
  if (::renameat(target.dir, tmp.c_str(), target.dir, target.name.c_str()) != 0) {
    return fail(last_error());
  }

  // Make the rename itself durable; a failure here no longer risks a torn file.
  int dfd = ::openat(target.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view text,
                                                   unsigned mode, bool force_mode, Save how) {
  auto failure = [&](std::string_view reason) {
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), reason));
  };
  // Reads refuse a larger file: writing one would lock every later command
  // out until the file is removed by hand. The file keeps what it held.
  if (text.size() > MAX_USER_FILE_SIZE) return failure(TOO_LARGE);
  auto target = replaceable_target(path);
  if (!target) return failure(target.error());
  auto folder = folder_of(target->path);
  if (!folder) return failure(folder.error().message());
  target->dir = folder->get();
  target->name = target->path.filename().string();
  if (auto saved = save(*target, text, mode, force_mode, how); !saved) {
    return failure(saved.error());
  }
  return {};
}

std::expected<void, std::string> write_file_atomic(const LinkWay& way, std::string_view text,
                                                   unsigned mode, bool force_mode, Save how) {
  auto failure = [&](std::string_view reason) {
    return std::unexpected(fmt::format("cannot write {}: {}", way.link.string(), reason));
  };
  if (text.size() > MAX_USER_FILE_SIZE) return failure(TOO_LARGE);
  if (way.stopped) return failure(way.stopped.message());
  Target target{way.file};
  target.dir = way.folder.get();
  target.name = way.name;
  target.exists = ::fstatat(target.dir, target.name.c_str(), &target.st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!target.exists && errno != ENOENT) return failure(last_error().message());
  if (target.exists) {
    if (!S_ISREG(target.st.st_mode)) return failure(NOT_REGULAR);
    if (auto trusted = check_linked_file(way, target.st); !trusted) {
      return std::unexpected(trusted.error());
    }
    // Root's file is read through a link, but never written.
    if (target.st.st_uid != ::geteuid()) {
      return failure(
          fmt::format("it links to {}, which belongs to another user", way.file.string()));
    }
  }
  if (auto saved = save(target, text, mode, force_mode, how); !saved) {
    return failure(saved.error());
  }
  return {};
}

}  // namespace quorvanta::platform
