// Content types of the page's files, decided by file name when the asset table is built.
// Pure functions; any thread.
#pragma once

#include <string_view>

namespace zelk::shell::assets {

// The type served for a file of the page: "text/html", "text/javascript", "text/css", ... by the
// name's extension (case-insensitive); "application/octet-stream" for anything unknown.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

// Whether the file is a script, whose sha256 digest the table carries.
[[nodiscard]] bool is_script(std::string_view path);

}  // namespace zelk::shell::assets
