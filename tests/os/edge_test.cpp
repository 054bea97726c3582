#include "os/shell/edge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velvane::os::edge {
namespace {

Launch launch(std::string address) {
  return {std::move(address), std::filesystem::path("C:/Users/ana/AppData/Local/com.velvane.studio/Edge"), 1150, 825};
}

TEST(EdgeCommandLine, AnAppWindowOnOurProfileWithNothingFetchedAndTheAddressLast) {
  const std::string address = "http://127.0.0.1:49152/#once=0123456789abcdef0123456789abcdef";
  auto args = arguments(launch(address));
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back(), "--app=" + address);
  const std::vector<std::string> required = {
      "--user-data-dir=" + launch(address).profile.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-extensions",
      "--window-size=1150,825",
  };
  for (const auto& r : required) {
    EXPECT_NE(std::find(args.begin(), args.end(), r), args.end()) << r;
  }
  // Exactly one address, and no switch that would open anything else or weaken the browser.
  EXPECT_EQ(std::count_if(args.begin(), args.end(), [](const std::string& a) { return !a.starts_with("--"); }), 0);
  for (const auto& a : args) {
    EXPECT_FALSE(a.starts_with("--remote-debugging")) << a;
    EXPECT_FALSE(a.starts_with("--no-sandbox")) << a;
    EXPECT_FALSE(a.starts_with("--disable-web-security")) << a;
  }
}

TEST(EdgeCommandLine, OnlyALoopbackPageOfOursIsOpened) {
  for (const char* address : {
           "https://127.0.0.1:49152/", "http://localhost:49152/", "http://127.0.0.1/", "http://127.0.0.1:49152",
           "http://127.0.0.1:4a/", "http://127.0.0.1.evil.example:80/", "http://127.0.0.1:49152/ --disable-web-security",
           "http://127.0.0.1:49152/\"x", "file:///C:/Windows/", "", "http://127.0.0.1:49152/#once=a\tb"}) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(arguments(launch(address)).empty());
  }
  auto no_profile = launch("http://127.0.0.1:49152/");
  no_profile.profile.clear();
  EXPECT_TRUE(arguments(no_profile).empty());
}

TEST(EdgeCommandLine, EdgeIsLookedForInTheFoldersWindowsNames) {
  auto found = install_candidates("C:/Program Files (x86)", "", "C:/Users/ana/AppData/Local");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], std::filesystem::path("C:/Program Files (x86)/Microsoft/Edge/Application/msedge.exe"));
  EXPECT_EQ(found[1], std::filesystem::path("C:/Users/ana/AppData/Local/Microsoft/Edge/Application/msedge.exe"));
}

TEST(EdgeInstance, TheSessionsObjectsAreNamedFromTheApplicationId) {
  auto names = instance_names("com.velvane.studio");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->mutex, "Local\\com.velvane.studio.instance");
  EXPECT_EQ(names->window, "Local\\com.velvane.studio.window");
  EXPECT_NE(names->mutex, names->window);
  EXPECT_TRUE(instance_names("Org_1.app-2"));
  // Nothing that could leave the session's namespace or name another object.
  const std::vector<std::string> refused = {"",           "Global\\com.velvane.studio", "com\\velvane",
                                            "com/velvane", "com velvane", "com.velvane\xc3\xa1",
                                            std::string(129, 'a')};
  for (const auto& id : refused) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(instance_names(id));
  }
}

}  // namespace
}  // namespace velvane::os::edge
