#include "platform/inference/Sampler.h"

#include <algorithm>
#include <cassert>
#include <cmath>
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

}  // namespace

Sampler::Sampler(float temperature, float topP, std::uint64_t seed)
    : m_temperature(std::max(temperature, 0.0f)), m_topP(topP), m_random(seed) {}

double Sampler::uniform() { return static_cast<double>(m_random() >> 11) * 0x1.0p-53; }

std::int32_t Sampler::sample(std::span<const float> logits) {
  assert(!logits.empty() && "a model always has a vocabulary");
  if (m_temperature == 0.0f) return argmax(logits);

  // The scratch is kept from one token to the next: buffers the size of a vocabulary come as
  // fresh pages each time they are allocated, and faulting them in took milliseconds a draw.
  const float largest = maximum(logits);
  m_weights.resize(logits.size());
  for (std::size_t i = 0; i < logits.size(); ++i) m_weights[i] = (logits[i] - largest) / m_temperature;
  const double total = expShiftedAndSum(m_weights, 0.0f);
  if (!(total > 0.0 && std::isfinite(total))) return argmax(logits);  // NaN or infinite logits

  const bool nucleus = m_topP > 0.0f && m_topP < 1.0f;
  if (!nucleus) {  // every token: one pass over the weights, in id order
    const double target = uniform() * total;
    double cumulative = 0.0;
    std::size_t drawn = 0;
    for (; drawn + 1 < m_weights.size(); ++drawn) {
      cumulative += m_weights[drawn];
      if (target < cumulative) break;
    }
    return static_cast<std::int32_t>(drawn);  // or the last token, where rounding left the target
  }

  // A token below (1 - topP) / (n - 1) of the mass cannot be in the nucleus: all such tokens
  // together hold less than 1 - topP. Dropping them first spares sorting the whole vocabulary.
  const double cutoff = logits.size() > 1 ? (1.0 - m_topP) / static_cast<double>(logits.size() - 1) : 0.0;
  // Compared as weights, before dividing by the total; rounded down, so no candidate is lost.
  const float cutoffWeight = std::nextafter(static_cast<float>(cutoff * total), 0.0f);
  std::vector<Candidate>& candidates = m_candidates;
  candidates.clear();
  for (std::size_t i = 0; i < m_weights.size(); ++i)
    if (m_weights[i] >= cutoffWeight) candidates.push_back({static_cast<std::int32_t>(i), m_weights[i] / total});
  if (candidates.empty()) return argmax(logits);

  // The nucleus is usually a few tokens of thousands of candidates: only the most likely are
  // put in order, twice as many each time they turn out too few.
  const auto moreLikely = [](const Candidate& a, const Candidate& b) {
    return a.probability != b.probability ? a.probability > b.probability : a.token < b.token;
  };
  double kept = 0.0;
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

  const double target = uniform() * kept;
  double cumulative = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    cumulative += candidates[i].probability;
    if (target < cumulative) return candidates[i].token;
  }
  return candidates[count - 1].token;  // rounding left the target at the very end
}

}  // namespace mindloom::platform::inference
