#include "os/memory_store.hpp"

#include <gtest/gtest.h>

#include "os/store_contract.hpp"

namespace velvane::os {
namespace {

using Op = MemoryStore::Op;

TEST(MemoryStore, TellsMissingFromFailedAndReplacesOnWrite) {
  MemoryStore store;
  EXPECT_EQ(store.read("s", "u").error(), StoreError::not_found);
  EXPECT_EQ(store.remove("s", "u").error(), StoreError::not_found);
  ASSERT_TRUE(store.write("s", "u", "one"));
  ASSERT_TRUE(store.write("s", "u", "two"));
  EXPECT_EQ(store.read("s", "u").value(), "two");
  EXPECT_EQ(store.read("other", "u").error(), StoreError::not_found);
  ASSERT_TRUE(store.remove("s", "u"));
  EXPECT_EQ(store.read("s", "u").error(), StoreError::not_found);
}

TEST(MemoryStore, MeetsTheStoreContract) {
  MemoryStore store;
  testing::expect_store_contract(store, "com.velvane.test");
}

TEST(MemoryStore, FailsExactlyTheChosenCallOfEachKind) {
  MemoryStore store;
  store.put("s", "a", "old");
  store.fail_at(Op::write, 1);
  store.fail_at(Op::read, 0);
  store.fail_at(Op::remove, 0);

  EXPECT_EQ(store.read("s", "a").error(), StoreError::failed);          // read #0
  EXPECT_EQ(store.read("s", "a").value(), "old");                       // read #1
  EXPECT_TRUE(store.write("s", "b", "x"));                              // write #0
  EXPECT_EQ(store.write("s", "a", "new").error(), StoreError::failed);  // write #1
  EXPECT_EQ(store.raw("s", "a"), "old");  // a failed write changes nothing
  EXPECT_TRUE(store.write("s", "a", "new"));
  EXPECT_EQ(store.remove("s", "a").error(), StoreError::failed);
  EXPECT_EQ(store.raw("s", "a"), "new");

  // Counting starts when the failure is chosen.
  store.fail_at(Op::write, 0);
  store.clear_failures();
  EXPECT_TRUE(store.write("s", "c", "y"));

  auto journal = store.journal();
  ASSERT_EQ(journal.size(), 7u);
  EXPECT_EQ(journal[0].op, Op::read);
  EXPECT_TRUE(journal[0].failed);
  EXPECT_FALSE(journal[1].failed);
  EXPECT_EQ(journal[3].op, Op::write);
  EXPECT_EQ(journal[3].user, "a");
  EXPECT_TRUE(journal[3].failed);
}

TEST(MemoryStore, BackDoorsNeitherCountNorFail) {
  MemoryStore store;
  store.fail_at(Op::read, 0);
  store.put("s", "b", "2");
  store.put("s", "a", "1");
  EXPECT_EQ(store.raw("s", "a"), "1");
  EXPECT_EQ(store.raw("s", "zz"), std::nullopt);
  using Item = std::pair<std::string, std::string>;
  EXPECT_EQ(store.items(), (std::vector<Item>{{"s", "a"}, {"s", "b"}}));
  EXPECT_TRUE(store.erase("s", "a"));
  EXPECT_FALSE(store.erase("s", "a"));
  EXPECT_TRUE(store.journal().empty());
  EXPECT_EQ(store.read("s", "b").error(), StoreError::failed);  // still the first real read
}

}  // namespace
}  // namespace velvane::os
