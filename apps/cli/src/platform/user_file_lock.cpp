/*
 * Implements bounded waits for advisory locks on per-user files: a flock on a lock file created
 * beside the guarded file, plus open-file-description byte-range locks on the guarded file itself.
 * acquire opens the lock file and flocks it within one BoundedWait. Where a SharedRange is given,
 * it then takes that range's byte with the same wait; try_acquire does the same with a zero wait.
 * Each poll sleeps briefly and prints the waiting line once the notice time has passed. RenameMark
 * takes a single byte lock and remembers the device and inode it opened, so that a later rename
 * can be detected.
 */
#include "platform/user_file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "text.hpp"

namespace quorvanta::platform {

namespace fs = std::filesystem;

namespace {

constexpr auto LOCK_WAIT = USER_FILE_LOCK_WAIT;
// A busy lock is retried every 10 ms until the wait runs out, so the default 5 s wait makes about
// 500 tries.
constexpr auto LOCK_POLL = std::chrono::milliseconds(10);
constexpr std::string_view NOT_REGULAR = "not a regular file";

std::error_code last_error() {
  return {errno, std::system_category()};
}

// Takes the flock `operation` (LOCK_SH or LOCK_EX) on `fd` within `wait`.
// False when the wait ran out; the error is errno's.
std::expected<bool, int> flock_within(int fd, int operation, BoundedWait& wait) {
  // LOCK_NB keeps each try from blocking, so the length of the wait is set by BoundedWait and not
  // by the kernel.
  while (::flock(fd, operation | LOCK_NB) != 0) {
    // An interrupted call is retried at once and does not count as a poll.
    if (errno == EINTR) continue;
    // Any error other than the lock being held is handed back as errno for the caller to word.
    if (errno != EWOULDBLOCK) return std::unexpected(errno);
    if (!wait.go_on()) return false;
  }
  return true;
}

// The regular file at `path` (links followed) opened with `flags`, as a
// byte-range lock of the kind needs it; -1 where there is none or it cannot
// be opened so (a read-only mount, for an exclusive lock). Looked at before it
// is opened, as a FIFO or a device must not be.
int open_regular(const fs::path& path, int flags) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  // O_NONBLOCK keeps the open from hanging if the path has become a FIFO since the stat; O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Checked again on the descriptor, because the path may have been replaced between the stat and
  // the open.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Time counts from construction, so several locks taken with one BoundedWait share one budget; a
// zero wait returns false on the first call without sleeping.
bool BoundedWait::go_on() {
  const auto waited = std::chrono::steady_clock::now() - start_;
  if (waited >= wait_) return false;
  // The line is printed only once per BoundedWait and only after more than LOCK_WAIT_NOTICE has
  // passed, so with a 5 s wait it shows after about one second.
  if (!told_ && waited > LOCK_WAIT_NOTICE) {
    told_ = true;
    tell_waiting(line_);
  }
  std::this_thread::sleep_for(LOCK_POLL);
  return true;
}

// Locks exactly one byte (l_len 1) at an absolute offset, which may lie far past the file's end,
// since byte-range locks do not need the bytes to exist.
ByteLock lock_byte_within(int fd, std::uint64_t byte, ByteLockKind kind, BoundedWait& wait) {
  struct flock range {};
  range.l_type = kind == ByteLockKind::Shared ? F_RDLCK : F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(byte);
  range.l_len = 1;
  while (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
    if (errno == EINTR) continue;
    // EAGAIN or EACCES means another description holds a conflicting lock; any other error is
    // taken to mean that no such locks are available, and the caller goes on without one.
    if (errno != EAGAIN && errno != EACCES) return ByteLock::Unsupported;
    if (!wait.go_on()) return ByteLock::Busy;
  }
  return ByteLock::Taken;
}

std::string locked_by_another(const fs::path& path) {
  return fmt::format("{} is locked by another process", path.string());
}

// O_NOFOLLOW refuses a symlink at the lock file's name, O_CREAT with 0600 creates the file for its
// owner only, and O_NONBLOCK keeps a FIFO from blocking the open.
std::expected<UserFileLock, std::string> UserFileLock::open(const fs::path& dir,
                                                            std::string_view name,
                                                            const fs::path& guarded) {
  const fs::path path = dir / name;
  auto failure = [&](std::string_view reason) {
    return std::unexpected(fmt::format("cannot write {}: {}", guarded.string(), reason));
  };
  int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The lock is what is wrong, not the file it guards: the message names it.
    const std::error_code error = last_error();
    struct stat st {};
    // lstat tells whether the name holds something other than a regular file, which gets the
    // clearer message in place of errno's.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return failure(fmt::format("{} is {}", path.string(), NOT_REGULAR));
    }
    return failure(fmt::format("{}: {}", path.string(), error.message()));
  }
  // The descriptor is owned from here on, so every later failure return closes it through the
  // destructor.
  UserFileLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(last_error().message());
  if (!S_ISREG(st.st_mode)) return failure(fmt::format("{} is {}", path.string(), NOT_REGULAR));
  // A second name of another file: a note written here would land in that file.
  if (st.st_nlink > 1) {
    return failure(fmt::format("{} is a hard link to another file", path.string()));
  }
  return lock;
}

std::expected<void, std::string> UserFileLock::check(const fs::path& dir, std::string_view name,
                                                     const fs::path& guarded) {
  // Opening creates the lock file but takes no lock; the descriptor closes when lock leaves scope.
  auto lock = open(dir, name, guarded);
  if (!lock) return std::unexpected(lock.error());
  return {};
}

std::expected<bool, std::string> UserFileLock::lock_within(const fs::path& guarded,
                                                           BoundedWait& wait) {
  auto locked = flock_within(fd_, LOCK_EX, wait);
  if (!locked) {
    return std::unexpected(
        fmt::format("cannot write {}: {}", guarded.string(),
                    std::error_code(locked.error(), std::system_category()).message()));
  }
  // False means the wait ran out, which acquire turns into busy_message.
  return *locked;
}

bool UserFileLock::lock_range_within(const SharedRange& shared, BoundedWait& wait) {
  // O_RDWR is needed because an exclusive byte-range lock requires a description open for writing;
  // a missing, non-regular or read-only file gives -1, and the lock file alone is relied on.
  int fd = open_regular(shared.file, O_RDWR);
  if (fd < 0) return true;
  // Slots wrap modulo SHARED_RANGE_SLOTS, so every slot lands in [2^40, 2^41); slot 3, for
  // example, takes byte 2^40 + 3.
  switch (lock_byte_within(fd, SHARED_RANGES + shared.slot % SHARED_RANGE_SLOTS,
                           ByteLockKind::Exclusive, wait)) {
    case ByteLock::Taken:
      // Kept open, because closing this descriptor would drop the byte lock.
      shared_fd_ = fd;
      return true;
    case ByteLock::Unsupported:
      // A filesystem without such locks: the lock file alone.
      ::close(fd);
      return true;
    case ByteLock::Busy:
      break;
  }
  ::close(fd);
  return false;
}

std::expected<UserFileLock, std::string> UserFileLock::acquire(
    const fs::path& dir, std::string_view name, const fs::path& guarded,
    const std::optional<SharedRange>& shared) {
  // Uses the default bound USER_FILE_LOCK_WAIT and an empty line, which the other overload
  // replaces with the guarded file's line.
  return acquire(dir, name, guarded, LOCK_WAIT, {}, shared);
}

std::expected<UserFileLock, std::string> UserFileLock::acquire(
    const fs::path& dir, std::string_view name, const fs::path& guarded,
    std::chrono::milliseconds wait, std::string waiting_line,
    const std::optional<SharedRange>& shared) {
  auto lock = open(dir, name, guarded);
  if (!lock) return lock;
  // One BoundedWait spans both the flock and the range lock, so together they take at most `wait`
  // and the notice prints at most once.
  BoundedWait waiting(wait, waiting_line.empty() ? waiting_for_file_line(guarded) : waiting_line);
  auto locked = lock->lock_within(guarded, waiting);
  if (!locked) return std::unexpected(locked.error());
  // The flock ran out of time: another process holds the lock file.
  if (!*locked) return std::unexpected(busy_message(dir, name));
  // Returning here destroys lock, whose destructor closes the lock file and so releases the flock
  // already taken.
  if (shared && !lock->lock_range_within(*shared, waiting)) {
    if (shared->what.empty()) return std::unexpected(locked_by_another(shared->file));
    return std::unexpected(
        fmt::format("{} is locked by another process ({})", shared->what, shared->file.string()));
  }
  return lock;
}

std::expected<std::optional<UserFileLock>, std::string> UserFileLock::try_acquire(
    const fs::path& dir, std::string_view name, const fs::path& guarded,
    const std::optional<SharedRange>& shared) {
  auto lock = open(dir, name, guarded);
  if (!lock) return std::unexpected(lock.error());
  // A zero wait makes go_on false at the first busy answer, so each lock is tried once and no line
  // is ever printed.
  BoundedWait none(std::chrono::milliseconds(0), {});
  auto locked = lock->lock_within(guarded, none);
  if (!locked) return std::unexpected(locked.error());
  // A busy lock is no error here but an empty optional; the lock file already opened is released
  // when lock leaves scope.
  if (!*locked || (shared && !lock->lock_range_within(*shared, none))) {
    return std::optional<UserFileLock>();
  }
  return std::optional<UserFileLock>(std::move(*lock));
}

std::string UserFileLock::busy_message(const fs::path& dir, std::string_view name) {
  return fmt::format("{} is locked by another quorvanta process", (dir / name).string());
}

// Reads at most LOCK_NOTE_LIMIT bytes from offset 0, retrying on EINTR; a longer note comes back
// cut, and a read error or an empty file gives an empty string.
std::string UserFileLock::note() const {
  std::string text(LOCK_NOTE_LIMIT, '\0');
  ssize_t n = -1;
  do {
    n = ::pread(fd_, text.data(), text.size(), 0);
  } while (n < 0 && errno == EINTR);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

void UserFileLock::set_note(std::string_view text) const {
  // Truncating first means a shorter note leaves no tail of the old one; if the truncation fails,
  // the old note stays.
  if (::ftruncate(fd_, 0) != 0) return;
  while (!text.empty()) {
    // The loop repeats only on EINTR; every other outcome returns after this one pwrite.
    ssize_t n = ::pwrite(fd_, text.data(), text.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // A short write leaves a note that does not read back: none.
    if (n != static_cast<ssize_t>(text.size())) (void)::ftruncate(fd_, 0);
    return;
  }
}

UserFileLock::~UserFileLock() {
  // Closing releases the locks.
  if (shared_fd_ >= 0) ::close(shared_fd_);
  // A moved-from object holds -1 in both descriptors and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<RenameMark, std::string> RenameMark::take(const fs::path& file, ByteLockKind kind,
                                                        std::chrono::milliseconds wait) {
  RenameMark mark;
  struct stat st {};
  // A missing or non-regular file gives an empty mark with present_ false.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return mark;
  mark.present_ = true;
  mark.dev_ = st.st_dev;
  mark.ino_ = st.st_ino;
  // A shared lock needs only reading; an exclusive one needs a description open for writing. A
  // file that cannot be opened so keeps its recorded identity but is not locked.
  const int fd = open_regular(file, kind == ByteLockKind::Shared ? O_RDONLY : O_RDWR);
  if (fd < 0) return mark;
  // What was opened is what is marked, whatever the look above saw.
  if (::fstat(fd, &st) == 0) {
    mark.dev_ = st.st_dev;
    mark.ino_ = st.st_ino;
  }
  mark.fd_ = fd;
  BoundedWait waiting(wait, waiting_for_file_line(file));
  // Only Busy fails; Unsupported keeps the descriptor but locks nothing, while Taken holds
  // RENAME_MARK_BYTE until the mark is destroyed.
  if (lock_byte_within(fd, RENAME_MARK_BYTE, kind, waiting) == ByteLock::Busy) {
    return std::unexpected(locked_by_another(file));
  }
  return mark;
}

RenameMark::~RenameMark() {
  if (fd_ >= 0) ::close(fd_);
}

bool RenameMark::still_names(const fs::path& file) const {
  struct stat st {};
  // With nothing regular at the path, the answer is true only when nothing was there at take;
  // otherwise both device and inode must match.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return !present_;
  return present_ && st.st_dev == dev_ && st.st_ino == ino_;
}

std::string waiting_for_file_line(const fs::path& guarded) {
  // Ends in a newline, so tell_waiting writes it as it stands.
  return fmt::format("waiting for another quorvanta command to finish with {} \u2026\n",
                     escape_line(guarded.string()));
}

std::string waiting_for_profile_line(std::string_view profile) {
  return fmt::format("waiting for another quorvanta command to finish with profile '{}' \u2026\n",
                     escape_line(profile));
}

// An error writing the notice is ignored, and the wait goes on regardless.
void tell_waiting(std::string_view line) {
  (void)write_all(STDERR_FILENO, line);
}

}  // namespace quorvanta::platform
