#pragma once
/// Child processes with pipes: one object owns one child and the parent's ends of its
/// standard streams, and takes the child down with it.
///
/// - The program is started directly from an argument vector (never through a shell).
/// - Each standard stream is a pipe or the null device. Pipe ends are non-blocking,
///   close-on-exec descriptors bound to the caller's executor.
/// - Destroying the object closes the pipes, kills the child (SIGKILL) if it is still
///   running and reaps it, so no child outlives its owner and none is left a zombie. On
///   Linux the child also gets SIGKILL when the thread that started it ends
///   (PR_SET_PDEATHSIG), so a crash of the whole program takes its children along; start
///   children from the long-lived runtime threads only.
/// - The child gets our environment without Velvane's own variables (child_env.hpp).
/// - Starting a child makes the process ignore SIGPIPE (once, process-wide): a write to a
///   pipe whose reader is gone then fails with EPIPE instead of killing the program. The
///   child gets the default disposition back.
/// - Windows ("os/process_windows.cpp"): CreateProcessW with an argument line quoted by
///   the rules the C runtime and CommandLineToArgvW parse back, CREATE_NO_WINDOW, the
///   child's ends of the pipes as its only inherited handles, and one process-wide job
///   object with kill-on-close, so the system kills every child when Velvane ends however
///   it ends. Pipe ends are overlapped named-pipe handles bound to the executor. `kill`
///   ends the child with exit code 137 (what SIGKILL reads as on Linux). A write to a pipe
///   whose reader is gone fails with ERROR_NO_DATA or ERROR_BROKEN_PIPE.

#if defined(_WIN32)
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <cstdint>
#else
#include <sys/types.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#endif

#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/async/asio.hpp"
#include "common/code.hpp"

namespace velvane::os {

/// Where one standard stream of the child goes.
enum class Stdio { pipe, null };

struct SpawnOptions {
  Stdio in = Stdio::pipe;
  Stdio out = Stdio::pipe;
  Stdio err = Stdio::pipe;
};

class ChildProcess {
 public:
#if defined(_WIN32)
  using Pipe = asio::windows::stream_handle;
  using Pid = std::uint32_t;
#else
  using Pipe = asio::posix::stream_descriptor;
  using Pid = pid_t;
#endif

  /// Starts `program` (an absolute or relative path, not searched on PATH) with `args`
  /// (not including the program name; the child sees `program` as its argv[0]). Returns
  /// once the child runs the program, or the operating system's error when it cannot be
  /// started (a missing file is ENOENT, reported here, not as an exit status).
  [[nodiscard]] static std::expected<ChildProcess, std::error_code> spawn(
      const asio::any_io_executor& executor, const std::filesystem::path& program,
      const std::vector<std::string>& args, SpawnOptions options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  /// Closes the pipes, kills the child if it has not been reaped yet and reaps it. Blocks
  /// only for the moment a killed process takes to go.
  ~ChildProcess();

  /// The parent's end of the child's standard input, output and error (only valid when
  /// that stream is a pipe). One read and one write in flight per pipe.
  Pipe& in() { return in_; }
  Pipe& out() { return out_; }
  Pipe& err() { return err_; }

  /// Closes our end of the child's standard input: the child reads end of file.
  void close_in();

  /// Waits until the child exits and reaps it. The exit code, or 128 + the signal number
  /// when a signal ended it; -1 when the system cannot tell (somebody else reaped it).
  /// Cancellable (operation_aborted is thrown); the child is then left running.
  Task<int> wait_exit();

  /// Sends SIGKILL unless the child has been reaped already (never hits a recycled pid).
  void kill() noexcept;

  /// The exit status once `wait_exit` has reaped the child.
  [[nodiscard]] std::optional<int> exit_status() const { return status_; }
  [[nodiscard]] Pid pid() const noexcept { return pid_; }

 private:
#if defined(_WIN32)
  ChildProcess(Pid pid, asio::windows::object_handle process, Pipe in, Pipe out, Pipe err);
  void reap_blocking() noexcept;
  bool reap_if_exited() noexcept;

  Pid pid_ = 0;
  bool owned_ = false;  // false once moved from
  asio::windows::object_handle process_;  // signalled once the child has exited
#else
  ChildProcess(const asio::any_io_executor& executor, pid_t pid, int pidfd, int in, int out,
               int err);
  void reap_blocking() noexcept;
  bool reap_if_exited() noexcept;

  pid_t pid_ = -1;
  Pipe pidfd_;  // readable once the child has exited
#endif
  Pipe in_;
  Pipe out_;
  Pipe err_;
  std::optional<int> status_;
};

}  // namespace velvane::os
