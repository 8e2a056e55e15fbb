// The setup step on Windows against real parts: the roaming application-data folder, the real
// Credential Manager entry (read and planted with CredReadW and CredWriteW directly), SQLite
// files in temporary folders, a second copy of this test as the second process, and the
// project's relay over TLS. The one entry is shared with the store's own Credential Manager
// tests, which run in parallel processes: a named mutex keeps them one at a time.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, whose types these use.
#include <knownfolders.h>
#include <shlobj.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.h"
#include "setup/setup.h"
#include "support/child_process.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"

namespace zelk::setup {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kTarget[] = L"db-key.com.zelkora.zelk";
constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kGoodSettings =
    R"({"url": "https://relay.example.org:8443", "tokenFile": "relay-token"})";
// Set for the copy of this test that plays the second process: the data folder to open.
constexpr char kChildFolderVariable[] = "ZELK_SETUP_SECOND_PROCESS_DIR";

const std::vector<std::string_view> kPrefixes = {"relay: ", "keychain: ", "store: ", "app: "};

int count_prefixes(std::string_view text) {
  int n = 0;
  for (std::string_view p : kPrefixes) n += text.starts_with(p) ? 1 : 0;
  return n;
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string utf8_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

commands::Answer call(commands::SharedState& state, std::string_view name,
                      std::string_view args = "{}") {
  commands::Answer answer{false, "no answer"};
  const bool handled = commands::dispatch_command(
      name, args, [&](commands::Answer a) { answer = std::move(a); }, state);
  EXPECT_TRUE(handled) << name;
  return answer;
}

std::optional<std::vector<std::uint8_t>> stored_blob() {
  PCREDENTIALW found = nullptr;
  if (!CredReadW(kTarget, CRED_TYPE_GENERIC, 0, &found)) return std::nullopt;
  std::vector<std::uint8_t> blob(found->CredentialBlob,
                                 found->CredentialBlob + found->CredentialBlobSize);
  CredFree(found);
  return blob;
}

void plant(std::vector<std::uint8_t> blob) {
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = const_cast<wchar_t*>(kTarget);
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = blob.data();
  credential.Persist = CRED_PERSIST_ENTERPRISE;
  credential.UserName = const_cast<wchar_t*>(L"db-key");
  ASSERT_TRUE(CredWriteW(&credential, 0)) << "CredWriteW failed: " << GetLastError();
}

fs::path roaming_folder() {
  PWSTR folder = nullptr;
  EXPECT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder)));
  fs::path out = folder != nullptr ? fs::path(folder) : fs::path();
  CoTaskMemFree(folder);
  return out;
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lock_ = CreateMutexW(nullptr, FALSE, L"Local\\zelk-db-key-entry");
    ASSERT_NE(lock_, nullptr);
    const DWORD waited = WaitForSingleObject(lock_, INFINITE);
    ASSERT_TRUE(waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED);
    CredDeleteW(kTarget, CRED_TYPE_GENERIC, 0);
    data_dir_ = root_ / "Roaming" / "deeper" / "com.zelkora.app";
  }
  void TearDown() override {
    if (lock_ == nullptr) return;
    CredDeleteW(kTarget, CRED_TYPE_GENERIC, 0);
    ReleaseMutex(lock_);
    CloseHandle(lock_);
  }

  void prepare(std::string_view settings = kGoodSettings) {
    ASSERT_TRUE(create_data_dir(data_dir_));
    write_file(data_dir_ / "relay.json", settings);
    write_file(data_dir_ / "relay-token", std::string(kToken) + "\r\n");
  }

  std::expected<std::unique_ptr<commands::SharedState>, std::string> run() {
    return setup_app(SetupOptions{.data_dir = data_dir_});
  }

  HANDLE lock_ = nullptr;
  test::TempDir root_;
  fs::path data_dir_;
};

TEST(SetupFolder, IsTheRoamingApplicationDataFolderJoinedWithTheIdentifier) {
  const fs::path roaming = roaming_folder();
  ASSERT_FALSE(roaming.empty());
  const auto resolved = default_data_dir();
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(*resolved, roaming / "com.zelkora.app");

  // A setup of the default folder makes it there, and stops at the relay settings (before the
  // key or the store is touched), which a fresh folder does not have.
  const bool existed = fs::exists(*resolved);
  if (!existed) {
    auto state = setup_app(SetupOptions{});
    ASSERT_FALSE(state);
    EXPECT_TRUE(state.error().starts_with("relay: the relay settings file " +
                                          utf8_of(*resolved / "relay.json") + " is missing"))
        << state.error();
    EXPECT_TRUE(fs::is_directory(*resolved));
    std::error_code ec;
    fs::remove_all(*resolved, ec);
  }
}

TEST_F(SetupTest, FirstRunCreatesEntryFolderAndDatabaseAndALaterRunReusesThem) {
  prepare();
  std::vector<std::uint8_t> first_blob;
  {
    auto state = run();
    ASSERT_TRUE(state) << state.error();
    const auto blob = stored_blob();
    ASSERT_TRUE(blob) << "no Credential Manager entry after the first run";
    EXPECT_EQ(blob->size(), 88u);
    first_blob = *blob;
    EXPECT_TRUE(fs::is_regular_file(data_dir_ / kDatabaseFileName));
    const auto profile = call(**state, "get_profile");
    EXPECT_TRUE(profile.ok);
    EXPECT_EQ(profile.text, R"({"ready":false,"nickname":""})");
    const auto named = call(**state, "create_identity", R"({"nickname": "alice"})");
    EXPECT_TRUE(named.ok) << named.text;
  }
  auto state = run();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(stored_blob(), first_blob) << "a later run changed the entry";
  EXPECT_EQ(call(**state, "get_profile").text, R"({"ready":true,"nickname":"alice"})");
}

TEST_F(SetupTest, MalformedEntryFailsAtTheKeychainAndStaysUnchanged) {
  prepare();
  // "not a key" as UTF-16LE: text, but not the base64 of 32 bytes.
  std::vector<std::uint8_t> blob;
  for (char c : std::string_view("not a key")) blob.insert(blob.end(), {std::uint8_t(c), 0});
  plant(blob);
  for (int start = 0; start < 2; ++start) {
    auto state = run();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "keychain: stored DB key is malformed");
    EXPECT_EQ(stored_blob(), blob);
  }
  EXPECT_FALSE(fs::exists(data_dir_ / kDatabaseFileName));
}

TEST_F(SetupTest, FolderPathTakenByAFileFailsWithTheSystemTextAlone) {
  ASSERT_TRUE(create_data_dir(data_dir_.parent_path()));
  write_file(data_dir_, "a file");
  auto state = run();
  ASSERT_FALSE(state);
  EXPECT_EQ(count_prefixes(state.error()), 0) << state.error();
  const std::string head = "cannot create the data folder " + utf8_of(data_dir_) + ": ";
  EXPECT_TRUE(state.error().starts_with(head)) << state.error();
  EXPECT_GT(state.error().size(), head.size()) << "no text of the system";
  EXPECT_FALSE(stored_blob()) << "the key was made although the folder failed";
}

// The second process of the next test: a copy of this test that runs setup on the folder it is
// given and prints the outcome. Skipped in a normal run.
TEST(SetupSecondProcess, RunsSetupOnTheGivenFolder) {
  const char* folder = std::getenv(kChildFolderVariable);
  if (folder == nullptr || *folder == '\0') GTEST_SKIP() << "only as the second process";
  auto state = setup_app(
      SetupOptions{.data_dir = fs::path(std::u8string(reinterpret_cast<const char8_t*>(folder)))});
  std::printf("outcome: %s\n", state ? "ready" : state.error().c_str());
  std::fflush(stdout);
}

TEST_F(SetupTest, SecondProcessIsRefusedByTheStoresLockAndTheFirstKeepsWorking) {
  prepare();
  auto first = run();
  ASSERT_TRUE(first) << first.error();

  auto second = test::ChildProcess::spawn(
      {test::self_executable().string(), "--gtest_filter=SetupSecondProcess.*"},
      {std::string(kChildFolderVariable) + "=" + utf8_of(data_dir_)});
  std::string outcome;
  while (auto line = second.read_line()) {
    if (line->ends_with('\r')) line->pop_back();  // a text-mode line end
    if (line->starts_with("outcome: ")) outcome = line->substr(9);
  }
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(outcome, "store: store backend error: database is locked");

  const auto profile = call(**first, "get_profile");
  EXPECT_TRUE(profile.ok) << profile.text;
  EXPECT_TRUE(call(**first, "create_identity", R"({"nickname": "alice"})").ok);
}

TEST_F(SetupTest, RelayClientSpeaksTlsTrustingTheSettingsCaFile) {
  auto relay = test::RelayServer::start();
  // Only the settings' CA file may make the relay's certificate trusted.
  _putenv_s("SSL_CERT_FILE", "");
  std::string ca = utf8_of(test::RelayServer::ca_file());
  for (std::size_t at = 0; (at = ca.find('\\', at)) != std::string::npos; at += 2)
    ca.insert(at, 1, '\\');  // a JSON string's backslash
  prepare(R"({"url": ")" + relay->https_url() + R"(", "tokenFile": "relay-token", "caFile": ")" +
          ca + R"("})");
  write_file(data_dir_ / "relay-token", relay->token());
  auto state = run();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(relay->stats().requests.size(), 0u) << "setup talked to the relay";

  ASSERT_TRUE(call(**state, "create_identity", R"({"nickname": "alice"})").ok);
  const auto invite = call(**state, "create_invite", R"({"label": "bob"})");
  ASSERT_TRUE(invite.ok) << invite.text;
  EXPECT_GE(relay->stats().count("PUT", "/bootstrap/"), 1);
}

}  // namespace
}  // namespace zelk::setup
