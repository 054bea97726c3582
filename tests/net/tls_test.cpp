#include "net/tls.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/async.hpp"
#include "net/tls_peer.hpp"

namespace velvane::net {
namespace {

using namespace std::chrono_literals;
using testing::ClosedPort;
using testing::TestCa;
using testing::TlsServer;
using testing::run;

asio::ip::address v4(const char* text) { return asio::ip::make_address(text); }

// Opens `host` and reports only the outcome's word ("" for an open stream).
// The stream is dropped inside the task, on the io_context it belongs to.
std::string outcome(const Transport& net, std::string host) {
  return run([](const Transport& net, std::string host) -> Task<std::string> {
    auto result = co_await open_tls(net.dial(), std::move(host));
    co_return result ? "" : std::string(word(result.error()));
  }(net, std::move(host)));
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
    Transport net;
    net.tls_port = server.port();
    // The system resolver answers "localhost" here. The stream lives on the executor that
    // opened it, so the whole exchange is one task.
    auto echoed = run([](const Transport& net) -> Task<std::string> {
      auto s = co_await open_tls(net.dial(), "localhost");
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
  Transport net;
  net.tls_port = server.port();
  // Nothing listens on 127.0.0.2: refused, then the next address answers.
  net.hosts["ingest.test"] = {v4("127.0.0.2"), v4("127.0.0.1")};
  EXPECT_EQ(outcome(net, "ingest.test"), "");
  EXPECT_EQ(server.server_names(), std::vector<std::string>{"ingest.test"});
}

TEST(Tls, CertificateProblemsAreTls) {
  TlsServer other_name(TestCa::get().leaf({"other.test"}), &TlsServer::hold);
  TlsServer untrusted(TestCa::get().self_signed("ingest.test"), &TlsServer::hold);
  TlsServer wildcard(TestCa::get().leaf({"*.ingest.test"}), &TlsServer::hold);
  for (auto* server : {&other_name, &untrusted}) {
    Transport net;
    net.tls_port = server->port();
    net.hosts["ingest.test"] = {v4("127.0.0.1")};
    EXPECT_EQ(outcome(net, "ingest.test"), "TLS");
    EXPECT_EQ(server->server_names(), std::vector<std::string>{"ingest.test"});
  }
  // A wildcard covers one label only.
  Transport net;
  net.tls_port = wildcard.port();
  net.hosts["a.b.ingest.test"] = {v4("127.0.0.1")};
  net.hosts["b.ingest.test"] = {v4("127.0.0.1")};
  EXPECT_EQ(outcome(net, "a.b.ingest.test"), "TLS");
  EXPECT_EQ(outcome(net, "b.ingest.test"), "");
}

TEST(Tls, SilentServerRunsIntoTheLimit) {
  auto server = TlsServer::silent();
  Transport net;
  net.tls_port = server->port();
  net.tls_limit = 300ms;
  net.hosts["ingest.test"] = {v4("127.0.0.1")};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(net, "ingest.test"), "TIMEOUT");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(Tls, UnreachableServersAreTcp) {
  ClosedPort closed;
  Transport net;
  net.tls_port = closed.port();
  net.hosts["ingest.test"] = {v4("127.0.0.1"), v4("127.0.0.2")};
  net.hosts["nowhere.test"] = {};
  EXPECT_EQ(outcome(net, "ingest.test"), "TCP");
  EXPECT_EQ(outcome(net, "nowhere.test"), "TCP");
  // A name the system resolver cannot find.
  EXPECT_EQ(outcome(net, "velvane-no-such-host.invalid"), "TCP");
}

TEST(Tls, PeerClosingIsEndOfStream) {
  // Closes right after the handshake, with and without a TLS close_notify.
  for (bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "close_notify" : "plain close");
    TlsServer server(TestCa::get().leaf({"localhost"}),
                     [clean](testing::Session& s) { s.clean = clean; });
    Transport net;
    net.tls_port = server.port();
    auto end = run([](const Transport& net) -> Task<Result<std::size_t>> {
      auto s = co_await open_tls(net.dial(), "localhost");
      if (!s) co_return fail(Code::input);  // not an outcome of a read
      std::array<std::byte, 64> buf;
      co_return co_await s->read_some(buf);
    }(net));
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error(), Code::eof);
  }
}

// A leg's steady state: one reader waits on the server for as long as the connection lives
// while the media writes go out beside it. Halfway the server makes new keys and asks for
// the same, so the parked read meets a TLS message that needs an answer of its own while
// writes are under way; nothing written may be lost or reordered by it.
TEST(Tls, WritesGoOutWhileAReadIsParked) {
  constexpr std::size_t piece_size = 64 * 1024;
  constexpr std::size_t pieces = 48;
  constexpr std::size_t total = piece_size * pieces;
  const auto byte_at = [](std::size_t at) { return static_cast<unsigned char>((at * 31 + at / 4093) & 0xff); };
  std::atomic<bool> new_keys{false};
  TlsServer server(TestCa::get().leaf({"localhost"}), [&](testing::Session& s) {
    std::size_t got = 0;
    bool intact = true;
    char buf[16384];
    while (got < total) {
      if (SSL_pending(s.ssl) == 0 && !s.wait()) return;
      const int n = SSL_read(s.ssl, buf, sizeof buf);
      if (n <= 0) return;
      for (int i = 0; i < n; ++i) intact = intact && static_cast<unsigned char>(buf[i]) == byte_at(got + static_cast<std::size_t>(i));
      got += static_cast<std::size_t>(n);
      if (!new_keys && got >= total / 2) {
        if (SSL_key_update(s.ssl, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(s.ssl) != 1) return;
        new_keys = true;
      }
    }
    s.clean = testing::write_all(s, "got " + std::to_string(got) + (intact ? " intact" : " damaged"));
  });
  Transport net;
  net.tls_port = server.port();
  auto [answer, writes] = run([&](const Transport& net) -> Task<std::pair<std::string, std::string>> {
    using namespace asio::experimental::awaitable_operators;
    auto s = co_await open_tls(net.dial(), "localhost");
    if (!s) co_return std::pair{std::string(word(s.error())), std::string()};
    bool writes_done = false;
    // Started first, so it is parked in its read before the first write is issued.
    auto reader = [&]() -> Task<std::string> {
      std::string got;
      std::array<std::byte, 256> buf;
      while (!got.ends_with("intact") && !got.ends_with("damaged")) {
        auto n = co_await s->read_some(buf);
        if (!n) co_return got + " [" + std::string(word(n.error())) + "]";
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      co_return writes_done ? got : got + " (before the writes ended)";
    };
    auto writer = [&]() -> Task<std::string> {
      std::vector<std::byte> piece(piece_size);
      for (std::size_t p = 0; p < pieces; ++p) {
        for (std::size_t i = 0; i < piece_size; ++i) piece[i] = std::byte{byte_at(p * piece_size + i)};
        if (auto w = co_await s->write(std::span<const std::byte>(piece)); !w) co_return std::string(word(w.error()));
      }
      writes_done = true;
      co_return "all written";
    };
    auto [got, wrote] = co_await (reader() && writer());
    co_return std::pair{std::move(got), std::move(wrote)};
  }(net));
  EXPECT_EQ(writes, "all written");
  EXPECT_EQ(answer, "got " + std::to_string(total) + " intact");
  EXPECT_TRUE(new_keys);
}

}  // namespace
}  // namespace velvane::net
