// Sign-in to Google and Facebook against fakes of their services over TLS on loopback, a
// browser that behaves like one, and the destination server's TLS test on a real server.

#include "platforms/oauth.hpp"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "common/async/timeout.hpp"
#include "fake_platform.hpp"
#include "os/memory_store.hpp"
#include "platforms/discovery.hpp"
#include "support/async.hpp"
#include "net/tls_peer.hpp"

namespace velvane::platforms {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ApiAnswer;
using testing::ApiRequest;
using testing::FakeApi;
using testing::FakeBrowser;
using testing::form_names;
using testing::form_value;
using testing::TestCa;
using testing::TlsServer;

constexpr const char* kToken = "ya29.TOKEN-SECRET-0123";
constexpr const char* kSecret = "GOCSPX-client-secret-xyz";

std::string query_of(const std::string& url) {
  auto q = url.find('?');
  return q == std::string::npos ? "" : url.substr(q + 1);
}

bool base64url_43(const std::string& text) {
  return text.size() == 43 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
         });
}

// "http://127.0.0.1:<port>/" with a port in plain decimal.
bool loopback_redirect(std::string_view url) {
  constexpr std::string_view head = "http://127.0.0.1:";
  if (!url.starts_with(head) || !url.ends_with('/')) return false;
  auto port = url.substr(head.size(), url.size() - head.size() - 1);
  return !port.empty() && port.front() != '0' &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string text_of(const Result<json>& r) { return r ? r->dump() : std::string(word(r.error())); }

class SignIn : public ::testing::Test {
 protected:
  SignIn() {
    api.serve(net);
    net.tls_port = ingest.port();
    net.google_client = "123456789012-testclient.apps.example";
    net.signin_limit = 20s;
  }

  ApiAnswer route(const ApiRequest& r) {
    auto is = [&](std::string_view prefix) { return r.target.starts_with(prefix); };
    if (r.target == "/token" || is("/v23.0/oauth/access_token")) return {token_status, token_body, token_interim};
    if (is("/v1/userinfo")) return {200, userinfo};
    if (is("/youtube/v3/liveBroadcasts")) {
      return {200, form_value(query_of(r.target), "broadcastStatus") == "active" ? active : upcoming};
    }
    if (is("/youtube/v3/liveStreams")) return {streams_status, streams};
    if (is("/v23.0/me/accounts")) return {200, pages};
    if (r.target.find("/live_videos") != std::string::npos) return {200, videos};
    return {404, "{}"};
  }

  Result<json> sign(std::uint64_t index, std::string client, std::string secret,
                    FakeBrowser::Script script = {}) {
    browser = std::make_unique<FakeBrowser>(script);
    net.open_url = browser->opener();
    auto out = testing::run(sign_in({vault, net, google}, index, std::move(client), std::move(secret)));
    browser->join();
    return out;
  }
  std::optional<std::string> stored(std::string_view name) {
    auto got = vault.get(name);
    if (!got) return std::nullopt;
    return *got;
  }

  // What the fakes answer (set before a call; read by the servers' threads).
  int token_status = 200;
  std::string token_interim;
  std::string token_body = std::string(R"({"access_token":")") + kToken +
                           R"(","expires_in":3599,"refresh_token":"1//refresh-never-kept","token_type":"Bearer"})";
  std::string userinfo = R"({"email":"ana@example.com","email_verified":true,"sub":"1"})";
  std::string active = R"({"items":[]})";
  std::string upcoming = R"({"items":[]})";
  int streams_status = 200;
  std::string streams = R"({"items":[{"id":"S1","snippet":{"title":"Main"},"status":{"streamStatus":"ready"},
      "cdn":{"ingestionInfo":{"rtmpsIngestionAddress":"rtmps://localhost/live2","streamName":"KEY-abc"}}}]})";
  std::string pages = R"({"data":[{"id":"1234","access_token":"PAGE-TOKEN-9"}],"paging":{"next":null}})";
  std::string videos =
      R"({"data":[{"id":"v1","title":"Show","status":"UNPUBLISHED","secure_stream_url":"rtmps://localhost:443/rtmp/FB-KEY-1"}]})";

  FakeApi api{[this](const ApiRequest& r) { return route(r); }};
  TlsServer ingest{TestCa::get().leaf({"localhost"}), &TlsServer::hold};
  os::MemoryStore store;
  vault::Vault vault{store};
  GoogleToken google;
  Net net;
  std::unique_ptr<FakeBrowser> browser;
};

TEST_F(SignIn, GoogleExchangesTheCodeAndSavesTheOneStream) {
  auto result = sign(0, "ignored-client", kSecret, {.forged_first = true});
  ASSERT_TRUE(result) << word(result.error());
  EXPECT_EQ(result->dump(), R"({"email":"ana@example.com","ready":true,"status":"ready","title":"Main"})");

  // The consent page: every parameter in order, Google's extra one last.
  ASSERT_EQ(browser->opened().size(), 1u);
  auto consent = browser->opened()[0];
  EXPECT_TRUE(consent.starts_with(api.base() + "/o/oauth2/v2/auth?")) << consent;
  auto q = query_of(consent);
  EXPECT_EQ(form_names(q), (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope",
                                                     "state", "code_challenge_method", "code_challenge",
                                                     "access_type"}));
  EXPECT_EQ(form_value(q, "client_id"), net.google_client);
  EXPECT_EQ(form_value(q, "response_type"), "code");
  EXPECT_EQ(form_value(q, "scope"), "openid email https://www.googleapis.com/auth/youtube.readonly");
  EXPECT_EQ(form_value(q, "code_challenge_method"), "S256");
  EXPECT_EQ(form_value(q, "access_type"), "offline");
  auto redirect = form_value(q, "redirect_uri");
  EXPECT_TRUE(loopback_redirect(redirect)) << redirect;
  EXPECT_TRUE(base64url_43(form_value(q, "state")));

  // The icon request and the forged one got nothing; the real redirect got the page.
  EXPECT_EQ(browser->answers(), (std::vector<std::string>{"", "", std::string(kCallbackAnswer)}));

  // The exchange: the form in order, the verifier matching the challenge.
  auto exchanges = api.to("/token");
  ASSERT_EQ(exchanges.size(), 1u);
  const auto& ex = exchanges[0];
  EXPECT_EQ(ex.method, "POST");
  EXPECT_NE(ex.head.find("\r\nContent-Type: application/x-www-form-urlencoded"), std::string::npos);
  EXPECT_EQ(form_names(ex.body), (std::vector<std::string>{"client_id", "client_secret", "redirect_uri", "code",
                                                          "code_verifier", "grant_type"}));
  EXPECT_EQ(form_value(ex.body, "client_id"), net.google_client);
  EXPECT_EQ(form_value(ex.body, "client_secret"), kSecret);
  EXPECT_EQ(form_value(ex.body, "redirect_uri"), redirect);
  EXPECT_EQ(form_value(ex.body, "code"), "code-4/0Ax");
  EXPECT_EQ(form_value(ex.body, "grant_type"), "authorization_code");
  auto verifier = form_value(ex.body, "code_verifier");
  EXPECT_TRUE(base64url_43(verifier));
  EXPECT_NE(verifier, form_value(q, "state"));
  EXPECT_EQ(challenge_of(verifier), form_value(q, "code_challenge"));

  auto who = api.to("/v1/userinfo");
  ASSERT_EQ(who.size(), 1u);
  EXPECT_NE(who[0].head.find(std::string("\r\nAuthorization: Bearer ") + kToken), std::string::npos);
  auto broadcasts = api.to("/youtube/v3/liveBroadcasts");
  ASSERT_EQ(broadcasts.size(), 2u);
  EXPECT_EQ(broadcasts[0].target,
            "/youtube/v3/liveBroadcasts?part=snippet%2CcontentDetails%2Cstatus&broadcastType=all&"
            "broadcastStatus=active&maxResults=50");
  EXPECT_EQ(form_value(query_of(broadcasts[1].target), "broadcastStatus"), "upcoming");
  EXPECT_EQ(api.to("/youtube/v3/liveStreams")[0].target,
            "/youtube/v3/liveStreams?part=snippet,status,cdn&mine=true&maxResults=50");

  EXPECT_EQ(stored("google-desktop"), kSecret);
  EXPECT_EQ(stored("youtube"), R"(["rtmps://localhost/live2","KEY-abc"])");
  EXPECT_EQ(google.get(), kToken);

  // The listener is gone with the sign-in.
  auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
  EXPECT_EQ(testing::plain_exchange(port, "GET / HTTP/1.1\r\n\r\n"), "(refused)");
}

TEST_F(SignIn, GoogleWithBroadcastsReturnsTheEventsAndStoresNoRecord) {
  active = R"({"items":[
    {"id":"B1","snippet":{"title":"Ensayo","scheduledStartTime":"2026-12-31T20:00:00Z"},
     "contentDetails":{"boundStreamId":"S1"},"status":{"privacyStatus":"unlisted"}},
    {"id":"B0","snippet":{"title":"Sin señal"},"contentDetails":{},"status":{"privacyStatus":"public"}}]})";
  upcoming = R"({"items":[{"id":"B2","contentDetails":{"boundStreamId":""}},{"id":"B3"}]})";
  auto result = sign(0, "", kSecret);
  ASSERT_TRUE(result) << word(result.error());
  EXPECT_EQ(result->dump(),
            R"({"email":"ana@example.com","events":[{"id":"S1","privacy":"unlisted","state":"active",)"
            R"("time":"2026-12-31T20:00:00Z","title":"Ensayo","video":"B1"}],"ready":false})");
  EXPECT_EQ(stored("youtube"), std::nullopt);
  EXPECT_TRUE(api.to("/youtube/v3/liveStreams").empty());
  EXPECT_EQ(google.get(), kToken);
}

TEST_F(SignIn, GoogleTakesTheStoredSecretWhenNoneIsGiven) {
  ASSERT_TRUE(vault.save("google-desktop", "stored-secret"));
  ASSERT_TRUE(sign(0, "", ""));
  EXPECT_EQ(form_value(api.to("/token")[0].body, "client_secret"), "stored-secret");
}

TEST_F(SignIn, UnverifiedEmailIsAuthAfterTheSecretWasKept) {
  for (const char* answer : {R"({"email":"ana@example.com","email_verified":false})",
                             R"({"email":"ana@example.com","email_verified":"true"})",
                             R"({"email":"ana@example.com"})", R"([true])"}) {
    SCOPED_TRACE(answer);
    userinfo = answer;
    EXPECT_EQ(text_of(sign(0, "", kSecret)), "AUTH");
    EXPECT_EQ(google.get(), std::nullopt);
    EXPECT_EQ(stored("google-desktop"), kSecret);
    EXPECT_EQ(stored("youtube"), std::nullopt);
  }
  userinfo = R"({"email":"","email_verified":true})";
  EXPECT_EQ(text_of(sign(0, "", kSecret)), "NO_STREAM");
}

TEST_F(SignIn, FailedExchangeStoresNothing) {
  struct Case {
    int status;
    std::string body;
    const char* expected;
  };
  const Case cases[] = {
      {400, R"({"error":"invalid_grant"})", "API"},
      {200, R"({"token_type":"Bearer"})", "NO_STREAM"},
      {200, R"({"access_token":""})", "NO_STREAM"},
      {200, "not json", "API"},
      // A token that would smuggle a header line is never sent anywhere.
      {200, R"({"access_token":"abc\r\nX-Evil: 1"})", "NETWORK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    token_status = c.status;
    token_body = c.body;
    EXPECT_EQ(text_of(sign(0, "", kSecret)), c.expected);
    EXPECT_EQ(google.get(), std::nullopt);
    EXPECT_EQ(stored("youtube"), std::nullopt);
    if (std::string_view(c.expected) != "NETWORK") {
      EXPECT_EQ(stored("google-desktop"), std::nullopt);
    }
  }
  EXPECT_TRUE(api.to("/youtube").empty());
}

TEST_F(SignIn, RefusedConsentIsDeniedAfterTheAnswerPage) {
  EXPECT_EQ(text_of(sign(0, "", kSecret, {.then = FakeBrowser::Then::deny})), "DENIED");
  EXPECT_EQ(browser->answers(), (std::vector<std::string>{"", std::string(kCallbackAnswer)}));
  EXPECT_TRUE(api.requests().empty());
  EXPECT_TRUE(store.items().empty());
}

TEST_F(SignIn, OnlyAForgedStateRunsIntoTheTimeLimit) {
  net.signin_limit = 1500ms;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(text_of(sign(0, "", kSecret, {.forged_first = true, .then = FakeBrowser::Then::nothing})),
            "TIMEOUT");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(browser->answers(), (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(SignIn, ASilentConnectionIsDroppedAfterItsReadLimitAndTheWaitGoesOn) {
  net.callback_read_limit = 300ms;
  // The browser's own connection is held up by one that never sends a line.
  std::thread idle;
  net.open_url = [&](const std::string& url) -> Result<void> {
    auto redirect = form_value(query_of(url), "redirect_uri");
    auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
    auto state = form_value(query_of(url), "state");
    idle = std::thread([port, state] {
      // No line feed: dropped after the read limit, then the real redirect follows.
      EXPECT_EQ(testing::plain_exchange(port, "GET /?state=" + state + "&code=x HTTP/1.1"), "");
      EXPECT_EQ(testing::plain_exchange(port, "GET /?state=" + state + "&code=real HTTP/1.1\r\n\r\n"),
                kCallbackAnswer);
    });
    return {};
  };
  auto out = testing::run(sign_in({vault, net, google}, 0, "", kSecret));
  idle.join();
  ASSERT_TRUE(out) << word(out.error());
  EXPECT_EQ(form_value(api.to("/token")[0].body, "code"), "real");
}

TEST_F(SignIn, IdleConnectionsDoNotHoldUpTheRedirect) {
  // Read one after another under their 2 s limit, these would take 80 s; more of them
  // than are read side by side, so the oldest make way.
  net.signin_limit = 20s;
  auto result = sign(0, "", kSecret, {.idle_first = 40});
  ASSERT_TRUE(result) << word(result.error());
  EXPECT_EQ(browser->answers(), (std::vector<std::string>{"", std::string(kCallbackAnswer)}));
  EXPECT_EQ(form_value(api.to("/token").at(0).body, "code"), "code-4/0Ax");
}

TEST_F(SignIn, RefusalsComeBeforeAnyListenerOrRequest) {
  struct Case {
    std::uint64_t index;
    std::string client_id;  // the built-in one
    std::string client, secret;
    const char* expected;
  };
  const Case cases[] = {
      {0, "id", "", "", "GOOGLE_SETUP"},  // no secret given and none stored
      {0, "", "", "", "GOOGLE_SETUP"},    // the secret is looked for first
      {0, "", "some-client", kSecret, "CLIENT"},
      {1, "id", "", kSecret, "CLIENT"},
      {2, "id", "client", kSecret, "CLIENT"},
      {9, "id", "client", kSecret, "CLIENT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " " + c.expected);
    net.google_client = c.client_id;
    EXPECT_EQ(text_of(sign(c.index, c.client, c.secret)), c.expected);
    EXPECT_TRUE(browser->opened().empty());
  }
  EXPECT_TRUE(api.requests().empty());
  EXPECT_TRUE(store.items().empty());
}

TEST_F(SignIn, BrowserThatCannotOpenIsBrowser) {
  EXPECT_EQ(text_of(sign(0, "", kSecret, {.fail_to_open = true})), "BROWSER");
  EXPECT_EQ(browser->opened().size(), 1u);
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(SignIn, CancelledSignInClosesItsListener) {
  browser = std::make_unique<FakeBrowser>(FakeBrowser::Script{.then = FakeBrowser::Then::nothing});
  net.open_url = browser->opener();
  // The caller gives up first (its limit wins): the sign-in is cancelled mid-wait.
  auto out = testing::run(async::with_timeout(
      500ms, sign_in({vault, net, google}, 0, "", kSecret), Code::input));
  browser->join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), Code::input);
  auto redirect = form_value(query_of(browser->opened().at(0)), "redirect_uri");
  auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
  EXPECT_EQ(testing::plain_exchange(port, "GET / HTTP/1.1\r\n\r\n"), "(refused)");
}

// Uses the fixed Facebook port (a ctest resource lock keeps other users of it apart).
TEST_F(SignIn, FacebookSplitsTheStreamUrlAndSavesIt) {
  auto result = sign(1, "fb-app-77", "fb-secret");
  ASSERT_TRUE(result) << word(result.error());
  EXPECT_EQ(result->dump(), R"({"ready":true,"status":"UNPUBLISHED","title":"Show"})");
  EXPECT_EQ(stored("facebook"), R"(["rtmps://localhost:443/rtmp","FB-KEY-1"])");
  EXPECT_EQ(google.get(), std::nullopt);
  EXPECT_EQ(stored("google-desktop"), std::nullopt);

  auto consent = browser->opened().at(0);
  EXPECT_TRUE(consent.starts_with(api.base() + "/v23.0/dialog/oauth?")) << consent;
  auto q = query_of(consent);
  EXPECT_EQ(form_names(q), (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope",
                                                     "state", "code_challenge_method", "code_challenge"}));
  EXPECT_EQ(form_value(q, "client_id"), "fb-app-77");
  EXPECT_EQ(form_value(q, "redirect_uri"), "http://127.0.0.1:49179/");
  EXPECT_EQ(form_value(q, "scope"), "pages_show_list,pages_read_engagement,pages_manage_posts");

  auto ex = api.to("/v23.0/oauth/access_token").at(0);
  EXPECT_EQ(ex.method, "POST");
  EXPECT_EQ(form_value(ex.body, "client_secret"), "fb-secret");
  auto accounts = api.to("/v23.0/me/accounts").at(0);
  EXPECT_EQ(accounts.target, "/v23.0/me/accounts?fields=id,access_token");
  EXPECT_NE(accounts.head.find(std::string("\r\nAuthorization: Bearer ") + kToken), std::string::npos);
  auto live = api.to("/v23.0/1234/").at(0);
  EXPECT_EQ(live.target, "/v23.0/1234/live_videos?fields=title,status,secure_stream_url");
  EXPECT_NE(live.head.find("\r\nAuthorization: Bearer PAGE-TOKEN-9"), std::string::npos);

  // The port is free again at once for the next sign-in.
  ASSERT_TRUE(sign(1, "fb-app-77", ""));
  EXPECT_EQ(form_value(api.to("/v23.0/oauth/access_token").at(1).body, "client_secret"), "");

  // Taken by someone else: no browser, no request.
  {
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), kFacebookPort});
    EXPECT_EQ(text_of(sign(1, "fb-app-77", "s")), "CALLBACK");
    EXPECT_TRUE(browser->opened().empty());
  }
  EXPECT_EQ(api.to("/v23.0/oauth/access_token").size(), 2u);
}

// Facebook's port is fixed: a sign-in left waiting (its window gone) would keep it, and
// every new sign-in would answer "CALLBACK".
TEST_F(SignIn, ANewFacebookSignInTakesThePortFromTheOneThatWaits) {
  SignIns turns;
  browser = std::make_unique<FakeBrowser>();
  auto follow = browser->opener();
  std::vector<std::string> opened;
  net.open_url = [&](const std::string& url) -> Result<void> {
    opened.push_back(url);
    if (opened.size() == 1) return {};  // the first tab is never used
    return follow(url);
  };
  auto both = [&]() -> Task<std::pair<Result<json>, Result<json>>> {
    auto executor = co_await asio::this_coro::executor;
    std::optional<Result<json>> first;
    asio::co_spawn(asio::make_strand(executor), sign_in({vault, net, google, &turns}, 1, "fb-app-77", "s"),
                   [&first](std::exception_ptr, Result<json> r) { first = std::move(r); });
    while (opened.empty()) co_await async::sleep_for(5ms);
    auto second = co_await sign_in({vault, net, google, &turns}, 1, "fb-app-77", "s");
    while (!first) co_await async::sleep_for(5ms);
    co_return std::pair{std::move(*first), std::move(second)};
  };
  auto [first, second] = testing::run(both());
  browser->join();
  EXPECT_EQ(text_of(first), "STALE");
  ASSERT_TRUE(second) << word(second.error());
  EXPECT_EQ(stored("facebook"), R"(["rtmps://localhost:443/rtmp","FB-KEY-1"])");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_NE(form_value(query_of(opened[0]), "state"), form_value(query_of(opened[1]), "state"));
  EXPECT_EQ(api.to("/v23.0/oauth/access_token").size(), 1u);
  EXPECT_EQ(testing::plain_exchange(kFacebookPort, "GET / HTTP/1.1\r\n\r\n"), "(refused)");

  // A refusal takes no turn: a waiting sign-in goes on.
  opened.clear();
  auto refused_meanwhile = [&]() -> Task<std::pair<Result<json>, Result<json>>> {
    auto executor = co_await asio::this_coro::executor;
    std::optional<Result<json>> waiting;
    asio::co_spawn(asio::make_strand(executor), sign_in({vault, net, google, &turns}, 1, "fb-app-77", "s"),
                   [&waiting](std::exception_ptr, Result<json> r) { waiting = std::move(r); });
    while (opened.empty()) co_await async::sleep_for(5ms);
    auto refused = co_await sign_in({vault, net, google, &turns}, 1, "", "s");
    // Now its browser comes back.
    (void)follow(opened[0]);
    while (!waiting) co_await async::sleep_for(5ms);
    co_return std::pair{std::move(refused), std::move(*waiting)};
  };
  auto [refused, waiting] = testing::run(refused_meanwhile());
  browser->join();
  EXPECT_EQ(text_of(refused), "CLIENT");
  EXPECT_TRUE(waiting) << text_of(waiting);
}

TEST_F(SignIn, FacebookDiscoveryNeedsOnePageAndOneLiveVideo) {
  struct Case {
    std::string pages, videos;
    const char* expected;
  };
  const std::string one_page = R"({"data":[{"id":"1234","access_token":"PT"}]})";
  const Case cases[] = {
      {R"({"data":[{"id":"1","access_token":"a"},{"id":"2","access_token":"b"}]})", videos, "CHOOSE"},
      {R"({"data":[]})", videos, "CHOOSE"},
      {R"({"data":[{"id":"1","access_token":"a"}],"paging":{"next":"https://x"}})", videos, "CHOOSE"},
      {R"({"data":[{"id":"1234"}]})", videos, "NO_STREAM"},
      {R"({"data":[{"access_token":"a"}]})", videos, "NO_STREAM"},
      {one_page, R"({"data":[]})", "CHOOSE"},
      {one_page, R"({"data":[{"title":"t"}]})", "NO_STREAM"},
      {one_page, R"({"data":[{"secure_stream_url":"no-slash-here"}]})", "URL"},
      {one_page, R"({"data":[{"secure_stream_url":"rtmp://localhost/rtmp/K"}]})", "URL"},
      // A key with control characters inside, and keys no server would take.
      {one_page, R"({"data":[{"secure_stream_url":"rtmps://localhost:443/rtmp/K\r\nX"}]})", "URL"},
      {one_page, R"({"data":[{"secure_stream_url":"rtmps://localhost:443/rtmp/K\u0000"}]})", "URL"},
      {one_page, R"({"data":[{"secure_stream_url":"rtmps://localhost:443/rtmp/K\u007f1"}]})", "URL"},
      {one_page, R"({"data":[{"secure_stream_url":"rtmps://localhost:443/rtmp/ \u3000"}]})", "URL"},
      {one_page, R"({"data":[{"secure_stream_url":"rtmps://localhost:443/rtmp/)" + std::string(100 * 1024, 'k') + R"("}]})",
       "URL"},
      {R"({"data":[{"id":"1234","access_token":")" + std::string(100 * 1024, 'p') + R"("}]})", videos, "API"},
      // Nested far deeper than any answer of theirs: refused, the process goes on.
      {one_page, R"({"data":[{"title":)" + std::string(100000, '[') + std::string(100000, ']') + "}]}", "API"},
      {one_page, R"({"data":[{"secure_stream_url":"rtmps://localhost:443/rtmp/K2"}]})",
       R"({"ready":true,"status":null,"title":null})"},
  };
  auto client = HttpClient::make(5s);
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pages + " " + c.videos);
    pages = c.pages;
    videos = c.videos;
    EXPECT_EQ(text_of(testing::run(facebook_after_signin(vault, net, *client, "user-token"))), c.expected);
  }
  EXPECT_EQ(stored("facebook"), R"(["rtmps://localhost:443/rtmp","K2"])");
}

TEST_F(SignIn, FacebookPageIdStaysOnePathSegment) {
  pages = R"({"data":[{"id":"../me/x?y=1#z","access_token":"PT"}]})";
  auto client = HttpClient::make(5s);
  ASSERT_TRUE(client);
  (void)testing::run(facebook_after_signin(vault, net, *client, "user-token"));
  auto live = api.to("/v23.0/");
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[1].target, "/v23.0/..%2Fme%2Fx%3Fy%3D1%23z/live_videos?fields=title,status,secure_stream_url");
}

TEST_F(SignIn, YouTubeDiscoveryWithoutEventsNeedsOneCompleteStream) {
  struct Case {
    int status;
    std::string streams;
    const char* expected;
  };
  const Case cases[] = {
      {200, R"({"items":[{"id":"a"},{"id":"b"}]})", "CHOOSE"},
      {200, R"({"items":[]})", "CHOOSE"},
      {200, R"({"items":[{"id":"a","cdn":{"ingestionInfo":{"rtmpsIngestionAddress":"rtmps://localhost/l","streamName":"k"}}}],"nextPageToken":"P2"})",
       "CHOOSE"},
      {500, R"({})", "CHOOSE"},
      {200, R"({"items":[{"id":"a","cdn":{"ingestionInfo":{"rtmpsIngestionAddress":"rtmps://localhost/l"}}}]})",
       "CHOOSE"},
      {200, R"({"items":[{"id":"a","cdn":{"ingestionInfo":{"rtmpsIngestionAddress":"rtmp://localhost/l","streamName":"k"}}}]})",
       "URL"},
  };
  auto client = HttpClient::make(5s);
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.streams);
    streams_status = c.status;
    streams = c.streams;
    EXPECT_EQ(text_of(testing::run(youtube_after_signin(vault, net, *client, "t", "e@x"))), c.expected);
  }
  EXPECT_EQ(stored("youtube"), std::nullopt);

  upcoming = R"({"items":{}})";
  EXPECT_EQ(text_of(testing::run(youtube_after_signin(vault, net, *client, "t", "e@x"))), "API");
  upcoming = R"({"items":[{"id":"B","snippet":{"title":)" + std::string(100000, '[') + std::string(100000, ']') + "}}]}";
  EXPECT_EQ(text_of(testing::run(youtube_after_signin(vault, net, *client, "t", "e@x"))), "API");
}

TEST_F(SignIn, DiscoveredKeysAreTrimmedAndRefusedWithControlCharacters) {
  auto client = HttpClient::make(5s);
  ASSERT_TRUE(client);
  auto stream_with = [](const std::string& key) {
    return R"({"items":[{"id":"a","cdn":{"ingestionInfo":{"rtmpsIngestionAddress":"rtmps://localhost/l","streamName":)" +
           json(key).dump() + "}}}]}";
  };
  struct Case {
    std::string key;
    const char* expected;
  };
  const Case cases[] = {
      {"K\r\nX", "URL"},
      {std::string("K\0X", 3), "URL"},
      {"K\tX", "URL"},
      {std::string(100 * 1024, 'k'), "URL"},
      {" \t\u00a0", "CHOOSE"},  // blank once trimmed: no key at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.key).dump().substr(0, 30));
    streams = stream_with(c.key);
    EXPECT_EQ(text_of(testing::run(youtube_after_signin(vault, net, *client, "t", "e@x"))), c.expected);
  }
  EXPECT_EQ(stored("youtube"), std::nullopt);

  streams = stream_with("\u00a0 KEY-abc\r\n");
  ASSERT_TRUE(testing::run(youtube_after_signin(vault, net, *client, "t", "e@x")));
  EXPECT_EQ(stored("youtube"), R"(["rtmps://localhost/l","KEY-abc"])");

  videos = R"({"data":[{"secure_stream_url":"rtmps://localhost:443/rtmp/FB-K \u00a0"}]})";
  ASSERT_TRUE(testing::run(facebook_after_signin(vault, net, *client, "user-token")));
  EXPECT_EQ(stored("facebook"), R"(["rtmps://localhost:443/rtmp","FB-K"])");
}

TEST_F(SignIn, InterimAnswerBeforeTheTokenIsSkipped) {
  token_interim = "HTTP/1.1 100 Continue\r\n\r\n";
  auto result = sign(0, "", kSecret);
  ASSERT_TRUE(result) << word(result.error());
  EXPECT_EQ(google.get(), kToken);
}

TEST(NetDefaults, ShippedProgramReachesThePlatformsOwnHostsWithTheirLimits) {
  const Net net;
  EXPECT_EQ(net.endpoints.google_auth, "https://accounts.google.com");
  EXPECT_EQ(net.endpoints.google_token, "https://oauth2.googleapis.com");
  EXPECT_EQ(net.endpoints.google_userinfo, "https://openidconnect.googleapis.com");
  EXPECT_EQ(net.endpoints.youtube, "https://www.googleapis.com");
  EXPECT_EQ(net.endpoints.facebook_dialog, "https://www.facebook.com");
  EXPECT_EQ(net.endpoints.graph, "https://graph.facebook.com");
  EXPECT_EQ(net.google_client, built_in_google_client());
  EXPECT_EQ(net.signin_limit, 180s);
  EXPECT_EQ(net.callback_read_limit, 2s);
  EXPECT_EQ(net.signin_http_limit, 15s);
  EXPECT_EQ(net.probe_handshake_limit, 8s);
  EXPECT_TRUE(net.hosts.empty());
}

TEST(Callback, OnlyAGetOfTheRootWithThisStateEndsTheWait) {
  constexpr std::string_view redirect = "http://127.0.0.1:5000/";
  constexpr std::string_view state = "s-TATE_0123456789abcdefghijklmnopqrstuvwxyz";
  struct Case {
    std::string line;
    Callback kind;
    std::string code;
  };
  const std::string s(state);
  const Case cases[] = {
      {"GET /?state=" + s + "&code=4/0Ab HTTP/1.1\r\n", Callback::code, "4/0Ab"},
      {"GET /?code=a%2Fb+c&state=" + s + " HTTP/1.1\n", Callback::code, "a/b c"},
      {"GET /?state=wrong&state=" + s + "&code=c HTTP/1.1\r\n", Callback::code, "c"},
      {"GET /?state=" + s + "&error=access_denied HTTP/1.1\r\n", Callback::denied, ""},
      {"GET /?state=" + s + "&state=wrong&code=c HTTP/1.1\r\n", Callback::drop, ""},
      {"GET /?state=" + s + "x&code=c HTTP/1.1\r\n", Callback::drop, ""},
      {"GET /?state=" + s.substr(0, 42) + "&code=c HTTP/1.1\r\n", Callback::drop, ""},
      {"GET /?code=c HTTP/1.1\r\n", Callback::drop, ""},
      {"GET /?state=&code=c HTTP/1.1\r\n", Callback::drop, ""},
      {"GET /favicon.ico HTTP/1.1\r\n", Callback::drop, ""},
      {"GET /callback?state=" + s + "&code=c HTTP/1.1\r\n", Callback::drop, ""},
      {"POST /?state=" + s + "&code=c HTTP/1.1\r\n", Callback::drop, ""},
      {"get /?state=" + s + "&code=c HTTP/1.1\r\n", Callback::drop, ""},
      {"GET /?state=" + s + "&code=c\r\n", Callback::drop, ""},           // no space after the query
      {"GET /?state=" + s + "&code=c HTTP/1.1", Callback::drop, ""},      // no line feed
      {"GET /?state=" + s + "&code=<c> HTTP/1.1\r\n", Callback::drop, ""},  // not a URL
      {"GET /?", Callback::drop, ""},
      {"", Callback::drop, ""},
      // A request target never holds a fragment (an empty query before one once crashed
      // the URL library's parameter loop).
      {"GET /?# HTTP/1.1\r\n", Callback::drop, ""},
      {"GET /?#x HTTP/1.1\r\n", Callback::drop, ""},
      {"GET /?state=" + s + "&code=c#f HTTP/1.1\r\n", Callback::drop, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = read_callback(c.line, redirect, state);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.code, c.code);
  }
}

TEST(Callback, ChallengeIsTheBase64urlSha256OfTheVerifier) {
  // The PKCE example verifier and challenge.
  EXPECT_EQ(challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(authorization_url(false, "https://h/p", "c d", "http://127.0.0.1:9/", "S", "C"),
            "https://h/p?client_id=c+d&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2F&response_type=code&"
            "scope=pages_show_list%2Cpages_read_engagement%2Cpages_manage_posts&state=S&"
            "code_challenge_method=S256&code_challenge=C");
}

}  // namespace
}  // namespace velvane::platforms
