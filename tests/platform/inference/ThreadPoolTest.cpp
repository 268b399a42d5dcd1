#include "platform/inference/ThreadPool.h"

#include <gmock/gmock.h>

#include <atomic>
#include <memory>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

namespace mindloom::platform::inference {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// How often body(begin, end) covered each index of [0, count).
std::vector<int> coverage(ThreadPool& pool, std::int64_t count) {
  std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
  pool.parallelFor(count, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) hits[i].fetch_add(1);
  });
  return std::vector<int>(hits.begin(), hits.end());
}

TEST(ThreadPoolTest, CoversEveryIndexExactlyOnce) {
  for (const int threads : {1, 2, 5, 16}) {
    ThreadPool pool(threads);
    EXPECT_EQ(pool.threadCount(), threads);
    for (const std::int64_t count : {0, 1, 2, 3, 7, 64, 1001}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, count " << count);
      // Repeated calls reuse the same workers; a stale generation would skip or repeat chunks.
      for (int call = 0; call < 3; ++call) EXPECT_EQ(coverage(pool, count), std::vector<int>(count, 1));
    }
  }
}

TEST(ThreadPoolTest, RethrowsTheBodysExceptionAfterTheOtherRangesRan) {
  ThreadPool pool(4);
  std::atomic<std::int64_t> covered{0};
  EXPECT_THAT([&] {
    pool.parallelFor(100, [&](std::int64_t begin, std::int64_t end) {
      covered += end - begin;
      if (begin == 0) throw std::runtime_error("range 0 failed");
    });
  }, ThrowsMessage<std::runtime_error>(HasSubstr("range 0 failed")));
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
// of very different sizes back to back give the race many chances.
TEST(ThreadPoolTest, BackToBackLoopsOfDifferentSizesRunEachRangeOnce) {
  ThreadPool pool(8);
  int failures = 0;
  for (int call = 0; call < 20000 && failures == 0; ++call) {
    const std::int64_t count = call % 2 == 0 ? 3 : 999;
    if (coverage(pool, count) != std::vector<int>(count, 1)) ++failures;
  }
  EXPECT_EQ(failures, 0);
}

// Workers fetch their ranges between loops; the ranges change while they do, may be far larger
// than a gap between loops, and may point at memory that has been freed since.
TEST(ThreadPoolTest, LoopsRunWhileWorkersFetchAheadEvenFromFreedMemory) {
  ThreadPool pool(4);
  auto memory = std::make_unique<std::vector<char>>(std::size_t{64} << 20);
  const ThreadPool::MemoryRange whole{memory->data(), memory->size()};
  for (int thread = 0; thread <= 4; ++thread) pool.setPrefetch(thread, std::span(&whole, 1));  // 0 and 4 are ignored
  int failures = 0;
  for (int call = 0; call < 300; ++call) {
    if (coverage(pool, 37) != std::vector<int>(37, 1)) ++failures;
    if (call == 100) memory.reset();
    const ThreadPool::MemoryRange part{whole.data, static_cast<std::size_t>(call) * 4096};
    pool.setPrefetch(1 + call % 3, call % 2 == 0 ? std::span(&part, 1) : std::span<const ThreadPool::MemoryRange>());
  }
  EXPECT_EQ(failures, 0);
}

TEST(ThreadPoolTest, DefaultLeavesOneCoreFree) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  EXPECT_EQ(defaultThreadCount(), std::max(1, cores - 1));
}

}  // namespace
}  // namespace mindloom::platform::inference
