#pragma once
/// Sign-in to Google (destination 0) and Facebook (destination 1): the OAuth 2.0
/// authorization-code flow for installed applications with PKCE (S256), a `state`, the
/// system browser and a one-shot HTTP listener on 127.0.0.1 for the redirect, then the
/// stream discovery of that platform.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/async/asio.hpp"
#include "common/code.hpp"
#include "platforms/callback.hpp"
#include "platforms/google.hpp"
#include "platforms/net.hpp"
#include "platforms/signins.hpp"
#include "vault/vault.hpp"

namespace velvane::platforms {

/// The fixed loopback port of Facebook's redirect (registered with the Facebook app).
inline constexpr std::uint16_t kFacebookPort = 49179;

/// How many connections to the sign-in listener are read at the same time.
inline constexpr std::size_t kCallbackReaders = 32;

/// The answer page the browser shows once the redirect has been taken.
inline constexpr std::string_view kCallbackAnswer =
    "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nConnection: close\r\n\r\nVuelve a Velvane.";

struct SignInContext {
  vault::Vault& vault;
  const Net& net;
  GoogleToken& google;
  /// When given, a newer sign-in replaces this one while it waits for its redirect.
  SignIns* turns = nullptr;
};

/// One whole sign-in. Index 0: the built-in client (`net.google_client`; `client` is
/// ignored) with `secret`, or when it is empty the vault's "google-desktop"
/// ("GOOGLE_SETUP" when that cannot be read). Index 1: `client` and `secret` as given.
/// "CLIENT" for an index of 2 or more or an empty client. Then the listener (any free
/// port for Google, `kFacebookPort` for Facebook; "CALLBACK" when it cannot be bound),
/// the consent page in the browser ("BROWSER"), the wait for the redirect under
/// `net.signin_limit` ("TIMEOUT", "CALLBACK", "DENIED"; "STALE" when a newer sign-in
/// took the turn of `ctx.turns`), the token exchange
/// (`net.signin_http_limit` per request; "NETWORK", "API", "NO_STREAM"), and for Google
/// "google-desktop" saved, the verified e-mail ("AUTH", "NO_STREAM") and `GOOGLE` set.
/// The result is the discovery's (its errors too). The listener is closed on every way
/// out, cancellation included; with `ctx.turns`, the listener of the sign-in replaced is
/// closed before this one binds its own. Connections to the listener are read side by
/// side (at most `kCallbackReaders`; a new one beyond that drops the oldest unread one),
/// each under `net.callback_read_limit`. Neither the secret, the code nor the token
/// appear in any result, error or child argument.
[[nodiscard]] Task<Result<nlohmann::json>> sign_in(SignInContext ctx, std::uint64_t index,
                                                   std::string client, std::string secret);

/// The consent page address: `endpoint` (auth host and path) with client_id, redirect_uri,
/// response_type=code, scope, state, code_challenge_method=S256 and code_challenge, then
/// access_type=offline for Google, form-encoded in that order.
[[nodiscard]] std::string authorization_url(bool google, std::string_view endpoint,
                                            std::string_view client, std::string_view redirect,
                                            std::string_view state, std::string_view challenge);

/// base64url (no padding) of the SHA-256 digest of `verifier`.
[[nodiscard]] std::string challenge_of(std::string_view verifier);

}  // namespace velvane::platforms
