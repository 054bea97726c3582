#pragma once
// Real TLS peers on loopback for the platforms tests: a throw-away certificate authority
// trusted through SSL_CERT_FILE (and an empty SSL_CERT_DIR, so nothing else is trusted),
// and small blocking OpenSSL servers on 127.0.0.1:0, each on threads of its own.

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velvane::testing {

/// A certificate and its private key, PEM.
struct Identity {
  std::string cert;
  std::string key;
};

/// The test process's certificate authority. The first call makes it and points
/// SSL_CERT_FILE at it; call before any client context is made.
class TestCa {
 public:
  static TestCa& get();
  /// A server certificate for `names` (DNS subject alternative names) signed by the CA.
  Identity leaf(const std::vector<std::string>& names);
  /// A self-signed certificate for `name`, trusted by nobody.
  Identity self_signed(const std::string& name);

  ~TestCa();

 private:
  TestCa();
  std::filesystem::path dir_;
  struct Keys;
  std::shared_ptr<Keys> keys_;
  std::mutex mutex_;
};

/// Waits until the connection has data or the server is stopping; false when stopping.
using Wait = std::function<bool()>;

/// Serves one accepted connection after a completed TLS handshake. Return to close it
/// (without close_notify when `clean` is left false).
struct Session {
  SSL* ssl;
  int fd;
  Wait wait;        // for readability of `fd` (or stop)
  bool clean = false;
};
using Handler = std::function<void(Session&)>;

class TlsServer {
 public:
  /// Completes a TLS handshake with `identity` on every connection, then runs `handler`.
  TlsServer(const Identity& identity, Handler handler);
  /// Accepts TCP connections and never says a word.
  static std::unique_ptr<TlsServer> silent();
  ~TlsServer();

  std::uint16_t port() const { return port_; }
  /// TCP connections accepted so far (a connection the kernel took may not be counted yet).
  int accepted() const { return accepted_.load(); }
  /// The server names (SNI) clients sent, in order. A name is recorded before the client
  /// can complete its handshake.
  std::vector<std::string> server_names() const;

  /// Reads from `s` until the peer closes or the server stops. For a peer that should
  /// just hold the connection.
  static void hold(Session& s);
  /// Echoes everything back until the peer closes.
  static void echo(Session& s);

 private:
  TlsServer();
  void run();

  void serve(int fd);
  bool wait_readable(int fd);

  SSL_CTX* ctx_ = nullptr;
  Handler handler_;
  bool speak_ = true;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
  std::vector<std::thread> sessions_;
  std::thread thread_;
};

/// A loopback port on which nothing listens (a bound, not listening, socket holds it).
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

/// Reads one HTTP/1.1 request (head and Content-Length body) from `s`; empty on failure.
std::string read_http_request(Session& s);
/// Writes all of `bytes`; false on failure.
bool write_all(Session& s, std::string_view bytes);

}  // namespace velvane::testing
