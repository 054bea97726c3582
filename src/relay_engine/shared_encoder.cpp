#include "relay_engine/shared_encoder.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <filesystem>
#include <list>
#include <optional>
#include <utility>
#include <variant>

#include "common/async/notifier.hpp"
#include "common/async/park.hpp"
#include "relay_engine/modes.hpp"

namespace velvane::relay {

namespace detail {

using Clock = std::chrono::steady_clock;

// What the encoder and one lease share besides the leg's queue.
struct Tap {
  bool cut = false;  // the leg fell `kLegBacklog` behind
};

struct Feed {
  async::BoundedSender<PipelineOutput> queue;
  std::shared_ptr<Tap> tap;
};

struct Encoder {
  Encoder(asio::any_io_executor ex, std::uint8_t m, SharedHeaders s, const LegContext& leg)
      : mode(m), session(std::move(s)), ffmpeg(leg.ffmpeg), limits(leg.limits), stop(ex),
        meter_started(std::move(ex)) {}

  const std::uint8_t mode;
  // The session's header cache: whose fan-out this encoder reads (held, so its address
  // cannot name another session while this encoder lives).
  const SharedHeaders session;
  const std::filesystem::path ffmpeg;
  const LegLimits limits;

  std::list<Feed> feeds;  // one per attached leg (a list: a sender cannot be moved onto another)
  std::size_t legs = 0;
  // Stopping or stopped: never handed out again.
  bool ended = false;
  async::Notifier stop;
  // What a leg attaching later needs: the output's sequence headers, the drop count, and
  // whether anything was produced at all.
  HeaderCopy headers;
  std::uint32_t dropped = 0;
  bool produced = false;

  // The one meter of the encoder's sound, run as a leg runs its own: started with an audio
  // frame whenever it is not running and its pause is over.
  std::shared_ptr<LevelPair> level = std::make_shared<LevelPair>();
  async::Notifier meter_started;
  bool meter_running = false;
  Clock::time_point meter_retry_at{};
  std::optional<MeterSender> meter_input;
  std::optional<MeterReceiver> meter_output;
};

}  // namespace detail

namespace {

using detail::Clock;
using detail::Encoder;
using namespace asio::experimental::awaitable_operators;

void hand_to_meter(Encoder& e, const Frame& frame) {
  if (!e.meter_running && Clock::now() >= e.meter_retry_at) {
    auto [tx, rx] = make_meter_channel();
    e.meter_input.emplace(std::move(tx));
    e.meter_output.emplace(std::move(rx));
    e.meter_running = true;
    e.meter_started.notify();
  }
  // A full meter loses the frame, never the legs.
  if (e.meter_input) (void)e.meter_input->try_send(frame);
}

Task<Code> meter(Encoder& e) {
  const auto& limits = e.limits;
  auto pause = limits.meter_retry;
  for (;;) {
    co_await e.meter_started.wait();
    auto input = std::move(*e.meter_output);
    e.meter_output.reset();
    const auto began = Clock::now();
    (void)co_await decode_audio(std::move(input), e.level, e.ffmpeg,
                                decode_mode(e.mode).value_or(DecodedMode{}).one_channel());
    e.meter_running = false;
    e.meter_input.reset();
    if (Clock::now() - began >= limits.meter_steady) pause = limits.meter_retry;
    e.meter_retry_at = Clock::now() + pause;
    pause = std::min(pause * 2, limits.meter_retry_max);
  }
}

// FFmpeg's output to every attached leg, noting what a later leg starts from.
Task<Code> distribute(Encoder& e, FrameReceiver& produced) {
  for (;;) {
    auto item = co_await produced.recv();
    if (!item) co_return Code::pipe;
    if (auto* frame = std::get_if<Frame>(&*item)) {
      if (frame->is_sequence_header()) {
        if (frame->kind == Kind::audio) e.headers.audio = *frame;
        if (frame->kind == Kind::video) e.headers.video = *frame;
      }
      if (frame->kind == Kind::audio) hand_to_meter(e, *frame);
    } else {
      e.dropped = std::get<Dropped>(*item).frames;
    }
    e.produced = true;
    // Never waits for a leg: a full queue cuts that leg off, a closed one (the leg let go)
    // is dropped.
    for (auto it = e.feeds.begin(); it != e.feeds.end();) {
      auto sent = it->queue.try_send(*item);
      if (sent == async::TrySend::sent) {
        ++it;
        continue;
      }
      if (sent == async::TrySend::full) it->tap->cut = true;
      it = e.feeds.erase(it);
    }
  }
}

Task<Code> stopped(Encoder& e) {
  co_await e.stop.wait();
  co_return Code::pipe;
}

Task<Code> encode(Encoder& e, LiveStart live, FrameSender produced) {
  co_return co_await process(e.mode, std::move(live.subscription), std::move(live.headers), std::move(produced),
                             e.ffmpeg);
}

// However the encoder ends (FFmpeg gone, the last leg gone, an exception), it is never
// handed out again and every leg on it sees the end.
struct EndOnExit {
  Encoder& e;
  ~EndOnExit() {
    e.ended = true;
    e.feeds.clear();  // every leg's queue closes: each leg ends once it took what is queued
  }
};

Task<void> run(std::shared_ptr<Encoder> e, LiveStart live) {
  EndOnExit end{*e};
  auto [tx, rx] = make_frame_channel();
  (void)co_await (encode(*e, std::move(live), std::move(tx)) || distribute(*e, rx) || stopped(*e) || meter(*e));
}

}  // namespace

bool shares_encoder(std::uint8_t mode) noexcept { return decode_mode(mode).has_value(); }

namespace {
// A leg's queue: the encoder keeps the sending end (when it still runs), the lease the other.
async::BoundedReceiver<PipelineOutput> feed(detail::Encoder& e, const std::shared_ptr<detail::Tap>& tap) {
  auto [tx, rx] = async::make_bounded<PipelineOutput>(kLegBacklog);
  if (!e.ended) e.feeds.push_back({std::move(tx), tap});
  return std::move(rx);
}
}  // namespace

EncoderLease::EncoderLease(std::shared_ptr<detail::Encoder> encoder, bool fresh)
    : encoder_(std::move(encoder)), tap_(std::make_shared<detail::Tap>()), output_(feed(*encoder_, tap_)),
      fresh_(fresh), headers_(fresh ? HeaderCopy{} : encoder_->headers),
      dropped_(fresh ? 0 : encoder_->dropped) {
  ++encoder_->legs;
}

EncoderLease::EncoderLease(EncoderLease&& other) noexcept
    : encoder_(std::move(other.encoder_)), tap_(std::move(other.tap_)), output_(std::move(other.output_)),
      fresh_(other.fresh_),
      headers_(std::move(other.headers_)), dropped_(other.dropped_) {}

EncoderLease::~EncoderLease() {
  if (!encoder_) return;
  if (--encoder_->legs == 0) {
    // Ended at once, not when its task next runs: a leg that attaches right after this
    // gets an encoder of its own rather than one on its way out.
    encoder_->ended = true;
    encoder_->stop.notify();
  }
}

std::shared_ptr<LevelPair> EncoderLease::level() const { return encoder_->level; }

Task<Code> EncoderLease::follow(FrameSender output) {
  StartGate gate;
  // A leg joining late starts as a new pipeline's output would: the headers, then the next
  // key frame, all timed from that key frame.
  for (auto* header : {&headers_.audio, &headers_.video}) {
    if (!*header) continue;
    PipelineOutput item(std::move(**header));
    header->reset();
    std::get<Frame>(item).timestamp = 0;
    if (!co_await output.send(std::move(item))) co_return Code::pipe;
  }
  for (;;) {
    // Cut off (it fell too far behind, as a lagging subscriber does) or the encoder ended:
    // this leg's attempt ends. A cut leg ends at once, not after what was queued for it.
    if (tap_->cut) co_return Code::pipe;
    auto next = co_await output_.recv();
    if (!next || tap_->cut) co_return Code::pipe;
    PipelineOutput item(std::move(*next));
    if (auto* frame = std::get_if<Frame>(&item)) {
      if (!fresh_) {
        auto t = gate.admit(*frame);
        if (!t) continue;
        frame->timestamp = *t;
      }
    } else {
      auto& dropped = std::get<Dropped>(item);
      dropped.frames = dropped.frames >= dropped_ ? dropped.frames - dropped_ : 0;
    }
    if (!co_await output.send(std::move(item))) co_return Code::pipe;
  }
}

EncoderLease SharedEncoders::attach(asio::any_io_executor executor, std::uint8_t mode, const FrameBus& bus,
                                    const SharedHeaders& headers, const LegContext& leg) {
  std::erase_if(encoders_, [](const std::weak_ptr<Encoder>& w) {
    auto e = w.lock();
    return !e || e->ended;
  });
  for (const auto& w : encoders_) {
    auto e = w.lock();
    if (e->mode == mode && e->session == headers) return EncoderLease(e, !e->produced);
  }
  auto e = std::make_shared<Encoder>(executor, mode, headers, leg);
  encoders_.push_back(e);
  // The lease subscribes before the encoder can produce anything: the first leg misses
  // nothing.
  EncoderLease lease(e, true);
  asio::co_spawn(executor, run(e, start_live(bus, *headers)), record_fault(leg.state));
  return lease;
}

std::size_t SharedEncoders::running() const {
  return static_cast<std::size_t>(std::count_if(encoders_.begin(), encoders_.end(), [](const auto& w) {
    auto e = w.lock();
    return e && !e->ended;
  }));
}

}  // namespace velvane::relay
