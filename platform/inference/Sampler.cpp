#include "platform/inference/Sampler.h"

#include <algorithm>
#include <cassert>
#include <vector>

#include "platform/inference/Kernels.h"

namespace mindloom::platform::inference {

namespace {

// The lowest id among the largest logits, so that greedy decoding is reproducible. A scan of a
// vocabulary by std::max_element took half a millisecond per token, an eighth of a small
// model's step.
std::int32_t argmax(std::span<const float> logits) {
  const auto at = std::find(logits.begin(), logits.end(), maximum(logits));
  return at == logits.end() ? 0 : static_cast<std::int32_t>(at - logits.begin());  // all NaN
}

struct Candidate {
  std::int32_t token;
  double probability;
};

}  // namespace

Sampler::Sampler(float temperature, float topP, std::uint64_t seed)
    : m_temperature(std::max(temperature, 0.0f)), m_topP(topP), m_random(seed) {}

double Sampler::uniform() { return static_cast<double>(m_random() >> 11) * 0x1.0p-53; }

std::int32_t Sampler::sample(std::span<const float> logits) {
  assert(!logits.empty() && "a model always has a vocabulary");
  if (m_temperature == 0.0f) return argmax(logits);

  const float largest = maximum(logits);
  std::vector<float> weights(logits.size());
  for (std::size_t i = 0; i < logits.size(); ++i) weights[i] = (logits[i] - largest) / m_temperature;
  const double total = expShiftedAndSum(weights, 0.0f);

  std::vector<Candidate> candidates;
  const bool nucleus = m_topP > 0.0f && m_topP < 1.0f;
  // A token below (1 - topP) / (n - 1) of the mass cannot be in the nucleus: all such tokens
  // together hold less than 1 - topP. Dropping them first spares sorting the whole vocabulary.
  const double cutoff = nucleus && logits.size() > 1 ? (1.0 - m_topP) / static_cast<double>(logits.size() - 1) : 0.0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const double probability = weights[i] / total;
    if (probability >= cutoff) candidates.push_back({static_cast<std::int32_t>(i), probability});
  }
  if (candidates.empty()) return argmax(logits);

  double kept = 0.0;
  if (nucleus) {
    // The nucleus is usually a few tokens of thousands of candidates: only the most likely are
    // put in order, twice as many each time they turn out too few.
    const auto moreLikely = [](const Candidate& a, const Candidate& b) {
      return a.probability != b.probability ? a.probability > b.probability : a.token < b.token;
    };
    std::size_t count = 0, sorted = 0;
    for (std::size_t wanted = std::min<std::size_t>(64, candidates.size()); kept < m_topP && count < candidates.size();
         wanted = std::min(2 * wanted, candidates.size())) {
      if (sorted < wanted) {
        std::partial_sort(candidates.begin() + static_cast<std::ptrdiff_t>(sorted),
                          candidates.begin() + static_cast<std::ptrdiff_t>(wanted), candidates.end(), moreLikely);
        sorted = wanted;
      }
      while (count < sorted && kept < m_topP) kept += candidates[count++].probability;
    }
    candidates.resize(count);
  } else {
    for (const Candidate& candidate : candidates) kept += candidate.probability;
  }

  const double target = uniform() * kept;
  double cumulative = 0.0;
  for (const Candidate& candidate : candidates) {
    cumulative += candidate.probability;
    if (target < cumulative) return candidate.token;
  }
  return candidates.back().token;  // rounding left the target at the very end
}

}  // namespace mindloom::platform::inference
