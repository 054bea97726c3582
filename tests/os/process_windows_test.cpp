#include <gtest/gtest.h>
#include <windows.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "os/exe_dir.hpp"
#include "os/process.hpp"
#include "os/process_contract.hpp"
#include "os/windows_text.hpp"
#include "support/async.hpp"

namespace velvane::os {
namespace {

using namespace std::chrono_literals;

using testing::read_all;
using testing::run;

std::filesystem::path helper() {
  return executable_dir().value() / "os_test_child.exe";
}

ChildProcess start(asio::io_context& io, const std::vector<std::string>& args,
                   SpawnOptions options = {}) {
  auto child = ChildProcess::spawn(io.get_executor(), helper(), args, options);
  if (!child) throw std::system_error(child.error());
  return std::move(*child);
}

// A handle that tells when the process with `pid` has ended, taken while it runs.
struct Watch {
  HANDLE h;
  explicit Watch(DWORD pid) : h(::OpenProcess(SYNCHRONIZE, FALSE, pid)) {}
  ~Watch() {
    if (h != nullptr) ::CloseHandle(h);
  }
  bool ended_within(DWORD ms) const { return ::WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }
};

}  // namespace
}  // namespace velvane::os

namespace velvane::testing {

ProcessRig process_rig() {
  return {
      .start =
          [](asio::io_context& io, std::string_view what, os::SpawnOptions options) {
            std::vector<std::string> args = {std::string(what)};
            if (what == "sleep") args.push_back("60000");
            return os::start(io, args, options);
          },
      .missing_program = "C:\\nonexistent\\ffmpeg.exe",
      .watch =
          [](os::ChildProcess& child) {
            auto watch = std::make_shared<os::Watch>(child.pid());
            return std::function<bool()>([watch] { return watch->ended_within(0); });
          },
      .broken_pipe =
          [](const boost::system::error_code& ec) {
            return ec == asio::error::broken_pipe || ec.value() == ERROR_NO_DATA;
          },
  };
}

}  // namespace velvane::testing

namespace velvane::os {
namespace {

TEST(ChildProcess, AwkwardArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "",
      "plain",
      "two words",
      "tab\there",
      "line\nbreak",
      "quote\"inside",
      "\"",
      "\"\"",
      "\\",
      "trailing\\",
      "trailing space\\",
      "\\\\server\\share\\",
      "back\\\\\"quote",
      "C:\\Program Files\\x\\",
      "a\\\\b",
      "%PATH%",
      "&|<>^()!",
      "*",
      "-i",
      "pipe:0",
      "rtmps://a.example/live/k?x=1&y=\"2\"",
      "ñandú ✓ 𝄞",
      "  leading and trailing  ",
  };
  asio::io_context io;
  std::vector<std::string> line = {"argv"};
  line.insert(line.end(), args.begin(), args.end());
  auto child = start(io, line, {.in = Stdio::null, .out = Stdio::pipe, .err = Stdio::null});
  auto printed = run(io, read_all(child.out()));
  EXPECT_EQ(run(io, child.wait_exit()), 0) << "the C runtime and CommandLineToArgvW disagree";
  std::vector<std::string> got;
  std::size_t from = 0;
  for (std::size_t at; (at = printed.find('\0', from)) != std::string::npos; from = at + 1) {
    got.push_back(printed.substr(from, at - from));
  }
  EXPECT_EQ(got, args);
}

TEST(ChildProcess, RefusesWhatNoChildCouldReceive) {
  asio::io_context io;
  const std::vector<std::vector<std::string>> bad = {
      {std::string("nul\0inside", 10)},
      {"\xff\xfe not UTF-8"},
  };
  for (const auto& args : bad) {
    auto child = ChildProcess::spawn(io.get_executor(), helper(), args);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), std::errc::invalid_argument);
  }
  auto quoted = ChildProcess::spawn(io.get_executor(), "C:\\a\"b.exe", {});
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error(), std::errc::invalid_argument);
}

TEST(ChildProcess, OnlyTheFileNamedIsStarted) {
  asio::io_context io;
  // Not looked up on PATH nor given an extension: only the file named is started.
  auto bare = ChildProcess::spawn(io.get_executor(), "cmd", {"/c", "exit"});
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error(), std::errc::no_such_file_or_directory);
  auto directory = ChildProcess::spawn(io.get_executor(), executable_dir().value(), {});
  EXPECT_FALSE(directory.has_value());
}

TEST(ChildProcess, NullStreamsAndNoInheritedHandles) {
  asio::io_context io;
  // An inheritable handle of ours must still not reach the child.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE leaky = ::CreateEventW(&inheritable, TRUE, TRUE, nullptr);
  ASSERT_NE(leaky, nullptr);
  auto value = std::to_string(reinterpret_cast<std::uintptr_t>(leaky));
  auto child =
      start(io, {"handle", value}, {.in = Stdio::null, .out = Stdio::pipe, .err = Stdio::null});
  EXPECT_FALSE(child.in().is_open());
  EXPECT_FALSE(child.err().is_open());
  EXPECT_EQ(run(io, read_all(child.out())), "closed");
  EXPECT_EQ(run(io, child.wait_exit()), 0);
  ::CloseHandle(leaky);
}

TEST(ChildProcess, ChildrenEndWithTheProcessThatStartedThem) {
  asio::io_context io;
  auto middle = start(io, {"orphan"}, {.in = Stdio::pipe, .out = Stdio::pipe, .err = Stdio::null});
  // The middle process prints its child's pid, then waits for us.
  auto line = run(io, [&]() -> Task<std::string> {
    std::string text;
    char c;
    for (;;) {
      auto [ec, n] = co_await middle.out().async_read_some(asio::buffer(&c, 1), use_tuple);
      if (ec || c == '\n') co_return text;
      text.push_back(c);
    }
  }());
  ASSERT_FALSE(line.empty());
  ASSERT_NE(line.rfind("failed", 0), 0u) << line;
  Watch grandchild(static_cast<DWORD>(std::stoul(line)));
  ASSERT_NE(grandchild.h, nullptr);
  EXPECT_FALSE(grandchild.ended_within(0));
  // Ended from outside, as a crash would: nothing of its own runs on the way out.
  middle.kill();
  EXPECT_EQ(run(io, middle.wait_exit()), 137);
  EXPECT_TRUE(grandchild.ended_within(10000));
}

// Velvane is a windowed program; FFmpeg is a console one and would open a console window
// of its own. Only a display shows whether it does. The windowed program is started
// detached here, as a desktop starts Velvane: started by ChildProcess (or sharing our
// console) it would already have a console without a window for its children to share.
TEST(ChildProcess, ConsoleChildrenOfAWindowedProgramGetNoConsoleWindow) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display to open a console window on";
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inheritable, 0));
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  const std::wstring program = (executable_dir().value() / "os_test_gui.exe").wstring();
  std::wstring line = L"\"" + program + L"\"";
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                               DETACHED_PROCESS, nullptr, nullptr, &startup, &info));
  ::CloseHandle(write_end);
  std::string said;
  char buf[64];
  DWORD n = 0;
  while (::ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) said.append(buf, n);
  ::WaitForSingleObject(info.hProcess, 30000);
  DWORD code = 99;
  ::GetExitCodeProcess(info.hProcess, &code);
  ::CloseHandle(info.hProcess);
  ::CloseHandle(info.hThread);
  ::CloseHandle(read_end);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(said, "none");
}

TEST(ChildProcess, QuotesArgumentsByTheWindowsRules) {
  struct Case {
    std::wstring arg, quoted;
  };
  const Case cases[] = {
      {L"plain", L"plain"},     {L"", L"\"\""},
      {L"a b", L"\"a b\""},     {L"a\\b", L"a\\b"},
      {L"a\\", L"a\\"},         {L"a b\\", L"\"a b\\\\\""},
      {L"a\"b", L"\"a\\\"b\""}, {L"a\\\"b", L"\"a\\\\\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted);
  EXPECT_EQ(windows_command_line("C:\\Program Files\\ffmpeg.exe", {"-i", "pipe:0"}).value(),
            L"\"C:\\Program Files\\ffmpeg.exe\" -i pipe:0");
}

}  // namespace
}  // namespace velvane::os
