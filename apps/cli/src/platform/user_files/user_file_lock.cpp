#include "platform/user_files/user_file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/user_files/file_way.hpp"
#include "text.hpp"

namespace quorvanta::platform {

namespace fs = std::filesystem;

namespace {

constexpr auto LOCK_POLL = std::chrono::milliseconds(10);

std::string reason_of(int error) {
  return system_error(error).message();
}

// Takes the flock `operation` (LOCK_SH or LOCK_EX) on `fd` within `wait`.
// False when the wait ran out; the error is errno's.
std::expected<bool, int> flock_within(int fd, int operation, BoundedWait& wait) {
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(errno);
    if (!wait.go_on(Holder::Quorvanta)) return false;
  }
  return true;
}

// The regular file at `path` (links followed, its way judged), opened with
// `flags` from the folder its way ends in, as a byte-range lock of the kind
// needs it; none where there is none or it cannot be opened so (a read-only
// mount, for an exclusive lock). Fails with the way's refusal. `real` gets
// where the file really is.
std::expected<UniqueFd, std::string> open_found(const fs::path& path, int flags,
                                                fs::path* real = nullptr) {
  auto way = walk_user_file(path);
  if (!way) return std::unexpected(std::move(way.error()));
  if (real != nullptr) *real = way->file;
  struct stat st {};
  auto fd = open_found_file(*way, flags, st);
  if (!fd) return UniqueFd();
  return std::move(*fd);
}

std::optional<FileIdentity> identity_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity_of(st);
}

// The byte range of one byte at `byte`.
struct flock one_byte(short type, std::uint64_t byte) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(byte);
  range.l_len = 1;
  return range;
}

// What says that a filesystem has no byte-range locks of this kind.
bool unsupported(int error) {
  return error == ENOLCK || error == EINVAL || error == EOPNOTSUPP;
}

}  // namespace

bool BoundedWait::running() const {
  return std::chrono::steady_clock::now() - start_ < wait_;
}

bool BoundedWait::go_on(Holder holder) {
  const auto waited = std::chrono::steady_clock::now() - start_;
  if (waited >= wait_) return false;
  if (!told_ && waited > LOCK_WAIT_NOTICE) {
    told_ = true;
    tell_waiting(waiting_line(holder, subject_));
  }
  std::this_thread::sleep_for(LOCK_POLL);
  return true;
}

std::expected<ByteLock, int> lock_byte_within(int fd, std::uint64_t byte, ByteLockKind kind,
                                              BoundedWait& wait) {
  struct flock range = one_byte(kind == ByteLockKind::Shared ? F_RDLCK : F_WRLCK, byte);
  while (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
    if (errno == EINTR) continue;
    if (unsupported(errno)) return ByteLock::Unsupported;
    if (errno != EAGAIN && errno != EACCES) return std::unexpected(errno);
    if (!wait.go_on(Holder::AnyProcess)) return ByteLock::Busy;
  }
  return ByteLock::Taken;
}

std::optional<FileIdentity> identity_of(const fs::path& path) {
  auto way = walk_user_file(path);
  if (!way || way->not_regular) return std::nullopt;
  auto at_end = what_stands_at_end(*way);
  if (!at_end || !S_ISREG(at_end->st_mode)) return std::nullopt;
  return identity_of(*at_end);
}

std::string locked_by_another(const fs::path& path) {
  return fmt::format("{} is locked by another process", path.string());
}

std::expected<UserFileLock, std::string> UserFileLock::open(const fs::path& dir,
                                                            std::string_view name,
                                                            const fs::path& guarded) {
  const fs::path path = dir / name;
  auto failure = [&](std::string_view reason) {
    return std::unexpected(fmt::format("cannot write {}: {}", guarded.string(), reason));
  };
  // A link in the lock's place is never followed: it fails as not a regular file.
  auto way = walk_user_file(path, AtLink::Replace);
  if (!way) return std::unexpected(std::move(way.error()));
  if (way->stopped) return failure(fmt::format("{}: {}", path.string(), way->stopped.message()));
  int fd = ::openat(way->folder.get(), way->name.c_str(),
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The lock is what is wrong, not the file it guards: the message names it.
    const std::error_code error = system_error(errno);
    if (auto at_end = what_stands_at_end(*way); at_end && !S_ISREG(at_end->st_mode)) {
      return failure(fmt::format("{} is {}", path.string(), NOT_REGULAR));
    }
    return failure(fmt::format("{}: {}", path.string(), error.message()));
  }
  UserFileLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(reason_of(errno));
  if (!S_ISREG(st.st_mode)) return failure(fmt::format("{} is {}", path.string(), NOT_REGULAR));
  // A second name of another file: a note written here would land in that file.
  if (st.st_nlink > 1) {
    return failure(fmt::format("{} is a hard link to another file", path.string()));
  }
  return lock;
}

std::expected<void, std::string> UserFileLock::check(const fs::path& dir, std::string_view name,
                                                     const fs::path& guarded) {
  auto lock = open(dir, name, guarded);
  if (!lock) return std::unexpected(lock.error());
  return {};
}

std::expected<bool, std::string> UserFileLock::lock_within(const fs::path& guarded,
                                                           BoundedWait& wait) {
  auto locked = flock_within(fd_, LOCK_EX, wait);
  if (!locked) {
    return std::unexpected(
        fmt::format("cannot write {}: {}", guarded.string(), reason_of(locked.error())));
  }
  return *locked;
}

std::expected<bool, std::string> UserFileLock::lock_range_within(BoundedWait& wait) {
  if (shared_fd_ >= 0) ::close(std::exchange(shared_fd_, -1));
  const fs::path& file = shared_->file;
  range_file_ = identity_of(file);
  auto found = open_found(file, O_RDWR, &range_real_);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return true;
  const int fd = found->release();
  // What was opened is what is locked, whatever the look above saw.
  range_file_ = identity_of_fd(fd);
  auto locked = lock_byte_within(fd, SHARED_RANGES + shared_->slot % SHARED_RANGE_SLOTS,
                                 ByteLockKind::Exclusive, wait);
  if (locked && *locked == ByteLock::Taken) {
    shared_fd_ = fd;
    return true;
  }
  ::close(fd);
  if (!locked) {
    return std::unexpected(
        fmt::format("cannot lock {}: {}", file.string(), reason_of(locked.error())));
  }
  // A filesystem without such locks: the lock file alone.
  return *locked == ByteLock::Unsupported;
}

std::string UserFileLock::range_busy() const {
  if (shared_->what.empty()) return locked_by_another(shared_->file);
  return fmt::format("{} is locked by another process ({})", shared_->what, shared_->file.string());
}

std::expected<UserFileLock, std::string> UserFileLock::acquire(
    const fs::path& dir, std::string_view name, const fs::path& guarded,
    const std::optional<SharedRange>& shared) {
  return acquire(dir, name, guarded, USER_FILE_LOCK_WAIT, {}, shared);
}

std::expected<UserFileLock, std::string> UserFileLock::acquire(
    const fs::path& dir, std::string_view name, const fs::path& guarded,
    std::chrono::milliseconds wait, std::string subject, const std::optional<SharedRange>& shared) {
  BoundedWait waiting(wait, subject.empty() ? file_subject(guarded) : std::move(subject));
  return acquire(dir, name, guarded, waiting, shared);
}

std::expected<UserFileLock, std::string> UserFileLock::acquire(
    const fs::path& dir, std::string_view name, const fs::path& guarded, BoundedWait& wait,
    const std::optional<SharedRange>& shared) {
  auto lock = open(dir, name, guarded);
  if (!lock) return lock;
  auto locked = lock->lock_within(guarded, wait);
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return std::unexpected(busy_message(dir, name));
  if (!shared) return lock;
  lock->shared_ = shared;
  if (auto ranged = lock->retake_range(wait); !ranged) return std::unexpected(ranged.error());
  return lock;
}

std::expected<std::optional<UserFileLock>, std::string> UserFileLock::try_acquire(
    const fs::path& dir, std::string_view name, const fs::path& guarded,
    const std::optional<SharedRange>& shared, Holder* busy) {
  auto lock = open(dir, name, guarded);
  if (!lock) return std::unexpected(lock.error());
  BoundedWait none(std::chrono::milliseconds(0), {});
  auto locked = lock->lock_within(guarded, none);
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) {
    if (busy != nullptr) *busy = Holder::Quorvanta;
    return std::optional<UserFileLock>();
  }
  if (shared) {
    lock->shared_ = shared;
    auto ranged = lock->range_on_file_there(none);
    if (!ranged) return std::unexpected(ranged.error());
    if (!*ranged) {
      if (busy != nullptr) *busy = Holder::AnyProcess;
      return std::optional<UserFileLock>();
    }
  }
  return std::optional<UserFileLock>(std::move(*lock));
}

std::expected<bool, std::string> UserFileLock::range_on_file_there(BoundedWait& wait) {
  // A rename over the path while the range was waited for leaves it on a file
  // no one saves any more, where a command in a fresh mount of the new one
  // would not meet it: it follows the path. Each move is another command's
  // save, and a queue of them (commands of several homes that link one file)
  // is followed as long as the wait lasts.
  const auto following_since = std::chrono::steady_clock::now();
  for (int moves = 0;; ++moves) {
    auto ranged = lock_range_within(wait);
    if (!ranged || !*ranged) return ranged;
    if (range_on_current_file()) return true;
    wait.restart();
    if (moves_past_following(moves, following_since)) {
      const fs::path& named = range_real_.empty() ? shared_->file : range_real_;
      return std::unexpected(
          fmt::format("{} keeps being replaced by another process", named.string()));
    }
  }
}

bool moves_past_following(int moves, std::chrono::steady_clock::time_point since) {
  return moves >= MOVES_FOLLOWED && std::chrono::steady_clock::now() - since >= MOVES_FOLLOWED_FOR;
}

bool UserFileLock::range_on_current_file() const {
  return !shared_ || identity_of(shared_->file) == range_file_;
}

std::expected<void, std::string> UserFileLock::retake_range(BoundedWait& wait) {
  if (!shared_) return {};
  auto ranged = range_on_file_there(wait);
  if (!ranged) return std::unexpected(ranged.error());
  if (!*ranged) return std::unexpected(range_busy());
  return {};
}

std::string UserFileLock::busy_message(const fs::path& dir, std::string_view name) {
  return fmt::format("{} is locked by another quorvanta process", (dir / name).string());
}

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
  if (::ftruncate(fd_, 0) != 0) return;
  while (!text.empty()) {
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
  if (fd_ >= 0) ::close(fd_);
}

std::expected<RequestMark, std::string> RequestMark::take(const fs::path& file, BoundedWait& wait) {
  RequestMark mark;
  auto found = open_found(file, O_RDONLY);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return mark;
  mark.fd_ = found->release();
  auto locked = lock_byte_within(mark.fd_, REQUEST_MARK_BYTE, ByteLockKind::Shared, wait);
  if (!locked) {
    return std::unexpected(
        fmt::format("cannot lock {}: {}", file.string(), reason_of(locked.error())));
  }
  if (*locked == ByteLock::Busy) return std::unexpected(locked_by_another(file));
  return mark;
}

RequestMark::~RequestMark() {
  release();
}

void RequestMark::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool request_marked(const fs::path& path) {
  // A way that cannot be walked cannot say that no request is out.
  auto way = walk_user_file(path);
  return !way || request_marked(*way);
}

bool request_marked(const FileWay& way) {
  // A file that cannot be looked at, or a test that fails, cannot say that
  // no request is out: the save then takes the way that strands none.
  struct stat st {};
  auto fd = open_found_file(way, O_RDONLY, st);
  if (!fd) return true;
  if (!*fd) return false;  // no file
  struct flock range = one_byte(F_WRLCK, REQUEST_MARK_BYTE);
  int tested = -1;
  do {
    tested = ::fcntl(fd->get(), F_OFD_GETLK, &range);
  } while (tested != 0 && errno == EINTR);
  return tested != 0 || range.l_type != F_UNLCK;
}

void unlock_byte(int fd, std::uint64_t byte) {
  struct flock range = one_byte(F_UNLCK, byte);
  while (::fcntl(fd, F_OFD_SETLK, &range) != 0 && errno == EINTR) {
  }
}

std::string file_subject(const fs::path& guarded) {
  return escape_line(guarded.string());
}

std::string profile_subject(std::string_view profile) {
  return fmt::format("profile '{}'", escape_line(profile));
}

std::string waiting_line(Holder holder, std::string_view subject) {
  return fmt::format("waiting for another {} to finish with {} \u2026\n",
                     holder == Holder::Quorvanta ? "quorvanta command" : "process", subject);
}

void tell_waiting(std::string_view line) {
  (void)write_all(STDERR_FILENO, line);
}

}  // namespace quorvanta::platform
