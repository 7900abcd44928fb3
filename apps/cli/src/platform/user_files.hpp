#pragma once

// The careful reading and writing of the per-user files (configuration,
// credentials, token cache): atomic replacement, private folders and the
// advisory locks that keep parallel commands from losing each other's
// changes. Failures are the whole message the user is shown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quorvanta::platform {

// No per-user file is anywhere near this size; a larger one is refused rather
// than read into memory.
inline constexpr std::size_t MAX_USER_FILE_SIZE = 1024 * 1024;

// Writes `text` to a temporary file beside `path`, flushes it and renames it
// over `path`, so a crash never leaves a torn file. A symbolic link at `path`
// is followed: the file it points to is replaced, but only when that file
// belongs to the current user. Anything but a regular file at the end of the
// path is refused ("cannot write {path}: not a regular file") and left as it
// is. `mode` is applied to a new file; an existing file keeps its mode unless
// `force_mode`. A text over MAX_USER_FILE_SIZE is refused ("cannot write
// {path}: larger than 1 MiB"), as reading would refuse the file. Failures are
// "cannot write {path}: {reason}", leave the file as it was and no temporary
// file behind. A file that is the root of a mount of its own (a single file
// mounted into a container) cannot be renamed over: it is written where it
// stands, passing only through states that read as the old text or the new
// one (blank lines at its end are nothing to its readers), which only a
// caller holding its lock may do; read_user_file reads such a file under a
// lock of the file's own, so that a read never meets a write half done.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view text, unsigned mode,
                                                   bool force_mode);

// Whether write_file_atomic could replace `path` as it is now (a file that is
// not there passes): the refusals of its failures, before anything is written.
std::expected<void, std::string> check_replaceable(const std::filesystem::path& path);

// What a save does with a symbolic link at the path it writes: follows it
// and replaces the file at its end (write_file_atomic), or removes the link
// and makes a file of its own in its place.
enum class AtLink : std::uint8_t { Follow, Replace };

// Whether a save of `path` is bound to fail for want of write access: the
// folder it is replaced in (or the nearest existing folder it is made in)
// cannot be written or is immutable or append-only, or the file is immutable,
// append-only or on a read-only mount, or it is mounted on its own (and so
// written where it stands) and cannot be written. Which folder and file count
// is `at_link`'s: a link that is replaced leaves its target out. Attributes a
// filesystem does not report are not judged. Failures are "cannot write
// {path}: {reason}"; the kind of file is check_replaceable's to judge.
std::expected<void, std::string> check_writable(const std::filesystem::path& path, AtLink at_link);

// Whether UserFileLock could open a lock file at `path` for writing, or make
// it where it is missing: the file can be written (not immutable, append-only
// or on a read-only mount), or the folder it is made in (the nearest existing
// one) can. A lock of another kind passes: that is UserFileLock::check's to
// judge. Failures are "cannot write {path}: {reason}".
std::expected<void, std::string> check_lock_writable(const std::filesystem::path& path);

// Removes the file at `path` (a link itself, not what it leads to); a missing
// one passes. A file that is the root of a mount of its own cannot be removed
// (EBUSY): it is emptied where it stands instead, which the token cache reads
// as no token.
std::expected<void, std::error_code> remove_user_file(const std::filesystem::path& path);

// Whether `path` (links followed) is a file mounted on its own that no folder
// names any more where it is mounted from: replaced there by a rename (as
// quorvanta itself saves an ordinary file) or removed. Its text is what it
// was then, and what is written into it reaches no one; write_file_atomic
// refuses it.
bool replaced_where_mounted(const std::filesystem::path& path);

// Reads a whole per-user file as UTF-8 text; none when it does not exist.
// Only a regular file of at most MAX_USER_FILE_SIZE bytes is read; a FIFO or
// device is refused without waiting on it. A file mounted on its own is read
// once no write where it stands is under way (a bounded wait, as for a lock;
// then "locked by another process", whichever process holds the file's lock).
// Failures: "cannot read {path}: {reason}".
std::expected<std::optional<std::string>, std::string> read_user_file(
    const std::filesystem::path& path);

// Creates `dir` and its missing ancestors; the directories created get mode
// 0700, existing ones are left alone.
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir);

// Refuses a per-user folder that someone else could change, as ssh refuses
// such a ~/.ssh: it must belong to the current user (or root) and be writable
// by no one else; "unsafe permissions on {dir}: ..." names the fix. A folder
// that does not exist passes: the read or write that follows reports it.
std::expected<void, std::string> check_private_dir(const std::filesystem::path& dir);

// Removes the temporary files a save of `path` that was killed before its
// rename left beside it (".{name}.XXXXXX", regular files of the current user):
// they may hold the secrets of the file. Only a caller that holds the file's
// lock may do this, or it could remove the file of a save in progress.
void remove_leftover_temporaries(const std::filesystem::path& path);

// How long a command waits for the lock of a per-user file (or for a write of
// one mounted on its own, to read it): long enough for any real update by
// another command, short enough that a stuck process is reported rather than
// waited for.
inline constexpr std::chrono::seconds USER_FILE_LOCK_WAIT{5};

// A wait for a lock longer than this is told on standard error, once.
inline constexpr std::chrono::seconds LOCK_WAIT_NOTICE{1};

// The line told on standard error when a command waits for the lock of a file
// (named by its path) or of a profile's session.
std::string waiting_for_file_line(const std::filesystem::path& guarded);
std::string waiting_for_profile_line(std::string_view profile);

// Writes the line to standard error (a notice the user must see even when quiet).
void tell_waiting(std::string_view line);

// The most of a lock's note that is read back.
inline constexpr std::size_t LOCK_NOTE_LIMIT = 16 * 1024;

// A lock that must also reach every mount of the file it guards (a single file
// mounted into containers, each with a lock file of its own beside it): a
// byte-range lock of an open file description (F_OFD_SETLK) on the file
// itself, on one byte far past any content, which neither its readers nor its
// writers' flock meet. Each kind of lock on a file has a slot of its own
// (taken modulo SHARED_RANGE_SLOTS). Where the file is missing, cannot be
// opened for writing (a read-only mount) or its filesystem has no such
// locks, the lock file alone guards it, as ever.
struct SharedRange {
  std::filesystem::path file;
  std::uint64_t slot = 0;
};
inline constexpr std::uint64_t SHARED_RANGE_SLOTS = std::uint64_t{1} << 40;

class BoundedWait;

// An advisory lock (flock) on the file `name` in `dir`, held until destroyed,
// and on `shared` as well where given (SharedRange), taken after the lock
// file, within the same wait.
// Waiting for another process is bounded; then "{lock file} is locked by
// another quorvanta process". Other failures are "cannot write {guarded}:
// {reason}". Locks are never nested on the same file. A wait longer than
// LOCK_WAIT_NOTICE prints `waiting_line` (the file's line when empty) once.
class UserFileLock {
 public:
  static std::expected<UserFileLock, std::string> acquire(
      const std::filesystem::path& dir, std::string_view name, const std::filesystem::path& guarded,
      const std::optional<SharedRange>& shared = {});
  // The same with another bound on the wait.
  static std::expected<UserFileLock, std::string> acquire(
      const std::filesystem::path& dir, std::string_view name, const std::filesystem::path& guarded,
      std::chrono::milliseconds wait, std::string waiting_line = {},
      const std::optional<SharedRange>& shared = {});
  // Whether the lock could be taken, as acquire would open it (creating the
  // file), without taking it: a lock file acquire refuses fails here alike.
  static std::expected<void, std::string> check(const std::filesystem::path& dir,
                                                std::string_view name,
                                                const std::filesystem::path& guarded);
  // "{dir/name} is locked by another quorvanta process" (a busy shared range
  // names its file so).
  static std::string busy_message(const std::filesystem::path& dir, std::string_view name);
  // Without waiting: none while another process holds the lock.
  static std::expected<std::optional<UserFileLock>, std::string> try_acquire(
      const std::filesystem::path& dir, std::string_view name, const std::filesystem::path& guarded,
      const std::optional<SharedRange>& shared = {});
  UserFileLock(UserFileLock&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), shared_fd_(std::exchange(other.shared_fd_, -1)) {}
  UserFileLock& operator=(UserFileLock&&) = delete;
  ~UserFileLock();

  // The lock file's own text: a short note the holder leaves for the next
  // holder (empty when none, or when it cannot be read).
  std::string note() const;
  // Replaces the note; a failure is ignored (the note is an optimisation).
  void set_note(std::string_view text) const;

 private:
  explicit UserFileLock(int fd) : fd_(fd) {}
  // The lock file opened (and created) for locking, not yet locked.
  static std::expected<UserFileLock, std::string> open(const std::filesystem::path& dir,
                                                       std::string_view name,
                                                       const std::filesystem::path& guarded);
  // Takes the lock within `wait`: false while another process still holds it.
  std::expected<bool, std::string> lock_within(const std::filesystem::path& guarded,
                                               BoundedWait& wait);
  // Takes the shared range within `wait` (SharedRange): false while another
  // process still holds it.
  bool lock_range_within(const SharedRange& shared, BoundedWait& wait);
  int fd_;
  int shared_fd_ = -1;
};

}  // namespace quorvanta::platform
