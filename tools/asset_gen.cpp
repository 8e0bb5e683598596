// Turns the built start page and the window icon into C++ constants:
//   zb_asset_gen OUTPUT.cpp ICON.png DIST_DIR KEY...
// Each KEY is a file's path below DIST_DIR, beginning with "/", in stored order.
// The program reads no file at run time; everything it serves comes from here.

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/glib_ptr.h"
#include "context/asset_table.h"
#include "gen_support.h"

namespace {

// decode_icon refuses any other size, and main writes this value as both kIconWidth and
// kIconHeight.
constexpr uint32_t kIconSize = 32;

// key is the path below DIST_DIR, plain the file's bytes as read, stored their Brotli form; only
// stored goes into the output, plain.size() being recorded as the decompressed length.
struct Asset {
  std::string key;
  std::vector<uint8_t> plain;
  std::vector<uint8_t> stored;
};

using zb::gen::fail;
using zb::gen::string_literal;

std::vector<uint8_t> read_file(const std::string& path) {
  const std::string text = zb::gen::read_text(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// False whenever tail is longer than text.
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::vector<uint8_t> compress(const std::vector<uint8_t>& plain, const std::string& key) {
  // The buffer starts at the encoder's worst-case bound and is shrunk to the size actually
  // written; any failure ends the program through fail.
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()));
  size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             plain.size(), plain.data(), &out_size, out.data()))
    fail("cannot compress " + key);
  out.resize(out_size);

  // The table's reader is the runtime's; this only proves the encoder round-trips.
  std::vector<uint8_t> check(plain.size() + 1);
  size_t check_size = check.size();
  if (BrotliDecoderDecompress(out.size(), out.data(), &check_size, check.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      check_size != plain.size() || !std::equal(plain.begin(), plain.end(), check.begin()))
    fail("compressed " + key + " does not decompress to its bytes");
  return out;
}

// Produces a CSP source expression, single quotes included: "'sha256-" plus the base64 of the raw
// 32-byte digest.
std::string sha256_source(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> checksum(
      g_checksum_new(G_CHECKSUM_SHA256), &g_checksum_free);
  g_checksum_update(checksum.get(), bytes.data(), static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  gsize digest_size = sizeof digest;
  g_checksum_get_digest(checksum.get(), digest, &digest_size);
  return "'sha256-" + zb::take_string(g_base64_encode(digest, digest_size)) + "'";
}

// Straight RGBA rows, top to bottom: what gdk-pixbuf holds, minus row padding.
std::vector<uint8_t> decode_icon(const std::string& path) {
  zb::GErrorOut error;
  auto pixbuf = zb::GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(path.c_str(), error.out()));
  if (!pixbuf) fail("cannot decode " + path + ": " + error.message());
  // An image without alpha gets an opaque alpha channel added, so every accepted icon has four
  // channels before the format check below.
  if (!gdk_pixbuf_get_has_alpha(pixbuf.get()))
    pixbuf = zb::GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
  if (gdk_pixbuf_get_colorspace(pixbuf.get()) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 || gdk_pixbuf_get_n_channels(pixbuf.get()) != 4)
    fail(path + " is not 8-bit RGB");
  if (static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf.get())) != kIconSize ||
      static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf.get())) != kIconSize)
    fail(path + " is not 32 by 32 pixels");

  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  // The rowstride may exceed width times 4; copying just kIconSize * 4 bytes of each row drops the
  // padding, giving 32 rows of 128 bytes, 4096 in all.
  size_t stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf.get()));
  std::vector<uint8_t> rgba;
  rgba.reserve(kIconSize * kIconSize * 4);
  for (uint32_t y = 0; y < kIconSize; ++y)
    rgba.insert(rgba.end(), pixels + y * stride, pixels + y * stride + kIconSize * 4);
  return rgba;
}

// Slot tables for keys under one seed; none when two keys collide.
std::optional<std::vector<uint32_t>> slot_table(const std::vector<std::string>& keys, uint64_t seed) {
  // The table size is the next power of two at or above the key count, at least 1, so masking the
  // hash with size - 1 picks a slot; 5 keys give 8 slots. Each slot holds a key's index or
  // kNoSlotEntry, and any collision rejects the seed, so a found table needs no probing.
  std::vector<uint32_t> slots(std::bit_ceil(std::max<size_t>(keys.size(), 1)), zb::kNoSlotEntry);
  for (uint32_t i = 0; i < keys.size(); ++i) {
    uint32_t& slot = slots[zb::asset_key_hash(keys[i], seed) & (slots.size() - 1)];
    if (slot != zb::kNoSlotEntry) return std::nullopt;
    slot = i;
  }
  return slots;
}

// Sixteen hex bytes per line, each followed by a comma.
void write_bytes(std::ostream& out, std::string_view name, const std::vector<uint8_t>& bytes) {
  out << "constexpr uint8_t " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    out << (i % 16 == 0 ? "\n    " : " ");
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x,", bytes[i]);
    out << hex;
  }
  out << "\n};\n";
}

void write_slots(std::ostream& out, std::string_view name, const std::vector<uint32_t>& slots) {
  out << "constexpr uint32_t " << name << "[] = {";
  for (size_t i = 0; i < slots.size(); ++i) out << (i ? ", " : "") << slots[i] << "u";
  out << "};\n";
}

}  // namespace

int main(int argc, char** argv) {
  // At least one KEY is required besides the three fixed arguments.
  if (argc < 5) fail("usage: zb_asset_gen OUTPUT.cpp ICON.png DIST_DIR KEY...");
  std::string output = argv[1];
  std::string icon_path = argv[2];
  std::string dist = argv[3];

  std::vector<Asset> assets;
  std::vector<std::string> keys;
  std::vector<std::string> script_hashes;
  std::vector<std::string> pages;
  for (int i = 4; i < argc; ++i) {
    std::string key = argv[i];
    // The key is appended directly to DIST_DIR to read the file, hence the leading slash.
    if (key.empty() || key[0] != '/') fail("asset key must begin with '/': " + key);
    Asset asset{key, read_file(dist + key), {}};
    asset.stored = compress(asset.plain, key);
    // Every script's hash is collected for the global list written as kGlobalHashes.
    if (ends_with(key, ".js")) script_hashes.push_back(sha256_source(asset.plain));
    // The documents carry no inline script or style, so each page adds no hash of its own.
    if (key.size() > 4 && ends_with(key, ".html")) pages.push_back(key);
    keys.push_back(key);
    assets.push_back(std::move(asset));
  }
  std::vector<uint8_t> icon = decode_icon(icon_path);

  uint64_t seed = 0;
  std::optional<std::vector<uint32_t>> asset_slots, page_slots;
  // Seeds are tried from 0 upward until the asset and page tables are both collision-free under
  // the same seed, since kTable records only one. Equal keys land in the same slot under every
  // seed, so the search relies on keys being distinct.
  for (;; ++seed) {
    asset_slots = slot_table(keys, seed);
    page_slots = slot_table(pages, seed);
    if (asset_slots && page_slots) break;
  }

  std::ostringstream out;
  out << "// Generated by zb_asset_gen; edit dist/ or icons/ instead.\n"
         "#include \"context/asset_table.h\"\n\n"
         "namespace zb::built_assets {\nnamespace {\n\n";
  // Arrays are named by position, kStored0 and onward, and kAssets lists them in argument order,
  // which is the order the slot indices refer to.
  for (size_t i = 0; i < assets.size(); ++i) {
    out << "// " << assets[i].key << ": " << assets[i].plain.size() << " bytes, stored in "
        << assets[i].stored.size() << "\n";
    write_bytes(out, "kStored" + std::to_string(i), assets[i].stored);
  }
  out << "\nconstexpr StoredAsset kAssets[] = {\n";
  for (size_t i = 0; i < assets.size(); ++i)
    out << "    {" << string_literal(assets[i].key) << ", kStored" << i << ", "
        << assets[i].plain.size() << "u},\n";
  out << "};\n";
  write_slots(out, "kAssetSlots", *asset_slots);

  out << "\nconstexpr CspHash kGlobalHashes[] = {\n";
  for (const std::string& source : script_hashes)
    out << "    {CspKind::Script, " << string_literal(source) << "},\n";
  // A placeholder keeps the array from being empty; the span written into kTable uses
  // script_hashes.size(), so it is left out at zero.
  if (script_hashes.empty()) out << "    {CspKind::Script, \"\"},\n";
  out << "};\n";
  out << "constexpr PageCspHashes kPages[] = {\n";
  for (const std::string& page : pages) out << "    {" << string_literal(page) << ", {}},\n";
  // Same placeholder rule as for the hashes: the span takes pages.size(), so an empty list yields
  // a zero-length span.
  if (pages.empty()) out << "    {\"\", {}},\n";
  out << "};\n";
  write_slots(out, "kPageSlots", *page_slots);

  out << "\n";
  write_bytes(out, "kIcon", icon);
  out << "\n}  // namespace\n\n"
      << "constinit const AssetTableData kTable{\n"
      << "    " << seed << "ull,\n"
      << "    kAssets,\n    kAssetSlots,\n"
      << "    std::span<const CspHash>(kGlobalHashes, " << script_hashes.size() << "),\n"
      << "    std::span<const PageCspHashes>(kPages, " << pages.size() << "),\n"
      << "    kPageSlots,\n};\n"
      << "constinit const uint32_t kIconWidth = " << kIconSize << ";\n"
      << "constinit const uint32_t kIconHeight = " << kIconSize << ";\n"
      << "constinit const std::span<const uint8_t> kIconRgba(kIcon);\n\n"
      << "}  // namespace zb::built_assets\n";

  zb::gen::write_text(output, out.str());
  return 0;
}
