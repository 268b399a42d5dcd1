#include "platform/hub/HubError.h"

#include <fmt/format.h>

namespace mindloom::platform::hub {
namespace {

// Names from the hub may hold a NUL, which would silently end what()'s C string.
std::string printable(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    if (c == '\0')
      result += "\\0";
    else
      result += c;
  }
  return result;
}

}  // namespace

HubError::HubError(Kind kind, std::string message, long httpStatus)
    : m_kind(kind), m_message(std::move(message)), m_httpStatus(httpStatus) {}

bool HubError::isTransient() const noexcept {
  switch (m_kind) {
    case Kind::Network:
    case Kind::TimedOut:
      return true;
    case Kind::HttpStatus:
      return m_httpStatus == 429 || (m_httpStatus >= 500 && m_httpStatus <= 599);
    default:
      return false;
  }
}

HubError HubError::invalidEndpoint(std::string_view endpoint) {
  return {Kind::InvalidEndpoint,
          fmt::format("Model hub endpoint must be an https address (http only on a loopback address): {}",
                      printable(endpoint))};
}

HubError HubError::invalidRepositoryId(std::string_view repoId) {
  return {Kind::InvalidRepositoryId,
          fmt::format("Invalid model repository identifier: \"{}\"", printable(repoId))};
}

HubError HubError::invalidFileName(std::string_view name) {
  return {Kind::InvalidFileName, fmt::format("Unsafe file name from the model hub: \"{}\"", printable(name))};
}

HubError HubError::network(std::string_view url, std::string_view reason) {
  return {Kind::Network, fmt::format("Network error for {}: {}", url, reason)};
}

HubError HubError::timedOut(std::string_view url, std::chrono::milliseconds idleTimeout) {
  return {Kind::TimedOut, fmt::format("No data received for {:g} s from {}",
                                      static_cast<double>(idleTimeout.count()) / 1000.0, url)};
}

HubError HubError::httpStatus(std::string_view url, long status) {
  return {Kind::HttpStatus, fmt::format("The model hub answered HTTP {} for {}", status, url), status};
}

HubError HubError::invalidResponse(std::string_view url, std::string_view reason) {
  return {Kind::InvalidResponse, fmt::format("Unexpected answer from the model hub for {}: {}", url, reason)};
}

HubError HubError::offlineMissing(std::string_view repoId) {
  return {Kind::OfflineMissing,
          fmt::format("Model {} is not in the local model cache, and the model hub is offline", repoId)};
}

HubError HubError::cancelled() { return {Kind::Cancelled, "Download cancelled"}; }

HubError HubError::storage(const std::filesystem::path& path, std::string_view reason) {
  return {Kind::Storage, fmt::format("Cannot store {}: {}", path.string(), reason)};
}

}  // namespace mindloom::platform::hub
