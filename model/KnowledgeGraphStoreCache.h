#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace mindloom {

class KnowledgeGraphStore;

// Hands out the graph store of a knowledge base's database file and keeps it open, so every
// user of a file shares one store and one connection. Keys are the path text exactly as given;
// every user takes the path from KnowledgeBaseManager::databaseURL, so keys agree.
// Thread-safe: operations block and run one at a time, and a file is opened inside store(), so
// two first requests for one path get one store. A store whose file could not be opened is
// cached like any other until it is removed.
class KnowledgeGraphStoreCache {
 public:
  KnowledgeGraphStoreCache() = default;
  KnowledgeGraphStoreCache(const KnowledgeGraphStoreCache&) = delete;
  KnowledgeGraphStoreCache& operator=(const KnowledgeGraphStoreCache&) = delete;

  // What store() does with a cached store whose file could not be opened or set up: keep it, or
  // close it and open the file anew (a screen the user comes back to reads a disk that has space
  // again, a folder that can be written again).
  enum class FailedOpen { Keep, OpenAgain };

  // The store for the file, opening it (and creating its tables) on the first request.
  std::shared_ptr<KnowledgeGraphStore> store(const std::filesystem::path& databaseFile,
                                             FailedOpen failedOpen = FailedOpen::Keep);
  // Drops the cached store of the file and closes its connection, so that the file can be
  // deleted without a holder still writing into it; such a holder's later calls return their
  // empty results. The next store() for the path opens the file anew. Unknown paths: nothing.
  void removeStore(const std::filesystem::path& databaseFile);

 private:
  std::mutex m_mutex;
  // Guarded by m_mutex:
  std::map<std::string, std::shared_ptr<KnowledgeGraphStore>> m_stores;
};

}  // namespace mindloom
