#include "main/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <fstream>
#include <iterator>

namespace velvane {
namespace {

std::string page_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string type_for(const std::filesystem::path& path) {
  auto ext = path.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  return "?";
}

// Every file the page build wrote is embedded, compressed, and comes back byte for byte.
TEST(EmbeddedAssets, EveryBuiltPageFileIsEmbeddedCompressedAndComesBackByteForByte) {
  const std::filesystem::path root(VELVANE_PAGE_DIR);
  std::set<std::string> built;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    auto rel = entry.path().lexically_relative(root).generic_string();
    built.insert(rel);
    SCOPED_TRACE(rel);
    const Asset* asset = find_asset(rel);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->content_type, type_for(entry.path()));
    auto expected = page_file(entry.path());
    EXPECT_EQ(asset->size, expected.size());
    // Brotli, not the plain bytes: for anything but a tiny file the stream is smaller.
    if (expected.size() > 512) {
      EXPECT_LT(asset->brotli.size(), expected.size());
    }
    auto body = decompress(*asset);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, expected);
  }
  EXPECT_EQ(embedded_assets().size(), built.size());
  // The page's entry, scripts, style and every mark it shows.
  for (auto path : {"index.html", "assets/index.js", "assets/update.js", "assets/index.css", "product.svg",
                    "youtube.svg", "facebook.svg", "instagram.svg", "tiktok.svg", "twitch.svg", "kick.svg",
                    "vimeo.svg", "obsstudio.svg"}) {
    EXPECT_TRUE(built.contains(path)) << path;
  }
}

TEST(EmbeddedAssets, LookupIsExactAndTheTableSorted) {
  for (auto path : {"", "/index.html", "INDEX.HTML", "index.htm", "index.html ", "../index.html", "z"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(find_asset(path), nullptr);
  }
  auto all = embedded_assets();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const Asset& a, const Asset& b) { return a.path < b.path; }));
  EXPECT_NE(find_asset(kEntryPage), nullptr);
}

TEST(EmbeddedAssets, DamagedDataIsRefusedNotServed) {
  const Asset* real = find_asset("assets/index.js");
  ASSERT_NE(real, nullptr);
  std::vector<unsigned char> bytes(real->brotli.begin(), real->brotli.end());
  Asset truncated = *real;
  truncated.brotli = std::span(bytes).first(bytes.size() / 2);
  EXPECT_FALSE(decompress(truncated));
  Asset wrong_size = *real;
  wrong_size.size = real->size + 1;
  EXPECT_FALSE(decompress(wrong_size));
  wrong_size.size = real->size - 1;
  EXPECT_FALSE(decompress(wrong_size));
}

}  // namespace
}  // namespace velvane
