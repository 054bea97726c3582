#include "os/exe_dir.hpp"

#include <gtest/gtest.h>

namespace velvane::os {
namespace {

TEST(ExecutableDir, IsTheDirectoryHoldingThisTestBinary) {
  auto dir = executable_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->is_absolute());
  EXPECT_TRUE(std::filesystem::is_regular_file(*dir / "os_tests"));
}

}  // namespace
}  // namespace velvane::os
