#include "os/browser.hpp"

#include "os/child_env.hpp"

#if defined(_WIN32)
// Windows builds compile browser_windows.cpp instead of this POSIX back-end.
#error "browser.cpp is the POSIX back-end; Windows uses browser_windows.cpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#endif

extern char** environ;

namespace velvane::os {
namespace {

struct FileActions {
  posix_spawn_file_actions_t value;
  bool ok = posix_spawn_file_actions_init(&value) == 0;
  ~FileActions() {
    if (ok) posix_spawn_file_actions_destroy(&value);
  }
};

struct Attributes {
  posix_spawnattr_t value;
  bool ok = posix_spawnattr_init(&value) == 0;
  ~Attributes() {
    if (ok) posix_spawnattr_destroy(&value);
  }
};

}  // namespace

Result<void> open_url(const std::string& url) {
  FileActions actions;
  Attributes attributes;
  if (!actions.ok || !attributes.ok) return fail(Code::browser);

  // The browser may outlive us: it must not hold our sockets (the ingest listener would
  // stay bound after we quit) nor our pipes, and must not share our terminal's signals.
  bool set = posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0) == 0 &&
             posix_spawn_file_actions_addopen(&actions.value, 1, "/dev/null", O_WRONLY, 0) == 0 &&
             posix_spawn_file_actions_adddup2(&actions.value, 1, 2) == 0 &&
             posix_spawn_file_actions_addclosefrom_np(&actions.value, 3) == 0;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  set = set && posix_spawnattr_setsigmask(&attributes.value, &none) == 0 &&
        posix_spawnattr_setsigdefault(&attributes.value, &all) == 0 &&
        posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                        POSIX_SPAWN_SETSIGDEF) == 0;
  if (!set) return fail(Code::browser);

  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  // The browser may live on after us: it gets none of our own variables (the bridge token).
  auto env_strings = child_environment(environ);
  auto envp = pointers_to(env_strings);
  pid_t pid = -1;
  if (posix_spawnp(&pid, program.c_str(), &actions.value, &attributes.value, argv, envp.data()) != 0) {
    return fail(Code::browser);
  }
  // xdg-open may wait for the browser to end; reap it whenever that is.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to reap it: it stays a zombie until we exit, which is harmless.
  }
  return {};
}

}  // namespace velvane::os
