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

// The sum of `values` in double, in eight lanes, so that the additions need not wait for one
// another and the compiler can keep them in vector registers.
double sumInDouble(std::span<const float> values) {
  constexpr std::size_t kLanes = 8;
  double lanes[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= values.size(); i += kLanes)
    for (std::size_t lane = 0; lane < kLanes; ++lane) lanes[lane] += values[i + lane];
  double sum = 0.0;
  for (; i < values.size(); ++i) sum += values[i];
  for (const double lane : lanes) sum += lane;
  return sum;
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
    // Drawn against the sum of the very weights walked: the float total of the exponentials is
    // off by a few parts in a million over a vocabulary, which let the walk pass every token or
    // never reach the last ones.
    const double sum = sumInDouble(m_weights);
    const double target = uniform() * sum;
    double cumulative = 0.0;
    std::size_t lastWeighted = 0;
    for (std::size_t i = 0; i < m_weights.size(); ++i) {
      if (m_weights[i] == 0.0f) continue;
      cumulative += m_weights[i];
      lastWeighted = i;
      if (target < cumulative) return static_cast<std::int32_t>(i);
    }
    return static_cast<std::int32_t>(lastWeighted);  // rounding left the target at the very end
  }

  // A token below (1 - topP) / (n - 1) of the mass cannot be in the nucleus: all such tokens
  // together hold less than 1 - topP. Dropping them first spares sorting the whole vocabulary.
  const double cutoff = logits.size() > 1 ? (1.0 - m_topP) / static_cast<double>(logits.size() - 1) : 0.0;
  // Compared as weights, before dividing by the total; rounded down, so no candidate is lost.
  const float cutoffWeight = std::nextafter(static_cast<float>(cutoff * total), 0.0f);
  std::vector<Candidate>& candidates = m_candidates;
  candidates.clear();
  for (std::size_t i = 0; i < m_weights.size(); ++i)
    if (m_weights[i] >= cutoffWeight)
      candidates.push_back({static_cast<std::int32_t>(i), m_weights[i] / total});
  if (candidates.empty()) return argmax(logits);  // a top-p below 1 / n: the most likely token alone

  // The nucleus is usually a few tokens of thousands of candidates: only the most likely are
  // put in order, twice as many each time they turn out too few.
  const auto moreLikely = [](const Candidate& a, const Candidate& b) {
    return a.probability != b.probability ? a.probability > b.probability : a.token < b.token;
  };
  double kept = 0.0;
  std::size_t count = 0, sorted = 0;
  for (std::size_t wanted = std::min<std::size_t>(64, candidates.size());
       kept < m_topP && count < candidates.size(); wanted = std::min(2 * wanted, candidates.size())) {
    if (sorted < wanted) {
      std::partial_sort(candidates.begin() + static_cast<std::ptrdiff_t>(sorted),
                        candidates.begin() + static_cast<std::ptrdiff_t>(wanted), candidates.end(),
                        moreLikely);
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
