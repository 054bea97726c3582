#pragma once
/// One OBS WebSocket session: a plain WebSocket connection to OBS's server, authenticated
/// and identified, owned by the one task that opened it and used strictly in sequence
/// (send, then read until the answer). Ending a session means dropping it: no close frame.
///
/// The session sets no time limits of its own: every caller bounds the whole operation it
/// runs (`async::with_timeout`), and dropping the session wherever it stood is safe. What
/// it does bound is memory: a message larger than `kMaxMessage` ends the session.
///
/// Beast stays inside session.cpp; this header is all other files see.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/async/asio.hpp"
#include "common/code.hpp"
#include "status/status.hpp"
#include "vault/vault.hpp"

namespace velvane::obs_client {

/// Where OBS's WebSocket server listens. The shipped program always uses the default;
/// tests point it at a server of their own. `host` is an IP address literal.
struct Endpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = 4455;
};

/// Largest message accepted from OBS (OBS's own answers are a few kilobytes).
inline constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

class Session {
 public:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

/// Opens a session with `password`: WebSocket handshake, Hello, Identify (rpcVersion 1,
/// event subscriptions 84), Identified. Errors: `Code::obs` when nothing answers, the
/// handshake fails or the connection ends (OBS closes it on a wrong password);
/// `Code::auth` when the Hello carries no salt and challenge strings (authentication
/// switched off) or the reply to Identify is not op 2. Events seen later on the session
/// are written to `state`, which must outlive the session.
[[nodiscard]] Task<Result<Session>> connect_with(Endpoint endpoint, StatusMap& state, std::string password);

/// `connect_with` the password stored in the vault entry "obs". A vault failure
/// ("EMPTY", "VAULT") is returned unchanged and no connection is opened.
[[nodiscard]] Task<Result<Session>> connect(Endpoint endpoint, StatusMap& state, vault::Vault& vault);

/// The next text message as JSON; binary and control frames are skipped. `Code::obs` on
/// end of stream, transport error, an oversized message or a text that is not JSON.
[[nodiscard]] Task<Result<nlohmann::json>> read(Session& session);

/// Sends `value` as one compact text message (keys in ascending byte order). `Code::obs`
/// on a transport failure.
[[nodiscard]] Task<Result<void>> send(Session& session, const nlohmann::json& value);

/// Sends a request (its id is its type) and waits for the answer, applying the events
/// that arrive meanwhile. The response data (null when there is none), or
/// `Code::obs_request` when OBS answers with a status other than success, or the read's
/// error. The answer is not matched by id: a session has one request in flight at most.
[[nodiscard]] Task<Result<nlohmann::json>> request(Session& session, std::string type,
                                                   nlohmann::json data = nlohmann::json::object());

}  // namespace velvane::obs_client
