#include "os/exe_dir.hpp"

#include <gtest/gtest.h>

namespace velvane::os {
namespace {

TEST(ExecutableDir, IsTheDirectoryHoldingThisTestBinary) {
  auto dir = executable_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->is_absolute());
#if defined(_WIN32)
  EXPECT_TRUE(std::filesystem::is_regular_file(*dir / "os_tests.exe"));
#else
  EXPECT_TRUE(std::filesystem::is_regular_file(*dir / "os_tests"));
#endif
}

}  // namespace
}  // namespace velvane::os
