#include "main/bridge.hpp"

#include "main/assets.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace velvane::bridge {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

const std::string kToken(40, 'k');

// --- settings ----------------------------------------------------------------------------

TEST(BridgeSettings, NothingToStartWithoutEitherVariable) {
  auto s = settings_from(nullptr, nullptr);
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
}

TEST(BridgeSettings, LoopbackAddressesAreAccepted) {
  struct Case {
    const char* address;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:8123", "127.0.0.1", 8123},
      {"127.255.0.9:1", "127.255.0.9", 1},
      {"localhost:65535", "localhost", 65535},
      {"[::1]:9000", "::1", 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto s = settings_from(c.address, kToken.c_str());
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(*s);
    EXPECT_EQ((*s)->host, c.host);
    EXPECT_EQ((*s)->port, c.port);
    EXPECT_EQ((*s)->authority, c.address);
    EXPECT_EQ((*s)->token, kToken);
  }
}

TEST(BridgeSettings, AnythingElseIsOneLineWithoutTheToken) {
  const std::string short_token(31, 's');
  const std::string spaced = std::string(20, 'a') + " " + std::string(20, 'b');
  struct Case {
    const char* address;
    const char* token;
  };
  const Case cases[] = {
      {"0.0.0.0:80", kToken.c_str()},          {"128.0.0.1:80", kToken.c_str()},
      {"10.1.2.3:80", kToken.c_str()},         {"192.168.0.1:80", kToken.c_str()},
      {"example.com:80", kToken.c_str()},      {"LOCALHOST:80", kToken.c_str()},
      {"[::]:80", kToken.c_str()},             {"[::ffff:127.0.0.1]:80", kToken.c_str()},
      {"[fe80::1%lo]:80", kToken.c_str()},     {"[127.0.0.1]:80", kToken.c_str()},
      {"[localhost]:80", kToken.c_str()},      {"::1:80", kToken.c_str()},
      {"127.1:80", kToken.c_str()},            {"127.0.0.1", kToken.c_str()},
      {"127.0.0.1:", kToken.c_str()},          {"127.0.0.1:0", kToken.c_str()},
      {"127.0.0.1:65536", kToken.c_str()},     {"127.0.0.1:-1", kToken.c_str()},
      {"127.0.0.1:+80", kToken.c_str()},       {"127.0.0.1:80 ", kToken.c_str()},
      {" 127.0.0.1:80", kToken.c_str()},       {"", kToken.c_str()},
      {"127.0.0.1:80", short_token.c_str()},   {"127.0.0.1:80", ""},
      {"127.0.0.1:80", spaced.c_str()},        {"127.0.0.1:80", nullptr},
      {nullptr, kToken.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address ? c.address : "(unset)") + " / token of " +
                 std::to_string(c.token ? std::strlen(c.token) : 0));
    auto s = settings_from(c.address, c.token);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().find('\n'), std::string::npos);
    EXPECT_TRUE(s.error().starts_with("velvane: "));
    if (c.token && std::strlen(c.token) >= 8) {
      EXPECT_EQ(s.error().find(std::string(c.token).substr(0, 8)), std::string::npos);
    }
  }
}

// --- serving -----------------------------------------------------------------------------

tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

http::response<http::string_body> read_answer(tcp::socket& socket) {
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return res;
}

// The bridge on 127.0.0.1:<free port> with a handler of the test's own, on a small
// runtime.
class BridgeServer : public ::testing::Test {
 protected:
  void start_with(Handler handler, Limits limits = {}) {
    Settings settings;
    settings.host = "127.0.0.1";
    settings.port = 0;
    settings.token = kToken;
    auto port = start(io_.get_executor(), settings, std::move(handler), limits);
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

  // A POST of `body` to `target` with the token (and `origin`, when given) over `socket`.
  http::response<http::string_body> post_on(tcp::socket& socket, std::string target, std::string body,
                                            const std::optional<std::string>& origin = std::nullopt) const {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, authority());
    req.set(http::field::authorization, "Bearer " + kToken);
    if (origin) req.set(http::field::origin, *origin);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(socket, req);
    return read_answer(socket);
  }

  http::response<http::string_body> post(std::string target, std::string body) {
    auto socket = connect_to(client_io_, port_);
    return post_on(socket, std::move(target), std::move(body));
  }

  // A POST of "{}" to /invoke/x with the token, written by hand: `headers` (each ending in
  // CRLF) come right after the Host.
  std::string raw_post(const std::string& headers = "") const {
    return "POST /invoke/x HTTP/1.1\r\nHost: " + authority() + "\r\n" + headers + "Authorization: Bearer " + kToken +
           "\r\nContent-Length: 2\r\n\r\n{}";
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  asio::io_context client_io_;
  std::uint16_t port_ = 0;
};

TEST_F(BridgeServer, AnswersMapToTheirStatusAndBody) {
  start_with([](std::string_view name, json args, Reply reply) {
    if (name == "ok") return reply(Answer::ok(json{{"got", args}}));
    if (name == "word") return reply(Answer::error(Code::input));
    if (name == "args") return reply(Answer::invalid("args: key i: missing"));
    if (name == "throw") throw std::runtime_error("handler broke");
    reply({Answer::Kind::unknown_command, "no such command"});
  });
  struct Case {
    const char* name;
    unsigned status;
    json body;
  };
  const Case cases[] = {
      {"ok", 200, json{{"got", {{"a", 1}}}}},
      {"word", 422, "INPUT"},
      {"args", 400, "args: key i: missing"},
      {"other", 400, "no such command"},
      {"throw", 422, "STATE"},  // answered, not dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = post(std::string("/invoke/") + c.name, R"({"a":1})");
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(json::parse(res.body()), c.body);
  }
}

TEST_F(BridgeServer, RepliesFromAnotherThreadAndLaterAreAwaited) {
  std::mutex mutex;
  std::vector<std::thread> repliers;
  start_with([&](std::string_view, json args, Reply reply) {
    std::lock_guard lock(mutex);
    repliers.emplace_back([args = std::move(args), reply = std::move(reply)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      reply(Answer::ok(args));
      reply(Answer::error(Code::state));  // a second answer is never sent
    });
  });
  // Several connections at once, each waiting for its own late answer.
  std::vector<std::thread> clients;
  std::vector<json> bodies(4);
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      asio::io_context io;
      auto socket = connect_to(io, port_);
      bodies[i] = json::parse(post_on(socket, "/invoke/x", json{{"i", i}}.dump()).body());
    });
  }
  for (auto& c : clients) c.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bodies[i], (json{{"i", i}}));
  std::lock_guard lock(mutex);
  for (auto& r : repliers) r.join();
}

TEST_F(BridgeServer, ASilentClientIsDisconnectedAfterTheReadLimit) {
  Limits limits;
  limits.read = std::chrono::milliseconds(200);
  start_with([](std::string_view, json, Reply reply) { reply(Answer::ok()); }, limits);
  auto socket = connect_to(client_io_, port_);
  // Half a request, then nothing: the bridge closes the connection by itself.
  asio::write(socket, asio::buffer(std::string("POST /invoke/x HTTP/1.1\r\nHost: ")));
  char byte;
  boost::system::error_code ec;
  auto n = socket.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

TEST_F(BridgeServer, ATricklingClientIsCutOnceTheWholeRequestTakesTooLong) {
  start_with([](std::string_view, json, Reply reply) { reply(Answer::ok()); });  // shipped limits
  auto socket = connect_to(client_io_, port_);
  const std::string start = "POST /invoke/x HTTP/1.1\r\nHost: " + authority() + "\r\nX-Slow: ";
  asio::write(socket, asio::buffer(start));
  // A byte every 250 ms: every single read is quick, the request never ends.
  const auto began = std::chrono::steady_clock::now();
  bool cut = false;
  while (!cut && std::chrono::steady_clock::now() - began < std::chrono::seconds(12)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    boost::system::error_code ec;
    asio::write(socket, asio::buffer("a", 1), ec);
    if (ec) cut = true;
    socket.non_blocking(true);
    char byte;
    auto n = socket.read_some(asio::buffer(&byte, 1), ec);
    socket.non_blocking(false);
    if (n == 0 && ec != asio::error::would_block) cut = true;
  }
  ASSERT_TRUE(cut);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
}

TEST_F(BridgeServer, TwoHostHeadersAreABadRequest) {
  start_with([](std::string_view, json, Reply reply) { reply(Answer::ok(1)); });
  for (const auto& second : {authority(), std::string("evil.example")}) {
    SCOPED_TRACE(second);
    auto socket = connect_to(client_io_, port_);
    asio::write(socket, asio::buffer(raw_post("Host: " + second + "\r\n")));
    EXPECT_EQ(read_answer(socket).result_int(), 400u);
  }
}

// When every place is held by a client that presented the token, a new connection is
// closed as soon as its first bytes are in, unanswered.
TEST_F(BridgeServer, ConnectionsOverTheCapOfAuthenticatedOnesAreClosed) {
  Limits limits;
  limits.connections = 2;
  start_with([](std::string_view, json, Reply reply) { reply(Answer::ok(1)); }, limits);
  std::vector<tcp::socket> held;
  for (int i = 0; i < 2; ++i) held.push_back(connect_to(client_io_, port_));
  // Both held connections are served; prove the bridge counted them before the third.
  for (auto& s : held) EXPECT_EQ(post_on(s, "/invoke/x", "{}").result_int(), 200u);
  auto third = connect_to(client_io_, port_);
  asio::write(third, asio::buffer(raw_post()));
  char byte;
  boost::system::error_code ec;
  EXPECT_EQ(third.read_some(asio::buffer(&byte, 1), ec), 0u);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  // Once one goes, a new connection is served again.
  held.pop_back();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  unsigned status = 0;
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    try {
      status = post("/invoke/x", "{}").result_int();
    } catch (const boost::system::system_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the close is not yet seen
    }
  }
  EXPECT_EQ(status, 200u);
}

#if !defined(_WIN32)  // a crowd of raw POSIX sockets
// Twice as many slow clients as there are places, each reconnecting the moment it is
// cut: status polls that carry the token, each on a new connection, still all succeed.
TEST_F(BridgeServer, AReconnectingSlowCrowdDoesNotKeepTheTokenHolderOut) {
  start_with([](std::string_view, json, Reply reply) { reply(Answer::ok(1)); });  // shipped limits
  const std::string opening = "POST /invoke/x HTTP/1.1\r\nHost: " + authority() + "\r\nX-Slow: ";
  std::atomic<bool> stop{false};
  std::atomic<int> cut{0};
  std::thread crowd([&] {
    auto open = [&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        (void)::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
      }
      return fd;
    };
    std::vector<pollfd> fds(64);
    for (auto& p : fds) p = {open(), POLLIN | POLLRDHUP, 0};
    auto next_byte = std::chrono::steady_clock::now();
    while (!stop) {
      if (::poll(fds.data(), fds.size(), 5) > 0) {
        for (auto& p : fds) {
          if (!p.revents) continue;
          ::close(p.fd);
          p = {open(), POLLIN | POLLRDHUP, 0};
          ++cut;
        }
      }
      if (std::chrono::steady_clock::now() >= next_byte) {
        for (auto& p : fds) (void)::send(p.fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        next_byte += std::chrono::milliseconds(100);
      }
    }
    for (auto& p : fds) ::close(p.fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the crowd holds every place
  int failed = 0;
  for (int i = 0; i < 100; ++i) {
    try {
      if (post("/invoke/status", "{}").result_int() != 200) ++failed;
    } catch (const boost::system::system_error&) {
      ++failed;  // refused or cut before the answer
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  crowd.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(cut.load(), 0);  // the crowd did get cut, and came back
}
#endif

TEST_F(BridgeServer, AnAddressInUseIsOneLine) {
  start_with([](std::string_view, json, Reply reply) { reply(Answer::ok()); });
  Settings settings;
  settings.host = "127.0.0.1";
  settings.port = port_;
  settings.token = kToken;
  auto again = start(io_.get_executor(), settings, [](std::string_view, json, Reply) {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().find('\n'), std::string::npos);
}

TEST_F(BridgeServer, ARequestFromAnotherSitesPageIsRefused) {
  start_with([](std::string_view, json, Reply reply) { reply(Answer::ok(1)); });
  for (const auto& [origin, status] : {std::pair{std::string("http://evil.example"), 403u},
                                       std::pair{"http://localhost:" + std::to_string(port_), 403u},
                                       std::pair{"http://" + authority(), 200u}}) {
    SCOPED_TRACE(origin);
    auto socket = connect_to(client_io_, port_);
    EXPECT_EQ(post_on(socket, "/invoke/x", "{}", origin).result_int(), status);
  }
}

// --- the window's server -----------------------------------------------------------------

class WindowServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto address = start_window(io_.get_executor(), [this](std::string_view name, json args, Reply reply) {
      calls_.fetch_add(1);
      reply(Answer::ok(json{{"name", name}, {"args", args}}));
    });
    ASSERT_TRUE(address) << address.error();
    address_ = *address;
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_TRUE(address_.starts_with(prefix)) << address_;
    auto slash = address_.find("/#once=");
    ASSERT_NE(slash, std::string::npos) << address_;
    port_ = static_cast<std::uint16_t>(std::stoi(address_.substr(prefix.size(), slash - prefix.size())));
    code_ = address_.substr(slash + 7);
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string own_origin() const { return "http://" + authority(); }

  struct Request {
    http::verb method = http::verb::post;
    std::string target;
    std::string body = "{}";
    std::optional<std::string> origin;
    std::optional<std::string> token;
    std::optional<std::string> host;
  };

  http::response<http::string_body> send(const Request& r) {
    asio::io_context io;
    auto socket = connect_to(io, port_);
    http::request<http::string_body> req{r.method, r.target, 11};
    req.set(http::field::host, r.host.value_or(authority()));
    if (r.origin) req.set(http::field::origin, *r.origin);
    if (r.token) req.set(http::field::authorization, "Bearer " + *r.token);
    if (r.method == http::verb::post) {
      req.body() = r.body;
      req.prepare_payload();
    }
    http::write(socket, req);
    return read_answer(socket);
  }

  std::string trade(const std::string& code) {
    auto res = send({.target = "/session", .body = json{{"code", code}}.dump(), .origin = own_origin()});
    if (res.result_int() != 200) return {};
    return json::parse(res.body()).at("token").get<std::string>();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::string address_;
  std::string code_;
  std::uint16_t port_ = 0;
  std::atomic<int> calls_{0};
};

TEST_F(WindowServer, TheCodeIsTradedOnceForATokenThatNoAddressCarries) {
  EXPECT_GE(code_.size(), 32u);
  std::string wrong = code_;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  EXPECT_EQ(trade(wrong), "");
  EXPECT_EQ(trade(""), "");
  auto token = trade(code_);
  ASSERT_GE(token.size(), 32u);
  EXPECT_EQ(address_.find(token), std::string::npos);
  EXPECT_NE(token, code_);
  EXPECT_EQ(trade(code_), "") << "a spent code is worth nothing";

  auto res = send({.target = "/invoke/get_state", .body = R"({"a":1})", .origin = own_origin(), .token = token});
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(json::parse(res.body()), (json{{"name", "get_state"}, {"args", {{"a", 1}}}}));
}

TEST_F(WindowServer, OnlyTheOwnPageWithTheTokenReachesTheCommands) {
  auto token = trade(code_);
  ASSERT_FALSE(token.empty());
  const std::string port = std::to_string(port_);
  struct Case {
    const char* what;
    Request request;
    unsigned status;
  };
  const Case cases[] = {
      {"no token", {.target = "/invoke/x", .origin = own_origin()}, 401},
      {"wrong token", {.target = "/invoke/x", .origin = own_origin(), .token = std::string(64, 'f')}, 401},
      {"no Origin", {.target = "/invoke/x", .token = token}, 403},
      {"foreign Origin", {.target = "/invoke/x", .origin = "http://evil.example", .token = token}, 403},
      {"another name for us", {.target = "/invoke/x", .origin = "http://localhost:" + port, .token = token}, 403},
      {"https Origin", {.target = "/invoke/x", .origin = "https://" + authority(), .token = token}, 403},
      {"wrong Host", {.target = "/invoke/x", .origin = own_origin(), .token = token, .host = "evil.example:" + port},
       403},
      {"rebound name", {.method = http::verb::get, .target = "/", .host = "localhost:" + port}, 403},
      {"page from another site", {.method = http::verb::get, .target = "/", .origin = "http://evil.example"}, 403},
      {"trade from another site", {.target = "/session", .origin = "http://evil.example"}, 403},
      {"command by GET without token", {.method = http::verb::get, .target = "/invoke/x"}, 401},
      {"the right call", {.target = "/invoke/x", .origin = own_origin(), .token = token}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(send(c.request).result_int(), c.status);
  }
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(WindowServer, ThePageIsServedWithoutTokenWithTheShellsHeaders) {
  auto res = send({.method = http::verb::get, .target = "/"});
  ASSERT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res["Content-Security-Policy"], kContentSecurityPolicy);
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(res[http::field::cache_control], "no-store");
  EXPECT_EQ(res["Referrer-Policy"], "no-referrer");
  EXPECT_NE(res.body().find("<html"), std::string::npos);
  EXPECT_EQ(send({.method = http::verb::get, .target = "/missing.js"}).result_int(), 404u);
  // The page's files give nothing away: the code still trades after them.
  EXPECT_FALSE(trade(code_).empty());
}

}  // namespace
}  // namespace velvane::bridge
