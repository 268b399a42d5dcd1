#include "model/KnowledgeBaseManager.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "model/KnowledgeGraphStoreCache.h"
#include "platform/async/MainThreadResult.h"
#include "platform/base/Logging.h"
#include "platform/files/JsonFile.h"

namespace mindloom {
namespace {

// The registry without an embedding service: nothing is loaded, so no width is known.
QFuture<std::optional<std::int64_t>> unknownEmbeddingDimension() {
  return QtFuture::makeReadyFuture(std::optional<std::int64_t>());
}

}  // namespace

KnowledgeBaseManager::KnowledgeBaseManager(std::filesystem::path documentsFolder, Services services,
                                           QObject* parent)
    : QObject(parent),
      m_documentsFolder(std::move(documentsFolder)),
      m_services(std::move(services)),
      m_logger(platform::makeLogger("ziz.mindloom.storage", "kb_manager")),
      m_registryFile(std::make_unique<platform::files::JsonFile>(metadataURL(), "metadata", *m_logger)) {
  loadKnowledgeBases();
}

KnowledgeBaseManager::~KnowledgeBaseManager() = default;

std::filesystem::path KnowledgeBaseManager::databaseURL(const Uuid& knowledgeBaseId) const {
  return m_documentsFolder / ("kb_" + knowledgeBaseId.toString() + ".sqlite");
}

std::filesystem::path KnowledgeBaseManager::metadataURL() const {
  return m_documentsFolder / kMetadataFileName;
}

QFuture<KnowledgeBaseMetadata> KnowledgeBaseManager::createKnowledgeBase(
    std::string name, std::optional<std::string> description) {
  QFuture<std::optional<std::int64_t>> width =
      m_services.embeddingDimensions ? m_services.embeddingDimensions->currentEmbeddingDimension()
                                     : unknownEmbeddingDimension();
  const auto create = [this, name = std::move(name),
                       description = std::move(description)](std::optional<std::int64_t> known) {
    KnowledgeBaseMetadata record{Uuid::random(), name, currentTimestamp(), description,
                                 known.value_or(kDefaultEmbeddingDimension)};
    // Shown only once it is on disk: a knowledge base the next launch would not know must not
    // take imports whose stores nothing would lead back to.
    std::vector<KnowledgeBaseMetadata> withRecord = m_knowledgeBases;
    withRecord.push_back(record);
    saveKnowledgeBases(withRecord);
    m_knowledgeBases = std::move(withRecord);
    emit knowledgeBasesChanged();
    m_logger->info("Created new knowledge base: {} ({})", record.name, record.id.toString());
    return record;
  };
  // The embedding service reports no failures; a broken one counts as "no model".
  return platform::async::onMainThread(std::move(width), this, create,
                                       [create](const std::exception_ptr&) { return create(std::nullopt); });
}

QFuture<void> KnowledgeBaseManager::deleteKnowledgeBase(const KnowledgeBaseMetadata& knowledgeBase) {
  // Nothing is removed before the list without it is on disk: the next launch would bring
  // it back with its files gone.
  std::vector<KnowledgeBaseMetadata> remaining = m_knowledgeBases;
  std::erase_if(remaining, [&](const auto& record) { return record.id == knowledgeBase.id; });
  saveKnowledgeBases(remaining);
  m_knowledgeBases = std::move(remaining);
  emit knowledgeBasesChanged();

  // An import still writing into the knowledge base would recreate what is removed below, or
  // write into a store that is closed under it: its run ends first.
  QFuture<void> importsEnded =
      m_importCanceller ? m_importCanceller->cancelImports(knowledgeBase.id) : QtFuture::makeReadyFuture();
  // The store is closed before its file goes: a connection left open would keep writing
  // into the deleted file, and a new knowledge base store would never see it.
  return importsEnded.then(
      QtFuture::Launch::Async,
      [databaseFile = databaseURL(knowledgeBase.id), knowledgeBase, logger = m_logger,
       graphStores = m_services.graphStores, vectorStorage = m_services.vectorStorage] {
        if (graphStores) graphStores->removeStore(databaseFile);
        std::error_code error;
        if (std::filesystem::exists(databaseFile, error)) {
          if (std::filesystem::remove(databaseFile, error))
            logger->info("Deleted database file for: {}", knowledgeBase.name);
          else
            logger->error("Failed to delete database file: {}", error.message());
        }
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
          std::filesystem::path sideFile = databaseFile;
          sideFile += suffix;
          if (std::filesystem::exists(sideFile, error) && !std::filesystem::remove(sideFile, error))
            logger->error("Failed to delete database file: {}", error.message());
        }
        if (vectorStorage) vectorStorage->removeStorage(knowledgeBase);
      });
}

void KnowledgeBaseManager::loadKnowledgeBases() {
  std::error_code error;
  if (!std::filesystem::exists(metadataURL(), error)) return;
  m_logger->info("Loaded metadataURL {} ", metadataURL().string());
  // An unreadable file is logged ("Failed to load metadata: ...") and moved aside by the file;
  // the user is told where it went.
  auto loaded =
      m_registryFile->read([](const Json& json) { return json.get<std::vector<KnowledgeBaseMetadata>>(); });
  if (const auto& aside = m_registryFile->movedAside())
    m_loadNotice = fmt::format(kUnreadableRegistryText, aside->string());
  if (!loaded) return;
  m_knowledgeBases = std::move(*loaded);
  emit knowledgeBasesChanged();
  m_logger->info("Loaded {} knowledge bases", m_knowledgeBases.size());
}

void KnowledgeBaseManager::saveKnowledgeBases(const std::vector<KnowledgeBaseMetadata>& knowledgeBases) {
  try {
    m_registryFile->write(Json(knowledgeBases));
  } catch (const std::exception& failure) {
    m_logger->error("Failed to save metadata: {}", failure.what());
    throw;
  }
}

}  // namespace mindloom
