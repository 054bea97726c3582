#pragma once
/// Which live stream a signed-in user has prepared on YouTube or Facebook, and the saved
/// destination record made from it.
///
/// Every request carries its access token as a bearer token; only the first page of any
/// list is read. Tokens are never part of a result or an error.

#include <nlohmann/json.hpp>
#include <string>

#include "common/async/asio.hpp"
#include "common/code.hpp"
#include "platforms/api.hpp"
#include "platforms/net.hpp"
#include "vault/vault.hpp"

namespace velvane::platforms {

/// The user's YouTube broadcasts that have a bound stream: the "active" ones, then the
/// "upcoming" ones, each in the API's order, as event objects {"id" (the bound stream's
/// id), "title", "time", "state", "privacy", "video" (the broadcast's id)}. Its own client
/// from `google_http` ("NETWORK"); `api`'s errors; "API" when an answer's "items" is not
/// an array.
[[nodiscard]] Task<Result<nlohmann::json>> yt_events(const Settings& settings, std::string token);

/// After a Google sign-in with `client`: {"email", "events", "ready": false} when the user
/// has broadcasts with streams (nothing stored); otherwise the single own stream is saved
/// as the "youtube" record (after its server's TLS test) and the result is {"email",
/// "title", "status", "ready": true}. The key is trimmed as `configure` trims one.
/// "CHOOSE" when the stream list fails, is not exactly one stream, or lacks its address or
/// a non-blank key; "URL" for a key with control characters, or a key or address longer
/// than `kMaxKey` / `kMaxServer`; `yt_events`' and `save`'s errors.
[[nodiscard]] Task<Result<nlohmann::json>> youtube_after_signin(vault::Vault& vault, const Net& net,
                                                                HttpClient client,
                                                                std::string token,
                                                                std::string email);

/// After a Facebook sign-in with `client`: the single page's single live video's stream
/// URL, split at its last "/" into server and key (`split_stream_url`), is saved as the
/// "facebook" record. {"title", "status", "ready": true}. `api`'s errors (a page token
/// too long to send is "API"); "CHOOSE" (not exactly one page or live video, or more
/// pages); "NO_STREAM" (no page id, page token or stream URL); "URL" (a stream URL that
/// `split_stream_url` refuses); `save`'s errors.
[[nodiscard]] Task<Result<nlohmann::json>> facebook_after_signin(vault::Vault& vault,
                                                                 const Net& net, HttpClient client,
                                                                 std::string token);

/// The stream of the broadcast the user chose, checked and ready to be stored.
struct YtChoice {
  nlohmann::json event;
  std::string server;
  std::string key;
};

/// Finds the event whose "video" is `video` in `yt_events` (its errors; "NO_STREAM" when
/// none or it has no stream id), reads that stream ("NETWORK", `api`'s errors, "CHOOSE"
/// unless exactly one, "NO_STREAM" without address or non-blank key, "URL" as in
/// `youtube_after_signin`) and tests its server with
/// `tls` (its errors; the connection is dropped). Stores nothing.
[[nodiscard]] Task<Result<YtChoice>> yt_choose(const Net& net, std::string token, std::string video);

}  // namespace velvane::platforms
