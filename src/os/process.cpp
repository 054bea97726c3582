#include "os/process.hpp"

#include "os/child_env.hpp"

#if defined(_WIN32)
#error "process.cpp is the POSIX back-end; Windows uses process_windows.cpp"
#endif

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

extern char** environ;

namespace velvane::os {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// A descriptor closed on scope exit unless released.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

struct PipeFds {
  Fd read;
  Fd write;
};

std::expected<PipeFds, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return PipeFds{Fd(fds[0]), Fd(fds[1])};
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Writes to a pipe whose reader has gone must fail with EPIPE, not end the program.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

// Between fork and exec only async-signal-safe calls: everything is prepared beforehand.
[[noreturn]] void run_child(pid_t parent, const std::array<int, 3>& sources, int report,
                            const char* program, char* const* argv, char* const* envp) {
  auto fail = [report](int err) {
    while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  // Killed with its starter, and at once if that already happened before prctl took hold.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);

  // Move the three sources clear of 0..2 first, so no dup2 below overwrites another source.
  std::array<int, 3> high{};
  for (int i = 0; i < 3; ++i) {
    high[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 10);
    if (high[i] < 0) fail(errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(high[i], i) < 0) fail(errno);  // dup2 clears close-on-exec on the copy
  }
  // Nothing else of ours reaches the program, whoever opened it without close-on-exec.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);

  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(program, argv, envp);
  fail(errno);
  ::_exit(127);
}

}  // namespace

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(
    const asio::any_io_executor& executor, const std::filesystem::path& program,
    const std::vector<std::string>& args, SpawnOptions options) {
  ignore_sigpipe_once();

  const std::string path = program.string();
  std::vector<std::string> strings;
  strings.reserve(args.size() + 1);
  strings.push_back(path);
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  auto env_strings = child_environment(environ);
  auto envp = pointers_to(env_strings);

  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.fd < 0) return std::unexpected(last_error());

  // Child's end (index 0) and ours (index 1) for stdin, stdout, stderr.
  std::array<Fd, 3> child_end;
  std::array<Fd, 3> our_end;
  const std::array<Stdio, 3> modes{options.in, options.out, options.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::null) continue;
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    if (i == 0) {
      child_end[i] = std::move(p->read);
      our_end[i] = std::move(p->write);
    } else {
      child_end[i] = std::move(p->write);
      our_end[i] = std::move(p->read);
    }
  }
  std::array<int, 3> sources{};
  for (int i = 0; i < 3; ++i) sources[i] = child_end[i].fd >= 0 ? child_end[i].fd : null.fd;

  auto report = make_pipe();  // the child writes errno here when exec fails
  if (!report) return std::unexpected(report.error());

  // No signal handler of ours may run in the child before exec.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) run_child(parent, sources, report->write.fd, path.c_str(), argv.data(), envp.data());
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(std::error_code(fork_errno, std::system_category()));

  for (auto& fd : child_end) fd.reset();
  report->write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report->read.fd, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::error_code(child_errno ? child_errno : EIO, std::system_category()));
  }

  Fd pidfd(pidfd_open(pid));
  if (pidfd.fd < 0) {
    const auto err = last_error();
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(err);
  }
  return ChildProcess(executor, pid, pidfd.release(), our_end[0].release(), our_end[1].release(),
                      our_end[2].release());
}

ChildProcess::ChildProcess(const asio::any_io_executor& executor, pid_t pid, int pidfd, int in,
                           int out, int err)
    : pid_(pid), pidfd_(executor, pidfd), in_(executor), out_(executor), err_(executor) {
  if (in >= 0) in_.assign(in);
  if (out >= 0) out_.assign(out);
  if (err >= 0) err_.assign(err);
  boost::system::error_code ignored;
  for (Pipe* p : {&in_, &out_, &err_}) {
    if (p->is_open()) p->non_blocking(true, ignored);
  }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(other.status_) {}

ChildProcess::~ChildProcess() {
  if (pid_ < 0) return;
  boost::system::error_code ignored;
  in_.close(ignored);
  out_.close(ignored);
  err_.close(ignored);
  if (!status_) {
    kill();
    reap_blocking();
  }
  pidfd_.close(ignored);
}

void ChildProcess::close_in() {
  boost::system::error_code ignored;
  in_.close(ignored);
}

void ChildProcess::kill() noexcept {
  if (pid_ < 0 || status_) return;
  // Through the pidfd: the signal can only reach our child. Until it is reaped its pid
  // cannot be reused either, so plain kill() is a safe fallback.
  if (pidfd_.is_open() &&
      ::syscall(SYS_pidfd_send_signal, pidfd_.native_handle(), SIGKILL, nullptr, 0U) == 0) {
    return;
  }
  ::kill(pid_, SIGKILL);
}

namespace {
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}
}  // namespace

bool ChildProcess::reap_if_exited() noexcept {
  if (status_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = decode_status(status);
    return true;
  }
  if (r < 0) {  // ECHILD: reaped elsewhere (SIGCHLD ignored, or another waiter)
    status_ = -1;
    return true;
  }
  return false;
}

void ChildProcess::reap_blocking() noexcept {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decode_status(status) : -1;
}

Task<int> ChildProcess::wait_exit() {
  for (;;) {
    if (reap_if_exited()) co_return *status_;
    // The pidfd turns readable when the child exits; no SIGCHLD handler is involved.
    co_await pidfd_.async_wait(Pipe::wait_read, asio::use_awaitable);
  }
}

}  // namespace velvane::os
