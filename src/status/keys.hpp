#pragma once
/// Names of the status map's keys, written by many modules and read by the window.

#include <array>
#include <string>
#include <string_view>

namespace velvane::keys {

inline constexpr std::string_view armed = "armed";
inline constexpr std::string_view obs = "obs";
inline constexpr std::string_view ports = "ports";
inline constexpr std::string_view rtmp = "rtmp";
inline constexpr std::string_view now = "now";
inline constexpr std::string_view stalled = "stalled";
inline constexpr std::string_view fault = "fault";
inline constexpr std::string_view signal_lost = "signalLost";
inline constexpr std::string_view input = "input";
inline constexpr std::string_view since = "since";
inline constexpr std::string_view video_at = "videoAt";
inline constexpr std::string_view in_rate = "inRate";
inline constexpr std::string_view in_fps = "inFps";
inline constexpr std::string_view transition = "transition";
inline constexpr std::string_view live = "live";
inline constexpr std::string_view cpu = "cpu";
inline constexpr std::string_view fps = "fps";
inline constexpr std::string_view lost = "lost";
inline constexpr std::string_view rate = "rate";
inline constexpr std::string_view reconnecting = "reconnecting";
inline constexpr std::string_view total = "total";
// Per destination, in index order: whether its record is in the vault (never the record)
// and the mode byte of the published plan (all 0 while nothing is published).
inline constexpr std::string_view saved = "saved";
inline constexpr std::string_view modes = "modes";
// Whether this build carries a Google client identifier (sign-in can work), never the id.
inline constexpr std::string_view google_client = "googleClient";
/// What keeps the keyring (the vault's store) from use, for the window to explain.
inline constexpr std::string_view keyring = "keyring";

// Values of "keyring".
namespace keyring_state {
inline constexpr std::string_view waiting = "waiting";  // the keyring's own prompt may be up
inline constexpr std::string_view missing = "missing";  // no keyring service in the session
inline constexpr std::string_view locked = "locked";    // locked or not created
inline constexpr std::string_view failed = "failed";    // there, but the vault cannot use it
}  // namespace keyring_state
inline constexpr std::string_view hold = "hold";
inline constexpr std::string_view hold_since = "since";
inline constexpr std::string_view hold_until = "until";

// Fields of one destination's entry under "ports".
namespace port {
inline constexpr std::string_view state = "state";
inline constexpr std::string_view rate = "rate";
inline constexpr std::string_view lost = "lost";
inline constexpr std::string_view at = "at";
inline constexpr std::string_view db = "db";
inline constexpr std::string_view level_at = "levelAt";
inline constexpr std::string_view audio_at = "audioAt";
inline constexpr std::array all = {state, rate, lost, at, db, level_at, audio_at};
}  // namespace port

/// Every top-level key the map may hold (the "issue<N>" keys aside), for the window's twin
/// table to be checked against.
inline constexpr std::array all = {
    armed, obs,          ports,   rtmp,   now,        stalled,       fault,   signal_lost, input,
    since, video_at,     in_rate, in_fps, transition, live,          cpu,     fps,         lost,
    rate,  reconnecting, total,   saved,  modes,      google_client, keyring, hold};
inline constexpr std::array hold_fields = {hold_since, hold_until};

/// "issue" followed by the destination index in decimal: "issue3".
inline std::string issue(unsigned slot) { return "issue" + std::to_string(slot); }

}  // namespace velvane::keys
