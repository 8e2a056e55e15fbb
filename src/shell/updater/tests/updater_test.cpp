// Whole updates against a local HTTPS server with a test CA: manifests written by
// scripts/sign-release, packages made by tar and signed by minisign, installed into a
// temporary install folder whose program, once started, records which version it is.
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "https_test_server.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "update_fixture.h"

namespace zelk::updater {
namespace {

using test::HttpsTestServer;
using test::Route;

// Every check in these tests runs as this version. 0.3.0 lies above it and gets offered, while the
// 0.1.0 package built further down lies below it and must be refused.
constexpr std::string_view kRunning = "0.2.1";
constexpr std::string_view kNewer = "0.3.0";

// Waits (bounded, for a broken test only) until `condition` holds.
bool eventually(const std::function<bool()>& condition) {
  // 3000 rounds of 10 ms bound the wait to about 30 s. A condition that already holds costs no
  // sleep.
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the final sleep, so that a condition met during those 10 ms still counts.
  return condition();
}

// The first `size` bytes of the file open as `fd`.
std::string read_all(int fd, std::uint64_t size) {
  // The buffer is sized up front and filled in place. pread takes its own offset, so the
  // descriptor's file position stays where it was for whoever uses the package next.
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    // End of file or an error gives back just the bytes read so far. A file shorter than `size`
    // therefore compares unequal instead of looping forever.
    if (n <= 0) return out.substr(0, done);
    done += static_cast<std::size_t>(n);
  }
  return out;
}

// "2025-03-01T10:00:00Z": the form sign-release writes.
bool is_utc_timestamp(std::string_view t) {
  // A 'd' stands for one digit and the other characters stand for themselves. Only the form is
  // tested: "9999-99-99T99:99:99Z" passes too.
  constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
  // Equal lengths keep kForm[i] in range in the loop below.
  if (t.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (kForm[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != kForm[i]) return false;
  return true;
}

// Each test gets its own temporary root with keys, packages and an apps folder holding one
// installed program, "old", plus a server offering a signed 0.3.0 package, "new". Tests change one
// part of this, run an update and compare the disk with the snapshots taken in SetUp.
class Update : public ::testing::Test {
 protected:
  // The order matters: keys come before signing, and the server comes before the manifest, because
  // package_url() writes the server's port into it.
  void SetUp() override {
    ::chmod(root_.path().c_str(), 0755);  // one test runs part of an update as another user
    std::filesystem::create_directories(keys_);
    std::filesystem::create_directories(packages_);
    std::filesystem::create_directories(apps_);
    // The configuration trusts the first key. The second serves the cases where the signer and the
    // configured key differ.
    key_ = test::make_signing_key(keys_, "release");
    other_key_ = test::make_signing_key(keys_, "other");
    server_ = HttpsTestServer::start(test::test_certs().cert, test::test_certs().key);

    // The label is what the program writes to started-by when it runs, so the tests can tell which
    // version was started. The snapshot is the state that a refused update must leave.
    test::make_program_folder(folder(), "old");
    installed_ = test::snapshot(folder());

    // The folder and the archive share the name that the trusted comment carries, see
    // newer_comment().
    const auto top = packages_ / "zelkora-0.3.0-linux-x86_64";
    test::make_program_folder(top, "new");
    // Taken before packing, so that an installed folder can be compared with what went into the
    // archive.
    packaged_ = test::snapshot(top);
    package_ = test::make_tar_gz(top);
    package_path_ = packages_ / "zelkora-0.3.0-linux-x86_64.tar.gz";
    // Signing returns the manifest text and leaves the .minisig file beside the package. The read
    // on the next statement depends on that.
    manifest_ =
        test::sign_release(key_, package_path_, std::string(kNewer), package_url(), "Faster start");
    signature_ = test::read_file(package_path_.string() + ".minisig");
    serve_release();
  }

  // The newer release as sign-release made it, and the configuration that trusts it.
  void serve_release() {
    // Tables of cases call this before each case to undo what the previous one changed in the
    // routes or the configuration.
    server_->set("/latest.json", {200, manifest_, std::nullopt, ""});
    server_->set("/zelkora.tar.gz", {200, package_, std::nullopt, ""});
    // Assigning a whole new value also drops a different public key or short deadlines that an
    // earlier case put in.
    config_ = {server_->url("/latest.json"), key_.public_base64, test::test_certs().ca};
    // The count starts again with the release, so that an expectation of 0 or 1 holds for one case
    // at a time.
    ends_ = 0;
  }

  std::filesystem::path folder() const { return apps_ / "zelkora"; }
  std::string package_url() const {
    return "https://localhost:" + std::to_string(server_->port()) + "/zelkora.tar.gz";
  }

  // The real way of ending the process would end the test run, so this one only counts its calls.
  // The callback captures the fixture and must not outlive it.
  InstallTarget target() {
    InstallTarget t;
    t.folder = folder();
    t.end_process = [this] { ++ends_; };
    return t;
  }

  // An absent file reads as an empty string, which means that no program has been started from
  // this folder yet. Tests poll for a non-empty result because the new program runs on its own
  // time.
  std::string started_by() const {
    const auto p = folder() / "started-by";
    return std::filesystem::exists(p) ? test::read_file(p) : std::string();
  }

  // Serves a manifest for the package with this signature file text.
  void serve_signature(const std::string& signature_text) {
    // Only the manifest changes. The package route stays as it was, so a case that needs other
    // package bytes has to set them itself.
    server_->set(
        "/latest.json",
        {200, test::manifest_text(std::string(kNewer), package_url(), test::base64(signature_text)),
         std::nullopt, ""});
  }

  // What a refused update must leave: the same files, no working folder beside the install, no
  // ending of the process and no program started. A test that changes the folder on purpose must
  // take installed_ again first, and one that starts the program must remove started-by.
  void expect_installed_program_unchanged() {
    EXPECT_EQ(test::snapshot(folder()), installed_);
    EXPECT_EQ(test::entry_names(apps_), std::vector<std::string>{"zelkora"});
    EXPECT_EQ(ends_, 0);
    EXPECT_EQ(started_by(), "");
  }

  // Runs both steps as one and passes on an error from either, so a test need not know whether the
  // check or the install refused.
  std::expected<void, UpdateError> check_and_install() {
    auto release = check(config_, kRunning);
    if (!release) return std::unexpected(release.error());
    // No offer is a test failure here. The early return then avoids reading an empty optional, but
    // it returns success, so callers that expect an error fail as well.
    EXPECT_TRUE(release->has_value());
    if (!*release) return {};
    return download_and_install(config_, **release, kRunning, target());
  }

  // The trusted comment sign-release writes for the newer release's package.
  static std::string newer_comment() {
    return test::release_comment("zelkora-0.3.0-linux-x86_64.tar.gz", std::string(kNewer));
  }

  // Must stay the first member: the three paths below are built from it in declaration order, and
  // since destruction runs in reverse, the server is gone before the folder is.
  zelk::test::TempDir root_;
  std::filesystem::path keys_ = root_ / "keys";
  std::filesystem::path packages_ = root_ / "packages";
  std::filesystem::path apps_ = root_ / "apps";
  test::SigningKey key_, other_key_;
  std::unique_ptr<HttpsTestServer> server_;
  // In order: snapshots of the installed and the packaged folder, the archive's bytes, the
  // manifest text and the text of the .minisig file.
  std::string installed_, packaged_, package_, manifest_, signature_;
  std::filesystem::path package_path_;
  UpdaterConfig config_;
  int ends_ = 0;
};

TEST_F(Update, OffersOnlyAReleaseNewerThanTheRunningOne) {
  struct Case {
    std::string_view running;
    bool offered;
  };
  // The versions follow semantic versioning. 0.3.0-rc.1 comes before 0.3.0, so the release is
  // offered; the build part in 0.3.0+local does not count, so it is not. 0.10.0 is the newer one
  // since 10 is above 3, although comparing the text would say otherwise.
  constexpr std::array kCases{
      Case{"0.2.1", true},        Case{"0.3.0-rc.1", true},   Case{"0.0.9", true},
      Case{"0.3.0", false},       Case{"0.3.0+local", false}, Case{"0.3.1", false},
      Case{"1.0.0-alpha", false}, Case{"0.10.0", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.running);
    const auto r = check(config_, c.running);
    // Having nothing to offer is a success with an empty optional, not an error, so this holds for
    // every row.
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->has_value(), c.offered);
    if (!c.offered) {
      EXPECT_EQ(offer_json(*r), "null");
      continue;
    }
    const Release& release = **r;
    EXPECT_EQ(release.version, kNewer);
    EXPECT_EQ(release.notes, "Faster start");
    EXPECT_TRUE(is_utc_timestamp(release.pub_date)) << release.pub_date;
    EXPECT_EQ(release.url, package_url());
    // The manifest carries the whole .minisig file in base64, comments included, and not just the
    // signature line.
    EXPECT_EQ(test::unbase64(release.signature), signature_);
    // The JSON holds only these three fields: the address and the signature stay out of it.
    EXPECT_EQ(offer_json(*r), R"({"version":"0.3.0","notes":"Faster start","pubDate":")" +
                                  release.pub_date + R"("})");
  }
  EXPECT_EQ(ends_, 0);
}

TEST_F(Update, AnInvalidRunningVersionIsAnError) {
  // Two numbers where three are needed. The request count below shows that the version is refused
  // before the server is asked.
  const auto r = check(config_, "0.2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateErrorKind::VersionInvalid);
  EXPECT_EQ(server_->requests("/latest.json"), 0);
}

TEST_F(Update, InstallsTheNewerReleaseAndStartsIt) {
  // minisign marks a signature over the file's hash with ED and one over the file itself with Ed.
  // The first round uses the release from SetUp, the second replaces its signature.
  for (test::Hashing hashing : {test::Hashing::Prehashed, test::Hashing::Legacy}) {
    SCOPED_TRACE(hashing == test::Hashing::Prehashed ? "ED" : "Ed");
    if (hashing == test::Hashing::Legacy) {
      // Start again from the old program, this time with a legacy signature.
      std::filesystem::remove_all(folder());
      // The first round left the new program installed. Without a fresh old one, the second round
      // could pass without having replaced anything.
      test::make_program_folder(folder(), "old");
      ends_ = 0;
      // The same package bytes as before, so the kind of signature is the one thing that differs.
      serve_signature(test::sign_file(key_, package_path_, hashing, newer_comment()));
    }
    const auto done = check_and_install();
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(ends_, 1);
    // The updated program starts once the process has ended (here: once the test's ending
    // has returned), and it is the new one.
    ASSERT_TRUE(eventually([&] { return !started_by().empty(); }));
    EXPECT_EQ(started_by(), "new\n");
    // The started program wrote this file into the folder. It is not part of the package, so it
    // has to go before the snapshots are compared.
    std::filesystem::remove(folder() / "started-by");
    EXPECT_EQ(test::snapshot(folder()), packaged_);
    // Neither the unpacked folder nor the old one is left behind.
    EXPECT_EQ(test::entry_names(apps_), std::vector<std::string>{"zelkora"});
  }
}

TEST_F(Update, DownloadAndInstallSeparately) {
  const auto release = check(config_, kRunning);
  ASSERT_TRUE(release && *release);
  // Does by hand what download_and_install does in one call, which lets the test look at the
  // package and the folders between the two steps.
  const auto package = download(config_, **release, kRunning, apps_);
  ASSERT_TRUE(package) << package.error().text();
  EXPECT_EQ(package->version(), kNewer);
  // The package can be read through its descriptor only, so this is how its bytes are compared
  // with what the server sent.
  EXPECT_EQ(read_all(package->fd(), package->size()), package_);
  // Downloading leaves nothing behind: the package is in a file without a name.
  EXPECT_EQ(test::snapshot(folder()), installed_);
  EXPECT_EQ(test::entry_names(apps_), std::vector<std::string>{"zelkora"});
  ::chmod(folder().c_str(), 0750);
  // The install takes neither the configuration nor the release: the downloaded package stands for
  // both.
  const auto done = install(*package, target());
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(ends_, 1);
  // The new folder has the permissions the installed one had.
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  // The mask removes the file type and keeps the permission bits. The old folder was set to 0750
  // just before the install, so a new folder left at a default such as 0755 would show here.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_TRUE(eventually([&] { return !started_by().empty(); }));
  EXPECT_EQ(started_by(), "new\n");
}

TEST_F(Update, RefusesPackagesThatDoNotVerifyAndLeavesTheProgramAsItWas) {
  std::string altered_package = package_;
  // One flipped bit leaves the length as it was, so only the signature can tell the difference.
  altered_package[altered_package.size() / 2] ^= 0x01;
  // The third line; the first, "untrusted comment: ...", is signed by nothing.
  const std::size_t comment = signature_.find("\ntrusted comment: ") + 1;
  std::string altered_comment = signature_;
  // "trusted comment: " is 17 characters long, so this is the first character of the comment's own
  // text. The line keeps its form and the package's signature still holds; what breaks is the
  // second signature, which covers the comment.
  altered_comment[comment + 17] = 'T';  // "Timestamp:..."
  std::string altered_signature = signature_;
  {
    // The second line is 100 base64 characters for 74 bytes: 2 for the algorithm, 8 for the key id
    // and 64 for the signature.
    const std::size_t line = signature_.find('\n') + 1;
    std::string raw = test::unbase64(signature_.substr(line, 100));
    // Byte 40 lies beyond the first 10, inside the signature itself. The key id still matches, so
    // the expected error is a bad signature and not a wrong key.
    raw[40] ^= 0x10;
    // 74 bytes encode to 100 characters again, so the lines that follow keep their places.
    altered_signature.replace(line, 100, test::base64(raw));
  }

  struct Case {
    std::string name;
    // Runs after serve_release(), so it only has to state how the case departs from a good
    // release.
    std::function<void()> arrange;
    UpdateErrorKind kind;
  };
  const std::vector<Case> cases{
      {"a package signed with another key",
       [&] {
         // The package and the comment are right and the signature is valid, but the key id in it
         // is not that of the configured key.
         serve_signature(
             test::sign_file(other_key_, package_path_, test::Hashing::Prehashed, newer_comment()));
       },
       UpdateErrorKind::KeyMismatch},
      {"configured with another key", [&] { config_.public_key = other_key_.public_text; },
       UpdateErrorKind::KeyMismatch},
      {"a truncated signature",
       [&] { serve_signature(signature_.substr(0, signature_.size() - 30)); },
       UpdateErrorKind::SignatureInvalid},
      {"a signature cut to its first line",
       [&] { serve_signature(signature_.substr(0, signature_.find('\n') + 1)); },
       UpdateErrorKind::SignatureInvalid},
      {"an altered signature", [&] { serve_signature(altered_signature); },
       UpdateErrorKind::PackageSignatureInvalid},
      {"an altered package",
       [&] {
         server_->set("/zelkora.tar.gz", {200, altered_package, std::nullopt, ""});
       },
       UpdateErrorKind::PackageSignatureInvalid},
      {"another package",
       [&] {
         // The original bytes are all there with ten more behind them: the signature covers the
         // file to its end.
         server_->set("/zelkora.tar.gz", {200, package_ + std::string(10, '\0'), std::nullopt, ""});
       },
       UpdateErrorKind::PackageSignatureInvalid},
      {"an altered trusted comment", [&] { serve_signature(altered_comment); },
       UpdateErrorKind::TrustedCommentInvalid},
      {"a download that stops half-way",
       [&] {
         // The body breaks off after half its bytes. That is reported as a failed transfer, not as
         // a package with a bad signature.
         server_->set("/zelkora.tar.gz", {200, package_, package_.size() / 2, ""});
       },
       UpdateErrorKind::Network},
      {"a package that is not there",
       [&] {
         server_->set("/zelkora.tar.gz", {404, "gone", std::nullopt, ""});
       },
       UpdateErrorKind::HttpStatus},
      {"a package redirected to plain http",
       [&] {
         // A redirect away from https counts as a network failure. An endpoint configured as plain
         // http is reported as InsecureUrl instead, as a later test shows.
         server_->set("/zelkora.tar.gz",
                      {302, "", std::nullopt,
                       "http://127.0.0.1:" + std::to_string(server_->port()) + "/plain.tar.gz"});
       },
       UpdateErrorKind::Network},
      {"a malformed configured key", [&] { config_.public_key = "RWQ"; },
       UpdateErrorKind::PublicKeyInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_release();
    c.arrange();
    const auto done = check_and_install();
    // Stops the whole test at the first case that gets installed, since the later ones would then
    // start from a replaced program.
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, c.kind) << done.error().text();
    expect_installed_program_unchanged();
    // Give a wrongly started program the time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // expect_installed_program_unchanged() looked at once. A program started by mistake may need a
    // moment to write its file, so the look is repeated after the pause.
    EXPECT_EQ(started_by(), "");
  }
}

TEST_F(Update, AMalformedSignatureIsRefusedBeforeTheDownload) {
  serve_signature("not a signature");
  const auto done = check_and_install();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, UpdateErrorKind::SignatureInvalid);
  // A signature that cannot be parsed costs no download: the package was not asked for once.
  EXPECT_EQ(server_->requests("/zelkora.tar.gz"), 0);
  expect_installed_program_unchanged();
}

TEST_F(Update, RefusesManifestsThatAreMalformedOrCannotBeHad) {
  struct Case {
    std::string name;
    Route route;
    UpdateErrorKind kind;
  };
  // A platform entry with both of its fields, so the cases that use it fail for what surrounds it:
  // a missing version, or another platform's name.
  const std::string entry = R"({"url":")" + package_url() + R"(","signature":"c2ln"})";
  // The kinds keep causes apart. A manifest one byte over kManifestCap is TooLarge although its
  // spaces are no JSON either, one cut half-way is a Network failure rather than bad JSON, and a
  // well-formed one without this platform has a kind of its own.
  const std::vector<Case> cases{
      {"not JSON",
       {200, "<html>Bad gateway</html>", std::nullopt, ""},
       UpdateErrorKind::ManifestInvalid},
      {"empty", {200, "", std::nullopt, ""}, UpdateErrorKind::ManifestInvalid},
      {"without a version",
       {200, R"({"platforms":{")" + std::string(kPlatformKey) + R"(":)" + entry + "}}",
        std::nullopt, ""},
       UpdateErrorKind::ManifestInvalid},
      {"without a signature",
       {200, R"({"version":"0.3.0","url":")" + package_url() + R"("})", std::nullopt, ""},
       UpdateErrorKind::ManifestInvalid},
      {"without this platform",
       {200, R"({"version":"0.3.0","platforms":{"windows-x86_64":)" + entry + "}}", std::nullopt,
        ""},
       UpdateErrorKind::NoPackageForPlatform},
      {"cut half-way", {200, manifest_, manifest_.size() / 2, ""}, UpdateErrorKind::Network},
      {"not found", {404, "no", std::nullopt, ""}, UpdateErrorKind::HttpStatus},
      {"redirected to plain http",
       {302, "", std::nullopt, "http://127.0.0.1:" + std::to_string(server_->port()) + "/x"},
       UpdateErrorKind::Network},
      {"too large",
       {200, std::string(kManifestCap + 1, ' '), std::nullopt, ""},
       UpdateErrorKind::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces this one route completely, so nothing has to be reset between them.
    server_->set("/latest.json", c.route);
    const auto r = check(config_, kRunning);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
  }
  // Counted over all the cases together: none of them led to a request for the package.
  EXPECT_EQ(server_->requests("/zelkora.tar.gz"), 0);
  expect_installed_program_unchanged();
}

TEST_F(Update, SpeaksOnlyHttpsWithAValidCertificateForTheHost) {
  const auto& certs = test::test_certs();
  // Both servers offer the good manifest, so their certificates are the only reason left to refuse
  // them.
  auto self_signed = HttpsTestServer::start(certs.self_signed_cert, certs.self_signed_key);
  auto other_host = HttpsTestServer::start(certs.other_host_cert, certs.other_host_key);
  self_signed->set("/latest.json", {200, manifest_, std::nullopt, ""});
  other_host->set("/latest.json", {200, manifest_, std::nullopt, ""});
  struct Case {
    std::string name;
    UpdaterConfig config;
    UpdateErrorKind kind;
  };
  // The last row leaves out the test CA and asks the good server, which shows that the CA has to
  // be configured for the other tests to connect at all.
  const std::vector<Case> cases{
      {"plain http",
       {"http://localhost:" + std::to_string(server_->port()) + "/latest.json", key_.public_base64,
        certs.ca},
       UpdateErrorKind::InsecureUrl},
      {"a certificate of no trusted CA",
       {self_signed->url("/latest.json"), key_.public_base64, certs.ca},
       UpdateErrorKind::Network},
      {"a certificate for another host",
       {other_host->url("/latest.json"), key_.public_base64, certs.ca},
       UpdateErrorKind::Network},
      {"the test CA not trusted",
       {server_->url("/latest.json"), key_.public_base64, std::nullopt},
       UpdateErrorKind::Network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = check(c.config, kRunning);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
  }
  // The TLS handshake fails before a request is sent, so neither server saw one, and nothing of
  // the request was disclosed to it.
  EXPECT_EQ(self_signed->requests("/latest.json"), 0);
  EXPECT_EQ(other_host->requests("/latest.json"), 0);
}

// A package signed with the right key is still refused when it would not install cleanly.
TEST_F(Update, RefusesSignedPackagesThatAreUnsafeOrIncomplete) {
  using test::dir;
  using test::file;
  // If this program were installed and started, it would write "evil" to started-by in the install
  // folder, where the check for an unchanged install would find it.
  const std::string script = "#!/bin/sh\necho evil >> \"$(dirname \"$0\")/../started-by\"\n";
  struct Case {
    std::string name;
    // The entries go into the archive as listed. An empty list marks the case whose bytes are no
    // archive.
    std::vector<test::Entry> entries;
    UpdateErrorKind kind;
  };
  // Entries that reach outside the folder are PackageUnsafe. A package that stays inside but lacks
  // something an install needs, be it the program, its execute permission or the marker, is
  // PackageInvalid.
  const std::vector<Case> cases{
      {"an entry climbing out",
       {dir("z/"), file("z/.zelkora-self-update", ""), file("z/bin/zelkora", script, 0755),
        file("z/../../escape", "x")},
       UpdateErrorKind::PackageUnsafe},
      {"a link out of the folder",
       {dir("z/"), file("z/.zelkora-self-update", ""), test::symlink("z/bin", "/usr/bin")},
       UpdateErrorKind::PackageUnsafe},
      {"without the program",
       {dir("z/"), file("z/.zelkora-self-update", "")},
       UpdateErrorKind::PackageInvalid},
      {"a program that cannot run",
       {dir("z/"), file("z/.zelkora-self-update", ""), file("z/bin/zelkora", script, 0644)},
       UpdateErrorKind::PackageInvalid},
      {"without the self-update marker",
       {dir("z/"), file("z/bin/zelkora", script, 0755)},
       UpdateErrorKind::PackageInvalid},
      {"not an archive", {}, UpdateErrorKind::PackageInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes =
        c.entries.empty() ? std::string("just text") : test::make_archive(c.entries);
    const auto path = packages_ / "crafted.tar.gz";
    test::write_file(path, bytes);
    server_->set("/zelkora.tar.gz", {200, bytes, std::nullopt, ""});
    // Signed with the trusted key and under the expected name and version, so the signature gives
    // no ground for refusal and the contents have to.
    serve_signature(test::sign_file(key_, path, test::Hashing::Prehashed, newer_comment()));
    ends_ = 0;
    const auto done = check_and_install();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, c.kind) << done.error().text();
    expect_installed_program_unchanged();
    // Seen from z, the entry "z/../../escape" lies two levels up. With z unpacked as a folder in
    // apps_, that is root_; a file landing one level up would show in the listing of apps_ above.
    EXPECT_FALSE(std::filesystem::exists(root_ / "escape"));
  }
}

// A few hundred bytes, signed with the right key, that would unpack to a file of 4 TiB: the
// unpack cap counts what the files declare, holes included.
TEST_F(Update, RefusesASignedPackageHoldingASparseFileOverTheCap) {
  // The extra "sparse" folder keeps this package apart from the one SetUp made, while the last
  // part keeps the name that the signed comment has to carry.
  const auto top = packages_ / "sparse" / "zelkora-0.3.0-linux-x86_64";
  test::make_program_folder(top, "sparse");
  test::write_file(top / "share" / "data", "");
  // Growing an empty file leaves a hole: 4 << 40 bytes are 4 TiB in length but take up next to no
  // disk space.
  std::filesystem::resize_file(top / "share" / "data", 4ull << 40);
  const std::string bytes = test::make_tar_gz(top);
  // Makes sure that the archive recorded the hole rather than its zeros. The download is then
  // tiny, and only the unpacked size can be the reason for refusing it.
  ASSERT_LT(bytes.size(), 4096u);
  const std::string manifest = test::sign_release(
      key_, top.parent_path() / "zelkora-0.3.0-linux-x86_64.tar.gz", "0.3.0", package_url(), "");
  server_->set("/latest.json", {200, manifest, std::nullopt, ""});
  server_->set("/zelkora.tar.gz", {200, bytes, std::nullopt, ""});
  const auto done = check_and_install();
  ASSERT_FALSE(done);
  // The whole text is compared because the kind alone would not show that the size was the reason.
  EXPECT_EQ(done.error().text(),
            "update package cannot be installed: the unpacked files are too large");
  expect_installed_program_unchanged();
}

TEST_F(Update, NeverReplacesAFolderThatIsNoSelfUpdatingInstall) {
  std::filesystem::remove(folder() / ".zelkora-self-update");
  // The marker was part of the snapshot from SetUp, so the baseline is taken again without it.
  installed_ = test::snapshot(folder());
  const auto done = check_and_install();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, UpdateErrorKind::NotSelfUpdating);
  expect_installed_program_unchanged();

  // A folder that does not exist gets the same answer as one without the marker.
  // check_and_install() uses the standard target, so the two steps are called directly here.
  InstallTarget missing = target();
  missing.folder = apps_ / "not-there";
  auto release = check(config_, kRunning);
  ASSERT_TRUE(release && *release);
  const auto r = download_and_install(config_, **release, kRunning, missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateErrorKind::NotSelfUpdating);
}

TEST_F(Update, ClearsWhatAnInterruptedInstallLeftBehind) {
  // The leftovers are one folder with a file inside a subfolder and one empty folder, so clearing
  // them has to work recursively. The listing of apps_ after the install shows both gone.
  std::filesystem::create_directories(apps_ / ".zelkora-update-Ab12Cd" / "bin");
  test::write_file(apps_ / ".zelkora-update-Ab12Cd" / "bin" / "zelkora", "half");
  std::filesystem::create_directories(apps_ / ".zelkora-old-Xy34Zw");
  const auto done = check_and_install();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(test::entry_names(apps_), std::vector<std::string>{"zelkora"});
  ASSERT_TRUE(eventually([&] { return !started_by().empty(); }));
  EXPECT_EQ(started_by(), "new\n");
}

TEST_F(Update, InstallingEndsTheProcessWithStatusZeroAndStartsTheNewProgram) {
  const auto key_file = keys_ / "release.pub";
  // The other tests replace the ending of the process with a counter. Here a helper program runs
  // the update in a process of its own, so its real exit status can be seen.
  const auto r = zelk::test::run_process({ZELK_UPDATE_HELPER, config_.endpoint, key_file.string(),
                                          test::test_certs().ca.string(), folder().string(),
                                          std::string(kRunning)});
  EXPECT_TRUE(r.exited_with(0)) << r.out;
  EXPECT_EQ(r.out, "");
  // The new program outlives the helper, so its file may appear only after run_process has
  // returned.
  ASSERT_TRUE(eventually([&] { return !started_by().empty(); }));
  EXPECT_EQ(started_by(), "new\n");
}

TEST_F(Update, AnInstallFolderThatCannotBeWrittenIsLeftAlone) {
  const auto key_file = keys_ / "release.pub";
  std::vector<std::string> argv = {ZELK_UPDATE_HELPER, config_.endpoint,
                                   key_file.string(),  test::test_certs().ca.string(),
                                   folder().string(),  std::string(kRunning)};
  // Root passes permission checks, so taking away write permission would prove nothing for it.
  // Other users get the simpler arrangement below, an apps folder that nobody may write to.
  if (::geteuid() == 0) {
    // Root writes anywhere: run the update as a user who does not own the folders, as a user
    // runs a system-wide install.
    for (const auto& p : {keys_, apps_, packages_}) ::chmod(p.c_str(), 0755);
    ::chmod(key_file.c_str(), 0644);
    // Put in front of the helper's command line, setpriv changes to the user and then runs the
    // rest. The modes above, with the one SetUp gives root_, let that user read the files but not
    // write to the folders. Clearing the groups keeps root's own from granting more.
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  } else {
    ::chmod(apps_.c_str(), 0555);
  }
  const auto r = zelk::test::run_process(argv);
  ::chmod(apps_.c_str(), 0755);
  EXPECT_TRUE(r.exited_with(1)) << r.out;
  // The helper prints the error, and only its beginning is fixed here because more text may
  // follow.
  EXPECT_TRUE(r.out.starts_with("install folder cannot be written")) << r.out;
  expect_installed_program_unchanged();
}

// Packages signed with the real key by sign-release, offered by a manifest whose claims the
// signed trusted comment does not bear out: what an endpoint without the key can still do.
TEST_F(Update, RefusesASignedPackageOfferedAsAnotherReleaseOrForAnotherPlatform) {
  struct Signed {
    std::string bytes;
    std::string signature;  // the .minisig file's text
  };
  // Builds and signs a complete release under its own name, so its signature and trusted comment
  // are true to it. The cases below then offer it under a false claim.
  auto signed_release = [&](const std::string& version, const std::string& platform) {
    const std::string name = "zelkora-" + version + "-" + platform;
    test::make_program_folder(packages_ / name, "from-" + name);
    Signed out{test::make_tar_gz(packages_ / name), {}};
    const auto path = packages_ / (name + ".tar.gz");
    test::sign_release(key_, path, version, package_url(), "", platform);
    out.signature = test::read_file(path.string() + ".minisig");
    return out;
  };
  const Signed older = signed_release("0.1.0", std::string(kPlatformKey));
  const Signed other_platform = signed_release("0.3.0", "linux-other");
  // No comment is passed, so the signature is valid for the good package but names neither a file
  // nor a version of the form the updater looks for.
  const Signed unnamed{package_, test::sign_file(key_, package_path_)};  // minisign's own comment

  struct Case {
    std::string name;
    std::string offered;
    // Refers to the packages built above, which outlive the table.
    const Signed& package;
    UpdateErrorKind kind;
  };
  // If the manifest's word were enough, the 0.1.0 package offered as 9.9.9 would pass for an
  // update of 0.2.1 and put an older program in place.
  const std::vector<Case> cases{
      {"an older release offered as 9.9.9", "9.9.9", older, UpdateErrorKind::SignedVersionMismatch},
      {"an older release offered as the next one", "0.3.0", older,
       UpdateErrorKind::SignedVersionMismatch},
      {"another platform's package offered as this platform's", "0.3.0", other_platform,
       UpdateErrorKind::SignedForOtherPackage},
      {"a signature that names no version", "0.3.0", unnamed,
       UpdateErrorKind::SignedReleaseUnnamed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->set("/zelkora.tar.gz", {200, c.package.bytes, std::nullopt, ""});
    // The manifest states the version from the case, while the signature inside it still speaks
    // for the package as it was signed.
    server_->set(
        "/latest.json",
        {200, test::manifest_text(c.offered, package_url(), test::base64(c.package.signature)),
         std::nullopt, ""});
    const auto done = check_and_install();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, c.kind) << done.error().text();
    expect_installed_program_unchanged();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(started_by(), "");
  }

  // The older release under its own number is never offered; downloaded all the same, it is
  // refused as no update of the running program.
  server_->set("/zelkora.tar.gz", {200, older.bytes, std::nullopt, ""});
  // Built by hand, since check() would offer nothing for 0.1.0. Claim and signature agree here, so
  // what remains to refuse it is the comparison with the running 0.2.1.
  const Release own{"0.1.0", "", "", package_url(), test::base64(older.signature)};
  const auto package = download(config_, own, kRunning, apps_);
  ASSERT_FALSE(package);
  EXPECT_EQ(package.error().kind, UpdateErrorKind::SignedVersionNotNewer) << package.error().text();
  expect_installed_program_unchanged();
}

TEST_F(Update, AProgramThatCannotStartIsNotInstalledAndTheOldOneStillStarts) {
  struct Case {
    std::string name;
    std::string program;  // the package's bin/zelkora
    std::string detail;   // how the failure's detail begins
  };
  // The details tell apart a program that ran and failed, one ended by a signal (SIGTERM is 15),
  // one the system would not execute and one that ran out of time. The fourth starts with the ELF
  // mark followed by bytes that make no valid header.
  const std::vector<Case> cases{
      {"fails its start check", "#!/bin/sh\nexit 1\n", "its start check ended with status 1"},
      {"ends by a signal", "#!/bin/sh\nkill -TERM $$\n", "its start check was ended by signal 15"},
      {"needs an interpreter that is not there", "#!/nonexistent/zelkora-sh\n",
       "it cannot be run: "},
      {"is no program for this machine",
       "\x7f"
       "ELF" +
           std::string(60, '\x01'),
       "it cannot be run: "},
      {"never finishes its check", "#!/bin/sh\nexec sleep 60\n",
       "it did not finish its start check in time"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A numbered parent folder for each case keeps the packages apart without changing the last
    // part, which the signed name depends on.
    const auto top = packages_ / ("broken-" + std::to_string(++n)) / "zelkora-0.3.0-linux-x86_64";
    test::make_program_folder_with(top, c.program);
    const std::string bytes = test::make_tar_gz(top);
    const std::string manifest = test::sign_release(
        key_, top.parent_path() / "zelkora-0.3.0-linux-x86_64.tar.gz", "0.3.0", package_url(), "");
    server_->set("/latest.json", {200, manifest, std::nullopt, ""});
    server_->set("/zelkora.tar.gz", {200, bytes, std::nullopt, ""});

    const auto release = check(config_, kRunning);
    ASSERT_TRUE(release && *release);
    InstallTarget t = target();
    // Far below the 60 s that the hanging program sleeps, so its case ends after about 1.5 s.
    t.start_check_limit = std::chrono::milliseconds(1500);
    const auto done = download_and_install(config_, **release, kRunning, t);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, UpdateErrorKind::StartFailed);
    EXPECT_TRUE(done.error().detail.starts_with(c.detail)) << done.error().text();
    expect_installed_program_unchanged();
    // The installed program is whole and starts.
    const auto started = zelk::test::run_process({(folder() / kProgramPath).string()});
    EXPECT_TRUE(started.exited_with(0));
    EXPECT_EQ(started_by(), "old\n");
    // Left in place, this file would make the next case's comparison with installed_ fail.
    std::filesystem::remove(folder() / "started-by");
  }
}

// A release built against a library function that this system's library lacks: its program,
// linked as the program is, fails its start check (the loader ends it with status 127) and is
// not installed, rather than being swapped in and failing at its first start.
TEST_F(Update, AProgramNeedingAFunctionItsLibraryLacksIsNotInstalled) {
  struct Case {
    std::string name;
    std::filesystem::path library;  // what the package ships as lib/libzelkprobe.so.1
    bool installs;
  };
  // The first case shows that the linked program passes its start check when its library is
  // complete. The failure of the second then comes from the missing function and not from the way
  // the package is built.
  const std::vector<Case> cases{
      {"ships the library it was linked against", ZELK_PROBE_LIBRARY_FULL, true},
      {"ships its library without a function it calls", ZELK_PROBE_LIBRARY_LACKING, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case replaces the installed program, so each one begins with a fresh old one.
    // Without it, the second case would compare against the wrong folder.
    std::filesystem::remove_all(folder());
    test::make_program_folder(folder(), "old");
    ends_ = 0;
    const auto top = packages_ / ("linked-" + std::to_string(++n)) / "zelkora-0.3.0-linux-x86_64";
    test::make_program_folder_with(top, "");
    // make_program_folder_with() has already written a program at this path, and copy_file would
    // fail on it without overwrite_existing.
    std::filesystem::copy_file(ZELK_PROBE_PROGRAM, top / kProgramPath,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::create_directories(top / "lib");
    std::filesystem::copy_file(c.library, top / "lib" / c.library.filename());
    const std::string bytes = test::make_tar_gz(top);
    const std::string manifest = test::sign_release(
        key_, top.parent_path() / "zelkora-0.3.0-linux-x86_64.tar.gz", "0.3.0", package_url(), "");
    server_->set("/latest.json", {200, manifest, std::nullopt, ""});
    server_->set("/zelkora.tar.gz", {200, bytes, std::nullopt, ""});

    const auto done = check_and_install();
    if (c.installs) {
      ASSERT_TRUE(done) << done.error().text();
      ASSERT_TRUE(eventually([&] { return !started_by().empty(); }));
      EXPECT_EQ(started_by(), "new\n");
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(),
              "the updated program could not be started: its start check ended with status 127");
    expect_installed_program_unchanged();
    const auto started = zelk::test::run_process({(folder() / kProgramPath).string()});
    EXPECT_TRUE(started.exited_with(0));
    EXPECT_EQ(started_by(), "old\n");
  }
}

// Whether the process `pid` runs: it exists and is no zombie (which a container's first
// process may never reap).
bool runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // Without a /proc entry the file does not open and the read fails: the process is gone.
  if (!std::getline(stat, line)) return false;
  // The line reads "pid (name) state ...", and the name may itself hold spaces and brackets, so
  // the last ')' is the one to look for. In "42 (sh) Z 1" it is at index 6, which puts the state
  // at index 8.
  const std::size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z';
}

// The start check's own process group ends with it: what it started does not run on, neither
// after a check that hung nor after one that passed.
TEST_F(Update, AStartCheckLeavesNoProcessRunning) {
  // Kept outside apps_, whose listing must show nothing but the install folder.
  const auto pids = root_ / "pids";
  std::filesystem::create_directories(pids);
  struct Case {
    std::string name;
    std::string check;  // what the package's program does with the start-check argument
    bool installs;
  };
  // In both scripts `$!` is the background sleep and `$$` the shell. In the hanging one, exec
  // turns the shell into a sleep under the same process id, so the id written before stays right.
  const std::vector<Case> cases{
      {"starts a process and hangs",
       "sleep 60 &\necho $! > " + (pids / "started").string() + "\necho $$ > " +
           (pids / "check").string() + "\nexec sleep 60\n",
       false},
      {"starts a process and passes",
       "sleep 60 &\necho $! > " + (pids / "started").string() + "\necho $$ > " +
           (pids / "check").string() + "\nexit 0\n",
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder());
    test::make_program_folder(folder(), "old");
    ends_ = 0;
    const auto top =
        packages_ / ("lingering-" + std::to_string(++n)) / "zelkora-0.3.0-linux-x86_64";
    // With the start-check argument the program runs the case's commands, which end or hang before
    // the last line. Without it, the program just records its start like the others.
    test::make_program_folder_with(
        top, "#!/bin/sh\nif [ \"$1\" = " + std::string(kStartCheckArgument) + " ]; then\n" +
                 c.check + "fi\necho new >> \"$(dirname \"$0\")/../started-by\"\n");
    const std::string bytes = test::make_tar_gz(top);
    const std::string manifest = test::sign_release(
        key_, top.parent_path() / "zelkora-0.3.0-linux-x86_64.tar.gz", "0.3.0", package_url(), "");
    server_->set("/latest.json", {200, manifest, std::nullopt, ""});
    server_->set("/zelkora.tar.gz", {200, bytes, std::nullopt, ""});

    const auto release = check(config_, kRunning);
    ASSERT_TRUE(release && *release);
    InstallTarget t = target();
    t.start_check_limit = std::chrono::milliseconds(1500);
    const auto done = download_and_install(config_, **release, kRunning, t);
    EXPECT_EQ(done.has_value(), c.installs) << (done ? "" : done.error().text());
    if (!c.installs) {
      EXPECT_EQ(done.error().detail, "it did not finish its start check in time");
      expect_installed_program_unchanged();
    }
    // Both ids were written before the check could end, so the files exist whether it passed or
    // was stopped.
    for (const char* which : {"check", "started"}) {
      SCOPED_TRACE(which);
      const pid_t pid = std::stoi(test::read_file(pids / which));
      // A process that has been killed takes a moment to disappear, so its end is waited for.
      EXPECT_TRUE(eventually([&] { return !runs(pid); }));
      if (runs(pid)) ::kill(pid, SIGKILL);  // the process the check left running
      // Otherwise the next case could read the ids of this one and pass without having looked at
      // its own processes.
      std::filesystem::remove(pids / which);
    }
  }
}

TEST_F(Update, AServerThatDripsItsAnswerFailsWithinTheDeadline) {
  // 60 bytes at 4 a second: never a stall, and done only after 15 s.
  const Route drip{200, std::string(60, ' '), std::nullopt, "", std::chrono::milliseconds(250)};
  struct Case {
    std::string name;
    std::string path;
  };
  const std::vector<Case> cases{{"the manifest", "/latest.json"},
                                {"the package", "/zelkora.tar.gz"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_release();
    // Both limits are the same, so the two cases expect the same time. Fields not named here keep
    // their defaults.
    config_.deadlines = {std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)};
    // Replaces one of the two routes. In the second case the manifest thus arrives at full speed
    // and only the package drips.
    server_->set(c.path, drip);
    const auto started = std::chrono::steady_clock::now();
    const auto done = check_and_install();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, UpdateErrorKind::Network) << done.error().text();
    // Less than 1.5 s would mean that something other than the deadline ended it. The upper bound
    // of 10 s stays below the 15 s a complete answer takes, so waiting for the full body fails
    // too.
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::seconds(10)) << "the deadline did not end the fetch";
    expect_installed_program_unchanged();
  }
}

// A trickle far below any real connection fails as too slow within the speed floor's window,
// long before the deadline, and says so.
TEST_F(Update, ADownloadThatTricklesFailsAsTooSlow) {
  struct Case {
    std::string name;
    std::string path;
    std::string body;
  };
  // The bodies are the genuine ones, so speed is the only thing wrong with them.
  const std::vector<Case> cases{{"the manifest", "/latest.json", manifest_},
                                {"the package", "/zelkora.tar.gz", package_}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_release();
    // 2 bytes a second; the deadlines only bound this test when the floor does not hold.
    config_.deadlines = {std::chrono::seconds(20), std::chrono::seconds(20), 1024,
                         std::chrono::seconds(2)};
    server_->set(c.path, {200, c.body, std::nullopt, "", std::chrono::milliseconds(500)});
    const auto done = check_and_install();
    ASSERT_FALSE(done);
    // The message is made from the configured floor: 1024 bytes a second is the 1 KB/s, and the
    // window is the 2 s.
    EXPECT_EQ(done.error().text(), "update download is too slow: under 1 KB/s for 2 s");
    expect_installed_program_unchanged();
  }
}

// The package goes to a file as it arrives: a download without end is refused at the cap,
// having cost no more memory than a small package, and leaves nothing behind.
TEST_F(Update, ADownloadWithoutEndIsRefusedAtTheCapWithoutFillingMemory) {
  struct Case {
    std::string name;
    Route route;
    std::string outcome;
  };
  std::string block(64 * 1024, '\0');
  // Fills the block with varied bytes rather than one repeated value. Each keeps the low eight
  // bits of the sum: i = 251 gives 1757 + 1 = 1758, which is kept as 222.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 251);
  // The signed package comes first to show that an ordinary download stays below the same memory
  // limit as the endless one.
  const std::vector<Case> cases{
      {"the signed package", {200, package_, std::nullopt, ""}, "verified"},
      {"a package without end",
       {200, block, std::nullopt, "", std::chrono::milliseconds(0), true},
       "update download is too large"},
  };
  const auto key_file = keys_ / "release.pub";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->set("/zelkora.tar.gz", c.route);
    // The download runs in its own process, so the growth measured is its own and not that of the
    // test, which holds packages and a server in memory.
    const auto r = zelk::test::run_process({ZELK_UPDATE_HELPER, "--download", config_.endpoint,
                                            key_file.string(), test::test_certs().ca.string(),
                                            apps_.string(), std::string(kRunning)});
    // The helper exits with 0 for a refused download as well. The outcome is the first line it
    // prints, so that line has to be compared.
    ASSERT_TRUE(r.exited_with(0)) << r.out;
    const std::size_t line = r.out.find('\n');
    ASSERT_NE(line, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(0, line), c.outcome);
    constexpr std::string_view kGrowth = "peak growth: ";
    const std::size_t at = r.out.find(kGrowth);
    ASSERT_NE(at, std::string::npos) << r.out;
    // stol stops at the first character that is no digit, so text after the number does no harm.
    // The figure is in KiB, which makes the limit below 32 MiB.
    const long kib = std::stol(r.out.substr(at + kGrowth.size()));
    // A few MB at most: the HTTP and TLS buffers, never the package.
    EXPECT_LT(kib, 32 * 1024) << r.out;
    EXPECT_EQ(test::entry_names(apps_), std::vector<std::string>{"zelkora"});
  }
  expect_installed_program_unchanged();
}

}  // namespace
}  // namespace zelk::updater
