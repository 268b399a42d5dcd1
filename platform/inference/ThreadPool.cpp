#include "platform/inference/ThreadPool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/inference/detail/WorkShare.h"

namespace mindloom::platform::inference {
namespace {

static_assert(ThreadPool::kMaxItems == detail::WorkShare::kMaxItems,
              "an items loop's count fits a share's word");

// Workers spin this long after a loop before they sleep, and the caller as long for the last
// ranges of a loop. It covers the gap between two matrix products of one token (attention,
// norms) so decoding never waits for a wake-up, and is short enough that an idle pool, or
// OpenBLAS running its own threads, is not slowed by the spinning.
constexpr auto kSpinTime = std::chrono::microseconds(300);
// Past this much of a spin, a waiting thread offers its core to any other thread waiting for it
// each time it looks again. On a machine in use, a pool thread that spins on keeps the core from
// the program beside it, and the system then takes a core from a thread in the middle of its
// range instead, which holds every other thread of the loop until it is given back: decoding
// beside two busy programs ran at 0.6 of the speed it reached once the waiting threads yielded.
// On a quiet machine a yield returns at once.
constexpr auto kSpinAloneTime = std::chrono::microseconds(5);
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

// Spins until done() holds, for kSpinTime at most; returns whether it does.
template <typename Done>
bool spinUntil(const Done& done) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      cpuRelax();
    }
    const auto spun = std::chrono::steady_clock::now() - start;
    if (spun > kSpinTime) return false;
    if (spun > kSpinAloneTime) sched_yield();
  }
}

// Chunks a thread has finished over the pool's life, written by that thread alone.
struct alignas(64) FinishedCount {
  std::atomic<std::uint64_t> chunks{0};
};

}  // namespace

struct ThreadPool::Shared {
  explicit Shared(int threadCount) : shares(static_cast<std::size_t>(threadCount)), finished(shares.size()) {}

  std::mutex callMutex;  // one loop at a time
  std::vector<std::thread> workers;

  // The current loop. The caller writes these before it publishes the loop in `generation`,
  // and rewrites them only after every chunk has finished, so a thread that has taken a chunk
  // reads them unchanged. A worker that wakes after the loop ended finds every share empty or
  // tagged with a later loop and calls nothing: the caller never waits for a worker that the
  // system has not scheduled.
  alignas(64) std::atomic<std::uint32_t> generation{0};
  std::atomic<bool> stopping{false};
  std::atomic<int> sleepers{0};            // workers asleep on `generation`, or about to be
  std::atomic<std::int32_t> claim{1};      // chunks a thread takes from its own share at once
  std::atomic<const void*> body{nullptr};  // the current loop's LoopBody, word by word
  std::atomic<LoopBody::Call> bodyCall{nullptr};
  std::atomic<std::int64_t> count{0};
  std::atomic<std::int64_t> chunkSize{0};
  std::atomic<std::uint64_t> loopChunks{0};                // (loop << 32) | its number of chunks
  std::atomic<const PrefetchPlan*> prefetchPlan{nullptr};  // what waiting workers fetch
  std::vector<detail::WorkShare> shares;                   // one per thread; the caller's is the first
  std::vector<FinishedCount> finished;                     // one per thread; the caller's is the first
  // Written by the caller in every loop, so on a line of their own: beside the vectors above,
  // which every worker reads as it starts a loop, each write cost the workers a cache miss.
  alignas(64) std::exception_ptr error;  // first exception of the current loop
  std::uint64_t finishedBefore = 0;      // the sum of `finished` when the current loop began
  std::mutex errorMutex;
  // The caller, asleep until the last ranges of its loop end, or about to be; each worker that
  // finishes ranges while it is counts up `callerWakes` and wakes it to look.
  alignas(64) std::atomic<bool> callerAsleep{false};
  std::atomic<std::uint32_t> callerWakes{0};

  // Runs chunks of loop `loop`, as detail::workThrough deals them out. The caller passes the
  // chunks [0, claimed) it took from its own share before it published the loop, and wakes any
  // worker that went to sleep as it published once it has run them (publish).
  void runChunks(std::uint32_t loop, std::size_t self, std::int64_t claimed = 0) {
    // A share set up from a later loop's chunk count would be wrong; a worker that sees one
    // has nothing to do in `loop`. A share set up after `loop` ended, from its own count, is
    // one that had no chunks in it and still has none.
    const std::uint64_t chunks = loopChunks.load(std::memory_order_acquire);
    if (static_cast<std::uint32_t>(chunks >> 32) != loop) return;
    const auto chunkCount = static_cast<std::int64_t>(chunks & 0xFFFF'FFFFu);
    const bool wasInside = t_insideLoop;
    t_insideLoop = true;
    const std::size_t threads = shares.size();
    const auto front = [&](std::int64_t index) {
      return chunkCount * index / static_cast<std::int64_t>(threads);
    };
    std::uint64_t ran = 0;
    const auto run = [&](std::int64_t chunk, std::int64_t end) {
      // Taking a chunk of `loop` proves the loop is not over, so these are its own.
      const LoopBody loopBody(body.load(std::memory_order_relaxed), bodyCall.load(std::memory_order_relaxed));
      const std::int64_t size = chunkSize.load(std::memory_order_relaxed);
      try {
        loopBody(chunk * size, std::min(count.load(std::memory_order_relaxed), end * size));
      } catch (...) {
        std::lock_guard lock(errorMutex);
        if (!error) error = std::current_exception();
      }
      ran += static_cast<std::uint64_t>(end - chunk);
    };
    if (self == 0) {
      if (claimed > 0) run(0, claimed);
      wakeLateSleepers();
    }
    detail::workThrough(
        shares.data(), static_cast<std::int64_t>(threads), static_cast<std::int64_t>(self), loop,
        claim.load(std::memory_order_relaxed),
        [&](std::int64_t index) { return std::pair(front(index), front(index + 1)); }, run);
    // Counted once, as the caller polls these counters while the last chunks run.
    std::atomic<std::uint64_t>& done = finished[self].chunks;
    if (ran) done.store(done.load(std::memory_order_relaxed) + ran, std::memory_order_release);
    if (ran && self != 0) {
      // Against awaitFinished's store and load in the opposite order: either the caller sees
      // these chunks finished, or this sees it asleep and wakes it.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (callerAsleep.load(std::memory_order_relaxed)) {
        callerWakes.fetch_add(1, std::memory_order_release);
        callerWakes.notify_one();
      }
    }
    t_insideLoop = wasInside;
  }

  std::uint64_t finishedChunks() const {
    std::uint64_t total = 0;
    for (const FinishedCount& count : finished) total += count.chunks.load(std::memory_order_acquire);
    return total;
  }

  // Waits, as the caller, until `expected` chunks have finished over the pool's life. A worker
  // that still runs ranges of the loop has been held back, by the system or by a long range; the
  // caller then sleeps, so that its core goes to whoever can use it, that worker included.
  void awaitFinished(std::uint64_t expected) {
    const auto allFinished = [&] { return finishedChunks() == expected; };
    if (spinUntil(allFinished)) return;
    for (;;) {
      const std::uint32_t wakes = callerWakes.load(std::memory_order_acquire);
      callerAsleep.store(true, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (allFinished()) break;
      callerWakes.wait(wakes, std::memory_order_acquire);
    }
    callerAsleep.store(false, std::memory_order_relaxed);
  }

  // Starts loop `loop` (or shutdown). A wake-up is a system call, and std::atomic's notify makes
  // it whenever any thread of the process sleeps on an address that shares its entry of the
  // library's wait table (another model's idle pool, say), so the pool counts its own sleepers.
  // Workers that have slept since before are woken at once. One about to sleep as the loop is
  // published may be missed here; wakeLateSleepers, called after it, finds it.
  // The store is a plain one: a fence here would hold the caller until its stores of the loop
  // (and of the data the loop reads) had reached every core, a cache line's round trip that the
  // caller's first chunks cover instead.
  void publish(std::uint32_t loop) {
    generation.store(loop, std::memory_order_release);
    if (sleepers.load(std::memory_order_relaxed) > 0) generation.notify_all();
  }

  // The count and `generation` are written and read in opposite orders here, with a fence
  // between, and by a worker about to sleep, all sequentially consistent: either this sees the
  // sleeper and wakes it, or the worker sees the new value and does not sleep.
  void wakeLateSleepers() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_relaxed) > 0) generation.notify_all();
  }

  void workerLoop(std::size_t self) {
    std::uint32_t seen = 0;
    for (;;) {
      seen = awaitChange(seen);
      if (stopping.load(std::memory_order_acquire)) return;
      runChunks(seen, self);
      fetchWhileIdle(self, seen);
    }
  }

  // Fetches this worker's ranges of the prefetch plan into its cache, a few lines at a time,
  // until they are done or loop `loop` is no longer the last one.
  void fetchWhileIdle(std::size_t self, std::uint32_t loop) {
    constexpr std::size_t kLinesBetweenChecks = 16;
    const PrefetchPlan* plan = prefetchPlan.load(std::memory_order_acquire);
    if (!plan) return;
    for (const MemoryRange& range : plan->ranges(static_cast<int>(self))) {
      const auto* data = static_cast<const char*>(range.data);
      for (std::size_t offset = 0; offset < range.bytes; offset += 64 * kLinesBetweenChecks) {
        if (generation.load(std::memory_order_relaxed) != loop) return;
        for (std::size_t line = offset; line < std::min(range.bytes, offset + 64 * kLinesBetweenChecks);
             line += 64)
          __builtin_prefetch(data + line, 0, 2);  // into L2; the next loop moves it to L1 as it reads
      }
    }
  }

  // Spins, then sleeps, until `generation` differs from `old`; returns its new value.
  std::uint32_t awaitChange(std::uint32_t old) {
    std::uint32_t now = old;
    if (spinUntil([&] { return (now = generation.load(std::memory_order_acquire)) != old; })) return now;
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    now = generation.load(std::memory_order_seq_cst);
    while (now == old) {
      generation.wait(old, std::memory_order_seq_cst);
      now = generation.load(std::memory_order_seq_cst);
    }
    sleepers.fetch_sub(1, std::memory_order_relaxed);
    return now;
  }
};

int defaultThreadCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::max(1, static_cast<int>(cores) - 1);
}

ThreadPool::ThreadPool(int threads)
    : m_threadCount(std::max(1, threads)), m_shared(std::make_unique<Shared>(m_threadCount)) {
  m_shared->workers.reserve(static_cast<std::size_t>(m_threadCount - 1));
  for (int i = 1; i < m_threadCount; ++i)
    m_shared->workers.emplace_back(
        [shared = m_shared.get(), i] { shared->workerLoop(static_cast<std::size_t>(i)); });
}

ThreadPool::~ThreadPool() {
  m_shared->stopping.store(true, std::memory_order_release);
  m_shared->publish(m_shared->generation.load(std::memory_order_relaxed) + 1);
  m_shared->wakeLateSleepers();
  for (std::thread& worker : m_shared->workers) worker.join();
}

void ThreadPool::PrefetchPlan::add(int thread, MemoryRange range) {
  assert(thread >= 1 && static_cast<std::size_t>(thread) + 1 < m_firstRange.size() && "a worker of the pool");
  assert(m_firstRange[static_cast<std::size_t>(thread) + 1] == m_ranges.size() &&
         "threads in increasing order");
  m_ranges.push_back(range);
  for (std::size_t later = static_cast<std::size_t>(thread) + 1; later < m_firstRange.size(); ++later)
    ++m_firstRange[later];
}

std::span<const ThreadPool::MemoryRange> ThreadPool::PrefetchPlan::ranges(int thread) const {
  if (thread < 0 || static_cast<std::size_t>(thread) + 1 >= m_firstRange.size()) return {};
  const std::size_t first = m_firstRange[static_cast<std::size_t>(thread)];
  return std::span(m_ranges).subspan(first, m_firstRange[static_cast<std::size_t>(thread) + 1] - first);
}

void ThreadPool::setPrefetch(const PrefetchPlan* plan) {
  m_shared->prefetchPlan.store(plan, std::memory_order_release);
}

void ThreadPool::parallelFor(std::int64_t count, LoopBody body) {
  const std::int64_t wantedChunks =
      std::min({count, static_cast<std::int64_t>(m_threadCount) * kChunksPerThread, kMaxItems});
  run(count, wantedChunks > 0 ? (count + wantedChunks - 1) / wantedChunks : 1, 1, body);
}

void ThreadPool::parallelForItems(std::int64_t count, std::int64_t claim, LoopBody body) {
  // A share's word counts at most kMaxItems items; past it the shares would wrap and run items
  // twice or never, so a release build refuses too.
  if (count > kMaxItems)
    throw std::length_error("ThreadPool::parallelForItems: " + std::to_string(count) + " items, at most " +
                            std::to_string(kMaxItems));
  run(count, 1, std::clamp<std::int64_t>(claim, 1, kMaxItems), body);
}

void ThreadPool::run(std::int64_t count, std::int64_t chunkSize, std::int64_t claim, LoopBody body) {
  if (count <= 0) return;
  if (m_threadCount == 1 || count == 1 || t_insideLoop) {
    body(0, count);
    return;
  }
  Shared& shared = *m_shared;
  std::lock_guard callLock(shared.callMutex);
  const std::int64_t chunkCount = (count + chunkSize - 1) / chunkSize;
  shared.body.store(body.m_body, std::memory_order_relaxed);
  shared.bodyCall.store(body.m_call, std::memory_order_relaxed);
  shared.count.store(count, std::memory_order_relaxed);
  shared.chunkSize.store(chunkSize, std::memory_order_relaxed);
  shared.claim.store(static_cast<std::int32_t>(claim), std::memory_order_relaxed);
  shared.error = nullptr;
  const std::uint32_t loop = shared.generation.load(std::memory_order_relaxed) + 1;
  // The caller's first chunks are taken before the loop is published, so that it starts on them
  // while its stores travel to the workers. Its share of the loop before was used up before that
  // loop ended, and no worker can take from this one before it sees the loop.
  const std::int64_t ownBack = chunkCount / m_threadCount;
  const std::int64_t claimed = std::min(ownBack, claim);
  shared.shares.front().start(loop, claimed, ownBack);
  shared.loopChunks.store(std::uint64_t{loop} << 32 | static_cast<std::uint64_t>(chunkCount),
                          std::memory_order_release);
  shared.publish(loop);

  shared.runChunks(loop, 0, claimed);
  // The remaining chunks are running on workers that took them.
  const std::uint64_t expected = shared.finishedBefore + static_cast<std::uint64_t>(chunkCount);
  shared.awaitFinished(expected);
  shared.finishedBefore = expected;
  if (shared.error) std::rethrow_exception(std::exchange(shared.error, nullptr));
}

}  // namespace mindloom::platform::inference
