#include "platform/inference/Sampler.h"

#include <gmock/gmock.h>

#include <cmath>
#include <vector>

namespace mindloom::platform::inference {
namespace {

std::vector<float> logitsOf(const std::vector<double>& probabilities) {
  std::vector<float> logits;
  for (const double p : probabilities) logits.push_back(static_cast<float>(std::log(p)));
  return logits;
}

std::vector<double> frequencies(Sampler& sampler, const std::vector<float>& logits, int draws) {
  std::vector<double> counts(logits.size(), 0.0);
  for (int i = 0; i < draws; ++i) counts[static_cast<std::size_t>(sampler.sample(logits))] += 1.0 / draws;
  return counts;
}

TEST(SamplerTest, DrawsFromTheTemperedNucleus) {
  struct Case {
    const char* name;
    std::vector<double> probabilities;
    float temperature;
    float topP;
    std::vector<double> expected;  // worked out by hand from the definition
  };
  const Case cases[] = {
      {"temperature 0 takes the most likely", {0.2, 0.5, 0.3}, 0.0f, 0.9f, {0, 1, 0}},
      {"temperature 0 takes the lowest id among equals", {0.4, 0.2, 0.4}, 0.0f, 1.0f, {1, 0, 0}},
      {"temperature 1 and top-p 1 keep the distribution", {0.5, 0.3, 0.2}, 1.0f, 1.0f, {0.5, 0.3, 0.2}},
      {"top-p keeps the fewest tokens that reach it", {0.5, 0.3, 0.2}, 1.0f, 0.75f, {0.625, 0.375, 0}},
      {"top-p below the top token keeps only it", {0.2, 0.5, 0.3}, 1.0f, 0.1f, {0, 1, 0}},
      // p^(1/2) normalised: sqrt(.5), sqrt(.3), sqrt(.2) over their sum
      {"temperature 2 flattens", {0.5, 0.3, 0.2}, 2.0f, 1.0f, {0.4154, 0.3218, 0.2628}},
      // p^2 normalised: .658, .237, .105; the first two reach top-p 0.85
      {"temperature before top-p", {0.5, 0.3, 0.2}, 0.5f, 0.85f, {0.7353, 0.2647, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sampler sampler(c.temperature, c.topP, 7);
    const std::vector<double> observed = frequencies(sampler, logitsOf(c.probabilities), 40000);
    for (std::size_t i = 0; i < observed.size(); ++i)
      EXPECT_NEAR(observed[i], c.expected[i], 0.01) << "token " << i;
  }
}

// Vocabulary sizes around the scan's blocks of 16, with the largest logit at either end, in the
// tail past the last block, and tied further on.
TEST(SamplerTest, GreedyTakesTheFirstLargestLogitOfAnyVocabulary) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> largest;  // where the largest value sits
    std::int32_t expected;
  };
  const Case cases[] = {
      {1, {0}, 0},
      {15, {14}, 14},
      {16, {0}, 0},
      {17, {16}, 16},
      {33, {32, 5}, 5},
      {1000, {999}, 999},
      {1000, {600, 17}, 17},
      {151936, {151935}, 151935},
      {151936, {70000, 151930}, 70000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << ", expected " << c.expected);
    std::vector<float> logits(c.size);
    for (std::size_t i = 0; i < c.size; ++i) logits[i] = std::sin(0.37f * static_cast<float>(i)) * 10.0f;
    for (const std::size_t at : c.largest) logits[at] = 11.0f;
    Sampler sampler(0.0f, 1.0f, 3);
    EXPECT_EQ(sampler.sample(logits), c.expected);
  }
}

// A flat distribution puts hundreds of tokens in the nucleus, more than are first put in order.
TEST(SamplerTest, AWideNucleusIsDrawnFromWhole) {
  std::vector<double> probabilities;
  for (int i = 0; i < 1000; ++i) probabilities.push_back(std::exp(-0.001 * i));
  double total = 0.0;
  for (const double p : probabilities) total += p;
  std::size_t nucleus = 0;
  for (double mass = 0.0; mass < 0.9; ++nucleus) mass += probabilities[nucleus] / total;
  ASSERT_GT(nucleus, 600u);

  Sampler sampler(1.0f, 0.9f, 11);
  const std::vector<double> observed = frequencies(sampler, logitsOf(probabilities), 40000);
  std::size_t last = 0;
  for (std::size_t i = 0; i < observed.size(); ++i)
    if (observed[i] > 0.0) last = i;
  EXPECT_LT(last, nucleus) << "drew a token outside the nucleus";
  EXPECT_GE(last, nucleus - 20) << "never drew from the end of the nucleus";
}

// A sampler keeps its buffers from one draw to the next; a smaller vocabulary after a larger one
// must see none of the larger one's weights or candidates.
TEST(SamplerTest, ADrawSeesOnlyItsOwnLogits) {
  std::vector<double> wide(1000, 1.0);
  wide[900] = 1e6;  // would win every draw if its weight were left behind
  for (const float topP : {1.0f, 0.75f}) {
    SCOPED_TRACE(topP);
    Sampler sampler(1.0f, topP, 5);
    ASSERT_EQ(sampler.sample(logitsOf(wide)), 900);
    const std::vector<double> observed = frequencies(sampler, logitsOf({0.5, 0.2, 0.3}), 40000);
    const std::vector<double> expected =
        topP < 1.0f ? std::vector<double>{0.625, 0, 0.375} : std::vector<double>{0.5, 0.2, 0.3};
    for (std::size_t i = 0; i < observed.size(); ++i)
      EXPECT_NEAR(observed[i], expected[i], 0.01) << "token " << i;
  }
}

TEST(SamplerTest, TheSameSeedGivesTheSameTokens) {
  const std::vector<float> logits = logitsOf({0.1, 0.2, 0.3, 0.25, 0.15});
  Sampler first(0.8f, 0.95f, 42);
  Sampler second(0.8f, 0.95f, 42);
  Sampler other(0.8f, 0.95f, 43);
  std::vector<std::int32_t> a, b, c;
  for (int i = 0; i < 64; ++i) {
    a.push_back(first.sample(logits));
    b.push_back(second.sample(logits));
    c.push_back(other.sample(logits));
  }
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

}  // namespace
}  // namespace mindloom::platform::inference
