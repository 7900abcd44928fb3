// Per-user files read and written so that a crash, a parallel command or
// another user's file at the path never costs data or leaks it.

#include "platform/user_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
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

// The file a save of `path` replaces: the end of its links, and what is there now.
struct Target {
  fs::path path;
  bool exists = false;
  struct stat st {};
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

// Whether `path` (a link itself, not followed) is the root of a mount of its
// own, as a single file mounted into a container is: nothing can be renamed
// over it or remove it (EBUSY). Where the kernel does not say so itself, a
// mount id or a device other than its folder's does.
bool is_mount_point(const fs::path& path) {
  constexpr unsigned WANTED = STATX_TYPE | STATX_MNT_ID;
  struct statx own {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, WANTED, &own) != 0) return false;
  if ((own.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (own.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  struct statx parent {};
  if (::statx(AT_FDCWD, folder.c_str(), 0, WANTED, &parent) != 0) return false;
  if ((own.stx_mask & parent.stx_mask & STATX_MNT_ID) != 0) {
    return own.stx_mnt_id != parent.stx_mnt_id;
  }
  return own.stx_dev_major != parent.stx_dev_major || own.stx_dev_minor != parent.stx_dev_minor;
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

// Writes `text` over the regular file `target` where it stands: for a file
// that is the root of a mount of its own, which no rename can replace. Every
// state it passes through reads as the old text or the new one, whatever
// ends the command and whatever write fails, as blank lines at the end are
// nothing to any reader of these files: the file first grows to the longer
// of the two texts by blank lines after the old one (a full disk fails there,
// with the old text whole), then the new text, padded to that length, goes
// over it in one write, and last the padding is cut off. A write of the new
// text that fails puts the old one back. Readers wait on the file's own lock
// only while the new text goes over the old, never while the disk syncs. The
// caller holds the file's lock, so writers never meet. The failure is the
// reason alone.
std::expected<void, std::string> write_in_place(const Target& target, std::string_view text,
                                                unsigned mode, bool force_mode) {
  int fd = ::open(target.path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
      (void)cut_to(fd, old_size);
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
    if (over_the_text(old)) (void)cut_to(fd, old_size);
    (void)synced(fd);
    return written;
  }
  // Left uncut, the padding still reads as the new text.
  (void)cut_to(fd, static_cast<off_t>(text.size()));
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

std::expected<std::optional<std::string>, std::string> read_user_file(const fs::path& path) {
  auto failure = [&](std::string_view reason) {
    return std::unexpected(fmt::format("cannot read {}: {}", path.string(), reason));
  };
  // Looked at before it is opened: opening a FIFO or a device can block or act.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failure(last_error().message());
  }
  if (!S_ISREG(st.st_mode)) return failure(NOT_REGULAR);

  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failure(last_error().message());
  }
  FdCloser closer{fd};
  // The path may have been swapped since the look above.
  if (::fstat(fd, &st) != 0) return failure(last_error().message());
  if (!S_ISREG(st.st_mode)) return failure(NOT_REGULAR);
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

// Where `folder` really is (no links, no dots), for a message; as given when
// that cannot be found.
fs::path real_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  return ec ? folder : real;
}

// The name of a save's temporary file beside the file `name`, without the
// random part.
std::string temporary_prefix(const fs::path& name) {
  return "." + name.string() + std::string(TEMPORARY_MARK);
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

std::expected<void, std::string> check_link_target(const fs::path& path) {
  // `what` (a folder on the way or the file at the end) judged by its `st`.
  auto judge = [&](const fs::path& what, const struct stat& st,
                   std::string_view on_the_way) -> std::expected<void, std::string> {
    auto exposed = exposure(st);
    if (!exposed) return {};
    return std::unexpected(fmt::format(
        "unsafe permissions on {} ({}linked from {}): {}; {}, or replace the link by a file of "
        "your own",
        what.string(), on_the_way, path.string(), exposed->reason,
        exposed->foreign_owner ? std::string("make it yours")
                               : fmt::format("run `chmod go-w {}`", what.string())));
  };
  fs::path hop = path;
  for (int followed = 0;; ++followed) {
    struct stat st {};
    if (::lstat(hop.c_str(), &st) != 0) return {};
    if (!S_ISLNK(st.st_mode)) {
      if (followed == 0 || !S_ISREG(st.st_mode)) return {};
      return judge(real_folder(hop.parent_path()) / hop.filename(), st, "");
    }
    // The kernel follows at most 40: a longer chain or a loop is the read's to report.
    if (followed == 40) return {};
    std::error_code ec;
    fs::path target = fs::read_symlink(hop, ec);
    if (ec) return {};
    hop = target.is_absolute() ? target : hop.parent_path() / target;
    // Whoever may write the folder may put another file or link in the hop's place.
    const fs::path folder = real_folder(hop.parent_path());
    struct stat folder_st {};
    if (::stat(folder.c_str(), &folder_st) != 0) return {};
    const fs::path shown = folder / hop.filename();
    if (auto safe = judge(folder, folder_st, fmt::format("the folder of {}, ", shown.string()));
        !safe) {
      return safe;
    }
  }
}

void remove_leftover_temporaries(const fs::path& path) {
  const std::string prefix = temporary_prefix(path.filename());
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + TEMPORARY_RANDOM_PART || !name.starts_with(prefix)) {
      continue;
    }
    const std::string_view random = std::string_view(name).substr(prefix.size());
    if (!std::all_of(random.begin(), random.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    ::unlink(it->path().c_str());
  }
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
  const bool exists = target->exists;
  const struct stat& st = target->st;
  if (exists && (how == Save::WhereItStands || is_mount_point(target->path))) {
    if (auto written = write_in_place(*target, text, mode, force_mode); !written) {
      return failure(written.error());
    }
    return {};
  }

  fs::path dir = target->path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmp = (dir / (temporary_prefix(target->path.filename()) + "XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return failure(last_error().message());
  auto fail = [&](std::error_code ec) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return failure(ec.message());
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
  if (::rename(tmp.c_str(), target->path.c_str()) != 0) return fail(last_error());

  // Make the rename itself durable; a failure here no longer risks a torn file.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace quorvanta::platform
