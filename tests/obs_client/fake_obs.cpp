/*
 * Plays the server end of OBS's WebSocket protocol for the client's tests. The constructor opens
 * the listening socket and starts a thread on io_; accept_loop gives each connection a FakePeer
 * and runs the script on it, which can call open() and then serve(). Both go through send() and
 * receive(), which files each text message with the owning FakeObs. Other threads read that log
 * and the connection count, so both are changed under mutex_ and announced through changed_.
 */
#include "obs_client/fake_obs.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>

#include "obs_client/envelope.hpp"

namespace velvane::testing {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// requestId repeats the type because request_message uses the type as the id; a caller whose ids
// differ must overwrite the field.
json response(const std::string& type, std::optional<json> data, bool ok) {
  json d = {{"requestType", type}, {"requestId", type},
            {"requestStatus", ok ? json{{"result", true}, {"code", 100}} : json{{"result", false}, {"code", 600}}}};
  if (data) d["responseData"] = std::move(*data);
  return json{{"op", 7}, {"d", std::move(d)}};
}

json event(const std::string& type, json data) {
  return json{{"op", 5}, {"d", {{"eventType", type}, {"eventIntent", 64}, {"eventData", std::move(data)}}}};
}

struct FakePeer::Impl {
  Impl(tcp::socket socket, FakeObs& owner) : ws(std::move(socket)), owner(owner) {}
  websocket::stream<beast::tcp_stream> ws;
  FakeObs& owner;
};

FakePeer::FakePeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakePeer::~FakePeer() = default;

// Taking the frame by value keeps out.bytes alive in the coroutine while a write is pending. False
// means the write failed.
Task<bool> FakePeer::send(Out out) {
  auto& ws = impl_->ws;
  boost::system::error_code ec;
  std::size_t n = 0;
  switch (out.kind) {
    case Out::Kind::json:
      out.bytes = out.value.dump();
      [[fallthrough]];
    case Out::Kind::text:
      ws.text(true);
      std::tie(ec, n) = co_await ws.async_write(asio::buffer(out.bytes), use_tuple);
      break;
    case Out::Kind::binary:
      ws.binary(true);
      std::tie(ec, n) = co_await ws.async_write(asio::buffer(out.bytes), use_tuple);
      break;
    case Out::Kind::ping:
      std::tie(ec) = co_await ws.async_ping({}, use_tuple);
      break;
    case Out::Kind::close:
      std::tie(ec) = co_await ws.async_close(websocket::close_code::normal, use_tuple);
      break;
    case Out::Kind::fragments: {
      ws.text(true);
      std::string chunk(1024, ' ');
      // The fin flag stays false, so the message never completes; only a failed write, such as
      // after the client hangs up, ends the loop, and the result is then false.
      for (;;) {
        std::tie(ec, n) = co_await ws.async_write_some(false, asio::buffer(chunk), use_tuple);
        if (ec) break;
      }
      break;
    }
  }
  co_return !ec;
}

Task<std::optional<json>> FakePeer::receive() {
  auto& ws = impl_->ws;
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec) co_return std::nullopt;
    if (!ws.got_text()) continue;
    auto text = beast::buffers_to_string(buffer.data());
    // Exceptions are off, so malformed text yields a discarded value that is recorded and returned
    // like the rest; an empty optional comes only from a failed read.
    auto value = json::parse(text, nullptr, false);
    impl_->owner.record(value);
    co_return value;
  }
}

Task<bool> FakePeer::raw(std::string bytes) {
  auto [ec, n] = co_await asio::async_write(impl_->ws.next_layer(), asio::buffer(bytes), use_tuple);
  co_return !ec;
}

namespace {

const std::string kSalt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";
const std::string kChallenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";

// Built outside coroutines: g++ 12 rejects braced JSON initialisers inside them.
json hello(bool with_auth) {
  json d = {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}};
  if (with_auth) d["authentication"] = {{"challenge", kChallenge}, {"salt", kSalt}};
  return {{"op", 0}, {"d", d}};
}

json identified() { return {{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}}; }

}  // namespace

Task<bool> FakePeer::open(std::string password) {
  Out greeting = Out::message(hello(true));
  bool sent = co_await send(std::move(greeting));
  if (!sent) co_return false;
  auto identify = co_await receive();
  if (!identify) co_return false;
  auto expected = obs_client::authentication(password, {kSalt, kChallenge});
  const json* d = obs_client::member(*identify, "d");
  const json* given = d ? obs_client::member(*d, "authentication") : nullptr;
  // A missing d or authentication and a value of the wrong type are refused too, since JSON of
  // another type never equals a string.
  if (!given || *given != expected) {
    websocket::close_reason reason(static_cast<websocket::close_code>(4009), "Authentication failed.");
    co_await impl_->ws.async_close(reason, use_tuple);
    co_return false;
  }
  Out ready = Out::message(identified());
  co_return co_await send(std::move(ready));
}

Task<bool> FakePeer::open_without_auth() {
  Out greeting = Out::message(hello(false));
  bool sent = co_await send(std::move(greeting));
  if (!sent) co_return false;
  auto identify = co_await receive();
  if (!identify) co_return false;
  Out ready = Out::message(identified());
  co_return co_await send(std::move(ready));
}

// The next request is read only after all frames for this one are sent, so answers on a connection
// keep request order. The answer function is held by reference and must outlive the coroutine.
Task<void> FakePeer::serve(const Answer& answer) {
  for (;;) {
    auto message = co_await receive();
    if (!message) co_return;
    const json* d = obs_client::member(*message, "d");
    const json* type = d ? obs_client::member(*d, "requestType") : nullptr;
    if (!type || !type->is_string()) continue;
    json data = obs_client::member_or_null(*d, "requestData");
    auto frames = answer(type->get<std::string>(), data);
    for (auto& out : frames) {
      bool sent = co_await send(std::move(out));
      if (!sent) co_return;
    }
  }
}

FakeObs::FakeObs(Script script, std::uint16_t port) : script_(std::move(script)) {
  acceptor_ = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // Port 0 lets the system choose, so the real number is read back here, before the thread starts;
  // endpoint() is valid once the constructor returns.
  port_ = acceptor_->local_endpoint().port();
  // Queued before the thread starts, since run() returns at once when it has no work.
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

FakeObs::FakeObs(std::string password, Answer answer)
    : FakeObs([password = std::move(password), answer = std::move(answer)](FakePeer& peer) -> Task<void> {
        std::string expected = password;
        bool identified = co_await peer.open(std::move(expected));
        if (identified) co_await peer.serve(answer);
      }) {}

FakeObs::~FakeObs() {
  // After stop() no suspended script resumes; join waits for a handler still running, so the
  // thread has ended before the members are destroyed.
  io_.stop();
  thread_.join();
}

Task<void> FakeObs::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(use_tuple);
    if (ec) co_return;
    // Counted before the WebSocket handshake, so a client that fails it still counts.
    count_connection();
    // Each connection on its own coroutine, so a silent one never blocks the next.
    asio::co_spawn(
        io_,
        [this, socket = std::move(socket)]() mutable -> Task<void> {
          FakePeer peer(std::make_unique<FakePeer::Impl>(std::move(socket), *this));
          auto [hs] = co_await peer.impl_ref().ws.async_accept(use_tuple);
          if (hs) co_return;
          co_await script_(peer);
        },
        [](std::exception_ptr e) {
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            fprintf(stderr, "fake OBS script failed: %s\n", x.what());
          }
        });
  }
}

void FakeObs::record(const json& message) {
  std::lock_guard lock(mutex_);
  received_.push_back(message);
  changed_.notify_all();
}

void FakeObs::count_connection() {
  std::lock_guard lock(mutex_);
  // Although the counter is atomic, it changes under the lock: otherwise a waiter could test the
  // old count, miss this notify and sleep until its timeout.
  ++connections_;
  changed_.notify_all();
}

std::vector<json> FakeObs::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<std::string> FakeObs::requests() const {
  std::vector<std::string> out;
  for (const auto& m : received()) {
    if (obs_client::op_of(m) != 6u) continue;
    json type = obs_client::member_or_null(obs_client::member_or_null(m, "d"), "requestType");
    // A type that is not text becomes an empty entry, so the list length matches the count in
    // wait_requests.
    out.push_back(type.is_string() ? type.get<std::string>() : "");
  }
  return out;
}

bool FakeObs::wait_connections(int n, int seconds) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return connections_.load() >= n; });
}

bool FakeObs::wait_requests(std::size_t n, int seconds) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] {
    std::size_t count = 0;
    // Counts here instead of calling requests(), which would lock the mutex_ this thread already
    // holds. An Identify (op 1) adds 0 and each request adds 1.
    for (const auto& m : received_) count += obs_client::op_of(m) == 6u;
    return count >= n;
  });
}

}  // namespace velvane::testing
