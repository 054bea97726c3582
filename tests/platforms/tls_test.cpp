#include "platforms/tls.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/tls_peer.hpp"
#include "platforms/net.hpp"
#include "support/async.hpp"

namespace velvane::platforms {
namespace {

using namespace std::chrono_literals;
using testing::TestCa;
using testing::TlsServer;
using testing::run;

// Tests `url` and reports the outcome's word, or for an open stream the host and the
// application of the address it returned ("host app").
// The stream is dropped inside the task, on the io_context it belongs to.
std::string outcome(const net::Transport& net, std::string url) {
  return run([](const net::Transport& net, std::string url) -> Task<std::string> {
    auto result = co_await tls(net, std::move(url));
    co_return result ? result->url.host + " " + result->url.app : std::string(word(result.error()));
  }(net, std::move(url)));
}

TEST(Tls, ShippedSeamsAreTheProductionValues) {
  Net net;
  EXPECT_EQ(net.tls_port, 443);
  EXPECT_EQ(net.tls_limit, 6s);
  EXPECT_TRUE(net.hosts.empty());
  EXPECT_TRUE(static_cast<bool>(net.open_url));
}

// The address's own port is not the one dialled, its domain is dialled as parsed, and the
// parsed address comes back with the stream.
TEST(Tls, DialsTheParsedDomainWithTheSeams) {
  TlsServer server(TestCa::get().leaf({"ingest.test"}), &TlsServer::hold);
  net::Transport net;
  net.tls_port = server.port();
  net.hosts["ingest.test"] = {asio::ip::make_address("127.0.0.1")};
  EXPECT_EQ(outcome(net, "rtmps://INGEST.test:443//live/2/"), "ingest.test live/2");
  EXPECT_EQ(server.server_names(), std::vector<std::string>{"ingest.test"});

  auto silent = TlsServer::silent();
  net.tls_port = silent->port();
  net.tls_limit = 300ms;
  EXPECT_EQ(outcome(net, "rtmps://ingest.test/app"), "TIMEOUT");
}

TEST(Tls, BadUrlIsRefusedBeforeAnyConnection) {
  TlsServer server(TestCa::get().leaf({"localhost"}), &TlsServer::hold);
  net::Transport net;
  net.tls_port = server.port();
  EXPECT_EQ(outcome(net, "rtmp://localhost/app"), "URL");
  EXPECT_EQ(outcome(net, "rtmps://localhost/"), "URL");
  EXPECT_EQ(outcome(net, "rtmps://127.0.0.1/app"), "URL");
  EXPECT_EQ(server.accepted(), 0);
}

}  // namespace
}  // namespace velvane::platforms
