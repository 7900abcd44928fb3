// The locks taken on a per-user file itself: byte-range locks of an open file
// description on bytes of their own past the text, which meet each other as
// two processes would (two descriptors of this one included) but never a
// flock of the file, and the rename mark between a save by a rename and an
// answer to be written where the file stands.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/user_file_lock.hpp"
#include "platform/user_files.hpp"
#include "user_files_fixture.hpp"

namespace quorvanta::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds BRIEF{50};

// A descriptor of `path` of its own, closed when destroyed.
class Held {
 public:
  explicit Held(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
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
  void flock_file(int operation) const { ASSERT_EQ(::flock(fd_, operation), 0); }

 private:
  int fd_;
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
    EXPECT_TRUE(RenameMark::take(file_, ByteLockKind::Exclusive, BRIEF));
    EXPECT_EQ(read_user_file(file_).value(), "[credentials]\n");
  }
  const Held writer(file_);
  writer.take(OWN_LOCK_BYTE, ByteLockKind::Exclusive);
  EXPECT_EQ(read_user_file(file_).error(),
            "cannot read " + file_.string() + ": locked by another process");
}

// An answer to be written where the file stands marks it shared, and two of
// them go side by side; a save that will rename waits for both, and the mark
// it took on a file replaced meanwhile no longer names the file there.
TEST_F(UserFileLockTest, TheRenameMarkKeepsARenameAwayFromAnswersOut) {
  std::optional<RenameMark> first;
  std::optional<RenameMark> second;
  first.emplace(RenameMark::take(file_, ByteLockKind::Shared, BRIEF).value());
  second.emplace(RenameMark::take(file_, ByteLockKind::Shared, BRIEF).value());
  for (auto* answer : {&first, &second}) {
    auto rename = RenameMark::take(file_, ByteLockKind::Exclusive, BRIEF);
    ASSERT_FALSE(rename.has_value());
    EXPECT_EQ(rename.error(), file_.string() + " is locked by another process");
    answer->reset();
  }
  const RenameMark saving = RenameMark::take(file_, ByteLockKind::Exclusive, BRIEF).value();
  EXPECT_FALSE(RenameMark::take(file_, ByteLockKind::Shared, BRIEF).has_value());
  EXPECT_TRUE(saving.still_names(file_));
  const fs::path replacement = home_ / "replacement";
  write(replacement, "[credentials]\n");
  fs::rename(replacement, file_);
  EXPECT_FALSE(saving.still_names(file_));

  // Nothing to mark, and so nothing named, until a file is made there.
  fs::remove(file_);
  const RenameMark none = RenameMark::take(file_, ByteLockKind::Exclusive, BRIEF).value();
  EXPECT_TRUE(none.still_names(file_));
  write(file_, "");
  EXPECT_FALSE(none.still_names(file_));
}

}  // namespace
}  // namespace quorvanta::platform
