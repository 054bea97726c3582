#pragma once
/// The test bridge: an opt-in HTTP server on one loopback address through which
/// black-box and browser tests reach the command handler and the embedded page.
///
/// Turned on only when both VELVANE_BRIDGE (a loopback "host:port") and
/// VELVANE_BRIDGE_TOKEN (at least 32 characters) are set. Every request must carry
/// `Authorization: Bearer <token>` and `Host: <host:port>` exactly as configured.
///   GET /, GET /<file>        the embedded page, with the content security policy
///   POST /invoke/<command>    body: the JSON object of arguments
///     200 the JSON result · 422 the error word as a JSON string
///     400 the argument-error or unknown-command text as a JSON string, a body that is
///         not a JSON object, or a request with more than one Host header · 401 no or wrong token · 403 wrong Host · 404 no such file
///     405 any other method · 413 body over the cap · 431 headers over the cap
/// A request whose `Origin` is not this server's own ("http://<host:port>") gets 403.
///
/// The same server also carries the window on Windows (`start_window`), where a browser
/// of the system shows the page: there the page's files need no token (they are the
/// public page, and a navigation carries no header), every POST must come from the page
/// itself (its `Origin` present and this server's), and the page learns the token by
/// trading a one-time code from its address's fragment:
///   POST /session             body {"code": "<code>"}: 200 {"token": "<token>"} once;
///                             401 for a wrong or spent code
/// Boost.Beast stays inside bridge.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/asio.hpp"
#include "main/commands.hpp"

namespace velvane::bridge {

struct Settings {
  std::string host;       // as written: "127.0.0.1", "localhost", "::1"
  std::uint16_t port = 0;
  std::string authority;  // the Host header every request must carry: "127.0.0.1:8123"
  std::string token;
  /// The window's server (`start_window`) rather than the test bridge.
  bool window = false;
  /// With `window`: the one-time code the page trades for the token.
  std::string code;
};

/// Limits that keep a slow or greedy client from holding the bridge.
struct Limits {
  std::size_t body_bytes = 64 * 1024;
  std::size_t header_bytes = 8 * 1024;
  /// From waiting for a request (also between keep-alive requests) to having all of it,
  /// however the bytes trickle in: a slow client holds a connection slot no longer.
  std::chrono::milliseconds read{2'000};
  std::chrono::milliseconds write{10'000};
  /// Open connections at most. When they are all open, a new one takes the place of the
  /// oldest that has not yet presented the token (with the right Host); when every one
  /// has, the new one is closed at once.
  std::size_t connections = 32;
};

/// Reads the two variables' values (nullptr when unset). No value: nothing to start.
/// An unusable pair gives one line for standard error, which never contains the token:
/// only one of the two set, an address that is not "host:port", a host other than
/// 127.0.0.0/8, ::1 ("[::1]:port") or "localhost", port 0, or a token under 32 characters.
[[nodiscard]] std::expected<std::optional<Settings>, std::string> settings_from(const char* address,
                                                                              const char* token);

/// Handed every call: the command name, the argument object and the reply (called once,
/// from any thread). `Dispatcher::dispatch` in the application.
using Handler = std::function<void(std::string_view name, nlohmann::json args, Reply reply)>;

/// Binds the address (port 0 picks a free one) and serves on `executor` from now on, each
/// connection on its own strand. Returns the bound port, or one line for standard error
/// when the address cannot be bound.
[[nodiscard]] std::expected<std::uint16_t, std::string> start(asio::any_io_executor executor,
                                                             const Settings& settings, Handler handler,
                                                             Limits limits = {});

/// Starts the window's server on 127.0.0.1 and a free port with a fresh random token and
/// one-time code, and returns the page's address for the browser:
/// "http://127.0.0.1:<port>/#once=<code>". The token itself is never in an address,
/// a command line or a log; the page trades the code for it (the first trade only).
[[nodiscard]] std::expected<std::string, std::string> start_window(asio::any_io_executor executor, Handler handler,
                                                                   Limits limits = {});

}  // namespace velvane::bridge
