#pragma once
// Worker threads for the models' operators and for work the tracker splits itself (the two
// hands' landmark passes). One job at a time: parallel_for hands out indices to the caller's
// thread and the workers and returns when all are done.
//
//   model::ThreadPool pool(2);
//   pool.parallel_for(rows, [&](std::size_t y) { filter_row(y); });

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct pthreadpool;

namespace model {

class ThreadPool {
 public:
  // num_threads 0: the smaller of 2 and the machine's cores; 1: no workers, everything
  // runs in the caller's thread. Counts the caller's thread.
  //
  // When the process may run on exactly as many cores as the pool has threads (a two-core
  // machine, or `taskset -c 0,1` with two threads), a worker that joins a job on the core
  // the caller opened it on moves to another first. With a busy program on each core the
  // scheduler wakes a worker on the core of the thread that woke it and leaves both there:
  // the tracker's two landmark passes then shared one core, a third of it each, while the
  // other program had the second core alone (24-27 ms a frame against 9 on quiet cores;
  // 19-20 ms with the worker moved). On more cores the scheduler finds an idle one itself.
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
  // A worker that has not joined by the time the caller has taken every index is not waited
  // for. One caller at a time. A call made from inside fn on this pool runs its indices in
  // the calling thread; a call on another pool uses that pool's workers.
  void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn);

  // Marks a run of jobs that follow each other closely, such as the operators of one model
  // pass: while one is open, the workers and the caller wait for the next job, or for each
  // other, polling for up to a millisecond before they sleep (a few tens of microseconds
  // otherwise). Bursts of the same pool may overlap.
  class Burst {
   public:
    explicit Burst(ThreadPool& pool);
    ~Burst();
    Burst(const Burst&) = delete;
    Burst& operator=(const Burst&) = delete;

   private:
    ThreadPool& pool_;
  };

  // The same number of threads as a pthreadpool, made on first use, for XNNPACK (null for one
  // thread or if it could not be made). Its workers are its own.
  pthreadpool* handle() const;

 private:
  void work(int self);
  void run_indices(int self);
  // How long a waiting thread polls before it sleeps, as long as a burst is open or not
  // (a worker polling when the last one closes sleeps a few tens of microseconds later).
  std::chrono::steady_clock::duration spin_limit() const;
  // Counts a worker into the job of `generation`; false if that job is over or closed.
  bool join(std::uint32_t generation);

  int threads_ = 1;
  bool started_ = true;
  bool spreads_ = false;              // workers leave the caller's core, as the constructor says
  std::atomic<int> caller_core_{-1};  // where the caller was when it opened the job
  std::vector<std::thread> workers_;

  // The current job. fn_ and runs_ are written before job_ opens and stay put until every
  // worker that joined it has counted itself out in left_.
  const std::function<void(std::size_t)>* fn_ = nullptr;
  // Each thread's run of indices, on a cache line of its own.
  struct alignas(64) Run {
    std::atomic<std::size_t> next{0};
    std::size_t end = 0;
  };
  std::unique_ptr<Run[]> runs_;
  // The job's generation (high half), whether it is closed to joining, and how many
  // workers joined it.
  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 31;
  static constexpr std::uint64_t kJoinedMask = kClosed - 1;
  std::atomic<std::uint64_t> job_{0};
  std::atomic<std::uint32_t> left_{0};
  std::atomic<bool> caller_waiting_{false};
  // Moves on once per job; idle workers sleep on it once they have polled for a while.
  std::atomic<std::uint32_t> generation_{0};
  std::atomic<int> sleeping_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> bursts_{0};  // open Burst objects

  mutable std::once_flag xnn_once_;
  mutable pthreadpool* xnn_pool_ = nullptr;
};

}  // namespace model
