// The destination probes against real destinations: nginx-rtmp behind TLS, and servers
// that complete TLS but never answer the RTMP handshake, never complete TLS, show an
// untrusted or wrongly named certificate, or are not there at all.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "integration/support/peers.hpp"
#include "integration/support/relay.hpp"
#include "main/commands.hpp"

namespace velvane::testing {
namespace {

using namespace std::chrono_literals;

// Sends one probe_all command through the Dispatcher to eight stored destinations and compares the
// texts of the answer in slot order. The peers are set up before the relay, and the test skips if
// a tool or nginx module they need is not installed. Nginx serves most names, passing some on to
// backends that stay silent or refuse, while the deaf listener holds the same port number on an
// address of its own. Short limits keep the two hanging destinations from using up the wait for
// the answer.
TEST(ProbePeer, TextsAgainstRealAndBrokenDestinations) {
  for (const char* tool : {"nginx", "openssl", "python3"}) {
    if (find_program(tool).empty()) {
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  for (const char* module : {"ngx_rtmp_module.so", "ngx_stream_module.so"}) {
    if (!std::filesystem::exists(std::string("/usr/lib/nginx/modules/") + module)) {
      GTEST_SKIP() << module << " is not installed";
    }
  }
  ASSERT_TRUE(Pki::get().ok()) << "the test CA could not be made";
  auto tls_port = free_port();

  RtmpBackend silent(RtmpBackend::Kind::silent);
  RtmpBackend refuser(RtmpBackend::Kind::reject);
  DeafListener stuck(address_of(names::stuck), tls_port);
  ASSERT_TRUE(stuck.ok());
  // Each entry gives the served name, the name for its certificate and, for some, the port of a
  // backend behind it. The closed name is left out, so its probe ends with TCP.
  Nginx nginx(tls_port, {"d0"},
              {{names::dest, names::dest},
               {names::silent, names::silent, silent.port()},
               {names::reject, names::reject, refuser.port()},
               {names::untrusted, names::untrusted},
               {names::wrong_name, "other-name.test"}});
  ASSERT_TRUE(nginx.running()) << nginx.why();

  RelayLimits limits;
  // Bounds the stuck server in slot 6, which never completes TLS; the handshake limit below bounds
  // the silent one in slot 5. Both show TIMEOUT.
  limits.tls_limit = 2s;
  Relay relay(tls_port, limits);
  relay.core().net.probe_handshake_limit = 2s;
  auto url = [](const char* name) { return std::string("rtmps://") + name + "/d0"; };
  relay.store(0, url(names::dest), "yt-key");
  relay.store(1, url(names::untrusted), "k");
  relay.store(2, url(names::wrong_name), "k");
  relay.store(3, url(names::closed), "k");
  // Same URL as slot 0, yet another text is expected, so the difference does not come from the
  // server.
  relay.store(4, url(names::dest), "any-key-at-all");
  relay.store(5, url(names::silent), "k");
  relay.store(6, url(names::stuck), "k");
  relay.store(7, url(names::reject), "k");  // refuses a connect, which a probe never sends

  Dispatcher dispatcher(relay.core());
  std::promise<Answer> answer;
  auto started = std::chrono::steady_clock::now();
  dispatcher.dispatch("probe_all", nlohmann::json::object(),
                      [&](Answer a) { answer.set_value(std::move(a)); });
  // Can be taken after dispatch, as the promise keeps an answer that was set earlier.
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
  auto elapsed = std::chrono::steady_clock::now() - started;
  auto a = future.get();
  ASSERT_EQ(a.kind, Answer::Kind::ok) << a.value.dump();
  EXPECT_EQ(a.value.get<std::vector<std::string>>(),
            (std::vector<std::string>{
                "RTMPS conectado · Revisa la recepción en Studio o conecta Google.",
                "Conexión fallida · TLS",
                "Conexión fallida · TLS",
                "Conexión fallida · TCP",
                "RTMPS conectado · Recepción pendiente de confirmar en la plataforma",
                "Conexión fallida · TIMEOUT",
                "Conexión fallida · TIMEOUT",
                "RTMPS conectado · Recepción pendiente de confirmar en la plataforma",
            }));
  // The silent server was given its whole handshake limit after TLS came up.
  EXPECT_GE(elapsed, 2s);
  // One connection exactly: a probe that timed out is not tried again.
  EXPECT_EQ(silent.accepted().size(), 1u);
}

}  // namespace
}  // namespace velvane::testing
