#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace mindloom::platform::inference {

// Picks the next token from a model's logits. Temperature 0 takes the most likely token
// (the lowest id among equals); otherwise the logits are divided by the temperature, turned
// into probabilities, cut to the nucleus (the most likely tokens whose probabilities together
// first reach topP) and one token is drawn from it.
// The same seed gives the same tokens for the same logits. Not thread-safe.
class Sampler {
 public:
  // A temperature below 0 is taken as 0; a topP outside (0, 1) keeps every token.
  Sampler(float temperature, float topP, std::uint64_t seed);

  // `logits` holds at least one value.
  std::int32_t sample(std::span<const float> logits);

 private:
  // A uniform value in [0, 1) from the top 53 bits, so that draws do not depend on the
  // standard library's distribution code.
  double uniform();

  const float m_temperature;
  const float m_topP;
  std::mt19937_64 m_random;
  // Scratch of sample(), reused from one call to the next.
  struct Candidate {
    std::int32_t token;
    double probability;
  };
  std::vector<float> m_weights;
  std::vector<Candidate> m_candidates;
};

}  // namespace mindloom::platform::inference
