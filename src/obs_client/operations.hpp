#pragma once
/// What Velvane asks of OBS, each over a session of its own: point OBS's stream output at
/// the local RTMP server (`configure`), start and stop that output (`command`), choose the
/// audio track OBS streams (`obs_track`), and the monitor that polls OBS's health into the
/// status map (monitor.hpp). Each operation runs as one task; its time limit covers the
/// whole of it, connection included, and when it expires the session is dropped where it
/// stood.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/async/asio.hpp"
#include "common/code.hpp"
#include "status/status.hpp"
#include "obs_client/session.hpp"
#include "vault/vault.hpp"

namespace velvane::obs_client {

/// Time limits; the defaults are the shipped values, tests shorten them.
struct Limits {
  std::chrono::milliseconds command{7000};
  std::chrono::milliseconds configure{7000};
  std::chrono::milliseconds track{6000};
  std::chrono::milliseconds monitor_connect{4000};
  std::chrono::milliseconds monitor_cycle{4000};
  std::chrono::milliseconds monitor_retry{2000};
  std::chrono::milliseconds monitor_interval{1000};
};

/// What every operation works with. The status map and the vault must outlive every
/// operation started with them.
struct Context {
  StatusMap& state;
  vault::Vault& vault;
  Endpoint endpoint{};
  Limits limits{};
};

/// The server OBS must stream to: the local ingest, application "live".
inline constexpr std::string_view kLocalServer = "rtmp://127.0.0.1:1935/live";

/// Whether a GetStreamServiceSettings answer points at the local target: type
/// "rtmp_custom", server `kLocalServer` and a key equal byte for byte to `local_key`,
/// which must not be empty. Anything missing or of another type means it does not.
[[nodiscard]] bool local_target(const nlohmann::json& settings, std::string_view local_key);

/// Starts or stops OBS's stream output: `name` is "StartStream" or "StopStream"
/// (anything else is `Code::input`, without contacting OBS). Uses the stored password.
/// Starting while OBS streams is `Code::active`; stopping while it does not succeeds at
/// once. Either way OBS must point at the local target (`Code::target`), so a stream to
/// somewhere else is never touched. Limit `limits.command`; `Code::obs` when it expires.
/// Also the session's words and the vault's.
[[nodiscard]] Task<Result<void>> command(Context context, std::string name);

/// Points OBS's stream output at the local target, authenticating with `password` (as
/// typed), and stores that password in the vault entry "obs" once OBS has been seen
/// pointing there; a password that fails is never stored. `Code::input` when the local
/// server is not listening (status "rtmp"; checked before the limit starts);
/// `Code::active` while the relay is armed or OBS streams (or does not say it does not);
/// `Code::target` when OBS does not report the local target afterwards. Limit
/// `limits.configure`; `Code::obs` when it expires. Also the session's and the vault's words.
[[nodiscard]] Task<Result<void>> configure(Context context, std::string password);

/// The audio track OBS streams in advanced output mode, after setting it to `track` when
/// `track` is 1 to 6 (0 only reads it). `Code::input` above 6, without contacting OBS;
/// `Code::advanced` when OBS is not in advanced output mode; `Code::active` when a change
/// is asked while the relay is armed, media arrives at the ingest, or OBS streams or
/// records; `Code::obs_request` when the track read back is not 1 to 6 or not the one
/// asked for. To make OBS use a new track it passes through another profile and back (a
/// temporary one of its own, removed afterwards, when OBS has only one). Limit
/// `limits.track`; `Code::timeout` when it expires.
[[nodiscard]] Task<Result<std::uint8_t>> obs_track(Context context, std::uint8_t track);

/// A profile parameter of OBS's current profile as text: `parameterValue` when it is a
/// string, else `defaultParameterValue` when that is, else "". No limit of its own.
[[nodiscard]] Task<Result<std::string>> parameter(Session& session, std::string category, std::string name);

/// A TrackIndex text read as a number: decimal digits only with one optional leading
/// "+", at most 255 ("+4" is 4; "", "+", "4a", "-1", "256" are nothing).
[[nodiscard]] std::optional<std::uint8_t> parse_track(std::string_view text);

}  // namespace velvane::obs_client
