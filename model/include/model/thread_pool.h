#pragma once
// Worker threads for the models' operators and for work the tracker splits itself (the two
// hands' landmark passes). One job at a time: parallel_for hands out indices to the caller's
// thread and the workers and returns when all are done.
//
//   tracker::ThreadPool pool(2);
//   pool.parallel_for(rows, [&](std::size_t y) { filter_row(y); });

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct pthreadpool;

namespace tracker {

class ThreadPool {
 public:
  // num_threads 0: the smaller of 2 and the machine's cores; 1: no workers, everything
  // runs in the caller's thread. Counts the caller's thread.
  explicit ThreadPool(int num_threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int threads() const { return threads_; }
  // False if the worker threads could not be started.
  bool ok() const { return started_; }

  // Calls fn(i) once for each i in [0, n), spread over the pool's threads with the caller's
  // among them, and returns when every call has returned. Thread t starts on the t-th of
  // `threads()` equal runs of indices (the caller on the first) and helps with the others
  // once its own is done, so that jobs split alike keep each part of the data on one core.
  // One caller at a time; a call made from inside fn runs its indices in the calling thread.
  void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn);

  // The same number of threads as a pthreadpool, made on first use, for XNNPACK (null for one
  // thread or if it could not be made). Its workers are its own.
  pthreadpool* handle() const;

 private:
  void work(int self);
  void run_indices(int self);

  int threads_ = 1;
  bool started_ = true;
  std::vector<std::thread> workers_;

  // The current job. fn_ and runs_ are written before generation_ moves on and stay put
  // until every worker has counted itself out of busy_.
  const std::function<void(std::size_t)>* fn_ = nullptr;
  // Each thread's run of indices, on a cache line of its own.
  struct alignas(64) Run {
    std::atomic<std::size_t> next{0};
    std::size_t end = 0;
  };
  std::unique_ptr<Run[]> runs_;
  std::atomic<int> busy_{0};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> stop_{false};

  // Idle workers wait here once they have spun for a while after their last job.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<int> sleeping_{0};

  mutable std::once_flag xnn_once_;
  mutable pthreadpool* xnn_pool_ = nullptr;
};

}  // namespace tracker
