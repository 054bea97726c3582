// A windowed (GUI-subsystem) program like Velvane itself, for the process tests: it has
// no console, so a console program it starts would get a console window of its own
// unless started without one. It starts "os_test_child.exe console" and passes on what
// that child says ("window" or "none") on its own standard output.

#include <windows.h>

#include <string>

#include "os/exe_dir.hpp"
#include "os/process.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  velvane::asio::io_context io;
  auto dir = velvane::os::executable_dir();
  if (!dir) return 1;
  auto child =
      velvane::os::ChildProcess::spawn(io.get_executor(), *dir / "os_test_child.exe", {"console"},
                                       {.in = velvane::os::Stdio::null,
                                        .out = velvane::os::Stdio::pipe,
                                        .err = velvane::os::Stdio::null});
  if (!child) return 2;
  std::string said;
  velvane::asio::co_spawn(
      io,
      [&]() -> velvane::Task<void> {
        char buf[64];
        for (;;) {
          auto [ec, n] =
              co_await child->out().async_read_some(velvane::asio::buffer(buf), velvane::use_tuple);
          said.append(buf, n);
          if (ec) break;
        }
        co_await child->wait_exit();
      },
      velvane::asio::detached);
  io.run();
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), said.data(), static_cast<DWORD>(said.size()),
              &written, nullptr);
  return 0;
}
