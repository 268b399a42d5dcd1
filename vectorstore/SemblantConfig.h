#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace semblant {

// The configuration a vector store is opened with: its name and folder, the embedding width,
// how vector search holds the vectors, and the search and BM25 tuning values.
// The constructor is the only place these values are validated, so a configuration that exists
// is valid (only searchOptions can change later, unchecked except for the clamped hybrid weight).
// A plain value: copy it freely between threads.
class SemblantConfig {
 public:
  // Defaults of a search and the keyword-scoring constants.
  class SearchOptions {
   public:
    // Validates nothing; only the hybrid weight is clamped into 0...1 (NaN becomes 1).
    explicit SearchOptions(std::int64_t defaultNumResults = 10,
                           std::optional<float> minThreshold = std::nullopt, float hybridWeight = 0.5f,
                           float k1 = 1.2f, float b = 0.75f, float bm25NormalizationFactor = 10.0f);

    std::int64_t defaultNumResults;     // results of a search that names no count
    std::optional<float> minThreshold;  // lowest score of a search that names no threshold
    float k1;                           // BM25 term-frequency saturation
    float b;                            // BM25 document-length normalisation
    float bm25NormalizationFactor;      // divides BM25 scores into 0...1 for hybrid fusion

    // Weight of the vector score in hybrid fusion; the keyword score gets 1 - weight.
    float hybridWeight() const { return m_hybridWeight; }
    void setHybridWeight(float weight);  // stores the clamped value: 2 -> 1, -1 -> 0, NaN -> 1

    friend bool operator==(const SearchOptions&, const SearchOptions&) = default;

   private:
    float m_hybridWeight;
  };

  // How vector search holds and scans the stored vectors (see VectorSearchEngine).
  class MemoryStrategy {
   public:
    enum class Kind { Automatic, Indexed, FullMemory };

    static constexpr std::int64_t kDefaultThreshold = 10000;
    static constexpr std::int64_t kDefaultCandidateMultiplier = 4;
    static constexpr std::int64_t kDefaultBatchSize = 100;
    static constexpr std::int64_t kDefaultMaxConcurrentBatches = 4;

    // Candidate search from `threshold` stored documents on, when the storage is indexed.
    static MemoryStrategy automatic(std::int64_t threshold = kDefaultThreshold,
                                    std::int64_t candidateMultiplier = kDefaultCandidateMultiplier,
                                    std::int64_t batchSize = kDefaultBatchSize,
                                    std::int64_t maxConcurrentBatches = kDefaultMaxConcurrentBatches);
    // Candidate search whenever the storage is indexed; the keyword index is unloaded after
    // every search.
    static MemoryStrategy indexed(std::int64_t candidateMultiplier = kDefaultCandidateMultiplier,
                                  std::int64_t batchSize = kDefaultBatchSize,
                                  std::int64_t maxConcurrentBatches = kDefaultMaxConcurrentBatches);
    // Always the exhaustive scan.
    static MemoryStrategy fullMemory();

    Kind kind() const { return m_kind; }
    // Meaningful for automatic only (0 otherwise).
    std::int64_t threshold() const { return m_threshold; }
    // For fullMemory these read 10, 100 and 4, the values its candidate routines would use.
    std::int64_t candidateMultiplier() const { return m_candidateMultiplier; }
    std::int64_t batchSize() const { return m_batchSize; }
    std::int64_t maxConcurrentBatches() const { return m_maxConcurrentBatches; }

    // Equal when the same kind with the same associated values.
    friend bool operator==(const MemoryStrategy&, const MemoryStrategy&) = default;

   private:
    MemoryStrategy(Kind kind, std::int64_t threshold, std::int64_t candidateMultiplier,
                   std::int64_t batchSize, std::int64_t maxConcurrentBatches)
        : m_kind(kind),
          m_threshold(threshold),
          m_candidateMultiplier(candidateMultiplier),
          m_batchSize(batchSize),
          m_maxConcurrentBatches(maxConcurrentBatches) {}

    Kind m_kind;
    std::int64_t m_threshold;
    std::int64_t m_candidateMultiplier;
    std::int64_t m_batchSize;
    std::int64_t m_maxConcurrentBatches;
  };

  // Stores the name trimmed of whitespace and newlines and the other values unchanged.
  // Throws SemblantError::invalidInput for the first failing check, in this order: empty name,
  // "." or "..", a path separator, then defaultNumResults, minThreshold, k1, b,
  // bm25NormalizationFactor, and the strategy's candidateMultiplier, batchSize and
  // maxConcurrentBatches. The dimension, the folder, the hybrid weight and automatic's
  // threshold are not checked.
  SemblantConfig(const std::string& name, std::optional<std::filesystem::path> directoryURL = std::nullopt,
                 std::optional<std::int64_t> dimension = std::nullopt,
                 SearchOptions searchOptions = SearchOptions(),
                 MemoryStrategy memoryStrategy = MemoryStrategy::automatic());

  // The last component of the store's folder.
  const std::string& name() const { return m_name; }
  // The parent of the store's folder; none means the default location.
  const std::optional<std::filesystem::path>& directoryURL() const { return m_directoryURL; }
  // The width of every vector; none means the embedder's width is taken when the store opens.
  std::optional<std::int64_t> dimension() const { return m_dimension; }
  const MemoryStrategy& memoryStrategy() const { return m_memoryStrategy; }
  const SearchOptions& searchOptions() const { return m_searchOptions; }
  SearchOptions& searchOptions() { return m_searchOptions; }
  void setSearchOptions(SearchOptions options) { m_searchOptions = options; }

 private:
  std::string m_name;
  std::optional<std::filesystem::path> m_directoryURL;
  std::optional<std::int64_t> m_dimension;
  MemoryStrategy m_memoryStrategy;
  SearchOptions m_searchOptions;
};

}  // namespace semblant
