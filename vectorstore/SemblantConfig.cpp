#include "vectorstore/SemblantConfig.h"

#include <algorithm>

#include "platform/base/UnicodeTrim.h"
#include "vectorstore/SemblantError.h"
#include "vectorstore/detail/FloatText.h"

namespace semblant {
namespace {

// min(weight, 1) with NaN taken as 1, then raised to 0.
float clampedWeight(float weight) {
  const float capped = weight < 1.0f ? weight : 1.0f;
  return 0.0f <= capped ? capped : 0.0f;
}

// True when lower <= value <= upper; NaN is never within.
bool within(float value, float lower, float upper) { return value >= lower && value <= upper; }

[[noreturn]] void reject(const std::string& message) { throw SemblantError::invalidInput(message); }

void validateStrategy(const SemblantConfig::MemoryStrategy& strategy) {
  if (strategy.kind() == SemblantConfig::MemoryStrategy::Kind::FullMemory) return;
  if (strategy.candidateMultiplier() < 1)
    reject("candidateMultiplier must be positive, got " + std::to_string(strategy.candidateMultiplier()));
  if (strategy.batchSize() < 1)
    reject("batchSize must be positive, got " + std::to_string(strategy.batchSize()));
  if (strategy.maxConcurrentBatches() < 1)
    reject("maxConcurrentBatches must be positive, got " + std::to_string(strategy.maxConcurrentBatches()));
}

}  // namespace

SemblantConfig::SearchOptions::SearchOptions(std::int64_t defaultNumResults,
                                             std::optional<float> minThreshold, float hybridWeight, float k1,
                                             float b, float bm25NormalizationFactor)
    : defaultNumResults(defaultNumResults),
      minThreshold(minThreshold),
      k1(k1),
      b(b),
      bm25NormalizationFactor(bm25NormalizationFactor),
      m_hybridWeight(clampedWeight(hybridWeight)) {}

void SemblantConfig::SearchOptions::setHybridWeight(float weight) { m_hybridWeight = clampedWeight(weight); }

SemblantConfig::MemoryStrategy SemblantConfig::MemoryStrategy::automatic(std::int64_t threshold,
                                                                         std::int64_t candidateMultiplier,
                                                                         std::int64_t batchSize,
                                                                         std::int64_t maxConcurrentBatches) {
  return MemoryStrategy(Kind::Automatic, threshold, candidateMultiplier, batchSize, maxConcurrentBatches);
}

SemblantConfig::MemoryStrategy SemblantConfig::MemoryStrategy::indexed(std::int64_t candidateMultiplier,
                                                                       std::int64_t batchSize,
                                                                       std::int64_t maxConcurrentBatches) {
  return MemoryStrategy(Kind::Indexed, 0, candidateMultiplier, batchSize, maxConcurrentBatches);
}

SemblantConfig::MemoryStrategy SemblantConfig::MemoryStrategy::fullMemory() {
  return MemoryStrategy(Kind::FullMemory, 0, 10, 100, 4);
}

SemblantConfig::SemblantConfig(const std::string& name, std::optional<std::filesystem::path> directoryURL,
                               std::optional<std::int64_t> dimension, SearchOptions searchOptions,
                               MemoryStrategy memoryStrategy)
    : m_name(
          std::string(mindloom::platform::trimmed(name, mindloom::platform::TrimSet::WhitespaceAndNewlines))),
      m_directoryURL(std::move(directoryURL)),
      m_dimension(dimension),
      m_memoryStrategy(memoryStrategy),
      m_searchOptions(searchOptions) {
  using detail::floatDescription;
  if (m_name.empty()) reject("Database name cannot be empty or whitespace");
  if (m_name == "." || m_name == "..") reject("Database name cannot be '.' or '..'");
  if (m_name.find_first_of("/\\") != std::string::npos)
    reject("Database name cannot contain path separators");
  const SearchOptions& options = m_searchOptions;
  if (options.defaultNumResults <= 0)
    reject("defaultNumResults must be greater than 0, got " + std::to_string(options.defaultNumResults));
  if (options.minThreshold && !within(*options.minThreshold, 0.0f, 1.0f))
    reject("minThreshold must be between 0.0 and 1.0, got " + floatDescription(*options.minThreshold));
  if (!(options.k1 > 0.0f)) reject("k1 must be greater than 0, got " + floatDescription(options.k1));
  if (!within(options.b, 0.0f, 1.0f))
    reject("b must be between 0.0 and 1.0, got " + floatDescription(options.b));
  if (!(options.bm25NormalizationFactor > 0.0f))
    reject("bm25NormalizationFactor must be positive, got " +
           floatDescription(options.bm25NormalizationFactor));
  validateStrategy(m_memoryStrategy);
}

}  // namespace semblant
