#include "platforms/tls.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/async.hpp"
#include "tls_peer.hpp"

namespace velvane::platforms {
namespace {

using namespace std::chrono_literals;
using testing::ClosedPort;
using testing::TestCa;
using testing::TlsServer;
using testing::run;

asio::ip::address v4(const char* text) { return asio::ip::make_address(text); }

// Opens `url` and reports only the outcome's word ("" for an open stream).
// The stream is dropped inside the task, on the io_context it belongs to.
std::string outcome(const Net& net, std::string url) {
  return run([](const Net& net, std::string url) -> Task<std::string> {
    auto result = co_await tls(net, std::move(url));
    co_return result ? "" : std::string(word(result.error()));
  }(net, std::move(url)));
}

TEST(Tls, ShippedSeamsAreTheProductionValues) {
  Net net;
  EXPECT_EQ(net.tls_port, 443);
  EXPECT_EQ(net.tls_limit, 6s);
  EXPECT_TRUE(net.hosts.empty());
  EXPECT_TRUE(static_cast<bool>(net.open_url));
}

TEST(Tls, OpensAVerifiedStreamThatCarriesBytesBothWays) {
  // A server that first makes new keys and asks the client to do the same, as a long-lived
  // connection may at any time: the next read and write cross a TLS message of its own.
  const auto keys_then_echo = [](testing::Session& s) {
    if (SSL_key_update(s.ssl, SSL_KEY_UPDATE_REQUESTED) != 1) return;
    TlsServer::echo(s);
  };
  const std::pair<const char*, testing::Handler> servers[] = {{"echo", &TlsServer::echo},
                                                              {"new keys, then echo", keys_then_echo}};
  for (const auto& [name, handler] : servers) {
    SCOPED_TRACE(name);
    TlsServer server(TestCa::get().leaf({"localhost"}), handler);
    Net net;
    net.tls_port = server.port();
    // The system resolver answers "localhost" here. The stream lives on the executor that
    // opened it, so the whole exchange is one task.
    auto echoed = run([](const Net& net) -> Task<std::string> {
      auto s = co_await tls(net, "rtmps://localhost/app");
      if (!s) co_return std::string(word(s.error()));
      // A gather write of several records (a key picture is larger than one), then a
      // small one after the first answer.
      const std::string hello = "C0C1 handshake bytes";
      const std::string picture(100'000, 'p');
      const std::string tail = " and more";
      const asio::const_buffer parts[] = {asio::buffer(hello), asio::buffer(picture), asio::buffer(tail)};
      if (!co_await s->write(parts)) co_return "write failed";
      std::string got;
      std::array<std::byte, 8> small;  // several reads
      std::array<std::byte, 4096> large;
      while (got.size() < hello.size()) {
        auto n = co_await s->read_some(small);
        if (!n) co_return std::string(word(n.error()));
        got.append(reinterpret_cast<const char*>(small.data()), *n);
      }
      if (!co_await s->write(std::as_bytes(std::span(std::string_view("!"))))) co_return "write failed";
      while (got.size() < hello.size() + picture.size() + tail.size() + 1) {
        auto n = co_await s->read_some(large);
        if (!n) co_return std::string(word(n.error()));
        got.append(reinterpret_cast<const char*>(large.data()), *n);
      }
      co_return got;
    }(net));
    EXPECT_EQ(echoed, "C0C1 handshake bytes" + std::string(100'000, 'p') + " and more!");
    EXPECT_EQ(server.server_names(), std::vector<std::string>{"localhost"});
  }
}

TEST(Tls, TriesEachAddressInTurn) {
  TlsServer server(TestCa::get().leaf({"ingest.test"}), &TlsServer::hold);
  Net net;
  net.tls_port = server.port();
  // Nothing listens on 127.0.0.2: refused, then the next address answers.
  net.hosts["ingest.test"] = {v4("127.0.0.2"), v4("127.0.0.1")};
  EXPECT_EQ(outcome(net, "rtmps://INGEST.test:443/app"), "");
  EXPECT_EQ(server.server_names(), std::vector<std::string>{"ingest.test"});
}

TEST(Tls, CertificateProblemsAreTls) {
  TlsServer other_name(TestCa::get().leaf({"other.test"}), &TlsServer::hold);
  TlsServer untrusted(TestCa::get().self_signed("ingest.test"), &TlsServer::hold);
  TlsServer wildcard(TestCa::get().leaf({"*.ingest.test"}), &TlsServer::hold);
  for (auto* server : {&other_name, &untrusted}) {
    Net net;
    net.tls_port = server->port();
    net.hosts["ingest.test"] = {v4("127.0.0.1")};
    EXPECT_EQ(outcome(net, "rtmps://ingest.test/app"), "TLS");
    EXPECT_EQ(server->server_names(), std::vector<std::string>{"ingest.test"});
  }
  // A wildcard covers one label only.
  Net net;
  net.tls_port = wildcard.port();
  net.hosts["a.b.ingest.test"] = {v4("127.0.0.1")};
  net.hosts["b.ingest.test"] = {v4("127.0.0.1")};
  EXPECT_EQ(outcome(net, "rtmps://a.b.ingest.test/app"), "TLS");
  EXPECT_EQ(outcome(net, "rtmps://b.ingest.test/app"), "");
}

TEST(Tls, SilentServerRunsIntoTheLimit) {
  auto server = TlsServer::silent();
  Net net;
  net.tls_port = server->port();
  net.tls_limit = 300ms;
  net.hosts["ingest.test"] = {v4("127.0.0.1")};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(net, "rtmps://ingest.test/app"), "TIMEOUT");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(Tls, UnreachableServersAreTcp) {
  ClosedPort closed;
  Net net;
  net.tls_port = closed.port();
  net.hosts["ingest.test"] = {v4("127.0.0.1"), v4("127.0.0.2")};
  net.hosts["nowhere.test"] = {};
  EXPECT_EQ(outcome(net, "rtmps://ingest.test/app"), "TCP");
  EXPECT_EQ(outcome(net, "rtmps://nowhere.test/app"), "TCP");
  // A name the system resolver cannot find.
  EXPECT_EQ(outcome(net, "rtmps://velvane-no-such-host.invalid/app"), "TCP");
}

TEST(Tls, BadUrlIsRefusedBeforeAnyConnection) {
  TlsServer server(TestCa::get().leaf({"localhost"}), &TlsServer::hold);
  Net net;
  net.tls_port = server.port();
  EXPECT_EQ(outcome(net, "rtmp://localhost/app"), "URL");
  EXPECT_EQ(outcome(net, "rtmps://localhost/"), "URL");
  EXPECT_EQ(outcome(net, "rtmps://127.0.0.1/app"), "URL");
  EXPECT_EQ(server.accepted(), 0);
}

TEST(Tls, PeerClosingIsEndOfStream) {
  // Closes right after the handshake, with and without a TLS close_notify.
  for (bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "close_notify" : "plain close");
    TlsServer server(TestCa::get().leaf({"localhost"}),
                     [clean](testing::Session& s) { s.clean = clean; });
    Net net;
    net.tls_port = server.port();
    auto end = run([](const Net& net) -> Task<Result<std::size_t>> {
      auto s = co_await tls(net, "rtmps://localhost/app");
      if (!s) co_return fail(Code::input);  // not an outcome of a read
      std::array<std::byte, 64> buf;
      co_return co_await s->read_some(buf);
    }(net));
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error(), Code::eof);
  }
}

}  // namespace
}  // namespace velvane::platforms
