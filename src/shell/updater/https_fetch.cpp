/*
 * Runs one blocking GET through libcurl and delivers a 200 body either into a vector or into an
 * open file. Both public functions set up a `Sink` with one destination and hand it to `fetch`,
 * which configures the transfer and runs it. While it runs, libcurl calls `write_body` and
 * `check_progress` with that same `Sink`; each can stop the transfer and leaves the reason there.
 * `fetch` then turns those reasons, the libcurl result and the HTTP status, in that order, into
 * one error.
 */
#include "updater/https_fetch.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/openssl_exit.h"

namespace zelk::updater {
namespace {

// Where a 200 answer's body goes: `body`, or the file `fd` when it is set.
struct Sink {
  // Borrowed from `fetch`, which creates and frees the handle; `write_body` needs it to ask for
  // the status.
  CURL* easy = nullptr;
  std::vector<std::uint8_t>* body = nullptr;
  int fd = -1;
  std::size_t cap = 0;
  // Grows only after a whole chunk has been stored, so it never exceeds `cap`.
  std::uint64_t kept = 0;
  bool over = false;
  int write_error = 0;  // errno of a failed write to `fd`

  // The speed floor: the last time the transfer had brought `floor_bytes` more than at the
  // time before, and how many it had then.
  std::uint64_t floor_bytes = 0;
  std::chrono::steady_clock::duration floor_window{};
  std::chrono::steady_clock::time_point floor_since{};
  std::uint64_t floor_had = 0;
  bool too_slow = false;
};

// Writes all `n` bytes, since one `write` may take only part of them: after 3000 of 8000 bytes the
// loop goes on with the remaining 5000. A signal before any byte was written just repeats the
// call.
bool write_fd(int fd, const char* data, std::size_t n, int& error) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      error = errno;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  // Returning `n` tells libcurl the chunk was consumed, so an error page is dropped and the
  // transfer can still end normally and report its status.
  if (status != 200) return n;  // only a 200 answer's body is kept
  // Checked before storing, so a body of exactly `cap` bytes passes and one byte more aborts. This
  // also covers a body whose length was not announced.
  if (sink->kept + n > sink->cap) {
    sink->over = true;
    return 0;  // a short count makes libcurl abort the transfer
  }
  if (sink->fd >= 0) {
    if (!write_fd(sink->fd, data, n, sink->write_error)) return 0;
  } else {
    sink->body->insert(sink->body->end(), data, data + n);
  }
  sink->kept += n;
  return n;
}

// Called by libcurl at least once a second while the transfer runs.
int check_progress(void* user, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/,
                   curl_off_t /*ulnow*/) {
  auto* sink = static_cast<Sink*>(user);
  const auto now = std::chrono::steady_clock::now();
  const auto had = static_cast<std::uint64_t>(dlnow < 0 ? 0 : dlnow);
  // The byte count can fall back to 0 here; without this line the unsigned subtraction below would
  // wrap to a huge number and pass as fast progress.
  if (had < sink->floor_had) sink->floor_had = had;  // the next request of a redirect
  // With the default limits `floor_bytes` is 1024 × 30000 / 1000 = 30720, so each further 30720
  // bytes restart the 30 s window. A floor of 0 bytes is met on every call and so switches the
  // check off.
  if (had - sink->floor_had >= sink->floor_bytes) {
    sink->floor_since = now;
    sink->floor_had = had;
  } else if (now - sink->floor_since >= sink->floor_window) {
    sink->too_slow = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

bool curl_ready() {
  keep_openssl_at_exit();  // before libcurl sets up OpenSSL
  // A static local is initialised once even when several threads arrive together, and its result
  // is kept: a failed start stays failed for the life of the process.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  return global == CURLE_OK;
}

std::expected<void, UpdateError> fetch(std::string_view url, const FetchLimits& limits,
                                       const std::optional<std::filesystem::path>& ca_file,
                                       Sink& sink) {
  if (!url.starts_with("https://"))
    return std::unexpected(UpdateError{UpdateErrorKind::InsecureUrl, {}});
  if (!curl_ready())
    return std::unexpected(UpdateError{UpdateErrorKind::Network, "the HTTP library cannot start"});
  CURL* easy = curl_easy_init();
  if (easy == nullptr)
    return std::unexpected(UpdateError{UpdateErrorKind::Network, "the HTTP library cannot start"});

  sink.easy = easy;
  sink.cap = limits.cap;
  sink.floor_bytes = static_cast<std::uint64_t>(limits.floor_bytes_per_second) *
                     static_cast<std::uint64_t>(limits.floor_window.count()) / 1000;
  sink.floor_window = limits.floor_window;
  // The first window starts before the connection is made, so time spent connecting counts against
  // the floor.
  sink.floor_since = std::chrono::steady_clock::now();
  char errbuf[CURL_ERROR_SIZE] = {};
  // libcurl wants a null-terminated string, which a `string_view` does not promise.
  const std::string url_text(url);
  const std::string ca_text = ca_file ? ca_file->string() : std::string();
  curl_easy_setopt(easy, CURLOPT_URL, url_text.c_str());
  // Keeps libcurl from using signals for its time-outs, which would not suit calls from several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 6000L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 10L);
  // The stall limit alone lets a server that sends a byte every few seconds go on for ever;
  // the floor ends such a trickle long before the deadline.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.deadline.count()));
  // libcurl calls the progress function only when this is 0.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &check_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &sink);
  // Plain http is never spoken, not even after a redirect.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_text.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_text.c_str());
  // Refuses an announced length over the cap before the body is read; `write_body` counts what
  // really arrives.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.cap));
  // An answer such as 404 is not a libcurl error then, and reaches the status check at the end.
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  // Has to be read before the cleanup, which frees the handle.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);

  // The reasons in `sink` come before `rc`, because a callback that stops the transfer shows up in
  // `rc` only as a general write or abort error, which would be reported as Network.
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(UpdateError{UpdateErrorKind::TooLarge, {}});
  if (sink.write_error != 0)
    return std::unexpected(
        UpdateError{UpdateErrorKind::InstallFailed,
                    std::string("write package: ") + std::strerror(sink.write_error)});
  if (sink.too_slow)
    return std::unexpected(UpdateError{UpdateErrorKind::TooSlow, speed_floor_text(limits)});
  if (rc != CURLE_OK) {
    // libcurl does not fill the buffer for every failure, so the general text for the code stands
    // in when it is empty.
    std::string text =
        errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(UpdateError{UpdateErrorKind::Network, std::move(text)});
  }
  if (status != 200)
    return std::unexpected(UpdateError{UpdateErrorKind::HttpStatus, std::to_string(status)});
  return {};
}

}  // namespace

std::string speed_floor_text(const FetchLimits& limits) {
  const std::size_t rate = limits.floor_bytes_per_second;
  const long long ms = limits.floor_window.count();
  std::string text = "under ";
  // Whole multiples are shortened: 2048 gives "2 KB/s" but 1500 gives "1500 B/s"; likewise 30000
  // ms gives "30 s" and 2500 ms stays "2500 ms".
  text += rate % 1024 == 0 ? std::to_string(rate / 1024) + " KB/s" : std::to_string(rate) + " B/s";
  text += " for ";
  text += ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return text;
}

std::expected<std::vector<std::uint8_t>, UpdateError> https_get(
    std::string_view url, const FetchLimits& limits,
    const std::optional<std::filesystem::path>& ca_file) {
  std::vector<std::uint8_t> body;
  Sink sink;
  sink.body = &body;
  if (auto done = fetch(url, limits, ca_file, sink); !done) return std::unexpected(done.error());
  return body;
}

std::expected<std::uint64_t, UpdateError> https_get_to_file(
    std::string_view url, const FetchLimits& limits,
    const std::optional<std::filesystem::path>& ca_file, int fd) {
  Sink sink;
  sink.fd = fd;
  if (auto done = fetch(url, limits, ca_file, sink); !done) return std::unexpected(done.error());
  // Bytes this call wrote, not the file's size or offset.
  return sink.kept;
}

}  // namespace zelk::updater
