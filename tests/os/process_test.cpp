#include "os/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>

#include "os/process_contract.hpp"
#include "support/async.hpp"

namespace velvane::os {
namespace {

using namespace std::chrono_literals;

using testing::read_all;
using testing::run;

ChildProcess start(asio::io_context& io, const std::string& script, SpawnOptions options = {}) {
  auto child = ChildProcess::spawn(io.get_executor(), "/bin/sh", {"-c", script}, options);
  if (!child) throw std::system_error(child.error());
  return std::move(*child);
}

// True when `pid` is neither running nor a zombie waiting for us.
bool gone(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD && ::kill(pid, 0) != 0;
}

}  // namespace
}  // namespace velvane::os

namespace velvane::testing {

ProcessRig process_rig() {
  return {
      .start =
          [](asio::io_context& io, std::string_view what, os::SpawnOptions options) {
            if (what == "env") {
              auto child = os::ChildProcess::spawn(io.get_executor(), "/usr/bin/env", {}, options);
              if (!child) throw std::system_error(child.error());
              return std::move(*child);
            }
            const std::string script = what == "echo"  ? "read line; echo \"got $line\"; echo oops >&2; exit 3"
                                       : what == "sleep" ? "exec sleep 60"
                                                         : "exec 0<&-; exit 0";
            return os::start(io, script, options);
          },
      .missing_program = "/nonexistent/ffmpeg",
      .watch = [](os::ChildProcess& child) { return std::function<bool()>([pid = child.pid()] { return os::gone(pid); }); },
      .broken_pipe = [](const boost::system::error_code& ec) { return ec == asio::error::broken_pipe; },
  };
}

}  // namespace velvane::testing

namespace velvane::os {
namespace {

TEST(ChildProcess, NotAProgramFailsAtOnceWithTheSystemError) {
  asio::io_context io;
  auto not_exec = ChildProcess::spawn(io.get_executor(), "/", {});
  ASSERT_FALSE(not_exec.has_value());
  EXPECT_EQ(not_exec.error(), std::errc::permission_denied);
}

TEST(ChildProcess, NullStreamsAndNoInheritedDescriptors) {
  asio::io_context io;
  // A descriptor opened without close-on-exec must still not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto child = start(io, "echo to-nowhere >&2; ls /proc/self/fd",
                     {.in = Stdio::null, .out = Stdio::pipe, .err = Stdio::null});
  ::close(leaky);
  EXPECT_FALSE(child.in().is_open());
  EXPECT_FALSE(child.err().is_open());
  auto listing = run(io, read_all(child.out()));
  // 0, 1, 2 and the descriptor `ls` opens for the listing itself.
  EXPECT_EQ(listing, "0\n1\n2\n3\n");
  EXPECT_EQ(run(io, child.wait_exit()), 0);
}

TEST(ChildProcess, DiesWhenTheThreadThatStartedItEnds) {
  asio::io_context io;
  std::optional<ChildProcess> child;
  std::thread([&] { child.emplace(start(io, "exec sleep 60")); }).join();
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(run(io, child->wait_exit()), 128 + SIGKILL);
}

}  // namespace
}  // namespace velvane::os
