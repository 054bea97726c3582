#pragma once
// Running real programs from a test on a POSIX system: a child stopped by its PID, a
// throw-away directory, a program looked up on PATH, a port that was free, reading a
// descriptor to its end, running a program for what it prints, and a peer program's own
// signals. Header-only, so a test target needs nothing more than the include.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace velvane::testing {

/// A child process with stdin from /dev/null and stdout and stderr appended to `log`. It is
/// found on PATH like a shell would, and it inherits no descriptor past stderr: a peer that
/// held a copy of one of our sockets (a leg's connection to another peer) would keep that
/// connection open after we closed it.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::filesystem::path& log = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (!argv.empty() && posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
      pid_ = pid;
      pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  Child(Child&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), pidfd_(std::exchange(o.pidfd_, -1)), status_(std::exchange(o.status_, {})) {}
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      end();
      pid_ = std::exchange(o.pid_, -1);
      pidfd_ = std::exchange(o.pidfd_, -1);
      status_ = std::exchange(o.status_, {});
    }
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  /// Kills the child if it still runs and reaps it.
  ~Child() { end(); }

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  /// Waits for the exit up to `limit`: the exit code (128 + signal when killed), or nothing.
  [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds limit) {
    if (status_ || pid_ <= 0) return status_;
    int st = 0;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      int r = 0;
      while ((r = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
      }
      if (r <= 0 || ::waitpid(pid_, &st, 0) != pid_) return std::nullopt;
    } else {
      // No pidfd (an old kernel): look again every few milliseconds until the limit.
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (::waitpid(pid_, &st, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        ::usleep(10'000);
      }
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  /// True while the child has not exited.
  [[nodiscard]] bool running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }
  void signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }

 private:
  void end() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = -1;
    pidfd_ = -1;
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

/// The full path of `program` on PATH (or in /usr/sbin, where nginx lives), empty when absent.
[[nodiscard]] inline std::string find_program(const std::string& program) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  path += ":/usr/sbin:/sbin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::filesystem::path p = std::filesystem::path(dir) / program;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

/// A fresh directory under the system temp dir, removed with everything in it. Throws when
/// none can be made: a test must not write into whatever directory it runs in.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velvane-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary directory");
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// A loopback port that was free a moment ago (for programs that must be told their port).
/// Picked below the kernel's ephemeral range (32768 and up), so no outgoing connection of
/// this or another test can take the port by the time a server binds it.
[[nodiscard]] inline std::uint16_t free_port() {
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int tries = 0; tries < 1000; ++tries) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
  return 0;
}

/// Everything `fd` gives until its end; closes it.
inline std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

/// For a peer program: SIGTERM and SIGINT blocked and readable as events on the descriptor
/// returned, so that its destructors run however it is ended.
inline int signals_as_fd() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  return signalfd(-1, &signals, SFD_CLOEXEC);
}

/// Runs `argv` to its end (two minutes at the most) and returns what it printed on stdout and
/// stderr; empty when it did not end.
inline std::string run_capture(const std::vector<std::string>& argv) {
  TempDir dir;
  const auto out = dir.path() / "out";
  {
    Child c(argv, out);
    if (!c.wait(std::chrono::minutes(2))) return {};
  }
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace velvane::testing
