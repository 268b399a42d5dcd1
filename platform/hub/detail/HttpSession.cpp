#include "platform/hub/detail/HttpSession.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <exception>
#include <mutex>

#include "platform/hub/HubError.h"

namespace mindloom::platform::hub::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 10;
// The longest a transfer waits for its socket before it looks at its idle time-out again; a stop
// wakes the wait at once.
constexpr int kPollMilliseconds = 1000;

void initializeCurlOnce() {
  // curl_global_init is not thread-safe in every libcurl build, so it runs once, first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

bool hasHeaderName(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  return true;
}

// "bytes 100-199/200" -> 100
std::optional<std::uint64_t> parseRangeStart(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  std::uint64_t start = 0;
  std::size_t digits = 0;
  for (; digits < value.size() && value[digits] >= '0' && value[digits] <= '9'; ++digits)
    start = start * 10 + static_cast<std::uint64_t>(value[digits] - '0');
  if (digits == 0 || digits > 19 || digits >= value.size() || value[digits] != '-') return std::nullopt;
  return start;
}

}  // namespace

enum class Mode { Get, Head, Download };

struct Transfer {
  Mode mode = Mode::Get;
  std::string url;
  std::uint64_t offset = 0;
  std::size_t maxBodyBytes = 0;
  const HttpSession::Receiver* receive = nullptr;
  CURL* curl = nullptr;
  const std::stop_token* cancel = nullptr;
  std::chrono::milliseconds idleTimeout{};

  HttpResponse response;
  bool bodyTooLarge = false;
  std::exception_ptr receiverError;
  bool timedOut = false;
  bool cancelled = false;
  curl_off_t lastReceived = -1;
  Clock::time_point lastActivity = Clock::now();
};

namespace {

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Each response of a redirect chain starts with its status line; only the last one counts.
  if (line.starts_with("HTTP/")) {
    transfer.response.etag.clear();
    transfer.response.rangeStart.reset();
  } else if (hasHeaderName(line, "etag")) {
    transfer.response.etag = trimmed(line.substr(5));
  } else if (hasHeaderName(line, "content-range")) {
    transfer.response.rangeStart = parseRangeStart(trimmed(line.substr(14)));
  }
  return size * count;
}

long currentStatus(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  const long status = currentStatus(transfer.curl);
  // The body of an error answer is not the file; the caller reports the status instead.
  if (status != 200 && status != 206) return bytes;
  if (transfer.mode == Mode::Download) {
    transfer.response.status = status;
    try {
      (*transfer.receive)(transfer.response, std::string_view(data, bytes));
    } catch (...) {
      transfer.receiverError = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
  }
  if (transfer.response.body.size() + bytes > transfer.maxBodyBytes) {
    transfer.bodyTooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.response.body.append(data, bytes);
  return bytes;
}

int onTransferInfo(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.cancel->stop_requested()) {
    transfer.cancelled = true;
    return 1;
  }
  const auto now = Clock::now();
  if (received != transfer.lastReceived) {
    transfer.lastReceived = received;
    transfer.lastActivity = now;
  } else if (now - transfer.lastActivity > transfer.idleTimeout) {
    transfer.timedOut = true;
    return 1;
  }
  return 0;
}

// Runs the transfer on the session's multi handle until it ends or `cancel` stops it. With
// curl_easy_perform a stop would be seen only from the progress callback, which libcurl calls
// about once a second while no byte arrives, so a stalled transfer took up to a second to stop.
CURLcode runTransfer(CURLM* multi, CURL* curl, const std::stop_token& cancel, Transfer& transfer) {
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
  const std::stop_callback wake(cancel, [multi] { curl_multi_wakeup(multi); });
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      result = message->data.result;
      done = true;
    }
    if (done) break;
    if (cancel.stop_requested()) {
      transfer.cancelled = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi, curl);
  return result;
}

}  // namespace

HttpSession::HttpSession(bool allowPlainHttp, std::chrono::milliseconds idleTimeout, std::stop_token cancel)
    : m_allowPlainHttp(allowPlainHttp),
      m_idleTimeout(idleTimeout),
      m_cancel(std::move(cancel)),
      m_curl(nullptr),
      m_multi(nullptr) {
  initializeCurlOnce();
  m_curl = curl_easy_init();
  m_multi = curl_multi_init();
  if (!m_curl || !m_multi) {
    curl_multi_cleanup(static_cast<CURLM*>(m_multi));
    curl_easy_cleanup(static_cast<CURL*>(m_curl));
    throw HubError::network("the model hub", "cannot start a transfer");
  }
}

HttpSession::~HttpSession() {
  curl_multi_cleanup(static_cast<CURLM*>(m_multi));
  curl_easy_cleanup(static_cast<CURL*>(m_curl));
}

HttpResponse HttpSession::get(const std::string& url, std::size_t maxBodyBytes) {
  Transfer transfer;
  transfer.mode = Mode::Get;
  transfer.url = url;
  transfer.maxBodyBytes = maxBodyBytes;
  return perform(transfer);
}

HttpResponse HttpSession::head(const std::string& url) {
  Transfer transfer;
  transfer.mode = Mode::Head;
  transfer.url = url;
  return perform(transfer);
}

HttpResponse HttpSession::download(const std::string& url, std::uint64_t offset, const Receiver& receive) {
  Transfer transfer;
  transfer.mode = Mode::Download;
  transfer.url = url;
  transfer.offset = offset;
  transfer.receive = &receive;
  return perform(transfer);
}

HttpResponse HttpSession::perform(Transfer& transfer) {
  if (m_cancel.stop_requested()) throw HubError::cancelled();
  auto* curl = static_cast<CURL*>(m_curl);
  transfer.curl = curl;
  transfer.cancel = &m_cancel;
  transfer.idleTimeout = m_idleTimeout;
  // The connection cache is the multi handle's, so the hub's connection is reused across files.
  curl_easy_reset(curl);
  const char* protocols = m_allowPlainHttp ? "http,https" : "https";
  const std::string range = fmt::format("{}-", transfer.offset);
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, transfer.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Mindloom");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  if (transfer.mode == Mode::Head) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (transfer.mode == Mode::Download && transfer.offset > 0)
    curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());

  transfer.lastActivity = Clock::now();
  const CURLcode result = runTransfer(static_cast<CURLM*>(m_multi), curl, m_cancel, transfer);
  transfer.response.status = currentStatus(curl);
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    transfer.response.contentLength = static_cast<std::uint64_t>(length);

  if (transfer.receiverError) std::rethrow_exception(transfer.receiverError);
  if (transfer.cancelled) throw HubError::cancelled();
  if (transfer.timedOut) throw HubError::timedOut(transfer.url, m_idleTimeout);
  if (transfer.bodyTooLarge)
    throw HubError::invalidResponse(transfer.url, fmt::format("larger than {} bytes", transfer.maxBodyBytes));
  if (result != CURLE_OK)
    throw HubError::network(transfer.url, errorText[0] != '\0' ? errorText : curl_easy_strerror(result));
  return std::move(transfer.response);
}

std::string HttpSession::escape(std::string_view text, bool keepSlashes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlashes && c == '/')) {
      result += c;
    } else {
      result += '%';
      result += kHex[byte >> 4];
      result += kHex[byte & 0x0F];
    }
  }
  return result;
}

}  // namespace mindloom::platform::hub::detail
