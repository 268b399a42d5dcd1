/*
 * Checks how a SemblantDocument goes to and from JSON and how a SearchQuery picks its case.
 * Encoding writes id, text, embedding and createdAt in that order, with the identifier in upper
 * case and the time as a number of seconds. Decoding needs all four keys under their exact names,
 * ignores extra keys, and throws a JSON exception on a missing, mistyped or out-of-range field.
 * Embeddings with non-finite components refuse to encode, and default-built documents get distinct
 * identifiers and the current time.
 */
#include "vectorstore/SemblantDocument.h"

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "vectorstore/SearchQuery.h"
#include "vectorstore/SemblantError.h"

namespace semblant {
namespace {

using nlohmann::json;

TEST(SemblantDocumentTest, CodesTheDesignedKeysInOrderAndReadsThemBack) {
  const auto id = *Uuid::fromString("0f8fad5b-d9cb-469f-a165-70867728950e");
  const Timestamp created =
      std::chrono::sys_days(std::chrono::year(2001) / 1 / 2) + std::chrono::milliseconds(500);
  const SemblantDocument document(id, "Café \"quoted\"", {0.1f, -0.25f, 1.0f}, created);
  nlohmann::ordered_json encoded = document;
  EXPECT_EQ(
      encoded.dump(),
      R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","text":"Café \"quoted\"","embedding":[0.1,-0.25,1.0],)"
      R"("createdAt":86400.5})");
  // The round trip goes through a plain json value, whose keys are not kept in order, so decoding
  // cannot depend on key order.
  EXPECT_EQ(json::parse(encoded.dump()).get<SemblantDocument>(), document);
}

TEST(SemblantDocumentTest, DecodingNeedsEveryKeyAndIgnoresOthers) {
  const json valid = json::parse(
      R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","text":"t","embedding":[],"createdAt":0,"extra":true})");
  const SemblantDocument decoded = valid.get<SemblantDocument>();
  EXPECT_EQ(decoded.id.toString(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_TRUE(decoded.embedding.empty());
  for (const char* broken : {"createdAt", "embedding", "id", "text"}) {
    SCOPED_TRACE(broken);
    json missing = valid;
    missing.erase(broken);
    EXPECT_THROW(missing.get<SemblantDocument>(), json::exception);
  }
  json stringEmbedding = valid;
  stringEmbedding["embedding"] = "0.1,0.2";
  EXPECT_THROW(stringEmbedding.get<SemblantDocument>(), json::exception);
  // Each is a plain number that must still fail the decode as a time rather than be turned into a
  // wrong Timestamp.
  for (const double createdAt : {77000000456.0, 1e300, -1e300}) {
    SCOPED_TRACE(createdAt);
    json farOff = valid;
    farOff["createdAt"] = createdAt;
    EXPECT_THROW(farOff.get<SemblantDocument>(), json::exception);
  }
  json wrongCase = valid;
  wrongCase.erase("id");
  // Key lookup is case-sensitive: "ID" does not count as "id", so the document still lacks its
  // identifier.
  wrongCase["ID"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_THROW(wrongCase.get<SemblantDocument>(), json::exception);
}

TEST(SemblantDocumentTest, RefusesToEncodeNonFiniteComponents) {
  const SemblantDocument document(std::nullopt, "t", {0.5f, std::numeric_limits<float>::infinity()});
  nlohmann::ordered_json encoded;
  EXPECT_THROW(encoded = document, SemblantError);
}

TEST(SemblantDocumentTest, FreshDocumentsGetNewIdentifiersAndTheCurrentTime) {
  const auto before = std::chrono::system_clock::now() - std::chrono::microseconds(1);
  const SemblantDocument first, second;
  EXPECT_NE(first.id, second.id);
  EXPECT_GE(first.createdAt, before);
  EXPECT_LE(first.createdAt, std::chrono::system_clock::now());
}

TEST(SearchQueryTest, LiteralsPickTheCase) {
  const SearchQuery text = "apple";
  const SearchQuery vector = {0.5f, 0.5f};
  EXPECT_TRUE(text.isText());
  EXPECT_EQ(text.text(), "apple");
  EXPECT_TRUE(vector.isVector());
  EXPECT_EQ(vector.vector(), (std::vector<float>{0.5f, 0.5f}));
}

}  // namespace
}  // namespace semblant
