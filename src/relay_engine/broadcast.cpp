#include "relay_engine/broadcast.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <vector>

#include "common/async/parallel.hpp"
#include "common/async/park.hpp"
#include "common/async/timeout.hpp"
#include "common/clock.hpp"

namespace velvane::relay {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

class Broadcast {
 public:
  Broadcast(StatusMap& s, HoldConfig c, asio::any_io_executor ex)
      : state(s), config(std::move(c)), executor(ex), stop(ex), finished(ex), taken_over(ex), clip_ready(ex) {}

  StatusMap& state;
  const HoldConfig config;
  const asio::any_io_executor executor;
  FrameBus bus = make_frame_bus();
  SharedHeaders headers = std::make_shared<SequenceHeaders>();
  Timeline timeline;
  Timeline::Source next_source = 1;

  async::Notifier stop;        // ends the workers
  async::Notifier finished;    // the workers are gone
  async::Notifier taken_over;  // OBS's key frame replaced the hold picture
  bool ended = false;

  // OBS's stream as its last headers describe it.
  std::optional<VideoShape> video;
  std::optional<AudioShape> audio;

  // The hold picture, made once per shape.
  std::optional<HoldClip> clip;
  std::optional<StreamShape> failed;  // a shape FFmpeg could not make a clip of
  bool preparing = false;
  async::Notifier clip_ready;

  // The hold in progress, if any, and the source whose end began it.
  std::optional<Timeline::Source> hold_source;
  std::optional<Timeline::Source> left_source;
  std::uint64_t hold_since = 0;
  std::uint64_t hold_until = 0;
};

namespace {

// What the legs carry from one source's frame: the timeline decides, the header cache
// follows what was sent (so a leg that connects now starts from the current source's
// headers), and the fan-out sends it.
void push(Broadcast& b, Timeline::Source source, Frame frame) {
  const auto before = b.timeline.current();
  for (auto& out : b.timeline.offer(source, std::move(frame))) {
    b.headers->update(out);
    b.bus.send(std::move(out));
  }
  const auto now = b.timeline.current();
  // OBS back took over, from the hold picture or (the picture not made yet) from where OBS left.
  if (b.hold_source && now != before && now != b.hold_source) b.taken_over.notify();
}

std::optional<StreamShape> shape_of(const Broadcast& b) {
  if (!b.video || b.video->width == 0) return std::nullopt;
  StreamShape shape;
  shape.width = b.video->width;
  shape.height = b.video->height;
  if (b.video->fps) std::tie(shape.fps_num, shape.fps_den) = *b.video->fps;
  shape.audio = b.audio;
  return shape;
}

Task<void> prepare(std::shared_ptr<Broadcast> b, StreamShape shape) {
  auto clip = co_await prepare_hold(shape, b->config.ffmpeg);
  b->preparing = false;
  if (clip) {
    b->clip = std::move(*clip);
  } else {
    b->failed = shape;
  }
  b->clip_ready.notify();
}

void start_prepare(const std::shared_ptr<Broadcast>& b, const StreamShape& shape) {
  b->preparing = true;  // before the task runs: one FFmpeg per shape, however many key frames come
  asio::co_spawn(b->executor, prepare(b, shape), record_fault(b->state));
}

// The clip is made ahead, while OBS still publishes, so a drop finds it ready: at a key
// frame of OBS's, once a hold is possible (armed, a limit) and the shape is known or has
// changed. Making it takes FFmpeg well under a second, once per broadcast and shape.
void maybe_prepare(const std::shared_ptr<Broadcast>& b) {
  if (b->preparing || b->ended) return;
  auto shape = shape_of(*b);
  if (!shape || (b->clip && b->clip->shape == *shape) || b->failed == shape) return;
  start_prepare(b, *shape);
}

bool hold_allowed(const Broadcast& b) {
  return b.config.limit && b.config.limit() > std::chrono::milliseconds::zero() && b.state.armed();
}

Task<void> run_workers(Broadcast& b, StartWorker start_worker) {
  std::vector<Task<Result<void>>> ops;
  ops.reserve(kDestinations);
  for (unsigned slot = 0; slot < kDestinations; ++slot) {
    ops.push_back(async::settled(start_worker(slot, b.bus, b.headers)));
  }
  // A worker ends only when the broadcast's stop cancels it.
  (void)co_await async::run_all(std::move(ops));
  co_await async::park();
}

// The eight workers, from the first publish to the broadcast's end. They run on the media
// executor: a frame goes from the ingest's read to every leg's pipe without leaving it.
Task<void> run_broadcast(std::shared_ptr<Broadcast> b, StartWorker start_worker) {
  (void)co_await (run_workers(*b, std::move(start_worker)) || b->stop.wait());
  b->finished.notify();
}

// Stops the workers (and with them every leg) and waits until they are gone.
Task<void> end_broadcast(const std::shared_ptr<BroadcastSlot>& slot, const std::shared_ptr<Broadcast>& b) {
  if (b->ended) co_return;
  b->ended = true;
  if (slot->current == b) slot->current.reset();
  b->stop.notify();
  co_await b->finished.wait();
}

// The hold picture in real time: its headers, then its pictures and its silence, each at
// its own pace from one start, looping. The timeline places them after OBS's last frame.
Task<Result<void>> play(const std::shared_ptr<Broadcast>& owner, Timeline::Source source) {
  auto& b = *owner;
  const auto wanted = shape_of(b);
  if (!wanted) co_return fail(Code::input);
  // Not made yet (OBS left within its first key frames) or made for another shape.
  while (!b.clip || b.clip->shape != *wanted) {
    if (!b.preparing) {
      if (b.failed == wanted) co_return fail(Code::pipe);
      start_prepare(owner, *wanted);
    }
    co_await b.clip_ready.wait();
  }
  const HoldClip clip = *b.clip;
  const auto& shape = clip.shape;
  b.timeline.set_frame_rate(shape.fps_num, shape.fps_den);
  if (clip.audio_header) push(b, source, *clip.audio_header);
  push(b, source, clip.video_header);

  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = Clock::now();
  const bool sound = clip.silence.has_value();
  for (std::uint64_t v = 0, a = 0;;) {
    const auto tv = start + std::chrono::nanoseconds(v * 1'000'000'000ull * shape.fps_den / shape.fps_num);
    const auto ta = start + std::chrono::nanoseconds(a * 1024ull * 1'000'000'000ull /
                                                     (shape.audio ? shape.audio->rate : 48000));
    const bool picture = !sound || tv <= ta;
    timer.expires_at(picture ? tv : ta);
    co_await timer.async_wait(asio::use_awaitable);
    if (picture) {
      Frame f = clip.pictures[v % clip.pictures.size()];
      f.timestamp = clip.picture_time(v++);
      push(b, source, std::move(f));
    } else {
      Frame f = *clip.silence;
      f.timestamp = clip.audio_time(a++);
      push(b, source, std::move(f));
    }
  }
}

Task<Result<void>> until(std::uint64_t at_ms) {
  const auto now = clock_ms();
  co_await async::sleep_for(std::chrono::milliseconds(at_ms > now ? at_ms - now : 0));
  co_return Result<void>{};
}

bool all_off(const Modes& m) {
  for (auto v : m) {
    if (v != 0) return false;
  }
  return true;
}

// A stop publishes the all-off plan and then disarms; either says the hold is over.
Task<Result<void>> stopped(Broadcast& b) {
  if (!b.config.plan) {
    co_await async::park();
    co_return Result<void>{};
  }
  auto rx = b.config.plan->subscribe();
  for (;;) {
    if (!b.state.armed() || all_off(rx.read())) co_return Result<void>{};
    co_await rx.changed();
  }
}

// OBS, when we are connected to it, says its stream was stopped on purpose: not
// reconnecting, no output, in a report taken after the drop.
Task<Result<void>> obs_stopped(Broadcast& b, std::uint64_t since) {
  for (;;) {
    if (auto out = b.state.obs_output(); out && out->at >= since && !out->active && !out->reconnecting) {
      co_return Result<void>{};
    }
    co_await async::sleep_for(b.config.obs_check);
  }
}

// A wake-up left from an earlier hold is checked against the timeline, not trusted.
Task<Result<void>> taken(Broadcast& b) {
  for (;;) {
    co_await b.taken_over.wait();
    const auto now = b.timeline.current();
    if (now && now != b.hold_source && now != b.left_source) co_return Result<void>{};
  }
}

Task<void> hold(std::shared_ptr<BroadcastSlot> slot, std::shared_ptr<Broadcast> b) {
  const auto source = b->next_source++;
  b->left_source = b->timeline.current();
  b->hold_source = source;
  b->hold_since = clock_ms();
  b->hold_until = b->hold_since + static_cast<std::uint64_t>(b->config.limit().count());
  b->state.hold_started(b->hold_since, b->hold_until);
  b->timeline.begin(source);
  auto ended = co_await (taken(*b) || play(b, source) || until(b->hold_until) || stopped(*b) ||
                         obs_stopped(*b, b->hold_since));
  b->hold_source.reset();
  b->timeline.abandon(source);
  // OBS took over, or is back and takes over at its next key frame: the broadcast is its.
  if (ended.index() == 0 || b->ended) co_return;
  if (auto waiting = b->timeline.waiting(); waiting) co_return;
  co_await end_broadcast(slot, b);
  b->state.end_session();
}

}  // namespace

SourceHandle join(const std::shared_ptr<BroadcastSlot>& slot, StatusMap& state, const StartWorker& start_worker,
                  const HoldConfig& config, asio::any_io_executor media) {
  auto b = slot->current;
  const bool fresh = !b || b->ended;
  if (fresh) {
    b = std::make_shared<Broadcast>(state, config, media);
    slot->current = b;
  }
  const auto source = b->next_source++;
  b->timeline.begin(source);
  state.publish_started(clock_ms());
  if (fresh) asio::co_spawn(media, run_broadcast(b, start_worker), record_fault(state));
  return {b, source};
}

void offer(SourceHandle& handle, Frame frame) {
  auto& b = handle.broadcast;
  if (b->ended) return;
  bool key = frame.is_avc_keyframe();
  if (frame.kind == Kind::video && frame.is_sequence_header()) {
    if (auto shape = avc_shape(frame)) b->video = shape;
  } else if (frame.kind == Kind::audio && frame.is_sequence_header()) {
    b->audio = aac_shape(frame);
  }
  push(*b, handle.source, std::move(frame));
  if (key && b->timeline.current() == handle.source && hold_allowed(*b)) maybe_prepare(b);
}

Task<void> leave(std::shared_ptr<BroadcastSlot> slot, SourceHandle handle, StatusMap& state) {
  auto b = handle.broadcast;
  if (b->ended) {
    state.end_session();
    co_return;
  }
  if (b->timeline.waiting() == handle.source) {
    // Back and gone again before its first key frame.
    b->timeline.abandon(handle.source);
    if (b->hold_source) {
      state.hold_started(b->hold_since, b->hold_until);
      co_return;
    }
  }
  if (hold_allowed(*b) && state.any_live() && shape_of(*b)) {
    asio::co_spawn(b->executor, hold(slot, b), record_fault(state));
    co_return;
  }
  co_await end_broadcast(slot, b);
  state.end_session();
}

}  // namespace velvane::relay
