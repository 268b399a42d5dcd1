/*
 * Checks that the embedding service reports the width of the model its loader holds, and that a
 * knowledge base created through the registry records that width, or 768 when no model is loaded.
 * Each case builds its own loader, service and registry in a folder named after the case. The test
 * ends by requiring that the service's logger wrote nothing.
 */
#include "ingest/EmbeddingService.h"

#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QThread>

#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "platform/embeddings/EmbeddingModel.h"
#include "runtime/engines/MLXEmbeddingLoader.h"
#include "storeadapter/SemblantKitManager.h"
#include "tests/fixtures/EmbeddingModelFixture.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom {
namespace {

// Pumps the event loop in slices of up to 10 ms until the future finishes, so results and
// continuations that go through the main thread's event queue can arrive while the test waits.
template <typename T>
T await(QFuture<T> future) {
  while (!future.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return future.result();
}
void await(QFuture<void> future) {
  while (!future.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Writes the fixture's tiny Model2Vec model into the folder and loads it; the case using it
// expects a width of 4.
std::shared_ptr<platform::embeddings::EmbeddingModel> tinyModel(const std::filesystem::path& folder) {
  testing::writeModel2VecModel(folder, testing::tinyEmbeddingModel());
  return platform::embeddings::loadEmbeddingModel(platform::embeddings::EmbeddingModelKind::Model2Vec,
                                                  folder);
}

TEST(EmbeddingServiceTest, ANewKnowledgeBaseRecordsTheLoadedModelsWidthOrTheDefault) {
  testing::TemporaryFolder folder;
  testing::LogCapture log;
  const struct {
    const char* name;
    std::shared_ptr<platform::embeddings::EmbeddingModel> model;
    std::optional<std::int64_t> width;
  } cases[] = {
      {"no model loaded", nullptr, std::nullopt},
      {"a four-wide model loaded", tinyModel(folder / "model"), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MLXEmbeddingLoader loader(c.model);
    auto service = std::make_shared<EmbeddingService>(loader);
    QFuture<std::optional<std::int64_t>> width = service->currentEmbeddingDimension();
    // Delivered on the main thread, where the registry takes it.
    const QThread* deliveredOn = nullptr;
    // The continuation only records the thread it ran on; the next checks require the width and
    // that this thread is the application's own.
    await(width.then([&](std::optional<std::int64_t>) { deliveredOn = QThread::currentThread(); }));
    EXPECT_EQ(width.result(), c.width);
    EXPECT_EQ(deliveredOn, QCoreApplication::instance()->thread());

    KnowledgeGraphStoreCache graphStores;
    KnowledgeBaseManager registry(
        folder / c.name,
        {service, std::make_shared<SemblantKitManager>(folder / c.name, nullptr), &graphStores});
    // With no model the width is empty, so 768 is expected; with the tiny model it is 4.
    EXPECT_EQ(await(registry.createKnowledgeBase("notes")).embeddingDimension, c.width.value_or(768));
  }
  EXPECT_THAT(log.messages("ziz.mindloom.embedding/service"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace mindloom
