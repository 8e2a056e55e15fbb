#include "transport/relay_http.h"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/openssl_exit.h"
#include "base/utf8.h"
#include "base/wipe.h"
#include "transport/stored_envelope.h"

namespace zelk::transport {

// The one libcurl client of the process: a share handle through which every request of every
// RelayHttp reuses the same connection cache, DNS cache and TLS sessions. Each request runs on its
// own easy handle in the caller's thread; the share handle's locks make concurrent requests safe.
class HttpAgent {
 public:
  enum class Method : std::uint8_t { Get, Put, Post, Delete };

  struct Request {
    Method method = Method::Get;
    std::string url{};
    std::string authorization{};  // the whole header value; wiped once it is handed to libcurl
    const char* content_type = nullptr;
    std::span<const std::uint8_t> body{};
    // Bytes of the response body kept; 0 discards the body.
    std::size_t body_cap = 0;
    const TrustPaths* trust = nullptr;
    // The whole exchange, connect to last byte, must end within this.
    std::chrono::milliseconds deadline{0};
  };

  struct Response {
    long status = 0;
    std::string body;
    // The start of an error answer's body (status 400 and above), at most
    // kRefusalBodyKept bytes: outside input, only ever shown through relay_refusal_reason.
    std::string error_body;
    std::string effective_url;
    std::string redirect_url;  // the absolute Location of a redirect, else empty
    long redirects = 0;
  };

  // The process's one agent, made on first use.
  static std::expected<std::shared_ptr<HttpAgent>, TransportError> shared();
  ~HttpAgent() { curl_share_cleanup(share_); }
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  [[nodiscard]] std::expected<Response, TransportError> perform(Request& request) const;

 private:
  HttpAgent() = default;
  static std::expected<std::shared_ptr<HttpAgent>, TransportError> create();

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HttpAgent*>(self)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HttpAgent*>(self)->locks_[static_cast<std::size_t>(data)].unlock();
  }

  CURLSH* share_ = nullptr;
  // One lock per kind of shared data, taken by libcurl only, from any requesting thread.
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

namespace {

// Enough of an error answer's body for the reason a relay gives and for telling that it goes
// on past what is shown; the rest is read and thrown away.
constexpr std::size_t kRefusalBodyKept = 4 * kRefusalReasonMax;

struct Sink {
  CURL* easy = nullptr;
  std::string* body = nullptr;
  std::string* error_body = nullptr;
  std::size_t cap = 0;
  bool over = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    const std::size_t room =
        kRefusalBodyKept - std::min(kRefusalBodyKept, sink->error_body->size());
    sink->error_body->append(data, std::min(n, room));
    return n;
  }
  if (sink->cap == 0) return n;
  if (status >= 300) return n;  // a redirect's body is never used
  if (sink->body->size() + n > sink->cap) {
    sink->over = true;
    return 0;  // any short count makes libcurl abort the transfer
  }
  sink->body->append(data, n);
  return n;
}

std::string env_path(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// OpenSSL's own overrides of its trust store (libcurl does not look at them by itself).
TrustPaths trust_paths_now() {
  return {env_path(X509_get_default_cert_file_env()), env_path(X509_get_default_cert_dir_env())};
}

// The text of a status of 400 and above: the final URL, the status, for a 507 the relay's
// reason (which of its bounds refused: the number alone does not tell "inbox full" from
// "relay full"), and where the request started when it was redirected.
std::string status_error_text(const std::string& first_url, const HttpAgent::Response& r) {
  std::string text = r.effective_url + ": status code " + std::to_string(r.status);
  if (r.status == 507) {
    if (const std::string reason = relay_refusal_reason(r.error_body); !reason.empty())
      text += " (" + reason + ")";
  }
  if (r.redirects > 0) text += " (redirected from " + first_url + ")";
  return text;
}

}  // namespace

std::expected<std::shared_ptr<HttpAgent>, TransportError> HttpAgent::shared() {
  // One client for the whole process, never destroyed (not even at exit): clients made later
  // share its connection cache, and no thread ever tears down TLS state that another may still
  // be using.
  static std::mutex mutex;
  static auto& agent = *new std::shared_ptr<HttpAgent>();
  std::lock_guard lock(mutex);
  if (!agent) {
    auto made = create();
    if (!made) return made;
    agent = std::move(*made);
  }
  return agent;
}

std::expected<std::shared_ptr<HttpAgent>, TransportError> HttpAgent::create() {
  keep_openssl_at_exit();  // before libcurl sets up OpenSSL
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK)
    return std::unexpected(TransportError::backend(curl_easy_strerror(global)));
  std::shared_ptr<HttpAgent> agent(new HttpAgent());
  agent->share_ = curl_share_init();
  if (agent->share_ == nullptr)
    return std::unexpected(TransportError::backend("cannot create the connection cache"));
  curl_share_setopt(agent->share_, CURLSHOPT_LOCKFUNC, &HttpAgent::lock);
  curl_share_setopt(agent->share_, CURLSHOPT_UNLOCKFUNC, &HttpAgent::unlock);
  curl_share_setopt(agent->share_, CURLSHOPT_USERDATA, agent.get());
  for (curl_lock_data d :
       {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (curl_share_setopt(agent->share_, CURLSHOPT_SHARE, d) != CURLSHE_OK)
      return std::unexpected(TransportError::backend("cannot share the connection cache"));
  }
  return agent;
}

std::expected<HttpAgent::Response, TransportError> HttpAgent::perform(Request& request) const {
  CURL* easy = curl_easy_init();
  if (easy == nullptr)
    return std::unexpected(TransportError::backend("cannot create an HTTP request"));

  curl_slist* headers = nullptr;
  // No header at all once a redirect has left the first origin.
  if (!request.authorization.empty()) {
    std::string auth_line = "Authorization: " + request.authorization;
    wipe(request.authorization);
    headers = curl_slist_append(headers, auth_line.c_str());
    wipe(auth_line);
  }
  std::string type_line;
  if (request.content_type != nullptr) {
    type_line = std::string("Content-Type: ") + request.content_type;
    headers = curl_slist_append(headers, type_line.c_str());
  }
  // Without this libcurl waits for a "100 Continue" before sending larger bodies.
  headers = curl_slist_append(headers, "Expect:");

  Response response;
  Sink sink{easy, &response.body, &response.error_body, request.body_cap, false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  static const char kNoBody[] = "";
  const char* body =
      request.body.empty() ? kNoBody : reinterpret_cast<const char*>(request.body.data());

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 6000L);
  // A transfer that moves less than one byte per second for 10 s (a stalled read or write)
  // fails, and so does one that trickles past its overall deadline.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 10L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, request.deadline.count())));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by send() below, which checks method and scheme first.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (request.trust != nullptr && !request.trust->file.empty())
    curl_easy_setopt(easy, CURLOPT_CAINFO, request.trust->file.c_str());
  if (request.trust != nullptr && !request.trust->dir.empty())
    curl_easy_setopt(easy, CURLOPT_CAPATH, request.trust->dir.c_str());
#ifdef _WIN32
  // OpenSSL's default trust store there is the folder of an installed OpenSSL, which nothing
  // fills: with none named, the system's root store is trusted, as by the WebSocket client.
  if (request.trust == nullptr || (request.trust->file.empty() && request.trust->dir.empty()))
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  switch (request.method) {
    case Method::Get:
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Delete:
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
    case Method::Put:
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
      [[fallthrough]];
    case Method::Post:
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      break;
  }

  const CURLcode rc = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  response.effective_url = effective != nullptr ? effective : request.url;
  char* location = nullptr;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
  if (location != nullptr) response.redirect_url = location;

  for (curl_slist* h = headers; h != nullptr; h = h->next) wipe(h->data, std::strlen(h->data));
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);

  if (sink.over)
    return std::unexpected(TransportError::backend("response body is larger than " +
                                                   std::to_string(request.body_cap) + " bytes"));
  if (rc != CURLE_OK) {
    std::string text =
        errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(TransportError::backend(std::move(text)));
  }
  return response;
}

std::string relay_refusal_reason(std::string_view body) {
  std::string out;
  bool space = false;
  for (const char ch : body) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      space = !out.empty();
      continue;
    }
    if (out.size() + (space ? 2 : 1) > kRefusalReasonMax) return out + "...";
    if (space) out += ' ';
    space = false;
    // Nothing but printable ASCII: no control character, escape sequence or reordering mark
    // of the relay's reaches the text the user reads.
    out += c >= 0x21 && c <= 0x7e ? ch : '?';
  }
  return out;
}

std::optional<std::string> bearer_header_value(std::string_view token) {
  std::string value = "Bearer ";
  value += token;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      wipe(value);
      return std::nullopt;
    }
  }
  return value;
}

RelayHttp::RelayHttp(std::string base_url, SecretText token, std::shared_ptr<HttpAgent> agent,
                     RequestTiming timing)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      agent_(std::move(agent)),
      trust_(trust_paths_now()),
      timing_(timing),
      update_flag_(std::make_shared<std::atomic<bool>>(false)) {}

std::expected<RelayHttp, TransportError> RelayHttp::create(std::string_view base_url,
                                                           SecretText token, RequestTiming timing,
                                                           std::string_view ca_file) {
  auto agent = HttpAgent::shared();
  if (!agent) return std::unexpected(TransportError::backend("tls init: " + agent.error().text));
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  RelayHttp http(std::string(base_url), std::move(token), std::move(*agent), timing);
  if (!ca_file.empty()) http.trust_.file = std::string(ca_file);
  return http;
}

namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

// Scheme, host and port of an absolute URL as libcurl parsed it; nullopt when it cannot.
std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = Origin{scheme, host, port};
      for (char& c : out->host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sends one request with the bearer header and follows up to kMaxHttpRedirects redirects
// itself. Only a redirect that keeps the method (307 or 308, or any for a GET) and does not
// go from https to http is followed, and the token goes along only while the redirects stay
// on the first origin; any other redirect fails the request, so a post that was not stored
// is never reported as done. Every final status outside 2xx is an error, except a 404 when
// `absent_ok` (then the response carries the status for the caller). The whole chain shares
// one deadline. A token that cannot travel as a header value (a line feed in it would start
// a header of its own) fails before any traffic.
std::expected<HttpAgent::Response, TransportError> send(
    const HttpAgent& agent, const SecretText& token, const TrustPaths& trust, RequestTiming timing,
    HttpAgent::Request request, bool absent_ok = false) {
  auto auth = bearer_header_value(token.view());
  if (!auth)
    return std::unexpected(TransportError::backend("the access token is not a valid header value"));
  const std::string first_url = request.url;
  const auto first_origin = origin_of(first_url);
  bool send_auth = true;
  request.trust = &trust;
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  for (long redirects = 0;; ++redirects) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      wipe(*auth);
      return std::unexpected(
          TransportError::backend(request.url + ": " + std::string(kRequestDeadlineText)));
    }
    request.deadline = left;
    request.authorization = send_auth ? *auth : std::string();
    auto response = agent.perform(request);
    if (!response) {
      wipe(*auth);
      return response;
    }
    response->redirects = redirects;
    if (!is_redirect(response->status) || response->redirect_url.empty()) {
      wipe(*auth);
      const bool ok = (response->status >= 200 && response->status < 300) ||
                      (absent_ok && response->status == 404);
      if (!ok) {
        std::string reason =
            response->status == 507 ? relay_refusal_reason(response->error_body) : std::string();
        return std::unexpected(TransportError::refused(response->status, std::move(reason),
                                                       status_error_text(first_url, *response)));
      }
      return response;
    }
    const auto next = origin_of(response->redirect_url);
    const char* refusal = nullptr;
    if (request.method != HttpAgent::Method::Get && response->status != 307 &&
        response->status != 308)
      refusal = "redirect not followed: it would change the method";
    else if (!next || (first_origin && first_origin->scheme == "https" && next->scheme != "https"))
      refusal = "redirect not followed: it would leave https";
    else if (redirects == kMaxHttpRedirects)
      refusal = "too many redirects";
    if (refusal != nullptr) {
      wipe(*auth);
      return std::unexpected(TransportError::backend(request.url + ": status code " +
                                                     std::to_string(response->status) + " (" +
                                                     refusal + ")"));
    }
    send_auth = send_auth && first_origin && next->scheme == first_origin->scheme &&
                next->host == first_origin->host && next->port == first_origin->port;
    request.url = response->redirect_url;
  }
}

}  // namespace

std::expected<std::vector<Envelope>, TransportError> RelayHttp::fetch_inbox(
    const Key32& device) const {
  auto response =
      send(*agent_, token_, trust_, timing_,
           {.url = base_url_ + "/inbox/" + hex_encode_32(device), .body_cap = kInboxBodyCap});
  if (!response) return std::unexpected(response.error());
  const std::string text = utf8_lossy(std::move(response->body));
  auto records = read_stored_envelope_list_skipping(text);
  if (!records) return std::unexpected(TransportError::decode(records.error().text()));
  std::vector<Envelope> out;
  out.reserve(records->records.size());
  for (auto& record : records->records) {
    // A record whose ciphertext is not base64 is skipped like one that is not a record.
    if (auto envelope = envelope_from_wire(std::move(record))) out.push_back(std::move(*envelope));
  }
  return out;
}

std::expected<std::optional<Bytes>, TransportError> RelayHttp::fetch_bootstrap(
    const Id16& id) const {
  auto response =
      send(*agent_, token_, trust_, timing_,
           {.url = base_url_ + "/bootstrap/" + hex_encode_16(id), .body_cap = kBootstrapBodyCap},
           /*absent_ok=*/true);
  if (!response) return std::unexpected(response.error());
  if (response->status == 404) return std::optional<Bytes>();
  return std::optional<Bytes>(Bytes(response->body.begin(), response->body.end()));
}

std::expected<void, TransportError> RelayHttp::put_bootstrap(
    const Id16& id, std::span<const std::uint8_t> bytes) const {
  auto response = send(*agent_, token_, trust_, timing_,
                       {.method = HttpAgent::Method::Put,
                        .url = base_url_ + "/bootstrap/" + hex_encode_16(id),
                        .content_type = "application/octet-stream",
                        .body = bytes});
  if (!response) return std::unexpected(response.error());
  return {};
}

std::expected<void, TransportError> RelayHttp::delete_bootstrap(const Id16& id) const {
  auto response = send(
      *agent_, token_, trust_, timing_,
      {.method = HttpAgent::Method::Delete, .url = base_url_ + "/bootstrap/" + hex_encode_16(id)});
  if (!response) return std::unexpected(response.error());
  return {};
}

std::expected<void, TransportError> RelayHttp::post_envelope(const Envelope& envelope) const {
  std::string query = envelope.msg ? "?msg=1" : "";
  // Taken before the request goes out and never given back, so one mark_updated yields at
  // most one "upd=1", even when this post fails.
  if (update_flag_->exchange(false)) query += query.empty() ? "?upd=1" : "&upd=1";
  const std::string frame = write_relay_frame(envelope);
  auto response =
      send(*agent_, token_, trust_, timing_,
           {.method = HttpAgent::Method::Post,
            .url = base_url_ + "/inbox/" + hex_encode_32(envelope.to) + query,
            .content_type = "application/json",
            .body = std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size())});
  if (!response) return std::unexpected(response.error());
  return {};
}

void RelayHttp::mark_updated() const {
  update_flag_->store(true);
}

}  // namespace zelk::transport
