// Names that peers choose for themselves or for others: the cleaned form in which such a name is
// stored and shown, and the folded form under which two names count as the same one, so that a
// peer cannot pass off a name that merely looks like another member's. Names the user typed are
// never passed through here. The Unicode data comes from ICU (on Windows the system's icu.dll,
// loaded on first use); without it a lesser folding is used, see NameFolding. Pure functions,
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk {

// The name as it is stored and shown: ill-formed UTF-8 as U+FFFD; control, format, bidi and
// other invisible (default-ignorable) characters removed; every run of white space (no-break
// and other wide spaces included) one U+0020, and none at either end; then in NFC. Empty when
// nothing visible is left.
[[nodiscard]] std::string clean_peer_name(std::string_view name);

// The key under which names are compared: two names with the same key look alike. The cleaned
// name's confusable skeleton (Unicode's security mechanisms: "Сarol" with a Cyrillic Es and
// "CaroI" with a capital I fold to the key of "Carol"), or the lesser key of
// NameFolding::Lesser. Not meant to be shown.
[[nodiscard]] std::string name_skeleton(std::string_view name);

enum class NameFolding : std::uint8_t {
  // ICU's normalisation, character properties and confusable skeletons.
  Confusables,
  // Windows without icu.dll (before Windows 10 1903, and wine), or an ICU that fails to open:
  // the cleaning with a short list of invisible characters and the White_Space list, names
  // compared in NFKC and lower case (on Windows; elsewhere the cleaned name itself). Invisible
  // characters, spaces, compatibility forms and case cannot make a look-alike there, but letters
  // of other scripts that look the same (Cyrillic Es for C, capital I for small l) can.
  Lesser,
};
// Which folding this process uses; fixed for its lifetime.
[[nodiscard]] NameFolding name_folding();

}  // namespace zelk
