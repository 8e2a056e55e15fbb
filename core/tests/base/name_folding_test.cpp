/*
 * Checks how peer names are cleaned for display and how look-alike names are matched. The first
 * table feeds clean_peer_name, which returns text; the second compares the name_skeleton of two
 * names and looks only at whether they are equal. Which answers the second table expects depends
 * on what name_folding() reports for the running build.
 */
#include "base/name_folding.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk {
namespace {

TEST(NameFolding, CleaningKeepsWhatShowsAndDropsWhatHides) {
  struct Case {
    const char* why;
    std::string name;
    std::string cleaned;
  };
  const Case cases[] = {
      {"a plain name", "Carol", "Carol"},
      {"a trailing space", "Carol ", "Carol"},
      {"runs of spaces inside and at both ends", "  Carol   Smith  ", "Carol Smith"},
      {"a no-break space at the end", "Carol\u00a0", "Carol"},
      {"a no-break space inside", "Carol\u00a0Smith", "Carol Smith"},
      {"tabs, line breaks and wide spaces", "\u3000Carol\tSmith\u2003\n", "Carol Smith"},
      {"a zero-width space", "Car\u200bol", "Carol"},
      {"a zero-width joiner and a byte order mark", "\ufeffCa\u200drol", "Carol"},
      {"a right-to-left override", "\u202eCarol", "Carol"},
      {"an embedding and its pop", "Ca\u202brol\u202c", "Carol"},
      {"bidi isolates and marks", "Car\u2067ol\u2069\u200f", "Carol"},
      {"a soft hyphen and a word joiner", "Ca\u00adro\u2060l", "Carol"},
      {"a control character", "Car\x01ol\x7f", "Carol"},
      {"a Hangul filler and a tag character", "Carol\u3164\U000e0041", "Carol"},
      {"nothing visible", "\u200b\u202e \u00a0", ""},
      {"composed to NFC", "Cafe\u0301", "Caf\u00e9"},
      {"composed across a removed character", "Cafe\u200b\u0301", "Caf\u00e9"},
      {"ill-formed bytes shown as U+FFFD", "Car\xffol", "Car\ufffdol"},
      {"letters of other scripts stay", "\u0421arol", "\u0421arol"},
      {"a capital I stays", "CaroI", "CaroI"},
      {"case stays", "CAROL", "CAROL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(clean_peer_name(c.name), c.cleaned);
    // What comes out is clean already.
    EXPECT_EQ(clean_peer_name(c.cleaned), c.cleaned);
  }
}

TEST(NameFolding, LookAlikesShareASkeleton) {
  struct Case {
    const char* why;
    std::string a;
    std::string b;
    bool alike;         // with confusable skeletons
    bool alike_lesser;  // with the lesser folding on Windows
  };
  // Rows whose two flags differ need confusable data, such as Cyrillic Es against Latin C. The
  // full-width C matches under both foldings. The last rows guard against folding too much: a
  // space between words still counts, so "Carol Smith" and "CarolSmith" stay apart.
  const Case cases[] = {
      {"the same name", "Carol", "Carol", true, true},
      {"a trailing space", "Carol", "Carol ", true, true},
      {"a no-break space", "Carol", "Carol\u00a0", true, true},
      {"a zero-width space", "Carol", "Car\u200bol", true, true},
      {"a right-to-left override", "Carol", "\u202eCarol", true, true},
      {"composed and decomposed", "Caf\u00e9", "Cafe\u0301", true, true},
      {"a full-width form", "Carol", "\uff23arol", true, true},
      {"a Cyrillic Es", "Carol", "\u0421arol", true, false},
      {"a capital I for a small l", "Carol", "CaroI", true, false},
      {"a digit one for a small l", "Carol", "Caro1", true, false},
      {"Greek omicron for o", "Carol", "Car\u03bfl", true, false},
      {"another name", "Carol", "Karol", false, false},
      {"a shorter name", "Carol", "Caro", false, false},
      {"a numbered name", "Carol", "Carol (2)", false, false},
      {"two words against one", "Carol Smith", "CarolSmith", false, false},
  };
  // Picks the column to expect: for "CaroI" against "Carol" that is true with confusables and
  // false with the lesser folding.
  const bool confusables = name_folding() == NameFolding::Confusables;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const bool alike = confusables ? c.alike : c.alike_lesser;
    // Only equality is tested, so the skeleton's own spelling may change without touching this
    // table.
    EXPECT_EQ(name_skeleton(c.a) == name_skeleton(c.b), alike);
  }
}

#if !defined(_WIN32)
// The test above adapts to whichever folding is reported, so it would still pass if this build
// fell back to the lesser one; this check makes that fail.
TEST(NameFolding, LinuxAlwaysHasConfusables) {
  EXPECT_EQ(name_folding(), NameFolding::Confusables);
}
#endif

}  // namespace
}  // namespace zelk
