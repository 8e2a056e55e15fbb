#include "transport/relay_http.h"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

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
  };

  struct Response {
    long status = 0;
    std::string body;
    std::string effective_url;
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

struct Sink {
  CURL* easy = nullptr;
  std::string* body = nullptr;
  std::size_t cap = 0;
  bool over = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->cap == 0) return n;
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) return n;  // an error answer's body is never used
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

// The text of a status of 400 and above: the final URL, the status, and where the request
// started when it was redirected.
std::string status_error_text(const std::string& first_url, const HttpAgent::Response& r) {
  std::string text = r.effective_url + ": status code " + std::to_string(r.status);
  if (r.redirects > 0) text += " (redirected from " + first_url + ")";
  return text;
}

}  // namespace

std::expected<std::shared_ptr<HttpAgent>, TransportError> HttpAgent::shared() {
  // One client for the whole process, never destroyed: clients made later share its connection
  // cache, and no thread ever tears down TLS state that another may still be using.
  static std::mutex mutex;
  static std::shared_ptr<HttpAgent> agent;
  std::lock_guard lock(mutex);
  if (!agent) {
    auto made = create();
    if (!made) return made;
    agent = std::move(*made);
  }
  return agent;
}

std::expected<std::shared_ptr<HttpAgent>, TransportError> HttpAgent::create() {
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
  std::string auth_line = "Authorization: " + request.authorization;
  wipe(request.authorization);
  headers = curl_slist_append(headers, auth_line.c_str());
  wipe(auth_line);
  std::string type_line;
  if (request.content_type != nullptr) {
    type_line = std::string("Content-Type: ") + request.content_type;
    headers = curl_slist_append(headers, type_line.c_str());
  }
  // Without this libcurl waits for a "100 Continue" before sending larger bodies.
  headers = curl_slist_append(headers, "Expect:");

  Response response;
  Sink sink{easy, &response.body, request.body_cap, false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  static const char kNoBody[] = "";
  const char* body =
      request.body.empty() ? kNoBody : reinterpret_cast<const char*>(request.body.data());

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 6000L);
  // A transfer that moves less than one byte per second for 10 s (a stalled read or write)
  // fails; there is no overall deadline.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 10L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // libcurl drops our Authorization header when a redirect leads to another host.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (request.trust != nullptr && !request.trust->file.empty())
    curl_easy_setopt(easy, CURLOPT_CAINFO, request.trust->file.c_str());
  if (request.trust != nullptr && !request.trust->dir.empty())
    curl_easy_setopt(easy, CURLOPT_CAPATH, request.trust->dir.c_str());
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
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &response.redirects);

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

RelayHttp::RelayHttp(std::string base_url, SecretText token, std::shared_ptr<HttpAgent> agent)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      agent_(std::move(agent)),
      trust_(trust_paths_now()),
      update_flag_(std::make_shared<std::atomic<bool>>(false)) {}

std::expected<RelayHttp, TransportError> RelayHttp::create(std::string_view base_url,
                                                           SecretText token) {
  auto agent = HttpAgent::shared();
  if (!agent) return std::unexpected(TransportError::backend("tls init: " + agent.error().text));
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return RelayHttp(std::string(base_url), std::move(token), std::move(*agent));
}

namespace {

// Sends one request with the bearer header; a status of 400 and above is an error, except a
// 404 when `absent_ok` (then the response carries the status for the caller). A token that
// cannot travel as a header value (a line feed in it would start a header of its own) fails
// before any traffic.
std::expected<HttpAgent::Response, TransportError> send(const HttpAgent& agent,
                                                        const SecretText& token,
                                                        const TrustPaths& trust,
                                                        HttpAgent::Request request,
                                                        bool absent_ok = false) {
  auto auth = bearer_header_value(token.view());
  if (!auth)
    return std::unexpected(TransportError::backend("the access token is not a valid header value"));
  request.authorization = std::move(*auth);
  request.trust = &trust;
  auto response = agent.perform(request);
  if (!response) return response;
  if (response->status >= 400 && !(absent_ok && response->status == 404))
    return std::unexpected(TransportError::backend(status_error_text(request.url, *response)));
  return response;
}

}  // namespace

std::expected<std::vector<Envelope>, TransportError> RelayHttp::fetch_inbox(
    const Key32& device) const {
  auto response =
      send(*agent_, token_, trust_,
           {.url = base_url_ + "/inbox/" + hex_encode_32(device), .body_cap = kInboxBodyCap});
  if (!response) return std::unexpected(response.error());
  const std::string text = utf8_lossy(std::move(response->body));
  auto records = read_stored_envelope_list(text);
  if (!records) return std::unexpected(TransportError::decode(records.error().text()));
  std::vector<Envelope> out;
  out.reserve(records->size());
  for (auto& record : *records) {
    auto envelope = envelope_from_wire(std::move(record));
    if (!envelope) return std::unexpected(envelope.error());
    out.push_back(std::move(*envelope));
  }
  return out;
}

std::expected<std::optional<Bytes>, TransportError> RelayHttp::fetch_bootstrap(
    const Id16& id) const {
  auto response =
      send(*agent_, token_, trust_,
           {.url = base_url_ + "/bootstrap/" + hex_encode_16(id), .body_cap = kBootstrapBodyCap},
           /*absent_ok=*/true);
  if (!response) return std::unexpected(response.error());
  if (response->status == 404) return std::optional<Bytes>();
  return std::optional<Bytes>(Bytes(response->body.begin(), response->body.end()));
}

std::expected<void, TransportError> RelayHttp::put_bootstrap(
    const Id16& id, std::span<const std::uint8_t> bytes) const {
  auto response = send(*agent_, token_, trust_,
                       {.method = HttpAgent::Method::Put,
                        .url = base_url_ + "/bootstrap/" + hex_encode_16(id),
                        .content_type = "application/octet-stream",
                        .body = bytes});
  if (!response) return std::unexpected(response.error());
  return {};
}

std::expected<void, TransportError> RelayHttp::delete_bootstrap(const Id16& id) const {
  auto response = send(
      *agent_, token_, trust_,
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
      send(*agent_, token_, trust_,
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
