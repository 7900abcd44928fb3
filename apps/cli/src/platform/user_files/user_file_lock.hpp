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

#include "platform/files.hpp"

namespace quorvanta::platform {

// How long a command waits for the lock of a per-user file (or for a write of
// one mounted on its own, to read it): long enough for any real update by
// another command, short enough that a stuck process is reported rather than
// waited for.
inline constexpr std::chrono::seconds USER_FILE_LOCK_WAIT{5};

// A wait for a lock longer than this is told on standard error, once.
inline constexpr std::chrono::seconds LOCK_WAIT_NOTICE{1};

// How many replacements of a file by a rename a lock on it follows at the
// least, taking itself again on each, and for how long it follows more: each
// is another command's save, which let go of its lock (a queue of them, where
// several homes link one file), so the lock's wait starts anew on each, and
// only a file replaced past both bounds is given up on.
inline constexpr int MOVES_FOLLOWED = 5;
inline constexpr std::chrono::seconds MOVES_FOLLOWED_FOR{65};
// Whether a file found replaced `moves` times since `since`, by whatever
// follows it (a lock, a renewal taking its locks again), is given up on:
// only past both bounds.
bool moves_past_following(int moves, std::chrono::steady_clock::time_point since);

// Who may hold a lock that is waited for: a lock file is quorvanta's own; a
// lock on a per-user file itself may be any process's (on NFS, a flock of
// the file is one).
enum class Holder : std::uint8_t { Quorvanta, AnyProcess };

// What a waiting line names: a file by its path, or a profile's session.
std::string file_subject(const std::filesystem::path& guarded);
std::string profile_subject(std::string_view profile);

// "waiting for another quorvanta command to finish with {subject} …", or
// "another process" where the holder may be anything, with its line break.
std::string waiting_line(Holder holder, std::string_view subject);

// Writes the line to standard error (a notice the user must see even when quiet).
void tell_waiting(std::string_view line);

// "{path} is locked by another process": a lock on the file itself may be
// held by any process (on NFS, a flock of the file is one).
std::string locked_by_another(const std::filesystem::path& path);

// One bounded wait for a lock, which may take more than one lock: the wait
// is told once, however many of them it met, naming the holder of the lock
// it was waiting for when it was told.
class BoundedWait {
 public:
  BoundedWait(std::chrono::milliseconds wait, std::string subject)
      : wait_(wait), subject_(std::move(subject)) {}

  // Waits a moment more for a lock of `holder`'s; false once the wait has run out.
  bool go_on(Holder holder);
  // Whether the wait has time left.
  bool running() const;
  // Starts the wait anew: the holder waited for let go, and another came.
  void restart() { start_ = std::chrono::steady_clock::now(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds wait_;
  std::string subject_;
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
// - RequestMark's byte.
inline constexpr std::uint64_t REQUEST_MARK_BYTE = SHARED_RANGES - 2;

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
// within `wait`. Closing `fd` lets it go. Only ENOLCK, EINVAL and EOPNOTSUPP
// say the filesystem has no such locks; any other failure (EBADF, for a kind
// the descriptor was not opened for) is the error, an errno value.
std::expected<ByteLock, int> lock_byte_within(int fd, std::uint64_t byte, ByteLockKind kind,
                                              BoundedWait& wait);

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

// Which regular file a path names (links followed, its way judged); none
// where there is none, or where the way is refused.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// An advisory lock (flock) on the file `name` in `dir`, held until destroyed,
// and on `shared` as well where given (SharedRange), taken after the lock
// file, within the same wait.
// Waiting for another process is bounded; then "{lock file} is locked by
// another quorvanta process". Other failures are "cannot write {guarded}:
// {reason}". Locks are never nested on the same file. A wait longer than
// LOCK_WAIT_NOTICE is told once, naming `subject` (the file's path when empty).
class [[nodiscard]] UserFileLock {
 public:
  static std::expected<UserFileLock, std::string> acquire(
      const std::filesystem::path& dir, std::string_view name, const std::filesystem::path& guarded,
      const std::optional<SharedRange>& shared = {});
  // The same with another bound on the wait.
  static std::expected<UserFileLock, std::string> acquire(
      const std::filesystem::path& dir, std::string_view name, const std::filesystem::path& guarded,
      std::chrono::milliseconds wait, std::string subject = {},
      const std::optional<SharedRange>& shared = {});
  // The same within a wait the caller shares with other locks.
  static std::expected<UserFileLock, std::string> acquire(
      const std::filesystem::path& dir, std::string_view name, const std::filesystem::path& guarded,
      BoundedWait& wait, const std::optional<SharedRange>& shared = {});
  // Whether the lock could be taken, as acquire would open it (creating the
  // file), without taking it: a lock file acquire refuses fails here alike.
  static std::expected<void, std::string> check(const std::filesystem::path& dir,
                                                std::string_view name,
                                                const std::filesystem::path& guarded);
  // "{dir/name} is locked by another quorvanta process".
  static std::string busy_message(const std::filesystem::path& dir, std::string_view name);
  // Without waiting: none while another process holds the lock, and then
  // `busy` (where given) says whose lock it met.
  static std::expected<std::optional<UserFileLock>, std::string> try_acquire(
      const std::filesystem::path& dir, std::string_view name, const std::filesystem::path& guarded,
      const std::optional<SharedRange>& shared = {}, Holder* busy = nullptr);
  UserFileLock(UserFileLock&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        shared_fd_(std::exchange(other.shared_fd_, -1)),
        shared_(std::move(other.shared_)),
        range_file_(other.range_file_),
        range_real_(std::move(other.range_real_)) {}
  UserFileLock& operator=(UserFileLock&&) = delete;
  ~UserFileLock();

  // Whether the shared range was taken on (or, where it could not be, tried
  // on) the file its path names now: a rename over that path since leaves
  // it on a file no one saves any more. True without a shared range.
  bool range_on_current_file() const;
  // Takes the shared range again on the file its path names now (and again,
  // a few times at most, where that is replaced meanwhile), within `wait`;
  // its failures are acquire's.
  std::expected<void, std::string> retake_range(BoundedWait& wait);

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
  std::expected<bool, std::string> lock_range_within(BoundedWait& wait);
  // lock_range_within on the file the path names once it is taken, which a
  // rename may have replaced while it was waited for.
  std::expected<bool, std::string> range_on_file_there(BoundedWait& wait);
  // The failure of a range another process holds.
  std::string range_busy() const;
  int fd_;
  int shared_fd_ = -1;
  std::optional<SharedRange> shared_;
  // The file the shared range was taken or tried on; none where there was none.
  std::optional<FileIdentity> range_file_;
  // Where that file really is, for messages.
  std::filesystem::path range_real_;
};

// A sign on a file that a request is out whose answer is to be stored in it
// (a renewal's or a switch's, from any mount of the file): every such
// command holds it shared, from before its last look at the file until its
// answer is stored. A save that would replace the file by a rename looks
// for it under the file's lock (request_marked) and, where one is up,
// writes the file where it stands instead, so that no answer out is
// stranded in a file no folder names any more; nothing ever waits for an
// answer. A command that marks the file checks after the file's lock that
// its path still names it: a rename may have come just before the mark.
class [[nodiscard]] RequestMark {
 public:
  // Marks nothing.
  RequestMark() = default;
  // Marks the regular file at `file` (links followed), within `wait`, as
  // only a lock taken over the whole file meets it (a user's flock, on NFS).
  // Nothing is marked where there is none, where it cannot be opened or
  // where its filesystem has no such locks. Fails when another process keeps
  // it ("{file} is locked by another process"), or as the lock fails.
  static std::expected<RequestMark, std::string> take(const std::filesystem::path& file,
                                                      BoundedWait& wait);
  RequestMark(RequestMark&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RequestMark& operator=(RequestMark&&) = delete;
  ~RequestMark();

  // Takes the mark down: this command's own answer is being stored.
  void release();

 private:
  int fd_ = -1;
};

// Whether any open file description may have a RequestMark up on the regular
// file at `path` (links followed), this process's own included: false only
// where there is no file, or where the file says that none is up. A file
// that cannot be opened, or a filesystem that cannot tell, says yes.
bool request_marked(const std::filesystem::path& path);
// The same for the file at the end of a way walked already.
struct FileWay;
bool request_marked(const FileWay& way);

// Lets `byte` of the file open as `fd` go (lock_byte_within's lock).
void unlock_byte(int fd, std::uint64_t byte);

}  // namespace quorvanta::platform
