// What the updater's tests share: a test CA with server certificates (made once per process
// with the openssl program), minisign keys and signatures made with Debian's minisign,
// release manifests written by scripts/sign-release, program folders and their tar.gz
// packages (made with tar), and snapshots of folder trees for "nothing changed" checks.
// Failures throw std::runtime_error. One thread at a time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::updater::test {

struct TestCerts {
  std::filesystem::path ca;               // the CA the updater is told to trust
  std::filesystem::path cert, key;        // localhost and 127.0.0.1, signed by the CA
  std::filesystem::path other_host_cert;  // signed by the CA, for another host name
  std::filesystem::path other_host_key;
  std::filesystem::path self_signed_cert;  // for localhost, signed by no one trusted
  std::filesystem::path self_signed_key;
};
const TestCerts& test_certs();

struct SigningKey {
  std::filesystem::path secret;
  std::string public_text;    // the .pub file as minisign writes it
  std::string public_base64;  // the same in standard base64: the build setting's form
};
// A key pair without a password, made by `minisign -G` in `dir`.
SigningKey make_signing_key(const std::filesystem::path& dir, const std::string& name);

enum class Hashing { Prehashed, Legacy };
// The trusted comment scripts/sign-release writes for a package of this file name and version.
std::string release_comment(const std::string& file_name, const std::string& version);
// The .minisig file's text for `file`, made by `minisign -S` with `trusted_comment`, or with
// minisign's own (a timestamp and the file name, no version) when it is empty.
std::string sign_file(const SigningKey& key, const std::filesystem::path& file,
                      Hashing hashing = Hashing::Prehashed,
                      const std::string& trusted_comment = {});

std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view bytes);

// A folder as the tar.gz package holds it: the self-update marker, a desktop entry, and
// bin/zelkora, a shell script that appends `tag` and a line break to `folder`/started-by
// (found from its own path) when it runs. Run with the start-check argument it does what the
// program does: it exits 0 and writes nothing.
void make_program_folder(const std::filesystem::path& folder, const std::string& tag);
// The same folder with `program` as bin/zelkora (mode 0755), for programs that cannot start.
void make_program_folder_with(const std::filesystem::path& folder, const std::string& program);
// The tar.gz of `folder`, its last path component being the archive's top folder. The holes of
// sparse files stay holes (tar --sparse), so a file of terabytes takes a few bytes.
std::string make_tar_gz(const std::filesystem::path& folder);

// The manifest scripts/sign-release writes for `package` (the script also writes
// `package`.minisig); `platform` is its --platform, empty for its default.
std::string sign_release(const SigningKey& key, const std::filesystem::path& package,
                         const std::string& version, const std::string& url,
                         const std::string& notes, const std::string& platform = {});

// A manifest with this platform's entry, written directly (for manifests the script would
// never write).
std::string manifest_text(const std::string& version, const std::string& url,
                          const std::string& signature_base64, const std::string& notes = "");

// One entry of a crafted archive; `type` is one of libarchive's AE_IF* values.
struct Entry {
  std::string path;
  mode_t type;
  mode_t perm;
  std::string content;  // a file's bytes
  std::string link;     // a symbolic link's target, or a hard link's
};
Entry dir(std::string path);
Entry file(std::string path, std::string content, mode_t perm = 0644);
Entry symlink(std::string path, std::string target);
// A gzip-compressed tar archive written with libarchive, which writes whatever it is given:
// also the unsafe entries that the packer of a real release never makes.
std::string make_archive(const std::vector<Entry>& entries);

// Every entry below `folder`, one line each: kind, permission bits, relative path, and the
// content of a file or the target of a link. Equal texts mean nothing changed.
std::string snapshot(const std::filesystem::path& folder);
// The names in `dir`, sorted.
std::vector<std::string> entry_names(const std::filesystem::path& dir);

}  // namespace zelk::updater::test
