#pragma once
/// The OBS WebSocket message envelope, without any I/O: what Velvane sends, how it reads
/// what OBS sends, the authentication hash, and the two events that reach the status map.
/// The session (session.hpp) moves these messages over a WebSocket.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/code.hpp"
#include "status/status.hpp"

namespace velvane::obs_client {

/// Scenes (4) + Transitions (16) + Outputs (64): the event categories Velvane listens to.
inline constexpr int kEventSubscriptions = 84;
inline constexpr int kRpcVersion = 1;

/// Deepest nesting of arrays and objects accepted in a received message. OBS's answers
/// are a few levels deep; the cap keeps a hostile peer from exhausting the stack of the
/// recursive copy and dump that every JSON value goes through.
inline constexpr std::size_t kMaxDepth = 128;

/// Compact JSON (no whitespace), object keys in ascending byte order; invalid UTF-8 in a
/// string is replaced rather than thrown on.
[[nodiscard]] std::string serialize(const nlohmann::json& value);

/// The JSON value of one received text message; nothing when it is not valid JSON or is
/// nested deeper than `kMaxDepth`. Never throws.
[[nodiscard]] std::optional<nlohmann::json> parse(std::string_view text);

/// Standard padded Base64 of the SHA-256 digest of `bytes`: always 44 characters.
[[nodiscard]] std::string hash(std::string_view bytes);

/// The salt and challenge of a Hello.
struct Challenge {
  std::string salt;
  std::string challenge;
};

/// `d.authentication.salt` and `.challenge` of the first message. `Code::auth` when either
/// is missing or not a string (a server with authentication switched off). Its `op` is
/// not looked at.
[[nodiscard]] Result<Challenge> read_hello(const nlohmann::json& hello);

/// hash(hash(password + salt) + challenge): the protocol's two published steps.
[[nodiscard]] std::string authentication(std::string_view password, const Challenge& hello);

/// {"d":{"authentication":…,"eventSubscriptions":84,"rpcVersion":1},"op":1}
[[nodiscard]] nlohmann::json identify(std::string_view authentication);

/// {"d":{"requestData":data,"requestId":type,"requestType":type},"op":6}
[[nodiscard]] nlohmann::json request_message(std::string_view type, nlohmann::json data);

/// The `op` of a message when it is a non-negative integer.
[[nodiscard]] std::optional<std::uint64_t> op_of(const nlohmann::json& message);

inline constexpr std::uint64_t kOpIdentified = 2;
inline constexpr std::uint64_t kOpEvent = 5;
inline constexpr std::uint64_t kOpResponse = 7;

/// The answer carried by a RequestResponse (op 7): a copy of `d.responseData` (null when
/// absent) when `d.requestStatus.result` is the boolean true, else `Code::obs_request`.
[[nodiscard]] Result<nlohmann::json> response_data(const nlohmann::json& response);

/// Applies an Event (op 5) to the status map: "SceneTransitionEnded" stores a freshly
/// drawn random number under "transition" (the window watches it change),
/// "StreamStateChanged" copies `d.eventData.outputActive` (null when absent) to "live".
/// Every other event is ignored.
void apply_event(StatusMap& state, const nlohmann::json& event);

/// The member `key` of `value` when `value` is an object holding it, else nullptr.
[[nodiscard]] const nlohmann::json* member(const nlohmann::json& value, std::string_view key);

/// A copy of the member `key` of `value`, or null when there is none.
[[nodiscard]] nlohmann::json member_or_null(const nlohmann::json& value, std::string_view key);

}  // namespace velvane::obs_client
