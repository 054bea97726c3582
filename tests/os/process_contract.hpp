#pragma once
// What every ChildProcess back-end does, as tests: each back-end's test file defines
// `process_rig()` (how to start its helper and watch a child end) and includes this
// header once; the tests below then run against that back-end under their usual names.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include "os/process.hpp"
#include "support/async.hpp"

namespace velvane::testing {

struct ProcessRig {
  /// Starts the back-end's helper doing `what`:
  ///   "echo"  reads one line, prints "got LINE", prints "oops" on stderr, exits 3
  ///   "sleep" sleeps for a minute
  ///   "exit"  closes its standard input and exits 0 at once
  ///   "env"   prints its environment a variable a line (NAME or NAME=value)
  std::function<os::ChildProcess(asio::io_context&, std::string_view what, os::SpawnOptions)> start;
  /// A program path that does not exist.
  std::filesystem::path missing_program;
  /// Taken while `child` runs: a probe that tells whether it has ended and been reaped.
  std::function<std::function<bool()>(os::ChildProcess& child)> watch;
  /// Whether `ec` is how a write to a pipe nobody reads fails here.
  std::function<bool(const boost::system::error_code& ec)> broken_pipe;
};

/// Defined by the back-end's test file.
ProcessRig process_rig();

inline Task<std::string> read_all(os::ChildProcess::Pipe& pipe) {
  std::string text;
  char buf[256];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), use_tuple);
    text.append(buf, n);
    if (ec) co_return text;
  }
}

inline void set_variable(const char* name, const char* value) {
#if defined(_WIN32)
  ::SetEnvironmentVariableA(name, value);
#else
  if (value != nullptr)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
#endif
}

}  // namespace velvane::testing

namespace velvane::os {
namespace {

TEST(ChildProcess, PipesCarryBothWaysAndExitCodeIsReported) {
  const auto rig = testing::process_rig();
  asio::io_context io;
  auto child = rig.start(io, "echo", {});
  auto [out, err, code] = testing::run(io, [&]() -> Task<std::tuple<std::string, std::string, int>> {
    std::string line = "hello\n";
    auto [ec, n] = co_await asio::async_write(child.in(), asio::buffer(line), use_tuple);
    EXPECT_FALSE(ec);
    child.close_in();
    auto out = co_await testing::read_all(child.out());
    auto err = co_await testing::read_all(child.err());
    int code = co_await child.wait_exit();
    co_return std::tuple{out, err, code};
  }());
  EXPECT_EQ(out, "got hello\n");
  EXPECT_EQ(err, "oops\n");
  EXPECT_EQ(code, 3);
  EXPECT_EQ(child.exit_status(), 3);
}

TEST(ChildProcess, ChildGetsOurEnvironmentWithoutVelvanesOwnVariables) {
  const auto rig = testing::process_rig();
  const char* const token = "a-token-no-child-may-see-0123456789";
  testing::set_variable("VELVANE_BRIDGE_TOKEN", token);
  testing::set_variable("velvane_lower", "hidden");
  testing::set_variable("VELVANEX_KEPT", "shown");
  testing::set_variable("NOT_VELVANE_X", "kept");
  asio::io_context io;
  auto child = rig.start(io, "env", {.in = Stdio::null, .out = Stdio::pipe, .err = Stdio::null});
  auto listing = testing::run(io, testing::read_all(child.out()));
  EXPECT_EQ(testing::run(io, child.wait_exit()), 0);
  for (auto name : {"VELVANE_BRIDGE_TOKEN", "velvane_lower", "VELVANEX_KEPT", "NOT_VELVANE_X"})
    testing::set_variable(name, nullptr);
  EXPECT_EQ(listing.find(token), std::string::npos);
  std::istringstream lines(listing);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(0, line.find('='));
    EXPECT_FALSE(name.starts_with("VELVANE_") || name.starts_with("velvane_")) << name;
    names.push_back(name);
  }
  auto has = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  // Everything else is handed on.
  EXPECT_TRUE(has("NOT_VELVANE_X")) << listing;
  EXPECT_TRUE(has("VELVANEX_KEPT")) << listing;
  EXPECT_TRUE(has("PATH") || has("Path")) << listing;
}

TEST(ChildProcess, MissingProgramFailsAtOnceWithTheSystemError) {
  const auto rig = testing::process_rig();
  asio::io_context io;
  auto child = ChildProcess::spawn(io.get_executor(), rig.missing_program, {"-version"});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
}

TEST(ChildProcess, DestructorKillsAndReapsARunningChild) {
  const auto rig = testing::process_rig();
  asio::io_context io;
  std::function<bool()> ended;
  {
    auto child = rig.start(io, "sleep", {});
    ended = rig.watch(child);
    ASSERT_FALSE(ended());
  }
  EXPECT_TRUE(ended());
}

TEST(ChildProcess, CancelledWaitLeavesTheChildRunningUntilKilled) {
  using namespace asio::experimental::awaitable_operators;
  using namespace std::chrono_literals;
  const auto rig = testing::process_rig();
  asio::io_context io;
  auto child = rig.start(io, "sleep", {});
  auto ended = rig.watch(child);
  auto outcome = testing::run(io, [&]() -> Task<std::variant<int, std::monostate>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    co_return co_await (child.wait_exit() || timer.async_wait(asio::use_awaitable));
  }());
  EXPECT_EQ(outcome.index(), 1u);
  EXPECT_FALSE(ended());
  EXPECT_FALSE(child.exit_status().has_value());
  child.kill();
  EXPECT_EQ(testing::run(io, child.wait_exit()), 137);  // 128 + SIGKILL, on Windows too
  child.kill();  // once it has been reaped, nothing more happens
  EXPECT_EQ(child.exit_status(), 137);
}

TEST(ChildProcess, WritingToAnExitedChildFailsWithoutKillingUs) {
  const auto rig = testing::process_rig();
  asio::io_context io;
  auto child = rig.start(io, "exit", {});
  EXPECT_EQ(testing::run(io, child.wait_exit()), 0);
  auto ec = testing::run(io, [&]() -> Task<boost::system::error_code> {
    std::string data(1 << 17, 'x');
    auto [ec, n] = co_await asio::async_write(child.in(), asio::buffer(data), use_tuple);
    co_return ec;
  }());
  EXPECT_TRUE(rig.broken_pipe(ec)) << ec.message();
}

}  // namespace
}  // namespace velvane::os
