#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "os/browser.hpp"
#include "os/random.hpp"

namespace velvane::os {
namespace {

// Anything but an absolute web address would make the shell open a file or run a program.
TEST(OpenUrl, HandsOverOnlyWebAddresses) {
  for (const char* url : {"C:\\Windows\\System32\\calc.exe", "calc", "file:///C:/Windows/win.ini",
                          "javascript:alert(1)", "ms-settings:", "\\\\host\\share\\x.exe",
                          "https://", "https://a b", "https://a\"b", "https://a\nb", ""}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(open_url(url), std::unexpected(Code::browser));
  }
}

// Under Wine the shell hands web addresses to the host's xdg-open; scripts/test-windows
// puts one on PATH that writes down what it gets (VV_TEST_URL_LOG, a host path).
TEST(OpenUrl, HandsAWebAddressToTheDesktopUnchanged) {
  const char* log = std::getenv("VV_TEST_URL_LOG");
  if (log == nullptr) GTEST_SKIP() << "no stand-in for the desktop's browser (VV_TEST_URL_LOG)";
  std::string path = log;
  if (path.starts_with('/')) path = "Z:" + path;  // the host's root as Wine shows it
  const std::string url =
      "https://example.invalid/live?x=1&y=%20z&n=" + std::to_string(random_u64().value()) + "#frag";
  ASSERT_TRUE(open_url(url));
  // The handler runs on its own after the hand-over; give it a while to write.
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) seen = seen || line == url;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace velvane::os
