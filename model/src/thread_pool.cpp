#include "model/thread_pool.h"

#include <pthreadpool.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tracker {

namespace {

// How long a worker keeps polling for the next job before it sleeps. A model pass hands
// work over every 20-100 us, and waking a sleeping thread costs 30-80 us here, so the
// workers stay awake through a pass and fall asleep within half a millisecond after it.
constexpr auto kSpin = std::chrono::microseconds(500);

// Set while a thread runs a job's indices, so that a nested call runs inline.
thread_local bool inside_job = false;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

ThreadPool::ThreadPool(int num_threads) {
  if (num_threads <= 0) {
    num_threads = static_cast<int>(std::min(2u, std::max(1u, std::thread::hardware_concurrency())));
  }
  threads_ = num_threads;
  try {
    runs_ = std::make_unique<Run[]>(static_cast<std::size_t>(threads_));
    for (int i = 1; i < threads_; ++i) workers_.emplace_back([this, i] { work(i); });
  } catch (const std::system_error&) {
    started_ = false;
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(true);
    generation_.fetch_add(1);
  }
  wake_.notify_all();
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
  const bool was_inside = inside_job;
  inside_job = true;
  for (int k = 0; k < threads_; ++k) {
    Run& run = runs_[(self + k) % threads_];
    for (std::size_t i = run.next.fetch_add(1, std::memory_order_relaxed); i < run.end;
         i = run.next.fetch_add(1, std::memory_order_relaxed)) {
      (*fn_)(i);
    }
  }
  inside_job = was_inside;
}

void ThreadPool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  if (workers_.empty() || n == 1 || inside_job) {
    const bool was_inside = inside_job;
    inside_job = true;
    for (std::size_t i = 0; i < n; ++i) fn(i);
    inside_job = was_inside;
    return;
  }
  fn_ = &fn;
  for (int t = 0; t < threads_; ++t) {
    runs_[t].next.store(n * t / threads_, std::memory_order_relaxed);
    runs_[t].end = n * (t + 1) / threads_;
  }
  busy_.store(static_cast<int>(workers_.size()), std::memory_order_relaxed);
  // Sequentially consistent with the sleepers' count below and in work(): either a worker
  // sees the new generation before it waits, or this thread sees it asleep and wakes it.
  generation_.fetch_add(1);
  if (sleeping_.load() > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_all();
  }
  run_indices(0);
  while (busy_.load(std::memory_order_acquire) != 0) cpu_relax();
}

void ThreadPool::work(int self) {
  // Generation 0 is the pool before any job; a job published before this thread got here is
  // still ahead of it.
  std::uint64_t seen = 0;
  for (;;) {
    // Poll for the next job, reading the clock only now and then.
    const auto give_up = std::chrono::steady_clock::now() + kSpin;
    for (int polls = 0; generation_.load(std::memory_order_acquire) == seen; ++polls) {
      cpu_relax();
      if ((polls & 63) == 63 && std::chrono::steady_clock::now() > give_up) {
        std::unique_lock<std::mutex> lock(mutex_);
        sleeping_.fetch_add(1);
        wake_.wait(lock, [&] { return generation_.load() != seen; });
        sleeping_.fetch_sub(1);
        break;
      }
    }
    seen = generation_.load(std::memory_order_acquire);
    if (stop_.load()) return;
    run_indices(self);
    busy_.fetch_sub(1, std::memory_order_release);
  }
}

}  // namespace tracker
