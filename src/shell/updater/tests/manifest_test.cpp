/*
 * These tests feed JSON text to parse_manifest and check either the Release it returns or the kind
 * and detail of its error. Accepted manifests come in two shapes: a platforms object with an entry
 * under kPlatformKey, or url and signature at the top level. Most texts are built around
 * with_platform, so that a test spells out only the part it is about. The refusals sit in one
 * table that also fixes parts of the error wording, so rewording a parser message can fail them.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace zelk::updater {
namespace {

// Builds {rest,"platforms":{"<kPlatformKey>":entry}}. Both arguments go in as raw JSON, unescaped
// and unchecked, which lets a test pass repeated fields, wrong types or an array in place of the
// entry. rest must hold at least one field, because a comma follows it.
std::string with_platform(std::string_view entry, std::string_view rest = R"("version":"0.3.0")") {
  return "{" + std::string(rest) + R"(,"platforms":{")" + std::string(kPlatformKey) + R"(":)" +
         std::string(entry) + "}}";
}

TEST(Manifest, ReadsThisPlatformsEntry) {
  // The entries of other platforms must not matter: the darwin one has neither url nor signature
  // and holds nested values of no known meaning, yet the manifest is accepted.
  const std::string text =
      R"({"version":"0.3.0","notes":"Faster start","pub_date":"2025-03-01T10:00:00Z",)"
      R"("platforms":{"windows-x86_64":{"url":"https://x/a.msi","signature":"c2ln"},)"
      R"("darwin-aarch64":{"anything":[1,2,{"x":null}]},")" +
      std::string(kPlatformKey) +
      R"(":{"url":"https://updates.example/z.tar.gz","signature":"U0lH"}}})";
  const auto r = parse_manifest(text);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Release{"0.3.0", "Faster start", "2025-03-01T10:00:00Z",
                         "https://updates.example/z.tar.gz", "U0lH"}));
}

TEST(Manifest, ReadsTopLevelUrlAndSignatureWithoutPlatforms) {
  // The fields come in a different order than in the test above, and the unknown field extra is
  // ignored. notes and pub_date are absent and read as empty strings.
  const auto r = parse_manifest(
      R"({"signature":"U0lH","url":"https://u/z.tar.gz","version":"1.0.0-rc.1","extra":true})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Release{"1.0.0-rc.1", "", "", "https://u/z.tar.gz", "U0lH"}));
}

TEST(Manifest, AbsentAndNullNotesAndDateReadAsEmpty) {
  // Null counts as absent for these two optional fields. It does not excuse a wrong type: the
  // table of refusals below has a number for notes and an object for pub_date, both invalid.
  for (std::string_view rest : {R"("version":"0.3.0")", R"("version":"0.3.0","notes":null)",
                                R"("version":"0.3.0","pub_date":null,"notes":"")"}) {
    SCOPED_TRACE(rest);
    const auto r = parse_manifest(with_platform(R"({"url":"https://u/p","signature":"s"})", rest));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->notes, "");
    EXPECT_EQ(r->pub_date, "");
  }
}

TEST(Manifest, PlatformsTakePrecedenceOverTopLevelFields) {
  // Both places hold a complete pair with different values, so a parser that took the top-level
  // pair, or mixed the two, would show up in one of the checks below.
  const auto r =
      parse_manifest(with_platform(R"({"url":"https://p/p","signature":"P"})",
                                   R"("version":"0.3.0","url":"https://top/t","signature":"T")"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->url, "https://p/p");
  EXPECT_EQ(r->signature, "P");
}

TEST(Manifest, RefusesMalformedManifestsWhole) {
  struct Case {
    std::string text;
    UpdateErrorKind kind;
    // An empty string is found at position 0 of any detail, so cases that leave this empty check
    // the kind alone.
    std::string_view detail_part;  // expected within the error's detail
  };
  const std::string entry = R"({"url":"https://u/p","signature":"s"})";
  // Two kinds stand apart from ManifestInvalid. A well-formed platforms object without this
  // platform's key, even an empty one, gives NoPackageForPlatform, whereas platforms of the wrong
  // type is invalid. The last case is one byte over kManifestCap and consists of blanks, which
  // would also fail as JSON; expecting TooLarge fixes that the size is judged first. A null
  // signature is reported as missing, not as a wrong type.
  const std::array kCases{
      Case{"", UpdateErrorKind::ManifestInvalid, "line 1"},
      Case{"not json", UpdateErrorKind::ManifestInvalid, "line 1"},
      Case{"<html>502 Bad Gateway</html>", UpdateErrorKind::ManifestInvalid, ""},
      Case{with_platform(entry) + "x", UpdateErrorKind::ManifestInvalid, "trailing"},
      Case{R"({"version":"0.3.0","url":"https://u/p","signature":"s")",
           UpdateErrorKind::ManifestInvalid, ""},
      Case{R"(["0.3.0","","","https://u/p","s"])", UpdateErrorKind::ManifestInvalid,
           "invalid type"},
      Case{"null", UpdateErrorKind::ManifestInvalid, "invalid type"},
      Case{with_platform(entry, R"("notes":"n")"), UpdateErrorKind::ManifestInvalid,
           "missing field `version`"},
      Case{with_platform(entry, R"("version":3)"), UpdateErrorKind::ManifestInvalid,
           "invalid type"},
      Case{with_platform(entry, R"("version":"0.3")"), UpdateErrorKind::ManifestInvalid,
           "`version` is not a semantic version"},
      Case{with_platform(entry, R"("version":"v0.3.0")"), UpdateErrorKind::ManifestInvalid,
           "`version` is not a semantic version"},
      Case{with_platform(entry, R"("version":"0.3.0","version":"9.0.0")"),
           UpdateErrorKind::ManifestInvalid, "duplicate field `version`"},
      Case{with_platform(entry, R"("version":"0.3.0","notes":5)"), UpdateErrorKind::ManifestInvalid,
           "invalid type"},
      Case{with_platform(entry, R"("version":"0.3.0","pub_date":{})"),
           UpdateErrorKind::ManifestInvalid, "invalid type"},
      Case{with_platform(R"({"signature":"s"})"), UpdateErrorKind::ManifestInvalid,
           "missing field `url`"},
      Case{with_platform(R"({"url":"https://u/p"})"), UpdateErrorKind::ManifestInvalid,
           "missing field `signature`"},
      Case{with_platform(R"({"url":"https://u/p","signature":7})"),
           UpdateErrorKind::ManifestInvalid, "invalid type"},
      Case{with_platform(R"(["https://u/p","s"])"), UpdateErrorKind::ManifestInvalid,
           "invalid type"},
      Case{with_platform(R"({"url":"http://u/p","signature":"s"})"),
           UpdateErrorKind::ManifestInvalid, "`url` is not an https URL"},
      Case{with_platform(R"({"url":"file:///etc/passwd","signature":"s"})"),
           UpdateErrorKind::ManifestInvalid, "`url` is not an https URL"},
      Case{with_platform(R"({"url":"https://u/p","url":"https://v/q","signature":"s"})"),
           UpdateErrorKind::ManifestInvalid, "duplicate field `url`"},
      Case{R"({"version":"0.3.0","platforms":{")" + std::string(kPlatformKey) + R"(":)" + entry +
               R"(,")" + std::string(kPlatformKey) + R"(":)" + entry + "}}",
           UpdateErrorKind::ManifestInvalid, "duplicate field"},
      Case{R"({"version":"0.3.0","platforms":[]})", UpdateErrorKind::ManifestInvalid,
           "invalid type"},
      Case{R"({"version":"0.3.0","platforms":{"windows-x86_64":)" + entry + "}}",
           UpdateErrorKind::NoPackageForPlatform, kPlatformKey},
      Case{R"({"version":"0.3.0","platforms":{}})", UpdateErrorKind::NoPackageForPlatform, ""},
      Case{R"({"version":"0.3.0","signature":"s"})", UpdateErrorKind::ManifestInvalid,
           "missing field `url`"},
      Case{R"({"version":"0.3.0","url":"https://u/p"})", UpdateErrorKind::ManifestInvalid,
           "missing field `signature`"},
      Case{R"({"version":"0.3.0","url":"https://u/p","signature":null})",
           UpdateErrorKind::ManifestInvalid, "missing field `signature`"},
      Case{std::string(kManifestCap + 1, ' '), UpdateErrorKind::TooLarge, ""},
  };
  for (const auto& c : kCases) {
    // Shortened because the oversized case would otherwise print more than kManifestCap blanks on
    // a failure.
    SCOPED_TRACE(c.text.substr(0, 200));
    const auto r = parse_manifest(c.text);
    // Stops the test if a manifest is accepted, since error() may only be read when there is no
    // value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
    EXPECT_NE(r.error().detail.find(c.detail_part), std::string::npos) << r.error().text();
  }
}

TEST(Manifest, DeepNestingIsRefusedNotACrash) {
  // 100000 arrays inside one another, each properly closed, so depth is the only thing wrong. They
  // sit in an unknown field, which shows that skipped values are held to the depth limit too. A
  // parser that recursed once per level without a limit could run out of stack here. The text must
  // stay within kManifestCap, or the error would be TooLarge and the depth would go untested.
  const std::string deep =
      R"({"version":"0.3.0","extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const auto r = parse_manifest(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateErrorKind::ManifestInvalid);
}

}  // namespace
}  // namespace zelk::updater
