#include "model/KnowledgeGraphStoreCache.h"

#include <gmock/gmock.h>

#include <future>

#include "model/KnowledgeGraphStore.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom {
namespace {

TEST(KnowledgeGraphStoreCacheTest, HandsOutOneStorePerFile) {
  testing::TemporaryFolder folder;
  KnowledgeGraphStoreCache cache;
  const auto first = folder / "kb_A.sqlite", second = folder / "kb_B.sqlite";
  EXPECT_EQ(cache.store(first), cache.store(first));
  EXPECT_NE(cache.store(first), cache.store(second));

  // Two first requests at once still make one store.
  const auto third = folder / "kb_C.sqlite";
  auto a = std::async(std::launch::async, [&] { return cache.store(third); });
  auto b = std::async(std::launch::async, [&] { return cache.store(third); });
  EXPECT_EQ(a.get(), b.get());
}

TEST(KnowledgeGraphStoreCacheTest, RemovingClosesTheStoreAndTheNextRequestReopens) {
  testing::TemporaryFolder folder;
  KnowledgeGraphStoreCache cache;
  const auto file = folder / "kb.sqlite";
  const auto held = cache.store(file);
  held->addNode({Uuid::random(), "before", NodeType::Document, {}, {}});

  cache.removeStore(folder / "never cached.sqlite");
  cache.removeStore(file);
  std::filesystem::remove(file);
  // A holder that outlived the removal no longer writes into the deleted file.
  held->addNode({Uuid::random(), "after", NodeType::Document, {}, {}});
  EXPECT_EQ(held->totalNodeCount(), 0);

  const auto reopened = cache.store(file);
  EXPECT_NE(reopened, held);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(reopened->totalNodeCount(), 0);
  reopened->addNode({Uuid::random(), "new", NodeType::Document, {}, {}});
  EXPECT_EQ(reopened->totalNodeCount(), 1);
}

TEST(KnowledgeGraphStoreCacheTest, AFileThatCannotOpenStaysCachedUntilRemoved) {
  testing::TemporaryFolder folder;
  KnowledgeGraphStoreCache cache;
  const auto file = folder / "missing" / "kb.sqlite";
  const auto broken = cache.store(file);
  EXPECT_EQ(cache.store(file), broken);
  cache.removeStore(file);
  EXPECT_NE(cache.store(file), broken);
}

// A screen the user comes back to read an empty graph for as long as the process ran once its
// file had failed to open. Asked to, the cache opens such a file anew, and tells why it failed
// meanwhile; a store that opened is kept as it is.
TEST(KnowledgeGraphStoreCacheTest, AFileThatCouldNotOpenIsOpenedAnewWhenAsked) {
  testing::TemporaryFolder folder;
  KnowledgeGraphStoreCache cache;
  const auto file = folder / "later" / "kb.sqlite";
  const auto broken = cache.store(file, KnowledgeGraphStoreCache::FailedOpen::OpenAgain);
  std::exception_ptr failure;
  EXPECT_EQ(broken->totalNodeCount(&failure), 0);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure, broken->initializationFailure());

  std::filesystem::create_directories(folder / "later");
  EXPECT_EQ(cache.store(file), broken);  // kept unless asked
  const auto opened = cache.store(file, KnowledgeGraphStoreCache::FailedOpen::OpenAgain);
  EXPECT_NE(opened, broken);
  EXPECT_FALSE(opened->initializationFailure());
  opened->addNode({Uuid::random(), "new", NodeType::Document, {}, {}});
  EXPECT_EQ(cache.store(file, KnowledgeGraphStoreCache::FailedOpen::OpenAgain), opened);
  failure = nullptr;
  EXPECT_EQ(opened->totalNodeCount(&failure), 1);
  EXPECT_FALSE(failure);
}

}  // namespace
}  // namespace mindloom
