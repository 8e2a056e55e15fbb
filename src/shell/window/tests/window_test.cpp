// The real program under Xvfb: zelkora-testbed (the program with its test build's control
// channel) with a temporary data folder, the real Secret Service of scripts/with-test-env and
// the project's relay on loopback with TLS. The page is the embedded one; the tests drive it
// by running scripts in it and by clicking, as a user would, through the real bridge.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "testbed_process.h"
#include "testing/keyring_entry.h"
#include "testing/slow_relay.h"
#ifdef ZELK_WINDOW_UPDATE_TESTS
#include "https_test_server.h"
#include "update_fixture.h"
#endif
#include "updater/updater.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A relay that takes connections and never says a word: every request waits for the HTTP
// client's stall time-out.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        accepted_.push_back(c);
        ++connections_;
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : accepted_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::vector<int> accepted_;  // the accepting thread only, then the destructor
  std::thread thread_;
};

void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Script snippets run in the page.
std::string post(const std::string& message) {
  return "return await window.webkit.messageHandlers.zelk.postMessage(" + message + ");";
}
std::string post_failure(const std::string& message) {
  return "try { await window.webkit.messageHandlers.zelk.postMessage(" + message +
         "); return 'answered'; } catch (e) { return [e instanceof Error, e.message]; }";
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "cache");
    install_link_handler();
  }

  fs::path data_dir() const { return root_ / "data" / "com.zelkora.app"; }

  // relay.json and its token in the data folder, for `url` (the TLS relay by default).
  void configure_relay(const std::string& url, bool with_ca = true) {
    fs::create_directories(data_dir());
    fs::permissions(data_dir(), fs::perms::owner_all);
    json settings{{"url", url}, {"tokenFile", "relay-token"}};
    if (with_ca) settings["caFile"] = RelayServer::ca_file().string();
    write_file(data_dir() / "relay.json", settings.dump(), 0644);
    write_file(data_dir() / "relay-token", std::string(kRelayTestToken) + "\n", 0600);
  }

  void start_relay() {
    relay_ = RelayServer::start();
    configure_relay(relay_->https_url());
  }

  // The system's default handler for web, mail and telephone links, as GIO finds it through
  // the XDG folders: a script that notes every URL it is given.
  void install_link_handler() {
    const fs::path script = root_ / "open-link";
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_file().string() + "'\n",
               0755);
    fs::create_directories(root_ / "data" / "applications");
    write_file(
        root_ / "data" / "applications" / "zelk-test-opener.desktop",
        "[Desktop Entry]\nType=Application\nName=Test link handler\nExec=" + script.string() +
            " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;"
            "x-scheme-handler/mailto;x-scheme-handler/tel;\n",
        0644);
    write_file(root_ / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=zelk-test-opener.desktop\n"
               "x-scheme-handler/http=zelk-test-opener.desktop\n"
               "x-scheme-handler/mailto=zelk-test-opener.desktop\n"
               "x-scheme-handler/tel=zelk-test-opener.desktop\n",
               0644);
  }
  fs::path opened_file() const { return root_ / "opened-links.txt"; }

  std::unique_ptr<Testbed> launch(std::vector<std::string> env = {},
                                  std::vector<std::string> unset = {}) {
    env.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());
    const fs::path err = root_ / ("stderr-" + std::to_string(launched_++) + ".txt");
    return std::make_unique<Testbed>(Testbed::Options{.program = ZELK_TESTBED,
                                                      .env = std::move(env),
                                                      .unset = std::move(unset),
                                                      .stderr_file = err});
  }

  // Started and showing the page.
  std::unique_ptr<Testbed> launch_rendered() {
    auto testbed = launch();
    if (!testbed->wait_event("rendered"))
      ADD_FAILURE() << "the page never rendered; standard error:\n" << testbed->stderr_text();
    testbed->forget_events();  // the page's own load
    return testbed;
  }

  KeyringEntry keyring_;  // the program's one entry, held (and emptied) for the test
  TempDir root_;
  std::unique_ptr<RelayServer> relay_;
  int launched_ = 0;
};

TEST_F(WindowTest, TheWindowAppearsWithItsTitleAndSize) {
  start_relay();
  auto app = launch_rendered();
  const json state = app->value("state");
  EXPECT_EQ(state["title"], "Zelkora");
  EXPECT_EQ(state["width"], 1040);
  EXPECT_EQ(state["height"], 680);
  EXPECT_EQ(state["visible"], true);
  EXPECT_EQ(state["uri"], "zelk://app/index.html");

  // Kept with the build as the run's artifact.
  fs::create_directories(ZELK_ARTIFACTS_DIR);
  const fs::path shot = fs::path(ZELK_ARTIFACTS_DIR) / "window-main.png";
  // The first frame with content can reach the snapshot a little after the page reports it, on
  // a busy machine: shots are taken until one shows the painted page.
  json picture;
  eventually([&] {
    picture = app->value("screenshot", {{"path", shot.string()}});
    return picture["colours"].get<int>() > 3;
  });
  EXPECT_EQ(picture["width"], 1040);
  EXPECT_EQ(picture["height"], 680);
  EXPECT_GT(picture["colours"].get<int>(), 3) << "the page is painted, not a blank window";
  EXPECT_GT(fs::file_size(shot), 1000u);

  // The same reads through the page's bridge.
  EXPECT_EQ(app->eval(post(R"({cmd: "window:title"})")), "Zelkora");
  EXPECT_EQ(app->eval(post(R"({cmd: "window:inner_size"})")),
            (json{{"height", 680}, {"width", 1040}}));
  EXPECT_EQ(app->eval(post(R"({cmd: "window:scale_factor"})")), 1);

  // Smaller than the minimum stops at the minimum; larger has no limit.
  EXPECT_EQ(app->value("resize", {{"width", 700}, {"height", 400}}),
            (json{{"width", 900}, {"height", 560}}));
  EXPECT_EQ(app->value("resize", {{"width", 1600}, {"height", 1000}}),
            (json{{"width", 1600}, {"height", 1000}}));
}

TEST_F(WindowTest, CommandsMakeTheRoundTripThroughTheRealBridge) {
  start_relay();
  auto app = launch_rendered();
  // A first run: a fresh account, not set up.
  EXPECT_EQ(app->eval(post(R"({cmd: "get_profile"})")), (json{{"nickname", ""}, {"ready", false}}));
  const json created = app->eval(post(R"({cmd: "create_identity", args: {nickname: "Ada"}})"));
  EXPECT_EQ(created["nickname"], "Ada");
  EXPECT_EQ(created["ready"], true);
  EXPECT_EQ(app->eval(post(R"({cmd: "get_profile"})"))["nickname"], "Ada");
  EXPECT_EQ(app->eval(post(R"({cmd: "list_conversations"})")), json::array());
  EXPECT_EQ(app->eval(post(R"({cmd: "app:version"})")), "0.2.1");

  // Failures reject the promise with an Error carrying the text.
  const json bad_args = app->eval(post_failure(R"({cmd: "set_nickname", args: {nickname: 5}})"));
  ASSERT_TRUE(bad_args.is_array()) << bad_args;
  EXPECT_EQ(bad_args[0], true);
  EXPECT_NE(bad_args[1].get<std::string>().find("nickname"), std::string::npos) << bad_args;
  EXPECT_EQ(app->eval(post_failure(R"({cmd: "no_such_command"})")),
            (json{true, "command no_such_command not found"}));
  EXPECT_EQ(app->eval(post_failure(R"("get_profile")")), (json{true, "invalid command request"}));
  EXPECT_EQ(app->eval(post_failure(R"({cmd: 7})")), (json{true, "invalid command request"}));
}

TEST_F(WindowTest, ABuiltinCommandOutsideTheGrantIsRefused) {
  start_relay();
  auto app = launch_rendered();
  for (const char* name : {"process:relaunch", "process:exit", "window:set_title",
                           "window:set_size", "window:close"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(app->eval(post_failure(std::string("{cmd: \"") + name +
                                     "\", args: {title: \"x\", width: 1, height: 1}}")),
              (json{true, std::string("command ") + name + " not allowed"}));
  }
  const json state = app->value("state");
  EXPECT_EQ(state["title"], "Zelkora");
  EXPECT_EQ(state["width"], 1040);
  EXPECT_TRUE(app->running());
}

TEST_F(WindowTest, TheUpdaterCommandsReachTheUpdater) {
  start_relay();
  auto app = launch_rendered();
  EXPECT_EQ(app->eval(post_failure(R"({cmd: "updater:download"})")),
            (json{true, "updater: no update has been offered"}));
  EXPECT_EQ(app->eval(post_failure(R"({cmd: "updater:download_and_install"})")),
            (json{true, "updater: no update has been offered"}));
  EXPECT_EQ(app->eval(post_failure(R"({cmd: "updater:install"})")),
            (json{true, "updater: no update has been downloaded"}));
  // The release endpoint of this build is out of reach here: the check fails with the
  // updater's own text, on the updater's thread, and the window answers meanwhile.
  app->eval(R"js(
    window.check = window.webkit.messageHandlers.zelk.postMessage({cmd: "updater:check"})
        .then((offer) => ["offer", offer], (e) => ["failed", e.message]);
    return null;)js");
  EXPECT_TRUE(app->call("ping").value("ok", false));
  const json checked = app->eval("return await window.check;");
  ASSERT_TRUE(checked.is_array()) << checked;
  if (checked[0] == "failed") {
    EXPECT_FALSE(checked[1].get<std::string>().starts_with("command ")) << checked;
  }
}

TEST_F(WindowTest, NavigationToAnotherOriginIsRefused) {
  start_relay();
  auto app = launch_rendered();
  app->eval("window.stayedHere = 'yes'; return null;");
  // Navigations the window is asked about.
  for (const char* target : {"https://example.com/", "http://localhost:1420/",
                             "zelk://other/index.html", "zelk://app.example.com/index.html"}) {
    SCOPED_TRACE(target);
    app->eval(std::string("location.href = '") + target + "'; return null;");
    const auto decided = app->wait_event("navigation");
    ASSERT_TRUE(decided);
    EXPECT_EQ((*decided)["verdict"], "refuse");
    EXPECT_EQ(app->eval("return window.stayedHere;"), "yes");
    EXPECT_EQ(app->value("state")["uri"], "zelk://app/index.html");
  }
  // Local files the web view refuses by itself, before asking. A refused navigation after each
  // shows that it has been dealt with; nothing was loaded meanwhile.
  for (const char* target : {"file:///etc/passwd", "about:blank"}) {
    SCOPED_TRACE(target);
    app->eval(std::string("location.href = '") + target + "'; return null;");
    app->eval("location.href = 'https://example.com/after'; return null;");
    ASSERT_TRUE(app->wait_event("navigation"));
    EXPECT_FALSE(app->wait_event("load", std::chrono::seconds(0)));
    EXPECT_EQ(app->eval("return window.stayedHere;"), "yes");
    EXPECT_EQ(app->value("state")["uri"], "zelk://app/index.html");
  }
  // A link the page makes to itself still works.
  app->eval("location.href = 'zelk://app/index.html#again'; return null;");
  EXPECT_EQ(app->value("state")["uri"], "zelk://app/index.html#again");
}

TEST_F(WindowTest, LinksForAnotherWindowGoToTheSystemsHandler) {
  start_relay();
  auto app = launch_rendered();
  // Two links over the page, clicked as a user would.
  app->eval(R"js(
    for (const [href, blank, left] of [["https://example.org/opened-in-browser", true, 0],
                                       ["mailto:someone@example.org", false, 300]]) {
      const a = document.createElement("a");
      a.href = href;
      if (blank) a.target = "_blank";
      a.textContent = href;
      a.style.cssText = `position:fixed;left:${left}px;top:0;width:200px;height:100px;` +
                        "display:block;z-index:99999;background:#fff";
      document.body.append(a);
    }
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return null;)js");
  app->value("click", {{"x", 50}, {"y", 50}});
  EXPECT_EQ((*app->wait_event("navigation"))["verdict"], "open-externally");
  app->value("click", {{"x", 350}, {"y", 50}, {"ctrl", true}});
  EXPECT_EQ((*app->wait_event("navigation"))["verdict"], "open-externally");
  // The built-in command, within the scope and outside it.
  EXPECT_EQ(app->eval(post(R"({cmd: "opener:open_url", args: {url: "tel:+15550100"}})")), nullptr);
  EXPECT_EQ(
      app->eval(post_failure(R"({cmd: "opener:open_url", args: {url: "file:///etc/passwd"}})")),
      (json{true, "the link opener may not open this URL"}));
  EXPECT_EQ(app->eval(post_failure(R"({cmd: "opener:open_url", args: {}})")),
            (json{true, "invalid arguments: missing field `url` at line 1 column 2"}));

  ASSERT_TRUE(
      eventually([&] { return read_file(opened_file()).find("tel:") != std::string::npos; }));
  EXPECT_EQ(read_file(opened_file()),
            "https://example.org/opened-in-browser\nmailto:someone@example.org\ntel:+15550100\n");
  EXPECT_EQ(app->value("state")["uri"], "zelk://app/index.html");
}

TEST_F(WindowTest, TheWindowStaysResponsiveWhileACommandWaitsForARelayThatDoesNotAnswer) {
  SilentServer silent;
  configure_relay(silent.url(), /*with_ca=*/false);
  auto app = launch_rendered();
  app->eval(R"js(
    window.order = [];
    const zelk = window.webkit.messageHandlers.zelk;
    window.pollDone = zelk.postMessage({cmd: "poll"}).then(() => order.push("poll"),
                                                          () => order.push("poll failed"));
    return null;)js");
  ASSERT_TRUE(eventually([&] { return silent.connections() > 0; }));

  // The poll is inside its relay request: the main loop still answers, the page still gets
  // frames, and the shell's own commands are answered at once.
  EXPECT_TRUE(app->call("ping").value("ok", false));
  EXPECT_EQ(app->eval("await new Promise((r) => requestAnimationFrame(r)); return order;"),
            json::array());
  EXPECT_EQ(app->eval(post(R"({cmd: "app:version"})")), "0.2.1");
  EXPECT_EQ(app->value("resize", {{"width", 1100}, {"height", 700}}),
            (json{{"width", 1100}, {"height", 700}}));
  const json shot = app->value("screenshot", {{"path", (root_ / "waiting.png").string()}});
  EXPECT_EQ(shot["width"], 1100);
  EXPECT_EQ(app->eval("return order;"), json::array()) << "the poll is still waiting";

  // A page command made meanwhile waits for the poll: one at a time, in arrival order.
  EXPECT_EQ(app->eval(R"js(
    const profile = window.webkit.messageHandlers.zelk.postMessage({cmd: "get_profile"})
        .then(() => order.push("get_profile"));
    await Promise.all([window.pollDone, profile]);
    return order;)js"),
            (json{"poll", "get_profile"}));
}

TEST_F(WindowTest, ClosingTheWindowEndsTheProcessWithStatusZero) {
  start_relay();
  auto app = launch_rendered();
  EXPECT_EQ(app->eval(post(R"({cmd: "get_profile"})"))["ready"], false);
  app->value("close");
  EXPECT_EQ(app->wait_exit(), 0);
  EXPECT_EQ(app->stderr_text().find("error"), std::string::npos) << app->stderr_text();
}

TEST_F(WindowTest, ASetupFailureIsShownInADialogThenEndsWithStatus101) {
  start_relay();
  auto first = launch_rendered();
  // A second copy: the first holds the store.
  auto second = launch();
  const auto dialog = second->wait_event("dialog");
  ASSERT_TRUE(dialog) << second->stderr_text();
  const std::string text = (*dialog)["text"];
  EXPECT_TRUE(
      text.starts_with("failed to set up Zelkora: setup hook failed: store: store backend "
                       "error: "))
      << text;
  EXPECT_EQ(second->stderr_text(), text + "\n") << "the same text, on the standard error stream";
  EXPECT_TRUE(second->running()) << "the dialog waits for the user";
  second->value("dismiss");
  EXPECT_EQ(second->wait_exit(), 101);
  // The running copy is not affected.
  EXPECT_EQ(first->eval(post(R"({cmd: "get_profile"})"))["ready"], false);

  // Missing relay settings name their file.
  first->value("close");
  ASSERT_EQ(first->wait_exit(), 0);
  fs::remove(data_dir() / "relay.json");
  auto third = launch();
  const auto missing = third->wait_event("dialog");
  ASSERT_TRUE(missing);
  EXPECT_TRUE((*missing)["text"].get<std::string>().starts_with(
      "failed to set up Zelkora: setup hook failed: relay: "));
  EXPECT_NE((*missing)["text"].get<std::string>().find("relay.json"), std::string::npos);
  third->value("dismiss");
  EXPECT_EQ(third->wait_exit(), 101);
}

#ifdef ZELK_WINDOW_UPDATE_TESTS
// The program installed as a self-updating one (the test build at bin/zelkora of a folder with
// the marker), updated while create_invite waits for a relay that answers slowly: the process
// ends only once the command is done, so the invite the relay holds is also stored.
TEST_F(WindowTest, AnInstallEndsTheProcessOnlyAfterTheRunningCommandIsStored) {
  namespace ut = updater::test;
  relay_ = RelayServer::start();
  SlowRelay slow(relay_->http_port());
  configure_relay(slow.url(), /*with_ca=*/false);

  const fs::path installed = root_ / "apps" / "zelkora";
  ut::make_program_folder(installed, "old");
  fs::copy_file(ZELK_TESTBED, installed / "bin" / "zelkora", fs::copy_options::overwrite_existing);
  const fs::path keys = root_ / "keys";
  fs::create_directories(keys);
  const ut::SigningKey key = ut::make_signing_key(keys, "release");
  auto server = ut::HttpsTestServer::start(ut::test_certs().cert, ut::test_certs().key);
  const fs::path top = root_ / "packages" / "zelkora-0.3.0-linux-x86_64";
  ut::make_program_folder(top, "new");
  server->set("/zelkora.tar.gz", {200, ut::make_tar_gz(top), std::nullopt, ""});
  server->set("/latest.json",
              {200,
               ut::sign_release(key, top.parent_path() / "zelkora-0.3.0-linux-x86_64.tar.gz",
                                "0.3.0", server->url("/zelkora.tar.gz"), "next"),
               std::nullopt, ""});

  const fs::path err = root_ / "stderr-installed.txt";
  auto app = std::make_unique<Testbed>(
      Testbed::Options{.program = installed / "bin" / "zelkora",
                       .env = {"XDG_DATA_HOME=" + (root_ / "data").string(),
                               "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                               "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                               "ZELK_TESTBED_UPDATE_ENDPOINT=" + server->url("/latest.json"),
                               "ZELK_TESTBED_UPDATE_KEY_FILE=" + (keys / "release.pub").string(),
                               "ZELK_TESTBED_UPDATE_CA_FILE=" + ut::test_certs().ca.string()},
                       .unset = {},
                       .stderr_file = err});
  ASSERT_TRUE(app->wait_event("rendered")) << app->stderr_text();
  EXPECT_EQ(app->eval(post(R"({cmd: "create_identity", args: {nickname: "alice"}})"))["ready"],
            true);
  EXPECT_EQ(app->eval(post(R"({cmd: "updater:check"})"))["version"], "0.3.0");

  // The invite's blob is put; the relay holds its answer while the update is installed.
  slow.slow_down(3000ms);
  app->eval(R"js(
    const zelk = window.webkit.messageHandlers.zelk;
    window.inviting = zelk.postMessage({cmd: "create_invite", args: {label: "bob"}});
    return null;)js");
  ASSERT_TRUE(eventually([&] { return slow.requests("PUT /bootstrap/") > 0; }));
  app->eval(R"js(
    window.webkit.messageHandlers.zelk.postMessage({cmd: "updater:download_and_install"});
    return null;)js");
  EXPECT_EQ(app->wait_exit(), 0) << app->stderr_text();
  slow.slow_down(0ms);
  ASSERT_TRUE(eventually([&] { return read_file(installed / "started-by") == "new\n"; }));

  // The stored invite is there at the next start.
  auto again = launch_rendered();
  const json invites = again->eval(post(R"({cmd: "list_invites"})"));
  ASSERT_TRUE(invites.is_array()) << invites;
  ASSERT_EQ(invites.size(), 1u) << invites;
  EXPECT_EQ(invites[0]["label"], "bob") << invites;
}
#endif  // ZELK_WINDOW_UPDATE_TESTS

// What the updater runs on a newly unpacked program before it swaps it in: the program only
// shows that it loads, without a display and without touching its data folder.
TEST_F(WindowTest, TheStartCheckExitsZeroAndDoesNothingElse) {
  const ProcessResult r =
      run_process({ZELK_PROGRAM, std::string(updater::kStartCheckArgument)},
                  {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_DATA_HOME=" + (root_ / "data").string()});
  EXPECT_TRUE(r.exited_with(0)) << r.status;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(data_dir()));
  EXPECT_FALSE(KeyringEntry::lookup().has_value());
}

TEST_F(WindowTest, WithoutADisplayTheProgramEndsBeforeSetupWithStatus101) {
  auto app = launch({"DISPLAY="}, {"WAYLAND_DISPLAY"});
  EXPECT_EQ(app->wait_exit(), 101);
  EXPECT_EQ(app->stderr_text(), "error while running Zelkora: cannot open the display\n");
  EXPECT_FALSE(fs::exists(data_dir())) << "setup never ran";
  EXPECT_FALSE(KeyringEntry::lookup().has_value());
}

}  // namespace
}  // namespace zelk::test
