#include "platform/files.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quorvanta::platform {
namespace {

// A writer blocked on a full pipe is interrupted again and again: each signal
// ends its write early, with EINTR or with a short count. Every byte must
// still arrive, once and in order.
TEST(WriteAllTest, SignalsAndShortWritesLoseNoByte) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // A small pipe fills often, so most signals find the writer blocked.
  const int capacity = ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  // Without SA_RESTART the signal ends the blocked write instead of resuming it.
  struct sigaction quiet {};
  struct sigaction previous {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &previous), 0);

  std::string sent(std::size_t{1} << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) {
    sent[i] = static_cast<char>('a' + (i + i / 4093) % 26);  // a lost or repeated piece shows
  }
  std::expected<void, int> result;
  std::atomic<bool> wrote{false};
  std::atomic<bool> released{false};
  std::thread writer([&] {
    result = write_all(fds[1], sent);
    ::close(fds[1]);
    wrote = true;
    released.wait(false);  // alive until no more signals can come
  });

  std::string received;
  int signals = 0;
  char buf[1 << 16];
  while (true) {
    int queued = 0;
    while (!wrote && ::ioctl(fds[0], FIONREAD, &queued) == 0 && queued < capacity) {
      std::this_thread::yield();
    }
    if (!wrote) {
      ::pthread_kill(writer.native_handle(), SIGUSR1);
      ++signals;
    }
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  released = true;
  released.notify_one();
  writer.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_TRUE(result.has_value()) << "errno " << result.error();
  EXPECT_GT(signals, 10);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "the bytes arrived changed";
}

TEST(WriteAllTest, FailuresGiveTheirErrno) {
  // A broken pipe is an error to report, not a signal that ends the process.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_GE(read_only, 0);
  struct Case {
    const char* what;
    int fd;
    int error;
  };
  for (const Case& c :
       {Case{"a pipe nobody reads", fds[1], EPIPE}, Case{"a full device", full, ENOSPC},
        Case{"a descriptor open for reading", read_only, EBADF}}) {
    auto written = write_all(c.fd, "text");
    ASSERT_FALSE(written.has_value()) << c.what;
    EXPECT_EQ(written.error(), c.error) << c.what;
  }
  EXPECT_TRUE(write_all(read_only, "").has_value()) << "nothing to write is no failure";
  ::close(fds[1]);
  ::close(full);
  ::close(read_only);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace quorvanta::platform
