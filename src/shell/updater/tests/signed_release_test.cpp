// What a genuine signature vouches for: the trusted comment's file name and version, held to
// the offered release, this platform's package and the running version. Pure functions.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "updater/minisign.h"
#include "updater/updater.h"

namespace zelk::updater {
namespace {

using K = UpdateErrorKind;

// A field runs from one tab to the next, and its name ends at the first colon, so "file:a:b" gives
// the value "a:b". Order does not matter and unknown fields are passed over, but file and version
// must each occur exactly once and the version must not be empty. A repeated field is refused
// rather than resolved, so "version:0.3.0" followed by "version:9.9.9" gives neither.
TEST(SignedRelease, ReadsTheFileAndVersionOfTheTrustedComment) {
  struct Case {
    std::string_view name;
    std::string comment;
    std::optional<SignedRelease> read;  // nullopt: SignedReleaseUnnamed
  };
  const Case cases[] = {
      {"as sign-release writes it",
       "timestamp:1765929600\tfile:zelkora-0.3.0-linux-x86_64.tar.gz\tversion:0.3.0",
       SignedRelease{"zelkora-0.3.0-linux-x86_64.tar.gz", "0.3.0"}},
      {"in another order, with an unknown field",
       "version:1.0.0-rc.1\tchannel:beta\tfile:zelkora-1.0.0-rc.1-linux-x86_64.tar.gz",
       SignedRelease{"zelkora-1.0.0-rc.1-linux-x86_64.tar.gz", "1.0.0-rc.1"}},
      {"a value holding a colon", "file:a:b\tversion:0.3.0", SignedRelease{"a:b", "0.3.0"}},
      {"minisign's own comment",
       "timestamp:1765929600\tfile:zelkora-0.3.0-linux-x86_64.tar.gz\thashed", std::nullopt},
      {"no file", "timestamp:1\tversion:0.3.0", std::nullopt},
      {"an empty version", "file:x.tar.gz\tversion:", std::nullopt},
      {"two versions", "file:x.tar.gz\tversion:0.3.0\tversion:9.9.9", std::nullopt},
      {"two files", "file:x.tar.gz\tfile:y.tar.gz\tversion:0.3.0", std::nullopt},
      {"fields split by spaces", "file:x.tar.gz version:0.3.0", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_signed_release(c.comment);
    // The ASSERT lines return from the whole test, so neither the value nor the error is read from
    // a result that lacks it; the cases after a failed one do not run.
    if (c.read) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.read);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, K::SignedReleaseUnnamed);
    }
  }
}

// The expected name is built from kPlatformKey, so the test holds on whichever platform it is
// built for.
TEST(SignedRelease, PackageFileNameIsThePlatformsPackage) {
  EXPECT_EQ(package_file_name("0.3.0"), "zelkora-0.3.0-" + std::string(kPlatformKey) + ".tar.gz");
}

// Three versions meet here: the one in the signed comment, the one offered and the one running.
// The signed version must equal the offered one and be newer than the running one, and the signed
// file name must be the one package_file_name gives for that version.
TEST(SignedRelease, OnlyThisPlatformsPackageOfTheOfferedNewerVersionPasses) {
  const std::string ours = package_file_name("0.3.0");
  struct Case {
    std::string_view name;
    SignedRelease signed_release;
    std::string_view offered;
    std::string_view running;
    std::optional<K> refused;  // nullopt: it passes
  };
  // Each refusal pins its kind. Release 0.1.0 offered as 9.9.9 looks newer than the running 0.2.1,
  // but its signature says 0.1.0, hence SignedVersionMismatch. Offered under its own number it
  // passes that comparison and fails as SignedVersionNotNewer. Build metadata counts as a
  // difference too: 0.3.0 does not match 0.3.0+x.
  const Case cases[] = {
      {"the offered newer release", {ours, "0.3.0"}, "0.3.0", "0.2.1", std::nullopt},
      {"a pre-release newer than the running one",
       {package_file_name("0.3.0-rc.1"), "0.3.0-rc.1"},
       "0.3.0-rc.1",
       "0.2.1",
       std::nullopt},
      {"an older release offered under a newer number",
       {package_file_name("0.1.0"), "0.1.0"},
       "9.9.9",
       "0.2.1",
       K::SignedVersionMismatch},
      {"the offered number with other build metadata",
       {ours, "0.3.0"},
       "0.3.0+x",
       "0.2.1",
       K::SignedVersionMismatch},
      {"another platform's package",
       {"zelkora-0.3.0-linux-aarch64.tar.gz", "0.3.0"},
       "0.3.0",
       "0.2.1",
       K::SignedForOtherPackage},
      {"the Windows installer",
       {"zelkora-0.3.0-windows-x86_64.msi", "0.3.0"},
       "0.3.0",
       "0.2.1",
       K::SignedForOtherPackage},
      {"another version's package name",
       {package_file_name("0.2.9"), "0.3.0"},
       "0.3.0",
       "0.2.1",
       K::SignedForOtherPackage},
      {"the running release itself",
       {package_file_name("0.2.1"), "0.2.1"},
       "0.2.1",
       "0.2.1",
       K::SignedVersionNotNewer},
      {"an older release under its own number",
       {package_file_name("0.1.0"), "0.1.0"},
       "0.1.0",
       "0.2.1",
       K::SignedVersionNotNewer},
      {"a running version that is none", {ours, "0.3.0"}, "0.3.0", "0.2", K::VersionInvalid},
      {"a signed version that is none",
       {package_file_name("v0.3"), "v0.3"},
       "v0.3",
       "0.2.1",
       K::VersionInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = check_signed_release(c.signed_release, c.offered, c.running);
    if (!c.refused) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.refused) << r.error().text();
    }
  }
}

}  // namespace
}  // namespace zelk::updater
