/*
 * Tests the validation and defaults of SemblantConfig, its SearchOptions and MemoryStrategy, the
 * standalone SearchOptions, and the messages SemblantError produces. Rejection cases are
 * table-driven, and each expects the exact "Invalid input: " message for the first bad value.
 * Acceptance cases show which boundary values pass and how the database name is trimmed. Other
 * cases pin the hybrid-weight clamping, the default values and the equality of strategies.
 */
#include "vectorstore/SemblantConfig.h"

#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "vectorstore/SearchQuery.h"
#include "vectorstore/SemblantError.h"

namespace semblant {
namespace {

using Options = SemblantConfig::SearchOptions;
using Strategy = SemblantConfig::MemoryStrategy;
using ::testing::ThrowsMessage;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The hybrid weight is fixed at 0.5 so that each case varies only count, threshold, k1, b and the
// normalization factor.
Options options(std::int64_t numResults = 10, std::optional<float> threshold = std::nullopt, float k1 = 1.2f,
                float b = 0.75f, float factor = 10.0f) {
  return Options(numResults, threshold, 0.5f, k1, b, factor);
}

TEST(SemblantConfigTest, RejectsTheFirstBadValueWithItsMessage) {
  struct Case {
    const char* name;
    Options options;
    Strategy strategy;
    const char* message;
  };
  // Order matters: a bad name is reported before a bad count (see "kb/1" with count 0), and k1
  // before b. " .. " is trimmed to ".." before the dot check.
  const Case cases[] = {
      {"   \n ", options(), Strategy::automatic(), "Database name cannot be empty or whitespace"},
      {" .. ", options(), Strategy::automatic(), "Database name cannot be '.' or '..'"},
      {".", options(), Strategy::automatic(), "Database name cannot be '.' or '..'"},
      {"kb/1", options(0), Strategy::automatic(), "Database name cannot contain path separators"},
      {"kb\\1", options(), Strategy::automatic(), "Database name cannot contain path separators"},
      {"kb", options(0), Strategy::automatic(), "defaultNumResults must be greater than 0, got 0"},
      {"kb", options(-3), Strategy::automatic(), "defaultNumResults must be greater than 0, got -3"},
      {"kb", options(10, 1.01f), Strategy::automatic(), "minThreshold must be between 0.0 and 1.0, got 1.01"},
      {"kb", options(10, kNaN), Strategy::automatic(), "minThreshold must be between 0.0 and 1.0, got nan"},
      {"kb", options(10, {}, 0.0f), Strategy::automatic(), "k1 must be greater than 0, got 0.0"},
      {"kb", options(10, {}, kNaN), Strategy::automatic(), "k1 must be greater than 0, got nan"},
      {"kb", options(10, {}, 0.0f, 2.0f), Strategy::automatic(), "k1 must be greater than 0, got 0.0"},
      {"kb", options(10, {}, 1.2f, 2.0f), Strategy::automatic(), "b must be between 0.0 and 1.0, got 2.0"},
      {"kb", options(10, {}, 1.2f, -0.5f), Strategy::automatic(), "b must be between 0.0 and 1.0, got -0.5"},
      {"kb", options(10, {}, 1.2f, 0.75f, 0.0f), Strategy::automatic(),
       "bm25NormalizationFactor must be positive, got 0.0"},
      {"kb", options(), Strategy::indexed(0, 0), "candidateMultiplier must be positive, got 0"},
      {"kb", options(), Strategy::automatic(10000, 4, 0, 0), "batchSize must be positive, got 0"},
      {"kb", options(), Strategy::automatic(10000, 4, 100, -2),
       "maxConcurrentBatches must be positive, got -2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The name, optional second argument, options and strategy are all validated inside the
    // constructor, which throws SemblantError.
    EXPECT_THAT([&] { SemblantConfig(c.name, std::nullopt, std::nullopt, c.options, c.strategy); },
                ThrowsMessage<SemblantError>(std::string("Invalid input: ") + c.message));
  }
}

TEST(SemblantConfigTest, AcceptsBoundaryValuesAndTrimsTheName) {
  struct Case {
    const char* name;
    Options options;
    Strategy strategy;
    const char* storedName;
  };
  // Threshold and b accept their inclusive bounds 0 and 1. Names made only of dots are allowed
  // unless they trim to "." or "..".
  const Case cases[] = {
      {"  docs \n", options(), Strategy::automatic(), "docs"},
      {"a.b", options(10, 0.0f), Strategy::automatic(0), "a.b"},
      {"...", options(10, 1.0f, 1.2f, 0.0f), Strategy::automatic(-1), "..."},
      {"kb", options(1, std::nullopt, 1.2f, 1.0f), Strategy::fullMemory(), "kb"},
      {"\u00a0kb\u2028", options(), Strategy::indexed(), "kb"},  // no-break space, line separator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A dimension of -5 is accepted and stored without checks.
    const SemblantConfig config(c.name, std::nullopt, -5, c.options, c.strategy);
    EXPECT_EQ(config.name(), c.storedName);
    EXPECT_EQ(config.dimension(), -5);  // the width is the facade's business
    EXPECT_EQ(config.memoryStrategy(), c.strategy);
  }
}

TEST(SemblantConfigTest, ClampsTheHybridWeight) {
  const struct {
    float given;
    float stored;
  } cases[] = {{2.0f, 1.0f}, {1.5f, 1.0f}, {-1.0f, 0.0f}, {-0.2f, 0.0f}, {kNaN, 1.0f}, {0.3f, 0.3f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // The constructor and the setter apply the same clamping.
    EXPECT_EQ(Options(10, std::nullopt, c.given).hybridWeight(), c.stored);
    SemblantConfig config("kb");
    config.searchOptions().setHybridWeight(c.given);
    EXPECT_EQ(config.searchOptions().hybridWeight(), c.stored);
  }
}

TEST(SemblantConfigTest, DefaultsAreTheDesignedValues) {
  const SemblantConfig config("kb");
  EXPECT_EQ(config.searchOptions(), Options(10, std::nullopt, 0.5f, 1.2f, 0.75f, 10.0f));
  EXPECT_EQ(config.memoryStrategy(), Strategy::automatic(10000, 4, 100, 4));
  // Equality compares every strategy parameter, so a difference in the last argument alone makes
  // two strategies unequal.
  EXPECT_NE(Strategy::automatic(), Strategy::automatic(10000, 4, 100, 3));
  // Strategies of different kinds stay unequal even when their parameters look alike.
  EXPECT_NE(Strategy::automatic(0, 4, 100, 4), Strategy::indexed(4, 100, 4));
}

TEST(SemblantErrorTest, DescribesEachCase) {
  const auto id = *Uuid::fromString("0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_STREQ(SemblantError::dimensionMismatch(384, 256).what(),
               "Vector dimension mismatch. Expected 384 but got 256.");
  EXPECT_STREQ(SemblantError::loadFailed("disk gone").what(), "Failed to load data: disk gone");
  EXPECT_STREQ(SemblantError::invalidInput("Cannot add empty array of documents").what(),
               "Invalid input: Cannot add empty array of documents");
  EXPECT_STREQ(SemblantError::documentNotFound(id).what(),
               "Document with ID '0F8FAD5B-D9CB-469F-A165-70867728950E' not found.");
}

TEST(SearchOptionsTest, ChecksCountAndThreshold) {
  const struct {
    std::int64_t numResults;
    std::optional<float> threshold;
    const char* message;  // empty: accepted
  } cases[] = {
      {0, std::nullopt, "numResults must be greater than 0, got 0"},
      {0, 7.0f, "numResults must be greater than 0, got 0"},
      {1, 1.5f, "threshold must be between 0.0 and 1.0, got 1.5"},
      {1, -0.1f, "threshold must be between 0.0 and 1.0, got -0.1"},
      {1, kNaN, "threshold must be between 0.0 and 1.0, got nan"},
      {1, 1e-5f - 1.0f, "threshold must be between 0.0 and 1.0, got -0.99999"},
      {1, 0.0f, ""},
      {1, 1.0f, ""},
      {1, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // An empty message string marks a case that must be accepted.
    if (*c.message) {
      EXPECT_THAT([&] { SearchOptions(c.numResults, c.threshold); },
                  ThrowsMessage<SemblantError>(std::string("Invalid input: ") + c.message));
    } else {
      EXPECT_NO_THROW(SearchOptions(c.numResults, c.threshold));
    }
  }
}

}  // namespace
}  // namespace semblant
