#include "platforms/tls.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/tls_peer.hpp"
#include "support/async.hpp"

namespace velvane::platforms {
namespace {

using namespace std::chrono_literals;
using testing::TestCa;
using testing::TlsServer;
using testing::run;

// Tests `url` and reports only the outcome's word ("" for an open stream).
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

// The address's own port is not the one dialled, and its domain is dialled as parsed.
TEST(Tls, DialsTheParsedDomainWithTheSeams) {
  TlsServer server(TestCa::get().leaf({"ingest.test"}), &TlsServer::hold);
  Net net;
  net.tls_port = server.port();
  net.hosts["ingest.test"] = {asio::ip::make_address("127.0.0.1")};
  EXPECT_EQ(outcome(net, "rtmps://INGEST.test:443/app"), "");
  EXPECT_EQ(server.server_names(), std::vector<std::string>{"ingest.test"});

  auto silent = TlsServer::silent();
  net.tls_port = silent->port();
  net.tls_limit = 300ms;
  EXPECT_EQ(outcome(net, "rtmps://ingest.test/app"), "TIMEOUT");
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

}  // namespace
}  // namespace velvane::platforms
