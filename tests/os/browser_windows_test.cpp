#include "os/browser.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velvane::os
