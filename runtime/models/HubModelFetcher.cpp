/*
 * Brings a hub repository's model files into the local cache and returns the folder they land in.
 * Three stop sources are merged into one token for the transfer: the caller's own stop, cancel()
 * and close(). When the hub cannot be reached because of a network error or a time-out, a second,
 * offline snapshot serves a copy fetched earlier. The reporter hears Transferring, then Finished,
 * Failed or Stopped. The mutex guards only the swap of the cancel source and the closed flag,
 * never the transfer itself.
 */
#include "runtime/models/HubModelFetcher.h"

#include <iterator>
#include <vector>

#include "platform/hub/HubClient.h"
#include "platform/hub/HubEndpoint.h"
#include "platform/hub/HubError.h"
#include "runtime/models/ModelManager.h"

namespace mindloom {

using platform::hub::HubClient;
using platform::hub::HubError;

HubModelFetcher::HubModelFetcher(std::string configuredEndpoint, std::filesystem::path downloadBase,
                                 Reporter reporter)
    : m_configuredEndpoint(std::move(configuredEndpoint)),
      m_downloadBase(std::move(downloadBase)),
      m_reporter(std::move(reporter)) {}

void HubModelFetcher::cancel() {
  std::lock_guard lock(m_mutex);
  // Fetches already running hold tokens of this source, so they stop; the fresh source gives later
  // fetches a token that has not been stopped, and taking it under the same lock keeps a starting
  // fetch from picking up the stopped one.
  m_cancel.request_stop();
  m_cancel = std::stop_source();
}

void HubModelFetcher::close() {
  std::lock_guard lock(m_mutex);
  // Unlike cancel(), the source is not replaced, so it stays stopped, and the flag makes every
  // later fetch throw before any request.
  m_closed = true;
  m_cancel.request_stop();
}

std::filesystem::path HubModelFetcher::fetch(const std::string& repositoryId, std::stop_token stop) {
  std::stop_token cancelled;
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) throw HubError::cancelled();
    cancelled = m_cancel.get_token();
  }
  // The transfer stops for cancel() and close() as for the caller's own stop.
  std::stop_source transferStop;
  const auto stopTransfer = [&transferStop] { transferStop.request_stop(); };
  // A stop_callback whose token is already stopped runs at construction, so a stop requested
  // before this line still stops the transfer.
  const std::stop_callback onCancel(cancelled, stopTransfer);
  const std::stop_callback onStop(stop, stopTransfer);
  const std::stop_token cancel = transferStop.get_token();
  const auto report = [&](ModelFetchReport::Phase phase, double fraction, std::exception_ptr error) {
    if (m_reporter)
      m_reporter({.repositoryId = repositoryId, .phase = phase, .fraction = fraction, .error = error});
  };
  // Reported only once bytes are missing, so a model already in the cache shows no download.
  bool transferring = false;
  const platform::hub::ProgressCallback progress = [&](double fraction) {
    // A complete cached repository reports 1.0 first, which is dropped; a first report of 0.4 sets
    // the flag, and every later report, 1.0 included, is passed on.
    if (!transferring && fraction >= 1.0) return;
    transferring = true;
    report(ModelFetchReport::Phase::Transferring, fraction, nullptr);
  };

  const std::vector<std::string> patterns(std::begin(kModelFilePatterns), std::end(kModelFilePatterns));
  // Read at each fetch, so a change to the environment override takes effect without a new
  // fetcher.
  const std::string endpoint = platform::hub::hubEndpointFromEnvironment(m_configuredEndpoint);
  try {
    std::filesystem::path folder;
    try {
      folder = HubClient({.endpoint = endpoint, .downloadBase = m_downloadBase})
                   .snapshot(repositoryId, kModelRevision, patterns, progress, cancel);
    } catch (const HubError& error) {
      // Any other kind, Cancelled included, is rethrown unchanged, so a stopped or refused fetch
      // does not fall back to the cache.
      if (error.kind() != HubError::Kind::Network && error.kind() != HubError::Kind::TimedOut) throw;
      // Without the hub, a model fetched before still serves; the store must not stop working
      // offline.
      try {
        folder = HubClient({.endpoint = endpoint, .downloadBase = m_downloadBase, .offline = true})
                     .snapshot(repositoryId, kModelRevision, patterns);
      } catch (const HubError&) {
        // The network error is thrown rather than the offline failure, since it is the reason the
        // cache was needed.
        throw error;
      }
    }
    if (transferring) report(ModelFetchReport::Phase::Finished, 1.0, nullptr);
    return folder;
  } catch (...) {
    // Stopped only when the caller's stop fired and cancel() or close() did not; when both fired,
    // the report is Failed.
    if (stop.stop_requested() && !cancelled.stop_requested())
      report(ModelFetchReport::Phase::Stopped, 0.0, nullptr);
    else
      report(ModelFetchReport::Phase::Failed, 0.0, std::current_exception());
    throw;
  }
}

}  // namespace mindloom
