#include "common/rate.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace velvane {
namespace {

TEST(Rate, KilobitsPerSecondTruncatedAndSaturated) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t bytes;
    double seconds;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {562'500, 1.0, 4500}, {1000, 3.0, 2},  // 2.67 truncated
      {0, 0.0, 0},                           // 0/0: not a number
      {1, 0.0, kMax},                        // infinite
      {kMax, 1e-9, kMax}, {0, 1.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes in " + std::to_string(c.seconds) + " s");
    EXPECT_EQ(kilobit_rate(c.bytes, c.seconds), c.expected);
  }
}

}  // namespace
}  // namespace velvane
