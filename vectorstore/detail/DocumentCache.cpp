#include "vectorstore/detail/DocumentCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <system_error>
#include <thread>

#include "vectorstore/detail/LargeText.h"

namespace semblant::detail {
namespace {

namespace fs = std::filesystem;

constexpr char kMagic[8] = {'S', 'M', 'B', 'L', 'D', 'C', 'H', 'E'};
constexpr std::uint32_t kByteOrderMark = 0x01020304;
constexpr std::size_t kMaxNameBytes = 4096;
constexpr std::uint32_t kMaxDimension = 1 << 20;
// Texts shorter than this are read in batches of about kBatchBytes.
constexpr std::uint64_t kBatchedText = 1 << 20;
constexpr std::size_t kBatchBytes = 8 << 20;

struct Header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t byteOrderMark;
  std::uint64_t entryCount;
  std::uint64_t payloadBytes;
};
static_assert(sizeof(Header) == 32);

struct EntryHead {
  std::uint32_t nameLength;
  std::uint32_t dimension;
  std::uint64_t size;
  std::uint64_t inode;
  std::int64_t modifiedNanoseconds;
  std::int64_t changedNanoseconds;
  std::uint8_t id[16];
  std::int64_t createdAtTicks;  // Timestamp's own count, so the time comes back exactly
  std::uint64_t textLength;
};
static_assert(sizeof(EntryHead) == 72);

// ---- Checksum: a 64-bit hash in four lanes, fast enough not to show beside the disk. It
// finds damage and cut files; it is no defence against someone forging a cache.

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ULL;

std::uint64_t rotateLeft(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

std::uint64_t word(const unsigned char* p) {
  std::uint64_t value;
  std::memcpy(&value, p, 8);
  return value;
}

std::uint64_t round(std::uint64_t accumulator, std::uint64_t input) {
  return rotateLeft(accumulator + input * kPrime2, 31) * kPrime1;
}

// The running checksum after `bytes`.
std::uint64_t chained(std::uint64_t checksum, const void* bytes, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::size_t left = length;
  std::uint64_t a = checksum + kPrime1 + kPrime2, b = checksum + kPrime2, c = checksum,
                d = checksum - kPrime1;
  while (left >= 32) {
    a = round(a, word(p));
    b = round(b, word(p + 8));
    c = round(c, word(p + 16));
    d = round(d, word(p + 24));
    p += 32;
    left -= 32;
  }
  std::uint64_t h = rotateLeft(a, 1) + rotateLeft(b, 7) + rotateLeft(c, 12) + rotateLeft(d, 18) + length;
  for (; left >= 8; p += 8, left -= 8) h = rotateLeft(h ^ round(0, word(p)), 27) * kPrime1 + kPrime3;
  for (; left > 0; ++p, --left) h = rotateLeft(h ^ (*p * kPrime3), 11) * kPrime1;
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  return h ^ (h >> 32);
}

[[noreturn]] void throwSystemError(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// ---- Reading

// Reads the file in order through a buffer; a piece larger than the buffer goes straight into
// its destination, so a long text is read once, into its string.
class CacheReader {
 public:
  explicit CacheReader(int fd) : m_fd(fd), m_buffer(1 << 20) {}

  bool read(void* destination, std::size_t length) {
    if (length == 0) return true;
    auto* out = static_cast<char*>(destination);
    const std::size_t buffered = std::min(length, m_end - m_position);
    std::memcpy(out, m_buffer.data() + m_position, buffered);
    m_position += buffered;
    out += buffered;
    length -= buffered;
    if (length == 0) return true;
    if (length >= m_buffer.size()) return readFully(out, length);
    if (!fill()) return false;
    if (m_end < length) return false;
    std::memcpy(out, m_buffer.data(), length);
    m_position = length;
    return true;
  }

 private:
  // Refills the buffer with as much as the file has left, up to its size.
  bool fill() {
    m_position = m_end = 0;
    while (m_end < m_buffer.size()) {
      const ssize_t count = ::read(m_fd, m_buffer.data() + m_end, m_buffer.size() - m_end);
      if (count < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (count == 0) break;
      m_end += static_cast<std::size_t>(count);
    }
    return true;
  }
  bool readFully(char* out, std::size_t length) {
    while (length > 0) {
      const ssize_t count = ::read(m_fd, out, length);
      if (count < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (count == 0) return false;
      out += count;
      length -= static_cast<std::size_t>(count);
    }
    return true;
  }

  const int m_fd;
  std::vector<char> m_buffer;
  std::size_t m_position = 0;
  std::size_t m_end = 0;
};

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

// ---- Writing

class CacheWriter {
 public:
  explicit CacheWriter(int fd, const fs::path& target) : m_fd(fd), m_target(target) {
    m_buffer.reserve(1 << 20);
  }

  void write(const void* bytes, std::size_t length) {
    if (m_buffer.size() + length > m_buffer.capacity()) flush();
    if (length >= m_buffer.capacity()) {
      writeFully(static_cast<const char*>(bytes), length);
      return;
    }
    m_buffer.insert(m_buffer.end(), static_cast<const char*>(bytes),
                    static_cast<const char*>(bytes) + length);
  }
  void flush() {
    writeFully(m_buffer.data(), m_buffer.size());
    m_buffer.clear();
  }

 private:
  void writeFully(const char* bytes, std::size_t length) {
    while (length > 0) {
      const ssize_t written = ::write(m_fd, bytes, length);
      if (written < 0) {
        if (errno == EINTR) continue;
        throwSystemError("cannot write document cache", m_target, errno);
      }
      bytes += written;
      length -= static_cast<std::size_t>(written);
    }
  }

  const int m_fd;
  const fs::path& m_target;
  std::vector<char> m_buffer;
};

class TemporaryFile {
 public:
  explicit TemporaryFile(const fs::path& target)
      : m_path((target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX")).string()) {
    m_fd = ::mkostemp(m_path.data(), O_CLOEXEC);  // mode 0600
    if (m_fd < 0) throwSystemError("cannot create temporary file", target, errno);
  }
  ~TemporaryFile() {
    ::close(m_fd);
    if (!m_renamed) ::unlink(m_path.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return m_fd; }
  void renameTo(const fs::path& target) {
    if (::rename(m_path.c_str(), target.c_str()) != 0)
      throwSystemError("cannot replace document cache", target, errno);
    m_renamed = true;
  }

 private:
  std::string m_path;
  int m_fd = -1;
  bool m_renamed = false;
};

std::uint64_t payloadBytesOf(const std::vector<CachedFile>& entries) {
  std::uint64_t bytes = 0;
  for (const CachedFile& entry : entries)
    bytes += sizeof(EntryHead) + entry.name.size() + entry.document->text.size() +
             entry.document->embedding.size() * sizeof(float);
  return bytes;
}

}  // namespace

std::optional<std::vector<CachedFile>> readDocumentCache(const fs::path& file, std::string& whyNot) {
  whyNot.clear();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) whyNot = std::string("cannot open: ") + std::strerror(errno);
    return std::nullopt;
  }
  FileCloser closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    whyNot = "not a regular file";
    return std::nullopt;
  }
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);
  Header header{};
  CacheReader reader(fd);
  if (fileSize < sizeof(Header) + sizeof(std::uint64_t) || !reader.read(&header, sizeof header) ||
      std::memcmp(header.magic, kMagic, sizeof kMagic) != 0) {
    whyNot = "not a document cache";
    return std::nullopt;
  }
  if (header.version != kDocumentCacheVersion || header.byteOrderMark != kByteOrderMark) {
    whyNot = "another version";
    return std::nullopt;
  }
  if (header.payloadBytes != fileSize - sizeof(Header) - sizeof(std::uint64_t) ||
      header.entryCount > header.payloadBytes / sizeof(EntryHead)) {
    whyNot = "cut off or damaged";
    return std::nullopt;
  }

  // Small documents are read a batch of bytes at a time and made into documents on other
  // threads while this one reads on; a large text is read straight into its string here. The
  // batches' buffers go round: each is made present once and filled again once its documents
  // are made, so reading the cache takes no page faults beyond the documents' own.
  std::vector<CachedFile> entries(static_cast<std::size_t>(header.entryCount));
  struct Pending {
    std::size_t index;
    EntryHead head;
    std::size_t offset;  // of the name, then the text and the embedding, in the batch
  };
  std::deque<std::future<std::string>> working;
  const std::size_t threads = std::max(2u, std::thread::hardware_concurrency());
  auto makeDocuments = [&entries](std::string batch, std::vector<Pending> pending) {
    for (const Pending& p : pending) {
      const char* bytes = batch.data() + p.offset;
      CachedFile& entry = entries[p.index];
      entry.name.assign(bytes, p.head.nameLength);
      std::string text(bytes + p.head.nameLength, p.head.textLength);
      std::vector<float> embedding(p.head.dimension);
      if (!embedding.empty())  // a document stored without an embedding has no bytes to copy
        std::memcpy(embedding.data(), bytes + p.head.nameLength + p.head.textLength,
                    embedding.size() * sizeof(float));
      Uuid::Bytes id;
      std::memcpy(id.data(), p.head.id, id.size());
      entry.stamp = {p.head.size, p.head.inode, p.head.modifiedNanoseconds, p.head.changedNanoseconds};
      entry.document =
          std::make_shared<const SemblantDocument>(Uuid(id), std::move(text), std::move(embedding),
                                                   Timestamp(Timestamp::duration(p.head.createdAtTicks)));
    }
    return batch;
  };
  std::vector<std::string> spareBatches;
  auto freshBatch = [&spareBatches] {
    std::string batch;
    if (!spareBatches.empty()) {
      batch = std::move(spareBatches.back());
      spareBatches.pop_back();
      batch.clear();
      return batch;
    }
    batch.reserve(kBatchBytes + kBatchedText);  // a batch ends with the entry that fills it
    prepareLargeBlock(batch.data(), batch.capacity());
    return batch;
  };
  std::string batch = freshBatch();
  std::vector<Pending> pending;
  auto submit = [&] {
    if (pending.empty()) return;
    if (working.size() >= threads) {
      spareBatches.push_back(working.front().get());
      working.pop_front();
    }
    working.push_back(std::async(std::launch::async, makeDocuments, std::move(batch), std::move(pending)));
    batch = freshBatch();
    pending.clear();
  };
  // Every batch is made before the entries are returned or dropped.
  auto finish = [&] {
    for (auto& work : working) work.get();
    working.clear();
  };
  std::uint64_t left = header.payloadBytes;
  std::uint64_t checksum = 0;
  auto damaged = [&] {
    finish();
    whyNot = "cut off or damaged";
    return std::nullopt;
  };
  for (std::uint64_t index = 0; index < header.entryCount; ++index) {
    EntryHead head{};
    if (left < sizeof head || !reader.read(&head, sizeof head)) return damaged();
    left -= sizeof head;
    checksum = chained(checksum, &head, sizeof head);
    const std::uint64_t embeddingBytes = std::uint64_t{head.dimension} * sizeof(float);
    if (head.nameLength == 0 || head.nameLength > kMaxNameBytes || head.dimension > kMaxDimension ||
        head.textLength > left || head.nameLength + embeddingBytes > left - head.textLength)
      return damaged();
    left -= head.nameLength + head.textLength + embeddingBytes;

    if (head.textLength < kBatchedText) {
      const std::size_t offset = batch.size();
      const std::size_t bytes = head.nameLength + head.textLength + embeddingBytes;
      batch.resize(offset + bytes);
      if (!reader.read(batch.data() + offset, bytes)) return damaged();
      checksum = chained(checksum, batch.data() + offset, head.nameLength);
      checksum = chained(checksum, batch.data() + offset + head.nameLength, head.textLength);
      checksum = chained(checksum, batch.data() + offset + head.nameLength + head.textLength, embeddingBytes);
      pending.push_back({static_cast<std::size_t>(index), head, offset});
      if (batch.size() >= kBatchBytes) submit();
      continue;
    }
    CachedFile& entry = entries[static_cast<std::size_t>(index)];
    entry.name.resize(head.nameLength);
    std::string text;
    resizeForOverwrite(text, head.textLength);
    std::vector<float> embedding(head.dimension);
    if (!reader.read(entry.name.data(), entry.name.size()) || !reader.read(text.data(), text.size()) ||
        !reader.read(embedding.data(), embeddingBytes))
      return damaged();
    checksum = chained(checksum, entry.name.data(), entry.name.size());
    checksum = chained(checksum, text.data(), text.size());
    checksum = chained(checksum, embedding.data(), embeddingBytes);
    Uuid::Bytes id;
    std::memcpy(id.data(), head.id, id.size());
    entry.stamp = {head.size, head.inode, head.modifiedNanoseconds, head.changedNanoseconds};
    entry.document = std::make_shared<const SemblantDocument>(
        Uuid(id), std::move(text), std::move(embedding), Timestamp(Timestamp::duration(head.createdAtTicks)));
  }
  submit();
  finish();
  std::uint64_t stored = 0;
  if (left != 0 || !reader.read(&stored, sizeof stored) || stored != checksum) return damaged();
  return entries;
}

void writeDocumentCache(const fs::path& file, const std::vector<CachedFile>& entries) {
  TemporaryFile temporary(file);
  CacheWriter writer(temporary.fd(), file);
  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.version = kDocumentCacheVersion;
  header.byteOrderMark = kByteOrderMark;
  header.entryCount = entries.size();
  header.payloadBytes = payloadBytesOf(entries);
  writer.write(&header, sizeof header);
  std::uint64_t checksum = 0;
  for (const CachedFile& entry : entries) {
    const SemblantDocument& document = *entry.document;
    EntryHead head{};
    head.nameLength = static_cast<std::uint32_t>(entry.name.size());
    head.dimension = static_cast<std::uint32_t>(document.embedding.size());
    head.size = entry.stamp.size;
    head.inode = entry.stamp.inode;
    head.modifiedNanoseconds = entry.stamp.modifiedNanoseconds;
    head.changedNanoseconds = entry.stamp.changedNanoseconds;
    std::memcpy(head.id, document.id.bytes().data(), sizeof head.id);
    head.createdAtTicks = document.createdAt.time_since_epoch().count();
    head.textLength = document.text.size();
    const std::size_t embeddingBytes = document.embedding.size() * sizeof(float);
    writer.write(&head, sizeof head);
    writer.write(entry.name.data(), entry.name.size());
    writer.write(document.text.data(), document.text.size());
    writer.write(document.embedding.data(), embeddingBytes);
    checksum = chained(checksum, &head, sizeof head);
    checksum = chained(checksum, entry.name.data(), entry.name.size());
    checksum = chained(checksum, document.text.data(), document.text.size());
    checksum = chained(checksum, document.embedding.data(), embeddingBytes);
  }
  writer.write(&checksum, sizeof checksum);
  writer.flush();
  // No fsync: a cache whose bytes a crash kept from the disk fails its checksum and is rebuilt,
  // and the documents themselves are never at risk.
  temporary.renameTo(file);
}

std::uint64_t chainedChecksum(std::uint64_t checksum, const void* bytes, std::size_t length) {
  return chained(checksum, bytes, length);
}

void replaceFile(const fs::path& file, const std::function<void(const AppendBytes&)>& fill) {
  TemporaryFile temporary(file);
  CacheWriter writer(temporary.fd(), file);
  fill([&](const void* bytes, std::size_t length) { writer.write(bytes, length); });
  writer.flush();
  temporary.renameTo(file);
}

}  // namespace semblant::detail
