#include "common/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

namespace velvane {
namespace {

// Whether the `room` bytes at `at` (a buffer that is still alive) are all zero.
bool zeroed(const char* at, std::size_t room) {
  return std::all_of(at, at + room, [](char c) { return c == '\0'; });
}

TEST(Secret, WipeOverwritesTheWholeRoomOfAText) {
  // A short text lives inside the string; a shortened one keeps its old bytes past the end.
  std::string shortened(200, 'k');
  shortened.resize(3);
  std::string texts[] = {"short token", std::string(100, 'l'), std::move(shortened)};
  for (auto& text : texts) {
    SCOPED_TRACE(text.size());
    const char* room = text.data();
    const std::size_t capacity = text.capacity();
    wipe(text);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.data(), room);  // the same buffer, so reading it back is sound
    EXPECT_TRUE(zeroed(room, capacity));
  }
}

TEST(Secret, MovingLeavesNothingBehind) {
  // Moving a short string copies its bytes and leaves them in the old one.
  Secret from{std::string("code-4711")};
  const char* room = from.text().data();
  Secret to(std::move(from));
  EXPECT_EQ(to.text(), "code-4711");
  EXPECT_TRUE(from.empty());  // NOLINT(bugprone-use-after-move): that is the point
  EXPECT_TRUE(zeroed(room, 9));

  // Replacing a text wipes it first: the new, shorter one leaves no tail of the old.
  Secret other{std::string("old-secret-tail")};
  const std::string::size_type old_size = other.text().size();
  other = std::move(to);
  EXPECT_EQ(other.text(), "code-4711");
  EXPECT_TRUE(to.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(zeroed(other.text().data() + 10, old_size - 10));
}

}  // namespace
}  // namespace velvane
