// zelk-relay: the relay server for tests and local runs. Parses the command line, reads the
// token, opens the store and hands over to run_server.
#include <sys/resource.h>
#include <sys/stat.h>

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
#include "relay_log.h"
#include "relay_server.h"
#include "relay_store.h"

namespace {

// Printed after every usage error and at the top of the help, so a new option has to be added
// here, in kHelp and in the parsing loop of main.
constexpr const char* kUsage =
    "usage: zelk-relay (--token-file FILE | --token TOKEN) [--listen HOST] [--port PORT]\n"
    "                  [--tls-port PORT --cert FILE --key FILE] [--db FILE] [--threads N]\n"
    "                  [--inbox-max-count N] [--inbox-max-age SECONDS] [--inbox-max-bytes N]\n"
    "                  [--envelope-max-bytes N] [--bootstrap-max-count N] [--max-inboxes N]\n"
    "                  [--max-bytes N] [--sender-max-bytes N] [--sender-max-blobs N]\n"
    "                  [--max-connections N] [--max-connections-per-address N]\n"
    "                  [--push-queue-max-bytes N] [--outgoing-max-bytes N]\n"
    "                  [--test-faults] [--exit-on-stdin-eof] [--verbose]\n";

// The defaults quoted here are plain text, not taken from Limits or ServerConfig, so changing a
// default there means changing it here too. The 8080 for the plain port is set near the end of
// main.
constexpr const char* kHelp =
    "Serves the relay's inbox and bootstrap areas over HTTP, and pushes new envelopes over a\n"
    "WebSocket per inbox. Every request needs \"Authorization: Bearer TOKEN\", except\n"
    "GET /health, which answers \"ok\" while the relay serves.\n"
    "\n"
    "  --token-file FILE        read the access token from FILE (surrounding white space\n"
    "                           dropped); the file must not be open to other users (chmod 600)\n"
    "  --token TOKEN            the access token itself (visible to other local users: prefer a "
    "file)\n"
    "  --listen HOST            address to bind (default 127.0.0.1)\n"
    "  --port PORT              plain HTTP port (0 picks a free one; default 8080 unless only TLS "
    "is set)\n"
    "  --tls-port PORT          TLS port (0 picks a free one), with --cert and --key (PEM)\n"
    "  --db FILE                keep inboxes and blobs in this SQLite file (default: memory\n"
    "                           only); created private to its owner, held by one relay at a time\n"
    "  --threads N              I/O threads (default 4)\n"
    "\n"
    "Bounds. A post or upload that would pass one is refused with 507 and a text saying which;\n"
    "nothing stored is ever dropped to make room. Entries leave only when they expire.\n"
    "  --inbox-max-count N      envelopes one inbox holds (default 40000)\n"
    "  --inbox-max-age SECONDS  age after which an envelope expires (default 604800, 7 days)\n"
    "  --inbox-max-bytes N      bytes one inbox holds (default and most 10485758, what a\n"
    "                           client reads back)\n"
    "  --envelope-max-bytes N   largest envelope accepted (default 262144; larger: 413)\n"
    "  --bootstrap-max-count N  bootstrap blobs held (default 100000)\n"
    "  --max-inboxes N          inboxes holding anything (default 20000)\n"
    "  --max-bytes N            everything held, with bookkeeping (default 268435456)\n"
    "  --sender-max-bytes N     what the posts and uploads of one sender may hold of that, a\n"
    "                           sender being one IPv4 address or one IPv6 /64 (default\n"
    "                           67108864, a quarter: no one sender can fill the relay)\n"
    "  --sender-max-blobs N     bootstrap blobs one sender may hold (default 25000, a quarter\n"
    "                           of the default area: no one sender can stop invites)\n"
    "  --max-connections N      open connections; more are closed at once (default 4096, and\n"
    "                           below the descriptor limit)\n"
    "  --max-connections-per-address N\n"
    "                           open connections from one peer address (default 256)\n"
    "  --push-queue-max-bytes N unsent pushes of one WebSocket; past it the socket is dropped\n"
    "                           and its client re-reads the inbox (default 4194304)\n"
    "  --outgoing-max-bytes N   response bodies and pushes being sent, all together; past it a\n"
    "                           request is answered 503 and a WebSocket dropped (default "
    "268435456)\n"
    "\n"
    "  --test-faults            enable the /_test/ fault-injection requests (tests only)\n"
    "  --exit-on-stdin-eof      shut down when standard input ends (for a parent process)\n"
    "  --verbose                log every request (identifiers shortened)\n"
    "\n"
    "Prints \"zelk-relay listening plain=HOST:PORT tls=HOST:PORT\" once the ports are bound.\n"
    "Logs go to standard error, one time-stamped line each. SIGINT and SIGTERM shut it down\n"
    "cleanly.\n";

// Returns the exit status 2, so that main can refuse a bad command line with a single return
// statement. Standard output stays empty, unlike for --help.
int usage_error(const std::string& why) {
  std::cerr << "zelk-relay: " << why << "\n" << kUsage;
  return 2;
}

// Reads plain decimal digits only: an empty text, a sign, a space or a suffix such as "10k" gives
// nullopt, and leading zeros are allowed.
std::optional<unsigned long long> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned long long v = 0;
  for (char c : text) {
    // The bound is tested before multiplying, so v * 10 + 9 always fits. With 64 bits v may be at
    // most 1844674407370955160 here, which makes 18446744073709551609 the largest number accepted.
    if (c < '0' || c > '9' || v > (~0ull - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<unsigned long long>(c - '0');
  }
  return v;
}

// Strips both ends but keeps white space inside the text, so " a b\n" becomes "a b". A text of
// nothing but white space is emptied by the first loop and comes back empty.
std::string trim(std::string s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}

// A token file that other users can read gives the relay away; one they can write lets them
// choose the token.
std::optional<std::string> check_token_file(const std::string& path) {
  // Returns the reason for refusing the file, or nullopt when it may be used. stat follows
  // symbolic links, so the type and mode tested are those of the file the link leads to.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "cannot read the token file " + path;
  if (!S_ISREG(st.st_mode)) return "the token file " + path + " is not a regular file";
  // The mask covers all group and other bits: 0640 leaves 040 and is refused, while 0600 and 0400
  // leave 0 and pass.
  if ((st.st_mode & 077) != 0)
    return "the token file " + path + " is open to other users; make it private (chmod 600)";
  return std::nullopt;
}

// Each connection takes a descriptor; use every one the system allows this process.
void raise_descriptor_limit() {
  rlimit nofile{};
  // Lifts the soft limit to the hard one, which needs no privilege. Failure is not fatal: the
  // process then keeps the limit it started with.
  if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur >= nofile.rlim_max) return;
  nofile.rlim_cur = nofile.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &nofile);
}

}  // namespace

// Exits with 0 after --help, 2 for a bad command line, 1 when the store does not open, and
// otherwise with what run_server returns. All options are checked before the store is opened, so a
// refused command line never touches the database.
int main(int argc, char** argv) {
  zelk::relay::ServerConfig config;
  zelk::relay::Limits limits;
  std::string db_path;
  std::optional<std::string> token;
  // Stays empty unless --port is given, which lets the choice of the plain port below tell "not
  // given" from an explicit 0.
  std::optional<std::uint16_t> port;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves i onto it, so the loop does not read it as an option.
    // Whatever follows is taken, even if it looks like an option: "--db --verbose" names a file
    // "--verbose". The reference a still names the option afterwards, because args never changes.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // A missing value, a malformed one and one above 65535 all give nullopt. 0 is valid and asks
    // for a free port.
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
    // Options that take a positive count, and where it goes.
    const std::pair<const char*, std::size_t*> counts[] = {
        {"--inbox-max-count", &limits.inbox_max_count},
        {"--inbox-max-bytes", &limits.inbox_max_bytes},
        {"--envelope-max-bytes", &limits.envelope_max_bytes},
        {"--bootstrap-max-count", &limits.bootstrap_max_count},
        {"--max-inboxes", &limits.max_inboxes},
        {"--max-bytes", &limits.max_bytes},
        {"--sender-max-bytes", &limits.sender_max_bytes},
        {"--sender-max-blobs", &limits.sender_max_blobs},
        {"--max-connections", &config.max_connections},
        {"--max-connections-per-address", &config.max_connections_per_address},
        {"--push-queue-max-bytes", &config.push_queue_max_bytes},
        {"--outgoing-max-bytes", &config.outgoing_max_bytes},
    };
    // Remains null when the argument is not in the table, which sends it on to the options handled
    // one by one below.
    std::size_t* count_target = nullptr;
    for (const auto& [name, target] : counts)
      if (a == name) count_target = target;
    // Takes effect when the loop reaches it: a bad argument before it still ends in a usage error,
    // and arguments after it are not looked at.
    if (a == "--help" || a == "-h") {
      std::cout << kUsage << "\n" << kHelp;
      return 0;
    } else if (count_target != nullptr) {
      auto n = count_value();
      if (!n || *n == 0) return usage_error(a + " needs a positive number");
      *count_target = static_cast<std::size_t>(*n);
    } else if (a == "--token-file") {
      auto path = value();
      if (!path) return usage_error("--token-file needs a file");
      if (auto bad = check_token_file(*path)) return usage_error(*bad);
      std::ifstream in(*path, std::ios::binary);
      if (!in) return usage_error("cannot read the token file " + *path);
      // Trimming lets the file end in a line break, as editors and echo leave it: "tok\n" gives
      // "tok". If --token is given as well, the later of the two options wins.
      token = trim(std::string(std::istreambuf_iterator<char>(in), {}));
    } else if (a == "--token") {
      // Taken as it stands, without trimming, so a value with a space at either end is refused by
      // the character check after the loop.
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
    } else if (a == "--threads") {
      auto n = count_value();
      if (!n || *n == 0 || *n > 256) return usage_error("--threads needs a number of 1 to 256");
      config.threads = static_cast<unsigned>(*n);
    } else if (a == "--inbox-max-age") {
      auto n = count_value();
      // The upper bound keeps the conversion to milliseconds from wrapping round: at most
      // 18446744073709551 seconds pass.
      if (!n || *n == 0 || *n > ~0ull / 1000) return usage_error(a + " needs a positive number");
      limits.inbox_max_age_ms = *n * 1000;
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
  // Checks from here on run after the loop because they depend on several options, which may come
  // in any order. An empty token also arises from a file holding only white space.
  if (!token || token->empty())
    return usage_error("an access token is required (--token-file or --token)");
  // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, compare as large
  // values and pass. Only control characters, the space and DEL are refused.
  for (unsigned char c : *token)
    if (c < 0x21 || c == 0x7f)
      return usage_error("the access token must be printable text without spaces");
  if (config.tls_port && (config.cert_file.empty() || config.key_file.empty()))
    return usage_error("--tls-port needs --cert and --key");
  // A client refuses an inbox larger than its cap and never deletes entries: an inbox allowed
  // to grow past it could never be read again.
  if (limits.inbox_max_bytes > zelk::relay::kClientInboxCap)
    return usage_error("--inbox-max-bytes must be at most " +
                       std::to_string(zelk::relay::kClientInboxCap));
  // An envelope larger than a whole inbox could never be stored. Lowering --inbox-max-bytes below
  // the envelope bound therefore needs --envelope-max-bytes lowered too.
  if (limits.envelope_max_bytes > limits.inbox_max_bytes)
    return usage_error("--envelope-max-bytes must not exceed --inbox-max-bytes");
  // With only --tls-port given, plain_port is left untouched. Without either port option it
  // becomes 8080, and an explicit --port is used whether or not TLS is on.
  if (port || !config.tls_port) config.plain_port = port.value_or(8080);
  config.token = std::move(*token);
  zelk::wipe(*token);

  // Done before the store and the server start, so that both run under the raised limit.
  raise_descriptor_limit();
  auto store = zelk::relay::RelayStore::open(db_path, limits, zelk::now_ms());
  if (!store) {
    zelk::relay::log_line(zelk::relay::LogLevel::Error, store.error());
    return 1;
  }
  // The store is owned by main and so outlives the server's run.
  const int rc = zelk::relay::run_server(config, **store);
  zelk::wipe(config.token);
  return rc;
}
