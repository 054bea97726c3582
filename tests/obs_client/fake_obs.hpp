#pragma once
// An in-process OBS WebSocket server for what real OBS will not do on demand: odd frames
// between request and answer, failures, silence, malformed and oversized messages. It runs
// on a thread of its own, listens on 127.0.0.1 (at a port of the system's choosing unless
// told one) and runs one script per accepted connection.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/async/asio.hpp"
#include "obs_client/session.hpp"

namespace velvane::testing {

using nlohmann::json;

/// One message or frame the fake sends.
struct Out {
  enum class Kind { json, text, binary, ping, close, fragments } kind = Kind::json;
  json value;
  std::string bytes;
  static Out message(json v) { return {Kind::json, std::move(v), {}}; }
  static Out text(std::string t) { return {Kind::text, nullptr, std::move(t)}; }
  static Out binary(std::string b) { return {Kind::binary, nullptr, std::move(b)}; }
  static Out ping() { return {Kind::ping, nullptr, {}}; }
  static Out close() { return {Kind::close, nullptr, {}}; }
  /// One text message that never ends: 1 KiB continuation frames for ever.
  static Out endless() { return {Kind::fragments, nullptr, {}}; }
};

/// {"op":7,"d":{"requestType":type,"requestId":type,"requestStatus":{"result":ok,"code":…},"responseData":data}}
/// (no responseData when `data` is nothing).
json response(const std::string& type, std::optional<json> data, bool ok = true);
/// {"op":5,"d":{"eventType":type,"eventIntent":…,"eventData":data}}
json event(const std::string& type, json data);

/// The answer to one request: the frames to send, in order (none: never answer).
using Answer = std::function<std::vector<Out>(const std::string& type, const json& data)>;

class FakePeer;
using Script = std::function<Task<void>(FakePeer&)>;

/// The server side of one connection.
class FakePeer {
 public:
  struct Impl;
  explicit FakePeer(std::unique_ptr<Impl> impl);
  ~FakePeer();

  Task<bool> send(Out out);
  /// The next text message (parsed), or nothing when the client went away.
  Task<std::optional<json>> receive();
  /// Writes bytes straight to the TCP stream, under the WebSocket framing.
  Task<bool> raw(std::string bytes);

  /// OBS's opening: a Hello with salt and challenge, then checks the Identify. A wrong
  /// authentication is closed with code 4009, as OBS does; true when identified.
  Task<bool> open(std::string password);
  /// A Hello without authentication (a server with authentication switched off); then
  /// Identified to whatever comes.
  Task<bool> open_without_auth();
  /// Answers requests with `answer` until the client goes.
  Task<void> serve(const Answer& answer);

  Impl& impl_ref() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class FakeObs {
 public:
  explicit FakeObs(Script script, std::uint16_t port = 0);
  /// Standard OBS: authentication with `password`, then `answer` for every request.
  FakeObs(std::string password, Answer answer);
  ~FakeObs();
  FakeObs(const FakeObs&) = delete;
  FakeObs& operator=(const FakeObs&) = delete;

  obs_client::Endpoint endpoint() const { return {"127.0.0.1", port_}; }
  /// The executor of the fake's own thread, where every script runs.
  asio::any_io_executor executor() { return io_.get_executor(); }
  /// Every text message received, on every connection, in order of arrival.
  std::vector<json> received() const;
  /// The requestType of every request received.
  std::vector<std::string> requests() const;
  int connections() const { return connections_.load(); }
  /// Blocks until `n` connections have been accepted (false after `seconds`).
  bool wait_connections(int n, int seconds = 30) const;
  /// Blocks until `n` requests have been received (false after `seconds`).
  bool wait_requests(std::size_t n, int seconds = 30) const;

  // Used by peers.
  void record(const json& message);
  void count_connection();

 private:
  Task<void> accept_loop();

  Script script_;
  asio::io_context io_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<json> received_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace velvane::testing
