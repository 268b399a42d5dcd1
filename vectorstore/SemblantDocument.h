#pragma once

#include <iosfwd>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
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

// A search result's text: either shared with the stored document it was found in, so that a
// hit on a large document copies none of its text, or a text of its own. It reads as a const
// std::string; the shared document stays alive as long as the text does.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text);  // NOLINT(google-explicit-constructor): a text of its own
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  // The text of a stored document, shared with it.
  explicit SharedText(SharedDocument document);

  const std::string& str() const;
  operator const std::string&() const { return str(); }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return str(); }    // NOLINT(google-explicit-constructor)
  bool empty() const { return str().empty(); }
  std::size_t size() const { return str().size(); }
  const char* data() const { return str().data(); }
  // Whether this text is the stored document's own, not a copy of it.
  bool sharesWith(const SemblantDocument& document) const { return m_text.get() == &document.text; }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.str() == b.str(); }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& text);

 private:
  std::shared_ptr<const std::string> m_text;  // none: the empty text
};

// A scored match. The score is the engine's: cosine similarity, raw BM25 score or the
// hybrid fusion.
struct SemblantSearchResult {
  Uuid id;
  SharedText text;
  float score = 0.0f;
  Timestamp createdAt;

  friend bool operator==(const SemblantSearchResult&, const SemblantSearchResult&) = default;
};

}  // namespace semblant
