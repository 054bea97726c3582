// The destination probes through the `probe_all` command (the relay's own RTMP client
// handshake) against TLS servers on loopback that answer, hold, close or misname, and
// the YouTube texts against a fake of the YouTube Data API.

#include "platforms/probe.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.hpp"
#include "main/commands.hpp"
#include "support/core_rig.hpp"
#include "platforms/catalogue.hpp"
#include "support/async.hpp"
#include "net/tls_peer.hpp"

namespace velvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ApiAnswer;
using testing::ApiRequest;
using testing::FakeApi;
using testing::form_value;
using testing::Session;
using testing::TestCa;
using testing::TlsServer;

bool read_exactly(Session& s, std::size_t n) {
  char buf[4096];
  while (n > 0) {
    if (SSL_pending(s.ssl) == 0 && !s.wait()) return false;
    int got = SSL_read(s.ssl, buf, static_cast<int>(std::min(n, sizeof buf)));
    if (got <= 0) return false;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// S0, S1 and S2 once C0 and C1 are in; then C2, then it waits for the client to go.
void answer_handshake(Session& s) {
  std::string answer(1 + 2 * 1536, '\0');
  answer[0] = 3;
  if (!testing::write_all(s, answer) || !read_exactly(s, 1536)) return;
  TlsServer::hold(s);
}

// How many clients have sent C0 and C1 to "together.test" so far.
std::atomic<int> g_together{0};

// One TLS server; what it does after TLS depends on the name the client asked for.
void by_name(Session& s) {
  const char* sni = SSL_get_servername(s.ssl, TLSEXT_NAMETYPE_host_name);
  std::string name = sni ? sni : "";
  if (name == "rtmp.test") {
    if (read_exactly(s, 1537)) answer_handshake(s);
  } else if (name == "together.test") {
    // Answers only once eight clients are inside their handshakes at the same time
    // (and closes after 20 s without them): clients taking turns never get an answer.
    if (!read_exactly(s, 1537)) return;
    ++g_together;
    for (int i = 0; i < 2000 && g_together.load() < 8; ++i) std::this_thread::sleep_for(10ms);
    if (g_together.load() >= 8) answer_handshake(s);
  } else if (name == "hold.test") {
    TlsServer::hold(s);
  } else if (name == "version.test") {
    if (!read_exactly(s, 1537)) return;
    (void)testing::write_all(s, std::string(1 + 2 * 1536, '\x09'));
    TlsServer::hold(s);
  }
  // "close.test": closed right after TLS.
}

class Probes : public ::testing::Test {
 protected:
  Probes() {
    core.net.tls_port = server.port();
    for (const char* name :
         {"rtmp.test", "together.test", "hold.test", "close.test", "version.test", "other.test"}) {
      core.net.hosts[name] = {asio::ip::make_address("127.0.0.1")};
    }
    core.net.hosts["nothing.test"] = {};
    core.net.probe_handshake_limit = 700ms;
    api.serve(core.net);
  }
  std::vector<std::string> probe_all() {
    auto a = rig.call("probe_all");
    EXPECT_EQ(a.kind, Answer::Kind::ok) << a.value.dump();
    return a.value.get<std::vector<std::string>>();
  }
  void record(std::string_view name, const std::string& url, const std::string& key) {
    ASSERT_TRUE(vault.save(name, json::array({url, key}).dump()));
  }

  ApiAnswer route(const ApiRequest& r) {
    if (r.target.starts_with("/youtube/v3/liveStreams")) return {streams_status, streams};
    if (r.target.starts_with("/youtube/v3/liveBroadcasts")) {
      auto q = r.target.substr(r.target.find('?') + 1);
      return {broadcasts_status, form_value(q, "broadcastStatus") == "active" ? active : upcoming};
    }
    return {404, "{}"};
  }

  int streams_status = 200;
  std::string streams = R"({"items":[]})";
  int broadcasts_status = 200;
  std::string active = R"({"items":[]})";
  std::string upcoming = R"({"items":[]})";
  FakeApi api{[this](const ApiRequest& r) { return route(r); }};
  TlsServer server{TestCa::get().leaf({"rtmp.test", "together.test", "hold.test", "close.test", "version.test"}),
                   &by_name};
  testing::CoreRig rig;  // after the servers: its tasks end before they go
  os::MemoryStore& store = rig.store;
  vault::Vault& vault = rig.vault;
  Core& core = rig.core;
};

TEST_F(Probes, EveryDestinationGetsItsText) {
  record("youtube", "rtmps://rtmp.test/live2", "yt-key");
  // facebook: never saved
  ASSERT_TRUE(vault.save("instagram", R"({"url":"rtmps://rtmp.test/x","key":"k"})"));
  record("tiktok", "rtmps://rtmp.test/x", " \t\xc2\xa0");
  record("twitch", "rtmps://rtmp.test/app", "anything");
  record("kick", "rtmps://hold.test/app", "k");
  record("vimeo", "rtmps://close.test/app", "k");
  record("custom", "rtmp://rtmp.test/app", "k");
  auto texts = probe_all();
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "RTMPS conectado · Revisa la recepción en Studio o conecta Google.",
                       "Falta configurar el destino",
                       "No se pudo leer la configuración",
                       "Falta la clave",
                       "RTMPS conectado · Recepción pendiente de confirmar en la plataforma",
                       "Conexión fallida · TIMEOUT",
                       "Conexión fallida · RTMP",
                       "Conexión fallida · URL",
                   }));
  // A blank key and an unusable URL are never dialled.
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(Probes, ServerFailuresAreTheirWords) {
  record("youtube", "rtmps://other.test/app", "k");    // certificate for other names
  record("facebook", "rtmps://nothing.test/app", "k");  // no address
  record("twitch", "rtmps://version.test/app", "k");    // answers with another RTMP version
  record("kick", "rtmps://rtmp.test:443/app", "k");
  auto texts = probe_all();
  EXPECT_EQ(texts[0], "Conexión fallida · TLS");
  EXPECT_EQ(texts[1], "Conexión fallida · TCP");
  EXPECT_EQ(texts[4], "Conexión fallida · RTMP");
  EXPECT_EQ(texts[5], "RTMPS conectado · Recepción pendiente de confirmar en la plataforma");
}

TEST_F(Probes, YouTubeReadsReceptionAndBoundBroadcasts) {
  record("youtube", "rtmps://rtmp.test/live2", "yt-key");
  core.GOOGLE.set("probe-token");
  const std::string mine =
      R"({"id":"S1","status":{"streamStatus":"active"},"cdn":{"ingestionInfo":{"streamName":"yt-key"}}})";
  const std::string idle =
      R"({"id":"S1","status":{"streamStatus":"inactive"},"cdn":{"ingestionInfo":{"streamName":"yt-key"}}})";
  const std::string other =
      R"({"id":"S0","status":{"streamStatus":"active"},"cdn":{"ingestionInfo":{"streamName":"yt-key "}}})";
  struct Case {
    const char* name;
    int streams_status;
    std::string streams, active, upcoming;
    int broadcasts_status;
    std::string expected;
  };
  const Case cases[] = {
      {"refused", 401, "{}", "", "", 200,
       "RTMPS conectado · Vuelve a conectar Google para consultar la recepción."},
      {"not json", 200, "<html>", "", "", 200,
       "RTMPS conectado · Vuelve a conectar Google para consultar la recepción."},
      {"other key", 200, R"({"items":[)" + other + "]}", "", "", 200,
       "La clave no figura en las primeras 50 señales de la cuenta. Revisa la cuenta y el evento."},
      {"no items", 200, R"({"items":{}})", "", "", 200,
       "La clave no figura en las primeras 50 señales de la cuenta. Revisa la cuenta y el evento."},
      {"live Ensayo", 200, R"({"items":[)" + other + "," + mine + "]}",
       R"({"items":[{"id":"B1","snippet":{"title":"Ensayo"},"contentDetails":{"boundStreamId":"S1"}},
                    {"id":"B9","snippet":{"title":"Otro"},"contentDetails":{"boundStreamId":"S0"}}]})",
       R"({"items":[]})", 200, "YouTube recibe datos · Ensayo (en vivo)"},
      {"two upcoming", 200, R"({"items":[)" + idle + "]}", R"({"items":[]})",
       R"({"items":[{"id":"B2","snippet":{"title":7},"contentDetails":{"boundStreamId":"S1"}},
                    {"id":"B3","contentDetails":{"boundStreamId":"S1"}},{"id":"B4"}]})",
       200, "YouTube sin datos · Evento (programado), Evento (programado)"},
      {"unbound", 200, R"({"items":[)" + mine + "]}",
       R"({"items":[{"id":"B9","contentDetails":{"boundStreamId":"S0"}}]})", R"({"items":[]})", 200,
       "YouTube recibe datos · Sin evento asociado en la lista. Comprueba la clave."},
      {"broadcasts fail", 200, R"({"items":[)" + mine + "]}", "{}", "{}", 500, "YouTube recibe datos"},
      {"broadcasts not a list", 200, R"({"items":[)" + idle + "]}", R"({"items":null})", "{}", 200,
       "YouTube sin datos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    streams_status = c.streams_status;
    streams = c.streams;
    active = c.active;
    upcoming = c.upcoming;
    broadcasts_status = c.broadcasts_status;
    EXPECT_EQ(probe_all()[0], c.expected);
  }
  auto reads = api.to("/youtube/v3/liveStreams");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0].target, "/youtube/v3/liveStreams?part=status,cdn&mine=true&maxResults=50");
  EXPECT_NE(reads[0].head.find("\r\nAuthorization: Bearer probe-token"), std::string::npos);
}

TEST_F(Probes, TheEightProbesRunTogetherInOneTask) {
  for (const auto& p : platforms::kPlatforms) record(p.name, "rtmps://together.test/app", "k");
  core.net.probe_handshake_limit = 30s;
  g_together = 0;
  auto texts = testing::run(platforms::probe_all({vault, core.net, core.GOOGLE}));
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_EQ(texts[0], "RTMPS conectado · Revisa la recepción en Studio o conecta Google.");
  for (std::size_t i = 1; i < 8; ++i) {
    EXPECT_EQ(texts[i], "RTMPS conectado · Recepción pendiente de confirmar en la plataforma") << i;
  }
}

}  // namespace
}  // namespace velvane
