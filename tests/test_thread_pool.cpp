// The pool runs every index exactly once, on the caller's thread among others, also when
// jobs follow each other closely, after the workers have gone to sleep, and when nested; a
// job of one pool that calls another runs on that pool's workers. In a process confined to
// as many cores as a pool has threads, a worker that finds itself on the caller's core
// moves to another.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/thread_pool.h"

namespace {

using namespace std::chrono_literals;

// Runs fn(on_caller) once on each of the pool's threads at the same time: its indices wait
// for each other to start. False if they did not all start within a second (some ran one
// after the other on one thread).
bool on_every_thread(model::ThreadPool& pool, const std::function<void(bool)>& fn) {
  const auto threads = static_cast<std::size_t>(pool.threads());
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<std::size_t> started{0};
  std::atomic<bool> missed{false};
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
    fn(std::this_thread::get_id() == caller);
  });
  return !missed;
}

// The threads of a job that holds every thread of the pool at once, or an empty set if they
// did not all start within a second.
std::set<std::thread::id> rendezvous(model::ThreadPool& pool) {
  std::mutex m;
  std::set<std::thread::id> ids;
  const bool together = on_every_thread(pool, [&](bool) {
    std::lock_guard<std::mutex> lock(m);
    ids.insert(std::this_thread::get_id());
  });
  if (!together) ids.clear();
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

// The cores the calling thread may run on.
std::set<int> own_cores() {
  cpu_set_t set;
  std::set<int> cores;
  if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) != 0) return cores;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cores.insert(c);
  }
  return cores;
}

void set_own_cores(const std::set<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof set, &set), 0);
}

// Run by WorkersLeaveTheCallersCoreInAProcessOfTwoCores in a process of two cores of its
// own, which no pool has seen before.
TEST(ThreadPool, PlacementInAProcessOfTwoCores) {
  if (!std::getenv("KV_TWO_CORE_CHILD")) GTEST_SKIP() << "run by the test below";
  const std::set<int> cores = own_cores();
  ASSERT_EQ(cores.size(), 2u);
  const int first = *cores.begin(), second = *cores.rbegin();
  model::ThreadPool pool(2);
  // The worker stays awake from one job to the next, so that no wake-up places it anew.
  const model::ThreadPool::Burst burst(pool);
  set_own_cores({first});
  // Put the worker on the caller's core, free to stay there.
  on_every_thread(pool, [&](bool on_caller) {
    if (on_caller) return;
    set_own_cores({first});
    set_own_cores(cores);
  });
  int worker_core = -1;
  std::set<int> worker_cores;
  on_every_thread(pool, [&](bool on_caller) {
    if (on_caller) return;
    worker_core = sched_getcpu();
    worker_cores = own_cores();
  });
  EXPECT_EQ(worker_core, second) << "the worker ran on the caller's core";
  EXPECT_EQ(worker_cores, cores) << "the worker is free to go anywhere again";
}

TEST(ThreadPool, WorkersLeaveTheCallersCoreInAProcessOfTwoCores) {
  const std::set<int> cores = own_cores();
  if (cores.size() < 2) GTEST_SKIP() << "needs two cores";
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string two = std::to_string(*cores.begin()) + "," + std::to_string(*cores.rbegin());
  const std::string child = "KV_TWO_CORE_CHILD=1 taskset -c " + two + " '" + self +
                            "' --gtest_filter=ThreadPool.PlacementInAProcessOfTwoCores > /dev/null";
  EXPECT_EQ(std::system(child.c_str()), 0) << child;
}

}  // namespace
