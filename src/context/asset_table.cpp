/*
 * Looks up built-in assets, stored Brotli-compressed, by key in a hash-slotted table and
 * decompresses each one on request. The same single-probe lookup serves the per-page CSP hashes,
 * which are appended after the global ones. iterate hands out the stored, still compressed bytes.
 */
#include "context/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace zb {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using DecoderPtr = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

constexpr size_t kWorkBufferSize = 4096;

// One hash, one probe, one comparison; nothing allocated.
template <class Entry>
const Entry* find_entry(std::span<const Entry> entries, std::span<const uint32_t> slots,
                        uint64_t seed, std::string_view key) {
  if (slots.empty()) return nullptr;
  // The mask picks a slot only when the slot count is a power of two: with 8 slots, a hash of 43
  // lands in slot 3. A key sharing its slot with another key is not found.
  uint32_t index = slots[asset_key_hash(key, seed) & (slots.size() - 1)];
  // An empty slot or an index past the entries yields no asset rather than an out-of-range read.
  if (index == kNoSlotEntry || index >= entries.size()) return nullptr;
  const Entry& entry = entries[index];
  return entry.key == key ? &entry : nullptr;
}

}  // namespace

std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> stored,
                                                      size_t first_capacity) {
  DecoderPtr decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<uint8_t> plain;
  plain.reserve(first_capacity);
  std::array<uint8_t, kWorkBufferSize> out_buffer;
  size_t consumed = 0;

  while (true) {
    // Input goes in at most 4096 bytes per call, and consumed advances only by what the decoder
    // actually took; each call's output is appended before its result is judged.
    size_t in_chunk = std::min(kWorkBufferSize, stored.size() - consumed);
    const uint8_t* next_in = stored.data() + consumed;
    size_t available_in = in_chunk;
    uint8_t* next_out = out_buffer.data();
    size_t available_out = out_buffer.size();

    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    consumed += in_chunk - available_in;
    plain.insert(plain.end(), out_buffer.data(), next_out);

    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // A stream that ends before its bytes do is not the stream we stored.
        if (consumed != stored.size()) return std::nullopt;
        return plain;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // All input has been used yet the decoder wants more: the stream is truncated, and an
        // empty stream ends here too.
        if (consumed == stored.size()) return std::nullopt;
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<uint8_t>> AssetTable::get(std::string_view key) const {
  const StoredAsset* asset = find_entry(data_->assets, data_->asset_slots, data_->seed, key);
  if (!asset) return std::nullopt;
  // The compressed size serves as the first capacity guess.
  return brotli_decompress(asset->stored, asset->stored.size());
}

std::vector<std::pair<std::string_view, std::span<const uint8_t>>> AssetTable::iterate() const {
  std::vector<std::pair<std::string_view, std::span<const uint8_t>>> pairs;
  pairs.reserve(data_->assets.size());
  for (const StoredAsset& asset : data_->assets) pairs.emplace_back(asset.key, asset.stored);
  return pairs;
}

std::vector<CspHash> AssetTable::csp_hashes(std::string_view html_key) const {
  std::vector<CspHash> hashes(data_->global_hashes.begin(), data_->global_hashes.end());
  if (const PageCspHashes* page = find_entry(data_->pages, data_->page_slots, data_->seed, html_key))
    hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
  return hashes;
}

Icon default_window_icon() {
  return Icon{built_assets::kIconWidth, built_assets::kIconHeight, built_assets::kIconRgba};
}

}  // namespace zb
