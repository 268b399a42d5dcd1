#include "model/KnowledgeGraphStoreCache.h"

#include "model/KnowledgeGraphStore.h"

namespace mindloom {

std::shared_ptr<KnowledgeGraphStore> KnowledgeGraphStoreCache::store(
    const std::filesystem::path& databaseFile, FailedOpen failedOpen) {
  std::shared_ptr<KnowledgeGraphStore> failed;
  std::shared_ptr<KnowledgeGraphStore> opened;
  {
    std::lock_guard lock(m_mutex);
    auto& entry = m_stores[databaseFile.string()];
    if (entry && failedOpen == FailedOpen::OpenAgain && entry->initializationFailure())
      failed = std::move(entry);
    if (!entry) entry = std::make_shared<KnowledgeGraphStore>(databaseFile);
    opened = entry;
  }
  // One whose migrations failed holds a connection still; it goes, so that one store writes the file.
  // Outside the cache's lock, as in removeStore.
  if (failed) failed->close();
  return opened;
}

void KnowledgeGraphStoreCache::removeStore(const std::filesystem::path& databaseFile) {
  std::shared_ptr<KnowledgeGraphStore> removed;
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_stores.find(databaseFile.string());
    if (found == m_stores.end()) return;
    removed = std::move(found->second);
    m_stores.erase(found);
  }
  // Outside the cache's lock: closing waits for the store's running operation, and requests
  // for other knowledge bases need not wait for that.
  removed->close();
}

}  // namespace mindloom
