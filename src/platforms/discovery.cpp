#include "platforms/discovery.hpp"

#include <initializer_list>
#include <string_view>

#include "platforms/catalogue.hpp"
#include "platforms/form.hpp"
#include "platforms/tls.hpp"

namespace velvane::platforms {

namespace {

using nlohmann::json;

// A server and key read from a YouTube stream, ready to store: the key trimmed as
// `configure` trims one. `missing` when either is missing or blank; "URL" for a key with
// control characters or either of them longer than any real one.
Result<std::pair<std::string, std::string>> stream_of(const json& info, Code missing) {
  auto server = field(info, "rtmpsIngestionAddress");
  auto key = field(info, "streamName");
  if (!server || !key) return fail(missing);
  auto taken = take_key(*key);
  if (taken.verdict == Taken::blank) return fail(missing);
  if (taken.verdict == Taken::refused || server->size() > kMaxServer) return fail(Code::url);
  return std::pair{std::move(*server), std::string(taken.text)};
}

}  // namespace

Task<Result<json>> yt_events(const Settings& settings, std::string token) {
  auto client = google_http();
  if (!client) co_return fail(Code::network);
  json events = json::array();
  for (std::string_view status : {"active", "upcoming"}) {
    auto url = settings.endpoints.youtube + "/youtube/v3/liveBroadcasts?" +
               form_of({{"part", "snippet,contentDetails,status"},
                        {"broadcastType", "all"},
                        {"broadcastStatus", status},
                        {"maxResults", "50"}});
    auto answer = co_await api(bearer_get(*client, std::move(url), token));
    if (!answer) co_return fail(answer.error());
    const auto& items = member_at(*answer, {"items"});
    if (!items.is_array()) co_return fail(Code::api);
    for (const auto& item : items) (void)add_event(item, status, events);
  }
  co_return events;
}

Task<Result<json>> youtube_after_signin(vault::Vault& vault, const Net& net, HttpClient client,
                                        std::string token, std::string email) {
  auto events = co_await yt_events(net, token);
  if (!events) co_return fail(events.error());
  if (!events->empty()) {
    co_return json{{"email", std::move(email)}, {"events", std::move(*events)}, {"ready", false}};
  }
  auto answer = co_await api(bearer_get(
      client, net.endpoints.youtube + "/youtube/v3/liveStreams?part=snippet,status,cdn&mine=true&maxResults=50",
      token));
  // The user has to choose or type the stream whenever we cannot read one.
  if (!answer) co_return fail(Code::choose);
  auto stream = unique(*answer, "items");
  if (!stream) co_return fail(stream.error());
  auto found = stream_of(member_at(*stream, {"cdn", "ingestionInfo"}), Code::choose);
  if (!found) co_return fail(found.error());
  auto saved = co_await save(vault, net, 0, std::move(found->first), std::move(found->second));
  if (!saved) co_return fail(saved.error());
  co_return json{{"email", std::move(email)},
                 {"title", member_at(*stream, {"snippet", "title"})},
                 {"status", member_at(*stream, {"status", "streamStatus"})},
                 {"ready", true}};
}

Task<Result<json>> facebook_after_signin(vault::Vault& vault, const Net& net, HttpClient client,
                                         std::string token) {
  auto pages = co_await api(bearer_get(client, net.endpoints.graph + "/v23.0/me/accounts?fields=id,access_token", token));
  if (!pages) co_return fail(pages.error());
  auto page = unique(*pages, "data");
  if (!page) co_return fail(page.error());
  auto id = field(*page, "id");
  if (!id) co_return fail(id.error());
  auto page_token = field(*page, "access_token");
  if (!page_token) co_return fail(page_token.error());

  // The page id comes from the platform's answer: encoded so it stays one path segment.
  auto videos = co_await api(bearer_get(client,
                                 net.endpoints.graph + "/v23.0/" + segment_encode(*id) +
                                     "/live_videos?fields=title,status,secure_stream_url",
                                 *page_token));
  if (!videos) co_return fail(videos.error());
  auto video = unique(*videos, "data");
  if (!video) co_return fail(video.error());
  auto stream_url = field(*video, "secure_stream_url");
  if (!stream_url) co_return fail(stream_url.error());
  auto split = split_stream_url(*stream_url);
  if (!split.ok) co_return fail(Code::url);
  auto saved = co_await save(vault, net, 1, std::string(split.server), std::string(split.key));
  if (!saved) co_return fail(saved.error());
  co_return json{{"title", member_at(*video, {"title"})}, {"status", member_at(*video, {"status"})}, {"ready", true}};
}

Task<Result<YtChoice>> yt_choose(const Net& net, std::string token, std::string video) {
  auto events = co_await yt_events(net, token);
  if (!events) co_return fail(events.error());
  const json* chosen = nullptr;
  for (const auto& event : *events) {
    const auto& v = member_at(event, {"video"});
    if (v.is_string() && v.get_ref<const std::string&>() == video) {
      chosen = &event;
      break;
    }
  }
  if (!chosen) co_return fail(Code::no_stream);
  auto stream_id = field(*chosen, "id");
  if (!stream_id) co_return fail(Code::no_stream);

  auto client = google_http();
  if (!client) co_return fail(Code::network);
  // Built outside the await: g++ 12 miscompiles a braced list of literals inside one.
  const std::vector<std::pair<std::string_view, std::string_view>> query{{"part", "status,cdn"},
                                                                          {"id", *stream_id}};
  auto url = net.endpoints.youtube + "/youtube/v3/liveStreams?" + form_of(query);
  auto answer = co_await api(bearer_get(*client, std::move(url), token));
  if (!answer) co_return fail(answer.error());
  auto stream = unique(*answer, "items");
  if (!stream) co_return fail(stream.error());
  auto found = stream_of(member_at(*stream, {"cdn", "ingestionInfo"}), Code::no_stream);
  if (!found) co_return fail(found.error());
  {
    auto tested = co_await tls(net, found->first);
    if (!tested) co_return fail(tested.error());
    // Only the answer mattered: dropped unused.
  }
  co_return YtChoice{*chosen, std::move(found->first), std::move(found->second)};
}

}  // namespace velvane::platforms
