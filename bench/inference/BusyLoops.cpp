#include "bench/inference/BusyLoops.h"

namespace mindloom::bench {

BusyLoops::BusyLoops(int count) {
  m_threads.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    m_threads.emplace_back([this] {
      // No pause instruction: a program busy with its own work hands nothing back to the core.
      while (!m_stop.load(std::memory_order_relaxed)) {
      }
    });
}

BusyLoops::~BusyLoops() {
  m_stop.store(true, std::memory_order_relaxed);
  for (std::thread& thread : m_threads) thread.join();
}

}  // namespace mindloom::bench
