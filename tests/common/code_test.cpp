#include "common/code.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace velvane {
namespace {

TEST(Code, EveryWordIsUniqueAndRoundTrips) {
  std::set<std::string> seen;
  for (int i = 0; i <= static_cast<int>(Code::port_1935); ++i) {
    auto code = static_cast<Code>(i);
    auto w = std::string(word(code));
    EXPECT_FALSE(w.empty());
    EXPECT_TRUE(seen.insert(w).second) << w;
    EXPECT_EQ(code_of(w), code) << w;
  }
  EXPECT_EQ(word(Code::check_obs), "CHECK_OBS");
  EXPECT_EQ(word(Code::port_1935), "1935");
  EXPECT_EQ(word(Code::eof), "EOF");
  EXPECT_EQ(code_of("timeout"), std::nullopt);
}

}  // namespace
}  // namespace velvane
