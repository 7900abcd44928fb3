// Per-user files read and written so that a crash, a parallel command or
// another user's file at the path never costs data or leaks it.

#include "platform/user_files/user_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/user_files/user_file_lock.hpp"
#include "platform/user_files/write_access.hpp"
#include "text.hpp"

namespace quorvanta::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TOO_LARGE = "larger than 1 MiB";
constexpr std::string_view LOCKED_BY_ANOTHER = "locked by another process";

// The file a save replaces, found from the folder its way ends in (held open
// by the way), and what is there now.
struct Target {
  fs::path path;  // where it really is, for messages
  bool exists = false;
  struct stat st {};
  int dir = -1;
  std::string name{};
};

// Whether the attributes of `name` in the folder `dir` ("": the folder
// itself; a link itself, not followed) keep it from being renamed over or
// removed: immutable or append-only. A filesystem that does not report them,
// or a name that is not there, says no.
bool renames_forbidden(int dir, const std::string& name) {
  struct statx stx {};
  const int flags = AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(dir, name.c_str(), flags, STATX_TYPE, &stx) != 0) return false;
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

// Why a file cannot be made in the folder the way ends in (where a folder on
// it is missing, the nearest one there, where it is made first); none when
// it can.
std::optional<std::string> unwritable_folder(const FileWay& way) {
  if (::faccessat(way.folder.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return fmt::format("{}: {}", way.file.parent_path().string(), system_error(errno).message());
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
  if (!locked) return std::unexpected(system_error(locked.error()).message());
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

// What another program (a user's `cp`: O_TRUNC, then write, with no lock)
// left in a file written where it stands, met where a save looked for its
// own text; none where the file held that text.
using Met = std::optional<std::string>;

// How many times a save makes its change again on what another program wrote
// into the file during it before it leaves the file to that program.
constexpr int REMADE_AT_MOST = 5;

// The failure of a save that met another program's text in the file.
std::string kept(std::string_view why) {
  return fmt::format("another program wrote it during this save, and what it wrote was kept: {}",
                     why);
}

// The whole text of the file open at `fd`.
std::expected<std::string, int> text_of(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(errno);
  return read_all(fd, MAX_USER_FILE_SIZE);
}

// Whether `now` is what a save left in the file: `ours`, or the start of it
// no shorter than `size` (blank lines at its end not written, or cut off).
bool holds(std::string_view now, std::string_view ours, std::size_t size) {
  return now.size() >= size && ours.starts_with(now);
}

// Whether `now` is the start of `first` and the rest of `then` (of its
// length): a write of `first` over `then` that failed part way.
bool part_of_each(std::string_view now, std::string_view first, std::string_view then) {
  if (now.size() != then.size() || first.size() != then.size()) return false;
  const auto from = static_cast<std::size_t>(
      std::mismatch(now.begin(), now.end(), first.begin()).first - now.begin());
  return now.substr(from) == then.substr(from);
}

// Whether readers wait while a step is made: only a write over the text or a
// cut could be read half done. Blank lines added at the end, or a look, leave
// a whole text to read.
enum class Readers : std::uint8_t { Wait, Pass };

// Looks at the file open at `fd` and, where it still holds what this save
// left there (`ours`, a test of its text), does `act`: with Readers::Wait,
// both under the file's own lock. Returns what another program wrote there
// instead. The failure (of the lock, the look or `act`) is the reason alone.
template <class Ours, class Act>
std::expected<Met, std::string> where_ours(int fd, const fs::path& path, Readers readers,
                                           Ours&& ours, Act&& act) {
  const bool locked = readers == Readers::Wait;
  if (locked) {
    if (auto own = lock_own_file(fd, ByteLockKind::Exclusive, path); !own) {
      return std::unexpected(own.error());
    }
  }
  std::expected<Met, std::string> result = Met{};
  auto now = text_of(fd);
  if (!now) {
    // Larger than any text a save writes: another program's.
    result = std::unexpected(now.error() == EFBIG ? kept(TOO_LARGE)
                                                  : system_error(now.error()).message());
  } else if (!ours(std::string_view(*now))) {
    result = Met(std::move(*now));
  } else if (auto acted = act(); !acted) {
    result = std::unexpected(system_error(acted.error()).message());
  }
  if (locked) unlock_byte(fd, OWN_LOCK_BYTE);
  return result;
}

// Writes `text` over `old`, what the file open at `fd` held when this save
// looked last, where it stands: the file first grows to the longer of the
// two texts by blank lines after the old one (a full disk fails there, with
// the old text whole), then the new text, padded to that length, goes over
// it in one write, and last the padding is cut off. A write of the new text
// that fails puts the old one back. Each step is made only where the file
// still holds what the step before left in it (the write over the text and
// the cut under the file's own lock, as a reader could meet them half done);
// so, after every sync, the file is looked at again. Returns what another
// program wrote there meanwhile, which is then left as it stands: a write over
// it, or a cut of it, would tear it. None once the new text is in the file.
std::expected<Met, std::string> write_over(int fd, const std::string& old, std::string_view text,
                                           const fs::path& path) {
  const auto failed = [](int error) { return std::unexpected(system_error(error).message()); };
  const auto old_size = static_cast<off_t>(old.size());
  const std::size_t length = std::max(old.size(), text.size());
  std::string grown = old;
  grown.resize(length, '\n');
  std::string padded(text);
  padded.resize(length, '\n');
  if (length > old.size()) {
    auto met = where_ours(
        fd, path, Readers::Pass, [&](std::string_view now) { return now == old; },
        [&] { return write_at(fd, std::string_view(grown).substr(old.size()), old_size); });
    if (met && !*met) {
      if (auto flushed = synced(fd); !flushed) met = failed(flushed.error());
    }
    if (!met) {
      cut_where_ours(fd, grown, old_size, path);
      return met;
    }
    if (*met) return met;
  }
  auto met = where_ours(
      fd, path, Readers::Wait, [&](std::string_view now) { return holds(now, grown, old.size()); },
      [&] { return write_at(fd, padded, 0); });
  if (met && *met) return met;
  if (met) {
    if (auto flushed = synced(fd); !flushed) met = failed(flushed.error());
  }
  if (!met) {
    // Back over what of the new text the file holds, and only that.
    auto back = where_ours(
        fd, path, Readers::Wait,
        [&](std::string_view now) { return part_of_each(now, padded, grown); },
        [&] { return write_at(fd, grown, 0); });
    if (back && !*back) cut_where_ours(fd, grown, old_size, path);
    (void)synced(fd);
    return met;
  }
  const auto ours = [&](std::string_view now) { return holds(now, padded, text.size()); };
  if (length > text.size()) {
    // Left uncut, the padding still reads as the new text.
    auto cut = where_ours(fd, path, Readers::Wait, ours,
                          [&] { return cut_to(fd, static_cast<off_t>(text.size())); });
    if (cut && *cut) return cut;
    (void)synced(fd);
  }
  // The last sync may have met another program's write too. Where the file
  // cannot be looked at, it holds the new text as far as this save knows.
  auto last = where_ours(fd, path, Readers::Pass, ours, [] { return std::expected<void, int>(); });
  return last ? std::move(last) : Met{};
}

// Writes the regular file `target` where it stands: for a file that is the
// root of a mount of its own, which no rename can replace, or one that
// another command's answer is due in. Every state it passes through reads as
// the old text or the new one, whatever ends the command and whatever write
// fails, as blank lines at the end are nothing to any reader of these files
// (write_over). The text is `text`, or, where the caller gives `remake`, its
// change made on what the file holds when it is read here. Readers wait on
// the file's own lock only while a text goes over another and while the file
// is looked at and cut, never while the disk syncs. The caller holds the
// file's lock, so writers never meet; a program that keeps no lock (a user's
// `cp` over the file) may write it at any time, and what it wrote is kept:
// with `remake`, the change is made again on it. The failure is the reason
// alone.
std::expected<void, std::string> write_in_place(const Target& target, std::string_view text,
                                                unsigned mode, bool force_mode,
                                                const Remake& remake) {
  struct stat st {};
  auto found = open_regular_at(target.dir, target.name, O_RDWR | O_NONBLOCK, st);
  if (!found) return std::unexpected(std::move(found.error()));
  // Gone since it was looked at: nothing to write where it stands.
  if (!*found) return std::unexpected(system_error(ENOENT).message());
  const UniqueFd opened = std::move(*found);
  const int fd = opened.get();
  // What is written into a file no folder names any more reaches no one.
  if (st.st_nlink == 0) {
    return std::unexpected(fmt::format(
        "it was replaced or removed where it is mounted from, and what is written here reaches "
        "no one; {}",
        REMOUNT_REMEDY));
  }
  if (force_mode && (st.st_mode & 07777) != mode && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(system_error(errno).message());
  }
  auto read = read_all(fd, MAX_USER_FILE_SIZE);
  if (!read) return std::unexpected(system_error(read.error()).message());
  std::string old = std::move(*read);
  for (int tries = 1;; ++tries) {
    std::string next(text);
    if (remake) {
      auto made = remake(old);
      if (!made) return std::unexpected(kept(made.error()));
      if (!*made) return {};  // it holds the change already
      next = std::move(**made);
      if (next.size() > MAX_USER_FILE_SIZE) return std::unexpected(kept(TOO_LARGE));
    } else if (tries > 1) {
      return std::unexpected(kept("this command's change was not made on it"));
    }
    auto met = write_over(fd, old, next, target.path);
    if (!met) return std::unexpected(met.error());
    if (!*met) return {};
    if (tries == REMADE_AT_MOST) {
      return std::unexpected(std::string(
          "another program keeps writing it during this save, and what it wrote last was kept"));
    }
    old = std::move(**met);
  }
}

}  // namespace

std::expected<void, std::string> check_replaceable(const FileWay& way) {
  auto failure = [&](std::string_view reason) {
    return std::unexpected(fmt::format("cannot write {}: {}", way.path.string(), reason));
  };
  if (way.not_regular) return failure(NOT_REGULAR);
  auto at_end = what_stands_at_end(way);
  if (!at_end) {
    if (at_end.error() == ENOENT) return {};
    return failure(system_error(at_end.error()).message());
  }
  const struct stat& st = *at_end;
  if (S_ISLNK(st.st_mode) && way.at_link == AtLink::Replace) return {};
  if (!S_ISREG(st.st_mode)) return failure(NOT_REGULAR);
  // Only a regular file is ever replaced, and through a link only one's own:
  // a rename over a file someone else owns would destroy what is not ours.
  if (way.linked() && st.st_uid != current_user()) {
    if (st.st_uid == 0) {
      return failure(fmt::format(
          "it links to {}, which is root's: it is read, never written; to write it, copy it into a "
          "file of your own in place of the link",
          way.file.string()));
    }
    return failure(
        fmt::format("it links to {}, which belongs to uid {}", way.file.string(), st.st_uid));
  }
  return {};
}

std::expected<void, std::string> check_writable(const FileWay& way, bool in_place_too) {
  auto failure = [&](std::string_view reason) {
    return std::unexpected(fmt::format("cannot write {}: {}", way.path.string(), reason));
  };
  if (!way.folder) return {};  // check_replaceable's to judge
  // What a rename meets where access() sees nothing wrong.
  const std::string refused = system_error(EPERM).message();
  // The temporary file is made in the file's folder, or the folder is made
  // first in the nearest one that exists.
  if (auto reason = unwritable_folder(way)) return failure(*reason);
  // An append-only folder takes the temporary file but lets nothing be
  // renamed or removed in it; a folder made on the way has no such flag.
  if (renames_forbidden(way.folder.get(), "")) {
    return failure(fmt::format("{}: {}", way.file.parent_path().string(), refused));
  }
  auto at_end = what_stands_at_end(way);
  if (!at_end) return {};
  const struct stat& st = *at_end;
  // A link the save removes leaves its target untouched: nothing of that counts.
  if (S_ISLNK(st.st_mode) && way.at_link == AtLink::Replace) return {};
  if (!S_ISREG(st.st_mode)) return {};
  // A rename replaces a file it may not write itself, but not an immutable or
  // append-only one, nor one on a read-only mount (a read-only bind of the file
  // alone). A file written where it stands must be open for writing.
  const bool in_place = in_place_too || is_mount_point_in(way.folder.get(), way.name);
  if (::faccessat(way.folder.get(), way.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) !=
          0 &&
      (in_place || errno == EROFS || errno == EPERM)) {
    return failure(system_error(errno).message());
  }
  if (renames_forbidden(way.folder.get(), way.name)) return failure(refused);
  return {};
}

std::expected<void, std::string> check_lock_writable(const fs::path& path) {
  auto failure = [&](std::string_view reason) {
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), reason));
  };
  auto way = walk_user_file(path, AtLink::Replace);
  if (!way) return std::unexpected(std::move(way.error()));
  if (!way->folder) return {};
  auto at_end = what_stands_at_end(*way);
  if (!at_end) {
    if (auto reason = unwritable_folder(*way)) return failure(*reason);
    return {};
  }
  if (!S_ISREG(at_end->st_mode)) return {};
  // Opened for reading and writing: an append-only file refuses that too.
  if (::faccessat(way->folder.get(), way->name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) !=
      0) {
    return failure(system_error(errno).message());
  }
  if (renames_forbidden(way->folder.get(), way->name))
    return failure(system_error(EPERM).message());
  return {};
}

std::expected<void, std::error_code> remove_user_file(const FileWay& way) {
  // Only a way that ends at a missing folder has nothing to remove.
  if (way.stopped) {
    if (way.stopped.value() == ENOENT) return {};
    return std::unexpected(way.stopped);
  }
  if (!way.folder) return std::unexpected(system_error(EBADF));
  if (::unlinkat(way.folder.get(), way.name.c_str(), 0) == 0 || errno == ENOENT) return {};
  const std::error_code error = system_error(errno);
  if (error.value() != EBUSY || !is_mount_point_in(way.folder.get(), way.name)) {
    return std::unexpected(error);
  }
  struct stat st {};
  auto fd = open_found_file(way, O_WRONLY, st);
  if (!fd || !*fd) return std::unexpected(error);
  if (::ftruncate(fd->get(), 0) != 0 || ::fsync(fd->get()) != 0) {
    return std::unexpected(system_error(errno));
  }
  return {};
}

namespace {

// A per-user file read: its text, or none where there is no file.
using UserFileText = std::expected<std::optional<std::string>, std::string>;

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
    return failure(system_error(text.error()).message());
  }
  if (!is_valid_utf8(*text)) return failure("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

UserFileText read_user_file(const FileWay& way) {
  struct stat st {};
  auto fd = open_found_file(way, O_RDONLY, st);
  if (!fd) {
    return std::unexpected(fmt::format("cannot read {}: {}", way.path.string(), fd.error()));
  }
  if (!*fd) return std::optional<std::string>();
  // The file judged is the one open, and the one read.
  if (auto trusted = check_found_file(way, fd->get(), st); !trusted) {
    return std::unexpected(trusted.error());
  }
  return read_opened(fd->get(), way.path);
}

UserFileText read_user_file(const fs::path& path, AtLink at_link) {
  auto way = walk_user_file(path, at_link);
  if (!way) return std::unexpected(std::move(way.error()));
  return read_user_file(*way);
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
      if (errno == EEXIST) continue;  // made by someone else meanwhile: judged on the way
      return std::unexpected(system_error(errno));
    }
    // The umask may have taken bits away; the owner needs all three.
    if (::chmod(it->c_str(), 0700) != 0) return std::unexpected(system_error(errno));
  }
  // Also reports an existing path that is not a directory, or an unreachable one.
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    if (!ec) ec = system_error(ENOTDIR);
    return std::unexpected(ec);
  }
  return {};
}

std::optional<std::string> unmade_folder(const fs::path& dir, std::error_code error) {
  if (error.value() != EACCES && error.value() != EPERM && error.value() != EROFS) {
    return std::nullopt;
  }
  // The first folder missing, from the top: the one that could not be made.
  fs::path unmade = dir;
  for (fs::path p = dir; p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    unmade = p;
  }
  return fmt::format("cannot make {}: {}; set HOME or {} to a folder you can write",
                     unmade.string(), error.message(), folder_variable(dir));
}

namespace {

// The name of a save's temporary file beside the file `name`, without the
// random part.
std::string temporary_prefix(const std::string& name) {
  return "." + name + std::string(TEMPORARY_MARK);
}

// A save's temporary file, made new in its folder: open for writing, and its name.
struct Temporary {
  UniqueFd fd;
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
      return std::unexpected(system_error(errno));
    }
    std::string tmp = temporary_prefix(name);
    for (unsigned char byte : random) tmp += LETTERS[byte % LETTERS.size()];
    UniqueFd fd(
        ::openat(dir, tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return Temporary{std::move(fd), std::move(tmp)};
    if (errno != EEXIST) return std::unexpected(system_error(errno));
  }
  return std::unexpected(system_error(EEXIST));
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
        st.st_uid != current_user()) {
      continue;
    }
    ::unlinkat(listed, entry->d_name, 0);
  }
  ::closedir(folder);
}

}  // namespace

std::expected<void, std::string> check_user_folder(const fs::path& dir) {
  auto way = walk_user_folder(dir);
  if (!way) return std::unexpected(std::move(way.error()));
  return {};
}

void remove_leftover_temporaries(const FileWay& way) {
  if (way.folder && !way.stopped) remove_leftovers_in(way.folder.get(), way.name);
}

bool written_where_it_stands(const FileWay& way) {
  return way.folder && !way.stopped && is_mount_point_in(way.folder.get(), way.name);
}

bool replaced_where_mounted(const FileWay& way) {
  if (!written_where_it_stands(way)) return false;
  auto at_end = what_stands_at_end(way);
  return at_end && S_ISREG(at_end->st_mode) && at_end->st_nlink == 0;
}

namespace {

// Saves `text` as `target`, in the folder the target holds open: where it
// stands, or by a temporary file renamed over it. The failure is the reason
// alone.
std::expected<void, std::string> save(const Target& target, std::string_view text, unsigned mode,
                                      bool force_mode, Save how, const Remake& remake) {
  const bool exists = target.exists;
  const struct stat& st = target.st;
  if (exists && (how == Save::WhereItStands || is_mount_point_in(target.dir, target.name))) {
    return write_in_place(target, text, mode, force_mode, remake);
  }

  auto temporary = make_temporary(target.dir, target.name);
  if (!temporary) return std::unexpected(temporary.error().message());
  const std::string& tmp = temporary->name;
  auto fail = [&](std::error_code ec) {
    temporary->fd.reset();
    ::unlinkat(target.dir, tmp.c_str(), 0);
    return std::unexpected(ec.message());
  };

  const int fd = temporary->fd.get();
  // A default ACL of the folder gives the new file an access ACL, whose mask
  // the mode below would open to every user and group it names: the file
  // carries its mode alone, as the file it replaces is judged to.
  if (::fremovexattr(fd, "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP) {
    return fail(system_error(errno));
  }
  const unsigned final_mode = (exists && !force_mode) ? (st.st_mode & 07777) : mode;
  if (::fchmod(fd, static_cast<mode_t>(final_mode)) != 0) return fail(system_error(errno));
  if (auto written = write_all(fd, text); !written) return fail(system_error(written.error()));
  if (::fsync(fd) != 0) return fail(system_error(errno));
  if (::close(temporary->fd.release()) != 0) return fail(system_error(errno));
  if (::renameat(target.dir, tmp.c_str(), target.dir, target.name.c_str()) != 0) {
    return fail(system_error(errno));
  }

  // Make the rename itself durable; a failure here no longer risks a torn file.
  if (const UniqueFd folder(::openat(target.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      folder) {
    ::fsync(folder.get());
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const FileWay& way, std::string_view text,
                                                   unsigned mode, bool force_mode, Save how,
                                                   const Remake& remake) {
  auto failure = [&](std::string_view reason) {
    return std::unexpected(fmt::format("cannot write {}: {}", way.path.string(), reason));
  };
  // Reads refuse a larger file: writing one would lock every later command
  // out until the file is removed by hand. The file keeps what it held.
  if (text.size() > MAX_USER_FILE_SIZE) return failure(TOO_LARGE);
  if (way.not_regular) return failure(NOT_REGULAR);
  if (way.stopped) return failure(way.stopped.message());
  Target target{way.file};
  target.dir = way.folder.get();
  target.name = way.name;
  auto at_end = what_stands_at_end(way);
  if (!at_end && at_end.error() != ENOENT) return failure(system_error(at_end.error()).message());
  target.exists = at_end.has_value();
  if (at_end) target.st = *at_end;
  if (target.exists && S_ISLNK(target.st.st_mode) && way.at_link == AtLink::Replace) {
    // A file of its own in the link's place; what the link leads to stays.
    if (::unlinkat(target.dir, target.name.c_str(), 0) != 0 && errno != ENOENT) {
      return failure(system_error(errno).message());
    }
    target.exists = false;
  }
  if (target.exists) {
    if (auto replaceable = check_replaceable(way); !replaceable) return replaceable;
    auto found = open_regular_at(target.dir, target.name, O_PATH, target.st);
    if (!found) return failure(found.error());
    if (!*found) return failure(system_error(ENOENT).message());
    if (auto trusted = check_found_file(way, found->get(), target.st); !trusted) {
      return std::unexpected(trusted.error());
    }
  }
  if (auto saved = save(target, text, mode, force_mode, how, remake); !saved) {
    return failure(saved.error());
  }
  return {};
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view text,
                                                   unsigned mode, bool force_mode, Save how,
                                                   AtLink at_link) {
  auto way = walk_user_file(path, at_link);
  if (!way) return std::unexpected(std::move(way.error()));
  return write_file_atomic(*way, text, mode, force_mode, how);
}

}  // namespace quorvanta::platform
