#include "platform/runtime.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvanta::platform {

namespace {

// One command has at most a transfer or two in flight, plus a blocking read
// of standard input; jobs beyond this many wait for a free thread.
constexpr std::size_t MAX_BLOCKING_THREADS = 4;

class BlockingThreads {
 public:
  BlockingThreads() = default;
  BlockingThreads(const BlockingThreads&) = delete;
  BlockingThreads& operator=(const BlockingThreads&) = delete;

  ~BlockingThreads() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void post(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_.size() < MAX_BLOCKING_THREADS) {
      threads_.emplace_back([this] { work(); });
      return;
    }
    lock.unlock();
    ready_.notify_one();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      // At exit a job that has not started is dropped, as its awaiting
      // coroutine is gone with the runtime.
      if (stopping_) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the next wait
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

BlockingThreads& blocking_threads() {
  static BlockingThreads threads;
  return threads;
}

}  // namespace

void post_blocking(std::move_only_function<void()> job) {
  blocking_threads().post(std::move(job));
}

}  // namespace quorvanta::platform
