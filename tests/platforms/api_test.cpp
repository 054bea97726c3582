#include "platforms/api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/async.hpp"
#include "net/tls_peer.hpp"

namespace velvane::platforms {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ClosedPort;
using testing::read_http_request;
using testing::Session;
using testing::TestCa;
using testing::TlsServer;
using testing::write_all;

// An HTTPS server for "localhost" that answers every request with `response` and then
// closes (without close_notify unless `clean`), keeping the last request it read.
struct HttpServer {
  explicit HttpServer(std::string response, bool clean = true)
      : server(TestCa::get().leaf({"localhost"}), [this, response, clean](Session& s) {
          auto request = read_http_request(s);
          {
            std::lock_guard lock(mutex);
            requests.push_back(request);
          }
          if (!request.empty() && write_all(s, response)) s.clean = clean;
        }) {}
  // Answers with `head` and then holds the connection open without another byte.
  static std::unique_ptr<HttpServer> stalling(std::string head) {
    auto out = std::make_unique<HttpServer>(Stall{}, std::move(head));
    return out;
  }
  struct Stall {};
  HttpServer(Stall, std::string head)
      : server(TestCa::get().leaf({"localhost"}), [head](Session& s) {
          if (read_http_request(s).empty() || !write_all(s, head)) return;
          TlsServer::hold(s);
        }) {}

  std::string url(std::string_view path = "/v3/items?part=x") const {
    return "https://localhost:" + std::to_string(server.port()) + std::string(path);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return requests;
  }

  std::mutex mutex;
  std::vector<std::string> requests;
  TlsServer server;
};

HttpClient client(std::chrono::milliseconds limit = 10s) {
  TestCa::get();  // the trust store is chosen before the client's context is made
  auto made = HttpClient::make(limit);
  EXPECT_TRUE(made.has_value());
  return *made;
}

// The call's outcome: the JSON text, or the error word.
std::string call(HttpRequest request) {
  auto result = testing::run(api(std::move(request)));
  return result ? result->dump() : std::string(word(result.error()));
}

TEST(Api, GoogleClientHasATwelveSecondLimit) {
  auto made = google_http();
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->limit(), 12s);
}

TEST(Api, ReturnsTheJsonBodyAndSendsThePreparedRequest) {
  HttpServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 28\r\n\r\n"
      "{\"items\":[{\"id\":\"a\"}],\"n\":1}");
  HttpRequest request{client(), "POST", server.url(), {{"Authorization", "Bearer tok"}},
                      "code=1&x=2"};
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(call(std::move(request)), R"({"items":[{"id":"a"}],"n":1})");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& text = seen[0];
  EXPECT_EQ(text.rfind("POST /v3/items?part=x HTTP/1.1\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("\r\nHost: localhost:" + std::to_string(server.server.port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nContent-Length: 10\r\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\r\n\r\ncode=1&x=2"));
}

TEST(Api, BodiesOfEveryFraming) {
  const char* chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n";
  // Runs to the end of the connection, which ends without a TLS close_notify.
  const char* to_close = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"a\":1}";
  for (auto [response, clean] : {std::pair{chunked, true}, std::pair{to_close, false}}) {
    SCOPED_TRACE(response);
    HttpServer server(response, clean);
    EXPECT_EQ(call({client(), "GET", server.url()}), R"({"a":1})");
  }
}

TEST(Api, AnswersThatAreNotUsableJsonAreApi) {
  const char* cases[] = {
      // A redirect is not followed: the target would see no request.
      "HTTP/1.1 302 Found\r\nLocation: https://localhost:1/elsewhere\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 9\r\n\r\n{\"e\":500}",
      "HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\n{}",
      "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nnot json",
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n{\"a\":\xff}",
      // Announced beyond the cap: refused without reading it.
      "HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\n{",
      // Shorter than announced: the body cannot be read in full.
      "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"a\":1}",
  };
  for (std::string_view response : cases) {
    SCOPED_TRACE(response.substr(response.find("\r\n\r\n") - 30));
    HttpServer server(std::string(response), false);
    EXPECT_EQ(call({client(), "GET", server.url()}), "API");
  }
}

TEST(Api, RedirectIsNotFollowed) {
  HttpServer target("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  HttpServer redirect("HTTP/1.1 302 Found\r\nLocation: " + target.url() +
                      "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(call({client(), "GET", redirect.url()}), "API");
  EXPECT_EQ(redirect.seen().size(), 1u);
  EXPECT_TRUE(target.seen().empty());
}

TEST(Api, ErrorStatusIsApiWithoutWaitingForItsBody) {
  // The body never comes; reading it would run into the limit and give NETWORK.
  auto server = HttpServer::stalling("HTTP/1.1 503 Busy\r\nContent-Length: 100000\r\n\r\n{");
  EXPECT_EQ(call({client(10s), "GET", server->url()}), "API");
}

TEST(Api, SlowBodyPastTheLimitIsNetwork) {
  auto server = HttpServer::stalling("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call({client(400ms), "GET", server->url()}), "NETWORK");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

TEST(Api, TransportFailuresAreNetwork) {
  ClosedPort closed;
  TlsServer untrusted(TestCa::get().self_signed("localhost"), &TlsServer::hold);
  auto silent = TlsServer::silent();
  const std::string port = std::to_string(closed.port());
  struct Case {
    const char* name;
    HttpRequest request;
  };
  Case cases[] = {
      {"nothing listening", {client(), "GET", "https://localhost:" + port + "/"}},
      {"untrusted certificate",
       {client(), "GET", "https://localhost:" + std::to_string(untrusted.port()) + "/"}},
      {"server never answers",
       {client(300ms), "GET", "https://localhost:" + std::to_string(silent->port()) + "/"}},
      {"no such host", {client(), "GET", "https://velvane-no-such-host.invalid/"}},
      {"plain http", {client(), "GET", "http://localhost:" + port + "/"}},
      {"not a URL", {client(), "GET", "localhost/x"}},
      {"unknown method", {client(), "FETCH", "https://localhost:" + port + "/"}},
      {"header injection",
       {client(), "GET", "https://localhost:" + port + "/", {{"Authorization", "a\r\nX-Evil: 1"}}}},
      {"client never built", {HttpClient{}, "GET", "https://localhost:" + port + "/"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(std::move(c.request)), "NETWORK");
  }
}

TEST(Api, InjectedHeaderIsNeverSent) {
  HttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(call({client(), "GET", server.url(), {{"Authorization", "Bearer a\r\nX-Evil: 1"}}}),
            "NETWORK");
  EXPECT_TRUE(server.seen().empty());
}

TEST(Api, InterimAnswersBeforeTheFinalOneAreSkipped) {
  struct Case {
    const char* interim;
    const char* final_head;
    const char* expected;
  };
  const Case cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK", R"({"a":1})"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-A: 1\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n",
       "HTTP/1.1 200 OK", R"({"a":1})"},
      {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 400 Bad Request", "API"},
      // Never asked for: not an interim answer.
      {"", "HTTP/1.1 101 Switching Protocols", "API"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interim);
    HttpServer server(std::string(c.interim) + c.final_head + "\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
    EXPECT_EQ(call({client(), "GET", server.url()}), c.expected);
  }
  // An endless run of interim answers is no answer.
  std::string many;
  for (int i = 0; i < 100; ++i) many += "HTTP/1.1 100 Continue\r\n\r\n";
  HttpServer server(many + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(call({client(), "GET", server.url()}), "API");
}

TEST(Api, NestingDeeperThanTheLimitIsApi) {
  auto nested = [](int depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += open;
    out += inner;
    for (int i = 0; i < depth; ++i) out += close;
    return out;
  };
  struct Case {
    std::string body;
    bool usable;
  };
  const Case cases[] = {
      {nested(kMaxDepth, "[", "1", "]"), true},
      {nested(kMaxDepth - 1, "{\"a\":", "[]", "}"), true},
      {nested(kMaxDepth + 1, "[", "", "]"), false},
      {nested(kMaxDepth, "{\"a\":", "{}", "}"), false},
      // What would crash a recursive reader: well under the body limit.
      {"{\"data\":[{\"title\":" + nested(100000, "[", "", "]") + "}]}", false},
      {nested(100000, "{\"a\":", "1", "}"), false},
      // Brackets inside strings are text.
      {"{\"t\":\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    auto raw = parse_answer(c.body);
    EXPECT_EQ(raw.is_discarded(), !c.usable);
    HttpServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    auto got = call({client(), "GET", server.url()});
    if (c.usable) {
      EXPECT_EQ(got, json::parse(c.body).dump());
    } else {
      EXPECT_EQ(got, "API");
    }
  }
}

TEST(Api, HeaderValueNoServerWouldTakeIsApi) {
  HttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  // A token taken from a platform's answer, far longer than any real one.
  EXPECT_EQ(call(bearer_get(client(), server.url(), std::string(100 * 1024, 'T'))), "API");
  EXPECT_EQ(call(bearer_get(client(), server.url(), std::string(kMaxHeaderValue + 1, 'T'))), "API");
  EXPECT_TRUE(server.seen().empty());
  EXPECT_EQ(call(bearer_get(client(), server.url(), std::string(2048, 'T'))), "{}");
}

TEST(Pick, FieldIsANonEmptyStringMember) {
  json v = {{"id", "abc"}, {"empty", ""}, {"null", nullptr}, {"n", 5}, {"o", {{"id", "x"}}}};
  EXPECT_EQ(field(v, "id").value(), "abc");
  for (const char* name : {"empty", "null", "n", "o", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(field(v, name).error(), Code::no_stream);
  }
  EXPECT_EQ(field(json::array({"id"}), "id").error(), Code::no_stream);
  EXPECT_EQ(field(json("id"), "id").error(), Code::no_stream);
}

TEST(Pick, UniqueTakesTheOnlyElementOfTheFirstPage) {
  struct Case {
    const char* name;
    json value;
    const char* member;
    json expected;  // null: "CHOOSE"
  };
  const json one = {{"id", "s1"}};
  const Case cases[] = {
      {"one item", {{"items", {one}}}, "items", one},
      {"one item, null page token", {{"items", {one}}, {"nextPageToken", nullptr}}, "items", one},
      {"more pages", {{"items", {one}}, {"nextPageToken", "p2"}}, "items", nullptr},
      {"empty page token still a token", {{"items", {one}}, {"nextPageToken", ""}}, "items", nullptr},
      {"no items", {{"items", json::array()}}, "items", nullptr},
      {"two items", {{"items", {one, one}}}, "items", nullptr},
      {"items not an array", {{"items", one}}, "items", nullptr},
      {"items missing", {{"other", {one}}}, "items", nullptr},
      {"graph: one, next null", {{"data", {one}}, {"paging", {{"next", nullptr}}}}, "data", one},
      {"graph: one, no paging", {{"data", {one}}}, "data", one},
      {"graph: one, paging without next", {{"data", {one}}, {"paging", {{"cursors", 1}}}}, "data",
       one},
      {"graph: more pages", {{"data", {one}}, {"paging", {{"next", "https://x"}}}}, "data", nullptr},
      {"not an object", json::array({one}), "items", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto picked = unique(c.value, c.member);
    if (c.expected.is_null()) {
      ASSERT_FALSE(picked.has_value());
      EXPECT_EQ(picked.error(), Code::choose);
    } else {
      ASSERT_TRUE(picked.has_value());
      EXPECT_EQ(*picked, c.expected);
    }
  }
}

}  // namespace
}  // namespace velvane::platforms
