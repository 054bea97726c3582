#include "os/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/async.hpp"

namespace velvane::os {
namespace {

using namespace std::chrono_literals;

using testing::run;

ChildProcess start(asio::io_context& io, const std::string& script, SpawnOptions options = {}) {
  auto child = ChildProcess::spawn(io.get_executor(), "/bin/sh", {"-c", script}, options);
  if (!child) throw std::system_error(child.error());
  return std::move(*child);
}

Task<std::string> read_all(ChildProcess::Pipe& pipe) {
  std::string text;
  char buf[256];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), use_tuple);
    text.append(buf, n);
    if (ec) co_return text;
  }
}

// True when `pid` is neither running nor a zombie waiting for us.
bool gone(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD && ::kill(pid, 0) != 0;
}

TEST(ChildProcess, PipesCarryBothWaysAndExitCodeIsReported) {
  asio::io_context io;
  auto child = start(io, "read line; echo \"got $line\"; echo oops >&2; exit 3");
  auto [out, err, code] = run(io, [&]() -> Task<std::tuple<std::string, std::string, int>> {
    std::string line = "hello\n";
    auto [ec, n] = co_await asio::async_write(child.in(), asio::buffer(line), use_tuple);
    EXPECT_FALSE(ec);
    child.close_in();
    auto out = co_await read_all(child.out());
    auto err = co_await read_all(child.err());
    int code = co_await child.wait_exit();
    co_return std::tuple{out, err, code};
  }());
  EXPECT_EQ(out, "got hello\n");
  EXPECT_EQ(err, "oops\n");
  EXPECT_EQ(code, 3);
  EXPECT_EQ(child.exit_status(), 3);
  EXPECT_TRUE(gone(child.pid()));
}

TEST(ChildProcess, ChildGetsOurEnvironmentWithoutVelvanesOwnVariables) {
  ::setenv("VELVANE_BRIDGE_TOKEN", "a-token-no-child-may-see-0123456789", 1);
  ::setenv("VELVANE_BRIDGE", "127.0.0.1:1", 1);
  ::setenv("velvane_lower", "1", 1);
  ::setenv("NOT_VELVANE_X", "kept", 1);
  asio::io_context io;
  auto child = ChildProcess::spawn(io.get_executor(), "/usr/bin/env", std::vector<std::string>{},
                                   {.in = Stdio::null, .out = Stdio::pipe, .err = Stdio::null});
  ASSERT_TRUE(child) << child.error().message();
  auto out = run(io, read_all(child->out()));
  for (auto name : {"VELVANE_BRIDGE_TOKEN", "VELVANE_BRIDGE", "velvane_lower", "NOT_VELVANE_X"}) ::unsetenv(name);
  EXPECT_EQ(out.find("a-token-no-child-may-see"), std::string::npos);
  std::istringstream lines(out);
  bool kept = false;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("VELVANE_") || line.starts_with("velvane_")) << line;
    if (line == "NOT_VELVANE_X=kept") kept = true;
  }
  EXPECT_TRUE(kept) << out;  // everything else is handed on
}

TEST(ChildProcess, MissingProgramFailsAtOnceWithTheSystemError) {
  asio::io_context io;
  auto child = ChildProcess::spawn(io.get_executor(), "/nonexistent/ffmpeg", {"-version"});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
  auto not_exec = ChildProcess::spawn(io.get_executor(), "/", {});
  ASSERT_FALSE(not_exec.has_value());
  EXPECT_EQ(not_exec.error(), std::errc::permission_denied);
}

TEST(ChildProcess, DestructorKillsAndReapsARunningChild) {
  asio::io_context io;
  pid_t pid;
  {
    auto child = start(io, "exec sleep 60");
    pid = child.pid();
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_TRUE(gone(pid));
}

TEST(ChildProcess, CancelledWaitLeavesTheChildRunningUntilDropped) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto child = start(io, "exec sleep 60");
  auto outcome = run(io, [&]() -> Task<std::variant<int, std::monostate>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    co_return co_await (child.wait_exit() || timer.async_wait(asio::use_awaitable));
  }());
  EXPECT_EQ(outcome.index(), 1u);
  EXPECT_EQ(::kill(child.pid(), 0), 0);
  child.kill();
  EXPECT_EQ(run(io, child.wait_exit()), 128 + SIGKILL);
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

TEST(ChildProcess, WritingToAnExitedChildFailsWithoutKillingUs) {
  asio::io_context io;
  auto child = start(io, "exec 0<&-; exit 0");
  EXPECT_EQ(run(io, child.wait_exit()), 0);
  auto ec = run(io, [&]() -> Task<boost::system::error_code> {
    std::string data(1 << 16, 'x');
    auto [ec, n] = co_await asio::async_write(child.in(), asio::buffer(data), use_tuple);
    co_return ec;
  }());
  EXPECT_EQ(ec, asio::error::broken_pipe);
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
