#include "obs_client/operations.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "common/async/timeout.hpp"
#include "status/keys.hpp"
#include "obs_client/envelope.hpp"

namespace velvane::obs_client {

using nlohmann::json;

namespace {

// `outputActive` of a GetStreamStatus or GetRecordStatus answer, when it is a boolean.
std::optional<bool> output_active(const json& status) {
  const json* active = member(status, "outputActive");
  if (!active || !active->is_boolean()) return std::nullopt;
  return active->get<bool>();
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Request bodies are built outside the coroutines: g++ 12 rejects braced JSON
// initialisers inside a coroutine body.
json target_settings(const std::string& local_key) {
  return {{"streamServiceType", "rtmp_custom"},
          {"streamServiceSettings", {{"server", kLocalServer}, {"key", local_key}, {"use_auth", false}}}};
}

json track_setting(std::uint8_t track) {
  return {{"parameterCategory", "AdvOut"}, {"parameterName", "TrackIndex"}, {"parameterValue", std::to_string(track)}};
}

json profile_choice(const std::string& name) { return {{"profileName", name}}; }

json parameter_query(const std::string& category, const std::string& name) {
  return {{"parameterCategory", category}, {"parameterName", name}};
}

Task<Result<void>> command_steps(Context context, std::string name) {
  auto session = co_await connect(context.endpoint, context.state, context.vault);
  if (!session) co_return fail(session.error());
  auto status = co_await request(*session, "GetStreamStatus");
  if (!status) co_return fail(status.error());
  auto streaming = output_active(*status);
  if (!streaming) co_return fail(Code::obs_request);
  bool start = name == "StartStream";
  if (start && *streaming) co_return fail(Code::active);
  if (!start && !*streaming) co_return Result<void>{};

  auto settings = co_await request(*session, "GetStreamServiceSettings");
  if (!settings) co_return fail(settings.error());
  auto local_key = co_await context.vault.async_get("local");
  if (!local_key) co_return fail(local_key.error());
  // Only a stream to Velvane is ours to start or stop.
  if (!local_target(*settings, *local_key)) co_return fail(Code::target);

  auto done = co_await request(*session, name);
  if (!done) co_return fail(done.error());
  co_return Result<void>{};
}

Task<Result<void>> configure_steps(Context context, std::string password) {
  auto session = co_await connect_with(context.endpoint, context.state, password);
  if (!session) co_return fail(session.error());
  if (context.state.armed()) co_return fail(Code::active);
  auto status = co_await request(*session, "GetStreamStatus");
  if (!status) co_return fail(status.error());
  // Only an explicit "not streaming" allows re-pointing the output.
  if (output_active(*status) != false) co_return fail(Code::active);

  auto local_key = co_await context.vault.async_get("local");
  if (!local_key) co_return fail(local_key.error());
  auto set = co_await request(*session, "SetStreamServiceSettings", target_settings(*local_key));
  if (!set) co_return fail(set.error());
  auto settings = co_await request(*session, "GetStreamServiceSettings");
  if (!settings) co_return fail(settings.error());
  if (!local_target(*settings, *local_key)) co_return fail(Code::target);

  // Stored only now: a password that never reached a working OBS is never kept.
  co_return co_await context.vault.async_save("obs", std::move(password));
}

// Another profile than the current one, to pass through; nothing when OBS has only one.
struct Profiles {
  std::string current;
  std::optional<std::string> other;
  std::vector<std::string> all;
};

Result<Profiles> read_profiles(const json& list) {
  const json* current = member(list, "currentProfileName");
  const json* profiles = member(list, "profiles");
  if (!current || !current->is_string() || !profiles || !profiles->is_array()) return fail(Code::obs_request);
  Profiles out{current->get<std::string>(), std::nullopt, {}};
  for (const auto& name : *profiles) {
    if (!name.is_string()) continue;
    out.all.push_back(name.get<std::string>());
    if (!out.other && out.all.back() != out.current) out.other = out.all.back();
  }
  return out;
}

// A profile name OBS does not have yet, for a profile of our own that lives a moment.
std::string temporary_profile(const std::vector<std::string>& taken) {
  std::string name = "Velvane (temporal)";
  for (int n = 2; std::find(taken.begin(), taken.end(), name) != taken.end(); ++n) {
    name = "Velvane (temporal " + std::to_string(n) + ")";
  }
  return name;
}

// With one profile only: a fresh profile of our own to pass through (OBS switches to a
// profile it creates), then back, then the fresh one removed again. OBS may leave its
// empty folder behind. The removal is tried even when the way back failed: removing the
// current profile makes OBS switch to the remaining one first.
Task<Result<void>> pass_through_temporary(Session& session, const Profiles& profiles) {
  const auto temporary = temporary_profile(profiles.all);
  auto created = co_await request(session, "CreateProfile", profile_choice(temporary));
  if (!created) co_return fail(created.error());
  auto back = co_await request(session, "SetCurrentProfile", profile_choice(profiles.current));
  auto removed = co_await request(session, "RemoveProfile", profile_choice(temporary));
  if (!back) co_return fail(back.error());
  if (!removed) co_return fail(removed.error());
  co_return Result<void>{};
}

Task<Result<std::uint8_t>> track_steps(Context context, std::uint8_t track) {
  auto session = co_await connect(context.endpoint, context.state, context.vault);
  if (!session) co_return fail(session.error());
  auto mode = co_await parameter(*session, "Output", "Mode");
  if (!mode) co_return fail(mode.error());
  if (!ascii_iequals(*mode, "advanced")) co_return fail(Code::advanced);

  if (track != 0) {
    if (context.state.armed() || context.state.input()) co_return fail(Code::active);
    // OBS is never re-configured while it streams or records.
    static constexpr std::array<const char*, 2> kStatusRequests{"GetStreamStatus", "GetRecordStatus"};
    for (const char* status_request : kStatusRequests) {
      auto status = co_await request(*session, status_request);
      if (!status) co_return fail(status.error());
      if (output_active(*status) != false) co_return fail(Code::active);
    }

    // OBS 29 gives its streaming audio encoder its track when it builds its outputs: at
    // start-up, on a change of profile and when its settings dialog is closed. A
    // TrackIndex set over the WebSocket is saved but not used, not even by the next
    // stream, so the track read back would not be the track streamed. Passing through
    // another profile and back rebuilds the outputs from the saved profile; selecting
    // the current profile again does nothing. With a single profile, a temporary profile
    // of our own serves for the passage.
    auto list = co_await request(*session, "GetProfileList");
    if (!list) co_return fail(list.error());
    auto profiles = read_profiles(*list);
    if (!profiles) co_return fail(profiles.error());

    auto stored = co_await request(*session, "SetProfileParameter", track_setting(track));
    if (!stored) co_return fail(stored.error());
    if (profiles->other) {
      std::array<std::string, 2> passage{*profiles->other, profiles->current};
      for (const auto& name : passage) {
        auto switched = co_await request(*session, "SetCurrentProfile", profile_choice(name));
        if (!switched) co_return fail(switched.error());
      }
    } else {
      auto passed = co_await pass_through_temporary(*session, *profiles);
      if (!passed) co_return fail(passed.error());
    }
  }

  auto text = co_await parameter(*session, "AdvOut", "TrackIndex");
  if (!text) co_return fail(text.error());
  auto in_effect = parse_track(*text);
  if (!in_effect || *in_effect < 1 || *in_effect > 6 || (track != 0 && *in_effect != track)) {
    co_return fail(Code::obs_request);
  }
  co_return *in_effect;
}

}  // namespace

bool local_target(const json& settings, std::string_view local_key) {
  if (local_key.empty()) return false;
  const json* type = member(settings, "streamServiceType");
  const json* service = member(settings, "streamServiceSettings");
  if (!type || !service) return false;
  const json* server = member(*service, "server");
  const json* key = member(*service, "key");
  return type->is_string() && *type == "rtmp_custom" && server && server->is_string() && *server == kLocalServer &&
         key && key->is_string() && key->get_ref<const std::string&>() == local_key;
}

Task<Result<void>> command(Context context, std::string name) {
  if (name != "StartStream" && name != "StopStream") co_return fail(Code::input);
  auto limit = context.limits.command;
  co_return co_await async::with_timeout<void>(limit, command_steps(std::move(context), std::move(name)), Code::obs);
}

Task<Result<void>> configure(Context context, std::string password) {
  if (!context.state.rtmp()) co_return fail(Code::input);
  auto limit = context.limits.configure;
  co_return co_await async::with_timeout<void>(limit, configure_steps(std::move(context), std::move(password)),
                                               Code::obs);
}

Task<Result<std::uint8_t>> obs_track(Context context, std::uint8_t track) {
  if (track > 6) co_return fail(Code::input);
  auto limit = context.limits.track;
  co_return co_await async::with_timeout<std::uint8_t>(limit, track_steps(std::move(context), track), Code::timeout);
}

Task<Result<std::string>> parameter(Session& session, std::string category, std::string name) {
  auto answer = co_await request(session, "GetProfileParameter", parameter_query(category, name));
  if (!answer) co_return fail(answer.error());
  static constexpr std::array<const char*, 2> kKeys{"parameterValue", "defaultParameterValue"};
  for (const char* key : kKeys) {
    const json* value = member(*answer, key);
    if (value && value->is_string()) co_return value->get<std::string>();
  }
  co_return std::string();
}

std::optional<std::uint8_t> parse_track(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

}  // namespace velvane::obs_client
