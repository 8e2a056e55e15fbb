// zelk-relay: the relay server for tests and local runs. Parses the command line, reads the
// token, opens the store and hands over to run_server.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/wipe.h"
#include "relay_server.h"
#include "relay_store.h"

namespace {

constexpr const char* kUsage =
    "usage: zelk-relay (--token-file FILE | --token TOKEN) [--listen HOST] [--port PORT]\n"
    "                  [--tls-port PORT --cert FILE --key FILE] [--db FILE]\n"
    "                  [--inbox-max-count N] [--inbox-max-age SECONDS] [--inbox-max-bytes N]\n"
    "                  [--envelope-max-bytes N] [--test-faults] [--exit-on-stdin-eof] "
    "[--verbose]\n";

constexpr const char* kHelp =
    "Serves the relay's inbox and bootstrap areas over HTTP, and pushes new envelopes over a\n"
    "WebSocket per inbox. Every request needs \"Authorization: Bearer TOKEN\".\n"
    "\n"
    "  --token-file FILE        read the access token from FILE (surrounding white space dropped)\n"
    "  --token TOKEN            the access token itself (visible to other local users: prefer a "
    "file)\n"
    "  --listen HOST            address to bind (default 127.0.0.1)\n"
    "  --port PORT              plain HTTP port (0 picks a free one; default 8080 unless only TLS "
    "is set)\n"
    "  --tls-port PORT          TLS port (0 picks a free one), with --cert and --key (PEM)\n"
    "  --db FILE                keep inboxes and blobs in this SQLite file (default: memory only)\n"
    "  --inbox-max-count N      envelopes kept per inbox, oldest dropped first (default 500)\n"
    "  --inbox-max-age SECONDS  age after which an envelope is dropped (default 604800, 7 days)\n"
    "  --inbox-max-bytes N      bytes kept per inbox (default 4194304; at most 10485758)\n"
    "  --envelope-max-bytes N   largest envelope accepted (default 262144)\n"
    "  --test-faults            enable the /_test/ fault-injection requests (tests only)\n"
    "  --exit-on-stdin-eof      shut down when standard input ends (for a parent process)\n"
    "  --verbose                log every request (identifiers shortened) to standard error\n"
    "\n"
    "Prints \"zelk-relay listening plain=HOST:PORT tls=HOST:PORT\" once the ports are bound.\n"
    "SIGINT and SIGTERM shut it down cleanly.\n";

// Leaves room for the brackets of the array around the records.
constexpr std::size_t kClientInboxCap = 10 * 1024 * 1024 - 2;

int usage_error(const std::string& why) {
  std::cerr << "zelk-relay: " << why << "\n" << kUsage;
  return 2;
}

std::optional<unsigned long long> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || v > (~0ull - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<unsigned long long>(c - '0');
  }
  return v;
}

std::string trim(std::string s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}

}  // namespace

int main(int argc, char** argv) {
  zelk::relay::ServerConfig config;
  zelk::relay::Limits limits;
  std::string db_path;
  std::optional<std::string> token;
  std::optional<std::uint16_t> port;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    auto port_value = [&]() -> std::optional<std::uint16_t> {
      auto v = value();
      auto n = v ? number(*v) : std::nullopt;
      if (!n || *n > 65535) return std::nullopt;
      return static_cast<std::uint16_t>(*n);
    };
    auto count_value = [&]() -> std::optional<unsigned long long> {
      auto v = value();
      return v ? number(*v) : std::nullopt;
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage << "\n" << kHelp;
      return 0;
    } else if (a == "--token-file") {
      auto path = value();
      if (!path) return usage_error("--token-file needs a file");
      std::ifstream in(*path, std::ios::binary);
      if (!in) return usage_error("cannot read the token file " + *path);
      token = trim(std::string(std::istreambuf_iterator<char>(in), {}));
    } else if (a == "--token") {
      token = value();
      if (!token) return usage_error("--token needs a value");
    } else if (a == "--listen") {
      auto v = value();
      if (!v) return usage_error("--listen needs a host");
      config.host = *v;
    } else if (a == "--port") {
      port = port_value();
      if (!port) return usage_error("--port needs a port number");
    } else if (a == "--tls-port") {
      config.tls_port = port_value();
      if (!config.tls_port) return usage_error("--tls-port needs a port number");
    } else if (a == "--cert" || a == "--key") {
      auto v = value();
      if (!v) return usage_error(a + " needs a file");
      (a == "--cert" ? config.cert_file : config.key_file) = *v;
    } else if (a == "--db") {
      auto v = value();
      if (!v) return usage_error("--db needs a file");
      db_path = *v;
    } else if (a == "--inbox-max-count" || a == "--inbox-max-age" || a == "--inbox-max-bytes" ||
               a == "--envelope-max-bytes") {
      auto n = count_value();
      if (!n || *n == 0) return usage_error(a + " needs a positive number");
      if (a == "--inbox-max-count") limits.inbox_max_count = *n;
      if (a == "--inbox-max-age") limits.inbox_max_age_ms = *n * 1000;
      if (a == "--inbox-max-bytes") limits.inbox_max_bytes = *n;
      if (a == "--envelope-max-bytes") limits.envelope_max_bytes = *n;
    } else if (a == "--test-faults") {
      config.test_faults = true;
    } else if (a == "--exit-on-stdin-eof") {
      config.exit_on_stdin_eof = true;
    } else if (a == "--verbose") {
      config.verbose = true;
    } else {
      return usage_error("unknown argument " + a);
    }
  }
  if (!token || token->empty())
    return usage_error("an access token is required (--token-file or --token)");
  for (unsigned char c : *token)
    if (c < 0x21 || c == 0x7f)
      return usage_error("the access token must be printable text without spaces");
  if (config.tls_port && (config.cert_file.empty() || config.key_file.empty()))
    return usage_error("--tls-port needs --cert and --key");
  // A client refuses an inbox larger than its cap and never deletes entries: an inbox allowed
  // to grow past it could never be read again.
  if (limits.inbox_max_bytes > kClientInboxCap)
    return usage_error("--inbox-max-bytes must be at most " + std::to_string(kClientInboxCap));
  if (limits.envelope_max_bytes > limits.inbox_max_bytes)
    return usage_error("--envelope-max-bytes must not exceed --inbox-max-bytes");
  if (port || !config.tls_port) config.plain_port = port.value_or(8080);
  config.token = std::move(*token);
  zelk::wipe(*token);

  auto store = zelk::relay::RelayStore::open(db_path, limits, zelk::now_ms());
  if (!store) {
    std::cerr << "zelk-relay: " << store.error() << "\n";
    return 1;
  }
  const int rc = zelk::relay::run_server(config, **store);
  zelk::wipe(config.token);
  return rc;
}
