#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace mindloom::platform::hub::detail {

struct Transfer;  // one request's state, private to HttpSession.cpp

struct HttpResponse {
  long status = 0;                             // of the last response, after redirects
  std::string etag;                            // as sent, quotes included; empty when absent
  std::optional<std::uint64_t> contentLength;  // of the last response
  std::optional<std::uint64_t> rangeStart;     // first byte of a 206's Content-Range
  std::string body;                            // get() only
};

// Blocking HTTP transfers of one snapshot over one libcurl handle, so that connections to
// the hub are reused. Redirects are followed over https only (http too when the endpoint is
// a loopback http address). There is no total time-out: a transfer fails when no byte has
// arrived for `idleTimeout`, which lets a slow line finish a large file.
// Transport failures throw HubError (Network, TimedOut, Cancelled); HTTP statuses are
// returned for the caller to judge. Not thread-safe: one session per thread.
class HttpSession {
 public:
  HttpSession(bool allowPlainHttp, std::chrono::milliseconds idleTimeout, std::stop_token cancel);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // The body of a successful answer is kept up to `maxBodyBytes`; more is an InvalidResponse.
  HttpResponse get(const std::string& url, std::size_t maxBodyBytes);
  HttpResponse head(const std::string& url);

  // GET from byte `offset` on (a Range request when it is not 0). `receive` gets the body of
  // a 200 or 206 answer in pieces, with the answer so far (its status, ETag and range start);
  // a throw from it ends the transfer at once and is rethrown here.
  using Receiver = std::function<void(const HttpResponse& answer, std::string_view bytes)>;
  HttpResponse download(const std::string& url, std::uint64_t offset, const Receiver& receive);

  // The url with every character outside RFC 3986's unreserved set percent-encoded; with
  // keepSlashes, "/" stays, so a file path keeps its folders.
  static std::string escape(std::string_view text, bool keepSlashes);

 private:
  HttpResponse perform(Transfer& transfer);

  const bool m_allowPlainHttp;
  const std::chrono::milliseconds m_idleTimeout;
  const std::stop_token m_cancel;
  void* m_curl;   // CURL*, kept out of this header
  void* m_multi;  // CURLM*, which runs m_curl's transfers and keeps its connections
};

}  // namespace mindloom::platform::hub::detail
