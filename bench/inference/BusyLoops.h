#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace mindloom::bench {

// Threads that spin without pause for as long as the object lives, as other programs on a
// desktop keep cores busy: the runtime's threads then share those cores with them, and a thread
// the system takes away mid-loop shows as a slower token.
class BusyLoops {
 public:
  explicit BusyLoops(int count);
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;
  ~BusyLoops();

 private:
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

}  // namespace mindloom::bench
