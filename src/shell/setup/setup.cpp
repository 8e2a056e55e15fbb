/*
 * Builds the application's shared state from a data folder, or stops at the first failure with a
 * text that says what went wrong. setup_app runs its steps in a fixed order, as later ones use
 * what earlier ones return: the folder locates the relay settings, the key opens the store, the
 * settings build the relay client, and store and client are moved into the app.
 * read_relay_settings checks the settings themselves before it opens the token file and then the
 * CA file. Failure texts come from one table indexed by Failure; an error that is already such a
 * text is passed up unchanged.
 */
#include "setup/setup.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>
#include <vector>

#include "app/persistence.h"
#include "base/wipe.h"
#include "codec/json_codec.h"
#include "config/app_config.h"
#include "setup/platform.h"
#include "store/db_key.h"
#include "store/store.h"
#include "transport/relay_transport.h"

namespace zelk::setup {
namespace detail {
namespace {

// Indexed by Failure; each "{}" takes the next argument, in order.
constexpr std::array<std::string_view, 15> kTexts = {
    "cannot find the application data folder: {}",
    "cannot create the data folder {}: {}",
    "relay: the relay settings file {} is missing; it must hold "
    "{\"url\": \"https://host:port\", \"tokenFile\": \"relay-token\"} "
    "(and optionally \"caFile\": \"relay-ca.pem\")",
    "relay: cannot read the relay settings file {}: {}",
    "relay: the relay settings file {} is malformed: {}",
    "relay: the relay token file {} is missing",
    "relay: cannot read the relay token file {}: {}",
    "relay: the relay token file {} is not a regular file",
    "relay: the relay token file {} can be read by other users; let only its owner read it "
    "(chmod 600)",
    "relay: the relay token file {} does not hold an access token of 64 lowercase hex digits",
    "relay: cannot read the relay CA file {}: {}",
    "keychain: {}",
    "store: {}",
    "relay: {}",
    "app: {}",
};
// Checks the number only: 15 texts need App to have the value 14. Texts in the wrong order still
// compile, so a new Failure needs its text at the same position.
static_assert(kTexts.size() == std::to_underlying(Failure::App) + 1,
              "one text per Failure, in declaration order");

}  // namespace

// Fills the placeholders from left to right. The search goes on behind the inserted argument, so a
// path that itself contains "{}" is not filled again and `second` still lands in the text's own
// second placeholder. A text with one placeholder ends the loop at npos and leaves `second` out.
std::string text(Failure f, std::string_view first, std::string_view second) {
  std::string out(kTexts[std::to_underlying(f)]);
  std::size_t from = 0;
  for (std::string_view arg : {first, second}) {
    const std::size_t at = out.find("{}", from);
    if (at == std::string::npos) break;
    out.replace(at, 2, arg);
    from = at + arg.size();
  }
  return out;
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;
using detail::Failure;
using detail::ReadFailure;
using detail::text;

// Settings, token and CA files are small; anything larger is not one of them.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
// Leaves room for white space around the 64 digits; read_token makes the exact check.
constexpr std::size_t kMaxTokenBytes = 4096;

struct SettingsFile {
  std::string url;
  std::string token_file;
  std::optional<std::string> ca_file;
};

// The rules by which codec::decode fills SettingsFile: "url" and "tokenFile" are required, a
// missing "caFile" leaves nullopt, and object_only refuses the values as an array. Empty strings
// pass here; read_relay_settings refuses them.
constexpr auto json_record(codec::Tag<SettingsFile>) {
  return codec::record<SettingsFile>(
             "relay settings", codec::required("url", &SettingsFile::url),
             codec::required("tokenFile", &SettingsFile::token_file),
             codec::optional_field("caFile", &SettingsFile::ca_file, codec::Absent::OmitKey))
      .object_only();
}

// This machine by name or address: plain http never leaves it, so the token stays local.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // The prefix alone would admit "127.example.org", a name that may resolve to any machine, so the
  // whole host must consist of digits and dots.
  return host.starts_with("127.") &&
         std::ranges::all_of(host, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// What is left out matters: '@', '/', '?', '#' and the space are no host characters, which is how
// a user, path, query or fragment is refused in a url without a port.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

struct ParsedUrl {
  std::string base;       // without a trailing "/"
  std::string authority;  // host[:port]
};

// scheme://host[:port] with an optional final "/"; https, or http to this machine only. Hosts
// are names or IPv4 addresses, or IPv6 addresses in brackets; no user, path, query or fragment.
std::optional<ParsedUrl> parse_relay_url(std::string_view url) {
  bool https = true;
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    https = false;
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  // Drops one slash only; a second one stays in `rest` and is refused as part of the host or port.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    // An index below 3 means fewer than two characters between the brackets; "[::]" is the
    // shortest form that passes. For "[::1]:8443" `close` is 4, `host` becomes "[::1]" and `after`
    // is ":8443".
    if (close == std::string_view::npos || close < 3) return std::nullopt;
    for (char c : rest.substr(1, close - 1)) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return std::nullopt;
    }
    host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      // A colon with nothing behind it has to fail here, because further down an empty `port`
      // means that none was given.
      if (port.empty()) return std::nullopt;
    }
  } else {
    if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty() || !std::ranges::all_of(host, is_host_char)) return std::nullopt;
  }
  if (!port.empty()) {
    // At most five digits, so the number handed to atoi is 99999 or less and cannot overflow. The
    // range check then refuses 0 and 65536.
    if (port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const int value = std::atoi(std::string(port).c_str());
    if (value < 1 || value > 65535) return std::nullopt;
  }
  if (!https && !is_loopback_host(host)) return std::nullopt;
  return ParsedUrl{std::string(url.substr(0, url.size() - (url.ends_with('/') ? 1 : 0))),
                   std::string(rest)};
}

// The name comes out of JSON as UTF-8, hence path_of rather than a path made from the string
// directly.
fs::path in_data_dir(const fs::path& data_dir, const std::string& name) {
  const fs::path p = detail::path_of(name);
  return p.is_absolute() ? p : data_dir / p;
}

// Trims white space at both ends and accepts exactly 64 lowercase hex digits. The failure texts
// name the path and, for an unreadable file, the system's reason; they must not quote the content.
std::expected<SecretText, std::string> read_token(const fs::path& path) {
  const std::string shown = detail::shown(path);
  auto data = detail::read_small_file(path, kMaxTokenBytes, detail::Readers::OwnerOnly);
  if (!data) {
    switch (data.error().kind) {
      case ReadFailure::Missing:
        return std::unexpected(text(Failure::TokenMissing, shown));
      case ReadFailure::NotAFile:
        return std::unexpected(text(Failure::TokenNotAFile, shown));
      case ReadFailure::Exposed:
        return std::unexpected(text(Failure::TokenExposed, shown));
      // A file over the cap cannot be a token, so it is reported like any other wrong content.
      case ReadFailure::TooLarge:
        return std::unexpected(text(Failure::TokenMalformed, shown));
      case ReadFailure::Other:
        break;
    }
    return std::unexpected(text(Failure::TokenUnreadable, shown, data.error().os_text));
  }
  constexpr std::string_view kSpace = " \t\r\n";
  // For 64 digits and a newline `first` is 0 and `last` is 63, which gives a view of 64
  // characters. For a file of white space only, both are npos, and substr from npos would throw;
  // the empty view fails the length check instead.
  const std::size_t first = data->find_first_not_of(kSpace);
  const std::size_t last = data->find_last_not_of(kSpace);
  const std::string_view token = first == std::string::npos
                                     ? std::string_view()
                                     : std::string_view(*data).substr(first, last - first + 1);
  const bool ok = token.size() == 64 && std::ranges::all_of(token, [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                  });
  // `token` is a view into *data, so the copy must be made before the wipe; from there on only
  // `ok` and `result` may be used.
  SecretText result(ok ? std::string(token) : std::string());
  wipe(*data);
  if (!ok) return std::unexpected(text(Failure::TokenMalformed, shown));
  return result;
}

}  // namespace

std::expected<RelaySettings, std::string> read_relay_settings(const fs::path& data_dir) {
  const fs::path path = data_dir / kRelaySettingsFileName;
  const std::string shown = detail::shown(path);
  auto content = detail::read_small_file(path, kMaxSettingsBytes, detail::Readers::Anyone);
  if (!content) {
    switch (content.error().kind) {
      case ReadFailure::Missing:
        return std::unexpected(text(Failure::SettingsMissing, shown));
      case ReadFailure::TooLarge:
        // The size in this text repeats kMaxSettingsBytes and has to change with it.
        return std::unexpected(text(Failure::SettingsMalformed, shown, "larger than 64 KiB"));
      default:
        break;
    }
    return std::unexpected(text(Failure::SettingsUnreadable, shown, content.error().os_text));
  }
  auto file = codec::decode<SettingsFile>(*content);
  if (!file) return std::unexpected(text(Failure::SettingsMalformed, shown, file.error().text()));
  auto url = parse_relay_url(file->url);
  if (!url) {
    return std::unexpected(
        text(Failure::SettingsMalformed, shown,
             "\"url\" must be https://host or https://host:port (http:// only for this machine)"));
  }
  if (file->token_file.empty()) {
    return std::unexpected(text(Failure::SettingsMalformed, shown, "\"tokenFile\" is empty"));
  }
  if (file->ca_file && file->ca_file->empty()) {
    return std::unexpected(text(Failure::SettingsMalformed, shown, "\"caFile\" is empty"));
  }

  auto token = read_token(in_data_dir(data_dir, file->token_file));
  // Already a complete text with its "relay: " prefix; wrapping it again would double the prefix.
  if (!token) return std::unexpected(std::move(token.error()));

  RelaySettings settings{std::move(url->base), std::move(url->authority), std::move(*token),
                         std::nullopt};
  if (file->ca_file) {
    const fs::path ca = in_data_dir(data_dir, *file->ca_file);
    // Only tries to open the file. One that holds no certificate passes here and fails when the
    // relay client is built.
    if (auto readable = detail::check_readable(ca); !readable)
      return std::unexpected(text(Failure::CaUnreadable, detail::shown(ca), readable.error()));
    settings.ca_file = ca;
  }
  return settings;
}

std::expected<std::unique_ptr<commands::SharedState>, std::string> setup_app(
    const SetupOptions& options) {
  // Calling an empty std::function throws, hence the test. Each call stands behind the failure
  // checks of its step, so a trace ends before the step that failed.
  const auto done = [&options](SetupStep step) {
    if (options.step_done) options.step_done(step);
  };
  fs::path data_dir = options.data_dir;
  if (data_dir.empty()) {
    auto resolved = default_data_dir();
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    data_dir = std::move(*resolved);
  }
  if (auto made = create_data_dir(data_dir); !made) return std::unexpected(std::move(made.error()));
  done(SetupStep::Folder);

  auto relay = read_relay_settings(data_dir);
  if (!relay) return std::unexpected(std::move(relay.error()));
  done(SetupStep::Settings);

  // Declared outside the block so that the lock ends as soon as the key is there, before the store
  // is opened.
  std::expected<store::DbKey, store::KeychainError> key;
  {
    // Spans both the look-up and the creation: of two first starts at once, the later one waits
    // and then finds the key the earlier one made.
    detail::KeyEntryLock lock;
    if (options.credentials != nullptr) {
      key = store::load_or_create_db_key(*options.credentials);
    } else {
      key = store::load_or_create_db_key();
    }
  }
  if (!key)
    return std::unexpected(text(Failure::Keychain, store::display_keychain_error(key.error())));
  done(SetupStep::Key);

  auto opened = store::store_open(data_dir / kDatabaseFileName, std::move(*key));
  if (!opened) {
    return std::unexpected(text(Failure::Store, store::display_store_error(opened.error())));
  }
  done(SetupStep::Store);

  // The relay client trusts the system's store, or the settings' CA file instead. The file is
  // handed to both TLS halves: setup may run while the toolkit's threads read the environment,
  // so it writes none. OpenSSL takes file names in UTF-8 on every system.
  const std::string ca_file = relay->ca_file ? detail::shown(*relay->ca_file) : std::string();
  auto transport = transport::relay_transport_new(relay->url, relay->token.view(), {}, ca_file);
  if (!transport) {
    return std::unexpected(
        text(Failure::Relay, transport::display_transport_error(transport.error())));
  }
  done(SetupStep::Relay);

  auto app = app::load_app_state(std::move(*opened), std::move(*transport), "");
  if (!app) return std::unexpected(text(Failure::App, app::display_core_error(app.error())));
  // Before anything is posted: a store put back from an old copy must not encrypt again under
  // keys that copy had already used, so its conversations wait for a re-key.
  {
    // Owns the entry only if it is opened here; one from the options stays the caller's. `entry`
    // may point into it, so it has to outlive the read and the write below.
    std::unique_ptr<store::CredentialStore> system_entry;
    store::CredentialStore* entry = options.generation_credentials;
    if (entry == nullptr) {
      auto opened_entry =
          store::open_credential_store(store::kDbKeyService, store::kGenerationUser);
      if (!opened_entry) {
        return std::unexpected(
            text(Failure::Keychain, store::display_keychain_error(opened_entry.error())));
      }
      system_entry = std::move(*opened_entry);
      entry = system_entry.get();
    }
    // One lock covers read, advance and write, so that another start waiting for it reads the
    // number written here and not the one before it.
    detail::KeyEntryLock lock;
    auto held = store::read_generation(*entry);
    if (!held) {
      return std::unexpected(text(Failure::Keychain, store::display_keychain_error(held.error())));
    }
    // Works from both records, the loaded app and the number held in the credential store. The
    // entry is written only after this succeeds, and the state is handed out only after the write
    // does.
    auto next = app::advance_generation(*app, *held);
    if (!next) return std::unexpected(text(Failure::App, app::display_core_error(next.error())));
    if (auto written = store::write_generation(*entry, *next); !written) {
      return std::unexpected(
          text(Failure::Keychain, store::display_keychain_error(written.error())));
    }
  }
  done(SetupStep::Loaded);

  // Loaded has been reported by now, so a full trace does not prove that setup_app succeeded. A
  // failure here takes the "relay: " prefix.
  auto state = commands::make_shared_state(std::move(*app), std::move(relay->link_host));
  if (!state) return std::unexpected(text(Failure::Relay, state.error()));
  return std::move(*state);
}

}  // namespace zelk::setup
