#pragma once
/// The seams of the platforms module: the transport it dials servers through (`net::Transport`)
/// and its own settings (web services, sign-in, browser, probe). The shipped program uses the
/// defaults; tests point them at loopback peers and shorten the limits.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/code.hpp"
#include "net/tls.hpp"
#include "os/browser.hpp"

namespace velvane::platforms {

/// Opens a web address in the user's browser; `Code::browser` when it cannot.
using UrlOpener = std::function<Result<void>(const std::string& url)>;

/// The application's own Google OAuth client identifier, fixed when Velvane is built
/// (empty unless the packager set one: Google sign-in then answers "CLIENT").
[[nodiscard]] std::string_view built_in_google_client() noexcept;

/// Where the platforms' web services are: `https://host` (and `:port` when not 443),
/// without a trailing "/". The defaults are the platforms' own hosts.
struct Endpoints {
  std::string google_auth = "https://accounts.google.com";
  std::string google_token = "https://oauth2.googleapis.com";
  std::string google_userinfo = "https://openidconnect.googleapis.com";
  std::string youtube = "https://www.googleapis.com";
  std::string facebook_dialog = "https://www.facebook.com";
  std::string graph = "https://graph.facebook.com";
};

/// What only the platforms module reads: their web services, sign-in and the probe.
struct Settings {
  /// How a web page is shown to the user (portals, sign-in).
  UrlOpener open_url = &os::open_url;

  /// The platform web services (sign-in, YouTube Data API, Graph API).
  Endpoints endpoints;
  /// The Google OAuth client identifier used by sign-in.
  std::string google_client{built_in_google_client()};
  /// The whole wait for the browser's redirect after the consent page was opened.
  std::chrono::steady_clock::duration signin_limit = std::chrono::seconds(180);
  /// The limit for reading the first line of one request on the sign-in listener.
  std::chrono::steady_clock::duration callback_read_limit = std::chrono::seconds(2);
  /// The limit of each HTTP request of a sign-in (token exchange and what follows).
  std::chrono::steady_clock::duration signin_http_limit = std::chrono::seconds(15);
  /// The limit of a probe's RTMP handshake, once its TLS connection is up.
  std::chrono::steady_clock::duration probe_handshake_limit = std::chrono::seconds(8);
};

/// Both, for the operations that dial a server and use the settings (sign-in, the
/// YouTube choice, the probes); an operation that needs only one takes only that one.
struct Net : net::Transport, Settings {};

}  // namespace velvane::platforms
