#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vectorstore/SemblantTypes.h"

namespace semblant {

// One stored document. The facade stores the embedding normalised to unit length; the record
// itself neither checks nor normalises it.
struct SemblantDocument {
  // No identifier: a new random one. No creation time: now (to the microsecond, the
  // resolution a stored time keeps).
  explicit SemblantDocument(std::optional<Uuid> id = std::nullopt, std::string text = {},
                            std::vector<float> embedding = {},
                            std::optional<Timestamp> createdAt = std::nullopt);

  Uuid id;
  std::string text;
  std::vector<float> embedding;
  Timestamp createdAt;  // when first added; kept across updates

  friend bool operator==(const SemblantDocument&, const SemblantDocument&) = default;
};

// A stored document as the lists that hold it share it: a list of them copies no texts.
using SharedDocument = std::shared_ptr<const SemblantDocument>;
using DocumentSnapshot = std::vector<SharedDocument>;

// The JSON object {"id", "text", "embedding", "createdAt"}, keys in this order: the identifier
// as upper-case text, the vector as numbers, the time as seconds since 2001-01-01 UTC.
// Throws SemblantError::invalidInput for a non-finite component, which JSON has no form for.
void to_json(nlohmann::ordered_json& json, const SemblantDocument& document);
// Requires all four keys with the right types and ignores any other key; throws
// nlohmann::json::exception (the platform's JsonDecodingError) otherwise.
void from_json(const nlohmann::json& json, SemblantDocument& document);

// A scored match. The score is the engine's: cosine similarity, raw BM25 score or the
// hybrid fusion.
struct SemblantSearchResult {
  Uuid id;
  std::string text;
  float score = 0.0f;
  Timestamp createdAt;

  friend bool operator==(const SemblantSearchResult&, const SemblantSearchResult&) = default;
};

}  // namespace semblant
