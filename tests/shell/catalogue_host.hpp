#pragma once
// The update-catalogue host of catalogue_host.py (HTTPS on loopback, throw-away CA) for
// the window test, and the trust in that CA which WebKit needs.
//
// WebKitGTK verifies certificates through glib-networking (GnuTLS), which reads only the
// system bundle and ignores SSL_CERT_FILE; so `trust` gives this process a mount namespace
// of its own where the system bundle is replaced by one that adds the throw-away CA. The
// web and network processes WebKit starts later inherit it; nothing outside changes.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velvane::testing {

class CatalogueHost {
 public:
  /// `origin`: the page origin the host allows through CORS; `key`: the signing key to use
  /// (empty: a new one).
  CatalogueHost(const std::string& script, const std::string& origin, const std::string& key = "") {
    char pattern[] = "/tmp/velvane-catalogue-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(fds[1], 1);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      execlp("python3", "python3", script.c_str(), dir_.c_str(), origin.c_str(), key.empty() ? nullptr : key.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return;
    }
    // Certificates and a signing key come first: allow a loaded machine its time.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char c;
      if (::read(fds[0], &c, 1) != 1) break;
      if (c == '\n') {
        port_ = std::atoi(line.c_str());
        break;
      }
      line.push_back(c);
    }
    close(fds[0]);
  }
  CatalogueHost(const CatalogueHost&) = delete;
  CatalogueHost& operator=(const CatalogueHost&) = delete;
  ~CatalogueHost() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  /// 0 when the host did not start.
  int port() const { return port_; }

  /// The verification key (a JSON Web Key, as JSON text).
  std::string key() const { return slurp(dir_ + "/key.json"); }

  /// Every request so far, one JSON object a line.
  std::string requests() const { return slurp(dir_ + "/requests.jsonl"); }

  /// Makes this process (and what it starts from now on) trust the host's CA. False when
  /// that is not allowed here (it takes CAP_SYS_ADMIN).
  bool trust() const {
    if (port_ == 0) return false;
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    auto bundle = dir_ + "/bundle.pem";
    return mount(bundle.c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr) == 0;
  }

 private:
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

}  // namespace velvane::testing
