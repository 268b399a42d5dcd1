#include "vectorstore/FileStorageProvider.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/base/LargeAllocation.h"
#include "platform/base/Logging.h"
#include "platform/base/Utf8.h"
#include "platform/files/AtomicFile.h"
#include "vectorstore/ConcurrentBatch.h"
#include "vectorstore/SemblantError.h"
#include "vectorstore/detail/DocumentCache.h"
#include "vectorstore/detail/DocumentDecoder.h"

namespace semblant {
namespace {

namespace fs = std::filesystem;

spdlog::logger& storageLogger() {
  static const auto instance = mindloom::platform::makeLogger("rev.arozazoravu", "FileStorageProvider");
  return *instance;
}

[[noreturn]] void throwSystemError(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Appends the text as the content of a JSON string, escaped as nlohmann's dump escapes it
// without ensure_ascii: the two-character escapes, other controls as \u00xx, everything else
// as it is. False, having appended part of it, when the text is not UTF-8.
bool appendEscaped(std::string& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  const auto plain = [](std::uint8_t byte) {
    return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
  };
  for (std::int64_t at = 0; at < length;) {
    if (plain(bytes[at])) {
      std::int64_t end = at + 1;
      while (end < length && plain(bytes[end])) ++end;
      out.append(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(end - at)));
      at = end;
      continue;
    }
    const std::uint8_t byte = bytes[at];
    if (byte < 0x80) {
      switch (byte) {
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          out += fmt::format("\\u{:04x}", byte);
          break;
      }
      ++at;
      continue;
    }
    const std::int64_t start = at;
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    if (c < 0) return false;
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
  }
  return true;
}

// How much of a document's text is escaped and written at a time.
constexpr std::size_t kTextBlockSize = 1 << 20;

// The document's JSON as nlohmann's dump(2) writes it, handed to `write` a block of its text at
// a time: the text, most of a large document, is escaped straight into a block, never copied
// into a JSON value, and the file's bytes are never held whole.
void encodeDocument(const SemblantDocument& document, const mindloom::platform::files::PieceWriter& write) {
  const std::string frame =
      nlohmann::ordered_json(SemblantDocument(document.id, {}, document.embedding, document.createdAt))
          .dump(2);
  constexpr std::string_view kEmptyText = "\"text\": \"\"";
  const std::size_t textAt = frame.find(kEmptyText) + kEmptyText.size() - 1;  // its closing quote
  const std::string_view text = document.text;
  std::string block;
  block.reserve(textAt + std::min(text.size(), kTextBlockSize) * 9 / 8 + 16);
  block.append(frame, 0, textAt);
  for (std::size_t at = 0; at < text.size();) {
    // A block ends before a character, not inside one.
    const std::size_t end =
        mindloom::platform::utf8::sequenceStart(text, std::min(text.size(), at + kTextBlockSize));
    if (!appendEscaped(block, text.substr(at, end - at))) {
      (void)nlohmann::ordered_json(document).dump(2);  // throws its error for text that is not UTF-8
      throw SemblantError::invalidInput("Document text is not UTF-8");
    }
    write(block);
    block.clear();
    at = end;
  }
  block.append(frame, textAt);
  write(block);
}

// Files up to this size are read into an ordinary string. Larger ones are read into pages of
// their own, which are given back while the decoder copies the text, so that a large text is
// held about once while it loads, not once as file bytes and once as the document. Unlike a
// mapping of the file, a read cannot be cut short by a signal when another program truncates
// the file during a scan: a short read is a damaged file like any other.
constexpr off_t kLargeFileSize = 4 << 20;

detail::FileStamp stampOf(const struct stat& info) {
  auto nanoseconds = [](const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
  };
  return {static_cast<std::uint64_t>(info.st_size), static_cast<std::uint64_t>(info.st_ino),
          nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

// Reads from the start of the file until its end or `capacity` bytes; returns how many.
std::size_t readUpTo(int fd, char* out, std::size_t capacity, const fs::path& path) {
  std::size_t got = 0;
  while (got < capacity) {
    const ssize_t count = ::pread(fd, out + got, capacity - got, static_cast<off_t>(got));
    if (count < 0) {
      if (errno == EINTR) continue;
      throwSystemError("cannot read document", path, errno);
    }
    if (count == 0) break;
    got += static_cast<std::size_t>(count);
  }
  return got;
}

SemblantDocument readSmallDocument(int fd, std::size_t size, const fs::path& path) {
  std::string bytes(size, '\0');
  bytes.resize(readUpTo(fd, bytes.data(), size, path));
  return detail::decodeDocument(bytes);
}

// The large case above; none when the one-pass decoding did not take the file and its pages
// are already given back.
std::optional<SemblantDocument> readLargeDocument(int fd, std::size_t size, const fs::path& path) {
  // Huge pages where the system grants them: far fewer page faults while the file is read.
  mindloom::platform::LargeAllocation pages(size);
  const std::string_view bytes(static_cast<const char*>(pages.data()),
                               readUpTo(fd, static_cast<char*>(pages.data()), size, path));
  bool released = false;
  auto document = detail::decodeStoreLayout(bytes, [&](std::size_t consumed) {
    pages.releaseFront(consumed);
    released = true;
  });
  if (document || released) return document;
  return detail::decodeDocument(bytes);
}

struct ReadDocument {
  SemblantDocument document;
  detail::FileStamp stamp;  // taken before reading, so a change while reading shows next time
};

// Reads one document file. Only a regular file is read: a folder, a FIFO or a symbolic link
// that happens to end in ".json" is reported instead of followed or waited on.
ReadDocument readDocumentFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) throw std::runtime_error("not a regular file (symbolic link)");
    throwSystemError("cannot open document", path, errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) throwSystemError("cannot read document", path, errno);
  if (!S_ISREG(info.st_mode)) throw std::runtime_error("not a regular file");
  const auto size = static_cast<std::size_t>(info.st_size);
  if (info.st_size >= kLargeFileSize)
    if (auto document = readLargeDocument(fd, size, path)) return {std::move(*document), stampOf(info)};
  return {readSmallDocument(fd, size, path), stampOf(info)};
}

// How many listed files one thread looks up at a time.
constexpr std::size_t kStatPieceFiles = 512;

// A name whose extension is "json" in any case, as std::filesystem sees an extension: after
// the last dot, which must not be the name's first character.
bool hasJsonExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot != 5) return false;
  return std::equal(name.begin() + static_cast<std::ptrdiff_t>(dot), name.end(), ".json",
                    [](char c, char lower) { return std::tolower(static_cast<unsigned char>(c)) == lower; });
}

// A document file as the folder lists it, with its stamp once looked up; only a regular file
// has one, and only a file with one can be taken from the document cache.
struct ListedFile {
  std::string name;
  std::optional<detail::FileStamp> stamp;
};

// The names of the folder's document files, in the folder's order. Listed through the
// directory stream directly: a path object per entry made listing a large store slow.
// Throws std::filesystem::filesystem_error when the folder cannot be read.
std::vector<ListedFile> listDocumentFiles(const fs::path& directory) {
  DIR* const stream = ::opendir(directory.c_str());
  if (!stream) throwSystemError("directory iterator cannot open directory", directory, errno);
  struct StreamCloser {
    DIR* stream;
    ~StreamCloser() { ::closedir(stream); }
  } closer{stream};
  std::vector<ListedFile> listed;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (!entry) {
      if (errno != 0) throwSystemError("directory iterator cannot advance", directory, errno);
      break;
    }
    if (hasJsonExtension(entry->d_name)) listed.push_back({entry->d_name, std::nullopt});
  }
  return listed;
}

}  // namespace

FileStorageProvider::FileStorageProvider(std::filesystem::path directory, bool cacheEnabled)
    : m_storageDirectory(std::move(directory)), m_cacheEnabled(cacheEnabled) {
  createStorageDirectoryIfNeeded();
}

FileStorageProvider::~FileStorageProvider() { waitForCacheWriteLocked(); }

void FileStorageProvider::createStorageDirectoryIfNeeded() {
  std::error_code error;
  if (fs::exists(fs::symlink_status(m_storageDirectory, error))) return;
  mindloom::platform::files::createPrivateFolders(m_storageDirectory);
}

fs::path FileStorageProvider::documentPath(const Uuid& id) const {
  return m_storageDirectory / (id.toString() + ".json");
}

// ---- Files

void FileStorageProvider::writeDocument(const SemblantDocument& document, bool verifyPermissions,
                                        std::stop_token stop) const {
  const fs::path path = documentPath(document.id);
  // The temporary file behind the atomic write is created 0600, so the bytes are never readable
  // by others; the mode carries over with the rename. A stopped write leaves the old file.
  const bool written = mindloom::platform::files::writeFileAtomically(
      path, [&document](const auto& write) { encodeDocument(document, write); }, stop);
  if (!written) throw SemblantError::stopped();
  if (!verifyPermissions) return;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throwSystemError("cannot read document attributes", path, errno);
  if ((info.st_mode & 07777) != 0600)
    storageLogger().error("File permissions verification failed for {}", path.string());
}

void FileStorageProvider::removeDocumentFile(const Uuid& id) const {
  const fs::path path = documentPath(id);
  if (::unlink(path.c_str()) != 0) throwSystemError("cannot remove document", path, errno);
}

void FileStorageProvider::waitForCacheWriteLocked() const {
  if (m_cacheWriter.joinable()) m_cacheWriter.join();
}

namespace {

// The folder lists its files, and the cache holds its documents, in an order that changes as
// documents are saved: the documents go out in the order of their identifiers, so that results
// with equal scores come in the same order from one load to the next.
void inIdentifierOrder(DocumentSnapshot& documents) {
  std::ranges::stable_sort(documents, {}, [](const SharedDocument& document) { return document->id; });
}

}  // namespace

DocumentSnapshot FileStorageProvider::scanFolder() const {
  // The cache a previous scan is writing is read only once it is whole, and never removed or
  // replaced while it is written.
  waitForCacheWriteLocked();
  // The document cache is read while the folder is listed.
  const fs::path cacheFile = m_storageDirectory / detail::kDocumentCacheFileName;
  std::string whyNot;
  auto readCache = [&cacheFile, &whyNot] { return detail::readDocumentCache(cacheFile, whyNot); };
  std::future<std::optional<std::vector<detail::CachedFile>>> cacheRead;
  try {
    cacheRead = std::async(std::launch::async, readCache);
  } catch (const std::system_error&) {
    cacheRead = std::async(std::launch::deferred, readCache);  // no thread to be had: read it after
  }
  std::vector<ListedFile> listed = listDocumentFiles(m_storageDirectory);
  // Each file is looked up in the folder by its name alone, not by its whole path again.
  const int folder = ::open(m_storageDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct FolderCloser {
    int fd;
    ~FolderCloser() {
      if (fd >= 0) ::close(fd);
    }
  } folderCloser{folder};
  // One lookup after another, the stamps of a large store took longer than reading its whole
  // document cache; lookups in one folder go well side by side.
  const std::size_t statThreads = std::max(2u, std::thread::hardware_concurrency());
  const std::size_t statPieces = (listed.size() + kStatPieceFiles - 1) / kStatPieceFiles;
  auto statPiece = [&](std::size_t piece) {
    const std::size_t end = std::min(listed.size(), (piece + 1) * kStatPieceFiles);
    for (std::size_t index = piece * kStatPieceFiles; index < end; ++index) {
      ListedFile& file = listed[index];
      struct stat info {};
      const bool found = folder >= 0 ? ::fstatat(folder, file.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0
                                     : ::lstat((m_storageDirectory / file.name).c_str(), &info) == 0;
      if (found && S_ISREG(info.st_mode)) file.stamp = stampOf(info);
    }
  };
  try {
    detail::runBounded(statPieces, static_cast<std::int64_t>(statThreads), statPiece);
  } catch (const std::system_error&) {
    for (std::size_t piece = 0; piece < statPieces; ++piece) statPiece(piece);  // no threads to be had
  }

  auto cached = cacheRead.get();
  if (!whyNot.empty())
    storageLogger().warn("Rebuilding the document cache {}: {}", cacheFile.string(), whyNot);
  // The cache lists the files in the order the scan that wrote it listed them, which is the
  // folder's order as long as nothing in it changed: a file is looked for at its own place
  // first, and by name only when that place holds another.
  std::unordered_map<std::string_view, detail::CachedFile*> cachedByName;
  auto cachedEntry = [&](std::size_t index) -> detail::CachedFile* {
    const std::string& name = listed[index].name;
    if (!cached) return nullptr;
    if (index < cached->size() && (*cached)[index].name == name) return &(*cached)[index];
    if (cachedByName.empty()) {
      cachedByName.reserve(cached->size());
      for (detail::CachedFile& entry : *cached) cachedByName.emplace(entry.name, &entry);
    }
    const auto found = cachedByName.find(name);
    return found == cachedByName.end() ? nullptr : found->second;
  };

  std::vector<detail::CachedFile> files(listed.size());
  std::vector<std::size_t> toRead;
  for (std::size_t index = 0; index < listed.size(); ++index) {
    detail::CachedFile* const entry = cachedEntry(index);
    if (listed[index].stamp && entry && entry->document && entry->stamp == *listed[index].stamp)
      files[index] = {std::move(listed[index].name), entry->stamp, std::move(entry->document)};
    else
      toRead.push_back(index);
  }
  // What the cache holds for files that changed or went is let go before any file is read.
  const bool cacheWasCurrent = cached && toRead.empty() && cached->size() == files.size();
  const bool hadCache = cached.has_value();
  cachedByName.clear();
  cached.reset();

  struct LoadOutcome {
    std::size_t index;
    std::optional<detail::FileStamp> stamp;
    SharedDocument document;
    std::string errorDescription;
  };
  const std::vector<LoadOutcome> outcomes = concurrentCompactMap(
      toRead, kMaxConcurrentFiles, [this, &listed](std::size_t index) -> std::optional<LoadOutcome> {
        try {
          ReadDocument read = readDocumentFile(m_storageDirectory / listed[index].name);
          return LoadOutcome{
              index, read.stamp, std::make_shared<const SemblantDocument>(std::move(read.document)), {}};
        } catch (const std::exception& error) {
          return LoadOutcome{index, std::nullopt, nullptr, error.what()};
        }
      });
  const LoadOutcome* firstFailure = nullptr;
  std::size_t failures = 0;
  for (const LoadOutcome& outcome : outcomes) {
    if (outcome.document) {
      files[outcome.index] = {listed[outcome.index].name, *outcome.stamp, outcome.document};
      continue;
    }
    storageLogger().error("Failed to load document at {}: {}",
                          (m_storageDirectory / listed[outcome.index].name).string(),
                          outcome.errorDescription);
    if (!firstFailure) firstFailure = &outcome;
    ++failures;
  }
  if (firstFailure)
    throw SemblantError::loadFailed(fmt::format(
        "Failed to load {} document(s). First error at {}: {}", failures,
        (m_storageDirectory / listed[firstFailure->index].name).string(), firstFailure->errorDescription));

  DocumentSnapshot documents;
  documents.reserve(files.size());
  for (const detail::CachedFile& file : files) documents.push_back(file.document);
  inIdentifierOrder(documents);
  m_lastScan = {files.size() - toRead.size(), toRead.size()};
  if (files.empty()) {
    // An empty store needs no cache; one left from earlier documents goes.
    if (hadCache) ::unlink(cacheFile.c_str());
  } else if (!cacheWasCurrent) {
    // The entries share their documents with the list returned, so the write copies no text.
    auto write = [directory = m_storageDirectory, cacheFile,
                  entries = std::make_shared<const std::vector<detail::CachedFile>>(std::move(files))] {
      try {
        mindloom::platform::files::removeLeftoverTemporaryFiles(
            directory, [](std::string_view name) { return name == detail::kDocumentCacheFileName; });
        detail::writeDocumentCache(cacheFile, *entries);
      } catch (const std::exception& error) {
        // The documents are read; the next open reads their files again.
        storageLogger().warn("Failed to write the document cache {}: {}", cacheFile.string(), error.what());
      }
    };
    try {
      m_cacheWriter = std::thread(write);
    } catch (const std::system_error&) {
      write();  // no thread to be had: the caller waits for the cache instead
    }
  }
  return documents;
}

// ---- Cache

namespace {

std::vector<SemblantDocument> copied(const DocumentSnapshot& documents) {
  std::vector<SemblantDocument> copies;
  copies.reserve(documents.size());
  for (const SharedDocument& document : documents) copies.push_back(*document);
  return copies;
}

}  // namespace

bool FileStorageProvider::cacheServes() const { return m_cacheEnabled && m_cacheFilled && !m_cache.empty(); }

void FileStorageProvider::fillCache(std::shared_ptr<const DocumentSnapshot> documents) {
  std::unordered_map<Uuid, SharedDocument> cache;
  cache.reserve(documents->size());
  for (const SharedDocument& document : *documents) {
    if (cache.contains(document->id))
      storageLogger().error("Duplicate document ID found during cache load: {}", document->id.toString());
    cache.insert_or_assign(document->id, document);
  }
  m_cache = std::move(cache);
  m_cacheFilled = true;
  // Without a repeated identifier the scan's list is the cache's own, in the same order: the
  // searches that follow share it, and what they built on it, instead of a list sorted anew.
  if (m_cache.size() == documents->size())
    m_snapshot = std::move(documents);
  else
    m_snapshot.reset();
}

void FileStorageProvider::cacheDocument(const SemblantDocument& document) {
  m_cache.insert_or_assign(document.id, std::make_shared<const SemblantDocument>(document));
  m_snapshot.reset();
}

// ---- Operations

std::vector<SemblantDocument> FileStorageProvider::loadDocuments() { return copied(*loadDocumentSnapshot()); }

std::shared_ptr<const DocumentSnapshot> FileStorageProvider::loadDocumentSnapshot() {
  std::lock_guard lock(m_mutex);
  if (!cacheServes()) {
    auto documents = std::make_shared<const DocumentSnapshot>(scanFolder());
    if (m_cacheEnabled) fillCache(documents);
    return documents;
  }
  if (!m_snapshot) {
    // The documents themselves are shared with the cache: only the list is new.
    auto documents = std::make_shared<DocumentSnapshot>();
    documents->reserve(m_cache.size());
    for (const auto& [id, document] : m_cache) documents->push_back(document);
    inIdentifierOrder(*documents);
    m_snapshot = std::move(documents);
  }
  return m_snapshot;
}

void FileStorageProvider::flushDocumentCache() {
  std::lock_guard lock(m_mutex);
  waitForCacheWriteLocked();
}

FileStorageProvider::ScanStatistics FileStorageProvider::lastScanStatistics() const {
  std::lock_guard lock(m_mutex);
  return m_lastScan;
}

std::int64_t FileStorageProvider::getTotalDocumentCount() {
  {
    std::lock_guard lock(m_mutex);
    if (cacheServes()) return static_cast<std::int64_t>(m_cache.size());
  }
  return static_cast<std::int64_t>(loadDocumentSnapshot()->size());
}

std::filesystem::path FileStorageProvider::keywordCacheFile() {
  return m_cacheEnabled ? m_storageDirectory / ".keyword-cache" : std::filesystem::path();
}

void FileStorageProvider::saveDocument(const SemblantDocument& document) {
  std::lock_guard lock(m_mutex);
  writeDocument(document, true);
  if (m_cacheEnabled && m_cacheFilled) cacheDocument(document);
}

void FileStorageProvider::updateDocument(const SemblantDocument& document) { saveDocument(document); }

void FileStorageProvider::deleteDocument(const Uuid& id) {
  std::lock_guard lock(m_mutex);
  removeDocumentFile(id);
  if (m_cacheEnabled && m_cache.erase(id) > 0) m_snapshot.reset();
}

void FileStorageProvider::saveDocuments(const std::vector<SemblantDocument>& documents,
                                        std::stop_token stop) {
  if (documents.empty()) return;
  std::lock_guard lock(m_mutex);
  struct SaveFailure {
    const SemblantDocument* document;
    std::string errorDescription;
    std::exception_ptr error;
  };
  const std::vector<SaveFailure> failures =
      concurrentCompactMap(documents, kMaxConcurrentFiles,
                           [this, &stop](const SemblantDocument& document) -> std::optional<SaveFailure> {
                             try {
                               writeDocument(document, false, stop);
                               return std::nullopt;
                             } catch (const std::exception& error) {
                               return SaveFailure{&document, error.what(), std::current_exception()};
                             }
                           });
  if (failures.empty()) {
    if (m_cacheEnabled && m_cacheFilled)
      for (const SemblantDocument& document : documents) cacheDocument(document);
    return;
  }
  if (stop.stop_requested()) {
    // Every write is whole or not at all: the cache takes the files that were written, and the
    // others keep what they held.
    if (m_cacheEnabled && m_cacheFilled)
      for (const SemblantDocument& document : documents)
        if (std::none_of(failures.begin(), failures.end(),
                         [&document](const SaveFailure& failure) { return failure.document == &document; }))
          cacheDocument(document);
    throw SemblantError::stopped();
  }
  for (const SaveFailure& failure : failures)
    storageLogger().error("Failed to save document {}: {}", failure.document->id.toString(),
                          failure.errorDescription);
  if (m_cacheEnabled) {
    try {
      fillCache(std::make_shared<const DocumentSnapshot>(scanFolder()));
    } catch (const std::exception&) {
      m_cache.clear();
      m_cacheFilled = false;
      m_snapshot.reset();
    }
  }
  // The first failure rides along, so that the caller can tell the user what it was (a full
  // disk, a folder that cannot be written) in words of its own.
  try {
    std::rethrow_exception(failures.front().error);
  } catch (...) {
    std::throw_with_nested(
        SemblantError::loadFailed(fmt::format("Failed to save {} document(s). First error: {}",
                                              failures.size(), failures.front().errorDescription)));
  }
}

std::vector<SemblantDocument> FileStorageProvider::loadDocumentsFromStorage() {
  std::lock_guard lock(m_mutex);
  return copied(scanFolder());
}

void FileStorageProvider::saveDocumentToStorage(const SemblantDocument& document) {
  std::lock_guard lock(m_mutex);
  writeDocument(document, true);
}

void FileStorageProvider::deleteDocumentFromStorage(const Uuid& id) {
  std::lock_guard lock(m_mutex);
  removeDocumentFile(id);
}

}  // namespace semblant
