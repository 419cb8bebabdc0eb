// The pool runs every index exactly once, on the caller's thread among others, also when
// jobs follow each other closely, after the workers have gone to sleep, and when nested; a
// job of one pool that calls another runs on that pool's workers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "model/thread_pool.h"

namespace {

using namespace std::chrono_literals;

// Runs fn over `threads` indices that wait for each other to start, so that every index
// runs on a thread of its own at the same time; gives the threads, or an empty set if they
// did not all start within a second (some ran one after the other on one thread).
std::set<std::thread::id> rendezvous(model::ThreadPool& pool) {
  const auto threads = static_cast<std::size_t>(pool.threads());
  std::atomic<std::size_t> started{0};
  std::atomic<bool> missed{false};
  std::mutex m;
  std::set<std::thread::id> ids;
  pool.parallel_for(threads, [&](std::size_t) {
    started.fetch_add(1);
    const auto give_up = std::chrono::steady_clock::now() + 1s;
    while (started.load() < threads) {
      if (std::chrono::steady_clock::now() > give_up) {
        missed = true;
        break;
      }
      std::this_thread::yield();
    }
    std::lock_guard<std::mutex> lock(m);
    ids.insert(std::this_thread::get_id());
  });
  if (missed) ids.clear();
  return ids;
}

// Counts the calls of each index over a job of `n`.
std::vector<int> calls_per_index(model::ThreadPool& pool, std::size_t n) {
  std::vector<std::atomic<int>> calls(n);
  pool.parallel_for(n, [&](std::size_t i) { calls[i].fetch_add(1); });
  return std::vector<int>(calls.begin(), calls.end());
}

TEST(ThreadPool, EveryIndexOnceForSizesAroundTheThreadCount) {
  for (int threads : {1, 2, 3}) {
    model::ThreadPool pool(threads);
    ASSERT_TRUE(pool.ok());
    EXPECT_EQ(pool.threads(), threads);
    for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 1000u}) {
      EXPECT_EQ(calls_per_index(pool, n), std::vector<int>(n, 1))
          << threads << " threads, " << n << " indices";
    }
  }
}

TEST(ThreadPool, OneThreadRunsInTheCaller) {
  model::ThreadPool pool(1);
  std::set<std::thread::id> ids;
  pool.parallel_for(5, [&](std::size_t) { ids.insert(std::this_thread::get_id()); });
  EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(ThreadPool, TwoLongCallsRunAtOnceOnTwoThreads) {
  model::ThreadPool pool(2);
  const std::set<std::thread::id> ids = rendezvous(pool);
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 1u);
}

TEST(ThreadPool, ManyJobsInARowAndAfterTheWorkersSleep) {
  model::ThreadPool pool(2);
  for (bool burst : {false, true}) {
    long long sum = 0;
    std::atomic<long long> total{0};
    {
      std::unique_ptr<model::ThreadPool::Burst> open;
      if (burst) open = std::make_unique<model::ThreadPool::Burst>(pool);
      for (int job = 0; job < 2000; ++job) {
        pool.parallel_for(4, [&](std::size_t i) { total.fetch_add(static_cast<long long>(i)); });
        sum += 6;
      }
    }
    EXPECT_EQ(total.load(), sum) << (burst ? "in a burst" : "");
    // Longer than the workers poll after a job once no burst is open, so the next job has
    // to wake them.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(calls_per_index(pool, 64), std::vector<int>(64, 1)) << (burst ? "after a burst" : "");
  }
}

TEST(ThreadPool, JobsOfOnePoolRunOtherPoolsOnTheirWorkers) {
  // The tracker's shape at 4 threads: two passes at once on a pool of 4, each running its
  // operators on a pool of 2 of its own.
  model::ThreadPool outer(4);
  std::vector<std::unique_ptr<model::ThreadPool>> lanes;
  std::vector<std::set<std::thread::id>> workers;
  for (int i = 0; i < 2; ++i) {
    lanes.push_back(std::make_unique<model::ThreadPool>(2));
    // The lane's own worker: the thread beside this one in a job of it.
    std::set<std::thread::id> ids = rendezvous(*lanes.back());
    ids.erase(std::this_thread::get_id());
    ASSERT_EQ(ids.size(), 1u);
    workers.push_back(ids);
  }
  std::vector<std::set<std::thread::id>> seen(2);
  outer.parallel_for(2, [&](std::size_t lane) { seen[lane] = rendezvous(*lanes[lane]); });
  for (std::size_t lane = 0; lane < 2; ++lane) {
    EXPECT_EQ(seen[lane].size(), 2u) << "lane " << lane << " ran its job on one thread";
    for (const auto& id : workers[lane]) {
      EXPECT_EQ(seen[lane].count(id), 1u) << "lane " << lane << "'s worker took no part";
    }
  }
}

TEST(ThreadPool, NestedCallRunsInline) {
  model::ThreadPool pool(2);
  std::vector<std::atomic<int>> calls(12);
  pool.parallel_for(3, [&](std::size_t i) {
    pool.parallel_for(4, [&](std::size_t j) { calls[i * 4 + j].fetch_add(1); });
  });
  for (auto& c : calls) EXPECT_EQ(c.load(), 1);
}

}  // namespace
