/*
 * Turns a request target into a content type and the bytes to send. load_page_file leads:
 * resolve_page_path first refuses bad targets by their text alone, then links are resolved on disk
 * and the real path is compared with the real root, and last the file is read whole. The two
 * checks complement each other, since the text cannot show where a link leads. inject_bridge
 * changes just the entry document, and the only data the calls share are constants.
 */
#include "pagehost/page_files.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace zelk::pagehost {
namespace {

namespace fs = std::filesystem;

// The page sees the same interface as in the window: postMessage returns a promise of the
// answer's value, or rejects with an Error carrying the failure text.
constexpr std::string_view kBridgeScript = R"(<script>
(() => {
  const post = (message) =>
    fetch("/__bridge", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(message),
    })
      .then((response) =>
        response.json().catch(() => {
          throw new Error("bridge: HTTP " + response.status);
        }),
      )
      .then((answer) => {
        if (answer.ok) return answer.value;
        throw new Error(answer.error);
      });
  const webkit = (window.webkit = window.webkit || {});
  webkit.messageHandlers = webkit.messageHandlers || {};
  webkit.messageHandlers.zelk = { postMessage: post };
})();
</script>)";

// The extension is written with its dot and in lower case, because content_type_for folds the
// file's extension before it compares.
struct TypeEntry {
  std::string_view extension;
  std::string_view type;
};

// The views point at string literals, so a type returned from here stays valid for the whole run.
constexpr std::array kTypes = {
    TypeEntry{".html", "text/html; charset=utf-8"},
    TypeEntry{".js", "text/javascript; charset=utf-8"},
    TypeEntry{".mjs", "text/javascript; charset=utf-8"},
    TypeEntry{".css", "text/css; charset=utf-8"},
    TypeEntry{".json", "application/json"},
    TypeEntry{".map", "application/json"},
    TypeEntry{".svg", "image/svg+xml"},
    TypeEntry{".png", "image/png"},
    TypeEntry{".ico", "image/x-icon"},
    TypeEntry{".webp", "image/webp"},
    TypeEntry{".woff2", "font/woff2"},
    TypeEntry{".woff", "font/woff"},
    TypeEntry{".ttf", "font/ttf"},
    TypeEntry{".wav", "audio/wav"},
    TypeEntry{".mp3", "audio/mpeg"},
    TypeEntry{".ogg", "audio/ogg"},
    TypeEntry{".txt", "text/plain; charset=utf-8"},
};

// Gives -1 for a character that is no hex digit, which percent_decode takes as a bad escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once: "%41" gives 4 * 16 + 1 = 65, an "A", while "%252e" gives the text "%2e" and not a
// dot. A plus sign stays a plus sign.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two characters must follow the percent sign; "%4" at the end is refused here, before s[i +
    // 2] would be read past the end.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Folds ASCII letters alone and keeps the length, so a position found in a folded copy holds for
// the original text too.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view bridge_script() {
  return kBridgeScript;
}

std::optional<fs::path> resolve_page_path(const fs::path& root, std::string_view target) {
  // Cut before decoding, so an encoded "%3f" stays part of the file name. "/?v=1" becomes "/".
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  auto decoded = percent_decode(path);
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  // A NUL would end the name early in the system calls that take C strings.
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos)
    return std::nullopt;
  if (*decoded == "/") *decoded = "/index.html";
  fs::path out = root;
  std::string_view rest = std::string_view(*decoded).substr(1);
  // Splitting follows decoding, so a slash written as "%2f" separates parts like a plain one.
  // "/assets/..%2fx" yields "assets", then "..", and is refused.
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // Empty parts ("//") and hidden names, "." and ".." among them, are refused.
    if (part.empty() || part.front() == '.') return std::nullopt;
    // A part holds no slash, so it cannot be an absolute path, which operator/= would put in place
    // of the root.
    out /= std::string(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    if (rest.empty()) return std::nullopt;  // a folder
  }
  return out;
}

std::string_view content_type_for(const fs::path& file) {
  std::string extension = file.extension().string();
  for (char& c : extension) c = lower(c);
  for (const TypeEntry& t : kTypes)
    if (t.extension == extension) return t.type;
  return "application/octet-stream";
}

// The tag is searched in a folded copy, and the output is cut from the original, so the document's
// own letters keep their case.
std::string inject_bridge(std::string_view html) {
  std::string folded(html);
  for (char& c : folded) c = lower(c);
  std::size_t at = 0;
  for (;;) {
    at = folded.find("<head", at);
    if (at == std::string::npos) break;
    // The character after "<head" tells the tag from longer names. At the end of the text '\0'
    // stands in for it and matches none of the accepted ones.
    const char next = at + 5 < folded.size() ? folded[at + 5] : '\0';
    if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') break;
    at += 5;  // <header>: not the head
  }
  // Stays 0 without a head tag. A head tag that is never closed puts the script at the very end.
  std::size_t insert_at = 0;
  if (at != std::string::npos) {
    const std::size_t close = folded.find('>', at);
    insert_at = close == std::string::npos ? html.size() : close + 1;
  }
  std::string out;
  out.reserve(html.size() + kBridgeScript.size());
  out.append(html.substr(0, insert_at));
  out.append(kBridgeScript);
  out.append(html.substr(insert_at));
  return out;
}

std::optional<PageFile> load_page_file(const fs::path& root, std::string_view target) {
  auto path = resolve_page_path(root, target);
  if (!path) return std::nullopt;
  // With an error code, a missing file or a broken link gives std::nullopt instead of an
  // exception.
  std::error_code ec;
  // Links inside the page's folder are not followed out of it.
  const fs::path real = fs::canonical(*path, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  // The root is resolved as well, because it may itself be reached through a link.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // Compares whole path components, not characters: for the root /ui/dist, the file /ui/dist2/x
  // differs at the last component and is refused. The file lies inside only when the root's
  // components are used up.
  const auto [root_end, _] =
      std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  if (root_end != real_root.end()) return std::nullopt;

  std::ifstream in(real, std::ios::binary);
  if (!in) return std::nullopt;
  PageFile file{std::string(content_type_for(real)),
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
  if (path->filename() == "index.html" && path->parent_path() == root) {
    file.body = inject_bridge(file.body);
  }
  return file;
}

}  // namespace zelk::pagehost
