/*
 * Keys and signatures are made freshly for each fixture test, then read back through
 * parse_public_key and parse_signature and checked with verify_signature. The fixture's verdict()
 * chains these three steps, so one table can hold failures of reading and failures of verifying
 * alike. The refusal tests start from good input and spoil it in one place, expecting the error
 * kind of the step that should notice. One test outside the fixture checks the settings compiled
 * into the updater instead.
 */
#include "updater/minisign.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "support/temp_dir.h"
#include "update_fixture.h"
#include "updater/updater.h"

namespace zelk::updater {
namespace {

using test::base64;
using test::Hashing;
using test::unbase64;

// The span only points into s, so the string must outlive each use of it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// SetUp runs before each test, so every test has its own folder, two unrelated keys and a package
// file. key_ is the one signatures are checked against; other_ supplies signatures and a key id
// that must be refused.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = test::make_signing_key(dir_.path(), "release");
    other_ = test::make_signing_key(dir_.path(), "other");
    file_ = dir_ / "package.tar.gz";
    // 20 bytes of text and 5000 of filler, 5020 in all. The file and content_ must stay equal,
    // because signing reads the file while verdict() is given the string.
    content_ = "the package's bytes\n" + std::string(5000, 'x');
    test::write_file(file_, content_);
  }

  // The verdict on `content` for the signature file `sig_text` (not yet base64).
  std::expected<void, UpdateError> verdict(const std::string& sig_text, const std::string& content,
                                           const test::SigningKey& key) {
    const auto public_key = parse_public_key(key.public_base64);
    // EXPECT and not ASSERT, since an ASSERT macro returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(public_key);
    const auto sig = parse_signature(base64(sig_text));
    // A reading error is passed on unchanged, so callers can tell SignatureInvalid from the kinds
    // that verify_signature gives.
    if (!sig) return std::unexpected(sig.error());
    return verify_signature(bytes_of(content), *sig, *public_key);
  }

  zelk::test::TempDir dir_;
  test::SigningKey key_, other_;
  std::filesystem::path file_;
  std::string content_;
};

TEST_F(Minisign, AcceptsBothSignatureAlgorithms) {
  for (Hashing h : {Hashing::Prehashed, Hashing::Legacy}) {
    SCOPED_TRACE(h == Hashing::Prehashed ? "ED" : "Ed");
    const std::string sig = test::sign_file(key_, file_, h);
    const auto parsed = parse_signature(base64(sig));
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->algorithm, h == Hashing::Prehashed ? SignatureAlgorithm::Ed25519Hashed
                                                         : SignatureAlgorithm::Ed25519);
    // The value begins after the line's "trusted comment: " prefix, so the parser must have
    // removed it.
    EXPECT_TRUE(parsed->trusted_comment.starts_with("timestamp:"));
    const auto ok = verdict(sig, content_, key_);
    EXPECT_TRUE(ok) << ok.error().text();
  }
}

TEST_F(Minisign, ReadsThePublicKeyAsFileTextOrAsBase64) {
  const auto from_text = parse_public_key(key_.public_text);
  const auto from_base64 = parse_public_key(key_.public_base64);
  ASSERT_TRUE(from_text) << from_text.error().text();
  ASSERT_TRUE(from_base64) << from_base64.error().text();
  EXPECT_EQ(from_text->key, from_base64->key);
  EXPECT_EQ(from_text->key_id, from_base64->key_id);
  // Without its final line break, and with CRLF line ends, the file still reads the same.
  std::string crlf = key_.public_text;
  // Puts a carriage return before the first line break, the one that ends the comment line.
  crlf.insert(crlf.find('\n'), "\r");
  for (const std::string& text : {key_.public_text.substr(0, key_.public_text.size() - 1), crlf}) {
    const auto k = parse_public_key(text);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->key, from_text->key);
  }
}

// In a suite of its own because GoogleTest does not allow TEST and TEST_F under one suite name. It
// fails the build's tests if the compiled-in key cannot be read.
TEST(MinisignBuildSetting, TheCompiledInKeyAndEndpointAreUsable) {
  const UpdaterConfig config = default_config();
  EXPECT_TRUE(config.endpoint.starts_with("https://")) << config.endpoint;
  EXPECT_FALSE(config.ca_file);
  const auto key = parse_public_key(config.public_key);
  EXPECT_TRUE(key) << key.error().text();
}

TEST_F(Minisign, RefusesMalformedPublicKeys) {
  // Everything after the comment line, with the key line's own line break still at the end. The
  // next line drops that break before decoding.
  const std::string key_line = key_.public_text.substr(key_.public_text.find('\n') + 1);
  const std::string raw_key = unbase64(key_line.substr(0, key_line.size() - 1));
  // The decoded key line is 42 bytes: 2 algorithm letters, 8 of key id and 32 of key. Keeping 41
  // makes it one byte short, and "Xd" in front of the bytes from index 2 changes the algorithm but
  // not the length. The entries mix plain text and base64, as parse_public_key takes both forms,
  // and each must fail with the same kind.
  const std::array<std::string, 9> kBad{
      "",
      "not base64!",
      key_line,                          // the key line without its comment line
      base64("untrusted comment: k\n"),  // no key line
      "untrusted comment: k\n" + base64(raw_key.substr(0, 41)) + "\n",
      "untrusted comment: k\n" + base64("Xd" + raw_key.substr(2)) + "\n",  // not Ed25519
      "untrusted comment: k\n" + key_line + key_line,                      // a third line
      "comment: k\n" + key_line,
      // The file cut short inside its key line. Cut in the text, not in its base64 form: the
      // key id's length varies (minisign leaves out its leading zeros), and where the file's
      // length makes its base64 end in padding, four symbols less would cut only the last newline.
      base64(key_.public_text.substr(0, key_.public_text.size() - 3)),
  };
  for (const auto& text : kBad) {
    SCOPED_TRACE(text);
    const auto k = parse_public_key(text);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().kind, UpdateErrorKind::PublicKeyInvalid);
  }
}

TEST_F(Minisign, RefusesEveryAlteration) {
  const std::string good = test::sign_file(key_, file_, Hashing::Prehashed);
  const std::string legacy = test::sign_file(key_, file_, Hashing::Legacy);
  const std::string by_other = test::sign_file(other_, file_, Hashing::Prehashed);
  std::vector<std::string> lines;
  // Splits the signature file into lines without their breaks. The text must end in a line break,
  // so that find succeeds for the last line too.
  for (std::size_t at = 0; at < good.size();) {
    const std::size_t end = good.find('\n', at);
    lines.push_back(good.substr(at, end - at));
    at = end + 1;
  }
  // Untrusted comment, signature, trusted comment, global signature. The helpers below index these
  // lines, so the test stops here if the count is off.
  ASSERT_EQ(lines.size(), 4u);
  // Gives each line its break back, so joining unchanged lines yields the good file again.
  auto join = [](const std::vector<std::string>& l) {
    std::string s;
    for (const auto& x : l) s += x + "\n";
    return s;
  };
  // Replaces the signature line's decoded bytes with f(bytes).
  auto with_sig_bytes = [&](const std::function<void(std::string&)>& f) {
    // Works on a copy, as the next case needs the good lines intact.
    auto l = lines;
    std::string raw = unbase64(l[1]);
    f(raw);
    l[1] = base64(raw);
    return join(l);
  };
  auto with_line = [&](std::size_t i, std::string text) {
    auto l = lines;
    l[i] = std::move(text);
    return join(l);
  };
  // The signature line decodes to 74 bytes, 2 of algorithm, 8 of key id and 64 of signature, which
  // makes 100 base64 characters. Hence the 100 here, and the 8 bytes from index 2 are the key id.
  std::string other_key_id = unbase64(by_other.substr(by_other.find('\n') + 1, 100)).substr(2, 8);

  struct Case {
    std::string name;
    std::string sig;
    std::string content;
    UpdateErrorKind kind;
  };
  std::string altered = content_;
  // Flips one bit in the filler, turning an 'x' into a 'y' and leaving the length as it was.
  altered[100] ^= 1;
  // The kinds also fix the order of the checks. A foreign key id on a genuine signature is a
  // KeyMismatch, so the id is compared first. Changing the algorithm to "Ed" still reads well but
  // fails on the package, because the signature was made over its hash. Byte 20 lies past the 10
  // bytes of algorithm and id, inside the signature proper. A global signature of 64 wrong bytes
  // fails as TrustedCommentInvalid, but 63 bytes already fail at reading.
  const std::vector<Case> cases{
      {"signed by another key", by_other, content_, UpdateErrorKind::KeyMismatch},
      {"another key's id on this key's signature",
       with_sig_bytes([&](std::string& r) { r.replace(2, 8, other_key_id); }), content_,
       UpdateErrorKind::KeyMismatch},
      {"altered package", good, altered, UpdateErrorKind::PackageSignatureInvalid},
      {"altered package, legacy signature", legacy, altered,
       UpdateErrorKind::PackageSignatureInvalid},
      {"truncated package", good, content_.substr(0, content_.size() / 2),
       UpdateErrorKind::PackageSignatureInvalid},
      {"altered signature", with_sig_bytes([](std::string& r) { r[20] ^= 0x40; }), content_,
       UpdateErrorKind::PackageSignatureInvalid},
      {"algorithm switched to legacy", with_sig_bytes([](std::string& r) { r[1] = 'd'; }), content_,
       UpdateErrorKind::PackageSignatureInvalid},
      {"altered trusted comment", with_line(2, lines[2] + " "), content_,
       UpdateErrorKind::TrustedCommentInvalid},
      {"trusted comment replaced", with_line(2, "trusted comment: timestamp:1\tfile:other"),
       content_, UpdateErrorKind::TrustedCommentInvalid},
      {"altered global signature", with_line(3, base64(std::string(64, 'A'))), content_,
       UpdateErrorKind::TrustedCommentInvalid},
      {"truncated to three lines", join({lines[0], lines[1], lines[2]}), content_,
       UpdateErrorKind::SignatureInvalid},
      {"cut inside the signature line", good.substr(0, good.find('\n') + 40), content_,
       UpdateErrorKind::SignatureInvalid},
      {"short signature", with_sig_bytes([](std::string& r) { r.pop_back(); }), content_,
       UpdateErrorKind::SignatureInvalid},
      {"unknown algorithm", with_sig_bytes([](std::string& r) { r[1] = 'X'; }), content_,
       UpdateErrorKind::SignatureInvalid},
      {"no untrusted comment", with_line(0, "signature from minisign"), content_,
       UpdateErrorKind::SignatureInvalid},
      {"no trusted comment prefix", with_line(2, lines[2].substr(9)), content_,
       UpdateErrorKind::SignatureInvalid},
      {"short global signature", with_line(3, base64(std::string(63, 'A'))), content_,
       UpdateErrorKind::SignatureInvalid},
      {"empty", "", content_, UpdateErrorKind::SignatureInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = verdict(c.sig, c.content, key_);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, c.kind) << v.error().text();
  }
}

TEST_F(Minisign, SignatureTextMustBeCanonicalBase64) {
  const std::string b64 = base64(test::sign_file(key_, file_));
  // One symbol short, a line break after, a blank before, and a foreign symbol at index 40 with
  // the length kept. The last text is valid base64, 10000 symbols for 7500 bytes, but decodes to
  // no signature file.
  for (const std::string& text :
       {b64.substr(0, b64.size() - 1), b64 + "\n", " " + b64,
        b64.substr(0, 40) + "*" + b64.substr(41), std::string(10000, 'A')}) {
    SCOPED_TRACE(text.substr(0, 60));
    const auto sig = parse_signature(text);
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().kind, UpdateErrorKind::SignatureInvalid);
  }
}

}  // namespace
}  // namespace zelk::updater
