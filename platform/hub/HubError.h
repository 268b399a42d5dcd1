#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace mindloom::platform::hub {

// Every failure of the model-hub client. what() is a sentence that can be shown to the user;
// kind() is for callers that branch, httpStatus() is set for Kind::HttpStatus only.
class HubError : public std::exception {
 public:
  enum class Kind {
    InvalidEndpoint,
    InvalidRepositoryId,
    InvalidFileName,
    Network,
    TimedOut,
    HttpStatus,
    InvalidResponse,
    OfflineMissing,
    Cancelled,
    Storage,
  };

  // "Model hub endpoint must be an https address (http only on a loopback address): <endpoint>"
  static HubError invalidEndpoint(std::string_view endpoint);
  // "Invalid model repository identifier: \"<id>\""
  static HubError invalidRepositoryId(std::string_view repoId);
  // "Unsafe file name from the model hub: \"<name>\""
  static HubError invalidFileName(std::string_view name);
  // "Network error for <url>: <reason>"
  static HubError network(std::string_view url, std::string_view reason);
  // "No data received for <seconds> s from <url>"
  static HubError timedOut(std::string_view url, std::chrono::milliseconds idleTimeout);
  // "The model hub answered HTTP <status> for <url>"
  static HubError httpStatus(std::string_view url, long status);
  // "Unexpected answer from the model hub for <url>: <reason>"
  static HubError invalidResponse(std::string_view url, std::string_view reason);
  // "Model <id> is not in the local model cache, and the model hub is offline"
  static HubError offlineMissing(std::string_view repoId);
  // "Download cancelled"
  static HubError cancelled();
  // "Cannot store <path>: <reason>"
  static HubError storage(const std::filesystem::path& path, std::string_view reason);

  Kind kind() const noexcept { return m_kind; }
  long httpStatus() const noexcept { return m_httpStatus; }
  // True for a failure that a later attempt may get past: Network, TimedOut, and an HTTP
  // status of 5xx or 429 (the hub is down or busy). Every other kind is an answer that
  // asking again would only repeat (a 404, an unsafe file name, a cancel, a full disk).
  bool isTransient() const noexcept;
  const char* what() const noexcept override { return m_message.c_str(); }

 private:
  HubError(Kind kind, std::string message, long httpStatus = 0);

  Kind m_kind;
  std::string m_message;
  long m_httpStatus;
};

}  // namespace mindloom::platform::hub
