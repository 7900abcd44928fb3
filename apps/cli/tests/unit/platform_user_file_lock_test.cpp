// The locks taken on a per-user file itself: byte-range locks of an open file
// description on bytes of their own past the text, which meet each other as
// two processes would (two descriptors of this one included) but never a
// flock of the file; the mark of a request out, which a save looks for, and
// a range taken again on a file that replaced its own.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/user_files/user_file_lock.hpp"
#include "platform/user_files/user_files.hpp"
#include "user_files_fixture.hpp"

namespace quorvanta::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds BRIEF{50};

// A descriptor of `path` of its own, closed when destroyed.
class Held {
 public:
  explicit Held(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
  ~Held() {
    if (fd_ >= 0) ::close(fd_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // Takes `byte` as the program takes its locks, or fails the test.
  void take(std::uint64_t byte, ByteLockKind kind) const {
    BoundedWait none(std::chrono::milliseconds(0), {});
    ASSERT_EQ(lock_byte_within(fd_, byte, kind, none), ByteLock::Taken);
  }
  // Whether `byte` could be taken exclusively now.
  bool free(std::uint64_t byte) const {
    BoundedWait none(std::chrono::milliseconds(0), {});
    auto locked = lock_byte_within(fd_, byte, ByteLockKind::Exclusive, none);
    return locked && *locked == ByteLock::Taken;
  }
  void flock_file(int operation) const { ASSERT_EQ(::flock(fd_, operation), 0); }
  // Whether the file could be flocked now (and then lets it go at once).
  bool try_flock() const {
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return false;
    ::flock(fd_, LOCK_UN);
    return true;
  }

 private:
  int fd_;
};

// A save of `file` that takes its lock (".x.lock" in `dir`, and `range`) in
// a thread of its own: once made, it holds the lock file and waits on the
// range (or is about to).
class WaitingSave {
 public:
  WaitingSave(const fs::path& dir, const fs::path& file, const SharedRange& range)
      : thread_([this, dir, file, range] {
          lock_.emplace(
              UserFileLock::acquire(dir, ".x.lock", file, USER_FILE_LOCK_WAIT, "waiting\n", range));
        }) {
    const Held lock_file(dir / ".x.lock");
    while (lock_file.try_flock()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~WaitingSave() {
    if (thread_.joinable()) thread_.join();
  }
  WaitingSave(const WaitingSave&) = delete;
  WaitingSave& operator=(const WaitingSave&) = delete;
  // What the save's wait ended with.
  std::expected<UserFileLock, std::string>& lock() {
    if (thread_.joinable()) thread_.join();
    return *lock_;
  }

 private:
  std::optional<std::expected<UserFileLock, std::string>> lock_;
  std::thread thread_;
};

class UserFileLockTest : public testing::UserFilesTest {
 protected:
  void SetUp() override {
    UserFilesTest::SetUp();
    file_ = home_ / "credentials.toml";
    write(file_, "[credentials]\n");
  }
  fs::path dir() const { return home_; }
  fs::path file_;
};

// A range of the file that another description holds is waited for within
// the bound, then named: a profile's session by the profile, any other by the
// file, and never as quorvanta's, as any process may hold it.
TEST_F(UserFileLockTest, ABusyRangeIsNamedWithoutClaimingItsHolder) {
  const struct {
    const char* name;
    SharedRange range;
    std::string message;
  } cases[] = {
      {"a profile's session", SharedRange{file_, 7, "the session of profile 'dev'"},
       "the session of profile 'dev' is locked by another process (" + file_.string() + ")"},
      {"the file's own lock", SharedRange{file_, 0, {}},
       file_.string() + " is locked by another process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Held other(file_);
    other.take(SHARED_RANGES + c.range.slot, ByteLockKind::Exclusive);
    auto lock = UserFileLock::acquire(dir(), ".x.lock", file_, BRIEF, "waiting\n", c.range);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error(), c.message);
    // Another slot is another lock.
    SharedRange next = c.range;
    ++next.slot;
    EXPECT_TRUE(UserFileLock::acquire(dir(), ".y.lock", file_, BRIEF, "waiting\n", next));
  }
}

// The file is never flocked: where a flock is a byte-range lock over the
// whole file (NFS, SMB), it would meet the command's own ranges. So a flock
// of the file, another program's, keeps none of them out here; a read waits
// only for a write where the file stands (the file's own lock).
TEST_F(UserFileLockTest, AFlockOfTheFileMeetsNoneOfItsLocks) {
  for (const int operation : {LOCK_SH, LOCK_EX}) {
    SCOPED_TRACE(operation == LOCK_SH ? "shared" : "exclusive");
    const Held user(file_);
    user.flock_file(operation | LOCK_NB);
    EXPECT_TRUE(UserFileLock::acquire(dir(), ".x.lock", file_, BRIEF, "waiting\n",
                                      SharedRange{file_, 0, {}}));
    BoundedWait wait(BRIEF, {});
    EXPECT_TRUE(RequestMark::take(file_, wait));
    EXPECT_EQ(read_user_file(file_).value(), "[credentials]\n");
  }
  const Held writer(file_);
  writer.take(OWN_LOCK_BYTE, ByteLockKind::Exclusive);
  EXPECT_EQ(read_user_file(file_).error(),
            "cannot read " + file_.string() + ": locked by another process");
}

// Only a filesystem that has no such locks lets a lock go untaken: any other
// failure of one (a shared lock on a descriptor opened only for writing) is
// the failure, and never silently no lock.
TEST_F(UserFileLockTest, AFailingLockIsAnErrorNotAMissingOne) {
  const int fd = ::open(file_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  BoundedWait none(std::chrono::milliseconds(0), {});
  const auto locked = lock_byte_within(fd, OWN_LOCK_BYTE, ByteLockKind::Shared, none);
  ::close(fd);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(), EBADF);
}

// Requests out mark the file shared, side by side, without waiting for each
// other; a save sees any of them up (this process's own included), and none
// once all are down, or on a file that replaced the marked one. Where it
// cannot tell, it takes one to be up: the save then strands no answer.
TEST_F(UserFileLockTest, ARequestMarkIsSeenByASave) {
  BoundedWait wait(BRIEF, {});
  std::optional<RequestMark> first;
  std::optional<RequestMark> second;
  EXPECT_FALSE(request_marked(file_));
  first.emplace(RequestMark::take(file_, wait).value());
  second.emplace(RequestMark::take(file_, wait).value());
  for (auto* answer : {&first, &second}) {
    EXPECT_TRUE(request_marked(file_));
    answer->reset();
  }
  EXPECT_FALSE(request_marked(file_));

  RequestMark out = RequestMark::take(file_, wait).value();
  const fs::path replacement = home_ / "replacement";
  write(replacement, "[credentials]\n");
  fs::rename(replacement, file_);
  EXPECT_FALSE(request_marked(file_));
  out.release();

  // Nothing there: nothing to strand. Something that is no file: cannot tell.
  fs::remove(file_);
  EXPECT_FALSE(request_marked(file_));
  fs::create_directory(file_);
  EXPECT_TRUE(request_marked(file_));
}

// A lock whose range is on a file replaced since by a rename knows it, and
// takes the range again on the file there now, where another description
// then meets it; the dead file's range is let go, not kept.
TEST_F(UserFileLockTest, ARangeIsTakenAgainOnTheFileThatReplacedItsOwn) {
  const SharedRange range{file_, 9, {}};
  auto lock = UserFileLock::acquire(dir(), ".x.lock", file_, BRIEF, "waiting\n", range);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  EXPECT_TRUE(lock->range_on_current_file());
  const Held replaced(file_);
  const fs::path replacement = home_ / "replacement";
  write(replacement, "[credentials]\n");
  fs::rename(replacement, file_);
  EXPECT_FALSE(lock->range_on_current_file());
  EXPECT_TRUE(Held(file_).free(SHARED_RANGES + range.slot));

  BoundedWait wait(BRIEF, {});
  ASSERT_TRUE(lock->retake_range(wait).has_value());
  EXPECT_TRUE(lock->range_on_current_file());
  EXPECT_FALSE(Held(file_).free(SHARED_RANGES + range.slot));
  EXPECT_TRUE(replaced.free(SHARED_RANGES + range.slot));
}

// A save waits for a range another process holds; meanwhile that process
// replaces the file by a rename and lets go. The save's range ends on the
// file there now, where a command in a fresh mount of it meets it.
TEST_F(UserFileLockTest, ALockWaitedForWhileItsFileWasReplacedIsOnTheFileThereNow) {
  const SharedRange range{file_, 0, {}};
  std::optional<Held> other(std::in_place, file_);
  other->take(SHARED_RANGES + range.slot, ByteLockKind::Exclusive);
  WaitingSave saving(dir(), file_, range);
  std::this_thread::sleep_for(BRIEF);
  const fs::path replacement = home_ / "replacement";
  write(replacement, "[credentials]\n");
  fs::rename(replacement, file_);
  other.reset();
  auto& lock = saving.lock();
  ASSERT_TRUE(lock.has_value()) << lock.error();
  EXPECT_TRUE(lock->range_on_current_file());
  EXPECT_FALSE(Held(file_).free(SHARED_RANGES + range.slot));
}

// A queue of saves, one after another (commands of several homes that link
// one file): each replaces the file and lets go, and the next already holds
// the range on the file there. A save waiting behind them follows every
// replacement, more than MOVES_FOLLOWED and for longer than its wait, as each
// is a holder that let go: it ends holding the range on the last file.
TEST_F(UserFileLockTest, ALockFollowsAQueueOfReplacementsLongerThanItsWait) {
  const SharedRange range{file_, 0, {}};
  constexpr int SAVES = MOVES_FOLLOWED + 3;
  // Apart by more than USER_FILE_LOCK_WAIT / MOVES_FOLLOWED: the queue lasts
  // longer than one wait.
  constexpr auto APART = std::chrono::milliseconds(1200);
  static_assert(APART * SAVES > USER_FILE_LOCK_WAIT);
  auto holder = std::make_unique<Held>(file_);
  holder->take(SHARED_RANGES + range.slot, ByteLockKind::Exclusive);
  WaitingSave saving(dir(), file_, range);
  for (int save = 0; save < SAVES; ++save) {
    std::this_thread::sleep_for(APART);
    const fs::path replacement = home_ / ("replacement" + std::to_string(save));
    write(replacement, "[credentials]\n");
    auto next = std::make_unique<Held>(replacement);
    next->take(SHARED_RANGES + range.slot, ByteLockKind::Exclusive);
    fs::rename(replacement, file_);
    holder = std::move(next);
  }
  holder.reset();
  auto& lock = saving.lock();
  ASSERT_TRUE(lock.has_value()) << lock.error();
  EXPECT_TRUE(lock->range_on_current_file());
}

}  // namespace
}  // namespace quorvanta::platform
