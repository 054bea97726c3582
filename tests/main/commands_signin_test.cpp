// The `yt_select` and `oauth` window commands through the dispatcher, on a core over an
// in-memory vault, with a fake of the YouTube Data API and a real TLS server as the
// destination.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <string>

#include "platforms/fake_platform.hpp"
#include "main/commands.hpp"
#include "net/tls_peer.hpp"
#include "support/core_rig.hpp"

namespace velvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ApiAnswer;
using testing::ApiRequest;
using testing::FakeApi;
using testing::form_value;
using testing::TestCa;
using testing::TlsServer;

class YtSelect : public ::testing::Test {
 protected:
  YtSelect() {
    api.serve(core.net);
    core.net.tls_port = server.port();
    core.net.hosts["nothing.test"] = {};
  }
  Answer call(std::string_view name, json args) { return rig.call(name, std::move(args)); }
  std::string select(const std::string& video) {
    auto a = call("yt_select", {{"video", video}});
    return a.kind == Answer::Kind::error ? a.value.get<std::string>() : a.value.dump();
  }
  std::optional<std::string> youtube() {
    auto got = vault.get("youtube");
    if (!got) return std::nullopt;
    return *got;
  }

  ApiAnswer route(const ApiRequest& r) {
    if (r.target.starts_with("/youtube/v3/liveBroadcasts")) {
      auto q = r.target.substr(r.target.find('?') + 1);
      return {200, form_value(q, "broadcastStatus") == "active" ? active : upcoming};
    }
    if (r.target.starts_with("/youtube/v3/liveStreams")) return {200, stream};
    if (r.target == "/token") return {200, R"({"access_token":"tok-9"})"};
    if (r.target.starts_with("/v1/userinfo")) return {200, R"({"email":"ana@example.com","email_verified":true})"};
    return {404, "{}"};
  }

  std::string active = R"({"items":[{"id":"B1","snippet":{"title":"Ya"},"contentDetails":{"boundStreamId":"S1"}}]})";
  std::string upcoming = R"({"items":[{"id":"B2","snippet":{"title":"Luego","scheduledStartTime":"2027-01-01T10:00:00Z"},
      "contentDetails":{"boundStreamId":"S2"},"status":{"privacyStatus":"private"}}]})";
  std::string stream = R"({"items":[{"id":"S2","cdn":{"ingestionInfo":{
      "rtmpsIngestionAddress":"rtmps://localhost/live2","streamName":"KEY-2"}}}]})";
  FakeApi api{[this](const ApiRequest& r) { return route(r); }};
  TlsServer server{TestCa::get().leaf({"localhost"}), &TlsServer::hold};
  testing::CoreRig rig;  // after the servers: its tasks end before they go
  os::MemoryStore& store = rig.store;
  vault::Vault& vault = rig.vault;
  Core& core = rig.core;
};

TEST_F(YtSelect, StoresTheChosenBroadcastsStream) {
  EXPECT_EQ(select("B2"), "AUTH");  // no Google sign-in in this run
  EXPECT_TRUE(api.requests().empty());

  core.GOOGLE.set("tok-1");
  EXPECT_EQ(select("B2"),
            R"({"id":"S2","privacy":"private","state":"upcoming","time":"2027-01-01T10:00:00Z","title":"Luego","video":"B2"})");
  EXPECT_EQ(youtube(), R"(["rtmps://localhost/live2","KEY-2"])");
  auto reads = api.to("/youtube/v3/liveStreams");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].target, "/youtube/v3/liveStreams?part=status%2Ccdn&id=S2");
  EXPECT_NE(reads[0].head.find("\r\nAuthorization: Bearer tok-1"), std::string::npos);
  EXPECT_EQ(server.server_names(), std::vector<std::string>{"localhost"});
}

TEST_F(YtSelect, RefusalsLeaveTheRecordAsItWas) {
  core.GOOGLE.set("tok-1");
  ASSERT_TRUE(vault.save("youtube", R"(["rtmps://old.example/live2","OLD"])"));
  const std::string before = *youtube();

  EXPECT_EQ(select("B9"), "NO_STREAM");
  EXPECT_EQ(select("S2"), "NO_STREAM");  // a stream id is not a broadcast id

  {
    std::lock_guard lock(core.SESSION.mutex);
    core.STATE.arm({1});
  }
  EXPECT_EQ(select("B2"), "STALE");
  {
    std::lock_guard lock(core.SESSION.mutex);
    core.STATE.disarm();
  }
  {
    auto change = core.CHANGE.try_lock();
    ASSERT_TRUE(change);
    EXPECT_EQ(select("B2"), "STALE");
  }

  struct Case {
    std::string stream;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"items":[{"id":"a"},{"id":"b"}]})", "CHOOSE"},
      {R"({"items":[{"id":"a"}],"nextPageToken":"N"})", "CHOOSE"},
      {R"({"items":[{"cdn":{"ingestionInfo":{"rtmpsIngestionAddress":"rtmps://localhost/live2"}}}]})", "NO_STREAM"},
      {R"({"items":[{"cdn":{"ingestionInfo":{"rtmpsIngestionAddress":"rtmps://nothing.test/l","streamName":"K"}}}]})",
       "TCP"},
      {R"({"items":[{"cdn":{"ingestionInfo":{"rtmpsIngestionAddress":"rtmp://localhost/l","streamName":"K"}}}]})",
       "URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    stream = c.stream;
    EXPECT_EQ(select("B1"), c.expected);
  }
  active = R"({"items":"none"})";
  EXPECT_EQ(select("B1"), "API");
  EXPECT_EQ(youtube(), before);

  auto a = call("yt_select", json::object());
  EXPECT_EQ(a.kind, Answer::Kind::invalid_args);
  EXPECT_NE(a.value.get<std::string>().find("yt_select"), std::string::npos);
}

TEST_F(YtSelect, OauthArgumentsAndRefusalsThroughTheDispatcher) {
  for (const json& args : {json{{"i", 1u}, {"client", "c"}}, json{{"i", 1u}, {"secret", "s"}},
                           json{{"client", "c"}, {"secret", "s"}}, json{{"i", "0"}, {"client", ""}, {"secret", ""}}}) {
    SCOPED_TRACE(args.dump());
    auto a = call("oauth", args);
    EXPECT_EQ(a.kind, Answer::Kind::invalid_args);
    EXPECT_NE(a.value.get<std::string>().find("oauth"), std::string::npos);
  }
  std::vector<std::string> opened;
  core.net.open_url = [&](const std::string& url) -> Result<void> {
    opened.push_back(url);
    return {};
  };
  core.net.google_client.clear();
  auto word_of = [&](json args) { return call("oauth", std::move(args)).value.get<std::string>(); };
  EXPECT_EQ(word_of({{"i", 2u}, {"client", "c"}, {"secret", "s"}}), "CLIENT");
  EXPECT_EQ(word_of({{"i", 1u}, {"client", ""}, {"secret", "s"}}), "CLIENT");
  EXPECT_EQ(word_of({{"i", 0u}, {"client", "c"}, {"secret", "s"}}), "CLIENT");
  EXPECT_EQ(word_of({{"i", 0u}, {"client", "c"}, {"secret", ""}}), "GOOGLE_SETUP");
  EXPECT_TRUE(opened.empty());
}

// The window reloads while its sign-in waits for the browser, and signs in again: the new
// sign-in replaces the old one, which ends at once with its listener closed and never
// exchanges a code.
TEST_F(YtSelect, ANewSignInReplacesTheOneThatWaits) {
  core.net.google_client = "client-1";
  core.net.signin_limit = 30s;
  std::mutex mutex;
  std::vector<std::string> opened;
  std::thread browser;
  core.net.open_url = [&](const std::string& url) -> Result<void> {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    // The first consent page is left alone; the second one is followed.
    if (opened.size() == 2) {
      browser = std::thread([url] {
        auto q = url.substr(url.find('?') + 1);
        auto redirect = form_value(q, "redirect_uri");
        auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
        (void)testing::plain_exchange(port, "GET /?state=" + form_value(q, "state") + "&code=second HTTP/1.1\r\n\r\n");
      });
    }
    return {};
  };
  auto first = std::make_shared<std::promise<Answer>>();
  auto first_answer = first->get_future();
  rig.dispatcher.dispatch("oauth", {{"i", 0u}, {"client", ""}, {"secret", "s"}},
                          [first](Answer a) { first->set_value(std::move(a)); });
  auto first_url = [&] {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex);
        if (!opened.empty()) return opened[0];
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::string();
  }();
  ASSERT_FALSE(first_url.empty());

  auto second = call("oauth", {{"i", 0u}, {"client", ""}, {"secret", "s"}});
  browser.join();
  EXPECT_EQ(second.kind, Answer::Kind::ok) << second.value.dump();
  ASSERT_EQ(first_answer.wait_for(10s), std::future_status::ready);
  auto a = first_answer.get();
  EXPECT_EQ(a.kind, Answer::Kind::error);
  EXPECT_EQ(a.value, "STALE");

  // The first listener is gone: its own redirect reaches nothing.
  auto q = first_url.substr(first_url.find('?') + 1);
  auto redirect = form_value(q, "redirect_uri");
  auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
  EXPECT_EQ(testing::plain_exchange(port, "GET /?state=" + form_value(q, "state") + "&code=first HTTP/1.1\r\n\r\n"),
            "(refused)");
  auto exchanges = api.to("/token");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(form_value(exchanges[0].body, "code"), "second");
}

}  // namespace
}  // namespace velvane
