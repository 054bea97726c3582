#include "obs_client/monitor.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "common/async/timeout.hpp"
#include "common/clock.hpp"
#include "common/rate.hpp"
#include "status/keys.hpp"
#include "obs_client/envelope.hpp"

namespace velvane::obs_client {

using nlohmann::json;

namespace {

struct Sample {
  json stats;
  json stream;
};

Task<Result<Sample>> poll(Session& session) {
  auto stats = co_await request(session, "GetStats");
  if (!stats) co_return fail(stats.error());
  auto stream = co_await request(session, "GetStreamStatus");
  if (!stream) co_return fail(stream.error());
  co_return Sample{std::move(*stats), std::move(*stream)};
}

std::uint64_t output_bytes(const json& stream) {
  const json* bytes = member(stream, "outputBytes");
  if (bytes && bytes->is_number_unsigned()) return bytes->get<std::uint64_t>();
  if (bytes && bytes->is_number_integer() && bytes->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(bytes->get<std::int64_t>());
  }
  return 0;
}

}  // namespace

std::optional<std::uint64_t> RateMeter::sample(std::uint64_t bytes, std::chrono::steady_clock::time_point now) {
  std::optional<std::uint64_t> rate;
  if (previous_) {
    auto [before, at] = *previous_;
    double elapsed = std::max(0.0, std::chrono::duration<double>(now - at).count());
    rate = kilobit_rate(bytes >= before ? bytes - before : 0, elapsed);
  }
  previous_.emplace(bytes, now);
  return rate;
}

Task<void> monitor(Context context) {
  const auto& limits = context.limits;
  for (;;) {
    {
      auto session = co_await async::with_timeout<Session>(
          limits.monitor_connect, connect(context.endpoint, context.state, context.vault));
      if (session) {
        RateMeter meter;  // a new connection starts without a previous sample
        for (;;) {
          auto sample = co_await async::with_timeout<Sample>(limits.monitor_cycle, poll(*session));
          if (!sample) break;
          const auto& stats = sample->stats;
          const auto& stream = sample->stream;
          // One write per cycle: the window never sees "obs" true before "live" exists.
          std::vector<StatusMap::Shown> shown{
              {keys::obs, true},
              {keys::cpu, member_or_null(stats, "cpuUsage")},
              {keys::reconnecting, member_or_null(stream, "outputReconnecting")},
              {keys::total, member_or_null(stream, "outputTotalFrames")},
              {keys::fps, member_or_null(stats, "activeFps")},
              {keys::live, member_or_null(stream, "outputActive")},
              {keys::lost, member_or_null(stream, "outputSkippedFrames")}};
          if (auto rate = meter.sample(output_bytes(stream), std::chrono::steady_clock::now())) {
            shown.emplace_back(keys::rate, *rate);
          }
          context.state.show(shown);
          // The typed twin a hold decides on (OBS stopped its stream on purpose).
          const json* active = member(stream, "outputActive");
          const json* again = member(stream, "outputReconnecting");
          context.state.obs_output(ObsOutput{active && active->is_boolean() && active->get<bool>(),
                                             again && again->is_boolean() && again->get<bool>(), clock_ms()});
          co_await async::sleep_for(limits.monitor_interval);
        }
      }
      // The session (if any) is dropped here, before the wait.
    }
    context.state.obs_output(std::nullopt);
    context.state.show(keys::obs, false);
    co_await async::sleep_for(limits.monitor_retry);
  }
}

}  // namespace velvane::obs_client
