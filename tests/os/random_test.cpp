#include "os/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

namespace velvane::os {
namespace {

TEST(Random, FillsBuffersOfEverySizeWithFreshBytes) {
  for (std::size_t size : {0u, 1u, 12u, 33u, 4096u, 70000u}) {
    SCOPED_TRACE(size);
    std::vector<std::byte> a(size), b(size);
    ASSERT_TRUE(random_bytes(a));
    ASSERT_TRUE(random_bytes(b));
    if (size >= 12) {
      EXPECT_NE(a, b);
      // A buffer that was never written keeps its zeros.
      EXPECT_FALSE(std::all_of(a.begin(), a.end(), [](std::byte x) { return x == std::byte{0}; }));
    }
  }
}

TEST(Random, NumbersDiffer) {
  std::set<std::uint64_t> wide;
  std::set<std::uint32_t> narrow;
  for (int i = 0; i < 16; ++i) {
    auto w = random_u64();
    auto n = random_u32();
    ASSERT_TRUE(w && n);
    wide.insert(*w);
    narrow.insert(*n);
  }
  EXPECT_EQ(wide.size(), 16u);
  EXPECT_GE(narrow.size(), 15u);  // a 32-bit collision among 16 draws is ~3e-8 likely
}

}  // namespace
}  // namespace velvane::os
