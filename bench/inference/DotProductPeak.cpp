#include "bench/inference/DotProductPeak.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/inference/kernels/KernelTable.h"

namespace mindloom::bench {
namespace {

// Enough independent accumulators to cover the instruction's latency at two issues a cycle,
// and few enough to stay in registers (32 vector registers with AVX-512, 16 without).
constexpr int kWideChains = 16;
constexpr int kNarrowChains = 12;
constexpr std::int64_t kRounds = 4'000'000;

// The chains' sums only keep the compiler from dropping them; how they are added is no matter.
template <typename Vector>
std::int64_t sumOfLanes(const Vector& vector) {
  std::int32_t lanes[sizeof(Vector) / 4];
  std::memcpy(lanes, &vector, sizeof lanes);
  std::int64_t sum = 0;
  for (const std::int32_t lane : lanes) sum += lane;
  return sum;
}

__attribute__((target("avx512f,avx512vnni"))) std::int64_t runWideChains(std::int64_t rounds) {
  const __m512i a = _mm512_set1_epi8(3), b = _mm512_set1_epi8(-5);
  __m512i sums[kWideChains];
  for (__m512i& sum : sums) sum = _mm512_setzero_si512();
  for (std::int64_t round = 0; round < rounds; ++round)
#pragma GCC unroll 16  // so that the sums live in registers, not in memory
    for (__m512i& sum : sums) sum = _mm512_dpbusd_epi32(sum, a, b);
  __m512i total = sums[0];
  for (int chain = 1; chain < kWideChains; ++chain) total = _mm512_add_epi32(total, sums[chain]);
  return sumOfLanes(total);
}

__attribute__((target("avx2,avxvnni"))) std::int64_t runNarrowChains(std::int64_t rounds) {
  const __m256i a = _mm256_set1_epi8(3), b = _mm256_set1_epi8(-5);
  __m256i sums[kNarrowChains];
  for (__m256i& sum : sums) sum = _mm256_setzero_si256();
  for (std::int64_t round = 0; round < rounds; ++round)
#pragma GCC unroll 16
    for (__m256i& sum : sums) sum = _mm256_dpbusd_avx_epi32(sum, a, b);
  __m256i total = sums[0];
  for (int chain = 1; chain < kNarrowChains; ++chain) total = _mm256_add_epi32(total, sums[chain]);
  return sumOfLanes(total);
}

// Runs `chains(kRounds)` on every thread at once, started together; the seconds of the slowest.
double secondsOnThreads(int threads, std::int64_t (*chains)(std::int64_t)) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<std::int64_t> sink{0};
  std::vector<std::thread> workers;
  workers.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      sink.fetch_add(chains(kRounds), std::memory_order_relaxed);
    });
  while (ready.load() < threads) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go.store(true);
  for (std::thread& worker : workers) worker.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::optional<DotProductPeak> measureDotProductPeak(int threads) {
  threads = std::max(1, threads);
  // The kernels' own checks, so that the peak is measured with the instruction they run on.
  const bool wide = platform::inference::kernels::cpuHasAvx512();
  if (!wide && !platform::inference::kernels::cpuHasAvxVnni()) return std::nullopt;
  const auto chains = wide ? runWideChains : runNarrowChains;
  const double opsPerRound = 2.0 * (wide ? kWideChains * 64 : kNarrowChains * 32);
  chains(kRounds / 10);  // brings the vector units up to their clock
  double best = 0.0;
  for (int repeat = 0; repeat < 3; ++repeat)
    best = std::max(best, threads * kRounds * opsPerRound / secondsOnThreads(threads, chains) / 1e9);
  return DotProductPeak{wide ? "vpdpbusd zmm" : "vpdpbusd ymm", best};
}

}  // namespace mindloom::bench
