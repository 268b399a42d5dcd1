#include "model/KnowledgeGraphStoreCache.h"

#include "model/KnowledgeGraphStore.h"

namespace mindloom {

std::shared_ptr<KnowledgeGraphStore> KnowledgeGraphStoreCache::store(
    const std::filesystem::path& databaseFile) {
  std::lock_guard lock(m_mutex);
  auto& entry = m_stores[databaseFile.string()];
  if (!entry) entry = std::make_shared<KnowledgeGraphStore>(databaseFile);
  return entry;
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
