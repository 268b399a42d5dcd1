#include "storeadapter/SemblantKitManager.h"

#include <spdlog/logger.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>

#include "model/KnowledgeBaseMetadata.h"
#include "platform/base/Logging.h"
#include "platform/base/UnicodeTrim.h"
#include "platform/base/Utf8.h"
#include "platform/files/AppPaths.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/SafePath.h"
#include "runtime/models/HubModelFetcher.h"
#include "runtime/models/UserDefaults.h"
#include "storeadapter/KeywordFallbackSearchEngine.h"
#include "vectorstore/BM25SearchEngine.h"
#include "vectorstore/FileStorageProvider.h"
#include "vectorstore/SemblantError.h"
#include "vectorstore/SemblantKit.h"
#include "vectorstore/SemblantModelSource.h"
#include "vectorstore/TextEmbedder.h"

namespace mindloom {
namespace {

// The store of every knowledge base is configured alike; only its name and folder differ.
constexpr std::int64_t kDefaultNumResults = 10;
constexpr float kMinThreshold = 0.5f;
constexpr float kHybridWeight = 0.5f;
constexpr float kK1 = 1.2f;
constexpr float kB = 0.75f;
constexpr float kBm25NormalizationFactor = 10.0f;

semblant::SemblantConfig storeConfig(const KnowledgeBaseMetadata& knowledgeBase,
                                     const std::filesystem::path& folder) {
  return semblant::SemblantConfig(
      "kb_" + knowledgeBase.id.toString(), folder, std::nullopt,
      semblant::SemblantConfig::SearchOptions(kDefaultNumResults, kMinThreshold, kHybridWeight, kK1, kB,
                                              kBm25NormalizationFactor),
      semblant::SemblantConfig::MemoryStrategy::automatic(10000, 4, 100, 4));
}

std::shared_ptr<semblant::SemblantSearchEngine> searchEngine(
    const semblant::SemblantConfig& config, std::shared_ptr<semblant::SemblantEmbedder> embedder) {
  const auto& options = config.searchOptions();
  semblant::HybridSearchEngine hybrid(
      semblant::VectorSearchEngine(std::move(embedder), config.memoryStrategy()),
      std::make_shared<semblant::BM25SearchEngine>(options.k1, options.b),
      std::clamp(options.hybridWeight(), 0.0f, 1.0f), std::max(options.bm25NormalizationFactor, 1e-9f),
      config.memoryStrategy().kind() == semblant::SemblantConfig::MemoryStrategy::Kind::Indexed);
  return std::make_shared<KeywordFallbackSearchEngine>(std::move(hybrid));
}

// Letters, marks and digits of every script; ideographs are letters.
bool isAlphanumeric(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0; }

std::string joinedNamePieces(std::string_view name) {
  std::string joined;
  std::string piece;
  const auto endPiece = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined += '_';
    joined += piece;
    piece.clear();
  };
  std::int32_t offset = 0;
  const auto length = static_cast<std::int32_t>(name.size());
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 c;
    U8_NEXT(name.data(), offset, length, c);
    if (c >= 0 && isAlphanumeric(c))
      piece.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    else
      endPiece();
  }
  endPiece();
  return joined;
}

void throwIfStopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw semblant::SemblantError::stopped();
}

// A stop is looked at after about this many bytes of a long text.
constexpr std::size_t kStopCheckBytes = std::size_t{1} << 20;

bool isIdeograph(UChar32 c) { return c >= 0x4E00 && c <= 0x9FA5; }

// Unicode White_Space, as ICU's regular expressions read \s; a table for ASCII, which is most
// of what a long text holds.
bool isWhiteSpace(UChar32 c) {
  static const std::array<bool, 128> ascii = [] {
    std::array<bool, 128> table{};
    for (UChar32 byte = 0; byte < 128; ++byte) table[static_cast<std::size_t>(byte)] = u_isUWhiteSpace(byte);
    return table;
  }();
  return c < 128 ? ascii[static_cast<std::size_t>(c)] : u_isUWhiteSpace(c) != 0;
}

// What the collapse of white space knows of the text it has read.
struct Collapse {
  UChar32 previous = -1;      // the last character written
  bool inWhiteSpace = false;  // white space read since, its one space not written yet
};

// The collapse's writers: what it keeps goes to the end of a string of its own, or over the
// bytes it has already read.
class AppendingWriter {
 public:
  explicit AppendingWriter(std::string& result) : m_result(result) {}
  bool fits(std::int64_t /*readUpTo*/, std::int64_t /*size*/) const { return true; }
  void put(const void* bytes, std::int64_t size) {
    m_result.append(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
  }

 private:
  std::string& m_result;
};

class OverwritingWriter {
 public:
  explicit OverwritingWriter(std::uint8_t* bytes) : m_bytes(bytes) {}
  // Whether `size` more bytes stay behind what has been read.
  bool fits(std::int64_t readUpTo, std::int64_t size) const { return m_written + size <= readUpTo; }
  void put(const void* bytes, std::int64_t size) {
    std::memmove(m_bytes + m_written, bytes, static_cast<std::size_t>(size));
    m_written += size;
  }
  std::int64_t written() const { return m_written; }

 private:
  std::uint8_t* m_bytes;
  std::int64_t m_written = 0;
};

// One pass over bytes [offset, length), handing what it keeps to `out`: each run of white space
// becomes one space, or none between two ideographs. Ill-formed UTF-8 becomes U+FFFD, one for
// each maximal part of a sequence, as ICU's conversion reads it. A run of white space at the
// end is left to the caller, in `state`. Returns `length`, or the offset of the first character
// `out` had no room for, which is then not written.
template <typename Writer>
std::int64_t collapseInto(const std::uint8_t* bytes, std::int64_t offset, std::int64_t length,
                          Collapse& state, Writer& out, const std::stop_token* stop) {
  std::int64_t nextStopCheck = offset;
  while (offset < length) {
    if (stop && offset >= nextStopCheck) {
      throwIfStopped(*stop);
      nextStopCheck = offset + static_cast<std::int64_t>(kStopCheckBytes);
    }
    if (bytes[offset] < 0x80 && !isWhiteSpace(bytes[offset])) {
      // A run of ASCII that is no white space is kept at once; no ASCII is an ideograph. It
      // always has room: its space stands for at least one byte of white space read since the
      // last write, and every other byte for itself.
      std::int64_t end = offset + 1;
      while (end < length && bytes[end] < 0x80 && !isWhiteSpace(bytes[end])) ++end;
      if (state.inWhiteSpace) out.put(" ", 1);
      state.inWhiteSpace = false;
      state.previous = bytes[end - 1];
      out.put(bytes + offset, end - offset);
      offset = end;
      continue;
    }
    const std::int64_t start = offset;
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    if (c >= 0 && isWhiteSpace(c)) {
      state.inWhiteSpace = true;
      continue;
    }
    const bool space = state.inWhiteSpace && !(isIdeograph(state.previous) && isIdeograph(c));
    const std::int64_t size = c < 0 ? 3 : offset - start;
    if (!out.fits(offset, (space ? 1 : 0) + size)) return start;
    if (space) out.put(" ", 1);
    state.inWhiteSpace = false;
    if (c < 0)
      out.put("\xEF\xBF\xBD", 3);
    else
      out.put(bytes + start, size);
    state.previous = c;
  }
  return length;
}

void appendCollapsed(std::string_view text, Collapse& state, std::string& result,
                     const std::stop_token* stop) {
  AppendingWriter out(result);
  collapseInto(reinterpret_cast<const std::uint8_t*>(text.data()), 0, static_cast<std::int64_t>(text.size()),
               state, out, stop);
}

// Bytes [begin, end) of a text of its own collapsed, written over its own bytes, so that a
// large text is never held twice. What is written stays behind what is read: a run of white
// space gives at most one byte, every other character its own bytes. Only ill-formed UTF-8
// grows (a maximal part of one to three bytes gives three); where it would pass what has been
// read, the rest is copied and appended.
std::string collapsedInPlace(std::string text, std::size_t begin, std::size_t end,
                             const std::stop_token& stop) {
  Collapse state;
  OverwritingWriter out(reinterpret_cast<std::uint8_t*>(text.data()));
  const auto length = static_cast<std::int64_t>(end);
  const std::int64_t roomEndedAt = collapseInto(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                static_cast<std::int64_t>(begin), length, state, out, &stop);
  if (roomEndedAt < length) {
    std::string rest =
        text.substr(static_cast<std::size_t>(roomEndedAt), static_cast<std::size_t>(length - roomEndedAt));
    text.resize(static_cast<std::size_t>(out.written()));
    appendCollapsed(rest, state, text, &stop);
  } else {
    text.resize(static_cast<std::size_t>(out.written()));
  }
  if (state.inWhiteSpace) text += ' ';
  return text;
}

}  // namespace

// A store opens without the slot's mutex held: opening may download the embedding model, and
// a caller waiting for another's opening must be able to give up when its own stop comes.
struct SemblantKitManager::Slot {
  std::mutex mutex;
  std::condition_variable_any openingEnded;
  // Guarded by mutex:
  std::shared_ptr<semblant::SemblantKit> store;
  bool opening = false;  // one request is opening the store; the others wait for openingEnded
  bool removed = false;  // removeStorage took the slot out of the map; a waiter starts afresh

  // Waits, with `lock` held on mutex, until no request is opening the store.
  void waitForOpening(std::unique_lock<std::mutex>& lock) {
    openingEnded.wait(lock, [this] { return !opening; });
  }
};

SemblantKitManager::SemblantKitManager(std::filesystem::path documentsFolder, EmbedderFactory makeEmbedder)
    : m_documentsFolder(std::move(documentsFolder)),
      m_makeEmbedder(std::move(makeEmbedder)),
      m_logger(platform::makeLogger("ziz.mindloom.semblant", "manager")) {
  // Each store keeps its documents in "<store folder>/kb_<ID>"; nothing writes there yet.
  const auto isDocumentName = [](std::string_view name) {
    return name.ends_with(".json") && Uuid::fromString(name.substr(0, name.size() - 5)).has_value();
  };
  std::error_code error;
  for (std::filesystem::directory_iterator store(m_documentsFolder, error), end; !error && store != end;
       store.increment(error)) {
    std::error_code ignored;
    if (!std::filesystem::is_directory(store->symlink_status(ignored))) continue;
    std::error_code listing;
    for (std::filesystem::directory_iterator folder(store->path(), listing), last; !listing && folder != last;
         folder.increment(listing)) {
      if (!folder->path().filename().string().starts_with("kb_") ||
          !std::filesystem::is_directory(folder->symlink_status(ignored)))
        continue;
      if (const auto removed = platform::files::removeLeftoverTemporaryFiles(folder->path(), isDocumentName))
        m_logger->info("Removed {} unfinished document writes in {}", removed, folder->path().string());
    }
  }
}

SemblantKitManager::~SemblantKitManager() = default;

std::filesystem::path SemblantKitManager::storageURL(const KnowledgeBaseMetadata& knowledgeBase) const {
  return m_documentsFolder / folderName(knowledgeBase);
}

std::exception_ptr SemblantKitManager::storageFailure(const KnowledgeBaseMetadata& knowledgeBase) const {
  const std::filesystem::path folder = storageURL(knowledgeBase) / ("kb_" + knowledgeBase.id.toString());
  try {
    std::filesystem::directory_iterator listing(folder);
    return nullptr;
  } catch (const std::filesystem::filesystem_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return nullptr;
    m_logger->error("Failed to open the vector store of KB {}: {}", knowledgeBase.name, error.what());
    return std::current_exception();
  }
}

std::string SemblantKitManager::folderName(const KnowledgeBaseMetadata& knowledgeBase) {
  const std::string identifier = knowledgeBase.id.toString();
  std::string joined = joinedNamePieces(knowledgeBase.name);
  // A folder name has at most 255 bytes; a long name keeps its first kMaxNameBytes, cut at a
  // character's start, and the id's first characters still tell such folders apart.
  if (joined.size() > kMaxNameBytes) joined.resize(platform::utf8::sequenceStart(joined, kMaxNameBytes));
  return joined.empty() ? identifier : "semblant_" + joined + "_" + identifier.substr(0, 8);
}

std::shared_ptr<SemblantKitManager::Slot> SemblantKitManager::slotFor(const Uuid& knowledgeBaseId) {
  std::lock_guard lock(m_mutex);
  auto& slot = m_slots[knowledgeBaseId];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

std::shared_ptr<semblant::SemblantKit> SemblantKitManager::store(const KnowledgeBaseMetadata& knowledgeBase,
                                                                 std::stop_token stop) {
  for (;;) {
    const auto slot = slotFor(knowledgeBase.id);
    std::unique_lock lock(slot->mutex);
    // A second first request waits for the first one's store, until its own stop: an import
    // paused while a search downloads the embedding model does not wait for that download.
    if (!slot->openingEnded.wait(lock, stop, [&] { return !slot->opening; }))
      throw semblant::SemblantError::stopped();
    if (slot->removed) continue;
    if (slot->store) return slot->store;
    slot->opening = true;
    lock.unlock();
    std::shared_ptr<semblant::SemblantKit> opened;
    std::exception_ptr failure;
    try {
      opened = openStore(knowledgeBase, stop);
    } catch (...) {
      failure = std::current_exception();  // nothing is remembered; the next request tries again
    }
    lock.lock();
    slot->opening = false;
    slot->store = opened;
    slot->openingEnded.notify_all();
    if (failure) std::rethrow_exception(failure);
    m_logger->info("SemblantKit store created for KB: {}", knowledgeBase.name);
    return opened;
  }
}

std::shared_ptr<semblant::SemblantKit> SemblantKitManager::openStore(
    const KnowledgeBaseMetadata& knowledgeBase, const std::stop_token& stop) {
  const std::filesystem::path folder = storageURL(knowledgeBase);
  platform::files::createPrivateFolders(folder);
  auto embedder = m_makeEmbedder();
  // The store asks its embedder for the width as it opens, which loads the model, downloading
  // it the first time: loaded here, a stop can end that download.
  embedder->prepare(stop);
  semblant::SemblantConfig config = storeConfig(knowledgeBase, folder);
  auto engine = searchEngine(config, embedder);
  return std::make_shared<semblant::SemblantKit>(std::move(config), std::move(embedder), nullptr,
                                                 std::move(engine));
}

void SemblantKitManager::addText(std::string text, const Uuid& id, const KnowledgeBaseMetadata& knowledgeBase,
                                 std::stop_token stop) {
  const auto kit = store(knowledgeBase, stop);
  std::string normalized = normalize(std::move(text), stop);
  throwIfStopped(stop);
  kit->addDocument(std::move(normalized), id, stop);
  m_logger->info("Added {} to SemblantKit for KB: {}", id.toString(), knowledgeBase.name);
}

std::vector<SemblantKitManager::SearchHit> SemblantKitManager::search(
    const std::string& query, const KnowledgeBaseMetadata& knowledgeBase, std::int64_t numResults,
    std::optional<double> threshold) {
  const std::string normalized = normalize(query);
  if (normalized.empty()) {
    m_logger->error("SemblantKit search skipped: empty query");
    return {};
  }
  const auto kit = store(knowledgeBase);
  std::optional<float> narrowed;
  if (threshold) narrowed = static_cast<float>(*threshold);
  std::vector<SearchHit> hits;
  for (auto& result : kit->search(semblant::SearchQuery::text(normalized), numResults, narrowed))
    hits.push_back({result.id, std::move(result.text), static_cast<double>(result.score)});
  return hits;
}

std::string SemblantKitManager::normalize(std::string text, const std::stop_token& stop) {
  const std::optional<std::string_view> kept =
      platform::trimmed(text, platform::TrimSet::WhitespaceAndNewlines, stop);
  if (!kept) throw semblant::SemblantError::stopped();
  const auto begin = static_cast<std::size_t>(kept->data() - text.data());
  return collapsedInPlace(std::move(text), begin, begin + kept->size(), stop);
}

void SemblantKitManager::removeStorage(const KnowledgeBaseMetadata& knowledgeBase) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(m_mutex);
    if (auto found = m_slots.find(knowledgeBase.id); found != m_slots.end()) {
      slot = found->second;
      m_slots.erase(found);
    }
  }
  std::unique_lock<std::mutex> slotLock;
  if (slot) {
    slotLock = std::unique_lock(slot->mutex);
    slot->waitForOpening(slotLock);  // a store being opened finishes first
    slot->store.reset();
    slot->removed = true;
  }
  // Only a folder named here, directly inside the documents folder, goes with a knowledge base:
  // never the documents folder itself, nor anything a name could point at.
  const std::string name = folderName(knowledgeBase);
  if (const auto folder = platform::files::childPath(m_documentsFolder, name);
      folder && name.find('/') == std::string::npos) {
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);  // removes a link itself, not what it points to
  }
  m_logger->info("SemblantKit storage removed for KB: {}", knowledgeBase.name);
}

bool SemblantKitManager::discardDocument(const Uuid& id, const KnowledgeBaseMetadata& knowledgeBase) {
  const std::filesystem::path storeFolder = storageURL(knowledgeBase) / ("kb_" + knowledgeBase.id.toString());
  const auto documentFileExists = [&] {
    std::error_code error;
    return std::filesystem::is_directory(storeFolder, error) &&
           std::filesystem::exists(semblant::FileStorageProvider(storeFolder, false).documentPath(id), error);
  };
  for (;;) {
    const auto slot = slotFor(knowledgeBase.id);
    std::unique_lock lock(slot->mutex);
    if (slot->opening) {
      // With no file there is nothing to wait for: a stopped import's discard does not wait for
      // a search's download of the embedding model. A file is removed through the store once open.
      if (!documentFileExists()) return false;
      slot->waitForOpening(lock);
    }
    if (slot->removed) continue;
    if (slot->store) {
      // Through the open store, so its cache and keyword index forget the document too.
      auto* files = dynamic_cast<semblant::FileStorageProvider*>(slot->store->storageProvider().get());
      if (files && !std::filesystem::exists(files->documentPath(id))) return false;
      slot->store->deleteDocuments({id});
      return true;
    }
    std::error_code error;
    if (!std::filesystem::is_directory(storeFolder, error)) return false;
    semblant::FileStorageProvider files(storeFolder, false);
    if (!std::filesystem::exists(files.documentPath(id))) return false;
    files.deleteDocumentFromStorage(id);
    return true;
  }
}

}  // namespace mindloom
