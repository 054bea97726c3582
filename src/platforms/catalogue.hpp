#pragma once
/// The eight destination platforms, their saved records and their web portals.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/async/asio.hpp"
#include "common/code.hpp"
#include "platforms/net.hpp"
#include "vault/vault.hpp"

namespace velvane::platforms {

struct Platform {
  /// The vault entry name, also the platform's name everywhere else.
  std::string_view name;
  /// The https page where the user manages live streams there; empty for "custom".
  std::string_view portal;
};

/// Indexed by destination index; the index is the destination's identity.
inline constexpr std::array<Platform, 8> kPlatforms{{
    {"youtube", "https://studio.youtube.com/"},
    {"facebook", "https://www.facebook.com/live/producer/"},
    {"instagram", "https://www.instagram.com/"},
    {"tiktok", "https://www.tiktok.com/live/creator"},
    {"twitch", "https://dashboard.twitch.tv/"},
    {"kick", "https://dashboard.kick.com/channel/stream"},
    {"vimeo", "https://vimeo.com/live"},
    {"custom", ""},
}};

/// The destination index of the server of the user's own choice (it has no portal).
inline constexpr std::size_t kCustom = 7;

/// The saved server and stream key of one platform.
struct Destination {
  std::string url;
  std::string key;
  friend bool operator==(const Destination&, const Destination&) = default;
};

/// The stored form: the compact JSON array `["<url>","<key>"]`, both unchanged.
/// `Code::vault` when a text is not valid UTF-8 (it could not be read back).
[[nodiscard]] Result<std::string> encode(const Destination& destination);

/// Reads the stored form back: exactly a JSON array of two strings, else `Code::vault`.
[[nodiscard]] Result<Destination> decode(std::string_view stored);

/// The saved record of destination `index`. `Code::id` for an index above 7; the vault's
/// error unchanged (`Code::empty`: never saved; `Code::vault`); `Code::vault` for a value
/// that is not the stored form. The key is not judged (it may be empty). Blocks for the
/// vault; the runtime awaits `fetch` instead.
[[nodiscard]] Result<Destination> load(vault::Vault& vault, std::uint64_t index);

/// `load` with the vault read on the vault's own thread (`Vault::async_get`).
[[nodiscard]] Task<Result<Destination>> fetch(vault::Vault& vault, std::uint64_t index);

/// Tests the server with `tls(transport, url)` first (its error unchanged, nothing stored; on
/// success the connection is dropped without sending anything), then refuses an index
/// above 7 (`Code::id`), then writes [url, key] unchanged under the platform's name (the
/// vault's error unchanged; written on the vault's own thread). A failed save leaves the
/// previous record as it was.
[[nodiscard]] Task<Result<void>> save(vault::Vault& vault, const net::Transport& transport, std::uint64_t index,
                                      std::string url, std::string key);

/// Opens the portal page of destination `index` with `open`. `Code::id` for an index
/// above 6 (the custom destination has none); `open`'s error (`Code::browser`).
/// Returns once the browser has been handed the page; does not block on the network.
[[nodiscard]] Result<void> portal(std::uint64_t index, const UrlOpener& open);

}  // namespace velvane::platforms
