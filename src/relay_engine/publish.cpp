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
#include "common/async/park.hpp"
#include "common/async/timeout.hpp"
#include "common/clock.hpp"
#include "common/rate.hpp"
#include "status/keys.hpp"
#include "status/labels.hpp"
#include "platforms/catalogue.hpp"
#include "platforms/tls.hpp"
#include "platforms/url.hpp"
#include "relay_engine/meter.hpp"
#include "relay_engine/modes.hpp"
#include "relay_engine/pipeline.hpp"
#include "net/rtmp_io.hpp"
#include "relay_engine/shared_encoder.hpp"
#include "rtmp/client_session.hpp"

namespace velvane::relay {

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Chunk = Result<std::vector<std::byte>>;  // bytes from the destination, or how it ended

constexpr std::size_t kReadSize = 8192;
// Few: what waits here adds to the destination frame channel's own depth.
constexpr std::size_t kEventsQueued = 8;

// Everything one attempt's branches share. Lives in `forward`'s frame.
struct Leg {
  Leg(const LegContext& c, net::TlsStream& s, unsigned sl, std::uint8_t m, asio::any_io_executor ex)
      : ctx(c), stream(s), slot(sl), mode(m), shared(c.encoders && shares_encoder(m)), executor(ex),
        live_started(ex), meter_started(ex) {}

  const LegContext& ctx;
  net::TlsStream& stream;
  const unsigned slot;
  const std::uint8_t mode;
  // On an encoder shared with the session's other legs of this mode, whose meter is the
  // encoder's too; otherwise a pipeline and a meter of its own.
  const bool shared;
  const asio::any_io_executor executor;
  rtmp::ClientSession session{rtmp::ClientConfig{}};

  // When the write in progress began: the ticker ends a write the destination does not
  // take within its limit (one watch for the attempt, not a timer per write).
  std::optional<Clock::time_point> writing_since;

  async::Notifier live_started;    // the pipeline starts on it
  std::optional<LiveStart> live;   // the subscription and header copies it takes
  std::optional<EncoderLease> lease;  // or, when shared, its place on the encoder

  // The level meter: started by `drive` with an audio frame whenever it is not running
  // and its pause is over; one run per channel, which `meter` takes and drops.
  async::Notifier meter_started;
  bool meter_running = false;
  Clock::time_point meter_retry_at{};
  std::optional<MeterSender> meter_input;
  std::optional<MeterReceiver> meter_output;
  std::shared_ptr<LevelPair> level = std::make_shared<LevelPair>();
};

// What `drive` reacts to, in the order it happened. Every source feeds this one queue and
// `drive` takes from it alone: a receive that loses a select (`||`) can complete anyway
// and its value is then thrown away, which would silently drop a picture or the
// destination's bytes.
struct Tick {};
using Event = std::variant<Chunk, Frame, Dropped, Tick>;
using EventSender = async::BoundedSender<Event>;
using EventReceiver = async::BoundedReceiver<Event>;

// The one reader of the TLS stream: a cancelled TLS read leaves the stream unusable, so no
// read ever sits in a select; what arrives (and how the stream ended) is queued instead.
Task<Result<void>> reader(Leg& leg, EventSender out) {
  std::vector<std::byte> buf(kReadSize);
  for (;;) {
    auto n = co_await leg.stream.read_some(buf);
    if (!n) {
      (void)co_await out.send(Event(Chunk(fail(n.error()))));
      break;
    }
    if (!co_await out.send(Event(Chunk(std::vector<std::byte>(buf.begin(), buf.begin() + *n))))) break;
  }
  co_await async::park();
  co_return Result<void>{};
}

// The pipeline's frames, queued for `drive` in order; waiting for room keeps the
// back-pressure on the pipeline. A closed frame channel is simply not read any more.
Task<Result<void>> frames_in(FrameReceiver frames, EventSender out) {
  for (;;) {
    auto output = co_await frames.recv();
    if (!output) break;
    auto event = std::visit([](auto& o) { return Event(std::move(o)); }, *output);
    if (!co_await out.send(std::move(event))) break;
  }
  co_await async::park();
  co_return Result<void>{};
}

// The status tick. A tick that finds the queue full is skipped: the next one comes.
// It also ends the attempt when a write has waited past its limit: a destination that
// stops reading is its server's fault, not a missing picture.
Task<Result<void>> ticker(Leg& leg, EventSender out) {
  const auto every = leg.ctx.limits.tick;
  asio::steady_timer tick(co_await asio::this_coro::executor, every);
  for (;;) {
    co_await tick.async_wait(asio::use_awaitable);
    tick.expires_at(tick.expiry() + every);
    if (leg.writing_since && Clock::now() - *leg.writing_since >= leg.ctx.limits.write) co_return fail(Code::stall);
    (void)out.try_send(Event(Tick{}));
  }
}

// Once the publish is accepted: the pipeline, whose end (however it ends) ends the attempt.
Task<Result<void>> pipeline(Leg& leg, FrameSender frames) {
  co_await leg.live_started.wait();
  if (leg.lease) {
    (void)co_await leg.lease->follow(std::move(frames));
    co_return fail(Code::pipe);
  }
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
  // A shared encoder meters its sound once for all its legs.
  if (leg.shared) co_await async::park();
  const auto& limits = leg.ctx.limits;
  auto pause = limits.meter_retry;
  for (;;) {
    co_await leg.meter_started.wait();
    auto input = std::move(*leg.meter_output);
    leg.meter_output.reset();
    const auto began = Clock::now();
    (void)co_await decode_audio(std::move(input), leg.level, leg.ctx.ffmpeg, decode_mode(leg.mode).value_or(DecodedMode{}).one_channel());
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
  if (decode_mode(mode).value_or(DecodedMode{}).has_audio()) props.properties.push_back({"audiocodecid", 10});
  props.properties.push_back({"encoder", "Velvane"});
  return props;
}

// What `drive` keeps between events.
struct Drive {
  Drive(Leg& l, const std::string& k, const FrameBus& b, const SharedHeaders& h)
      : leg(l), key(k), bus(b), headers(h) {}

  Leg& leg;
  const std::string& key;
  const FrameBus& bus;
  const SharedHeaders& headers;
  bool live = false;
  bool video_seen = false;
  std::uint64_t bytes = 0;  // written in the current rate window
  std::uint64_t lost = 0;   // FFmpeg's drop count, as last reported
  std::uint64_t audio_at = 0;
  std::optional<Frame> pending_meter;  // the last audio frame, for the level meter
  Clock::time_point last_video = Clock::now();
  Clock::time_point window_start = Clock::now();
};

// Everything the session has to say, in order.
Task<Result<void>> on_session_results(Drive& d) {
  auto& leg = d.leg;
  while (auto result = leg.session.next()) {
    if (auto* out = std::get_if<rtmp::Outbound>(&*result)) {
      d.bytes += out->packet.size();
      leg.writing_since = Clock::now();
      auto written = co_await net::write_packet(leg.stream, out->packet);
      leg.writing_since.reset();
      if (!written) co_return written;
      leg.session.recycle(std::move(out->packet));
    } else if (std::holds_alternative<rtmp::ConnectionAccepted>(*result)) {
      if (!leg.session.request_publishing(d.key, "live")) co_return fail(Code::rtmp);
    } else if (std::holds_alternative<rtmp::ConnectionRejected>(*result)) {
      co_return fail(Code::reject);
    } else if (std::holds_alternative<rtmp::PublishRejected>(*result)) {
      // A refused stream key: reported like any bad server or key.
      co_return fail(Code::rtmp);
    } else if (std::holds_alternative<rtmp::PublishAccepted>(*result) && !d.live) {
      leg.ctx.state.report_issue(leg.slot, std::nullopt);
      d.live = true;
      if (!leg.session.publish_metadata(metadata(leg.mode))) co_return fail(Code::rtmp);
      if (leg.shared) {
        leg.lease.emplace(leg.ctx.encoders->attach(leg.executor, leg.mode, d.bus, d.headers, leg.ctx));
        leg.level = leg.lease->level();
      } else {
        leg.live.emplace(start_live(d.bus, *d.headers));
      }
      leg.live_started.notify();
    }
  }
  co_return Result<void>{};
}

// The last audio frame to the level meter, starting the meter when it is not running
// and its pause is over. A full meter loses the frame; so does one that is pausing.
void hand_to_meter(Drive& d) {
  if (!d.pending_meter) return;
  auto& leg = d.leg;
  d.audio_at = clock_ms();
  if (leg.shared) {
    d.pending_meter.reset();
    return;
  }
  if (!leg.meter_running && Clock::now() >= leg.meter_retry_at) {
    auto [tx, rx] = make_meter_channel();
    leg.meter_input.emplace(std::move(tx));
    leg.meter_output.emplace(std::move(rx));
    leg.meter_running = true;
    leg.meter_started.notify();
  }
  if (leg.meter_input) (void)leg.meter_input->try_send(std::move(*d.pending_meter));
  d.pending_meter.reset();
}

void on_tick(Drive& d) {
  auto level = d.leg.level->load();
  d.leg.ctx.state.report_level(d.leg.slot, PortLevel{level.db, level.at_ms, d.audio_at});
}

// Bytes from the destination; nothing when the attempt goes on, else how it ends.
std::optional<Result<void>> on_chunk(Drive& d, Chunk& chunk) {
  if (!chunk) {
    // The destination closed the connection: no error of ours.
    if (chunk.error() == Code::eof) return Result<void>{};
    return fail(chunk.error());
  }
  if (!d.leg.session.feed(*chunk)) return fail(Code::rtmp);
  return std::nullopt;
}

Result<void> on_frame(Drive& d, Frame& frame) {
  auto& session = d.leg.session;
  if (frame.kind == Kind::video) {
    if (frame.is_video_nalu()) {
      d.last_video = Clock::now();
      d.video_seen = true;
    }
    if (!session.publish_video(frame.timestamp, frame.payload)) return fail(Code::rtmp);
  } else if (frame.kind == Kind::audio) {
    if (!session.publish_audio(frame.timestamp, frame.payload)) return fail(Code::rtmp);
    d.pending_meter = std::move(frame);
  }
  return {};
}

// Once a second after the first picture: the rate written and the drop count.
void report_window(Drive& d) {
  auto now = Clock::now();
  if (!d.video_seen || now - d.window_start < std::chrono::seconds(1)) return;
  double elapsed = std::chrono::duration<double>(now - d.window_start).count();
  d.leg.ctx.state.report(d.leg.slot, PortState::live, kilobit_rate(d.bytes, elapsed), d.lost);
  d.bytes = 0;
  d.window_start = now;
}

Task<Result<void>> drive(Leg& leg, const std::string& key, const FrameBus& bus,
                         const SharedHeaders& headers, EventReceiver& events) {
  Drive d(leg, key, bus, headers);
  for (;;) {
    if (auto results = co_await on_session_results(d); !results) co_return results;
    hand_to_meter(d);
    // Checked at every event, the tick included, so a silent destination or a stalled
    // pipeline ends the attempt on time.
    if (Clock::now() - d.last_video > leg.ctx.limits.no_video) co_return fail(Code::timeout);

    auto event = co_await events.recv();
    // The queue's senders live as long as this attempt: it cannot close under us.
    if (!event) co_return fail(Code::eof);
    if (std::holds_alternative<Tick>(*event)) {
      on_tick(d);
    } else if (auto* chunk = std::get_if<Chunk>(&*event)) {
      if (auto ended = on_chunk(d, *chunk)) co_return *ended;
    } else if (auto* dropped = std::get_if<Dropped>(&*event)) {
      d.lost = dropped->frames;
      report_window(d);
    } else {
      if (auto fed = on_frame(d, std::get<Frame>(*event)); !fed) co_return fed;
      report_window(d);
    }
  }
}

Task<Result<void>> forward(const LegContext& ctx, net::TlsStream& stream, unsigned slot,
                           const std::string& url, const platforms::RtmpsUrl& parsed, const std::string& key,
                           std::uint8_t mode, const FrameBus& bus, const SharedHeaders& headers) {
  auto ex = co_await asio::this_coro::executor;
  Leg leg(ctx, stream, slot, mode, ex);

  // Up over TLS but mute: the server is wrong, not the picture from OBS.
  auto leftover = co_await async::with_timeout<std::vector<std::byte>>(
      ctx.limits.handshake, net::handshake(stream, rtmp::Role::client), Code::stall);
  if (!leftover) co_return fail(leftover.error());

  if (!leg.session.request_connection(parsed.app, url)) co_return fail(Code::rtmp);
  if (!leg.session.feed(*leftover)) co_return fail(Code::rtmp);

  auto [events_tx, events_rx] = async::make_bounded<Event>(kEventsQueued);
  auto [frames_tx, frames_rx] = make_frame_channel();
  auto ended = co_await (drive(leg, key, bus, headers, events_rx) || reader(leg, events_tx) ||
                         frames_in(std::move(frames_rx), events_tx) ||
                         ticker(leg, events_tx) || pipeline(leg, std::move(frames_tx)) ||
                         meter(leg));
  co_return std::visit([](auto& r) -> Result<void> { return r; }, ended);
}

}  // namespace

Task<Result<void>> publish(const LegContext& leg, unsigned slot, std::uint8_t mode,
                           const FrameBus& bus, const SharedHeaders& headers) {
  auto record = co_await platforms::fetch(leg.vault, slot);
  if (!record) co_return fail(record.error());
  // The server test parses the address once for the whole attempt.
  auto server = co_await platforms::tls(leg.net, record->url);
  if (!server) co_return fail(server.error());
  co_return co_await forward(leg, server->stream, slot, record->url, server->url, record->key, mode, bus,
                             headers);
}

}  // namespace velvane::relay
