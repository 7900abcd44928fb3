#pragma once

// The locks that keep commands run side by side (in one home, or in several
// homes that mount one file) from losing each other's changes of the per-user
// files: a lock file beside the file (flock), and byte-range locks of an open
// file description on the file itself, far past its text.
//
// On NFS and SMB the Linux client makes a flock a byte-range lock over the
// whole file, which meets every other byte-range lock on that file, the
// process's own included. So the files themselves are never flocked: every
// lock taken on a per-user file is a byte-range lock on a byte of its own,
// and only lock files, which hold nothing else, are flocked.

#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvanta::platform {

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

// "{path} is locked by another process": a lock on the file itself may be
// held by any process (on NFS, a flock of the file is one).
std::string locked_by_another(const std::filesystem::path& path);

// One bounded wait for a lock, which may take more than one lock: the wait
// is told once, however many of them it met.
class BoundedWait {
 public:
  BoundedWait(std::chrono::milliseconds wait, std::string line)
      : wait_(wait), line_(std::move(line)) {}

  // Waits a moment more; false once the wait has run out.
  bool go_on();

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds wait_;
  std::string line_;
  bool told_ = false;
};

// The bytes of a per-user file that its locks take, all past anything the
// file may hold (MAX_USER_FILE_SIZE), so that they never meet its text:
// - the slots of SharedRange, from SHARED_RANGES on;
inline constexpr std::uint64_t SHARED_RANGES = std::uint64_t{1} << 40;
inline constexpr std::uint64_t SHARED_RANGE_SLOTS = std::uint64_t{1} << 40;
// - the file's own lock: its readers take it shared, a write where the file
//   stands exclusively, so that no read crosses such a write;
inline constexpr std::uint64_t OWN_LOCK_BYTE = SHARED_RANGES - 1;
// - RenameMark's byte.
inline constexpr std::uint64_t RENAME_MARK_BYTE = SHARED_RANGES - 2;

enum class ByteLockKind : std::uint8_t { Shared, Exclusive };

enum class ByteLock : std::uint8_t {
  Taken,
  // Another open file description held it until the wait ran out.
  Busy,
  // The filesystem has no such locks: nothing can be kept out, and nothing is.
  Unsupported,
};

// Takes `byte` of the file open as `fd` for this open file description
// (F_OFD_SETLK: a lock of the description, not of the process, so that two
// of our own descriptors exclude each other as two processes do), waiting
// within `wait`. Closing `fd` lets it go.
ByteLock lock_byte_within(int fd, std::uint64_t byte, ByteLockKind kind, BoundedWait& wait);

// The most of a lock's note that is read back.
inline constexpr std::size_t LOCK_NOTE_LIMIT = 16 * 1024;

// A lock that must also reach every mount of the file it guards (a single file
// mounted into containers, each with a lock file of its own beside it): a
// byte-range lock on one byte of the file itself, from SHARED_RANGES on, each
// kind of lock on a file at a slot of its own (taken modulo
// SHARED_RANGE_SLOTS). Where the file is missing, cannot be opened for
// writing (a read-only mount) or its filesystem has no such locks, the lock
// file alone guards it. A range another process holds fails as "{what} is
// locked by another process", `what` being the file's path when empty.
struct SharedRange {
  std::filesystem::path file;
  std::uint64_t slot = 0;
  std::string what;
};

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
  // "{dir/name} is locked by another quorvanta process".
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

// A mark on a file that keeps a save by a rename away from a command that
// will write the file where it stands once an answer has come (a renewal
// through a file mounted on its own, whose host saves the same file by a
// rename): the command takes it shared, from before its last look at the
// file until it has stored; a save that will rename takes it exclusively,
// before the file's lock, and so waits for the answer to be stored first,
// and then carries it. A command that starts while a rename is under way
// waits, and then finds the file it mounted replaced.
class RenameMark {
 public:
  // Marks nothing.
  RenameMark() = default;
  // Marks the regular file at `file` (links followed) within `wait`; nothing
  // is marked where there is none, where it cannot be opened as the kind
  // needs or where its filesystem has no such locks. Fails when another
  // process keeps it: "{file} is locked by another process".
  static std::expected<RenameMark, std::string> take(const std::filesystem::path& file,
                                                     ByteLockKind kind,
                                                     std::chrono::milliseconds wait);
  RenameMark(RenameMark&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        present_(other.present_),
        dev_(other.dev_),
        ino_(other.ino_) {}
  RenameMark& operator=(RenameMark&&) = delete;
  ~RenameMark();

  // Whether `file` still names what was marked (nothing, when nothing was
  // marked and nothing is there): a rename in between leaves a mark on a file
  // no one saves any more.
  bool still_names(const std::filesystem::path& file) const;

 private:
  int fd_ = -1;
  // Whether a regular file was there, and which (marked or not).
  bool present_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace quorvanta::platform
