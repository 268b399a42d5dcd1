#include "runtime/HubModelFetcher.h"

#include <iterator>
#include <vector>

#include "platform/hub/HubClient.h"
#include "platform/hub/HubEndpoint.h"
#include "platform/hub/HubError.h"
#include "runtime/ModelManager.h"

namespace mindloom {

using platform::hub::HubClient;
using platform::hub::HubError;

HubModelFetcher::HubModelFetcher(std::string configuredEndpoint, std::filesystem::path downloadBase)
    : m_configuredEndpoint(std::move(configuredEndpoint)), m_downloadBase(std::move(downloadBase)) {}

std::filesystem::path HubModelFetcher::fetch(const std::string& repositoryId) {
  const std::vector<std::string> patterns(std::begin(kModelFilePatterns), std::end(kModelFilePatterns));
  const std::string endpoint = platform::hub::hubEndpointFromEnvironment(m_configuredEndpoint);
  try {
    return HubClient({.endpoint = endpoint, .downloadBase = m_downloadBase})
        .snapshot(repositoryId, kModelRevision, patterns);
  } catch (const HubError& error) {
    if (error.kind() != HubError::Kind::Network && error.kind() != HubError::Kind::TimedOut) throw;
    // Without the hub, a model fetched before still serves; the store must not stop working
    // offline.
    try {
      return HubClient({.endpoint = endpoint, .downloadBase = m_downloadBase, .offline = true})
          .snapshot(repositoryId, kModelRevision, patterns);
    } catch (const HubError&) {
      throw error;
    }
  }
}

}  // namespace mindloom
