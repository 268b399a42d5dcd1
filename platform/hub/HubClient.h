#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace mindloom::platform::hub {

inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{60'000};

struct HubClientSettings {
  std::string endpoint{};                // validated by the constructor (HubEndpoint.h)
  std::filesystem::path downloadBase{};  // empty: AppPaths::cachesFolder()
  bool offline = false;                  // answer from the local model cache only
  std::chrono::milliseconds idleTimeout = kDefaultIdleTimeout;  // no byte for this long fails a transfer
};

// Receives the fraction (0.0 to 1.0) of the snapshot's bytes that are present, over all of
// its files, on the thread that runs snapshot(). Files skipped as unchanged count at once.
using ProgressCallback = std::function<void(double fractionCompleted)>;

// The model-hub client: downloads repository snapshots into the local model cache,
// <downloadBase>/models/<owner>/<name>, and finds them there.
//
// A repository folder holds the downloaded files under their names in the repository, plus
// a hidden folder ".mindloom-hub" with the record of what was downloaded (size and ETag of
// each file) and the lock file. A file in transfer is ".<name>.incomplete" beside its final
// place, created 0600, renamed into place when complete and kept after a failure, so the
// next snapshot() resumes it with a Range request; unless the hub's answer rules it out (a
// 416, a range from another byte, a body longer than its announced size), then it is deleted
// and the next snapshot() fetches the file whole. A transfer is ended as soon as its body
// passes the size announced. An unreadable record is moved aside and logged; the files it
// described are then fetched again.
//
// Thread-safe: operations block and may run at once from any threads. Transfers into one
// repository folder run one at a time, across every client of the process and across
// processes; a second caller waits, then finds the first caller's files present.
class HubClient {
 public:
  // Throws HubError (InvalidEndpoint) for an endpoint that validateEndpoint refuses;
  // FileError when no downloadBase is given and AppPaths::cachesFolder() has none.
  explicit HubClient(HubClientSettings settings);
  ~HubClient();
  HubClient(const HubClient&) = delete;
  HubClient& operator=(const HubClient&) = delete;

  // <downloadBase>/models/<owner>/<name>, without network access and whether or not it
  // exists. Throws HubError (InvalidRepositoryId) unless isValidRepositoryId(repoId).
  std::filesystem::path localFolder(std::string_view repoId) const;

  // Brings the repository's files at `revision` whose names match one of `filePatterns`
  // (shell globs, "*" crossing folders: "*.json" matches "onnx/config.json") into
  // localFolder(repoId), and returns that folder. A file whose size and ETag match the
  // record of its last download (its size alone when the hub sends no ETag) is not fetched
  // again. Offline, it returns the folder when it holds matching files, all of the recorded
  // ones complete, and no unfinished snapshot (hasUnfinishedSnapshot), and makes no request.
  // Throws HubError: InvalidRepositoryId, InvalidFileName (a listed name that could leave
  // the folder; nothing is fetched then), Network, TimedOut, HttpStatus, InvalidResponse,
  // OfflineMissing, Cancelled (as soon as `cancel` is stopped, also while waiting for the
  // repository), Storage.
  std::filesystem::path snapshot(std::string_view repoId, std::string_view revision,
                                 const std::vector<std::string>& filePatterns,
                                 const ProgressCallback& progress = {}, std::stop_token cancel = {});

  const std::string& endpoint() const { return m_endpoint; }

 private:
  std::filesystem::path offlineSnapshot(std::string_view repoId, const std::filesystem::path& folder,
                                        const std::vector<std::string>& filePatterns) const;

  const std::string m_endpoint;
  const std::filesystem::path m_downloadBase;
  const bool m_offline;
  const std::chrono::milliseconds m_idleTimeout;
  const std::shared_ptr<spdlog::logger> m_logger;
};

// Whether `folder` (a localFolder) holds a snapshot that a transfer began and did not finish:
// the files it has brought so far, though in place, are not the repository. A folder without
// a download record (filled by other means) has none; an unreadable record counts as one.
// Reads the record only, never throws, and needs no client.
bool hasUnfinishedSnapshot(const std::filesystem::path& folder);

// "owner/name": two parts of 1 to 96 letters, digits, ".", "_" and "-", each starting with a
// letter or digit, with no ".." anywhere, as the hub names repositories.
bool isValidRepositoryId(std::string_view repoId);

}  // namespace mindloom::platform::hub
