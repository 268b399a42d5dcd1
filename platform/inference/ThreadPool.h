#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace mindloom::platform::inference {

// cores - 1, at least 1: one core is left for the user interface.
int defaultThreadCount();

// A fixed set of threads that run the kernels' loops in parallel. A token of decoding calls
// parallelFor hundreds of times, so the workers spin briefly between calls before they sleep,
// and a call costs a few microseconds rather than a wake-up of every thread. Beside other busy
// programs, a waiting thread offers them its core as it spins, and a caller held up by a worker
// sleeps, so that the system takes cores from threads that wait rather than from those that work.
// Thread-safe: calls from different threads run one after another. A call made from inside a
// running loop body runs that nested loop on the calling thread.
class ThreadPool {
 public:
  // `threads` counts the calling thread, which takes part in every loop; threads - 1 workers
  // are started. Values below 1 are taken as 1.
  explicit ThreadPool(int threads = defaultThreadCount());
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  int threadCount() const { return m_threadCount; }

  // What a loop runs: a callable as body(begin, end), referred to rather than copied, so that
  // starting a loop neither allocates nor makes the workers follow a pointer more than the
  // callable itself; it must outlive the parallelFor call, as a lambda written in the call does.
  class LoopBody {
   public:
    template <typename Body>
    requires(std::invocable<const Body&, std::int64_t, std::int64_t> &&
             !std::same_as<std::remove_cvref_t<Body>, LoopBody>)
        LoopBody(const Body& body)  // implicit, so that a lambda is passed as it was to std::function
        : m_body(&body), m_call([](const void* object, std::int64_t begin, std::int64_t end) {
            (*static_cast<const Body*>(object))(begin, end);
          }) {}

    void operator()(std::int64_t begin, std::int64_t end) const { m_call(m_body, begin, end); }

   private:
    friend class ThreadPool;
    using Call = void (*)(const void* body, std::int64_t begin, std::int64_t end);
    LoopBody(const void* body, Call call) : m_body(body), m_call(call) {}
    const void* m_body;
    Call m_call;
  };

  // Calls body(begin, end) on disjoint ranges that together cover [0, count) exactly once,
  // spread over the pool's threads, and returns when all have finished. Nothing is called
  // when count <= 0. If a body throws, the remaining ranges still run and the first exception
  // is rethrown here.
  void parallelFor(std::int64_t count, LoopBody body);

  // Like parallelFor, for many small items, such as the row panels of a single token's matrix
  // product, that the threads claim `claim` at a time (at least 1) rather than in chunks. Thread
  // t (the caller is 0) starts on items [count * t / threads, count * (t + 1) / threads), which
  // is what the data it fetches ahead should be; a thread that runs out takes half of what is
  // left of another's. Throws std::length_error for more than kMaxItems items.
  static constexpr std::int64_t kMaxItems = 0xFFFF;
  void parallelForItems(std::int64_t count, std::int64_t claim, LoopBody body);

  // Memory that each worker fetches into its cache each time it has finished its part of a loop
  // and waits for the next one: the weights it will read in the next loop, so that loop starts
  // from the cache while the caller still works alone. Fetching stops as soon as a loop starts.
  // The memory need not stay valid: fetching never faults.
  struct MemoryRange {
    const void* data = nullptr;
    std::size_t bytes = 0;
  };
  // The ranges of each worker (1 .. threads - 1), built once and then only read: setting one is
  // a single store, so the caller, which sets one before each of a token's products, does not
  // write into lines the waiting workers are reading.
  class PrefetchPlan {
   public:
    PrefetchPlan() = default;
    explicit PrefetchPlan(int threads)
        : m_firstRange(static_cast<std::size_t>(std::max(threads, 1)) + 1, 0) {}
    // Appends to worker `thread`'s ranges; threads are added in increasing order.
    void add(int thread, MemoryRange range);
    std::span<const MemoryRange> ranges(int thread) const;

   private:
    std::vector<MemoryRange> m_ranges;      // thread after thread
    std::vector<std::size_t> m_firstRange;  // of each thread in m_ranges, and one past the last
  };
  // Has the workers fetch `plan` from now on, replacing the one before; nullptr fetches nothing.
  // The plan is read where it is, not copied: a worker the system delays may still read one
  // after it is replaced, so a plan must stay alive and unchanged until the pool is destroyed.
  void setPrefetch(const PrefetchPlan* plan);

 private:
  struct Shared;
  void run(std::int64_t count, std::int64_t chunkSize, std::int64_t claim, LoopBody body);

  const int m_threadCount;
  std::unique_ptr<Shared> m_shared;
};

}  // namespace mindloom::platform::inference
