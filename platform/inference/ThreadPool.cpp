#include "platform/inference/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace mindloom::platform::inference {
namespace {

// Workers spin this long after a loop before they sleep. It covers the gap between two matrix
// products of one token (attention, norms) so decoding never waits for a wake-up, and is short
// enough that an idle pool, or OpenBLAS running its own threads, is not slowed by the spinning.
constexpr auto kSpinTime = std::chrono::microseconds(300);
// Each thread takes about this many chunks, so that a thread the system delays is covered by
// the others taking more.
constexpr std::int64_t kChunksPerThread = 4;

// Set while this thread runs a loop body, so a nested parallelFor runs inline instead of
// waiting for workers that are busy with the outer loop.
thread_local bool t_insideLoop = false;

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

int defaultThreadCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::max(1, static_cast<int>(cores) - 1);
}

struct ThreadPool::Shared {
  std::mutex callMutex;  // one loop at a time
  std::vector<std::thread> workers;

  // The current loop. The caller writes these before it publishes the loop in `claim`, and
  // rewrites them only after every chunk has finished, so a worker that has claimed a chunk
  // reads them unchanged. A worker that wakes after the loop ended finds `claim` moved on and
  // calls nothing: the caller never waits for a worker that the system has not scheduled.
  // The claim word and the count of finished chunks change with every chunk and have a cache
  // line each; sharing one with the loop's fields would make every worker fetch those again from
  // another core for every chunk. `generation` (bumped for every loop and for shutdown; workers
  // sleep on it) shares the fields' line, so a worker that sees a new loop has its fields too.
  alignas(64) std::atomic<std::uint32_t> generation{0};
  std::atomic<bool> stopping{false};
  std::atomic<const std::function<void(std::int64_t, std::int64_t)>*> body{nullptr};
  std::atomic<std::int64_t> count{0};
  std::atomic<std::int64_t> chunkSize{0};
  std::atomic<std::int64_t> chunkCount{0};
  // (loop number << 32) | next unclaimed chunk.
  alignas(64) std::atomic<std::uint64_t> claim{0};
  alignas(64) std::atomic<std::int64_t> chunksDone{0};
  alignas(64) std::exception_ptr error;  // first exception of the current loop
  std::mutex errorMutex;

  // Runs chunks of loop `loop` until none is left or the loop is over.
  void runChunks(std::uint32_t loop) {
    const bool wasInside = t_insideLoop;
    t_insideLoop = true;
    std::uint64_t current = claim.load(std::memory_order_acquire);
    for (;;) {
      if (static_cast<std::uint32_t>(current >> 32) != loop) break;
      // Acquire pairs with the caller's release stores: a field seen with a newer loop's value
      // makes that loop's closing of the claim word visible, so the compare-and-swap below fails.
      const auto* loopBody = body.load(std::memory_order_acquire);
      const std::int64_t loopCount = count.load(std::memory_order_acquire);
      const std::int64_t size = chunkSize.load(std::memory_order_acquire);
      const std::int64_t chunks = chunkCount.load(std::memory_order_acquire);
      const auto chunk = static_cast<std::int64_t>(current & 0xFFFF'FFFFu);
      if (chunk >= chunks) break;
      // Success proves the loop was still `loop`, so the fields read above are its own.
      if (!claim.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel, std::memory_order_acquire))
        continue;
      const std::int64_t begin = chunk * size;
      try {
        (*loopBody)(begin, std::min(loopCount, begin + size));
      } catch (...) {
        std::lock_guard lock(errorMutex);
        if (!error) error = std::current_exception();
      }
      chunksDone.fetch_add(1, std::memory_order_acq_rel);
      current = claim.load(std::memory_order_acquire);
    }
    t_insideLoop = wasInside;
  }

  void workerLoop() {
    std::uint32_t seen = 0;
    for (;;) {
      seen = awaitChange(generation, seen);
      if (stopping.load(std::memory_order_acquire)) return;
      runChunks(seen);
    }
  }

  // Spins, then sleeps, until `value` differs from `old`; returns the new value.
  static std::uint32_t awaitChange(std::atomic<std::uint32_t>& value, std::uint32_t old) {
    const auto spinUntil = std::chrono::steady_clock::now() + kSpinTime;
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        const std::uint32_t now = value.load(std::memory_order_acquire);
        if (now != old) return now;
        cpuRelax();
      }
      if (std::chrono::steady_clock::now() > spinUntil) break;
    }
    for (;;) {
      value.wait(old, std::memory_order_acquire);
      const std::uint32_t now = value.load(std::memory_order_acquire);
      if (now != old) return now;
    }
  }
};

ThreadPool::ThreadPool(int threads) : m_threadCount(std::max(1, threads)), m_shared(std::make_unique<Shared>()) {
  m_shared->workers.reserve(static_cast<std::size_t>(m_threadCount - 1));
  for (int i = 1; i < m_threadCount; ++i) m_shared->workers.emplace_back([shared = m_shared.get()] { shared->workerLoop(); });
}

ThreadPool::~ThreadPool() {
  m_shared->stopping.store(true, std::memory_order_release);
  m_shared->generation.fetch_add(1, std::memory_order_acq_rel);
  m_shared->generation.notify_all();
  for (std::thread& worker : m_shared->workers) worker.join();
}

void ThreadPool::parallelFor(std::int64_t count, const std::function<void(std::int64_t, std::int64_t)>& body) {
  if (count <= 0) return;
  if (m_threadCount == 1 || count == 1 || t_insideLoop) {
    body(0, count);
    return;
  }
  Shared& shared = *m_shared;
  std::lock_guard callLock(shared.callMutex);
  const std::int64_t wantedChunks = std::min(count, static_cast<std::int64_t>(m_threadCount) * kChunksPerThread);
  const std::int64_t chunkSize = (count + wantedChunks - 1) / wantedChunks;
  const std::int64_t chunkCount = (count + chunkSize - 1) / chunkSize;
  // Close the finished loop before its fields are rewritten. A worker may still hold that
  // loop's claim word; were it left open, the worker's compare-and-swap would succeed and pair
  // the old claim with the new fields, running a range twice and miscounting chunksDone.
  const std::uint64_t finished = shared.claim.load(std::memory_order_relaxed) & ~std::uint64_t{0xFFFF'FFFFu};
  shared.claim.store(finished | 0xFFFF'FFFFu, std::memory_order_relaxed);
  shared.body.store(&body, std::memory_order_release);
  shared.count.store(count, std::memory_order_release);
  shared.chunkSize.store(chunkSize, std::memory_order_release);
  shared.chunkCount.store(chunkCount, std::memory_order_release);
  shared.chunksDone.store(0, std::memory_order_relaxed);
  shared.error = nullptr;
  const std::uint32_t loop = shared.generation.load(std::memory_order_relaxed) + 1;
  shared.claim.store(static_cast<std::uint64_t>(loop) << 32, std::memory_order_release);
  shared.generation.store(loop, std::memory_order_release);
  shared.generation.notify_all();

  shared.runChunks(loop);
  // The remaining chunks are running on workers that claimed them; they finish soon.
  while (shared.chunksDone.load(std::memory_order_acquire) != chunkCount) cpuRelax();
  // Workers still looking for a chunk of this loop now see none left (or a later loop).
  if (shared.error) std::rethrow_exception(std::exchange(shared.error, nullptr));
}

}  // namespace mindloom::platform::inference
