// The setup step against real parts: a temporary data folder, the real Secret Service of the
// test session, real SQLite files. The only fake is a credential store that refuses, which a
// real keyring cannot be made to do on demand beyond an unreachable bus (tested too).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "setup/setup.h"
#include "store/db_key.h"
#include "store/record_codecs.h"
#include "store/store.h"
#include "support/memory_credential_store.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "testing/keyring_entry.h"

namespace zelk::setup {
namespace {

namespace fs = std::filesystem;

// 64 lowercase hex digits, the one form read_token accepts. The malformed tokens further down each
// differ from it in one way or are too short.
constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kGoodSettings =
    R"({"url": "https://relay.example.org:8443", "tokenFile": "relay-token"})";

// The failure of the data folder has none of these prefixes, so its tests expect a count of 0 and
// the others expect 1.
const std::vector<std::string_view> kPrefixes = {"relay: ", "keychain: ", "store: ", "app: "};

int count_prefixes(std::string_view text) {
  int n = 0;
  for (std::string_view p : kPrefixes) n += text.starts_with(p) ? 1 : 0;
  return n;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file type from the mode and keeps the permission, set-id and sticky bits, so the
  // result compares directly with a value such as 0700.
  return st.st_mode & 07777;
}

void write_file(const fs::path& path, std::string_view content, mode_t mode = 0600) {
  {
    // The inner block closes the stream, so the content is written out before the mode changes.
    // The mode is set by chmod because the umask would take bits away from one given at creation,
    // and the tests for exposed tokens need exact bits.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

commands::Answer call(commands::SharedState& state, std::string_view name,
                      std::string_view args = "{}") {
  // Starts as a failure, so a command that has not answered by the time dispatch_command returns
  // is seen as failed. The callback writes to this local variable and must not run after the
  // return.
  commands::Answer answer{false, "no answer"};
  const bool handled = commands::dispatch_command(
      name, args, [&](commands::Answer a) { answer = std::move(a); }, state);
  EXPECT_TRUE(handled) << name;
  return answer;
}

// Lists the keys of the blobs table through plain SQLite, past the store's own code. Call it with
// the state dropped, since a running app keeps the database locked.
std::vector<std::string> rows(const fs::path& db) {
  sqlite3* handle = nullptr;
  std::vector<std::string> keys;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(handle, "SELECT key FROM blobs ORDER BY key", -1, &stmt, nullptr),
            SQLITE_OK);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
    // Built with an explicit length because a key holds a zero byte between its prefix and its id.
    // The zero is then shown as '/', which gives "account/meta".
    std::string key(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    std::replace(key.begin(), key.end(), '\0', '/');
    keys.push_back(key);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return keys;
}

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Gives each test its own temporary root and works on the program's real keyring entry. Tests that
// check for side effects first look that the entry is absent, or look it up after a failure to see
// that none was made.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two levels above the data folder are missing as well, so creating it has to make three
    // folders.
    data_dir_ = root_ / "share" / "deeper" / "com.zelkora.app";
    ::unsetenv("SSL_CERT_FILE");
  }

  // A data folder with good settings and a private token file.
  void prepare(std::string_view settings = kGoodSettings) {
    // A failed ASSERT in a helper leaves only the helper; the test itself goes on.
    ASSERT_TRUE(create_data_dir(data_dir_));
    write_file(data_dir_ / "relay.json", settings, 0644);
    // The newline is there on purpose: it is what an editor leaves behind, and read_token has to
    // trim it. The settings file may be readable by others (0644), the token file may not.
    write_file(data_dir_ / "relay-token", std::string(kToken) + "\n", 0600);
  }

  std::expected<std::unique_ptr<commands::SharedState>, std::string> run(
      store::CredentialStore* credentials = nullptr) {
    // Only the database key's entry can be replaced here; the entry of the restore generation
    // stays the system's.
    return setup_app(SetupOptions{.data_dir = data_dir_, .credentials = credentials});
  }

  test::TempDir root_;
  fs::path data_dir_;
  test::KeyringEntry entry_;
};

TEST_F(SetupTest, FirstRunCreatesFolderEntryAndRecordsAndASecondRunCreatesNothing) {
  // Only the settings exist beforehand; the folder is made by the test here for them.
  prepare();
  ASSERT_FALSE(test::KeyringEntry::lookup().has_value());
  const fs::path db = data_dir_ / kDatabaseFileName;
  ASSERT_FALSE(fs::exists(db));

  {
    // The block drops the state at its end. That frees the database for rows() and read_meta()
    // below and for the second run.
    auto state = run();
    ASSERT_TRUE(state) << state.error();
    const auto profile = call(**state, "get_profile");
    ASSERT_TRUE(profile.ok) << profile.text;
    const auto json = nlohmann::json::parse(profile.text);
    // A first run has an account record but no identity yet, so the profile is not ready and its
    // nickname is empty.
    EXPECT_EQ(json.at("ready"), false);
    EXPECT_EQ(json.at("nickname"), "");
  }
  const auto key_text = test::KeyringEntry::lookup();
  ASSERT_TRUE(key_text.has_value());
  ASSERT_EQ(key_text->size(), 44u);
  ASSERT_TRUE(fs::is_regular_file(db));
  // All three records come from setup itself; get_profile, the one command called so far, adds
  // none.
  EXPECT_EQ(rows(db),
            (std::vector<std::string>{"account/generation", "account/meta", "account/self"}));
  const auto files = files_in(data_dir_);

  // Opens the store with the key taken from the keyring text, which also proves that this entry is
  // the key the database was made with. The store is closed again on return, so the next run can
  // open it.
  auto read_meta = [&] {
    auto key = store::decode_db_key(*key_text);
    EXPECT_TRUE(key.has_value());
    auto opened = store::store_open(db, *key);
    EXPECT_TRUE(opened);
    auto meta = store::get_blob(*opened, store::kAccountPrefix, store::kAccountMetaId);
    EXPECT_TRUE(meta && meta->has_value());
    return std::string(meta->value().begin(), meta->value().end());
  };
  const std::string meta_before = read_meta();

  {
    auto state = run();
    ASSERT_TRUE(state) << state.error();
  }
  // A second run must find everything and replace nothing: same key, same record names, same
  // files, same meta record. The content of account/generation is not compared, because setup_app
  // advances the generation at each start.
  EXPECT_EQ(test::KeyringEntry::lookup(), key_text);
  EXPECT_EQ(rows(db),
            (std::vector<std::string>{"account/generation", "account/meta", "account/self"}));
  EXPECT_EQ(files_in(data_dir_), files);
  EXPECT_EQ(read_meta(), meta_before);
}

TEST_F(SetupTest, MakesTheMissingFoldersPrivate) {
  ASSERT_FALSE(fs::exists(root_ / "share"));
  // The folder comes first: with no settings yet, setup fails after making it.
  auto state = run();
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().starts_with("relay: ")) << state.error();
  ASSERT_TRUE(fs::is_directory(data_dir_));
  // Checks the parents too: a mode applied to the last folder only would leave the upper two with
  // the default one.
  for (const fs::path& p : {root_ / "share", root_ / "share" / "deeper", data_dir_}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(mode_of(p), 0700u);
  }
  // An existing folder is used as it is.
  ASSERT_EQ(::chmod(data_dir_.c_str(), 0750), 0);
  EXPECT_TRUE(create_data_dir(data_dir_));
  EXPECT_EQ(mode_of(data_dir_), 0750u);
}

TEST_F(SetupTest, FolderPathTakenByAFileFailsWithTheSystemTextAlone) {
  // The file stands once in the place of the data folder and once in that of its parent. Both give
  // the same text, which names the whole data folder and not the part that failed.
  for (const fs::path& taken : {data_dir_, data_dir_.parent_path()}) {
    SCOPED_TRACE(taken.string());
    // Clears what the round before left, since its file would block create_directories.
    fs::remove_all(root_ / "share");
    fs::create_directories(taken.parent_path());
    write_file(taken, "not a folder");
    auto state = run();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(),
              "cannot create the data folder " + data_dir_.string() + ": Not a directory");
    EXPECT_EQ(count_prefixes(state.error()), 0);
    // The folder step failed, so the key step must not have been reached.
    EXPECT_FALSE(test::KeyringEntry::lookup().has_value());
  }
}

// One broken set of files and the exact failure it must cause. The expected text is put together
// from a lead chosen by `file`, the full path and `reason`.
struct SettingsCase {
  std::string_view name;
  std::function<void(const fs::path& dir)> prepare;
  std::string_view file;  // the file the text must name
  std::string reason;     // what follows the file's name
};

std::vector<SettingsCase> settings_cases() {
  // Writes a good token next to the settings under test, so that only the settings can be at
  // fault. The returned function holds its text by value because it runs after settings_cases has
  // returned.
  auto settings = [](std::string text) {
    return [text](const fs::path& dir) {
      write_file(dir / "relay.json", text, 0644);
      write_file(dir / "relay-token", kToken, 0600);
    };
  };
  // The reverse: good settings, with the token file's content or mode under test.
  auto token = [](std::string content, mode_t mode) {
    return [content, mode](const fs::path& dir) {
      write_file(dir / "relay.json", kGoodSettings, 0644);
      write_file(dir / "relay-token", content, mode);
    };
  };
  const std::string good_token(kToken);
  const std::string url_reason =
      " is malformed: \"url\" must be https://host or https://host:port (http:// only for this "
      "machine)";
  // The columns count the characters read when the fault shows. `{"url": ` ends after 8; with 8443
  // behind it the number ends at 12; a second "url" key ends at 34. A missing field shows only at
  // the closing brace, at column 28 without the url and 36 without tokenFile.
  std::vector<SettingsCase> cases = {
      {"settings missing", [](const fs::path&) {}, "relay.json",
       " is missing; it must hold {\"url\": \"https://host:port\", \"tokenFile\": "
       "\"relay-token\"} (and optionally \"caFile\": \"relay-ca.pem\")"},
      {"not JSON", settings("{\"url\": "), "relay.json",
       " is malformed: syntax error while parsing value - unexpected end of input; expected "
       "'[', '{', or a literal at line 1 column 8"},
      {"an array", settings(R"(["https://relay.example.org", "relay-token"])"), "relay.json",
       " is malformed: invalid type: sequence, expected struct relay settings at line 1 column 1"},
      {"url missing", settings(R"({"tokenFile": "relay-token"})"), "relay.json",
       " is malformed: missing field `url` at line 1 column 28"},
      {"url not a string", settings(R"({"url": 8443, "tokenFile": "relay-token"})"), "relay.json",
       " is malformed: invalid type: integer `8443`, expected a string at line 1 column 12"},
      {"url twice",
       settings(R"({"url": "https://a.example", "url": "https://b.example", "tokenFile": "t"})"),
       "relay.json", " is malformed: duplicate field `url` at line 1 column 34"},
      {"tokenFile missing", settings(R"({"url": "https://relay.example.org"})"), "relay.json",
       " is malformed: missing field `tokenFile` at line 1 column 36"},
      {"tokenFile empty", settings(R"({"url": "https://relay.example.org", "tokenFile": ""})"),
       "relay.json", " is malformed: \"tokenFile\" is empty"},
      {"caFile empty",
       settings(
           R"({"url": "https://relay.example.org", "tokenFile": "relay-token", "caFile": ""})"),
       "relay.json", " is malformed: \"caFile\" is empty"},
      {"token file missing",
       settings(R"({"url": "https://relay.example.org", "tokenFile": "gone"})"), "gone",
       " is missing"},
      {"token file readable by the group", token(good_token, 0640), "relay-token",
       " can be read by other users; let only its owner read it (chmod 600)"},
      {"token file readable by others", token(good_token, 0604), "relay-token",
       " can be read by other users; let only its owner read it (chmod 600)"},
      {"token file a folder",
       [](const fs::path& dir) {
         write_file(dir / "relay.json", kGoodSettings, 0644);
         // The folder gets mode 0700 below, so its mode bits give no reason to refuse it and the
         // failure must come from its not being a file.
         fs::create_directory(dir / "relay-token");
         ::chmod((dir / "relay-token").c_str(), 0700);
       },
       "relay-token", " is not a regular file"},
      {"CA file missing",
       settings(
           R"({"url": "https://relay.example.org", "tokenFile": "relay-token", "caFile": "ca.pem"})"),
       "ca.pem", ": No such file or directory"},
  };
  // In order: empty, too short, uppercase digits, a space in the middle, which trimming does not
  // remove, one digit too many (65), and 64 characters of which the first is no hex digit.
  for (std::string_view bad :
       {"", "0123", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF",
        "0123456789abcdef0123456789abcdef 0123456789abcdef0123456789abcdef",
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0",
        "g123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}) {
    cases.push_back({"token malformed", token(std::string(bad), 0600), "relay-token",
                     " does not hold an access token of 64 lowercase hex digits"});
  }
  for (std::string_view url :
       {"relay.example.org", "ftp://relay.example.org", "http://relay.example.org",
        "http://127.example.org:8080", "http://localhost.example.org", "https://",
        "https://user@relay.example.org", "https://relay.example.org/path",
        "https://relay.example.org?x=1", "https://relay.example.org#x", "https://relay example",
        "https://relay.example.org:", "https://relay.example.org:0",
        "https://relay.example.org:65536", "https://relay.example.org:12a", "https://[::1",
        "https://[zz]:1", "HTTPS://relay.example.org"}) {
    cases.push_back(
        {"bad url",
         settings("{\"url\": \"" + std::string(url) + "\", \"tokenFile\": \"relay-token\"}"),
         "relay.json", url_reason});
  }
  return cases;
}

TEST_F(SetupTest, RelaySettingsFailuresNameTheFile) {
  for (const SettingsCase& c : settings_cases()) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty folder, so no file of the case before can hide a missing one.
    fs::remove_all(data_dir_);
    ASSERT_TRUE(create_data_dir(data_dir_));
    c.prepare(data_dir_);
    auto state = run();
    ASSERT_FALSE(state);
    const std::string& error = state.error();
    const std::string file = (data_dir_ / c.file).string();
    // The token file goes by two names in the cases, "relay-token" and "gone", so it is what
    // remains after the other two.
    const std::string lead = c.file == "relay.json" ? "relay: the relay settings file "
                             : c.file == "ca.pem"   ? "relay: cannot read the relay CA file "
                                                    : "relay: the relay token file ";
    EXPECT_EQ(error, lead + file + c.reason);
    EXPECT_EQ(count_prefixes(error), 1);
    // The settings come before the key: nothing was made in the keyring.
    EXPECT_FALSE(test::KeyringEntry::lookup().has_value());
    // The store is opened after the key, so a failure in the settings must leave no database
    // either.
    EXPECT_FALSE(fs::exists(data_dir_ / kDatabaseFileName));
  }
}

TEST_F(SetupTest, TheTokenNeverAppearsInAFailure) {
  // A token one digit too long, in a file others can read, and in a good file with a setup that
  // then fails at the keyring.
  const std::string near = std::string(kToken) + "f";
  // 0600 reaches the check of the content and fails on the 65 digits; 0644 is readable by others
  // and gives the other kind of failure.
  for (mode_t mode : {0600, 0644}) {
    fs::remove_all(data_dir_);
    prepare();
    write_file(data_dir_ / "relay-token", near, mode);
    auto state = run();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().find(kToken), std::string::npos) << state.error();
  }
  fs::remove_all(data_dir_);
  prepare();
  test::MemoryCredentialStore refusing;
  // The settings and the token are good this time, so the token has been read and is in memory
  // when the key step fails.
  refusing.read_failure = "locked";
  auto state = run(&refusing);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().find(kToken), std::string::npos) << state.error();
}

TEST_F(SetupTest, AcceptedRelaySettings) {
  struct Case {
    std::string_view settings;
    std::string_view url;
    std::string_view link_host;
    bool ca;
  };
  const Case kCases[] = {
      {R"({"url": "https://relay.example.org", "tokenFile": "relay-token"})",
       "https://relay.example.org", "relay.example.org", false},
      {R"({"url": "https://relay.example.org:8443/", "tokenFile": "relay-token", "extra": 1})",
       "https://relay.example.org:8443", "relay.example.org:8443", false},
      {R"({"url": "http://127.0.0.1:8080", "tokenFile": "relay-token"})", "http://127.0.0.1:8080",
       "127.0.0.1:8080", false},
      {R"({"url": "http://localhost:8080", "tokenFile": "relay-token"})", "http://localhost:8080",
       "localhost:8080", false},
      {R"({"url": "https://[::1]:8443", "tokenFile": "relay-token", "caFile": "relay-ca.pem"})",
       "https://[::1]:8443", "[::1]:8443", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.settings));
    fs::remove_all(data_dir_);
    prepare(c.settings);
    // Written for every case, so the file's mere presence must not set ca_file; only the "caFile"
    // key may.
    write_file(data_dir_ / "relay-ca.pem", "not checked here", 0644);
    auto settings = read_relay_settings(data_dir_);
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->url, c.url);
    EXPECT_EQ(settings->link_host, c.link_host);
    EXPECT_EQ(settings->token.view(), kToken);
    EXPECT_EQ(settings->ca_file.has_value(), c.ca);
    if (c.ca) {
      EXPECT_EQ(*settings->ca_file, data_dir_ / "relay-ca.pem");
    }
  }
  // An absolute token path is taken as it is.
  fs::remove_all(data_dir_);
  const fs::path elsewhere = root_ / "token-elsewhere";
  // Mode 0400: the owner needs no write access for the token to be accepted.
  write_file(elsewhere, kToken, 0400);
  prepare(R"({"url": "https://relay.example.org", "tokenFile": ")" + elsewhere.string() + "\"}");
  auto settings = read_relay_settings(data_dir_);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->token.view(), kToken);
}

// The settings' CA file reaches both halves of the relay client without setup writing the
// environment, which the toolkit's threads read while setup runs.
TEST_F(SetupTest, TheCaFileIsTrustedByTheRelayClientWithoutTouchingTheEnvironment) {
  auto relay = test::RelayServer::start();
  const fs::path ca = test::RelayServer::ca_file();
  ::unsetenv("SSL_CERT_FILE");  // the test support trusts its CA this way; setup must not
  prepare(R"({"url": ")" + relay->https_url() + R"(", "tokenFile": "relay-token", "caFile": ")" +
          ca.string() + R"("})");
  // Replaces the token from prepare with the one this server expects; the mode stays at the
  // default 0600.
  write_file(data_dir_ / "relay-token", relay->token());
  auto state = run();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);
  // Building the client and loading the app must not contact the relay; the first request may come
  // only from a command.
  EXPECT_EQ(relay->stats().requests.size(), 0u) << "setup talked to the relay";

  // HTTPS: the invite's bootstrap blob; the WebSocket: the push listener that a poll starts.
  ASSERT_TRUE(call(**state, "create_identity", R"({"nickname": "alice"})").ok);
  const auto invite = call(**state, "create_invite", R"({"label": "bob"})");
  ASSERT_TRUE(invite.ok) << invite.text;
  // The invite's upload shows that the HTTPS half accepted the server's certificate through the
  // settings' CA file.
  EXPECT_GE(relay->stats().count("PUT", "/bootstrap/"), 1);
  ASSERT_TRUE(call(**state, "poll").ok);
  // The listener connects on its own time after the poll has answered, so the test waits for the
  // upgrade instead of checking once.
  EXPECT_TRUE(test::eventually([&] { return relay->stats().ws_upgrades > 0; }));
  EXPECT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);
}

TEST_F(SetupTest, WithoutTheCaFileTheRelaysCertificateIsNotTrusted) {
  auto relay = test::RelayServer::start();
  (void)test::RelayServer::ca_file();
  ::unsetenv("SSL_CERT_FILE");
  prepare(R"({"url": ")" + relay->https_url() + R"(", "tokenFile": "relay-token"})");
  write_file(data_dir_ / "relay-token", relay->token());
  auto state = run();
  // Setup succeeds all the same, because it makes no connection and so sees no certificate. The
  // fault shows only when a command needs the relay.
  ASSERT_TRUE(state) << state.error();
  ASSERT_TRUE(call(**state, "create_identity", R"({"nickname": "alice"})").ok);
  const auto invite = call(**state, "create_invite", R"({"label": "bob"})");
  EXPECT_FALSE(invite.ok);
  // The connection fails while TLS is being set up, before any request is sent, so the server
  // counts none.
  EXPECT_EQ(relay->stats().count("PUT", "/bootstrap/"), 0);
}

TEST_F(SetupTest, ACaFileWithoutACertificateFailsSetupAtTheRelayStep) {
  prepare(
      R"({"url": "https://localhost:1", "tokenFile": "relay-token", "caFile": "relay-ca.pem"})");
  // The file can be opened, so read_relay_settings accepts it; its content is first looked at when
  // the relay client is built. Nothing has to listen on port 1 of the url.
  write_file(data_dir_ / "relay-ca.pem", "not a certificate\n", 0644);
  auto state = run();
  ASSERT_FALSE(state);
  // Only the start is compared, since the rest of the text comes from the TLS library.
  EXPECT_TRUE(state.error().starts_with("relay: transport backend error: tls init: "))
      << state.error();
  EXPECT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);
}

TEST_F(SetupTest, KeyringRefusingFailsWithTheKeychainPrefix) {
  prepare();
  test::MemoryCredentialStore refusing;
  refusing.read_failure = "the collection is locked";
  auto state = run(&refusing);
  ASSERT_FALSE(state);
  // "keychain" stands there twice for a reason: the first prefix comes from setup's table, the
  // second from the key error's own text.
  EXPECT_EQ(state.error(), "keychain: keychain error: the collection is locked");

  test::MemoryCredentialStore refusing_write;
  // Reading works here and finds no key, so setup goes on to create one and fails at the write.
  refusing_write.write_failure = "cannot create an item";
  state = run(&refusing_write);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "keychain: keychain error: cannot create an item");
  EXPECT_FALSE(fs::exists(data_dir_ / kDatabaseFileName));
}

TEST_F(SetupTest, UnreachableSecretServiceFailsWithTheKeychainPrefix) {
  prepare();
  // This test process has not talked to the bus yet, so libsecret connects afresh.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zelk-bus", 1);
  auto state = run();
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().starts_with("keychain: keychain error: ")) << state.error();
  // The bus library's wording is not fixed, but there has to be some text behind the prefix.
  EXPECT_GT(state.error().size(), std::string_view("keychain: keychain error: ").size());
  EXPECT_FALSE(fs::exists(data_dir_ / kDatabaseFileName));
}

TEST_F(SetupTest, MalformedStoredKeyFailsAndStaysUnchanged) {
  prepare();
  test::KeyringEntry::plant("not a key");
  auto state = run();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "keychain: stored DB key is malformed");
  // A malformed entry must not be replaced by a new key: a store sealed under the old key could no
  // longer be read.
  EXPECT_EQ(test::KeyringEntry::lookup(), "not a key");
}

TEST_F(SetupTest, SecondCopyFailsAtTheStoreAndTheFirstKeepsWorking) {
  prepare();
  auto first = run();
  ASSERT_TRUE(first) << first.error();
  auto second = run();
  ASSERT_FALSE(second);
  // The second copy finds the same key in the keyring, so it gets past the key step and stops at
  // the database that the first holds open.
  EXPECT_EQ(second.error(), "store: store backend error: database is locked");
  // The failed start must not have disturbed the first copy, which still reads from its store.
  const auto profile = call(**first, "get_profile");
  EXPECT_TRUE(profile.ok) << profile.text;
}

// The start-up trace: every step once, in order, and none past a failing one.
TEST_F(SetupTest, TheTraceNamesEachStepThatEndedInOrder) {
  prepare();
  std::vector<SetupStep> steps;
  const auto traced = [&] {
    // Cleared at every start, because both starts below write to the same list.
    steps.clear();
    return setup_app(SetupOptions{.data_dir = data_dir_,
                                  .step_done = [&](SetupStep step) { steps.push_back(step); }});
  };
  {
    auto state = traced();
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(steps, (std::vector{SetupStep::Folder, SetupStep::Settings, SetupStep::Key,
                                  SetupStep::Store, SetupStep::Relay, SetupStep::Loaded}));
    // A second copy stops at the store, which the first holds.
    auto second = traced();
    ASSERT_FALSE(second);
    // Store is missing although setup failed in that step: a step is named when it has ended well,
    // not when it begins.
    EXPECT_EQ(steps, (std::vector{SetupStep::Folder, SetupStep::Settings, SetupStep::Key}));
  }
}

TEST_F(SetupTest, StoreSealedUnderAnotherKeyFailsAtLoadingAtEveryStart) {
  prepare();
  {
    auto state = run();
    ASSERT_TRUE(state) << state.error();
  }
  // A well-formed key, only a different one. It decodes and the store opens with it, so the
  // mismatch shows when the records are decrypted, hence the "app: " prefix.
  test::KeyringEntry::plant(std::string(store::encode_db_key(store::DbKey::random()).view()));
  // The second round shows that a failed start repairs or overwrites nothing: it meets the same
  // error again.
  for (int start = 0; start < 2; ++start) {
    auto state = run();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "app: at-rest decryption failed (wrong key or corrupt/tampered data)");
  }
}

TEST_F(SetupTest, DefaultDataFolder) {
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* home;
    std::string_view expected;  // empty: failure
  };
  constexpr Case kCases[] = {
      {"/data/x", "/home/u", "/data/x/com.zelkora.app"},
      {nullptr, "/home/u", "/home/u/.local/share/com.zelkora.app"},
      {"", "/home/u", "/home/u/.local/share/com.zelkora.app"},
      {"relative/dir", "/home/u", "/home/u/.local/share/com.zelkora.app"},
  };
  // Copied into strings because setenv may invalidate what getenv returned. A variable that was
  // unset comes back as empty, which default_data_dir treats like unset for XDG_DATA_HOME.
  const std::string saved_xdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.xdg != nullptr ? c.xdg : "(unset)");
    if (c.xdg != nullptr) {
      ::setenv("XDG_DATA_HOME", c.xdg, 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    ::setenv("HOME", c.home, 1);
    auto dir = default_data_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, fs::path(c.expected));
  }
  ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace zelk::setup
