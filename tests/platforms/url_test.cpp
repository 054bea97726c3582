#include "platforms/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velvane::platforms {
namespace {

struct Case {
  const char* name;
  std::string url;
  const char* host;  // nullptr: refused with "URL"
  const char* app = "";
};

TEST(ParseUrl, AcceptsOnlyRtmpsToADomainOn443WithAnApplication) {
  const Case cases[] = {
      // The rule itself.
      {"plain", "rtmps://live.example.com/live2", "live.example.com", "live2"},
      {"explicit 443", "rtmps://live.example.com:443/live2", "live.example.com", "live2"},
      {"other port", "rtmps://live.example.com:1935/live2", nullptr},
      {"plain rtmp", "rtmp://live.example.com/live2", nullptr},
      {"https", "https://live.example.com/live2", nullptr},
      {"IPv4", "rtmps://192.0.2.1/live2", nullptr},
      {"IPv6", "rtmps://[2001:db8::1]/live2", nullptr},
      {"IPvFuture", "rtmps://[v1.x]/live2", nullptr},
      {"root path only", "rtmps://live.example.com/", nullptr},
      {"slashes only", "rtmps://live.example.com//", nullptr},
      {"no path", "rtmps://live.example.com", nullptr},
      {"user name", "rtmps://user@live.example.com/live2", nullptr},
      {"user and password", "rtmps://user:pw@live.example.com/live2", nullptr},
      {"password only", "rtmps://:pw@live.example.com/live2", nullptr},
      {"query", "rtmps://live.example.com/live2?x=1", nullptr},
      {"fragment", "rtmps://live.example.com/live2#x", nullptr},
      {"empty query", "rtmps://live.example.com/live2?", nullptr},
      {"empty fragment", "rtmps://live.example.com/live2#", nullptr},
      {"nested application", "rtmps://a.example.com/app/inst/", "a.example.com", "app/inst"},
      {"surrounding slashes", "rtmps://a.example.com///app//", "a.example.com", "app"},
      // What a WHATWG parser does before and around the rule.
      {"upper-case scheme", "RTMPS://live.example.com/live2", "live.example.com", "live2"},
      {"mixed-case scheme", "RtMpS://live.example.com/live2", "live.example.com", "live2"},
      {"upper-case host", "rtmps://LIVE.Example.COM/live2", "live.example.com", "live2"},
      {"leading zeros in port", "rtmps://live.example.com:0443/live2", "live.example.com", "live2"},
      {"empty port", "rtmps://live.example.com:/live2", "live.example.com", "live2"},
      {"port 65979 (443 + 65536)", "rtmps://live.example.com:65979/live2", nullptr},
      {"port not a number", "rtmps://live.example.com:44x/live2", nullptr},
      {"percent-encoded host", "rtmps://%6Cive.example.com/live2", "live.example.com", "live2"},
      {"percent-encoded IPv4", "rtmps://%31%39%32.0.2.1/live2", nullptr},
      {"percent-encoded slash in host", "rtmps://a%2Fb.example.com/live2", nullptr},
      {"percent-encoded NUL in host", "rtmps://a%00b.example.com/live2", nullptr},
      {"non-ASCII host (no IDNA)", "rtmps://b%C3%BCcher.example/live2", nullptr},
      {"leading and trailing spaces", "  rtmps://live.example.com/live2 \n", "live.example.com",
       "live2"},
      {"leading C0 controls", std::string("\x01\x1f", 2) + "rtmps://h.example/a", "h.example", "a"},
      {"tab inside", "rtmps://live.exa\tmple.com/li\nve2", "live.example.com", "live2"},
      {"space inside", "rtmps://live.example.com/live 2", nullptr},
      {"opaque path, no slashes", "rtmps:live.example.com/live2", nullptr},
      {"one slash", "rtmps:/live.example.com/live2", nullptr},
      {"empty host", "rtmps:///live2", nullptr},
      {"empty user info is no user", "rtmps://@live.example.com/live2", "live.example.com", "live2"},
      {"empty password is no password", "rtmps://:@live.example.com/live2", "live.example.com",
       "live2"},
      {"dot segment", "rtmps://h.example/./app", "h.example", "app"},
      {"dot-dot segment", "rtmps://h.example/x/../app", "h.example", "app"},
      {"only a dot", "rtmps://h.example/.", nullptr},
      {"only dot-dot", "rtmps://h.example/..", nullptr},
      {"encoded dot-dot", "rtmps://h.example/app/%2E%2e", nullptr},
      {"percent-encoding kept in the path", "rtmps://h.example/a%20b", "h.example", "a%20b"},
      {"trailing dot in host", "rtmps://h.example./app", "h.example.", "app"},
      {"empty text", "", nullptr},
      {"not a URL", "live.example.com/live2", nullptr},
      // IPv4 as a WHATWG parser reads it: any base, one to four parts.
      {"IPv4 in hex parts", "rtmps://0x7f.1/live2", nullptr},
      {"IPv4 as one number", "rtmps://2130706433/live2", nullptr},
      {"IPv4 in octal", "rtmps://0177.0.0.1/live2", nullptr},
      {"IPv4 short form", "rtmps://127.1/live2", nullptr},
      {"IPv4 with trailing dot", "rtmps://192.0.2.1./live2", nullptr},
      {"invalid IPv4 (ends in a number)", "rtmps://1.2.3.999/live2", nullptr},
      {"numeric last label", "rtmps://example.123/live2", nullptr},
      {"hex last label", "rtmps://example.0x1F/live2", nullptr},
      {"digits inside a label are fine", "rtmps://a1.b2.example/x", "a1.b2.example", "x"},
      {"hex-looking label not last", "rtmps://0x1.example/x", "0x1.example", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.url);
    if (!c.host) {
      ASSERT_FALSE(parsed.has_value()) << parsed->host;
      EXPECT_EQ(parsed.error(), Code::url);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << word(parsed.error());
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->app, c.app);
    EXPECT_EQ(parsed->path.front(), '/');
  }
}

TEST(ParseUrl, HostileInputNeverCrashes) {
  std::string long_host(100'000, 'a');
  EXPECT_EQ(parse("rtmps://" + long_host + "/app")->host.size(), long_host.size());
  EXPECT_EQ(parse("rtmps://h.example/" + std::string(100'000, '/')).error(), Code::url);
  EXPECT_EQ(parse(std::string("rtmps://h.example/a\0b", 21)).error(), Code::url);
  EXPECT_EQ(parse("rtmps://h.example/\xff\xfe").error(), Code::url);
  EXPECT_EQ(parse("rtmps://%/app").error(), Code::url);
  EXPECT_EQ(parse("rtmps://%4/app").error(), Code::url);
}

}  // namespace
}  // namespace velvane::platforms
