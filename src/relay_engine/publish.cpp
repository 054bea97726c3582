#include "relay_engine/publish.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/async/bounded.hpp"
#include "common/async/notifier.hpp"
#include "common/async/timeout.hpp"
#include "common/clock.hpp"
#include "main/keys.hpp"
#include "main/labels.hpp"
#include "platforms/catalogue.hpp"
#include "platforms/tls.hpp"
#include "platforms/url.hpp"
#include "relay_engine/meter.hpp"
#include "relay_engine/pipeline.hpp"
#include "relay_engine/rtmp_io.hpp"
#include "rtmp/client_session.hpp"

namespace velvane::relay {

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Chunk = Result<std::vector<std::byte>>;  // bytes from the destination, or how it ended

constexpr std::size_t kReadSize = 8192;
// Few: what waits here adds to the destination frame channel's own depth.
constexpr std::size_t kEventsQueued = 8;

// Waits until cancelled; lets a branch that has done its job stay out of a `||`.
Task<void> forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, Clock::duration::max());
  co_await t.async_wait(asio::use_awaitable);
}

std::uint64_t kilobits_per_second(std::uint64_t bytes, double seconds) {
  double rate = static_cast<double>(bytes) * 0.008 / seconds;
  if (!(rate > 0)) return 0;  // negative or not a number
  if (rate >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(rate);
}

// Everything one attempt's branches share. Lives in `forward`'s frame.
struct Leg {
  Leg(const LegContext& c, platforms::TlsStream& s, unsigned sl, std::uint8_t m, asio::any_io_executor ex)
      : ctx(c), stream(s), slot(sl), mode(m), live_started(ex), meter_started(ex) {}

  const LegContext& ctx;
  platforms::TlsStream& stream;
  const unsigned slot;
  const std::uint8_t mode;
  rtmp::ClientSession session{rtmp::ClientConfig{}};

  async::Notifier live_started;    // the pipeline starts on it
  std::optional<LiveStart> live;   // the subscription and header copies it takes

  // The level meter: started by `drive` with an audio frame whenever it is not running
  // and its pause is over; one run per channel, which `meter` takes and drops.
  async::Notifier meter_started;
  bool meter_running = false;
  Clock::time_point meter_retry_at{};
  std::optional<MeterSender> meter_input;
  std::optional<MeterReceiver> meter_output;
  std::shared_ptr<LevelPair> level = std::make_shared<LevelPair>();
};

// Legs whose audio is one channel (mono mix, left only, right only).
bool one_channel(std::uint8_t mode) {
  const unsigned audio = (mode - 1u) / 2u;
  return audio >= 1 && audio <= 3;
}

// What `drive` reacts to, in the order it happened. Every source feeds this one queue and
// `drive` takes from it alone: a receive that loses a select (`||`) can complete anyway
// and its value is then thrown away, which would silently drop a picture or the
// destination's bytes.
struct Tick {};
using Event = std::variant<Chunk, Frame, Tick>;
using EventSender = async::BoundedSender<Event>;
using EventReceiver = async::BoundedReceiver<Event>;

// The one reader of the TLS stream: a cancelled TLS read leaves the stream unusable, so no
// read ever sits in a select; what arrives (and how the stream ended) is queued instead.
Task<Result<void>> reader(Leg& leg, EventSender out) {
  std::vector<std::byte> buf(kReadSize);
  for (;;) {
    auto n = co_await leg.stream.read_some(buf);
    if (!n) {
      (void)co_await out.send(Event(Chunk(std::unexpected(n.error()))));
      break;
    }
    if (!co_await out.send(Event(Chunk(std::vector<std::byte>(buf.begin(), buf.begin() + *n))))) break;
  }
  co_await forever();
  co_return Result<void>{};
}

// The pipeline's frames, queued for `drive` in order; waiting for room keeps the
// back-pressure on the pipeline. A closed frame channel is simply not read any more.
Task<Result<void>> frames_in(FrameReceiver frames, EventSender out) {
  for (;;) {
    auto frame = co_await frames.recv();
    if (!frame) break;
    if (!co_await out.send(Event(std::move(*frame)))) break;
  }
  co_await forever();
  co_return Result<void>{};
}

// The status tick. A tick that finds the queue full is skipped: the next one comes.
Task<Result<void>> ticker(Clock::duration every, EventSender out) {
  asio::steady_timer tick(co_await asio::this_coro::executor, every);
  for (;;) {
    co_await tick.async_wait(asio::use_awaitable);
    tick.expires_at(tick.expiry() + every);
    (void)out.try_send(Event(Tick{}));
  }
}

// Once the publish is accepted: the pipeline, whose end (however it ends) ends the attempt.
Task<Result<void>> pipeline(Leg& leg, FrameSender frames) {
  co_await leg.live_started.wait();
  auto live = std::move(*leg.live);
  leg.live.reset();
  (void)co_await process(leg.mode, std::move(live.subscription), std::move(live.headers),
                         std::move(frames), leg.ctx.ffmpeg);
  co_return fail(Code::pipe);
}

// From the first audio frame on: the level meter. Its end is not the attempt's; a meter
// that ended (its FFmpeg died) is started again with a later audio frame, each failure in
// a row doubling the pause first, so a meter that cannot run does not start FFmpeg in a loop.
Task<Result<void>> meter(Leg& leg) {
  const auto& limits = leg.ctx.limits;
  auto pause = limits.meter_retry;
  for (;;) {
    co_await leg.meter_started.wait();
    auto input = std::move(*leg.meter_output);
    leg.meter_output.reset();
    const auto began = Clock::now();
    (void)co_await decode_audio(std::move(input), leg.level, leg.ctx.ffmpeg, one_channel(leg.mode));
    leg.meter_running = false;
    leg.meter_input.reset();
    if (Clock::now() - began >= limits.meter_steady) pause = limits.meter_retry;
    leg.meter_retry_at = Clock::now() + pause;
    pause = std::min(pause * 2, limits.meter_retry_max);
  }
}

rtmp::amf0::Value metadata(std::uint8_t mode) {
  rtmp::amf0::EcmaArray props;
  props.properties.push_back({"videocodecid", 7});
  if (mode < 9) props.properties.push_back({"audiocodecid", 10});  // 9 and 10 carry no audio
  props.properties.push_back({"encoder", "Velvane"});
  return props;
}

Task<Result<void>> drive(Leg& leg, const std::string& key, const FrameBus& bus,
                         const SharedHeaders& headers, EventReceiver& events) {
  const auto& limits = leg.ctx.limits;
  auto& state = leg.ctx.state;

  bool live = false;
  bool video_seen = false;
  std::uint64_t bytes = 0;
  std::uint64_t lost = 0;
  std::uint64_t audio_at = 0;
  std::optional<Frame> pending_meter;
  auto last_video = Clock::now();
  auto window_start = Clock::now();

  for (;;) {
    // Everything the session has to say, in order.
    while (auto result = leg.session.next()) {
      if (auto* out = std::get_if<rtmp::Outbound>(&*result)) {
        bytes += out->packet.size();
        // A destination that stops reading is its server's fault, not a missing picture.
        auto written =
            co_await async::with_timeout<void>(limits.write, write_packet(leg.stream, out->packet), Code::stall);
        if (!written) co_return written;
      } else if (std::holds_alternative<rtmp::ConnectionAccepted>(*result)) {
        if (!leg.session.request_publishing(key, "live")) co_return fail(Code::rtmp);
      } else if (std::holds_alternative<rtmp::ConnectionRejected>(*result)) {
        co_return fail(Code::reject);
      } else if (std::holds_alternative<rtmp::PublishRejected>(*result)) {
        // A refused stream key: reported like any bad server or key.
        co_return fail(Code::rtmp);
      } else if (std::holds_alternative<rtmp::PublishAccepted>(*result) && !live) {
        state.set(keys::issue(leg.slot), nullptr);
        live = true;
        if (!leg.session.publish_metadata(metadata(leg.mode))) co_return fail(Code::rtmp);
        leg.live.emplace(start_live(bus, *headers));
        leg.live_started.notify();
      }
    }

    if (pending_meter) {
      audio_at = clock_ms();
      if (!leg.meter_running && Clock::now() >= leg.meter_retry_at) {
        auto [tx, rx] = make_meter_channel();
        leg.meter_input.emplace(std::move(tx));
        leg.meter_output.emplace(std::move(rx));
        leg.meter_running = true;
        leg.meter_started.notify();
      }
      // A full meter loses the frame; so does one that is pausing after a failure.
      if (leg.meter_input) (void)leg.meter_input->try_send(std::move(*pending_meter));
      pending_meter.reset();
    }
    // Checked at every event, the tick included, so a silent destination or a stalled
    // pipeline ends the attempt on time.
    if (Clock::now() - last_video > limits.no_video) co_return fail(Code::timeout);

    auto event = co_await events.recv();
    // The queue's senders live as long as this attempt: it cannot close under us.
    if (!event) co_return fail(Code::eof);

    if (std::holds_alternative<Tick>(*event)) {
      auto level = leg.level->load();
      state.with_lock([&](nlohmann::json& map) {
        auto& ports = map[std::string(keys::ports)];
        auto entry = ports.find(std::to_string(leg.slot));
        if (entry == ports.end() || !entry->is_object()) return;
        if (entry->value(keys::port::state, std::string()) != labels::live) return;
        (*entry)[std::string(keys::port::db)] = level.db;
        (*entry)[std::string(keys::port::level_at)] = level.at_ms;
        (*entry)[std::string(keys::port::audio_at)] = audio_at;
      });
      continue;
    }

    if (auto* chunk = std::get_if<Chunk>(&*event)) {
      if (!*chunk) {
        // The destination closed the connection: no error of ours.
        if ((*chunk).error() == Code::eof) co_return Result<void>{};
        co_return std::unexpected((*chunk).error());
      }
      if (!leg.session.feed(**chunk)) co_return fail(Code::rtmp);
      continue;
    }

    Frame& frame = std::get<Frame>(*event);
    if (frame.kind == kind_video) {
      if (frame.is_video_nalu()) {
        last_video = Clock::now();
        video_seen = true;
      }
      if (!leg.session.publish_video(frame.timestamp, frame.payload)) co_return fail(Code::rtmp);
    } else if (frame.kind == kind_audio) {
      if (!leg.session.publish_audio(frame.timestamp, frame.payload)) co_return fail(Code::rtmp);
      pending_meter = std::move(frame);
    } else {
      lost = frame.timestamp;
    }
    auto now = Clock::now();
    if (video_seen && now - window_start >= std::chrono::seconds(1)) {
      double elapsed = std::chrono::duration<double>(now - window_start).count();
      state.report(leg.slot, labels::live, kilobits_per_second(bytes, elapsed), lost);
      bytes = 0;
      window_start = now;
    }
  }
}

Task<Result<void>> forward(const LegContext& ctx, platforms::TlsStream& stream, unsigned slot,
                           const std::string& url, const std::string& key, std::uint8_t mode,
                           const FrameBus& bus, const SharedHeaders& headers) {
  auto ex = co_await asio::this_coro::executor;
  Leg leg(ctx, stream, slot, mode, ex);

  // Up over TLS but mute: the server is wrong, not the picture from OBS.
  auto leftover = co_await async::with_timeout<std::vector<std::byte>>(
      ctx.limits.handshake, handshake(stream, rtmp::Role::client), Code::stall);
  if (!leftover) co_return std::unexpected(leftover.error());

  auto parsed = platforms::parse(url);
  if (!parsed) co_return fail(Code::url);
  if (!leg.session.request_connection(parsed->app, url)) co_return fail(Code::rtmp);
  if (!leg.session.feed(*leftover)) co_return fail(Code::rtmp);

  auto [events_tx, events_rx] = async::make_bounded<Event>(kEventsQueued);
  auto [frames_tx, frames_rx] = make_frame_channel();
  auto ended = co_await (drive(leg, key, bus, headers, events_rx) || reader(leg, events_tx) ||
                         frames_in(std::move(frames_rx), events_tx) ||
                         ticker(ctx.limits.tick, events_tx) || pipeline(leg, std::move(frames_tx)) ||
                         meter(leg));
  co_return std::visit([](auto& r) -> Result<void> { return r; }, ended);
}

}  // namespace

Task<Result<void>> publish(const LegContext& leg, unsigned slot, std::uint8_t mode,
                           const FrameBus& bus, const SharedHeaders& headers) {
  auto record = co_await platforms::fetch(leg.vault, slot);
  if (!record) co_return std::unexpected(record.error());
  if (!platforms::parse(record->url)) co_return fail(Code::url);
  auto stream = co_await platforms::tls(leg.net, record->url);
  if (!stream) co_return std::unexpected(stream.error());
  co_return co_await forward(leg, *stream, slot, record->url, record->key, mode, bus, headers);
}

}  // namespace velvane::relay
