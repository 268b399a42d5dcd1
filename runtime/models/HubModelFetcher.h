#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "vectorstore/SemblantModelFetcher.h"

namespace mindloom {

// What a fetch tells while it runs, on the fetching thread: Transferring each time the share of
// the repository's bytes present grows while files are still to come (never for a repository
// already complete), then Finished, Failed or Stopped. A fetch that found nothing to transfer
// reports nothing but a failure; a fetch stopped by cancel() or close() reports Failed with the
// hub's Cancelled error. A fetch its caller stopped (an import paused, cancelled or closed while
// it waits for its model) reports Stopped: no failure, and nothing more to show.
struct ModelFetchReport {
  enum class Phase { Transferring, Finished, Failed, Stopped };
  std::string repositoryId;
  Phase phase = Phase::Transferring;
  double fraction = 0.0;       // Transferring: 0.0 to 1.0
  std::exception_ptr error{};  // Failed
};

// Brings a model-hub repository into the local model cache through the hub client, for the
// vector store's TextEmbedder. It fetches the files a model download fetches
// (kModelFilePatterns at kModelRevision, ModelManager.h); files already present and unchanged
// are not fetched again, and a file an earlier fetch left part-way is resumed.
//
// When the hub cannot be reached (a network error or time-out) the copy already in the cache
// is used, if the cache holds one complete; otherwise that network error is thrown.
//
// Thread-safe: the hub client keeps two transfers from writing one repository folder at once,
// and cancel() and close() may be called from any thread while fetches run.
class HubModelFetcher final : public semblant::SemblantModelFetcher {
 public:
  using Reporter = std::function<void(const ModelFetchReport&)>;

  // `configuredEndpoint`: the HubEndpoint setting (hubEndpointSetting, UserDefaults.h);
  // MINDLOOM_HUB_ENDPOINT overrides it, and it is validated at each fetch.
  // `downloadBase`: the caches folder; AppPaths::cachesFolder() when empty.
  // `reporter`: receives every fetch's reports; may be empty.
  explicit HubModelFetcher(std::string configuredEndpoint, std::filesystem::path downloadBase = {},
                           Reporter reporter = {});

  using semblant::SemblantModelFetcher::fetch;
  // The repository's local folder. Throws platform::hub::HubError (Cancelled once cancel(),
  // close() or `stop` stops it, at once after close()).
  std::filesystem::path fetch(const std::string& repositoryId, std::stop_token stop) override;

  // Stops the fetches running now within about a second; the bytes they brought stay in the
  // cache for the next fetch to resume. Later fetches run as usual.
  void cancel();
  // cancel(), and every later fetch fails as cancelled without a request: the application is
  // quitting.
  void close();

 private:
  const std::string m_configuredEndpoint;
  const std::filesystem::path m_downloadBase;
  const Reporter m_reporter;

  std::mutex m_mutex;
  // Guarded by m_mutex:
  std::stop_source m_cancel;  // of the fetches running now; replaced by cancel()
  bool m_closed = false;
};

}  // namespace mindloom
