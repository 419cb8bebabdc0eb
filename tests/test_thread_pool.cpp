// The pool runs every index exactly once, on the caller's thread among others, also when
// jobs follow each other closely, after the workers have gone to sleep, and when nested.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "model/thread_pool.h"

namespace {

// Counts the calls of each index over a job of `n`.
std::vector<int> calls_per_index(tracker::ThreadPool& pool, std::size_t n) {
  std::vector<std::atomic<int>> calls(n);
  pool.parallel_for(n, [&](std::size_t i) { calls[i].fetch_add(1); });
  return std::vector<int>(calls.begin(), calls.end());
}

TEST(ThreadPool, EveryIndexOnceForSizesAroundTheThreadCount) {
  for (int threads : {1, 2, 3}) {
    tracker::ThreadPool pool(threads);
    ASSERT_TRUE(pool.ok());
    EXPECT_EQ(pool.threads(), threads);
    for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 1000u}) {
      EXPECT_EQ(calls_per_index(pool, n), std::vector<int>(n, 1))
          << threads << " threads, " << n << " indices";
    }
  }
}

TEST(ThreadPool, OneThreadRunsInTheCaller) {
  tracker::ThreadPool pool(1);
  std::set<std::thread::id> ids;
  pool.parallel_for(5, [&](std::size_t) { ids.insert(std::this_thread::get_id()); });
  EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(ThreadPool, TwoLongCallsRunAtOnceOnTwoThreads) {
  // Each index waits for the other to start: this finishes only if both run together.
  tracker::ThreadPool pool(2);
  std::atomic<int> started{0};
  std::mutex m;
  std::set<std::thread::id> ids;
  pool.parallel_for(2, [&](std::size_t) {
    started.fetch_add(1);
    while (started.load() < 2) std::this_thread::yield();
    std::lock_guard<std::mutex> lock(m);
    ids.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 1u);
}

TEST(ThreadPool, ManyJobsInARowAndAfterTheWorkersSleep) {
  tracker::ThreadPool pool(2);
  long long sum = 0;
  std::atomic<long long> total{0};
  for (int job = 0; job < 2000; ++job) {
    pool.parallel_for(4, [&](std::size_t i) { total.fetch_add(static_cast<long long>(i)); });
    sum += 6;
  }
  EXPECT_EQ(total.load(), sum);
  // Longer than the workers poll after a job, so the next job has to wake them.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(calls_per_index(pool, 64), std::vector<int>(64, 1));
}

TEST(ThreadPool, NestedCallRunsInline) {
  tracker::ThreadPool pool(2);
  std::vector<std::atomic<int>> calls(12);
  pool.parallel_for(3, [&](std::size_t i) {
    pool.parallel_for(4, [&](std::size_t j) { calls[i * 4 + j].fetch_add(1); });
  });
  for (auto& c : calls) EXPECT_EQ(c.load(), 1);
}

}  // namespace
