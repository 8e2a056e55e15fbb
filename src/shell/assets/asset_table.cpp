/*
 * Finds an embedded file by its path and unpacks its stored Brotli stream into the bytes to serve.
 * The entry that the lookup returns is what the decompressor takes; it hands back either the whole
 * content or an error value, which a small table indexed by that value turns into text.
 */
#include "shell/assets/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <new>
#include <utility>

namespace zelk::shell::assets {

namespace {

struct Entry {
  AssetError error;
  std::string_view text;
};

constexpr std::array kTexts{
    Entry{AssetError::Corrupt, "embedded file is corrupt"},
    Entry{AssetError::SizeMismatch, "embedded file has the wrong length"},
};

// Compares each row's enumerator with its index, so swapping two rows stops the build instead of
// exchanging their texts.
constexpr bool table_complete() {
  for (std::size_t i = 0; i < kTexts.size(); ++i)
    if (std::to_underlying(kTexts[i].error) != i) return false;
  return true;
}
static_assert(table_complete(), "one text per AssetError, in declaration order");

}  // namespace

std::string_view display_asset_error(AssetError e) {
  const auto i = static_cast<std::size_t>(std::to_underlying(e));
  return i < kTexts.size() ? kTexts[i].text : std::string_view("embedded file error");
}

const Asset* AssetTable::find(std::string_view path) const {
  // The search relies on the table being sorted by path. It yields the first path not less than
  // the wanted one, so "/index.htm" may land on "/index.html"; hence the equality check.
  const auto it = std::lower_bound(assets_.begin(), assets_.end(), path,
                                   [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != assets_.end() && it->path == path ? &*it : nullptr;
}

std::expected<std::string, AssetError> decompress(const Asset& asset) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) throw std::bad_alloc();
  // One byte of room beyond the expected length, so that a stream longer than the table says
  // is told apart from one that fits.
  std::string out(asset.size + 1, '\0');
  std::size_t in_left = asset.stored.size();
  const std::uint8_t* in = asset.stored.data();
  std::size_t out_left = out.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  // One call gets the whole stream and the whole buffer. With size 10 the buffer holds 11: an
  // 11-byte content ends in success with 11 written, a 12-byte one asks for more output, and both
  // become SizeMismatch.
  const BrotliDecoderResult result =
      BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next_out, nullptr);
  BrotliDecoderDestroyInstance(state);
  const std::size_t written = out.size() - out_left;
  switch (result) {
    case BROTLI_DECODER_RESULT_SUCCESS:
      if (in_left != 0) return std::unexpected(AssetError::Corrupt);  // bytes after the stream
      if (written != asset.size) return std::unexpected(AssetError::SizeMismatch);
      out.resize(written);
      return out;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
      return std::unexpected(AssetError::SizeMismatch);
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // cut short
    case BROTLI_DECODER_RESULT_ERROR:
      break;
  }
  return std::unexpected(AssetError::Corrupt);
}

}  // namespace zelk::shell::assets
