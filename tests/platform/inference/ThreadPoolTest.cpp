#include "platform/inference/ThreadPool.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mindloom::platform::inference {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// How often body(begin, end) covered each index of [0, count), run by parallelFor or, with a
// claim, by parallelForItems.
std::vector<int> coverage(ThreadPool& pool, std::int64_t count, std::int64_t claim = 0) {
  std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
  const auto body = [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) hits[i].fetch_add(1);
  };
  if (claim > 0)
    pool.parallelForItems(count, claim, body);
  else
    pool.parallelFor(count, body);
  return std::vector<int>(hits.begin(), hits.end());
}

TEST(ThreadPoolTest, CoversEveryIndexExactlyOnce) {
  for (const int threads : {1, 2, 5, 16}) {
    ThreadPool pool(threads);
    EXPECT_EQ(pool.threadCount(), threads);
    for (const std::int64_t count : {0, 1, 2, 3, 7, 64, 1001}) {
      for (const std::int64_t claim : {0, 1, 4, 5000}) {  // 0: parallelFor
        SCOPED_TRACE(testing::Message() << threads << " threads, count " << count << ", claim " << claim);
        // Repeated calls reuse the same workers; a stale generation would skip or repeat chunks.
        for (int call = 0; call < 3; ++call)
          EXPECT_EQ(coverage(pool, count, claim), std::vector<int>(count, 1));
      }
    }
    EXPECT_EQ(coverage(pool, ThreadPool::kMaxItems, 4), std::vector<int>(ThreadPool::kMaxItems, 1));
    // One more would wrap a share's word; release builds refuse it as debug builds do.
    EXPECT_THROW(pool.parallelForItems(ThreadPool::kMaxItems + 1, 4, [](std::int64_t, std::int64_t) {}),
                 std::length_error);
  }
}

TEST(ThreadPoolTest, RethrowsTheBodysExceptionAfterTheOtherRangesRan) {
  ThreadPool pool(4);
  std::atomic<std::int64_t> covered{0};
  EXPECT_THAT(
      [&] {
        pool.parallelFor(100, [&](std::int64_t begin, std::int64_t end) {
          covered += end - begin;
          if (begin == 0) throw std::runtime_error("range 0 failed");
        });
      },
      ThrowsMessage<std::runtime_error>(HasSubstr("range 0 failed")));
  EXPECT_EQ(covered.load(), 100);
  EXPECT_EQ(coverage(pool, 50), std::vector<int>(50, 1)) << "the pool still works after a failure";
}

TEST(ThreadPoolTest, RunsNestedAndConcurrentLoops) {
  ThreadPool pool(4);
  std::atomic<std::int64_t> inner{0};
  pool.parallelFor(8, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i)
      pool.parallelFor(10, [&](std::int64_t b, std::int64_t e) { inner += e - b; });
  });
  EXPECT_EQ(inner.load(), 80);

  // Two callers (the chat model and the embedder) share one pool.
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int caller = 0; caller < 2; ++caller)
    callers.emplace_back([&] {
      for (int call = 0; call < 200; ++call)
        if (coverage(pool, 97) != std::vector<int>(97, 1)) ++failures;
    });
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(failures.load(), 0);
}

// A worker still looking at a finished loop must not take a chunk of the next one and run it
// with the old loop's fields: that ran a range twice and left the caller waiting forever. Loops
// of very different sizes and kinds back to back give the race many chances.
TEST(ThreadPoolTest, BackToBackLoopsOfDifferentSizesRunEachRangeOnce) {
  ThreadPool pool(8);
  int failures = 0;
  for (int call = 0; call < 20000 && failures == 0; ++call) {
    const std::int64_t count = call % 2 == 0 ? 3 : 999;
    const std::int64_t claim = call % 4 < 2 ? 0 : 1 + call % 3;
    if (coverage(pool, count, claim) != std::vector<int>(count, 1)) ++failures;
  }
  EXPECT_EQ(failures, 0);
}

// Workers fetch their ranges between loops; the plan changes while they do, its ranges may be
// far larger than a gap between loops, and may point at memory that has been freed since.
TEST(ThreadPoolTest, LoopsRunWhileWorkersFetchAheadEvenFromFreedMemory) {
  auto memory = std::make_unique<std::vector<char>>(std::size_t{64} << 20);
  const ThreadPool::MemoryRange whole{memory->data(), memory->size()};
  ThreadPool::PrefetchPlan everything(4);
  for (int thread = 1; thread < 4; ++thread) everything.add(thread, whole);
  std::vector<ThreadPool::PrefetchPlan> parts;  // one worker's part each, the others fetching nothing
  for (int call = 0; call < 300; ++call) {
    parts.emplace_back(4);
    parts.back().add(1 + call % 3, {whole.data, static_cast<std::size_t>(call) * 4096});
  }
  ThreadPool pool(4);
  pool.setPrefetch(&everything);
  int failures = 0;
  for (int call = 0; call < 300; ++call) {
    if (coverage(pool, 37) != std::vector<int>(37, 1)) ++failures;
    if (call == 100) memory.reset();
    pool.setPrefetch(call % 5 == 4 ? nullptr : &parts[static_cast<std::size_t>(call)]);
  }
  EXPECT_EQ(failures, 0);
}

// Whether thread `tid` of this process sleeps (state S), as opposed to running or waiting for a core.
bool sleeps(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t name = line.rfind(')');  // the thread's name may hold spaces and parentheses
  return name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'S';
}

// A caller held up by a worker's range (the system took the worker's core away) gives its own
// core back rather than spinning on it, and is woken when the range ends. The worker's range
// ends only once the caller sleeps, so a caller that spun for ever would never return.
TEST(ThreadPoolTest, CallerWaitingForAWorkersRangeSleepsAndWakesWhenItEnds) {
  ThreadPool pool(2);
  const pid_t caller = gettid();
  std::atomic<bool> workerStarted{false};
  std::latch release(1);
  std::thread releaser([&] {
    while (!workerStarted.load()) std::this_thread::yield();
    while (!sleeps(caller)) std::this_thread::yield();
    release.count_down();
  });
  std::atomic<int> ran{0};
  // One item each: the caller's waits until the worker has taken the other, so neither takes both.
  pool.parallelForItems(2, 1, [&](std::int64_t begin, std::int64_t end) {
    ran += static_cast<int>(end - begin);
    if (gettid() == caller) {
      while (!workerStarted.load()) std::this_thread::yield();
    } else {
      workerStarted = true;
      release.wait();
    }
  });
  releaser.join();
  EXPECT_EQ(ran.load(), 2);
}

TEST(ThreadPoolTest, PrefetchPlanKeepsEachWorkersRanges) {
  char bytes[64];
  ThreadPool::PrefetchPlan plan(4);
  plan.add(1, {bytes, 1});
  plan.add(1, {bytes + 1, 2});
  plan.add(3, {bytes + 3, 3});
  ASSERT_EQ(plan.ranges(1).size(), 2u);
  EXPECT_EQ(plan.ranges(1)[1].data, bytes + 1);
  EXPECT_TRUE(plan.ranges(2).empty());
  ASSERT_EQ(plan.ranges(3).size(), 1u);
  EXPECT_EQ(plan.ranges(3)[0].bytes, 3u);
  EXPECT_TRUE(plan.ranges(0).empty()) << "the caller fetches nothing";
  EXPECT_TRUE(plan.ranges(4).empty()) << "not a thread of the pool";
  EXPECT_TRUE(ThreadPool::PrefetchPlan().ranges(1).empty());
}

TEST(ThreadPoolTest, DefaultLeavesOneCoreFree) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  EXPECT_EQ(defaultThreadCount(), std::max(1, cores - 1));
}

}  // namespace
}  // namespace mindloom::platform::inference
