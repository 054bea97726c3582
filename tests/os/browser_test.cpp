#include "os/browser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velvane::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts a fake `xdg-open` first on PATH that writes its argument count, its arguments and
// its open descriptors into a FIFO the test reads.
class FakeOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velvane-browser-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    fifo_ = dir_ / "out";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    auto script = dir_ / "bin" / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; echo fds;"
                          << " for f in /proc/$$/fd/*; do echo \"${f##*/}\"; done; echo env; /usr/bin/env; } > '"
                          << fifo_.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // What the fake opener wrote; empty when it did not run within a generous limit.
  std::string read_output() {
    auto reader = std::async(std::launch::async, [this] {
      std::ifstream in(fifo_);  // blocks until the fake opener opens the FIFO
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    });
    if (reader.wait_for(60s) == std::future_status::ready) return reader.get();
    // Unblock the reader before giving up.
    int fd = ::open(fifo_.c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
    return {};
  }

  fs::path dir_;
  fs::path fifo_;
  std::string saved_path_;
};

TEST_F(FakeOpener, HandsTheUrlOverAsOneArgumentWithoutAShell) {
  // A descriptor without close-on-exec must not reach the browser.
  // (A number well above what the shell picks for itself.)
  int null = ::open("/dev/null", O_RDONLY);
  int leaky = ::dup2(null, 77);
  ::close(null);
  ASSERT_EQ(leaky, 77);
  const std::string url =
      "https://accounts.example/o?a=1&b='$(touch pwned)'; rm -rf x | y `z` \"q\"";
  ASSERT_TRUE(open_url(url).has_value());
  auto out = read_output();
  ::close(leaky);
  ASSERT_FALSE(out.empty());
  std::istringstream lines(out);
  std::string count, arg, marker;
  std::getline(lines, count);
  std::getline(lines, arg);
  std::getline(lines, marker);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(arg, url);
  EXPECT_EQ(marker, "fds");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  // Only the shell's own: its standard streams, the script it reads, the FIFO it writes.
  std::vector<std::string> fds;
  for (std::string fd; std::getline(lines, fd) && fd != "env";) fds.push_back(fd);
  EXPECT_NE(std::find(fds.begin(), fds.end(), "1"), fds.end()) << "no descriptor list";
  EXPECT_EQ(std::find(fds.begin(), fds.end(), std::to_string(leaky)), fds.end());
}

TEST_F(FakeOpener, BrowserGetsNoneOfVelvanesOwnVariables) {
  ::setenv("VELVANE_BRIDGE_TOKEN", "a-token-no-browser-may-see-0123456789", 1);
  ::setenv("VELVANE_BRIDGE", "127.0.0.1:1", 1);
  ::setenv("NOT_VELVANE_X", "kept", 1);
  auto opened = open_url("https://example.com/");
  auto out = opened ? read_output() : std::string();
  for (auto name : {"VELVANE_BRIDGE_TOKEN", "VELVANE_BRIDGE", "NOT_VELVANE_X"}) ::unsetenv(name);
  ASSERT_TRUE(opened.has_value());
  auto env = out.find("\nenv\n");
  ASSERT_NE(env, std::string::npos) << out;
  std::istringstream lines(out.substr(env + 5));
  bool kept = false;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("VELVANE_")) << line;
    if (line == "NOT_VELVANE_X=kept") kept = true;
  }
  EXPECT_TRUE(kept) << out;
}

TEST_F(FakeOpener, NoHandlerIsBrowser) {
  ::setenv("PATH", (dir_ / "nothing-here").c_str(), 1);
  EXPECT_EQ(open_url("https://example.com/").error(), Code::browser);
}

}  // namespace
}  // namespace velvane::os
