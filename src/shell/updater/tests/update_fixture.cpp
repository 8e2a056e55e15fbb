/*
 * Builds the updater tests' inputs by running real tools (openssl, minisign, base64, tar and the
 * sign-release script), and handcrafts what those would not produce: odd manifests through the
 * JSON writer and odd archives through libarchive. The tools are started through run, or through
 * run_process where their output is wanted, and a nonzero exit becomes an exception, so a test
 * does not go on with half-made input. Results mostly travel as files: a tool writes beside its
 * input and read_file returns the text. The certificates are the one piece of shared state, made
 * on the first call of test_certs and kept until the process ends.
 */
#include "update_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "codec/json_codec.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "updater/manifest.h"
#include "updater/updater.h"

namespace zelk::updater::test {
namespace {

using zelk::test::run_process;

// The message names only the program and its first argument, for example "openssl req failed".
// argv must not be empty.
void run(const std::vector<std::string>& argv, std::string_view input = {}) {
  if (!run_process(argv, {}, input).exited_with(0))
    throw std::runtime_error("test fixture: " + argv[0] + " " + (argv.size() > 1 ? argv[1] : "") +
                             " failed");
}

// Keeps the temporary folder together with the paths into it, so the certificate files last as
// long as the paths that name them.
struct Certs {
  zelk::test::TempDir dir;
  TestCerts certs;

  // The CA has to come first, since issue signs with its key. The self-signed pair at the end does
  // not use the CA at all.
  Certs() {
    const std::string d = dir.path().string();
    certs.ca = dir / "ca.pem";
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    // Puts the same key options before every request: a new P-256 key, written without a
    // passphrase so that openssl does not stop to ask for one.
    auto req = [&](std::vector<std::string> args) {
      std::vector<std::string> argv = {"openssl", "req"};
      argv.insert(argv.end(), ec.begin(), ec.end());
      argv.insert(argv.end(), args.begin(), args.end());
      run(argv);
    };
    // With -x509 openssl writes a self-signed certificate instead of a request. The CA:TRUE and
    // keyCertSign extensions are what let a verifier accept it as the issuer of the server
    // certificates.
    req({"-x509", "-keyout", d + "/ca.key", "-out", certs.ca.string(), "-days", "3", "-subj",
         "/CN=zelk-update-test-ca", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
    // Takes three steps in a fixed order: write the extension file, make a key and a request, then
    // have the CA sign the request. The extensions go in at signing, through -extfile, because the
    // request carries none. `san` decides which hosts the certificate is valid for.
    auto issue = [&](const std::string& name, const std::string& san) {
      write_file(dir / (name + ".ext"),
                 "subjectAltName=" + san +
                     "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                     "extendedKeyUsage=serverAuth\n");
      req({"-keyout", d + "/" + name + ".key", "-out", d + "/" + name + ".csr", "-subj",
           "/CN=" + name});
      run({"openssl", "x509", "-req", "-in", d + "/" + name + ".csr", "-CA", certs.ca.string(),
           "-CAkey", d + "/ca.key", "-CAcreateserial", "-out", d + "/" + name + ".pem", "-days",
           "3", "-extfile", d + "/" + name + ".ext"});
    };
    issue("localhost", "DNS:localhost,IP:127.0.0.1");
    // Differs from the localhost certificate in its names but has the same issuer, so a connection
    // to localhost can be refused only for the host name.
    issue("elsewhere", "DNS:elsewhere.invalid");
    certs.cert = dir / "localhost.pem";
    certs.key = dir / "localhost.key";
    certs.other_host_cert = dir / "elsewhere.pem";
    certs.other_host_key = dir / "elsewhere.key";
    certs.self_signed_cert = dir / "self.pem";
    certs.self_signed_key = dir / "self.key";
    // The names match localhost here, which leaves the missing trusted issuer as the reason to
    // refuse it.
    req({"-x509", "-keyout", certs.self_signed_key.string(), "-out",
         certs.self_signed_cert.string(), "-days", "3", "-subj", "/CN=localhost", "-addext",
         "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    // Readable by a test that runs part of an update as another user.
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(certs.ca.c_str(), 0644);
  }
};

}  // namespace

// The local static is built once, on the first call. If building it throws, the next call tries
// again.
const TestCerts& test_certs() {
  static const Certs certs;
  return certs.certs;
}

// An empty file gives an empty string; only a file that cannot be opened throws.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("test fixture: cannot read " + p.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces an existing file's content. The parent folder must exist already, otherwise this
// throws.
void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("test fixture: cannot write " + p.string());
}

// -W makes a key without a password, so later signing runs without a prompt. public_base64 encodes
// the whole .pub text, its comment line included, not just the key line.
SigningKey make_signing_key(const std::filesystem::path& dir, const std::string& name) {
  SigningKey key;
  key.secret = dir / (name + ".key");
  const auto public_file = dir / (name + ".pub");
  run({ZELK_MINISIGN, "-G", "-W", "-q", "-p", public_file.string(), "-s", key.secret.string()});
  key.public_text = read_file(public_file);
  key.public_base64 = base64(key.public_text);
  return key;
}

// Tabs separate the fields, as parse_signed_release expects. The timestamp is fixed, so the same
// name and version give the same comment.
std::string release_comment(const std::string& file_name, const std::string& version) {
  return "timestamp:1765929600\tfile:" + file_name + "\tversion:" + version;
}

// The signature is written beside the file as `file`.minisig, and signing the same file again
// replaces it there; the text already returned is not affected.
std::string sign_file(const SigningKey& key, const std::filesystem::path& file, Hashing hashing,
                      const std::string& trusted_comment) {
  const auto out = file.string() + ".minisig";
  std::vector<std::string> argv = {ZELK_MINISIGN, "-S",          "-q", "-s", key.secret.string(),
                                   "-m",          file.string(), "-x", out};
  if (hashing == Hashing::Legacy) argv.emplace_back("-l");
  if (!trusted_comment.empty()) {
    argv.emplace_back("-t");
    argv.push_back(trusted_comment);
  }
  run(argv);
  return read_file(out);
}

// -w0 turns off line wrapping, which would otherwise put line breaks into the result.
std::string base64(std::string_view bytes) {
  auto r = run_process({"base64", "-w0"}, {}, bytes);
  if (!r.exited_with(0)) throw std::runtime_error("test fixture: base64 failed");
  return r.out;
}

std::string unbase64(std::string_view text) {
  auto r = run_process({"base64", "-d"}, {}, text);
  if (!r.exited_with(0)) throw std::runtime_error("test fixture: base64 -d failed");
  return r.out;
}

void make_program_folder_with(const std::filesystem::path& folder, const std::string& program) {
  std::filesystem::create_directories(folder / "bin");
  std::filesystem::create_directories(folder / "share/applications");
  write_file(folder / ".zelkora-self-update", "");
  write_file(folder / "share/applications/zelkora.desktop",
             "[Desktop Entry]\nType=Application\nName=Zelkora\nExec=zelkora\n");
  write_file(folder / "bin/zelkora", program);
  // write_file leaves a new file without execute permission, so the mode has to be set before the
  // program can be started.
  std::filesystem::permissions(folder / "bin/zelkora", std::filesystem::perms(0755));
}

// `tag` goes into the script unquoted, so it must be a plain word such as "new". The start-check
// test comes before the echo; that is why such a run leaves no trace in started-by.
void make_program_folder(const std::filesystem::path& folder, const std::string& tag) {
  make_program_folder_with(folder, "#!/bin/sh\n[ \"$1\" = " + std::string(kStartCheckArgument) +
                                       " ] && exit 0\necho " + tag +
                                       " >> \"$(dirname \"$0\")/../started-by\"\n");
}

// Packing from the parent folder makes the names in the archive start with the folder's own name:
// sparse-1/z gives entries under z/ and the file sparse-1/z.tar.gz. `folder` must not end in a
// slash, as its last component would then be empty.
std::string make_tar_gz(const std::filesystem::path& folder) {
  const auto out = folder.parent_path() / (folder.filename().string() + ".tar.gz");
  run({"tar", "--sparse", "-czf", out.string(), "-C", folder.parent_path().string(),
       folder.filename().string()});
  return read_file(out);
}

std::string sign_release(const SigningKey& key, const std::filesystem::path& package,
                         const std::string& version, const std::string& url,
                         const std::string& notes, const std::string& platform) {
  const auto out = package.string() + ".json";
  std::vector<std::string> argv = {std::string(ZELK_SOURCE_DIR) + "/scripts/sign-release",
                                   "--secret-key",
                                   key.secret.string(),
                                   "--package",
                                   package.string(),
                                   "--version",
                                   version,
                                   "--url",
                                   url,
                                   "--notes",
                                   notes,
                                   "--output",
                                   out};
  // Leaving the option out lets the script pick its default; an empty value would be passed on as
  // a platform name.
  if (!platform.empty()) {
    argv.emplace_back("--platform");
    argv.push_back(platform);
  }
  run(argv);
  return read_file(out);
}

// The arguments go in as they are, with no check of version, URL or signature, so a test can pair
// a signature with a version it was not made for. The date is fixed.
std::string manifest_text(const std::string& version, const std::string& url,
                          const std::string& signature_base64, const std::string& notes) {
  codec::Writer w;
  w.begin_object();
  w.key("version");
  w.string(version);
  w.key("notes");
  w.string(notes);
  w.key("pub_date");
  w.string("2025-01-01T00:00:00Z");
  w.key("platforms");
  w.begin_object();
  w.key(kPlatformKey);
  w.begin_object();
  w.key("url");
  w.string(url);
  w.key("signature");
  w.string(signature_base64);
  w.end_object();
  w.end_object();
  w.end_object();
  return w.take();
}

Entry dir(std::string path) {
  return {std::move(path), AE_IFDIR, 0755, "", ""};
}
Entry file(std::string path, std::string content, mode_t perm) {
  return {std::move(path), AE_IFREG, perm, std::move(content), ""};
}
Entry symlink(std::string path, std::string target) {
  return {std::move(path), AE_IFLNK, 0777, "", std::move(target)};
}

std::string make_archive(const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // libarchive writes into this buffer and cannot enlarge it, so the compressed archive must fit
  // in 8 MiB (8 << 20 bytes). Contents that compress well may be larger.
  std::vector<char> buffer(8 << 20);
  std::size_t used = 0;
  if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error("test fixture: archive_write_open_memory failed");
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    // A hard link is a regular file entry with a link target; an ordinary file leaves `link` empty
    // and so stays a file.
    if (e.type == AE_IFREG && !e.link.empty()) archive_entry_set_hardlink(entry, e.link.c_str());
    if (e.type == AE_IFCHR || e.type == AE_IFBLK) archive_entry_set_rdev(entry, makedev(1, 3));
    // The size has to be set before the header is written, because a tar header states how many
    // content bytes follow.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    if (archive_write_header(a, entry) != ARCHIVE_OK)
      throw std::runtime_error("test fixture: cannot write the entry " + e.path);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the compressor. Only then does `used` hold
  // the full length, so the string must be made after this.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// Owners and times are left out, so touching a file without changing it does not show. The mode is
// printed as one decimal number that holds both the kind and the permission bits.
std::string snapshot(const std::filesystem::path& folder) {
  std::vector<std::string> lines;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    // lstat describes a link itself, not what it points to, so a dangling link is recorded as
    // well.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string line =
        std::to_string(st.st_mode) + " " + e.path().lexically_relative(folder).string();
    if (S_ISREG(st.st_mode)) line += " = " + read_file(e.path());
    if (S_ISLNK(st.st_mode)) line += " -> " + std::filesystem::read_symlink(e.path()).string();
    lines.push_back(std::move(line));
  }
  // Directory iteration has no set order; without sorting, two equal trees could give different
  // texts.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Looks at one level only and includes names that start with a dot, so an empty result means the
// folder holds nothing.
std::vector<std::string> entry_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zelk::updater::test
