#pragma once
// What the relay's peer tests start from: the peer programs installed, the test CA made and
// a port for the TLS fronts; the states they wait for; and two destination servers, for a
// server that goes away while the other stays.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "integration/support/peers.hpp"
#include "integration/support/relay.hpp"
#include "status/labels.hpp"

namespace velvane::testing {

/// Skips when a peer program is missing; the TLS fronts listen on `tls_port`.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = missing_peer_tool()) GTEST_SKIP() << *missing << " is not installed";
    ASSERT_TRUE(Pki::get().ok()) << "the test CA could not be made";
    tls_port = free_port();
  }

  std::uint16_t tls_port = 0;
};

/// The address of application `app` on the server of test name `name`.
inline std::string url_of(const std::string& name, const std::string& app) { return "rtmps://" + name + "/" + app; }

inline bool live(const json& s, unsigned slot) { return state_of(s, slot) == labels::live; }

inline bool paused_all(const json& s) {
  for (unsigned i = 0; i < kDestinations; ++i) {
    if (state_of(s, i) != labels::paused) return false;
  }
  return true;
}

/// Two destination servers and a relay that tries again quickly: slots 0 and 1 on `main`'s
/// applications d0 and d1, slot 2 on `other`'s d0.
struct TwoServers {
  explicit TwoServers(std::uint16_t tls_port)
      : main(tls_port, {"d0", "d1"}, {{names::dest, names::dest}}),
        other(tls_port, {"d0"}, {{names::other, names::other}}),
        relay(tls_port, quick_retries()) {}

  /// Saves the three records: why the servers, the relay or a record are not ready, or ""
  /// when all are.
  [[nodiscard]] std::string set_up() {
    if (!main.running()) return main.why();
    if (!other.running()) return other.why();
    if (!relay.listening()) return "the relay does not listen";
    if (!relay.save(0, url_of(names::dest, "d0"), "k0") || !relay.save(1, url_of(names::dest, "d1"), "k1") ||
        !relay.save(2, url_of(names::other, "d0"), "k2"))
      return "a destination could not be saved";
    return "";
  }

  Nginx main;
  Nginx other;
  Relay relay;

 private:
  static RelayLimits quick_retries() {
    RelayLimits limits;
    limits.workers.backoff_unit = std::chrono::milliseconds(300);
    return limits;
  }
};

}  // namespace velvane::testing
