#include "model/thread_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <pthreadpool.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace model {

namespace {

// How long a waiting thread polls before it sleeps in the kernel: between model passes, and
// while the caller runs something else, the workers sleep instead of taking a core from the
// rest of the program.
constexpr auto kSpin = std::chrono::microseconds(40);
// The same within a burst (a model pass), whose next job follows the last one within a few
// microseconds. A thread that slept on a core another program is using may wait a whole time
// slice of that program (milliseconds) to run again, and a pass has a hundred hand-overs: so
// through a burst the workers and the caller stay awake over the short gaps.
constexpr auto kBurstSpin = std::chrono::milliseconds(1);

// The pools whose jobs this thread is running, innermost first: a call on one of them runs
// inline (its workers are busy with the outer job), a call on any other pool uses that
// pool's workers.
struct Inside {
  const ThreadPool* pool;
  const Inside* outer;
};
thread_local const Inside* inside = nullptr;

bool runs_job_of(const ThreadPool* pool) {
  for (const Inside* i = inside; i; i = i->outer) {
    if (i->pool == pool) return true;
  }
  return false;
}

// Marks this thread as running a job of `pool` for the scope.
class InsideScope {
 public:
  explicit InsideScope(const ThreadPool* pool) : node_{pool, inside} { inside = &node_; }
  ~InsideScope() { inside = node_.outer; }
  InsideScope(const InsideScope&) = delete;
  InsideScope& operator=(const InsideScope&) = delete;

 private:
  Inside node_;
};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Sleeps while *word holds `expected` (returns at once if it no longer does, and may return
// early for no reason: callers check again).
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

// Polls `ready` until it comes true (true) or for as long as `limit()` says since the start
// (false), reading the clock and the limit only now and then.
template <typename Ready, typename Limit>
bool spin_until(Ready ready, Limit limit) {
  const auto start = std::chrono::steady_clock::now();
  for (int polls = 1;; ++polls) {
    if (ready()) return true;
    cpu_relax();
    if ((polls & 15) == 0 && std::chrono::steady_clock::now() - start > limit()) return ready();
  }
}

// How many cores this process may run on, as its first pool found them.
std::size_t process_cores() {
  static const std::size_t count = [] {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<std::size_t>(CPU_COUNT(&set))
                                                       : 0;
  }();
  return count;
}

// Moves this thread off `core` to another of those it may run on, and gives it back all of
// them from there.
void move_off(int core) {
  cpu_set_t own;
  if (pthread_getaffinity_np(pthread_self(), sizeof own, &own) != 0) return;
  cpu_set_t others = own;
  CPU_CLR(core, &others);
  if (CPU_COUNT(&others) == 0) return;
  // Leaving the core it is on, the thread moves before the call returns.
  pthread_setaffinity_np(pthread_self(), sizeof others, &others);
  pthread_setaffinity_np(pthread_self(), sizeof own, &own);
}

}  // namespace

ThreadPool::ThreadPool(int num_threads) {
  if (num_threads <= 0) {
    num_threads = static_cast<int>(std::min(2u, std::max(1u, std::thread::hardware_concurrency())));
  }
  threads_ = num_threads;
  spreads_ = threads_ > 1 && process_cores() == static_cast<std::size_t>(threads_);
  try {
    runs_ = std::make_unique<Run[]>(static_cast<std::size_t>(threads_));
    for (int i = 1; i < threads_; ++i) workers_.emplace_back([this, i] { work(i); });
  } catch (const std::system_error&) {
    started_ = false;
  }
}

ThreadPool::~ThreadPool() {
  stop_.store(true);
  generation_.fetch_add(1);
  futex_wake_all(generation_);
  for (auto& t : workers_) t.join();
  if (xnn_pool_) pthreadpool_destroy(xnn_pool_);
}

pthreadpool* ThreadPool::handle() const {
  if (threads_ <= 1) return nullptr;
  std::call_once(xnn_once_,
                 [this] { xnn_pool_ = pthreadpool_create(static_cast<std::size_t>(threads_)); });
  return xnn_pool_;
}

void ThreadPool::run_indices(int self) {
  for (int k = 0; k < threads_; ++k) {
    Run& run = runs_[(self + k) % threads_];
    for (std::size_t i = run.next.fetch_add(1, std::memory_order_relaxed); i < run.end;
         i = run.next.fetch_add(1, std::memory_order_relaxed)) {
      (*fn_)(i);
    }
  }
}

void ThreadPool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  const bool nested = runs_job_of(this);
  const InsideScope scope(this);
  if (workers_.empty() || n == 1 || nested) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  fn_ = &fn;
  if (spreads_) caller_core_.store(sched_getcpu(), std::memory_order_relaxed);
  for (int t = 0; t < threads_; ++t) {
    runs_[t].next.store(n * t / threads_, std::memory_order_relaxed);
    runs_[t].end = n * (t + 1) / threads_;
  }
  left_.store(0, std::memory_order_relaxed);
  const std::uint32_t generation = generation_.load(std::memory_order_relaxed) + 1;
  // Open for workers to join; release, so that a worker that joins sees the job above.
  job_.store(std::uint64_t{generation} << 32, std::memory_order_release);
  // Sequentially consistent with the sleepers' count in work(): either a worker counts
  // itself asleep after this and so sees the new generation before it sleeps, or this
  // thread sees it asleep and wakes it.
  generation_.store(generation);
  if (sleeping_.load() > 0) futex_wake_all(generation_);
  run_indices(0);
  // Every index has been taken. Close the job: a worker that has not joined by now (still
  // waking, or its core busy with another program) no longer can, and is not waited for.
  const std::uint64_t joined = job_.fetch_or(kClosed, std::memory_order_acq_rel) & kJoinedMask;
  const auto all_left = [&] { return left_.load(std::memory_order_acquire) == joined; };
  if (spin_until(all_left, [this] { return spin_limit(); })) return;
  caller_waiting_.store(true);
  for (std::uint32_t left = left_.load(); left != joined; left = left_.load()) {
    futex_wait(left_, left);
  }
  caller_waiting_.store(false, std::memory_order_relaxed);
}

std::chrono::steady_clock::duration ThreadPool::spin_limit() const {
  return bursts_.load(std::memory_order_relaxed) > 0
             ? std::chrono::steady_clock::duration(kBurstSpin)
             : std::chrono::steady_clock::duration(kSpin);
}

ThreadPool::Burst::Burst(ThreadPool& pool) : pool_(pool) { pool_.bursts_.fetch_add(1); }
ThreadPool::Burst::~Burst() { pool_.bursts_.fetch_sub(1); }

bool ThreadPool::join(std::uint32_t generation) {
  std::uint64_t job = job_.load(std::memory_order_acquire);
  for (;;) {
    if (job >> 32 != generation || (job & kClosed)) return false;
    if (job_.compare_exchange_weak(job, job + 1, std::memory_order_acq_rel)) return true;
  }
}

void ThreadPool::work(int self) {
  // A worker is inside its pool's jobs for good: a call on its own pool from a job runs
  // inline.
  const InsideScope scope(this);
  // Generation 0 is the pool before any job; a job published before this thread got here is
  // still ahead of it.
  std::uint32_t seen = 0;
  for (;;) {
    const auto moved = [&] { return generation_.load(std::memory_order_acquire) != seen; };
    if (!spin_until(moved, [this] { return spin_limit(); })) {
      sleeping_.fetch_add(1);
      while (generation_.load() == seen) futex_wait(generation_, seen);
      sleeping_.fetch_sub(1);
    }
    seen = generation_.load(std::memory_order_acquire);
    if (stop_.load()) return;
    if (!join(seen)) continue;
    if (spreads_) {
      const int caller_core = caller_core_.load(std::memory_order_relaxed);
      if (caller_core >= 0 && sched_getcpu() == caller_core) move_off(caller_core);
    }
    run_indices(self);
    left_.fetch_add(1);
    if (caller_waiting_.load()) futex_wake_all(left_);
  }
}

}  // namespace model
