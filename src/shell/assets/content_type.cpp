/*
 * Picks a content type by comparing the end of a file name with a fixed list of suffixes, folding
 * ASCII capitals. The script test asks the same lookup, so giving a suffix the JavaScript type
 * also makes its files scripts.
 */
#include "shell/assets/content_type.h"

#include <array>
#include <cstddef>

namespace zelk::shell::assets {

namespace {

struct Entry {
  std::string_view extension;  // lower case, with its dot
  std::string_view type;
};

// What a Vite build emits: the entry document, script modules, stylesheets, and the images,
// fonts and data files a page may import.
constexpr std::array kTypes{
    Entry{".html", "text/html"},        Entry{".js", "text/javascript"},
    Entry{".mjs", "text/javascript"},   Entry{".css", "text/css"},
    Entry{".json", "application/json"}, Entry{".map", "application/json"},
    Entry{".svg", "image/svg+xml"},     Entry{".png", "image/png"},
    Entry{".jpg", "image/jpeg"},        Entry{".jpeg", "image/jpeg"},
    Entry{".gif", "image/gif"},         Entry{".webp", "image/webp"},
    Entry{".ico", "image/x-icon"},      Entry{".woff", "font/woff"},
    Entry{".woff2", "font/woff2"},      Entry{".ttf", "font/ttf"},
    Entry{".wasm", "application/wasm"}, Entry{".txt", "text/plain"},
    Entry{".wav", "audio/wav"},         Entry{".mp3", "audio/mpeg"},
};

bool ends_with_folded(std::string_view text, std::string_view lower_suffix) {
  // Without this check the unsigned subtraction below would wrap around for a short text.
  if (text.size() < lower_suffix.size()) return false;
  // For "/A.JS" and ".js" this is 5 - 3 = 2, the position of the dot.
  const std::size_t start = text.size() - lower_suffix.size();
  for (std::size_t i = 0; i < lower_suffix.size(); ++i) {
    char c = text[start + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  // Each suffix has its only dot in front, so none is the end of another and the order of the rows
  // doesn't matter: ".js" can't match "/a.mjs".
  for (const Entry& e : kTypes)
    if (ends_with_folded(path, e.extension)) return e.type;
  return "application/octet-stream";
}

bool is_script(std::string_view path) {
  return content_type_for(path) == "text/javascript";
}

}  // namespace zelk::shell::assets
