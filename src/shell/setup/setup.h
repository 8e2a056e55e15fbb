// The setup step: the one place that opens what the commands need, in this order: the data
// folder, the relay settings in it, the database key in the credential store, the store file,
// the relay client, the application state, and the App lock around it. The desktop shell runs
// it once before it serves the page, and so does the page host; both reuse this code.
//
// Every failure is one text: the folder's own failure without a prefix, the rest behind one of
// "relay: ", "keychain: ", "store: " or "app: ". What an earlier step made stays (the folder, a
// new credential entry, the database file, account records written before a failure). Setup
// starts no thread, makes no network request and writes no environment variable (a relay CA
// file goes to the relay client itself), so any thread may run it while others run. The parts
// that differ between Linux and Windows are in platform_posix.cpp and platform_windows.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret_text.h"
#include "commands/dispatch.h"
#include "store/credential_store.h"

namespace zelk::setup {

// The database file and the relay settings file, both in the data folder.
inline constexpr std::string_view kDatabaseFileName = "zelk.db";
inline constexpr std::string_view kRelaySettingsFileName = "relay.json";

// The steps of setup_app, in their order, as a trace names them when each has ended.
enum class SetupStep : std::uint8_t { Folder, Settings, Key, Store, Relay, Loaded };

struct SetupOptions {
  // The data folder; empty: the user's (default_data_dir).
  std::filesystem::path data_dir{};
  // The credential store entry of the database key; null: the system's entry. Tests set it only
  // for faults a real keyring cannot be made to show.
  store::CredentialStore* credentials = nullptr;
  // The credential store entry of the store's restore generation; null: the system's entry.
  store::CredentialStore* generation_credentials = nullptr;
  // Told, on setup's thread, as each step ends; for the start-up trace of the program's test
  // build. Empty: nobody is told.
  std::function<void(SetupStep)> step_done{};
};

// What relay.json and the files it names hold.
//   {"url": "https://host:port", "tokenFile": "relay-token", "caFile": "relay-ca.pem"}
// Relative paths are relative to the data folder; "caFile" may be left out.
struct RelaySettings {
  std::string url;        // scheme, host and optional port; https, or http to this machine only
  std::string link_host;  // the URL's host, with ":port" when it names one
  SecretText token;       // 64 lowercase hex digits; never logged, never in an error text
  std::optional<std::filesystem::path> ca_file;
};

// $XDG_DATA_HOME/com.zelkora.app, or ~/.local/share/com.zelkora.app when XDG_DATA_HOME is unset,
// empty or relative. Fails when neither it nor HOME (nor the password database) gives a folder.
// On Windows: the per-user roaming application-data folder (the known folder RoamingAppData)
// joined with com.zelkora.app; fails when the system cannot resolve that folder.
[[nodiscard]] std::expected<std::filesystem::path, std::string> default_data_dir();

// Creates `dir` and its missing parents with mode 0700 (on Windows, with the access list they
// inherit from the user's profile); an existing folder is no error and is left as it is. Fails,
// naming the folder, with the system's text.
[[nodiscard]] std::expected<void, std::string> create_data_dir(const std::filesystem::path& dir);

// Reads relay.json in `data_dir` and the files it names. Every failure starts with "relay: "
// and names the file at fault: missing, unreadable, malformed, or a token file that users other
// than its owner may read (checked by its mode bits on Linux; on Windows the data folder's
// access list keeps other users out).
[[nodiscard]] std::expected<RelaySettings, std::string> read_relay_settings(
    const std::filesystem::path& data_dir);

// The whole step. On success the App lives in the returned state until the caller drops it.
[[nodiscard]] std::expected<std::unique_ptr<commands::SharedState>, std::string> setup_app(
    const SetupOptions& options);

}  // namespace zelk::setup
