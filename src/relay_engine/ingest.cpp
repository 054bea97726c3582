#include "relay_engine/ingest.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "common/async/mutex.hpp"
#include "common/async/notifier.hpp"
#include "common/async/park.hpp"
#include "common/async/timeout.hpp"
#include "common/clock.hpp"
#include "common/rate.hpp"
#include "status/keys.hpp"
#include "relay_engine/modes.hpp"
#include "net/rtmp_io.hpp"
#include "rtmp/server_session.hpp"

namespace velvane::relay {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Input statistics over windows of at least one second.
struct Stats {
  Clock::time_point start = Clock::now();
  std::uint64_t bytes = 0;
  std::uint64_t video = 0;

  void restart() { *this = Stats{}; }
};

// How far a connection that has not published has come; when the places are full, the
// least advanced (and of those the oldest) is dropped to make room for a new one. An encoder
// sends its handshake as soon as it connects, so it leaves the bottom level at once.
enum class Progress : int { nothing, bytes, handshake, connected };

// A connection's place among the unpublished ones.
struct Place {
  explicit Place(const asio::any_io_executor& ex) : dropped(ex) {}
  std::atomic<int> progress{static_cast<int>(Progress::nothing)};
  async::Notifier dropped;  // told when the place is taken for a newer connection
};

// What the accept loop and every connection it started share. Connections run on the
// media executor and may outlive the loop, so they hold it by `shared_ptr`.
struct Listener {
  Listener(StatusMap& st, std::string k, StartWorker sw, asio::any_io_executor m, IngestConfig c)
      : state(st), key(std::move(k)), start_worker(std::move(sw)), media(std::move(m)),
        config(std::move(c)) {}

  StatusMap& state;
  const std::string key;
  const StartWorker start_worker;
  const asio::any_io_executor media;
  const IngestConfig config;
  // One publishing session at a time: held from the accepted publish to the end of the
  // session's end-of-session rule.
  async::AsyncMutex publisher;
  // The broadcast that outlives its sessions while it holds (media thread only).
  const std::shared_ptr<BroadcastSlot> broadcasts = std::make_shared<BroadcastSlot>();
  // Connections accepted that have not yet asked to publish with the key, oldest first.
  // Never more than `config.unpublished`: a new connection takes the place of the least
  // advanced, so queued sockets cannot age ahead of the encoder.
  std::mutex places_mutex;
  std::list<std::shared_ptr<Place>> places;

  std::shared_ptr<Place> admit(const asio::any_io_executor& ex, bool has_bytes) {
    auto place = std::make_shared<Place>(ex);
    if (has_bytes) place->progress = static_cast<int>(Progress::bytes);
    std::lock_guard lock(places_mutex);
    if (!places.empty() && places.size() >= config.unpublished) {
      auto victim = places.begin();
      for (auto it = places.begin(); it != places.end(); ++it) {
        if ((*it)->progress.load() < (*victim)->progress.load()) victim = it;
      }
      (*victim)->dropped.notify();
      places.erase(victim);
    }
    places.push_back(place);
    return place;
  }
  void release(const std::shared_ptr<Place>& place) {
    std::lock_guard lock(places_mutex);
    places.remove(place);
  }
};

// A connection's hold on its place, given back once it claims the publish or ends.
class UnpublishedPlace {
 public:
  UnpublishedPlace(Listener& l, std::shared_ptr<Place> p) : listener_(&l), place_(std::move(p)) {}
  UnpublishedPlace(const UnpublishedPlace&) = delete;
  UnpublishedPlace& operator=(const UnpublishedPlace&) = delete;
  ~UnpublishedPlace() { give_back(); }
  void advance(Progress p) {
    auto& level = place_->progress;
    level.store(std::max(level.load(), static_cast<int>(p)));
  }
  [[nodiscard]] async::Notifier& dropped() { return place_->dropped; }
  void give_back() {
    if (!listener_) return;
    listener_->release(place_);
    listener_ = nullptr;
  }

 private:
  Listener* listener_;
  std::shared_ptr<Place> place_;
};

struct SessionState {
  SessionState(Listener& l, UnpublishedPlace& p, std::optional<async::AsyncMutex::Guard>& g,
               std::optional<SourceHandle>& src, asio::any_io_executor ex)
      : key(l.key), state(l.state), config(l.config), listener(l), place(p), publisher(g), source(src),
        claimed(std::move(ex)) {}

  const std::string& key;
  StatusMap& state;
  const IngestConfig& config;
  Listener& listener;
  UnpublishedPlace& place;
  std::optional<async::AsyncMutex::Guard>& publisher;  // owned by the connection
  std::optional<SourceHandle>& source;                 // owned by the connection
  async::Notifier claimed;  // the client asked to publish with the local key
  bool publishing = false;
  Stats stats;
};

void on_frame(SessionState& s, Frame frame) {
  s.stats.bytes += frame.size();
  if (frame.is_video_nalu()) ++s.stats.video;
  auto now = Clock::now();
  double elapsed = std::chrono::duration<double>(now - s.stats.start).count();
  if (elapsed >= 1.0) {
    auto bytes = s.stats.bytes;
    auto video = s.stats.video;
    s.state.input_window(video > 0 ? std::optional<std::uint64_t>(clock_ms()) : std::nullopt,
                         std::round(kilobits(bytes, elapsed)),
                         std::round(static_cast<double>(video) / elapsed));
    s.stats.restart();
  }
  offer(*s.source, std::move(frame));
}

void on_publish_accepted(SessionState& s, asio::any_io_executor media) {
  s.publishing = true;
  s.stats.restart();
  // The broadcast's workers start here (or, OBS back during a hold, go on).
  s.source = join(s.listener.broadcasts, s.state, s.listener.start_worker, s.config.hold, std::move(media));
}

// Runs the session's results and reads until the connection ends. Returns when the
// session must end, with the reason (for tests; nobody reports it).
Task<Result<void>> serve(tcp::socket& socket, rtmp::ServerSession& session, SessionState& s) {
  std::vector<std::byte> buf(s.config.read_size);
  for (;;) {
    while (auto result = session.next()) {
      if (auto* out = std::get_if<rtmp::Outbound>(&*result)) {
        if (auto w = co_await net::write_packet(socket, out->packet); !w) co_return w;
      } else if (auto* c = std::get_if<rtmp::ConnectionRequested>(&*result)) {
        // Any other application is left unanswered; the read limit ends it.
        if (c->app == "live" && session.accept_connection(c->request)) s.place.advance(Progress::connected);
      } else if (auto* r = std::get_if<rtmp::ReleaseStreamRequested>(&*result)) {
        (void)session.accept_release_stream(r->request);
      } else if (auto* p = std::get_if<rtmp::PublishRequested>(&*result)) {
        if (p->stream_key != s.key || p->app != "live" || s.publishing) co_return fail(Code::reject);
        // The client knows the key: no more limit on its waiting, since it may have to wait
        // (unanswered) for another publishing session to end, and no newer connection takes
        // its place meanwhile.
        s.claimed.notify();
        s.place.give_back();
        if (!s.publisher) s.publisher.emplace(co_await s.listener.publisher.lock());
        if (!session.accept_publish(p->request)) co_return fail(Code::rtmp);
        on_publish_accepted(s, co_await asio::this_coro::executor);
      } else if (std::holds_alternative<rtmp::PublishFinished>(*result)) {
        co_return Result<void>{};
      } else if (auto* a = std::get_if<rtmp::AudioData>(&*result)) {
        if (s.publishing) on_frame(s, Frame{std::move(a->payload), a->timestamp, Kind::audio});
      } else if (auto* v = std::get_if<rtmp::VideoData>(&*result)) {
        if (s.publishing) on_frame(s, Frame{std::move(v->payload), v->timestamp, Kind::video});
      }
    }
    auto read = co_await async::with_timeout<std::size_t>(
        s.config.read_limit, net::read_some(socket, buf));
    if (!read) co_return fail(read.error());
    if (!session.feed(std::span<const std::byte>(buf.data(), *read))) co_return fail(Code::rtmp);
  }
}

// Ends the session when the client has not asked to publish with the local key by
// `deadline`: otherwise a client that never publishes could hold its place forever.
Task<Result<void>> publish_deadline(SessionState& s, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto first = co_await (timer.async_wait(use_tuple) || s.claimed.wait());
  if (first.index() == 0) co_return fail(Code::timeout);
  co_await async::park();
  co_return Result<void>{};
}

// Waits for the client's first bytes.
Task<Result<void>> readable(tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
  if (ec) co_return fail(net::io_code(ec));
  co_return Result<void>{};
}

// Ends the connection once its place was taken for a newer one.
Task<Result<void>> until_dropped(UnpublishedPlace& place) {
  co_await place.dropped().wait();
  co_return fail(Code::timeout);
}

// Serves one accepted connection to its end (the error is for tests; nobody reports it).
Task<Result<void>> receive(tcp::socket& socket, Listener& listener, UnpublishedPlace& place,
                           std::optional<async::AsyncMutex::Guard>& publisher,
                           std::optional<SourceHandle>& source) {
  const auto& config = listener.config;
  const auto accepted = Clock::now();
  const auto deadline = accepted + config.publish_limit;
  // An encoder speaks as soon as it connects; a connection that stays silent is let go
  // before the handshake's whole limit.
  if (auto first = co_await async::with_timeout(std::min(config.first_bytes_limit, config.handshake_limit),
                                                readable(socket));
      !first) {
    co_return first;
  }
  place.advance(Progress::bytes);
  const auto handshake_left = config.handshake_limit - (Clock::now() - accepted);
  auto leftover = co_await async::with_timeout<std::vector<std::byte>>(
      std::max(handshake_left, Clock::duration::zero()), net::handshake(socket, rtmp::Role::server));
  if (!leftover) co_return fail(leftover.error());
  place.advance(Progress::handshake);

  rtmp::ServerSession session;
  if (!session.feed(*leftover)) co_return fail(Code::rtmp);
  SessionState s(listener, place, publisher, source, co_await asio::this_coro::executor);
  auto ended = co_await (serve(socket, session, s) || publish_deadline(s, deadline));
  co_return std::visit([](auto& r) { return r; }, ended);
}

Task<void> connection(std::shared_ptr<Listener> listener, std::shared_ptr<Place> place_of,
                      tcp::socket socket) {
  UnpublishedPlace place(*listener, std::move(place_of));
  std::optional<async::AsyncMutex::Guard> publisher;
  std::optional<SourceHandle> source;
  // A connection that has claimed the publish has given its place back: nothing drops it.
  (void)co_await (receive(socket, *listener, place, publisher, source) || until_dropped(place));
  boost::system::error_code ignored;
  socket.close(ignored);
  // Only a session that held the publisher's place touches the input's status, and it
  // does so before the next one may take that place: its broadcast holds, or ends (its
  // workers, and with them every leg, gone) with the end-of-session rule.
  if (source) {
    co_await leave(listener->broadcasts, std::move(*source), listener->state);
  } else if (publisher) {
    end_of_session(listener->state);
  }
}

}  // namespace

bool accept_error_passes(const boost::system::error_code& ec) noexcept {
  namespace error = asio::error;
  // Compared as codes, not through conditions (a condition compare takes a virtual call
  // into the category that UBSan's vptr check refuses for Boost's constexpr categories).
  for (const boost::system::error_code passing :
       {make_error_code(error::no_descriptors), make_error_code(error::no_buffer_space),
        make_error_code(error::no_memory), make_error_code(error::connection_aborted),
        make_error_code(error::interrupted), make_error_code(error::would_block),
        make_error_code(error::try_again)}) {
    if (ec == passing) return true;
  }
  // Too many files open in the system; a protocol error of a connection in the backlog.
  return ec.category() == boost::system::system_category() && (ec.value() == ENFILE || ec.value() == EPROTO);
}

// One step under the status's lock: a stop between reading "armed" and writing
// "signalLost" would otherwise leave the signal lost on a disarmed relay.
void end_of_session(StatusMap& state) { state.end_session(); }

Task<void> listen(StatusMap& state, std::string key, StartWorker start_worker,
                  asio::any_io_executor media, IngestConfig config) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(config.host, std::to_string(config.port), use_tuple);
  std::optional<tcp::acceptor> acceptor;
  if (!rec) {
    for (const auto& entry : endpoints) {
      tcp::acceptor a(ex);
      boost::system::error_code ec;
      a.open(entry.endpoint().protocol(), ec);
      if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) a.bind(entry.endpoint(), ec);
      if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) {
        acceptor.emplace(std::move(a));
        break;
      }
    }
  }
  if (!acceptor) {
    state.set_fault(word(Code::port_1935));
    co_return;
  }
  state.listening();
  if (config.on_listening) config.on_listening(acceptor->local_endpoint().port());

  auto listener = std::make_shared<Listener>(state, std::move(key), std::move(start_worker), media,
                                             std::move(config));
  const auto& cfg = listener->config;
  auto pause = cfg.accept_pause;
  // Accepts whatever comes: the backlog never holds the encoder behind a crowd.
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(listener->media, use_tuple);
    if (ec) {
      if (cfg.on_accept_error) cfg.on_accept_error(ec);
      if (!accept_error_passes(ec)) {
        // The listener is broken: say so rather than show a server nobody answers on.
        state.listener_broken(word(Code::port_1935));
        co_return;
      }
      // The connection stays in the backlog; take it once descriptors or memory are back.
      asio::steady_timer timer(ex, pause);
      co_await timer.async_wait(use_tuple);
      pause = std::min(pause * 2, cfg.accept_pause_max);
      continue;
    }
    pause = cfg.accept_pause;
    boost::system::error_code ignored;
    auto place = listener->admit(socket.get_executor(), socket.available(ignored) > 0);
    // Named first: the socket is moved into the coroutine in the same call.
    auto media = socket.get_executor();
    asio::co_spawn(media, connection(listener, std::move(place), std::move(socket)), record_fault(state));
  }
}

}  // namespace velvane::relay
