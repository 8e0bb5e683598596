/*
 * Checks the built-in asset table against the files under dist in the source tree, along with
 * brotli_decompress, the CSP hashes and the window icon. The helpers read a dist file, form a CSP
 * 'sha256-' source from bytes, and brotli-compress bytes so that tests can build their own stored
 * data. Tests that pass an AssetTableData get a table over their own arrays. The rest use the
 * default table, whose get returns plain bytes while iterate exposes the stored compressed form.
 */
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/glib_ptr.h"
#include "context/asset_table.h"

namespace zb {
namespace {

constexpr std::string_view kScriptKey = "/assets/index-D3mGpaDu.js";
constexpr std::string_view kPageKey = "/index.html";
constexpr std::string_view kStyleKey = "/assets/index-BEA8J9fr.css";

// A missing file fails the current test but still returns an empty vector, so the caller goes on
// and reports its own mismatch.
std::vector<uint8_t> dist_file(std::string_view key) {
  std::ifstream in(std::string(ZB_SOURCE_DIR) + "/dist" + std::string(key), std::ios::binary);
  EXPECT_TRUE(in) << key;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Produces the CSP source form. A 32-byte digest base64-encodes to 44 characters, and with the
// 8-character prefix and the closing quote the result is 53 characters, as the hash test asserts.
std::string sha256_source(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> sum(g_checksum_new(G_CHECKSUM_SHA256),
                                                             &g_checksum_free);
  g_checksum_update(sum.get(), bytes.data(), static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  gsize size = sizeof digest;
  g_checksum_get_digest(sum.get(), digest, &size);
  gchar* base64 = g_base64_encode(digest, size);
  std::string source = "'sha256-" + std::string(base64) + "'";
  g_free(base64);
  return source;
}

std::vector<uint8_t> brotli(const std::vector<uint8_t>& plain) {
  // Sizes the output for the worst case, then trims it to the size the encoder reports.
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()));
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    plain.data(), &size, out.data()));
  out.resize(size);
  return out;
}

// The keys array is in the order iterate must yield, so one index pairs each stored entry with its
// file. Each stored form must be smaller than the plain file and decompress back to it exactly.
TEST(AssetTable, GetReturnsEachDistFileExactlyAndIterateTheStoredForm) {
  AssetTable table;
  const std::string_view keys[] = {kScriptKey, kPageKey, kStyleKey};

  for (std::string_view key : keys) {
    auto plain = table.get(key);
    ASSERT_TRUE(plain) << key;
    EXPECT_EQ(*plain, dist_file(key)) << key;
  }

  auto pairs = table.iterate();
  ASSERT_EQ(pairs.size(), std::size(keys));
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(pairs[i].first, keys[i]);
    std::vector<uint8_t> plain = dist_file(keys[i]);
    EXPECT_LT(pairs[i].second.size(), plain.size()) << keys[i] << " is not stored compressed";
    EXPECT_EQ(brotli_decompress(pairs[i].second, 0), plain) << keys[i];
  }
}

TEST(AssetTable, OnlyTheWholeExactKeyIsFound) {
  AssetTable table;
  // The last miss is '/index.html' followed by a NUL byte, written as a 12-character view so that
  // the NUL is part of the key.
  const std::string_view misses[] = {
      "", "/", "index.html", "/index", "/index.htm", "/index.html/", "/INDEX.HTML",
      "/index.html ", "/assets/index-D3mGpaDu", "/assets/", std::string_view("/index.html\0", 12),
  };
  for (std::string_view key : misses) EXPECT_FALSE(table.get(key)) << "'" << key << "'";
}

TEST(AssetTable, HashesAreTheScriptsSha256ForEveryPage) {
  AssetTable table;
  const std::string expected = sha256_source(dist_file(kScriptKey));
  ASSERT_EQ(expected.size(), 53u);

  // Even a script key, an unknown page and the empty key each get exactly one hash, the script's.
  for (std::string_view key : {kPageKey, kScriptKey, std::string_view("/unknown.html"), std::string_view()}) {
    auto hashes = table.csp_hashes(key);
    ASSERT_EQ(hashes.size(), 1u) << key;
    EXPECT_EQ(hashes[0].kind, CspKind::Script);
    EXPECT_EQ(hashes[0].source, expected);
  }
}

// Expects the global hash first, then the page's own hashes in their listed order, so '/a.html'
// gets 3 while any other page gets only the global one. With no stored assets, get misses and
// iterate is empty.
TEST(AssetTable, PageAndGlobalHashesComeInThatOrder) {
  static constexpr CspHash kGlobal[] = {{CspKind::Script, "'sha256-global'"}};
  static constexpr CspHash kOwn[] = {{CspKind::Style, "'sha256-style'"}, {CspKind::Script, "'sha256-own'"}};
  static constexpr PageCspHashes kPages[] = {{"/a.html", kOwn}};
  static constexpr uint32_t kOneSlot[] = {0};
  static constexpr AssetTableData kData{7, {}, {}, kGlobal, kPages, kOneSlot};
  AssetTable table(kData);

  auto own = table.csp_hashes("/a.html");
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(own[0].source, "'sha256-global'");
  EXPECT_EQ(own[1].source, "'sha256-style'");
  EXPECT_EQ(own[2].source, "'sha256-own'");
  EXPECT_EQ(table.csp_hashes("/b.html").size(), 1u);
  EXPECT_FALSE(table.get("/a.html"));
  EXPECT_TRUE(table.iterate().empty());
}

TEST(AssetTable, StoredBytesThatDoNotDecompressYieldNothing) {
  const std::vector<uint8_t> good = brotli(dist_file(kPageKey));
  const std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<uint8_t> trailing_bytes = good;
  trailing_bytes.push_back(0);
  const std::vector<uint8_t>& trailing = trailing_bytes;
  const std::vector<uint8_t> garbage(64, 0xff);

  // The table is built once over this array, and each loop turn replaces the stored bytes in
  // place. The expectations therefore rely on the table reading through the array rather than a
  // copy.
  StoredAsset assets[] = {{"/x", truncated, 1490}};
  const uint32_t one_slot[] = {0};
  AssetTableData data{0, assets, one_slot, {}, {}, {}};
  AssetTable table(data);

  // Only the untouched stream decodes: a dropped last byte, one extra trailing zero and 64 bytes
  // of 0xff all yield nothing.
  for (const auto* stored : {&truncated, &trailing, &garbage, &good}) {
    assets[0].stored = *stored;
    EXPECT_EQ(table.get("/x").has_value(), stored == &good) << "stored size " << stored->size();
  }
  // Empty input fails, and so does every prefix of the good stream cut in steps of 37 bytes,
  // starting from the empty prefix.
  EXPECT_FALSE(brotli_decompress({}, 16));
  for (size_t cut = 0; cut < good.size(); cut += 37)
    EXPECT_FALSE(brotli_decompress(std::span(good).first(cut), 0)) << "cut at " << cut;
}

TEST(AssetTable, DecompressesStreamsLongerThanOneWorkBuffer) {
  // Random bytes stay incompressible, so both the input and the output span
  // several 4096-byte buffers.
  std::mt19937 random(42);
  std::vector<uint8_t> plain(50000);
  for (auto& byte : plain) byte = static_cast<uint8_t>(random());
  // The other extreme: 300000 identical bytes compress to very little and expand into many output
  // buffers.
  std::vector<uint8_t> repeated(300000, 'z');

  for (const auto* source : {&plain, &repeated}) {
    std::vector<uint8_t> stored = brotli(*source);
    auto out = brotli_decompress(stored, stored.size());
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, *source);
  }
}

// Every <script tag must carry a src attribute. No <style element, style attribute, http link or
// protocol-relative link may appear.
TEST(AssetTable, PageReferencesItsAssetsAndCarriesNoInlineCode) {
  AssetTable table;
  const std::string html = text_of(*table.get(kPageKey));
  EXPECT_NE(html.find("src=\"" + std::string(kScriptKey) + "\""), std::string::npos);
  EXPECT_NE(html.find("href=\"" + std::string(kStyleKey) + "\""), std::string::npos);
  // Under the served policy only the page's own files may run or style it.
  for (size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1))
    EXPECT_NE(html.substr(at, html.find('>', at) - at).find(" src="), std::string::npos);
  EXPECT_EQ(html.find("<style"), std::string::npos);
  EXPECT_EQ(html.find("style="), std::string::npos);
  for (const char* outside : {"src=\"http", "href=\"http", "src=\"//", "href=\"//"})
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;
}

TEST(AssetTable, ScriptShowsTheStatusTextsWithRealEllipses) {
  AssetTable table;
  const std::string script = text_of(*table.get(kScriptKey));
  const char* texts[] = {
      "Signed in. Opening the builder\u2026",
      "Not signed in.",
      "Signed in, but the identity service is unreachable: ",
      "Opening your browser to sign in\u2026",
      "Waiting for the browser\u2026 finish signing in there.",
      "Could not start sign-in: ",
      "Sign-out failed: ",
      "Sign-in failed: ",
      "\"plugin:event|listen\"",
      "\"plugin:event|unlisten\"",
      "\"current_jwt\"",
      "\"sign_in_start\"",
      "\"sign_out\"",
  };
  for (const char* text : texts) EXPECT_NE(script.find(text), std::string::npos) << text;
  // Only the single ellipsis character is allowed, so a three-dot sequence anywhere in the script
  // fails. The loop below rejects the listed names anywhere in the text, comments included.
  EXPECT_EQ(script.find("..."), std::string::npos);
  for (const char* banned : {"innerHTML", "localStorage", "sessionStorage", "cookie", "setTimeout",
                             "setInterval", "disabled"})
    EXPECT_EQ(script.find(banned), std::string::npos) << banned;
}

// The icon must be 32 by 32 with four bytes per pixel, 4096 bytes in all. pixel(x, y) starts at (y
// * 32 + x) * 4, so (31, 31) starts at byte 4092.
TEST(WindowIcon, IsTheDecodedStraightRgbaLogo) {
  Icon icon = default_window_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto pixel = [&](uint32_t x, uint32_t y) { return icon.rgba.subspan((y * 32 + x) * 4, 4); };

  for (auto [x, y] : {std::pair{0u, 0u}, {31u, 0u}, {0u, 31u}, {31u, 31u}})
    EXPECT_EQ(pixel(x, y)[3], 0) << x << "," << y;
  // Between 16 and 32 of the 1024 pixels may have alpha 0, while the 18 by 18 block from 7 to 24
  // must be fully opaque.
  int transparent = 0;
  for (uint32_t i = 0; i < 1024; ++i) transparent += icon.rgba[i * 4 + 3] == 0;
  EXPECT_GE(transparent, 16);
  EXPECT_LE(transparent, 32);
  for (uint32_t y = 7; y < 25; ++y)
    for (uint32_t x = 7; x < 25; ++x) EXPECT_EQ(pixel(x, y)[3], 255) << x << "," << y;

  // Straight alpha: the purple tile near the corners keeps its colour.
  auto near = [](std::span<const uint8_t> p, int r, int g, int b) {
    // Each channel has its own tolerance, and a pixel matches only if all three channels are
    // within theirs.
    return std::abs(p[0] - r) <= 16 && std::abs(p[1] - g) <= 20 && std::abs(p[2] - b) <= 12;
  };
  EXPECT_TRUE(near(pixel(2, 2), 160, 110, 247));
  EXPECT_TRUE(near(pixel(29, 29), 99, 57, 220));
  EXPECT_TRUE(near(pixel(16, 21), 255, 255, 255)) << "chevron";
  EXPECT_TRUE(near(pixel(16, 10), 255, 255, 255)) << "sparkle";
  EXPECT_TRUE(near(pixel(16, 14), 140, 100, 240)) << "tile between sparkle and chevron";
}

TEST(WindowIcon, HoldsThePixelsOfThePackagedPng) {
  GErrorOut error;
  auto png = GObjectPtr<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_file((std::string(ZB_SOURCE_DIR) + "/icons/32x32.png").c_str(), error.out()));
  ASSERT_TRUE(png) << error.message();
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png.get()));
  Icon icon = default_window_icon();
  const guint8* pixels = gdk_pixbuf_read_pixels(png.get());
  // The pixbuf's rows are stride bytes apart and may be padded, while the icon's rows are packed
  // 128 bytes apart (32 pixels of 4 bytes). Each row therefore compares only its first 128 bytes.
  const int stride = gdk_pixbuf_get_rowstride(png.get());
  for (uint32_t y = 0; y < 32; ++y)
    EXPECT_TRUE(std::equal(pixels + y * stride, pixels + y * stride + 128, icon.rgba.begin() + y * 128))
        << "row " << y;
}

}  // namespace
}  // namespace zb
