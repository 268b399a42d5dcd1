#include "platform/hub/HubClient.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/base/JsonCoding.h"
#include "platform/base/Logging.h"
#include "platform/files/AppPaths.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FileError.h"
#include "platform/files/JsonFile.h"
#include "platform/files/SafePath.h"
#include "platform/hub/HubEndpoint.h"
#include "platform/hub/HubError.h"
#include "platform/hub/detail/DownloadRecord.h"
#include "platform/hub/detail/HttpSession.h"
#include "platform/hub/detail/RepositoryLock.h"

namespace mindloom::platform::hub {
namespace {

namespace fs = std::filesystem;
using detail::DownloadRecord;
using detail::HttpSession;
using Json = nlohmann::json;

constexpr const char* kStateFolder = ".mindloom-hub";
constexpr const char* kRecordFile = "files.json";
constexpr const char* kLockFile = "lock";
constexpr const char* kPartialSuffix = ".incomplete";
constexpr std::size_t kMaxRepositoryPartLength = 96;
// A file list of many thousand entries is still far below this; the cap only keeps a broken
// hub from filling memory.
constexpr std::size_t kMaxListingBytes = 32 * 1024 * 1024;
// The record holds a name, a size and an ETag per file; the same holds for it.
constexpr std::uintmax_t kMaxRecordBytes = 32 * 1024 * 1024;
// The model manager posts one main-thread task per report, so a large file reports each
// thousandth of the snapshot, not each network read.
constexpr double kProgressStep = 0.001;

// ---- Record of downloaded files

// Without the record every file is fetched again, which is slow but correct; so an unreadable
// one is moved aside and the snapshot goes on.
files::JsonFile recordFile(const fs::path& folder, spdlog::logger& logger) {
  return files::JsonFile(folder / kStateFolder / kRecordFile, "download record", logger, kMaxRecordBytes);
}

DownloadRecord readRecord(files::JsonFile& file) {
  return file.read(detail::decodeDownloadRecord).value_or(DownloadRecord{});
}

void writeRecord(files::JsonFile& file, const DownloadRecord& record) {
  try {
    file.write(detail::encodeDownloadRecord(record));
  } catch (const files::FileError& error) {
    throw HubError::storage(file.path(), error.what());
  }
}

// ---- Files on disk

void createFolders(const fs::path& folder) {
  try {
    files::createPrivateFolders(folder);
  } catch (const files::FileError& error) {
    throw HubError::storage(folder, error.code().message());
  }
}

bool isRegularFile(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

std::optional<std::uint64_t> regularFileSize(const fs::path& path) {
  if (!isRegularFile(path)) return std::nullopt;
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return std::nullopt;
  return size;
}

fs::path partialPath(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + kPartialSuffix);
}

// The ".incomplete" file of one transfer, open for appending. Closing flushes it to disk, so
// that after a crash its size never counts bytes that were not written.
class PartialFile {
 public:
  PartialFile(fs::path path, bool restart) : m_path(std::move(path)) {
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (restart ? O_TRUNC : 0), 0600);
    if (m_fd < 0) throw HubError::storage(m_path, std::strerror(errno));
  }
  ~PartialFile() {
    if (m_fd >= 0) {
      ::fsync(m_fd);
      ::close(m_fd);
    }
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        throw HubError::storage(m_path, std::strerror(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  void truncate() {
    if (::ftruncate(m_fd, 0) != 0) throw HubError::storage(m_path, std::strerror(errno));
  }
  void close() {
    const bool synced = ::fsync(m_fd) == 0;
    const int error = errno;
    ::close(m_fd);
    m_fd = -1;
    if (!synced) throw HubError::storage(m_path, std::strerror(error));
  }

 private:
  const fs::path m_path;
  int m_fd = -1;
};

// ---- Names and patterns

bool isRepositoryPart(std::string_view part) {
  if (part.empty() || part.size() > kMaxRepositoryPartLength) return false;
  if (!std::isalnum(static_cast<unsigned char>(part.front()))) return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

bool matchesAny(const std::string& name, const std::vector<std::string>& patterns) {
  // Without FNM_PATHNAME "*" also matches "/", so "*.json" takes config files in sub-folders.
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
  });
}

// The folder a hub file name lands in, or InvalidFileName. Our own state folder is refused
// too: a listed ".mindloom-hub/files.json" would overwrite the download record.
fs::path targetPath(const fs::path& folder, const std::string& name) {
  const auto target = files::childPath(folder, name);
  if (!target || target->lexically_relative(folder).begin()->string() == kStateFolder)
    throw HubError::invalidFileName(name);
  return *target;
}

// ---- Progress

class ProgressReporter {
 public:
  ProgressReporter(const ProgressCallback& callback, std::uint64_t totalBytes)
      : m_callback(callback), m_totalBytes(totalBytes) {}

  void add(std::int64_t bytes) {
    m_doneBytes += bytes;
    if (m_totalBytes == 0) return;
    const double fraction =
        std::clamp(static_cast<double>(m_doneBytes) / static_cast<double>(m_totalBytes), 0.0, 1.0);
    // Reports never go backwards, also when a hub that ignores a Range makes a file restart.
    if (fraction >= m_lastReported + kProgressStep || (fraction == 1.0 && m_lastReported < 1.0))
      report(fraction);
  }
  // Bytes already present before any transfer: counted without a report of their own.
  void skip(std::uint64_t bytes) { m_doneBytes += static_cast<std::int64_t>(bytes); }
  void start() {
    report(m_totalBytes == 0 ? 0.0 : std::clamp(double(m_doneBytes) / double(m_totalBytes), 0.0, 1.0));
  }
  void finish() {
    if (m_lastReported < 1.0) report(1.0);
  }

 private:
  void report(double fraction) {
    m_lastReported = fraction;
    if (m_callback) m_callback(fraction);
  }

  const ProgressCallback& m_callback;
  const std::uint64_t m_totalBytes;
  std::int64_t m_doneBytes = 0;
  double m_lastReported = -1.0;
};

// ---- Transfers

struct RemoteFile {
  std::string name;  // as listed by the hub
  fs::path target;
  std::string url;
  std::uint64_t size = 0;
  std::string etag;
};

std::vector<std::string> listFiles(HttpSession& http, const std::string& url) {
  const auto response = http.get(url, kMaxListingBytes);
  if (response.status != 200) throw HubError::httpStatus(url, response.status);
  std::vector<std::string> names;
  try {
    const Json json = Json::parse(response.body);
    const Json& siblings = json.at("siblings");
    if (!siblings.is_array()) throw HubError::invalidResponse(url, "\"siblings\" is not a list");
    for (const Json& sibling : siblings) names.push_back(sibling.at("rfilename").get<std::string>());
  } catch (const Json::exception& error) {
    throw HubError::invalidResponse(url, error.what());
  }
  return names;
}

bool isUnchanged(const RemoteFile& file, const DownloadRecord& record) {
  if (regularFileSize(file.target) != file.size) return false;
  if (file.etag.empty()) return true;
  const auto recorded = record.files.find(file.name);
  return recorded != record.files.end() && recorded->second.etag == file.etag;
}

// The bytes of an earlier, interrupted transfer of this very version that can be kept.
std::uint64_t resumableBytes(const RemoteFile& file, const DownloadRecord& record) {
  const auto partialSize = regularFileSize(partialPath(file.target));
  const auto started = record.partial.find(file.name);
  if (!partialSize || started == record.partial.end()) return 0;
  if (started->second.etag != file.etag || started->second.size != file.size || *partialSize >= file.size)
    return 0;
  return *partialSize;
}

// Fetches one file into place, continuing after `offset` bytes of its partial file (which
// the caller has counted as progress already). An answer that shows the partial file to be of
// no use (a refused range, a range from another byte, more bytes than the file has) discards
// it with its record entry, so the next attempt starts the file afresh instead of failing the
// same way.
void fetchFile(HttpSession& http, files::JsonFile& recordFile, const RemoteFile& file, std::uint64_t offset,
               DownloadRecord& record, ProgressReporter& progress, spdlog::logger& logger) {
  createFolders(file.target.parent_path());
  const fs::path partial = partialPath(file.target);
  record.partial[file.name] = {file.size, file.etag};
  writeRecord(recordFile, record);

  if (offset > 0)
    logger.info("Resuming {} at byte {} of {}", file.name, offset, file.size);
  else
    logger.info("Fetching {} ({} bytes)", file.name, file.size);
  PartialFile out(partial, offset == 0);
  std::uint64_t received = offset;  // bytes in the partial file
  bool bodyStarted = false;
  auto restart = [&] {
    out.truncate();
    progress.add(-static_cast<std::int64_t>(received));
    received = 0;
  };
  auto discardPartial = [&] {
    std::error_code ignored;
    fs::remove(partial, ignored);
    record.partial.erase(file.name);
    writeRecord(recordFile, record);
  };
  const HubError wrongRange =
      HubError::invalidResponse(file.url, fmt::format("the range does not start at byte {}", offset));
  bool partialRuledOut = false;
  auto ruleOut = [&](const HubError& error) {
    partialRuledOut = true;
    return error;
  };

  detail::HttpResponse response;
  try {
    response =
        http.download(file.url, offset, [&](const detail::HttpResponse& answer, std::string_view bytes) {
          if (!bodyStarted) {
            // Checked before the first byte lands: bytes from another offset would corrupt the file.
            if (answer.status == 206 && answer.rangeStart != offset) throw ruleOut(wrongRange);
            if (answer.status == 200 && received > 0) restart();  // the hub sent the whole file
          }
          bodyStarted = true;
          // Ended as soon as the body passes the size the transfer was started for, rather than
          // after a broken or hostile hub has sent all it likes.
          if (bytes.size() > file.size - received)
            throw ruleOut(HubError::invalidResponse(
                file.url, fmt::format("the body is longer than the {} bytes announced", file.size)));
          out.append(bytes);
          received += bytes.size();
          progress.add(static_cast<std::int64_t>(bytes.size()));
        });
  } catch (const HubError&) {
    if (partialRuledOut) discardPartial();
    throw;
  }

  if (response.status == 416) {
    discardPartial();
    throw HubError::httpStatus(file.url, response.status);
  }
  if (response.status != 200 && response.status != 206) throw HubError::httpStatus(file.url, response.status);
  if (response.status == 200 && !bodyStarted && received > 0) restart();  // an empty file
  if (response.status == 206 && response.rangeStart != offset) {
    discardPartial();
    throw wrongRange;
  }
  out.close();
  // A connection closed early without a length to hold it to looks like a complete answer;
  // the bytes so far are good, so the next attempt resumes after them.
  if (received < file.size)
    throw HubError::network(file.url,
                            fmt::format("the transfer ended after {} of {} bytes", received, file.size));
  std::error_code error;
  fs::rename(partial, file.target, error);
  if (error) throw HubError::storage(file.target, error.message());
  record.partial.erase(file.name);
  record.files[file.name] = {file.size, file.etag};
  writeRecord(recordFile, record);
}

}  // namespace

bool hasUnfinishedSnapshot(const fs::path& folder) {
  const fs::path file = folder / kStateFolder / kRecordFile;
  if (!isRegularFile(file)) return false;
  std::error_code error;
  const auto size = fs::file_size(file, error);
  if (error || size > kMaxRecordBytes) return true;
  std::ifstream stream(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  if (!stream && !stream.eof()) return true;
  try {
    return detail::decodeDownloadRecord(Json::parse(text)).unfinished;
  } catch (const std::exception&) {
    return true;  // a record that cannot be read vouches for nothing
  }
}

bool isValidRepositoryId(std::string_view repoId) {
  const auto slash = repoId.find('/');
  if (slash == std::string_view::npos) return false;
  if (repoId.find("..") != std::string_view::npos) return false;
  return isRepositoryPart(repoId.substr(0, slash)) && isRepositoryPart(repoId.substr(slash + 1));
}

HubClient::HubClient(HubClientSettings settings)
    : m_endpoint(validateEndpoint(settings.endpoint)),
      m_downloadBase(settings.downloadBase.empty() ? files::AppPaths::cachesFolder() : settings.downloadBase),
      m_offline(settings.offline),
      m_idleTimeout(settings.idleTimeout),
      m_logger(makeLogger("ziz.mindloom.hub", "client")) {}

HubClient::~HubClient() = default;

fs::path HubClient::localFolder(std::string_view repoId) const {
  if (!isValidRepositoryId(repoId)) throw HubError::invalidRepositoryId(repoId);
  const auto slash = repoId.find('/');
  return m_downloadBase / "models" / std::string(repoId.substr(0, slash)) /
         std::string(repoId.substr(slash + 1));
}

fs::path HubClient::snapshot(std::string_view repoId, std::string_view revision,
                             const std::vector<std::string>& filePatterns, const ProgressCallback& progress,
                             std::stop_token cancel) {
  const fs::path folder = localFolder(repoId);
  if (m_offline) return offlineSnapshot(repoId, folder, filePatterns);
  if (cancel.stop_requested()) throw HubError::cancelled();

  createFolders(folder / kStateFolder);
  const detail::RepositoryLock lock(folder, folder / kStateFolder / kLockFile, cancel, *m_logger);
  HttpSession http(isPlainHttpEndpoint(m_endpoint), m_idleTimeout, cancel);

  const std::string escapedRevision = HttpSession::escape(revision, false);
  std::vector<RemoteFile> remoteFiles;
  for (auto& name :
       listFiles(http, fmt::format("{}/api/models/{}/revision/{}", m_endpoint, repoId, escapedRevision))) {
    // Every name is checked, matching or not: a list with a name that could leave the folder
    // comes from a hub that is not to be trusted with the rest either.
    fs::path target = targetPath(folder, name);
    if (!matchesAny(name, filePatterns)) continue;
    RemoteFile file;
    file.target = std::move(target);
    file.url = fmt::format("{}/{}/resolve/{}/{}", m_endpoint, repoId, escapedRevision,
                           HttpSession::escape(name, true));
    file.name = std::move(name);
    remoteFiles.push_back(std::move(file));
  }
  // Sizes first, so that progress is weighted by bytes over the whole snapshot.
  std::uint64_t totalBytes = 0;
  for (auto& file : remoteFiles) {
    const auto response = http.head(file.url);
    if (response.status != 200) throw HubError::httpStatus(file.url, response.status);
    if (!response.contentLength) throw HubError::invalidResponse(file.url, "no Content-Length");
    file.size = *response.contentLength;
    file.etag = response.etag;
    totalBytes += file.size;
  }

  files::JsonFile records = recordFile(folder, *m_logger);
  DownloadRecord record = readRecord(records);
  ProgressReporter reporter(progress, totalBytes);
  std::vector<std::pair<const RemoteFile*, std::uint64_t>> pending;  // with the bytes kept of each
  for (const auto& file : remoteFiles) {
    if (isUnchanged(file, record)) {
      m_logger->debug("Skipping unchanged {}", file.name);
      reporter.skip(file.size);
    } else {
      const std::uint64_t kept = resumableBytes(file, record);
      reporter.skip(kept);
      pending.emplace_back(&file, kept);
    }
  }
  reporter.start();
  if (!pending.empty() && !record.unfinished) {
    // Until the last file is in place, the files already there are no model to load.
    record.unfinished = true;
    writeRecord(records, record);
  }
  for (const auto& [file, kept] : pending) fetchFile(http, records, *file, kept, record, reporter, *m_logger);
  if (record.unfinished) {
    record.unfinished = false;
    writeRecord(records, record);
  }
  reporter.finish();
  m_logger->info("Snapshot of {} at {}: {} files fetched, {} unchanged", repoId, revision, pending.size(),
                 remoteFiles.size() - pending.size());
  return folder;
}

fs::path HubClient::offlineSnapshot(std::string_view repoId, const fs::path& folder,
                                    const std::vector<std::string>& filePatterns) const {
  std::error_code error;
  if (!fs::is_directory(folder, error)) throw HubError::offlineMissing(repoId);
  files::JsonFile records = recordFile(folder, *m_logger);
  const DownloadRecord record = readRecord(records);
  if (record.unfinished) throw HubError::offlineMissing(repoId);
  bool found = false;
  for (const auto& [name, entry] : record.files) {
    if (!matchesAny(name, filePatterns)) continue;
    const auto target = files::childPath(folder, name);
    if (!target || regularFileSize(*target) != entry.size) throw HubError::offlineMissing(repoId);
    found = true;
  }
  // Files put into the cache by other means than this client have no record; any match counts.
  for (auto it = fs::recursive_directory_iterator(folder, error); !found && !error && it != fs::end(it);
       it.increment(error)) {
    const std::string leaf = it->path().filename().string();
    if (leaf == kStateFolder) {
      it.disable_recursion_pending();
      continue;
    }
    if (leaf.ends_with(kPartialSuffix) || !isRegularFile(it->path())) continue;
    found = matchesAny(it->path().lexically_relative(folder).generic_string(), filePatterns);
  }
  if (!found) throw HubError::offlineMissing(repoId);
  return folder;
}

}  // namespace mindloom::platform::hub
