#include "model/KnowledgeBaseManager.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <string_view>
#include <utility>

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
      m_registryFile(std::make_unique<platform::files::JsonFile>(metadataURL(), "metadata", *m_logger)),
      m_interruptedDeletions(QtFuture::makeReadyFuture()) {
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
  // it back with its files gone. The deletion is on disk before that list: a process ended
  // between the list and the last of the files leaves the next launch what to finish.
  std::vector<KnowledgeBaseMetadata> remaining = m_knowledgeBases;
  std::erase_if(remaining, [&](const auto& record) { return record.id == knowledgeBase.id; });
  const std::filesystem::path deletionRecord = deletionRecordURL(knowledgeBase.id);
  try {
    platform::files::JsonFile(deletionRecord, "deletion record", *m_logger).write(Json(knowledgeBase));
  } catch (const std::exception& failure) {
    m_logger->error("Failed to save metadata: {}", failure.what());
    throw;
  }
  try {
    saveKnowledgeBases(remaining);
  } catch (const std::exception&) {
    // A record left behind is dropped at the next launch, which finds the knowledge base listed.
    std::error_code ignored;
    std::filesystem::remove(deletionRecord, ignored);
    throw;
  }
  m_knowledgeBases = std::move(remaining);
  emit knowledgeBasesChanged();
  return removeKnowledgeBase(knowledgeBase);
}

void KnowledgeBaseManager::setImportRemover(ImportRemover* remover) {
  m_importRemover = remover;
  if (!remover || m_unfinishedDeletions.empty()) return;
  QList<QFuture<void>> removals;
  for (const KnowledgeBaseMetadata& knowledgeBase : std::exchange(m_unfinishedDeletions, {})) {
    m_logger->info("Finishing the deletion of knowledge base: {} ({})", knowledgeBase.name,
                   knowledgeBase.id.toString());
    removals.append(removeKnowledgeBase(knowledgeBase));
  }
  m_interruptedDeletions =
      QtFuture::whenAll(removals.begin(), removals.end()).then([](const QList<QFuture<void>>&) {});
}

QFuture<void> KnowledgeBaseManager::removeKnowledgeBase(const KnowledgeBaseMetadata& knowledgeBase) {
  // An import still writing into the knowledge base would recreate what is removed below, or
  // write into a store that is closed under it: its run ends first.
  QFuture<bool> importsRemoved =
      m_importRemover ? m_importRemover->removeImports(knowledgeBase.id) : QtFuture::makeReadyFuture(false);
  // The store is closed before its file goes: a connection left open would keep writing
  // into the deleted file, and a new knowledge base store would never see it.
  return importsRemoved.then(
      QtFuture::Launch::Async,
      [databaseFile = databaseURL(knowledgeBase.id), deletionRecord = deletionRecordURL(knowledgeBase.id),
       knowledgeBase, logger = m_logger, graphStores = m_services.graphStores,
       vectorStorage = m_services.vectorStorage](bool importsGone) {
        if (graphStores) graphStores->removeStore(databaseFile);
        // remove() takes a link itself, never what it points to, and tells nothing of a file
        // that is not there.
        bool filesGone = true;
        std::error_code error;
        if (std::filesystem::remove(databaseFile, error)) {
          logger->info("Deleted database file for: {}", knowledgeBase.name);
        } else if (error) {
          logger->error("Failed to delete database file: {}", error.message());
          filesGone = false;
        }
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
          std::filesystem::path sideFile = databaseFile;
          sideFile += suffix;
          if (!std::filesystem::remove(sideFile, error) && error) {
            logger->error("Failed to delete database file: {}", error.message());
            filesGone = false;
          }
        }
        if (vectorStorage) vectorStorage->removeStorage(knowledgeBase);
        // Until everything above is gone, the record tells the next launch to finish it.
        if (importsGone && filesGone) std::filesystem::remove(deletionRecord, error);
      });
}

void KnowledgeBaseManager::loadKnowledgeBases() {
  std::error_code error;
  if (!std::filesystem::exists(metadataURL(), error)) {
    findUnfinishedDeletions();
    return;
  }
  m_logger->info("Loaded metadataURL {} ", metadataURL().string());
  // Each entry is read on its own, so that one that cannot be read costs no other.
  struct Entries {
    std::vector<KnowledgeBaseMetadata> records;
    std::vector<std::string> unreadable;  // why each entry left out was
  };
  // A file that is no list at all is logged ("Failed to load metadata: ...") and moved aside
  // by the file; the user is told where it went.
  auto loaded = m_registryFile->read([](const Json& json) {
    if (!json.is_array()) platform::throwDecodingError("the list of knowledge bases is not an array");
    Entries entries;
    for (std::size_t index = 0; index < json.size(); ++index) {
      try {
        auto record = json[index].get<KnowledgeBaseMetadata>();
        // A second entry with one id would show a second knowledge base over the same stores,
        // and deleting either would take both.
        if (std::any_of(entries.records.begin(), entries.records.end(),
                        [&](const KnowledgeBaseMetadata& earlier) { return earlier.id == record.id; }))
          platform::throwDecodingError("\"id\" " + record.id.toString() + " is an earlier entry's");
        entries.records.push_back(std::move(record));
      } catch (const std::exception& failure) {
        entries.unreadable.push_back(fmt::format("entry {}: {}", index, failure.what()));
      }
    }
    return entries;
  });
  if (!loaded) {
    // Without the list, nothing tells which knowledge bases were deleted: their records wait.
    if (const auto& aside = m_registryFile->movedAside())
      m_loadNotice = fmt::format(kUnreadableRegistryText, aside->string());
    return;
  }
  // The whole file is kept aside, so the entries left out keep their bytes; the others are
  // saved anew at once, as the next launch would otherwise find no list.
  for (const std::string& reason : loaded->unreadable) m_logger->error("Failed to load metadata: {}", reason);
  if (!loaded->unreadable.empty()) {
    m_registryFile->setAside();
    if (const auto& aside = m_registryFile->movedAside()) {
      m_loadNotice = loaded->unreadable.size() == 1
                         ? fmt::format(kUnreadableEntryText, aside->string())
                         : fmt::format(kUnreadableEntriesText, loaded->unreadable.size(), aside->string());
    }
  }
  m_knowledgeBases = std::move(loaded->records);
  emit knowledgeBasesChanged();
  m_logger->info("Loaded {} knowledge bases", m_knowledgeBases.size());
  if (!loaded->unreadable.empty()) {
    try {
      saveKnowledgeBases(m_knowledgeBases);
    } catch (const std::exception&) {
      // Logged; the list in memory is saved with the next change.
    }
  }
  findUnfinishedDeletions();
}

void KnowledgeBaseManager::saveKnowledgeBases(const std::vector<KnowledgeBaseMetadata>& knowledgeBases) {
  try {
    m_registryFile->write(Json(knowledgeBases));
  } catch (const std::exception& failure) {
    m_logger->error("Failed to save metadata: {}", failure.what());
    throw;
  }
}

std::filesystem::path KnowledgeBaseManager::deletionRecordURL(const Uuid& knowledgeBaseId) const {
  return m_documentsFolder / ("kb_" + knowledgeBaseId.toString() + kDeletionRecordSuffix);
}

void KnowledgeBaseManager::findUnfinishedDeletions() {
  constexpr std::string_view kPrefix = "kb_";
  constexpr std::string_view kSuffix = kDeletionRecordSuffix;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(m_documentsFolder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    const auto id =
        Uuid::fromString(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
    std::error_code statusError;
    if (!id || !std::filesystem::is_regular_file(entry->symlink_status(statusError))) continue;
    if (std::any_of(m_knowledgeBases.begin(), m_knowledgeBases.end(),
                    [&](const KnowledgeBaseMetadata& listed) { return listed.id == *id; })) {
      std::error_code ignored;
      std::filesystem::remove(entry->path(), ignored);
      continue;
    }
    // A record that cannot be read is moved aside and its knowledge base left as it is: only a
    // deletion that names what it removes is finished.
    platform::files::JsonFile record(entry->path(), "deletion record", *m_logger);
    auto knowledgeBase = record.read([&](const Json& json) {
      auto recorded = json.get<KnowledgeBaseMetadata>();
      if (recorded.id != *id) platform::throwDecodingError("the record names another knowledge base");
      return recorded;
    });
    if (knowledgeBase) m_unfinishedDeletions.push_back(std::move(*knowledgeBase));
  }
}

}  // namespace mindloom
