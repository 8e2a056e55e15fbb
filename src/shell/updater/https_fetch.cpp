#include "updater/https_fetch.h"

#include <curl/curl.h>

#include <string>

namespace zelk::updater {
namespace {

struct Sink {
  CURL* easy = nullptr;
  std::vector<std::uint8_t>* body = nullptr;
  std::size_t cap = 0;
  bool over = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return n;  // only a 200 answer's body is kept
  if (sink->body->size() + n > sink->cap) {
    sink->over = true;
    return 0;  // a short count makes libcurl abort the transfer
  }
  sink->body->insert(sink->body->end(), data, data + n);
  return n;
}

bool curl_ready() {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  return global == CURLE_OK;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, UpdateError> https_get(
    std::string_view url, std::size_t cap, const std::optional<std::filesystem::path>& ca_file,
    std::chrono::milliseconds deadline) {
  if (!url.starts_with("https://"))
    return std::unexpected(UpdateError{UpdateErrorKind::InsecureUrl, {}});
  if (!curl_ready())
    return std::unexpected(UpdateError{UpdateErrorKind::Network, "the HTTP library cannot start"});
  CURL* easy = curl_easy_init();
  if (easy == nullptr)
    return std::unexpected(UpdateError{UpdateErrorKind::Network, "the HTTP library cannot start"});

  std::vector<std::uint8_t> body;
  Sink sink{easy, &body, cap, false};
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string url_text(url);
  const std::string ca_text = ca_file ? ca_file->string() : std::string();
  curl_easy_setopt(easy, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 6000L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 10L);
  // The stall limit alone lets a server that sends a byte every few seconds go on for ever.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
  // Plain http is never spoken, not even after a redirect.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_text.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_text.c_str());
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);

  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(UpdateError{UpdateErrorKind::TooLarge, {}});
  if (rc != CURLE_OK) {
    std::string text =
        errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(UpdateError{UpdateErrorKind::Network, std::move(text)});
  }
  if (status != 200)
    return std::unexpected(UpdateError{UpdateErrorKind::HttpStatus, std::to_string(status)});
  return body;
}

}  // namespace zelk::updater
