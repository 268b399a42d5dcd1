/*
 * Checks that NavigationMode equality needs both the same case and equal payloads, and that
 * std::hash agrees with it. A table of pairs drives the equality test in both orders, an
 * unordered_set of one mode per kind plus a duplicate checks that distinct modes keep distinct
 * hashes, and newChat must differ between calls.
 */
#include "app/NavigationMode.h"

#include <gmock/gmock.h>

#include <unordered_set>

namespace mindloom {
namespace {

// One fixed record with no description, which the tests copy and change one field at a time.
KnowledgeBaseMetadata knowledgeBase() {
  return {Uuid::fromString("6F9619FF-8B86-D011-B42D-00C04FC964FF").value(), "Papers",
          platform::timestampFromReferenceSeconds(700'000'000.5), std::nullopt, 768};
}

TEST(NavigationModeTest, EqualWhenTheSameCaseCarriesEqualPayloads) {
  const Uuid id = Uuid::random();
  const KnowledgeBaseMetadata base = knowledgeBase();
  // Copies the base record and applies a single edit, so each compared pair differs in exactly one
  // field.
  auto changed = [&](auto change) {
    KnowledgeBaseMetadata record = base;
    change(record);
    return NavigationMode{NavigationMode::KnowledgeBase{record}};
  };
  struct Case {
    const char* name;
    NavigationMode a;
    NavigationMode b;
    bool equal;
  };
  // A Chat and a ChatSession of one id must differ, so the case itself counts; an empty
  // description must differ from an absent one.
  const Case cases[] = {
      {"search and search", {NavigationMode::Search{}}, {NavigationMode::Search{}}, true},
      {"chats with one id", {NavigationMode::Chat{id}}, {NavigationMode::Chat{id}}, true},
      {"chats with two ids", {NavigationMode::Chat{id}}, NavigationMode::newChat(), false},
      {"new chat and stored chat of one id",
       {NavigationMode::Chat{id}},
       {NavigationMode::ChatSession{id}},
       false},
      {"stored chats with one id",
       {NavigationMode::ChatSession{id}},
       {NavigationMode::ChatSession{id}},
       true},
      {"one knowledge base record",
       {NavigationMode::KnowledgeBase{base}},
       {NavigationMode::KnowledgeBase{base}},
       true},
      {"renamed", {NavigationMode::KnowledgeBase{base}}, changed([](auto& r) { r.name = "Notes"; }), false},
      {"another creation date",
       {NavigationMode::KnowledgeBase{base}},
       changed([](auto& r) { r.createdAt += std::chrono::seconds(1); }),
       false},
      {"a description added",
       {NavigationMode::KnowledgeBase{base}},
       changed([](auto& r) { r.description = ""; }),
       false},
      {"another width",
       {NavigationMode::KnowledgeBase{base}},
       changed([](auto& r) { r.embeddingDimension = 384; }),
       false},
      {"another id",
       {NavigationMode::KnowledgeBase{base}},
       changed([](auto& r) { r.id = Uuid::random(); }),
       false},
      {"search and a new chat", {NavigationMode::Search{}}, NavigationMode::newChat(), false},
  };
  const std::hash<NavigationMode> hash;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both orders are checked so that an asymmetric operator== fails.
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
    // Only equal pairs must share a hash; unequal pairs may collide here.
    if (c.equal) {
      EXPECT_EQ(hash(c.a), hash(c.b));
    }
  }
}

TEST(NavigationModeTest, HashesTellTheCasesAndPayloadsApart) {
  // An identifier in two cases, and knowledge bases differing only in an empty versus an
  // absent description, must not collide by construction.
  const Uuid id = Uuid::random();
  KnowledgeBaseMetadata withEmptyDescription = knowledgeBase();
  withEmptyDescription.description = "";
  // The repeated Search folds into one entry, leaving five.
  const std::unordered_set<NavigationMode> modes = {
      {NavigationMode::Chat{id}},
      {NavigationMode::ChatSession{id}},
      {NavigationMode::Search{}},
      {NavigationMode::KnowledgeBase{knowledgeBase()}},
      {NavigationMode::KnowledgeBase{withEmptyDescription}},
      {NavigationMode::Search{}},  // a duplicate
  };
  EXPECT_EQ(modes.size(), 5u);
  std::unordered_set<std::size_t> hashes;
  // Five distinct hash values show that no two of the five modes collide.
  for (const NavigationMode& mode : modes) hashes.insert(std::hash<NavigationMode>{}(mode));
  EXPECT_EQ(hashes.size(), 5u);
}

TEST(NavigationModeTest, EveryNewChatHasAFreshIdentifier) {
  // Each call carries its own identifier, so two results never compare equal.
  EXPECT_NE(NavigationMode::newChat(), NavigationMode::newChat());
}

}  // namespace
}  // namespace mindloom
