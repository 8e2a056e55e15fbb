// RelayHttp, the HTTP half of the relay client: the inbox and bootstrap requests, each
// synchronous and bounded by the client's time-outs (connect 6 s; a read or a write that
// stalls 10 s fails the request; the whole request, redirects included, ends within its
// deadline, so a server that trickles its answer cannot hold the caller). Copies share one HTTP
// client with its connection cache and the one-shot update flag; each copy is used by one thread at
// a time (the engine's commands, or one listener thread), while the shared client is safe for
// concurrent use. The access token is only ever sent as the bearer header, never logged or put into
// an error text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "base/secret_text.h"
#include "transport/envelope.h"
#include "transport/transport_error.h"

namespace zelk::transport {

class HttpAgent;  // the shared HTTP client, defined with the libcurl code

// Where OpenSSL's default trust store was pointed (SSL_CERT_FILE, SSL_CERT_DIR) when a client
// was made; empty texts leave libcurl's own default.
struct TrustPaths {
  std::string file;
  std::string dir;
};

// Largest inbox body read; a body of exactly this size is accepted.
inline constexpr std::size_t kInboxBodyCap = 10 * 1024 * 1024;
// Every caller of fetch_bootstrap accepts only a 64-byte blob; anything far larger is refused
// instead of being read whole.
inline constexpr std::size_t kBootstrapBodyCap = 4096;

inline constexpr long kMaxHttpRedirects = 5;
// The tail of the error text of a request that ran out of time before a redirect was sent.
inline constexpr std::string_view kRequestDeadlineText = "request deadline passed";

// How long one request may take in all. Tests shorten it.
struct RequestTiming {
  std::chrono::milliseconds deadline{30000};
};

class RelayHttp {
 public:
  // Builds the shared client (TLS of the system's OpenSSL with its default trust store,
  // which honours SSL_CERT_FILE and SSL_CERT_DIR; a non-empty `ca_file` takes the place of
  // SSL_CERT_FILE). The base URL loses every trailing "/".
  // Makes no request. Fails only when the HTTP library cannot be set up ("tls init: ...").
  // Redirects: see send() in relay_http.cpp; one that would turn a POST, PUT or DELETE into
  // another method, or lead from https to http, fails the request.
  [[nodiscard]] static std::expected<RelayHttp, TransportError> create(
      std::string_view base_url, SecretText token, RequestTiming timing = {},
      std::string_view ca_file = {});

  // GET {base}/inbox/{hex key}: the stored records converted in array order. The body is
  // capped at kInboxBodyCap and invalid UTF-8 becomes U+FFFD. A record that does not read
  // (not a record, bad base64) is skipped and the rest kept; only a body that is not one JSON
  // array fails the read (Decode).
  [[nodiscard]] std::expected<std::vector<Envelope>, TransportError> fetch_inbox(
      const Key32& device) const;
  // GET {base}/bootstrap/{hex id}: std::nullopt on 404, the body (possibly empty) otherwise.
  [[nodiscard]] std::expected<std::optional<Bytes>, TransportError> fetch_bootstrap(
      const Id16& id) const;
  [[nodiscard]] std::expected<void, TransportError> put_bootstrap(
      const Id16& id, std::span<const std::uint8_t> bytes) const;
  // A 404 is an error like any other status of 400 and above.
  [[nodiscard]] std::expected<void, TransportError> delete_bootstrap(const Id16& id) const;
  // POST {base}/inbox/{hex of to} with the relay frame; "?msg=1" when the envelope's flag is
  // set, and "upd=1" once after each mark_updated (the flag is used up even if the post fails).
  [[nodiscard]] std::expected<void, TransportError> post_envelope(const Envelope& envelope) const;
  void mark_updated() const;

  const std::string& base_url() const { return base_url_; }

 private:
  RelayHttp(std::string base_url, SecretText token, std::shared_ptr<HttpAgent> agent,
            RequestTiming timing);

  std::string base_url_;
  SecretText token_;
  std::shared_ptr<HttpAgent> agent_;
  TrustPaths trust_;
  RequestTiming timing_;
  // Shared by every copy; mark_updated stores true, post_envelope swaps it with false.
  std::shared_ptr<std::atomic<bool>> update_flag_;
};

// The reason a relay gives in the body of a refusal, as the error text of a 507 shows it:
// runs of white space as one space and none at either end, every other byte outside printable
// ASCII as "?", and at most kRefusalReasonMax characters, a longer reason cut and followed by
// "...". Empty when the body holds nothing but white space.
inline constexpr std::size_t kRefusalReasonMax = 64;
[[nodiscard]] std::string relay_refusal_reason(std::string_view body);

// "Bearer " followed by the token, or std::nullopt when the value cannot travel as one
// header line: a byte below 0x20 other than tab, or 0x7F. Such a token sends nothing.
[[nodiscard]] std::optional<std::string> bearer_header_value(std::string_view token);

}  // namespace zelk::transport
