/*
 * Turns the manifest's JSON text into a `Release` for the running platform. The `json_record`
 * functions describe the accepted fields to the codec, and `PlatformsCodec` reads the map of
 * platforms by hand so that it keeps one entry. `parse_manifest` decodes into `ManifestDoc`, picks
 * the package from the map or from the top level, and checks the version and URL last, whichever
 * form supplied them.
 */
#include "updater/manifest.h"

#include <optional>

#include "codec/json_codec.h"
#include "updater/semver.h"

namespace zelk::updater {
namespace {

struct PlatformEntry {
  std::string url;
  std::string signature;
};

constexpr auto json_record(codec::Tag<PlatformEntry>) {
  return codec::record<PlatformEntry>("PlatformEntry", codec::required("url", &PlatformEntry::url),
                                      codec::required("signature", &PlatformEntry::signature))
      .object_only();
}

// What "platforms" holds for the platform being read; the other platforms' entries are
// skipped unread, since their form is theirs to choose.
struct PlatformChoice {
  // Empty when the map was read but lacks this platform. That differs from a manifest without any
  // map, where `ManifestDoc::platforms` itself is empty.
  std::optional<PlatformEntry> entry;
};

struct ManifestDoc {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<PlatformChoice> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// Only reading matters here: `write` puts out null in place of the map, so a decoded manifest
// cannot be written back through it.
struct PlatformsCodec {
  static void write(codec::Writer& w, const PlatformChoice&) { w.null(); }
  [[nodiscard]] static codec::Status read(codec::Reader& r, PlatformChoice& out) {
    if (auto st = r.begin_object("a map of platforms"); !st) return st;
    std::string_view key;
    while (r.next_key(key)) {
      if (key != kPlatformKey) {
        // The value has to be consumed before the next key can be read.
        r.skip_value();
        continue;
      }
      // A second entry for this platform is an error rather than a silent replacement of the
      // first. Repeats among other platforms' keys are not noticed here.
      if (out.entry)
        return std::unexpected(
            r.error_at_last(codec::JsonErrorKind::DuplicateField, "`" + std::string(key) + "`"));
      PlatformEntry entry;
      if (auto st = codec::Json<PlatformEntry>::read(r, entry); !st) return st;
      out.entry = std::move(entry);
    }
    return {};
  }
};

constexpr auto json_record(codec::Tag<ManifestDoc>) {
  using codec::Absent;
  return codec::record<ManifestDoc>(
             "ReleaseManifest", codec::required("version", &ManifestDoc::version),
             codec::optional_field("notes", &ManifestDoc::notes, Absent::OmitKey),
             codec::optional_field("pub_date", &ManifestDoc::pub_date, Absent::OmitKey),
             codec::optional_field("platforms", &ManifestDoc::platforms, Absent::OmitKey)
                 .via<PlatformsCodec>(),
             codec::optional_field("url", &ManifestDoc::url, Absent::OmitKey),
             codec::optional_field("signature", &ManifestDoc::signature, Absent::OmitKey))
      .object_only();
}

UpdateError invalid(std::string detail) {
  return {UpdateErrorKind::ManifestInvalid, std::move(detail)};
}

}  // namespace

std::expected<Release, UpdateError> parse_manifest(std::string_view text) {
  // Comes before decoding, so an oversized text costs no parsing; exactly `kManifestCap` bytes
  // still pass.
  if (text.size() > kManifestCap)
    return std::unexpected(UpdateError{UpdateErrorKind::TooLarge, {}});
  auto doc = codec::decode<ManifestDoc>(text);
  if (!doc) return std::unexpected(invalid(doc.error().text()));

  Release release;
  release.version = std::move(doc->version);
  release.notes = doc->notes.value_or("");
  release.pub_date = doc->pub_date.value_or("");
  if (doc->platforms) {
    // A map without this platform ends the search even if top-level `url` and `signature` exist,
    // since those do not say which platform they are for.
    if (!doc->platforms->entry)
      return std::unexpected(
          UpdateError{UpdateErrorKind::NoPackageForPlatform, std::string(kPlatformKey)});
    release.url = std::move(doc->platforms->entry->url);
    release.signature = std::move(doc->platforms->entry->signature);
  } else {
    // Both fields are optional to the codec because they are needed only without a map, so their
    // absence has to be caught here, before the dereferences below.
    if (!doc->url) return std::unexpected(invalid("missing field `url`"));
    if (!doc->signature) return std::unexpected(invalid("missing field `signature`"));
    release.url = std::move(*doc->url);
    release.signature = std::move(*doc->signature);
  }
  // The codec only knows that the version is a string; its form is checked here, and the text is
  // kept as given.
  if (!parse_semver(release.version))
    return std::unexpected(invalid("`version` is not a semantic version"));
  if (!release.url.starts_with("https://"))
    return std::unexpected(invalid("`url` is not an https URL"));
  return release;
}

}  // namespace zelk::updater
