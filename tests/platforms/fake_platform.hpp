#pragma once
// Fakes of what cannot run here: the platforms' HTTPS APIs (Google's token and userinfo
// endpoints, the YouTube Data API, the Graph API) as one TLS server for "localhost" with
// the test CA, and a browser that follows the sign-in redirect the way a real one does.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platforms/net.hpp"
#include "net/tls_peer.hpp"

namespace velvane::testing {

/// One request as the fake API server read it.
struct ApiRequest {
  std::string method;
  std::string target;  // path and query
  std::string head;    // the whole head, for header checks
  std::string body;
};

/// An HTTP answer: status and JSON body.
struct ApiAnswer {
  int status = 200;
  std::string body = "{}";
  /// Sent as they are before the answer (interim "1xx" answers).
  std::string interim;
};

/// Answers each request through `route`, which sees it whole.
class FakeApi {
 public:
  using Route = std::function<ApiAnswer(const ApiRequest&)>;
  explicit FakeApi(Route route);

  /// "https://localhost:<port>".
  [[nodiscard]] std::string base() const;
  /// Points every platform endpoint of `net` at this server.
  void serve(platforms::Net& net) const;
  [[nodiscard]] std::vector<ApiRequest> requests() const;
  /// The requests whose target starts with `prefix`.
  [[nodiscard]] std::vector<ApiRequest> to(std::string_view prefix) const;

 private:
  Route route_;
  mutable std::mutex mutex_;
  std::vector<ApiRequest> requests_;
  TlsServer server_;
};

/// The value of `name` in a form-encoded `query` (decoded), or "" when absent.
std::string form_value(std::string_view query, std::string_view name);
/// The names of a form-encoded `query`, in order.
std::vector<std::string> form_names(std::string_view query);

/// A browser for the sign-in: the opener records the consent address and, on a thread
/// of its own, asks the redirect address for its icon first, then (optionally) sends a
/// request with a wrong state, then follows the redirect with the right state and either
/// a code or `error=access_denied`.
class FakeBrowser {
 public:
  enum class Then { code, deny, nothing };
  struct Script {
    bool forged_first = false;  // a request with another state before the real one
    Then then = Then::code;
    std::string code = "code-4/0Ax";
    bool fail_to_open = false;
    int idle_first = 0;  // connections that never send a byte, opened before anything else
  };
  explicit FakeBrowser(Script script) : script_(std::move(script)) {}
  FakeBrowser() : FakeBrowser(Script{}) {}
  ~FakeBrowser();

  /// The opener to put into `Net::open_url`.
  [[nodiscard]] platforms::UrlOpener opener();
  /// Waits for the browser's thread to finish.
  void join();

  [[nodiscard]] std::vector<std::string> opened() const;
  /// What each request got back, in order ("" when the connection closed unanswered).
  [[nodiscard]] std::vector<std::string> answers() const;

 private:
  void run(std::string url);
  Script script_;
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::string> answers_;
  std::thread thread_;
};

/// Sends `request` to 127.0.0.1:`port` in plain TCP and returns everything it got back
/// until the server closed (5 s at most).
std::string plain_exchange(std::uint16_t port, std::string_view request);

/// A TCP connection to 127.0.0.1:`port` that sends nothing; closed when destroyed.
class IdleConnection {
 public:
  explicit IdleConnection(std::uint16_t port);
  ~IdleConnection();
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace velvane::testing
