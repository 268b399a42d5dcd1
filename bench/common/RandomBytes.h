#pragma once

#include <cstdint>

namespace mindloom::bench {

// The random bits of the benchmarks' random weights, the same at every run.
class RandomBytes {
 public:
  std::uint64_t next() {  // xorshift64*: fast enough to fill gigabytes
    m_state ^= m_state >> 12;
    m_state ^= m_state << 25;
    m_state ^= m_state >> 27;
    return m_state * 0x2545F4914F6CDD1Dull;
  }

 private:
  std::uint64_t m_state = 0x9E3779B97F4A7C15ull;
};

}  // namespace mindloom::bench
