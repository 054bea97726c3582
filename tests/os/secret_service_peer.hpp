#pragma once
// Test helpers for the Secret Service back-end: a private session bus with its own
// unlocked GNOME Keyring in a throw-away HOME, and a way to run tools (secret-tool,
// gdbus) and read what they print. Every process started here is stopped by its PID.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.hpp"

extern char** environ;

namespace velvane::testing {

/// The current environment with `overrides` applied, as "KEY=value" strings.
inline std::vector<std::string> environment_with(
    const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto& [k, v] : overrides) env[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

struct Spawned {
  pid_t pid = -1;
  int stdin_fd = -1;   // write end, when asked for
  int stdout_fd = -1;  // read end, when asked for
};

/// Starts `argv` (looked up in PATH) with `env`; stderr goes to /dev/null so nothing a
/// tool prints can reach the test log.
inline Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     bool pipe_stdin, bool pipe_stdout) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipe_stdin)
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (pipe_stdout)
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Spawned s;
  int rc = ::posix_spawnp(&s.pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_stdin) ::close(in[0]);
  if (pipe_stdout) ::close(out[1]);
  if (rc != 0) {
    if (pipe_stdin) ::close(in[1]);
    if (pipe_stdout) ::close(out[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  s.stdin_fd = in[1];
  s.stdout_fd = out[0];
  return s;
}

inline int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ToolResult {
  int exit_code;
  std::string out;  // may hold secrets: compare it, never print it
};

/// Runs a tool to completion and returns its exit code and standard output.
inline ToolResult run_tool(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env = environment_with({})) {
  auto s = spawn(argv, env, false, true);
  std::string out = read_all(s.stdout_fd);
  return {wait_exit(s.pid), std::move(out)};
}

/// A session bus of our own (no service activation) with an unlocked GNOME Keyring,
/// both stopped and their files removed on destruction.
class PrivateSecretService {
 public:
  PrivateSecretService() {
    char pattern[] = "/tmp/velvane-keyring-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "data");
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    {
      std::ofstream conf(dir_ / "bus.conf");
      conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:path="
           << (dir_ / "bus").string()
           << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
              "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
              "<allow own=\"*\"/></policy></busconfig>\n";
    }
    // setpriv ties each daemon's life to ours, so a crashed test leaves nothing behind.
    auto bus = spawn({"setpriv", "--pdeathsig", "KILL", "dbus-daemon",
                      "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nosyslog",
                      "--print-address=1"},
                     environment_with({}), false, true);
    bus_pid_ = bus.pid;
    // The daemon prints its address once it listens; the pipe then stays open.
    std::string line;
    char c;
    while (::read(bus.stdout_fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(bus.stdout_fd);
    if (line.empty()) {
      stop();
      throw std::runtime_error("dbus-daemon did not start");
    }
    address_ = line;

    env_ = environment_with({{"HOME", dir_.string()},
                             {"XDG_DATA_HOME", (dir_ / "data").string()},
                             {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                             {"DBUS_SESSION_BUS_ADDRESS", address_}});
    start_keyring();
  }

  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;
  ~PrivateSecretService() { stop(); }

  const std::string& address() const { return address_; }
  /// The environment a client of this service needs.
  const std::vector<std::string>& env() const { return env_; }

  /// Points this process's future libsecret/GDBus use at this bus. Call before the
  /// process first touches the session bus.
  void use() const {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ::setenv("HOME", dir_.c_str(), 1);
  }

  /// Locks the login collection (a lock needs no prompt; an unlock would).
  bool lock() const {
    return run_tool(
               {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                "[objectpath '/org/freedesktop/secrets/collection/login']"},
               env_)
               .exit_code == 0;
  }

  /// Replaces the keyring daemon by a new process that opens the same keyring files.
  void restart_keyring() {
    stop_keyring();
    start_keyring();
  }

  /// Stops the keyring daemon in its tracks: it keeps its bus name but answers nothing.
  void freeze() {
    ::kill(keyring_pid_, SIGSTOP);
    frozen_ = true;
  }

  /// Lets a frozen keyring daemon go on.
  void thaw() {
    ::kill(keyring_pid_, SIGCONT);
    frozen_ = false;
  }

 private:
  void start_keyring() {
    auto keyring = spawn({"setpriv", "--pdeathsig", "KILL", "gnome-keyring-daemon", "--foreground",
                          "--unlock", "--components=secrets"},
                         env_, true, false);
    keyring_pid_ = keyring.pid;
    static constexpr char password[] = "throwaway";
    [[maybe_unused]] auto n = ::write(keyring.stdin_fd, password, sizeof password - 1);
    ::close(keyring.stdin_fd);
    // Wait for the keyring to own its bus name.
    if (run_tool({"gdbus", "wait", "--session", "--timeout", "60", "org.freedesktop.secrets"}, env_)
            .exit_code != 0) {
      stop();
      throw std::runtime_error("gnome-keyring-daemon did not start");
    }
  }

  void stop_keyring() {
    if (keyring_pid_ > 0) {
      if (frozen_) ::kill(keyring_pid_, SIGCONT);
      ::kill(keyring_pid_, SIGTERM);
      wait_exit(keyring_pid_);
      keyring_pid_ = -1;
      frozen_ = false;
    }
  }

  void stop() {
    stop_keyring();
    if (bus_pid_ > 0) {
      ::kill(bus_pid_, SIGTERM);
      wait_exit(bus_pid_);
      bus_pid_ = -1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
  std::string address_;
  std::vector<std::string> env_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  bool frozen_ = false;
};

/// Makes sure this process has a session bus with a Secret Service: the one it was
/// started with (scripts/test provides a throw-away keyring) or, when there is none, a
/// private one that lives until the process ends.
inline void ensure_session_secret_service() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus != nullptr && *bus != '\0') return;
  static PrivateSecretService own;
  own.use();
}

}  // namespace velvane::testing
