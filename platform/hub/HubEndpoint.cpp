#include "platform/hub/HubEndpoint.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/hub/HubError.h"

namespace mindloom::platform::hub {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";

std::string lowered(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && lowered(text.substr(0, prefix.size())) == prefix;
}

bool isHostNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
}

struct Authority {
  std::string host;  // lower-case; an IPv6 address keeps its brackets
  bool valid = false;
};

Authority parseAuthority(std::string_view authority) {
  Authority result;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return result;
    const std::string_view address = authority.substr(1, close - 1);
    if (address.empty() || !std::all_of(address.begin(), address.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        }))
      return result;
    result.host = lowered(authority.substr(0, close + 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return result;
      port = rest.substr(1);
      if (port.empty()) return result;
    }
  } else {
    const auto colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), isHostNameCharacter)) return result;
    result.host = lowered(host);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return result;
    }
  }
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return result;
  result.valid = true;
  return result;
}

bool isLoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

std::string validateEndpoint(std::string_view endpoint) {
  const bool https = startsWithIgnoringCase(endpoint, kHttps);
  const bool http = !https && startsWithIgnoringCase(endpoint, kHttp);
  if (!https && !http) throw HubError::invalidEndpoint(endpoint);
  const std::string_view rest = endpoint.substr(https ? kHttps.size() : kHttp.size());
  if (rest.find_first_of("?#@\\ ") != std::string_view::npos) throw HubError::invalidEndpoint(endpoint);
  const auto pathStart = rest.find('/');
  const Authority authority = parseAuthority(rest.substr(0, pathStart));
  if (!authority.valid) throw HubError::invalidEndpoint(endpoint);
  if (http && !isLoopbackHost(authority.host)) throw HubError::invalidEndpoint(endpoint);
  std::string result(endpoint);
  while (result.ends_with('/')) result.pop_back();
  return result;
}

std::string hubEndpointFromEnvironment(std::string_view configured) {
  if (const char* value = std::getenv(kHubEndpointVariable); value && value[0] != '\0')
    return validateEndpoint(value);
  return validateEndpoint(configured);
}

bool isPlainHttpEndpoint(std::string_view validatedEndpoint) {
  return startsWithIgnoringCase(validatedEndpoint, kHttp);
}

}  // namespace mindloom::platform::hub
