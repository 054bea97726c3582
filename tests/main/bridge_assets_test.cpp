#include "main/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace velvane {
namespace {

std::string source_file(std::string_view path) {
  std::ifstream in(std::string(VELVANE_UI_DIR) + "/" + std::string(path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, EveryPageFileIsEmbeddedCompressedAndComesBackByteForByte) {
  struct Case {
    const char* path;
    const char* content_type;
  };
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"bridge.js", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Asset* asset = find_asset(c.path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->content_type, c.content_type);
    auto expected = source_file(c.path);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(asset->size, expected.size());
    // Brotli, not the plain bytes: the stream is smaller and differs.
    EXPECT_LT(asset->brotli.size(), expected.size());
    auto body = decompress(*asset);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, expected);
  }
  EXPECT_EQ(embedded_assets().size(), std::size(cases));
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
  const Asset* real = find_asset("app.js");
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
