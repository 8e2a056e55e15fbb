// zelk-pack-assets: the build step that turns the page's built files into an asset table.
// Reads every file under --root, compresses it with Brotli at the highest quality, and writes a
// C++ source defining the table (sorted by path, content types decided here) behind the
// function named by --function, plus a Ninja depfile naming every file and folder read, so a
// new build of the page rebuilds the table. Runs on the build machine only.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "shell/assets/content_type.h"

namespace {

namespace fs = std::filesystem;
using zelk::shell::assets::content_type_for;
using zelk::shell::assets::is_script;

constexpr const char* kUsage =
    "usage: zelk-pack-assets --root DIR --out FILE.cpp --depfile FILE.d --function "
    "QUALIFIED_NAME --header INCLUDE\n";

struct Options {
  fs::path root, out, depfile;
  std::string function;  // "zelk::shell::assets::page_assets"
  std::string header;    // the include that declares it
};

struct File {
  std::string path;  // "/assets/x.js"
  std::string bytes;
};

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "zelk-pack-assets: " << why << "\n";
  std::exit(1);
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--root")
      o.root = value;
    else if (flag == "--out")
      o.out = value;
    else if (flag == "--depfile")
      o.depfile = value;
    else if (flag == "--function")
      o.function = value;
    else if (flag == "--header")
      o.header = value;
    else
      return std::nullopt;
  }
  if (argc % 2 == 0 || o.root.empty() || o.out.empty() || o.depfile.empty() || o.function.empty() ||
      o.header.empty() || o.function.rfind("::") == std::string::npos)
    return std::nullopt;
  return o;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) fail("cannot read " + p.string());
  return bytes;
}

std::string compress(const File& f) {
  const auto mode = f.path.ends_with(".png") || f.path.ends_with(".woff2") ? BROTLI_MODE_GENERIC
                                                                           : BROTLI_MODE_TEXT;
  std::size_t size = std::max<std::size_t>(BrotliEncoderMaxCompressedSize(f.bytes.size()), 64);
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, f.bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(f.bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    fail("cannot compress " + f.path);
  out.resize(size);
  return out;
}

std::string script_digest(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// A C++ string literal of any text: printable ASCII as is, everything else as octal escapes
// (at most three digits, so no escape runs into the next character).
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '?') {
      out += '\\';
      out += c;
    } else if (u >= 0x20 && u < 0x7f) {
      out += c;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", u);
      out += buf;
    }
  }
  return out + "\"";
}

std::string depfile_escape(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == ' ' || c == '\\' || c == '#' || c == ':') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

void write_if_changed(const fs::path& p, const std::string& text) {
  std::error_code ec;
  if (fs::exists(p, ec) && read_file(p) == text) return;
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, p, ec);
  if (ec) fail("cannot write " + p.string() + ": " + ec.message());
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  if (sodium_init() < 0) fail("libsodium cannot start");
  std::error_code ec;
  if (!fs::is_directory(options->root, ec)) fail("no page build at " + options->root.string());

  std::vector<File> files;
  std::vector<std::string> inputs{fs::absolute(options->root).string()};
  for (auto it = fs::recursive_directory_iterator(options->root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (it->is_directory()) {
      inputs.push_back(fs::absolute(p).string());
    } else if (it->is_regular_file()) {
      inputs.push_back(fs::absolute(p).string());
      files.push_back({"/" + p.lexically_relative(options->root).generic_string(), read_file(p)});
    }
  }
  if (ec) fail("cannot list " + options->root.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.path < b.path; });
  if (std::none_of(files.begin(), files.end(),
                   [](const File& f) { return f.path == "/index.html"; }))
    fail("no index.html in " + options->root.string());

  const std::string& fn = options->function;
  const std::string ns = fn.substr(0, fn.rfind("::"));
  const std::string name = fn.substr(fn.rfind("::") + 2);

  std::ostringstream src;
  src << "// Generated by zelk-pack-assets from the page's build; do not edit.\n"
      << "#include " << literal(options->header) << "\n\n"
      << "#include <cstdint>\n\nnamespace " << ns << " {\n\nnamespace {\n\n";
  std::ostringstream rows;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    const std::string stored = compress(f);
    src << "constexpr std::uint8_t kStored" << i << "[] = {";
    for (std::size_t b = 0; b < stored.size(); ++b) {
      if (b % 24 == 0) src << "\n   ";
      src << ' ' << static_cast<unsigned>(static_cast<unsigned char>(stored[b])) << ',';
    }
    src << "\n};\n";
    rows << "    ::zelk::shell::assets::Asset{" << literal(f.path) << ", "
         << literal(content_type_for(f.path)) << ", kStored" << i << ", " << f.bytes.size() << "u, "
         << literal(is_script(f.path) ? script_digest(f.bytes) : "") << "},\n";
  }
  src << "\nconstexpr ::zelk::shell::assets::Asset kAssets[] = {\n"
      << rows.str() << "};\n\n"
      << "constexpr ::zelk::shell::assets::AssetTable kTable{kAssets};\n\n}  // namespace\n\n"
      << "const ::zelk::shell::assets::AssetTable& " << name
      << "() { return kTable; }\n\n}  // namespace " << ns << "\n";
  write_if_changed(options->out, src.str());

  std::string dep = depfile_escape(options->out.string()) + ":";
  for (const std::string& in : inputs) dep += " \\\n  " + depfile_escape(in);
  write_if_changed(options->depfile, dep + "\n");
  return 0;
}
