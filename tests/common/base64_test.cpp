#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace velvane {
namespace {

std::vector<std::byte> bytes(std::string_view s) {
  std::vector<std::byte> out;
  for (char c : s) out.push_back(static_cast<std::byte>(c));
  return out;
}

TEST(Base64, MatchesTheStandardVectorsInBothAlphabets) {
  struct Case {
    std::string_view plain, text, url;
  };
  // The URL alphabet differs only in its last two letters and leaves the padding out.
  constexpr Case cases[] = {{"", "", ""},
                            {"f", "Zg==", "Zg"},
                            {"fo", "Zm8=", "Zm8"},
                            {"foo", "Zm9v", "Zm9v"},
                            {"foob", "Zm9vYg==", "Zm9vYg"},
                            {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                            {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
                            {"\xfb\xff\xbf", "+/+/", "-_-_"},
                            {"\xfb\xff", "+/8=", "-_8"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(bytes(c.plain)), c.text);
    EXPECT_EQ(base64_decode(c.text), bytes(c.plain));
    EXPECT_EQ(base64url_encode(bytes(c.plain)), c.url);
  }
}

TEST(Base64, RejectsAnythingButCanonicalPaddedText) {
  using namespace std::literals;
  const std::string_view bads[] = {
      "Zg",   "Zg=",  "Zm9",  "Zg==Zg==", "Z===",   "====",  "Zm=v",
      "Zh==", "Zm9=", "Zm-v", "Zm_v",     "Zm9v\n", " Zm9v", "Zm\0v"sv};
  for (auto bad : bads) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(base64_decode(bad), std::nullopt);
  }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryLength) {
  std::vector<std::byte> data;
  for (int i = 0; i < 300; ++i) {
    auto text = base64_encode(data);
    ASSERT_EQ(text.size(), (data.size() + 2) / 3 * 4);
    ASSERT_EQ(base64_decode(text), data);
    data.push_back(static_cast<std::byte>(i * 7 + 3));
  }
}

}  // namespace
}  // namespace velvane
