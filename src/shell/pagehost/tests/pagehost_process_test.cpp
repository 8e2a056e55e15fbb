// The page host as a program: real zelk-pagehost processes on their own data folders, the real
// Secret Service of the test session and a zelk-relay with TLS on loopback. Requests go over
// real sockets, as a browser sends them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pagehost/bridge.h"
#include "pagehost/page_files.h"
#include "setup/setup.h"
#include "support/child_process.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "testing/keyring_entry.h"
#include "testing/slow_relay.h"
#ifdef ZELK_PAGEHOST_UPDATE_TESTS
#include "https_test_server.h"
#include "update_fixture.h"
#endif

namespace zelk::pagehost {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Has the shape of a built page, with its own module script inside the head, so the tests can
// check that the bridge comes before it.
constexpr std::string_view kIndexHtml =
    "<!doctype html>\n<html lang=\"en\" data-theme=\"dark\" data-font=\"sans\">\n  <head>\n"
    "    <meta charset=\"UTF-8\" />\n    <title>Zelkora</title>\n"
    "    <script type=\"module\" crossorigin src=\"/assets/index-SBNak-VU.js\"></script>\n"
    "    <link rel=\"stylesheet\" crossorigin href=\"/assets/index-B7yPHPPQ.css\">\n"
    "  </head>\n  <body>\n    <div id=\"root\"></div>\n  </body>\n</html>\n";
constexpr std::string_view kScript = "console.log('page');\n";
constexpr std::string_view kStyle = ":root { --accent: #5ccfe6; }\n";

// Makes the parent folders and replaces an existing file. A failed ASSERT leaves just this helper,
// not the calling test.
void write_file(const fs::path& path, std::string_view content, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  {
    // The inner block closes the stream, so the content is written out before the mode is changed.
    // chmod sets the mode exactly, where the mode of a newly created file would pass through the
    // umask.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The status stays 0 when no connection was made or no complete head arrived. The install test
// relies on this to tell that the host ended without answering.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  // The header's value; empty when absent.
  std::string header(const std::string& name) const {
    // An absent header and an empty one look alike here; the icon test uses this to check that no
    // Content-Length was sent.
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Designated initializers name just the fields that differ from a plain GET of "/". They must
// follow the order of declaration, so headers comes before host.
struct Request {
  std::string method = "GET";
  std::string target = "/";
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string host{};  // empty: 127.0.0.1:port
};

// Sends one request on a connection of its own and reads until the host closes it, which the
// Connection: close header asks for. No path is normalized on the way, so a target such as
// "/../secret.txt" reaches the host as written.
Reply http(std::uint16_t port, const Request& r) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    ADD_FAILURE() << "cannot connect to the page host";
    return {};
  }
  std::string text = r.method + " " + r.target + " HTTP/1.1\r\nHost: " +
                     (r.host.empty() ? "127.0.0.1:" + std::to_string(port) : r.host) +
                     "\r\nConnection: close\r\n";
  for (const auto& [name, value] : r.headers) text += name + ": " + value + "\r\n";
  // A POST states its length even with an empty body, so the host need not guess whether one
  // follows.
  if (!r.body.empty() || r.method == "POST")
    text += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  text += "\r\n" + r.body;
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string raw;
  char chunk[8192];
  // recv gives 0 when the host closes and -1 on an error. Both end the loop, and what has arrived
  // so far is still parsed.
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
    raw.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  Reply reply;
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return reply;
  // For "HTTP/1.1 200 OK" atoi starts behind the first space and stops at the second, giving 200.
  reply.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  std::size_t at = raw.find("\r\n") + 2;
  // The line break that ends the last header is found at head_end itself, so `at` becomes head_end
  // + 2 and the loop ends without reading the body as headers.
  while (at < head_end) {
    const std::size_t end = raw.find("\r\n", at);
    const std::string line = raw.substr(at, end - at);
    std::string name = line.substr(0, line.find(':'));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Skips the colon and the one space after it. A header sent twice keeps its last value.
    reply.headers[name] = line.substr(line.find(':') + 2);
    at = end + 2;
  }
  // Takes what follows the blank line up to the close, without cutting it to Content-Length, so
  // surplus bytes would show in a comparison.
  reply.body = raw.substr(head_end + 4);
  return reply;
}

// A running page host and the port it reported. The port is 0 until the listening line has been
// read.
struct Host {
  test::ChildProcess child;
  std::uint16_t port = 0;

  // The checks are EXPECTs, so the caller still gets the answer after a wrong status. Parsing does
  // not throw: text that is not JSON comes back as a discarded value, which is no object.
  json bridge(const std::string& body, int expected_status = 200) {
    const Reply r = http(port, {.method = "POST",
                                .target = "/__bridge",
                                .body = body,
                                .headers = {{"Content-Type", "application/json"}}});
    EXPECT_EQ(r.status, expected_status) << body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    return json::parse(r.body, nullptr, false);
  }
  // The value of a successful command; fails the test otherwise.
  json call(std::string_view cmd, const json& args = nullptr) {
    json message = {{"cmd", cmd}};
    // Null arguments leave the key out altogether, so call("poll") posts {"cmd":"poll"}.
    if (!args.is_null()) message["args"] = args;
    const json answer = bridge(message.dump());
    EXPECT_EQ(answer.value("ok", false), true) << cmd << ": " << answer.dump();
    // An answer without a value gives null, the same as an explicit null.
    return answer.value("value", json());
  }
};

// Gives each test its own relay, temporary root and page folder. A test makes one data folder per
// user with make_data_dir and then either starts a host that must come up, with start, or runs one
// that must fail, with run_failing.
class PageHostTest : public ::testing::Test {
 protected:
  fs::path make_data_dir(const std::string& name) {
    const fs::path dir = root_ / name / "com.zelkora.app";
    fs::create_directories(dir);
    // The token file is named relative to the settings file's folder, where it is written below,
    // while the CA file is given by its full path.
    const json settings = {{"url", relay_->https_url()},
                           {"tokenFile", "relay-token"},
                           {"caFile", test::RelayServer::ca_file().string()}};
    write_file(dir / "relay.json", settings.dump());
    // Mode 0600 is needed for a working folder: setup refuses a token file that others can read,
    // which one of the failure cases provokes.
    write_file(dir / "relay-token", relay_->token(), 0600);
    return dir;
  }

  // The program's path comes first, so the list can be run as it stands and a test may replace
  // that element. Port 0 lets several hosts run side by side without agreeing on numbers.
  std::vector<std::string> host_args(const fs::path& data_dir,
                                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {
        ZELK_PAGEHOST_PATH, "--data-dir", data_dir.string(), "--ui-dir", ui_.string(),
        "--port",           "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Reading the first line doubles as the wait for startup: the host prints it after the bind and
  // the setup, so requests may follow at once. On any other line the check fails and the port
  // stays 0.
  Host start(const fs::path& data_dir, const std::vector<std::string>& extra = {}) {
    Host host{test::ChildProcess::spawn(host_args(data_dir, extra)), 0};
    const std::string line = host.child.read_line().value_or("<no output>");
    const std::string lead = "listening on http://127.0.0.1:";
    EXPECT_TRUE(line.starts_with(lead) && line.ends_with("/")) << line;
    if (line.starts_with(lead)) {
      // The rest of the line looks like "41234/", and stoi stops at the slash.
      host.port = static_cast<std::uint16_t>(std::stoi(line.substr(lead.size())));
    }
    return host;
  }

  // Runs the host to its end with its standard error read as output.
  test::ProcessResult run_failing(const std::vector<std::string>& args) {
    // The shell takes the program as $0 and its arguments as $@, so they need no quoting. exec
    // puts the host in the shell's place, and the status seen is the host's own.
    std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    shell.insert(shell.end(), args.begin(), args.end());
    return test::run_process(shell);
  }

  test::KeyringEntry entry_;
  std::unique_ptr<test::RelayServer> relay_ = test::RelayServer::start();
  test::TempDir root_;
  // Uses root_, so it must be declared after it: members are initialized in the order of their
  // declaration.
  fs::path ui_ = [this] {
    const fs::path ui = root_ / "ui" / "dist";
    write_file(ui / "index.html", kIndexHtml);
    write_file(ui / "assets" / "index-SBNak-VU.js", kScript);
    write_file(ui / "assets" / "index-B7yPHPPQ.css", kStyle);
    // Lies one level above the served folder. The targets that climb out would find a real file
    // there, so their 404 shows a refusal and not just a missing name.
    write_file(root_ / "ui" / "secret.txt", "outside the page's folder");
    return ui;
  }();
};

TEST_F(PageHostTest, ServesThePageWithTheBridgeFirstInItsHead) {
  Host host = start(make_data_dir("a"));
  // Three spellings of the entry document; the query of the last is dropped before the file is
  // looked up.
  for (const char* target : {"/", "/index.html", "/?v=1"}) {
    SCOPED_TRACE(target);
    const Reply page = http(host.port, {.target = target});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    // The expected text comes from the same function the host uses, so the two checks below test
    // the position of the script on their own.
    EXPECT_EQ(page.body, inject_bridge(kIndexHtml));
    const std::size_t head = page.body.find("<head>");
    // "<head>" is 6 characters long, so the first script tag must follow it with nothing in
    // between.
    EXPECT_EQ(page.body.find("<script", head), head + 6) << "the bridge is the head's first script";
    EXPECT_LT(page.body.find("/__bridge"), page.body.find("/assets/index-SBNak-VU.js"));
  }
  struct Asset {
    const char* target;
    std::string_view body, type;
  };
  for (const Asset& a :
       {Asset{"/assets/index-SBNak-VU.js", kScript, "text/javascript; charset=utf-8"},
        Asset{"/assets/index-B7yPHPPQ.css", kStyle, "text/css; charset=utf-8"}}) {
    SCOPED_TRACE(a.target);
    const Reply r = http(host.port, {.target = a.target});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, a.body);
    EXPECT_EQ(r.header("content-type"), a.type);
    // HEAD must announce the length that GET would send, yet carry no body.
    const Reply head = http(host.port, {.method = "HEAD", .target = a.target});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(a.body.size()));
    EXPECT_EQ(head.body, "");
  }
  // "/missing.js" fails on disk and "/assets/" names a folder. The others are refused by their
  // parts: "/assets/..%2f..%2fsecret.txt" decodes to assets, "..", "..", secret.txt, which would
  // end at the file above the page folder.
  for (const char* target : {"/missing.js", "/assets/", "/../secret.txt", "/%2e%2e/secret.txt",
                             "/assets/..%2f..%2fsecret.txt", "/.hidden"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(http(host.port, {.target = target}).status, 404);
  }
  // The icon a browser asks for on every load: no icon and no failed load.
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    // The page folder holds no favicon.ico, so this answer comes from the host itself and not from
    // a file.
    const Reply icon = http(host.port, {.method = method, .target = "/favicon.ico"});
    EXPECT_EQ(icon.status, 204);
    EXPECT_EQ(icon.header("content-length"), "");
    EXPECT_EQ(icon.body, "");
  }
  // Each target takes its own methods: a page file refuses POST, and the bridge refuses GET.
  EXPECT_EQ(http(host.port, {.method = "POST", .target = "/index.html"}).status, 405);
  EXPECT_EQ(http(host.port, {.method = "GET", .target = "/__bridge"}).status, 405);
}

// One message and its expected answer. Values are compared as parsed JSON, errors as exact text.
struct BridgeCase {
  std::string_view body;
  bool ok;
  std::string_view value_or_error;  // JSON text of the value, or the error text
};

// The rows cover page commands, built-in ones, and those the host refuses. Names match exactly, so
// "Poll" and "poll " are not found, and the latter's blank shows as a double space in the error.
// The opener checks its scope before it asks for a window, so a file URL and a web URL fail with
// different texts.
constexpr BridgeCase kBridgeCases[] = {
    {R"({"cmd":"get_profile"})", true, R"({"ready":false,"nickname":""})"},
    {R"({"cmd":"app:version"})", true, R"("0.2.1")"},
    {R"({"cmd":"updater:check"})", true, "null"},
    {R"({"cmd":"process:relaunch"})", false, "command process:relaunch not allowed"},
    {R"({"cmd":"process:exit","args":{"code":0}})", false, "command process:exit not allowed"},
    {R"({"cmd":"window:set_title","args":{"title":"x"}})", false,
     "command window:set_title not allowed"},
    {R"({"cmd":"menu:new"})", false, "command menu:new not allowed"},
    {R"({"cmd":"Poll"})", false, "command Poll not found"},
    {R"({"cmd":"poll "})", false, "command poll  not found"},
    {R"({"cmd":"window:title"})", false, "window:title needs a window, and the page host has none"},
    {R"({"cmd":"opener:open_url","args":{"url":"https://example.org"}})", false,
     "opener:open_url needs a window, and the page host has none"},
    {R"({"cmd":"opener:open_url","args":{"url":"file:///etc/passwd"}})", false,
     "opener: the URL is outside the opener's scope"},
    {R"({"cmd":"opener:open_url"})", false,
     "invalid args for command opener:open_url: missing field `url` at line 1 column 2"},
    {R"({"cmd":"report_update"})", true, "null"},
    {R"({"cmd":"list_conversations"})", true, "[]"},
    {R"({"cmd":"get_messages","args":{"id":"00000000000000000000000000000000"}})", true, "[]"},
};

TEST_F(PageHostTest, BridgeAnswersPageAndBuiltInCommands) {
  Host host = start(make_data_dir("a"));
  for (const BridgeCase& c : kBridgeCases) {
    SCOPED_TRACE(std::string(c.body));
    const json answer = host.bridge(std::string(c.body));
    // An ASSERT, since at() throws on anything but an object.
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.at("ok"), c.ok);
    if (c.ok) {
      EXPECT_EQ(answer.at("value"), json::parse(c.value_or_error));
    } else {
      EXPECT_EQ(answer.at("error"), c.value_or_error);
    }
  }
  // An argument error of the command layer names the command and the key.
  const json missing = host.bridge(R"({"cmd":"get_messages"})");
  EXPECT_EQ(missing.at("ok"), false);
  const std::string error = missing.at("error");
  EXPECT_NE(error.find("get_messages"), std::string::npos) << error;
  EXPECT_NE(error.find("id"), std::string::npos) << error;
  // A body that is not a bridge message.
  const json bad = host.bridge("{\"cmd\":", 400);
  EXPECT_EQ(bad.at("ok"), false);
  EXPECT_TRUE(std::string(bad.at("error")).starts_with("bridge: the message is not JSON"));
}

TEST_F(PageHostTest, VersionCanBeOverridden) {
  // The other tests, started without the flag, expect the built-in 0.2.1.
  Host host = start(make_data_dir("a"), {"--version", "0.3.0"});
  EXPECT_EQ(host.call("app:version"), "0.3.0");
}

// The browser tests' own command exists only on a host started with --test-hooks.
TEST_F(PageHostTest, TestHooksAnswerOnlyWithTheirFlag) {
  // The id is well formed but names no thread in a new folder. On the host with hooks the command
  // therefore passes the id check and fails at the lookup.
  const std::string send_body =
      R"({"cmd":"test:send_body","args":{"id":"00000000000000000000000000000000","body":"{}"}})";
  Host plain = start(make_data_dir("a"));
  const json refused = plain.bridge(send_body);
  EXPECT_EQ(refused.at("ok"), false);
  // Checks just that the refusal names the command, not its whole text.
  EXPECT_NE(std::string(refused.at("error")).find("test:send_body"), std::string::npos);

  Host hooked = start(make_data_dir("b"), {"--test-hooks"});
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  const Case cases[] = {
      {send_body, "test:send_body: no member to send to"},
      {R"({"cmd":"test:send_body","args":{"id":"xyz","body":"{}"}})",
       "test:send_body: the id is not 32 hex digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    const json answer = hooked.bridge(std::string(c.body));
    EXPECT_EQ(answer.at("ok"), false);
    EXPECT_EQ(answer.at("error"), c.error);
  }
  // The body key is missing here. The arguments are decoded before the id is looked at, so this
  // fails even before "xyz" could be refused.
  const json missing = hooked.bridge(R"({"cmd":"test:send_body","args":{"id":"xyz"}})");
  EXPECT_EQ(missing.at("ok"), false);
}

TEST_F(PageHostTest, OtherSitesAndOtherHostNamesGetNothing) {
  Host host = start(make_data_dir("a"));
  // This command would change the profile if it ran, so the later get_profile can show whether a
  // refused request had an effect.
  const std::string create = R"({"cmd":"create_identity","args":{"nickname":"mallory"}})";
  const Reply foreign = http(host.port, {.method = "POST",
                                         .target = "/__bridge",
                                         .body = create,
                                         .headers = {{"Origin", "http://evil.example"}}});
  // The Host header is right here and the Origin is foreign; the next request is the reverse, with
  // a foreign Host and no Origin. Each check is thus tested alone, with its own status.
  EXPECT_EQ(foreign.status, 403);
  const Reply rebound = http(host.port, {.method = "POST",
                                         .target = "/__bridge",
                                         .body = create,
                                         .host = "evil.example:" + std::to_string(host.port)});
  EXPECT_EQ(rebound.status, 421);
  EXPECT_EQ(http(host.port, {.target = "/", .host = "evil.example"}).status, 421);
  // Still no profile: both requests were turned away before the command could run.
  EXPECT_EQ(host.call("get_profile"), json::parse(R"({"ready":false,"nickname":""})"));
  // The page's own origin, under either loopback name, is served.
  const std::string port = std::to_string(host.port);
  // Host stays "localhost" while the origin varies, so the two loopback names may be mixed within
  // one request.
  for (const std::string& origin : {"http://127.0.0.1:" + port, "http://localhost:" + port}) {
    SCOPED_TRACE(origin);
    const Reply own = http(host.port, {.method = "POST",
                                       .target = "/__bridge",
                                       .body = R"({"cmd":"app:version"})",
                                       .headers = {{"Origin", origin}},
                                       .host = "localhost:" + port});
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.body, R"({"ok":true,"value":"0.2.1"})");
  }
}

// Walks through a whole acquaintance: two identities, an invite made by one and redeemed by the
// other, then a message each way. The hosts share nothing but the relay.
TEST_F(PageHostTest, TwoHostsChatThroughTheRelay) {
  Host alice = start(make_data_dir("alice"));
  Host bob = start(make_data_dir("bob"));
  EXPECT_EQ(alice.call("create_identity", {{"nickname", "alice"}}),
            json::parse(R"({"ready":true,"nickname":"alice"})"));
  bob.call("create_identity", {{"nickname", "bob"}});

  const json invite = alice.call("create_invite", {{"label", "bob"}});
  ASSERT_TRUE(invite.is_object());
  const std::string link = invite.value("link", "");
  // The link carries the relay's host and port from the settings file.
  EXPECT_TRUE(link.starts_with(
      "zelk://invite/localhost:" + relay_->https_url().substr(relay_->https_url().rfind(':') + 1) +
      "|"));
  const json conversation = bob.call("redeem_invite", {{"link", link}, {"label", "alice"}});
  ASSERT_TRUE(conversation.is_string());

  // Each try runs the poll command first and then tests the condition, so what the relay holds has
  // been asked for before the test looks.
  auto poll_until = [](Host& host, auto done) {
    return test::eventually([&] {
      host.call("poll");
      return done();
    });
  };
  // The inviting side lists no conversation until it has polled in the redemption, so it must not
  // send before this.
  ASSERT_TRUE(poll_until(alice, [&] { return !alice.call("list_conversations").empty(); }));
  // The id returned to the redeeming side names the conversation on the inviting side as well; the
  // calls below use it on both hosts.
  const std::string id = conversation.get<std::string>();
  // The sender gets its own message back at once, marked "out". The receiver finds the same text
  // later, marked "in".
  const json sent = alice.call("send_message", {{"id", id}, {"text", "hello bob"}});
  EXPECT_EQ(sent.value("text", ""), "hello bob");
  EXPECT_EQ(sent.value("direction", ""), "out");
  ASSERT_TRUE(poll_until(bob, [&] {
    for (const json& m : bob.call("get_messages", {{"id", id}}))
      if (m.value("text", "") == "hello bob" && m.value("direction", "") == "in") return true;
    return false;
  }));
  const json reply = bob.call("send_message", {{"id", id}, {"text", "hi alice"}});
  // The default is true, so a reply that lacks the field fails as surely as one that claims
  // delivery.
  EXPECT_EQ(reply.value("delivered", true), false);
  ASSERT_TRUE(poll_until(alice, [&] {
    for (const json& m : alice.call("get_messages", {{"id", id}}))
      if (m.value("text", "") == "hi alice") return true;
    return false;
  }));
}

// Each case starts from a folder that would work and spoils one thing, so the failure can come
// from nothing else.
TEST_F(PageHostTest, SetupFailuresExitWith101AndTheirText) {
  struct Case {
    const char* name;
    // Called with the data folder after it has been filled and before the host is run.
    std::function<void(const fs::path&)> spoil;
    std::string_view lead;
  };
  const Case kCases[] = {
      {"settings missing", [](const fs::path& d) { fs::remove(d / "relay.json"); },
       "relay: the relay settings file "},
      {"token readable by others",
       [](const fs::path& d) { ::chmod((d / "relay-token").c_str(), 0644); },
       "relay: the relay token file "},
      {"folder taken by a file",
       [](const fs::path& d) {
         // The folder is removed first, because a file cannot be created at a path that a folder
         // holds.
         fs::remove_all(d);
         write_file(d, "x");
       },
       "cannot create the data folder "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = make_data_dir(c.name);
    c.spoil(dir);
    const auto result = run_failing(host_args(dir));
    EXPECT_TRUE(result.exited_with(101)) << result.status;
    EXPECT_TRUE(result.out.starts_with(c.lead)) << result.out;
    // The listening line is printed after setup, so a parent waiting for it never takes a failed
    // host for a running one.
    EXPECT_EQ(result.out.find("listening"), std::string::npos);
    // The output holds standard error too, and none of the messages may carry the relay's token.
    EXPECT_EQ(result.out.find(relay_->token()), std::string::npos);
  }
}

TEST_F(PageHostTest, SecondCopyOnOneFolderExitsWith101) {
  const fs::path dir = make_data_dir("a");
  // start returns after setup, so this host already holds its database when the second one tries
  // to open it.
  Host first = start(dir);
  const auto second = run_failing(host_args(dir));
  EXPECT_TRUE(second.exited_with(101)) << second.status;
  EXPECT_EQ(second.out, "store: store backend error: database is locked\n");
  // The failed second start must leave the first host working.
  EXPECT_EQ(first.call("app:version"), "0.2.1");
}

TEST_F(PageHostTest, UnreachableSecretServiceExitsWith101) {
  // env changes the bus address for the host alone and then runs it in its own place, so the exit
  // status still comes from the host.
  std::vector<std::string> args = {"/usr/bin/env",
                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/zelk-bus"};
  const auto host = host_args(make_data_dir("a"));
  args.insert(args.end(), host.begin(), host.end());
  const auto result = run_failing(args);
  EXPECT_TRUE(result.exited_with(101)) << result.status;
  EXPECT_TRUE(result.out.starts_with("keychain: keychain error: ")) << result.out;
}

TEST_F(PageHostTest, StopsWithStatusZeroOnSigtermAndSigint) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    // The signal's number goes into the name, so the second round has a new folder and does not
    // depend on what the first left behind.
    Host host = start(make_data_dir("s" + std::to_string(signal)));
    // A connection left open does not hold the host up.
    const int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(host.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Shows that the host serves other connections while the idle one has sent nothing.
    host.call("get_profile");
    host.child.kill(signal);
    const int status = host.child.wait();
    ::close(idle);
    // WIFEXITED rules out death by the signal itself, which would mean that the handler was not in
    // place.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST_F(PageHostTest, UsageErrorsExitWith2) {
  const fs::path dir = make_data_dir("a");
  const fs::path empty = root_ / "empty";
  fs::create_directories(empty);
  // In order: no data folder, no page folder, a page folder without index.html, a port that is no
  // number, a port out of range, an unknown option, and an option without its value.
  const std::vector<std::vector<std::string>> kCases = {
      {ZELK_PAGEHOST_PATH, "--ui-dir", ui_.string()},
      {ZELK_PAGEHOST_PATH, "--data-dir", dir.string()},
      {ZELK_PAGEHOST_PATH, "--data-dir", dir.string(), "--ui-dir", empty.string()},
      {ZELK_PAGEHOST_PATH, "--data-dir", dir.string(), "--ui-dir", ui_.string(), "--port", "x"},
      {ZELK_PAGEHOST_PATH, "--data-dir", dir.string(), "--ui-dir", ui_.string(), "--port", "70000"},
      {ZELK_PAGEHOST_PATH, "--data-dir", dir.string(), "--ui-dir", ui_.string(), "--bogus", "1"},
      {ZELK_PAGEHOST_PATH, "--data-dir"},
  };
  for (const auto& args : kCases) {
    // Names the case by its last argument, the wrong one in most of the rows.
    SCOPED_TRACE(args.back());
    const auto result = run_failing(args);
    EXPECT_TRUE(result.exited_with(2)) << result.status;
    EXPECT_TRUE(result.out.starts_with("zelk-pagehost: ")) << result.out;
  }
  // The data folder itself was complete, so a missing database shows that the command line is
  // checked before setup runs.
  EXPECT_FALSE(fs::exists(dir / "zelk.db")) << "a usage error ran setup";
}

TEST_F(PageHostTest, UpdaterCommandsReachTheUpdaterOnlyWithAnEndpoint) {
  Host offline = start(make_data_dir("a"));
  // Without an endpoint a check succeeds and answers null, meaning no update, rather than failing.
  EXPECT_EQ(offline.call("updater:check"), json());
  struct Case {
    const char* cmd;
    const char* error;
  };
  // Each step needs the one before it: nothing can be downloaded before a check has offered it,
  // nor installed before it is downloaded.
  for (const Case& c :
       {Case{"updater:download", "updater: no update has been offered"},
        Case{"updater:install", "updater: no update has been downloaded"},
        Case{"updater:download_and_install", "updater: no update has been offered"}}) {
    SCOPED_TRACE(c.cmd);
    const json answer = offline.bridge(json{{"cmd", c.cmd}}.dump());
    EXPECT_EQ(answer.at("ok"), false);
    EXPECT_EQ(answer.at("error"), c.error);
  }
  // The relay's TLS port stands in for an update server that has no manifest.
  Host online =
      start(make_data_dir("b"), {"--update-endpoint", relay_->https_url() + "/latest.json",
                                 "--update-ca-file", test::RelayServer::ca_file().string()});
  const json answer = online.bridge(R"({"cmd":"updater:check"})");
  // A status in the error shows that the request got through TLS, with the given CA file, to a
  // server that answered. A failed connection would read differently.
  EXPECT_EQ(answer.at("ok"), false);
  EXPECT_TRUE(std::string(answer.at("error")).starts_with("update server answered with status"))
      << answer.dump();
}

// The worker in this process, on an App opened by the setup step.
TEST_F(PageHostTest, CommandsRunOneAtATimeInArrivalOrder) {
  // No process is started here. The worker is driven directly, since requests sent over separate
  // connections would have no certain order of arrival.
  auto state = setup::setup_app({.data_dir = make_data_dir("worker")});
  ASSERT_TRUE(state) << state.error();
  std::vector<std::future<commands::Answer>> answers;
  {
    // The block ends the worker before the state it works on.
    CommandWorker worker(**state);
    // The commands are queued without waiting for answers, so many are pending at once and their
    // order is put to the test.
    for (int i = 0; i < 40; ++i) {
      answers.push_back(
          worker.submit("set_nickname", json{{"nickname", "n" + std::to_string(i)}}.dump()));
    }
    // Queued last, so it must see what the fortieth change left: n39, at index 40 of the answers.
    // The unknown command is at index 41.
    answers.push_back(worker.submit("get_profile", "{}"));
    answers.push_back(worker.submit("no_such_command", "{}"));
    for (int i = 0; i < 40; ++i) {
      SCOPED_TRACE(i);
      const commands::Answer a = answers[static_cast<std::size_t>(i)].get();
      ASSERT_TRUE(a.ok) << a.text;
      EXPECT_EQ(json::parse(a.text).at("nickname"), "n" + std::to_string(i));
    }
    EXPECT_EQ(json::parse(answers[40].get().text).at("nickname"), "n39");
    const commands::Answer unknown = answers[41].get();
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.text, "command no_such_command not found");

    // Closing answers what has not started; nothing is lost or answered twice.
    std::vector<std::future<commands::Answer>> late;
    // How many of these finish before the close depends on timing, so each may come back with a
    // value or with the stopping text.
    for (int i = 0; i < 20; ++i) late.push_back(worker.submit("get_profile", "{}"));
    worker.close();
    // Submitted after the close, so it is refused whatever the timing; this makes the check for at
    // least one stopped answer below dependable.
    late.push_back(worker.submit("get_profile", "{}"));
    int stopped = 0;
    for (auto& f : late) {
      // get() returns for each future only if it was given an answer, so a command dropped by the
      // close would show here.
      const commands::Answer a = f.get();
      if (!a.ok) {
        EXPECT_EQ(a.text, "the page host is stopping");
        ++stopped;
      }
    }
    EXPECT_GE(stopped, 1);
  }
}

#ifdef ZELK_PAGEHOST_UPDATE_TESTS

// The page host installed as a self-updating program (its binary at bin/zelkora of a folder
// with the marker), updated while a send_message waits for a relay that answers slowly: the
// process ends only once the command is done, so the message the relay took is also stored.
TEST_F(PageHostTest, AnInstallEndsTheProcessOnlyAfterTheRunningCommandIsStored) {
  namespace ut = updater::test;
  const fs::path apps = root_ / "apps";
  const fs::path installed = apps / "zelkora";
  ut::make_program_folder(installed, "old");
  // Puts the real page host in the place of the fixture's program, so the process that runs from
  // this folder is the one that will be updated.
  fs::copy_file(ZELK_PAGEHOST_PATH, installed / "bin" / "zelkora",
                fs::copy_options::overwrite_existing);

  // The newer release, signed and described by scripts/sign-release, on a local HTTPS server.
  const fs::path keys = root_ / "keys";
  fs::create_directories(keys);
  const ut::SigningKey key = ut::make_signing_key(keys, "release");
  auto server = ut::HttpsTestServer::start(ut::test_certs().cert, ut::test_certs().key);
  const fs::path top = root_ / "packages" / "zelkora-0.3.0-linux-x86_64";
  ut::make_program_folder(top, "new");
  server->set("/zelkora.tar.gz", {200, ut::make_tar_gz(top), std::nullopt, ""});
  // The manifest names the package's address on the same server, so the update has to pass both
  // downloads.
  server->set("/latest.json",
              {200,
               ut::sign_release(key, top.parent_path() / "zelkora-0.3.0-linux-x86_64.tar.gz",
                                "0.3.0", server->url("/zelkora.tar.gz"), "next"),
               std::nullopt, ""});

  // Sits in front of the relay's plain HTTP port. Alice's settings point here, which is why they
  // name no CA file, while Bob talks to the relay directly and is not slowed.
  test::SlowRelay slow(relay_->http_port());
  const fs::path alice_dir = root_ / "alice" / "com.zelkora.app";
  fs::create_directories(alice_dir);
  write_file(alice_dir / "relay.json",
             json{{"url", slow.url()}, {"tokenFile", "relay-token"}}.dump());
  write_file(alice_dir / "relay-token", relay_->token(), 0600);
  std::vector<std::string> alice_args =
      host_args(alice_dir, {"--update-endpoint", server->url("/latest.json"),
                            "--update-pubkey-file", (keys / "release.pub").string(),
                            "--update-ca-file", ut::test_certs().ca.string()});
  // Runs the copy in the installed folder instead of the built one.
  alice_args[0] = (installed / "bin" / "zelkora").string();
  // The install ends this page host with _exit on the thread that serves it, as it must, while
  // the connection threads of earlier requests may have finished without the accept loop having
  // joined them yet: the thread sanitizer would count such a thread as leaked, by timing alone.
  std::string tsan_options = "report_thread_leaks=0";
  // Options from the environment are kept, with the test's own added after them.
  if (const char* given = std::getenv("TSAN_OPTIONS"); given != nullptr && *given != '\0')
    tsan_options = std::string(given) + ":" + tsan_options;
  // Spawned by hand, because start() has no way to pass an environment. The line is read and the
  // port taken as there.
  Host alice{test::ChildProcess::spawn(alice_args, {"TSAN_OPTIONS=" + tsan_options}), 0};
  const std::string line = alice.child.read_line().value_or("<no output>");
  const std::string lead = "listening on http://127.0.0.1:";
  ASSERT_TRUE(line.starts_with(lead)) << line;
  alice.port = static_cast<std::uint16_t>(std::stoi(line.substr(lead.size())));
  Host bob = start(make_data_dir("bob"));

  alice.call("create_identity", {{"nickname", "alice"}});
  bob.call("create_identity", {{"nickname", "bob"}});
  const std::string link = alice.call("create_invite", {{"label", "bob"}}).value("link", "");
  const json conversation = bob.call("redeem_invite", {{"link", link}, {"label", "alice"}});
  ASSERT_TRUE(conversation.is_string());
  const std::string id = conversation.get<std::string>();
  ASSERT_TRUE(test::eventually([&] {
    alice.call("poll");
    return !alice.call("list_conversations").empty();
  }));
  EXPECT_EQ(alice.call("updater:check").value("version", ""), "0.3.0");

  // The message is posted; the relay holds its answer while the update is installed.
  slow.slow_down(std::chrono::milliseconds(3000));
  // Earlier steps may have posted to an inbox already, so the wait below looks for a rise above
  // this count.
  const int posts_before = slow.requests("POST /inbox/");
  // Runs on a thread of its own, since http blocks until the connection closes. Its reply is not
  // checked, as the process may end before sending it.
  auto sending = std::async(std::launch::async, [&] {
    return http(alice.port, {.method = "POST",
                             .target = "/__bridge",
                             .body = json{{"cmd", "send_message"},
                                          {"args", {{"id", id}, {"text", "sent while updating"}}}}
                                         .dump()});
  });
  // Once the relay has the post, the command is certainly under way, and the install can be asked
  // for in the middle of it.
  ASSERT_TRUE(test::eventually([&] { return slow.requests("POST /inbox/") > posts_before; }));
  const Reply install = http(alice.port, {.method = "POST",
                                          .target = "/__bridge",
                                          .body = R"({"cmd":"updater:download_and_install"})"});
  // Status 0 is what http returns when the connection closes without a reply head.
  EXPECT_EQ(install.status, 0) << "an install that succeeds never answers: " << install.body;
  const int status = alice.child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  sending.wait();
  // Takes the delay away again, because the host started below uses the same slow relay.
  slow.slow_down(std::chrono::milliseconds(0));
  // Waits for the new program to have been started from the replaced folder; it comes up on its
  // own after the old process has ended, hence the repeated look.
  ASSERT_TRUE(test::eventually([&] {
    return fs::exists(installed / "started-by") &&
           ut::read_file(installed / "started-by") == "new\n";
  }));

  // The sender's stored conversation holds the message the peer receives.
  Host again = start(alice_dir);
  // `again` is the built page host opened on the same data folder. It can show the message only if
  // the ended process had stored it.
  bool stored = false;
  for (const json& m : again.call("get_messages", {{"id", id}}))
    stored = stored ||
             (m.value("text", "") == "sent while updating" && m.value("direction", "") == "out");
  EXPECT_TRUE(stored) << again.call("get_messages", {{"id", id}}).dump();
  // The other half: the relay kept the message, so Bob gets it although the sender's process was
  // replaced meanwhile.
  EXPECT_TRUE(test::eventually([&] {
    bob.call("poll");
    for (const json& m : bob.call("get_messages", {{"id", id}}))
      if (m.value("text", "") == "sent while updating") return true;
    return false;
  }));
}

#endif  // ZELK_PAGEHOST_UPDATE_TESTS

}  // namespace
}  // namespace zelk::pagehost
