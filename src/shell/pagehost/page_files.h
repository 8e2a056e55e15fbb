// The page's built files as the page host serves them: request paths mapped into the page's
// folder (nothing outside it, no hidden files), content types by extension, and the entry
// document with the bridge script put in as the first script of its head. Files are read at
// every request, so a rebuilt page is served at once. Pure functions apart from reading files;
// safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::pagehost {

// The script that gives the page window.webkit.messageHandlers.zelk over POST /__bridge.
[[nodiscard]] std::string_view bridge_script();

// The file a request target names inside `root`: the path without query or fragment,
// percent-decoded, "/" meaning "/index.html". std::nullopt for a path that would leave the
// folder, names a hidden file or folder, or holds a NUL, a backslash or a bad escape.
[[nodiscard]] std::optional<std::filesystem::path> resolve_page_path(
    const std::filesystem::path& root, std::string_view target);

// The content type for a file name, by its extension; application/octet-stream when unknown.
[[nodiscard]] std::string_view content_type_for(const std::filesystem::path& file);

// `html` with the bridge script inserted right after the opening <head> tag (any case, with or
// without attributes); at the very beginning when there is none.
[[nodiscard]] std::string inject_bridge(std::string_view html);

struct PageFile {
  std::string content_type;
  std::string body;
};

// The file for `target` from `root`, the entry document with the bridge injected; std::nullopt
// when there is no such regular file.
[[nodiscard]] std::optional<PageFile> load_page_file(const std::filesystem::path& root,
                                                     std::string_view target);

}  // namespace zelk::pagehost
