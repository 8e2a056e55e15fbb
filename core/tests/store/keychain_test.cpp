// The database key: its strict text form, load_or_create_db_key against a real Secret Service
// (the entry checked and planted with secret-tool, independently of our code), and against an
// in-memory entry for the failures a real keyring cannot be made to show. On Windows the real
// Credential Manager takes the Secret Service's place, checked with CredReadW and planted with
// CredWriteW directly.
#include <gtest/gtest.h>
#include <sodium.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// wincred.h needs the types of windows.h.
#include <wincred.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <optional>
#include <string>

#include "store/db_key.h"
#include "support/child_process.h"
#include "support/memory_credential_store.h"

namespace zelk::store {
namespace {

DbKey key_of(std::uint8_t seed) {
  std::array<std::uint8_t, DbKey::kSize> bytes{};
  // The product wraps modulo 256. With seed 7 the bytes are 0, 7, 14 and so on up to 217, all
  // different, so bytes lost or swapped on the way would be noticed.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * i);
  return DbKey(bytes);
}

// The padded base64 of `size` bytes of `fill`, made with libsodium.
std::string base64_of(std::size_t size, std::uint8_t fill) {
  std::vector<std::uint8_t> bytes(size, fill);
  // The libsodium length counts the terminating NUL: 45 for 32 bytes, which is 44 characters and
  // the NUL.
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Drops that NUL, which would otherwise be part of the string and make it a malformed key text.
  text.resize(text.size() - 1);
  return text;
}

// 32 zero bytes, canonical: 43 "A" and "=". The last "A" carries 4 bits of data and 2 unused.
const std::string kZeroKeyText = std::string(43, 'A') + "=";

// The text is a std::string, not a C string, because some cases hold NUL bytes in the middle.
struct MalformedCase {
  const char* name;
  std::string text;
};

// Shared by the decoder test, the in-memory test and the tests against the real keyring, so a case
// added here must also be storable through secret-tool and CredWriteW.
std::vector<MalformedCase> malformed_cases() {
  // A valid text, from which most cases differ in one respect. Many keep its length of 44, so a
  // length check alone does not catch them: 31 bytes encode to 44 characters ending in "==", and
  // 33 bytes to 44 with no padding.
  const std::string good = base64_of(32, 0x5a);
  // In the non-canonical cases "B" (000001) and "C" (000010) set one of the two unused bits of the
  // last symbol. A lenient decoder would drop those bits and read both as the key of kZeroKeyText,
  // so one key would have several texts. The cases with a NUL pass an explicit length, as the
  // literal would otherwise end there.
  return {
      {"43 characters, padding left off", good.substr(0, 43)},
      {"31 bytes", base64_of(31, 0x5a)},
      {"33 bytes", base64_of(33, 0x5a)},
      {"trailing space", good + " "},
      {"trailing line break", good + "\n"},
      {"trailing CR LF", good + "\r\n"},
      {"leading space", " " + good},
      {"line break inside", good.substr(0, 20) + "\n" + good.substr(20)},
      {"non-canonical last symbol", std::string(42, 'A') + "B="},
      {"non-canonical last symbol, high unused bit", std::string(42, 'A') + "C="},
      {"double padding", good + "="},
      {"padding in the middle", good.substr(0, 40) + "=" + good.substr(41)},
      {"URL-safe alphabet", std::string(42, '-') + "_" + "="},
      {"hex instead of base64", std::string(64, 'a')},
      {"empty", ""},
      {"not text", std::string("\xff\xfe\x00\x01", 4) + good.substr(4)},
      {"a NUL byte after a valid key", good + std::string("\0tail", 5)},
      {"a byte above 0x7f in place of a symbol", good.substr(0, 10) + "\xdb" + good.substr(11)},
  };
}

TEST(DbKeyText, EncodesAsPaddedBase64AndDecodesBack) {
  const DbKey key = key_of(7);
  const SecretText text = encode_db_key(key);
  // 32 bytes are ten groups of three and a rest of two: 40 characters, then three and one "=".
  EXPECT_EQ(text.size(), 44u);
  EXPECT_TRUE(text.view().ends_with("="));
  const auto back = decode_db_key(text.view());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->equals(key));

  // A fixed text checked in both directions. The round trip above would also pass if the encoder
  // and the decoder shared the same mistake.
  const auto zero = decode_db_key(kZeroKeyText);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->equals(DbKey()));
  EXPECT_EQ(encode_db_key(DbKey()).view(), kZeroKeyText);
}

TEST(DbKeySecrets, CopiesLeftBehindAreWiped) {
  DbKey key = key_of(7);
  // Taken before the move, so there is something to compare the moved key with.
  const DbKey copy = key;
  const DbKey moved = std::move(key);
  EXPECT_TRUE(moved.equals(copy));
  // Reading key after the move is intended: the type promises that a moved-from key is
  // overwritten, so that no second copy of the secret stays in memory.
  EXPECT_TRUE(key.equals(DbKey())) << "a moved-from key keeps its bytes";
  DbKey wiped = copy;
  wiped.wipe();
  EXPECT_TRUE(wiped.equals(DbKey()));

  SecretText text(kZeroKeyText);
  SecretText taken = std::move(text);
  EXPECT_EQ(taken.view(), kZeroKeyText);
  // The same promise for the text form: moving from it or wiping it leaves it empty.
  EXPECT_TRUE(text.view().empty());
  taken.wipe();
  EXPECT_TRUE(taken.view().empty());
}

TEST(DbKeyText, StrictDecodingRefuses) {
  for (const auto& c : malformed_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_db_key(c.text).has_value());
  }
}

// A keyring error carries the backend's own words after a fixed prefix. A malformed entry has one
// fixed text that shows nothing of what was stored.
TEST(KeychainErrorText, EveryVariant) {
  EXPECT_EQ(display_keychain_error(KeychainError::keyring("Cannot autolaunch D-Bus")),
            "keychain error: Cannot autolaunch D-Bus");
  EXPECT_EQ(display_keychain_error(KeychainError::malformed()), "stored DB key is malformed");
}

// ----- an in-memory entry: the failures ------------------------------------------------------

// The restore generation's text: the store id's hex digits, a colon, the decimal count. Any
// other text reads as no generation, so that a damaged entry is overwritten, never fatal.
TEST(RestoreGeneration, TextFormAndEntry) {
  Generation g;
  g.store_id.bytes.fill(0xab);
  // The largest 64-bit value, 2^64 - 1, so a count handled as signed or in fewer bits would not
  // survive. It also makes one more digit an overflow, which the bad texts below use.
  g.count = 18446744073709551615u;
  const std::string text = format_generation(g);
  std::string hex;
  // Sixteen bytes of 0xab give 32 hex digits, two for each byte.
  for (int i = 0; i < 16; ++i) hex += "ab";
  EXPECT_EQ(text, hex + ":18446744073709551615");
  EXPECT_EQ(parse_generation(text), g);
  // In order: empty, no colon, no count after the colon, a count too large for 64 bits, a trailing
  // space, one hex digit short, a first character that is not hex, a negative count, and a letter
  // after the count. The offsets 32 and 33 stand just before and just after the colon.
  for (const std::string& bad : {std::string(""), text.substr(0, 32), text.substr(0, 33),
                                 text + "0", text + " ", text.substr(1), "x" + text.substr(1),
                                 text.substr(0, 33) + "-1", text.substr(0, 33) + "1a"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_generation(bad), std::nullopt);
  }

  test::MemoryCredentialStore entry;
  auto none = read_generation(entry);
  ASSERT_TRUE(none);
  // An empty entry is a successful read without a generation, not an error.
  EXPECT_EQ(*none, std::nullopt);
  ASSERT_TRUE(write_generation(entry, g));
  EXPECT_EQ(entry.password, text);
  auto back = read_generation(entry);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, g);
  entry.password = "not a generation";
  // A damaged entry gives the same result as an empty one. This differs from the database key,
  // where a malformed entry is an error.
  EXPECT_EQ(read_generation(entry).value(), std::nullopt);
  entry.read_failure = "locked";
  // A failed read stays an error, though the entry still holds text: callers can tell "nothing
  // usable there" from "could not look".
  EXPECT_EQ(read_generation(entry).error(), KeychainError::keyring("locked"));
}

TEST(DbKeyInMemory, FirstStartStoresTheKeyThenReadsItBack) {
  test::MemoryCredentialStore entry;
  auto first = load_or_create_db_key(entry);
  ASSERT_TRUE(first);
  ASSERT_TRUE(entry.password);
  EXPECT_EQ(entry.password->size(), 44u);
  // Decodes what the entry holds and not only the returned key: if the two differed, the next
  // start would open the database with the wrong key.
  const auto stored = decode_db_key(*entry.password);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->equals(*first));

  auto second = load_or_create_db_key(entry);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->equals(*first));
  // The second call only read. Another write would mean that the key had been replaced or
  // needlessly stored again.
  EXPECT_EQ(entry.writes, 1);
}

TEST(DbKeyInMemory, FailedFirstWriteIsAKeyringErrorAndTheNextStartTriesAgain) {
  test::MemoryCredentialStore entry;
  entry.write_failure = "The collection is locked";
  auto failed = load_or_create_db_key(entry);
  // A key that could not be stored must not be handed out, since anything sealed with it would be
  // unreadable after the next start.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), KeychainError::keyring("The collection is locked"));
  EXPECT_EQ(display_keychain_error(failed.error()), "keychain error: The collection is locked");
  EXPECT_FALSE(entry.password);

  // Lifts the failure but keeps the same entry, still empty, so this call goes the way of a first
  // start again.
  entry.write_failure.reset();
  auto retried = load_or_create_db_key(entry);
  ASSERT_TRUE(retried);
  ASSERT_TRUE(entry.password);
  EXPECT_TRUE(decode_db_key(*entry.password)->equals(*retried));
}

TEST(DbKeyInMemory, FailedReadIsAKeyringErrorAndWritesNothing) {
  test::MemoryCredentialStore entry;
  // A valid key is present while reading fails. If the failure were taken for an empty entry, a
  // new key would overwrite this one and the data sealed with it would be lost.
  entry.password = kZeroKeyText;
  entry.read_failure = "No such secret collection";
  auto failed = load_or_create_db_key(entry);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), KeychainError::keyring("No such secret collection"));
  EXPECT_EQ(entry.writes, 0);
  EXPECT_EQ(entry.password, kZeroKeyText);
}

// A damaged entry may be the last trace of the key in use, so it is reported and left as it is.
// Replacing it would turn a problem that can be repaired by hand into lost data.
TEST(DbKeyInMemory, MalformedEntryIsReportedNotReplaced) {
  for (const auto& c : malformed_cases()) {
    SCOPED_TRACE(c.name);
    // A new entry for each case, so the count of writes starts at zero.
    test::MemoryCredentialStore entry;
    entry.password = c.text;
    auto key = load_or_create_db_key(entry);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), KeychainError::malformed());
    EXPECT_EQ(entry.writes, 0);
    EXPECT_EQ(entry.password, c.text);
  }
}

#ifdef _WIN32
// ----- the real Credential Manager ---------------------------------------------------------

constexpr wchar_t kTarget[] = L"db-key.com.zelkora.zelk";

// The password text as the blob holds it: UTF-16LE code units, no terminator (ASCII here).
std::vector<std::uint8_t> utf16_blob(const std::string& text) {
  // "=" becomes 0x3d 0x00, and 44 characters become 88 bytes. Bytes above 0x7f in the malformed
  // cases turn into code units such as 0x00ff, still valid UTF-16, so those cases reach the key
  // decoder and are refused there.
  std::vector<std::uint8_t> blob;
  for (char c : text) {
    blob.push_back(static_cast<std::uint8_t>(c));
    blob.push_back(0);
  }
  return blob;
}

// Owns copies of the fields the tests look at, because the buffer from CredReadW is gone after
// CredFree.
struct StoredCredential {
  DWORD type = 0;
  std::wstring user;
  DWORD persist = 0;
  DWORD attributes = 0;
  bool alias_empty = false;
  std::vector<std::uint8_t> blob;
};

// Tests run in parallel, one process each, and these share the program's one entry: a named
// mutex keeps them one at a time.
class CredentialManagerEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the mutex or opens the one another test process made. FALSE means that creating it
    // does not yet take it; the wait below does.
    lock_ = CreateMutexW(nullptr, FALSE, L"Local\\zelk-db-key-entry");
    ASSERT_NE(lock_, nullptr);
    const DWORD waited = WaitForSingleObject(lock_, INFINITE);
    // WAIT_ABANDONED also gives ownership: an earlier process ended without releasing the mutex.
    // Whatever entry it left behind is removed by clear() next.
    ASSERT_TRUE(waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED);
    clear();
    ASSERT_FALSE(lookup()) << "the entry is still there after CredDeleteW";
  }
  void TearDown() override {
    // gtest calls TearDown even after a fatal failure in SetUp, so the mutex may not exist.
    if (lock_ == nullptr) return;
    // Cleared while the mutex is still held. After the release this could delete the entry of the
    // next test.
    clear();
    ReleaseMutex(lock_);
    CloseHandle(lock_);
  }

  static std::optional<StoredCredential> lookup() {
    PCREDENTIALW found = nullptr;
    if (!CredReadW(kTarget, CRED_TYPE_GENERIC, 0, &found)) {
      // Only "not found" counts as an absent entry; any other error fails the test. EXPECT is used
      // because a fatal assertion cannot stand in a function that returns a value.
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
      return std::nullopt;
    }
    StoredCredential out;
    out.type = found->Type;
    // Building a wstring from a null pointer is undefined, so a missing user name is read as
    // empty.
    out.user = found->UserName != nullptr ? found->UserName : L"";
    out.persist = found->Persist;
    out.attributes = found->AttributeCount;
    out.alias_empty = found->TargetAlias == nullptr || *found->TargetAlias == L'\0';
    // The blob is counted bytes without a terminator, so its size has to come from
    // CredentialBlobSize.
    out.blob.assign(found->CredentialBlob, found->CredentialBlob + found->CredentialBlobSize);
    CredFree(found);
    return out;
  }

  // Takes the vector by value because CREDENTIALW wants a pointer to bytes that are not const.
  static void plant(std::vector<std::uint8_t> blob) {
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<wchar_t*>(kTarget);
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = blob.data();
    // Persistence and user name are the ones the first-start test expects of the program's own
    // entry.
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    credential.UserName = const_cast<wchar_t*>(L"db-key");
    ASSERT_TRUE(CredWriteW(&credential, 0)) << "CredWriteW failed: " << GetLastError();
  }

  // The result is ignored because the entry is often absent already. SetUp checks with lookup()
  // that it is really gone.
  static void clear() { CredDeleteW(kTarget, CRED_TYPE_GENERIC, 0); }

  HANDLE lock_ = nullptr;
};

TEST_F(CredentialManagerEntry, FirstStartCreatesTheEntryAndTheNextStartReadsIt) {
  // Without an argument the function works on the program's real entry, the one lookup() reads
  // directly through the Windows API.
  auto first = load_or_create_db_key();
  ASSERT_TRUE(first) << display_keychain_error(first.error());

  const auto stored = lookup();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_TRUE(stored->user == L"db-key");
  EXPECT_EQ(stored->persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  EXPECT_EQ(stored->attributes, 0u);
  EXPECT_TRUE(stored->alias_empty);
  ASSERT_EQ(stored->blob.size(), 88u);
  std::string text;
  // Each character takes two bytes, the low one first, so for ASCII the second one must be zero.
  for (std::size_t i = 0; i < stored->blob.size(); i += 2) {
    EXPECT_EQ(stored->blob[i + 1], 0) << "not UTF-16LE ASCII at " << i;
    text.push_back(static_cast<char>(stored->blob[i]));
  }
  EXPECT_TRUE(text.ends_with("="));
  std::array<std::uint8_t, 32> bytes{};
  std::size_t length = 0;
  // Decoded by libsodium and not by decode_db_key, so the check does not depend on the code under
  // test. The null ignore list allows no stray characters, and the null end pointer makes the call
  // fail if any text is left over.
  ASSERT_EQ(sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr,
                              &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(length, 32u);
  EXPECT_TRUE(DbKey(bytes).equals(*first));

  auto second = load_or_create_db_key();
  ASSERT_TRUE(second) << display_keychain_error(second.error());
  EXPECT_TRUE(second->equals(*first));
  EXPECT_EQ(lookup()->blob, stored->blob);
}

TEST_F(CredentialManagerEntry, EntryPutBackByHandIsRead) {
  plant(utf16_blob(base64_of(32, 0x11)));
  auto key = load_or_create_db_key();
  ASSERT_TRUE(key) << display_keychain_error(key.error());
  std::array<std::uint8_t, 32> want{};
  want.fill(0x11);
  EXPECT_TRUE(key->equals(DbKey(want)));
}

TEST_F(CredentialManagerEntry, MalformedEntryIsReportedAndStaysUnchanged) {
  for (const auto& c : malformed_cases()) {
    SCOPED_TRACE(c.name);
    // CredWriteW replaces the entry of the same name, so the cases need no clear() between them.
    plant(utf16_blob(c.text));
    auto key = load_or_create_db_key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), KeychainError::malformed()) << display_keychain_error(key.error());
    // Makes sure that there is an entry before the next line dereferences the result.
    ASSERT_TRUE(lookup());
    EXPECT_EQ(lookup()->blob, utf16_blob(c.text));
  }
}

TEST_F(CredentialManagerEntry, BlobThatIsNotUtf16IsAKeyringError) {
  // An odd byte count, and an unpaired high surrogate.
  for (const auto& blob : {std::vector<std::uint8_t>{0x41, 0x00, 0x42},
                           std::vector<std::uint8_t>{0x41, 0x00, 0x00, 0xd8}}) {
    plant(blob);
    auto key = load_or_create_db_key();
    ASSERT_FALSE(key);
    // The text cannot even be formed, so this is a keyring error and not the malformed one, which
    // is for text that is no key.
    EXPECT_EQ(key.error(), KeychainError::keyring("the stored credential is not valid UTF-16"))
        << display_keychain_error(key.error());
    EXPECT_EQ(lookup()->blob, blob);
  }
}

#else
// ----- the real Secret Service ---------------------------------------------------------------

// Tests run in parallel, one process each, and these share the program's one entry: a lock
// file beside the test session's bus keeps them one at a time.
class SecretServiceEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a session bus the test fails here with a hint on how to run it, instead of with an
    // obscure error from secret-tool.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus != nullptr && *bus != '\0')
        << "no D-Bus session bus, so no Secret Service: run the tests through "
           "scripts/with-test-env";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string lock_path =
        std::string(runtime != nullptr && *runtime != '\0' ? runtime : "/tmp") +
        "/zelk-db-key-entry.lock";
    // O_CLOEXEC keeps the descriptor out of the secret-tool processes started below. A flock lasts
    // until every copy of its descriptor is closed, so a child still running could otherwise hold
    // it after TearDown.
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd_, 0) << lock_path;
    // Waits until no other test process holds the lock. Everything that touches the entry comes
    // after this line.
    ASSERT_EQ(::flock(lock_fd_, LOCK_EX), 0);
    clear();
    auto entry = open_credential_store(kDbKeyService, kDbKeyUser);
    ASSERT_TRUE(entry);
    // Asks through the program's own backend, which gives an error when the service does not
    // answer and no value when the entry is absent. The exit status of secret-tool clear is not
    // looked at, so this also proves that the clearing worked.
    auto probe = (*entry)->read_password();
    ASSERT_TRUE(probe) << "the Secret Service does not answer: "
                       << display_keychain_error(probe.error());
    ASSERT_FALSE(probe->has_value()) << "the entry is still there after secret-tool clear";
  }

  void TearDown() override {
    // Still -1 when SetUp stopped before opening the file. The entry is cleared first, because
    // closing the descriptor gives up the lock.
    if (lock_fd_ >= 0) {
      clear();
      ::close(lock_fd_);
    }
  }

  // secret-tool answers the stored bytes exactly, or nothing (exit status 1) when there is no
  // such item; any other failure fails the test.
  static std::optional<std::string> lookup() {
    const auto r = test::run_process(
        {"secret-tool", "lookup", "service", "com.zelkora.zelk", "user", "db-key"});
    if (r.exited_with(1) && r.out.empty()) return std::nullopt;
    EXPECT_TRUE(r.exited_with(0)) << "secret-tool lookup failed";
    return r.out;
  }

  static void plant(const std::string& text) {
    // The secret goes in as the child's input, where secret-tool store reads it, and not as an
    // argument.
    const auto r = test::run_process({"secret-tool", "store", "--label=planted by a test",
                                      "service", "com.zelkora.zelk", "user", "db-key"},
                                     {}, text);
    ASSERT_TRUE(r.exited_with(0)) << "secret-tool store failed";
    // Reads the text back, so a test with odd bytes or line breaks does not go on with something
    // other than what it meant to plant.
    ASSERT_EQ(lookup(), text);
  }

  static void clear() {
    (void)test::run_process(
        {"secret-tool", "clear", "service", "com.zelkora.zelk", "user", "db-key"});
  }

  int lock_fd_ = -1;
};

TEST_F(SecretServiceEntry, FirstStartCreatesTheEntryAndTheNextStartReadsIt) {
  auto first = load_or_create_db_key();
  ASSERT_TRUE(first) << display_keychain_error(first.error());

  const auto stored = lookup();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 44u);
  EXPECT_TRUE(stored->ends_with("="));
  std::array<std::uint8_t, 32> bytes{};
  std::size_t length = 0;
  // As on Windows, libsodium decodes the text independently of our decoder and must use all of it.
  ASSERT_EQ(sodium_base642bin(bytes.data(), bytes.size(), stored->data(), stored->size(), nullptr,
                              &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(length, 32u);
  EXPECT_TRUE(DbKey(bytes).equals(*first));

  auto second = load_or_create_db_key();
  ASSERT_TRUE(second) << display_keychain_error(second.error());
  EXPECT_TRUE(second->equals(*first));
  // The second start must leave the stored text as it was, not merely return an equal key.
  EXPECT_EQ(lookup(), stored);
}

TEST_F(SecretServiceEntry, EntryPutBackByHandIsRead) {
  plant(base64_of(32, 0x11));
  auto key = load_or_create_db_key();
  ASSERT_TRUE(key) << display_keychain_error(key.error());
  std::array<std::uint8_t, 32> want{};
  want.fill(0x11);
  EXPECT_TRUE(key->equals(DbKey(want)));
}

TEST_F(SecretServiceEntry, MalformedEntryIsReportedAndStaysUnchanged) {
  for (const auto& c : malformed_cases()) {
    SCOPED_TRACE(c.name);
    // Storing under the same attributes replaces the previous case's text, so the entry is not
    // cleared in between.
    plant(c.text);
    auto key = load_or_create_db_key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), KeychainError::malformed()) << display_keychain_error(key.error());
    EXPECT_EQ(lookup(), c.text);
  }
}

TEST_F(SecretServiceEntry, OtherEntriesAreNotTheKey) {
  // Each neighbour shares one attribute with the real entry and differs in the other. A search by
  // service alone or by user alone would find one of them.
  for (const auto& [service, user] :
       {std::pair{"com.zelkora.zelk", "other-user"}, std::pair{"com.zelkora.other", "db-key"}}) {
    const auto r = test::run_process(
        {"secret-tool", "store", "--label=neighbour", "service", service, "user", user}, {},
        kZeroKeyText);
    ASSERT_TRUE(r.exited_with(0));
  }
  auto key = load_or_create_db_key();
  ASSERT_TRUE(key);
  // The real entry is absent at this point, so the call has to create a key of its own and not
  // return the neighbours' valid one.
  EXPECT_FALSE(key->equals(DbKey())) << "took a neighbouring entry for its own";
  const auto stored = lookup();
  ASSERT_TRUE(stored);
  EXPECT_NE(*stored, kZeroKeyText);
  // The fixture's clear() removes only the program's own entry, so the neighbours must be removed
  // here.
  for (const auto& [service, user] :
       {std::pair{"com.zelkora.zelk", "other-user"}, std::pair{"com.zelkora.other", "db-key"}}) {
    (void)test::run_process({"secret-tool", "clear", "service", service, "user", user});
  }
}
#endif  // _WIN32

}  // namespace
}  // namespace zelk::store
