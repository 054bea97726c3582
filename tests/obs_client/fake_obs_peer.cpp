// Test-only: the fake OBS WebSocket server (fake_obs.hpp) as a program, for the black-box
// tests, scripts/demo and bench/golive.py, which are Python and cannot link it. It answers
// what velvane asks of OBS, with an output command in place of OBS's own encoder.
//
//   fake_obs_peer PORT [-- PROGRAM ARG...]   first line of standard input: the password
//
// PROGRAM (a path) with its ARGs is OBS's stream output: "StartStream" starts it with every
// "{url}" in the ARGs replaced by the target OBS holds (server/key), "StopStream" stops it
// (SIGTERM, SIGKILL after 30 s). Without it "StartStream" only marks the output active.
//
// Prints "ready PORT" once it listens (or "problem <why>" and exits 1), then answers one
// command a line on standard input with one line, "ok [JSON]" or "error <why>":
//   start              the user presses "Start streaming": ok true, or ok false if it streams
//   stop               the user presses "Stop streaming": ok
//   streaming          ok true|false (an output command that ended does not stream)
//   drop               OBS's output loses its connection and OBS retries: the output command
//                      is killed, and OBS reports its output active and reconnecting until
//                      "start" or "stop"; ok
//   requests           ok [every requestType received, in order]
//   settings [JSON]    ok {the stream service settings}; with JSON, replaces them first
//   refuse [TYPE...]   from now on these request types fail (none: every one is answered)
//   gate TYPE          from now on a TYPE request waits for `open TYPE` (up to 30 s)
//   open TYPE          lets the waiting TYPE requests through and removes the gate
//   waiting            ok [the request types that arrived at a gate, in order]
//   reset              back to an idle OBS that answers everything at once: gates opened,
//                      nothing refused, the output stopped
// Runs until standard input closes or SIGTERM/SIGINT arrives, then stops the output. The
// password is never printed.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "common/async/mutex.hpp"
#include "obs_client/envelope.hpp"
#include "obs_client/fake_obs.hpp"
#include "os/process.hpp"
#include "support/process.hpp"

namespace {

using namespace velvane;
using testing::json;
using testing::Out;
using Clock = std::chrono::steady_clock;

constexpr auto kGateLimit = std::chrono::seconds(30);
constexpr auto kStopLimit = std::chrono::seconds(30);

/// A running output command.
struct Output {
  Output(os::ChildProcess c, const asio::any_io_executor& ex)
      : child(std::move(c)), gone(ex, Clock::time_point::max()) {}
  os::ChildProcess child;
  bool exited = false;
  asio::steady_timer gone;  // cancelled once the child has exited
};

Task<void> watch(std::shared_ptr<Output> out) {
  try {
    co_await out->child.wait_exit();
  } catch (const std::exception&) {
  }
  out->exited = true;
  out->gone.cancel();
}

Task<void> wait_gone(std::shared_ptr<Output> out, Clock::duration limit) {
  if (out->exited) co_return;
  out->gone.expires_after(limit);
  co_await out->gone.async_wait(use_tuple);
}

/// The requests of one type held back: each waits on a timer of its own until the gate
/// opens (its timer cancelled) or the timer runs out.
struct Gate {
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
};

json initial_settings() {
  return {{"streamServiceType", "rtmp_common"}, {"streamServiceSettings", {{"server", "auto"}, {"key", ""}}}};
}

json stream_status(bool active, bool reconnecting = false) {
  return {{"outputActive", active}, {"outputReconnecting", reconnecting}, {"outputTimecode", "00:00:00.000"},
          {"outputDuration", 0}, {"outputCongestion", 0.0}, {"outputBytes", 0},
          {"outputSkippedFrames", 0}, {"outputTotalFrames", 0}};
}

json stats() { return {{"cpuUsage", 1.5}, {"activeFps", 25.0}, {"memoryUsage", 100.0}}; }

json record_status() { return {{"outputActive", false}}; }

json service_settings(const json& data) {
  json settings = obs_client::member_or_null(data, "streamServiceSettings");
  return {{"streamServiceType", obs_client::member_or_null(data, "streamServiceType")},
          {"streamServiceSettings", settings.is_null() ? json::object() : settings}};
}

std::string text_of(const json& value) {
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : value.dump();
}

/// OBS as velvane sees it. Everything runs on the fake's thread; `lock_` keeps one request
/// or command at a time from its first step to its last (a stop waits for the output to
/// end), as OBS answers one after another.
class Obs {
 public:
  explicit Obs(std::vector<std::string> output) : output_(std::move(output)) {}

  /// One connection: OBS's opening, then every request answered (after its gate, if any).
  Task<void> serve(testing::FakePeer& peer, std::string password) {
    if (!co_await peer.open(std::move(password))) co_return;
    for (;;) {
      auto message = co_await peer.receive();
      if (!message) co_return;
      if (obs_client::op_of(*message) != 6u) continue;
      json d = obs_client::member_or_null(*message, "d");
      json type = obs_client::member_or_null(d, "requestType");
      std::string kind = type.is_string() ? type.get<std::string>() : "";
      co_await pass_gate(kind);
      auto [ok, data] = co_await answer(kind, obs_client::member_or_null(d, "requestData"));
      json reply = testing::response(kind, data, ok);
      reply["d"]["requestId"] = obs_client::member_or_null(d, "requestId");
      if (!co_await peer.send(Out::message(std::move(reply)))) co_return;
    }
  }

  /// One command line; the line to answer with.
  Task<std::string> command(std::string line) {
    auto space = line.find(' ');
    std::string name = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    auto guard = co_await lock_.lock();
    if (name == "start") co_return ok(co_await start());
    if (name == "stop") {
      co_await stop();
      co_return "ok";
    }
    if (name == "streaming") co_return ok(streaming());
    if (name == "drop") {
      // Killed, not stopped: the ingest sees the connection cut, as when OBS's link breaks.
      if (auto out = std::move(output_running_); out && !out->exited) {
        out->child.kill();
        co_await wait_gone(out, kStopLimit);
      }
      active_ = reconnecting_ = true;
      co_return "ok";
    }
    if (name == "waiting") co_return ok(waiting_);
    if (name == "settings") {
      if (!rest.empty()) {
        json given = json::parse(rest, nullptr, false);
        if (!given.is_object()) co_return "error settings: not a JSON object";
        settings_ = std::move(given);
      }
      co_return ok(settings_);
    }
    if (name == "refuse") {
      refused_.clear();
      for (std::size_t at = 0; at < rest.size();) {
        auto end = rest.find(' ', at);
        if (end == std::string::npos) end = rest.size();
        if (end > at) refused_.insert(rest.substr(at, end - at));
        at = end + 1;
      }
      co_return "ok";
    }
    if (name == "gate" && !rest.empty()) {
      gates_.try_emplace(rest, std::make_shared<Gate>());
      co_return "ok";
    }
    if (name == "open" && !rest.empty()) {
      if (auto it = gates_.find(rest); it != gates_.end()) {
        open(*it->second);
        gates_.erase(it);
      }
      co_return "ok";
    }
    if (name == "reset") {
      co_await reset();
      co_return "ok";
    }
    co_return "error unknown command: " + name;
  }

  /// Before the program ends: nothing left running or waiting.
  Task<void> shut_down() {
    auto guard = co_await lock_.lock();
    co_await reset();
  }

 private:
  template <class T>
  static std::string ok(const T& value) {
    return "ok " + json(value).dump();
  }

  bool streaming() const { return active_ || (output_running_ && !output_running_->exited); }

  Task<void> pass_gate(const std::string& kind) {
    auto it = gates_.find(kind);
    if (it == gates_.end()) co_return;
    auto gate = it->second;
    waiting_.push_back(kind);
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, kGateLimit);
    gate->waiters.push_back(timer);
    co_await timer->async_wait(use_tuple);
  }

  static void open(Gate& gate) {
    for (auto& timer : gate.waiters) timer->cancel();
    gate.waiters.clear();
  }

  struct Reply {
    bool ok;
    std::optional<json> data;
  };

  Task<Reply> answer(const std::string& kind, json data) {
    auto guard = co_await lock_.lock();
    if (refused_.contains(kind)) co_return Reply{false, std::nullopt};
    if (kind == "GetStreamStatus") co_return Reply{true, stream_status(streaming(), reconnecting_)};
    if (kind == "GetStats") co_return Reply{true, stats()};
    if (kind == "GetStreamServiceSettings") co_return Reply{true, settings_};
    if (kind == "SetStreamServiceSettings") {
      settings_ = service_settings(data);
      co_return Reply{true, std::nullopt};
    }
    if (kind == "StartStream") co_return Reply{co_await start(), std::nullopt};
    if (kind == "StopStream") {
      if (!streaming()) co_return Reply{false, std::nullopt};
      co_await stop();
      co_return Reply{true, std::nullopt};
    }
    if (kind == "GetRecordStatus") co_return Reply{true, record_status()};
    co_return Reply{false, std::nullopt};
  }

  Task<bool> start() {
    if (reconnecting_) {  // the user starts again by hand: the retrying output is replaced
      reconnecting_ = active_ = false;
    }
    if (streaming()) co_return false;
    if (output_.empty()) {
      active_ = true;
      co_return true;
    }
    json target = obs_client::member_or_null(settings_, "streamServiceSettings");
    std::string url = text_of(obs_client::member_or_null(target, "server")) + "/" +
                      text_of(obs_client::member_or_null(target, "key"));
    std::vector<std::string> args(output_.begin() + 1, output_.end());
    for (auto& arg : args) {
      for (auto at = arg.find("{url}"); at != std::string::npos; at = arg.find("{url}", at + url.size())) {
        arg.replace(at, 5, url);
      }
    }
    auto executor = co_await asio::this_coro::executor;
    auto child = os::ChildProcess::spawn(executor, output_.front(), args,
                                         {os::Stdio::null, os::Stdio::null, os::Stdio::null});
    if (!child) {
      std::fprintf(stderr, "fake_obs_peer: cannot start %s: %s\n", output_.front().c_str(),
                   child.error().message().c_str());
      co_return false;
    }
    output_running_ = std::make_shared<Output>(std::move(*child), executor);
    asio::co_spawn(executor, watch(output_running_), asio::detached);
    co_return true;
  }

  Task<void> stop() {
    active_ = false;
    reconnecting_ = false;
    auto out = std::move(output_running_);
    if (!out) co_return;
    // Not yet reaped, so the pid is still the child's: only `watch` reaps, and marks it.
    if (!out->exited) ::kill(out->child.pid(), SIGTERM);
    co_await wait_gone(out, kStopLimit);
    if (out->exited) co_return;
    out->child.kill();
    co_await wait_gone(out, kStopLimit);
  }

  Task<void> reset() {
    for (auto& [kind, gate] : gates_) open(*gate);
    gates_.clear();
    waiting_.clear();
    refused_.clear();
    co_await stop();
  }

  std::vector<std::string> output_;
  async::AsyncMutex lock_;
  bool active_ = false;
  bool reconnecting_ = false;  // after "drop": active, retrying, no output command
  std::shared_ptr<Output> output_running_;
  json settings_ = initial_settings();
  std::set<std::string> refused_;
  std::map<std::string, std::shared_ptr<Gate>> gates_;
  std::vector<std::string> waiting_;
};

/// Standard input as lines, read without blocking past a signal.
class Lines {
 public:
  explicit Lines(int signal_fd) : signal_fd_(signal_fd) {}

  /// The next line, or nothing once standard input closed or a signal arrived.
  std::optional<std::string> next() {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;  // closed: the test is done (or gone)
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int signal_fd_;
  std::string buffer_;
};

/// Runs `task` on the fake's thread and waits for its result.
template <class T>
T on(const asio::any_io_executor& executor, Task<T> task) {
  return asio::co_spawn(executor, std::move(task), asio::use_future).get();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (argc > 2 && (std::string(argv[2]) != "--" || argc == 3))) {
    std::fprintf(stderr, "usage: fake_obs_peer PORT [-- PROGRAM ARG...] (password on standard input)\n");
    return 2;
  }
  // Signals become readable events, so the output is always stopped on the way out.
  int sfd = velvane::testing::signals_as_fd();
  Lines lines(sfd);

  auto password = lines.next();
  if (!password || password->empty()) {
    std::fprintf(stderr, "fake_obs_peer: no password on standard input\n");
    return 2;
  }
  std::vector<std::string> output(argv + (argc > 2 ? 3 : argc), argv + argc);
  auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));

  Obs obs(std::move(output));
  std::unique_ptr<testing::FakeObs> server;
  try {
    server = std::make_unique<testing::FakeObs>(
        [&obs, secret = *password](testing::FakePeer& peer) { return obs.serve(peer, secret); }, port);
  } catch (const std::exception& e) {
    std::printf("problem cannot listen on 127.0.0.1:%u: %s\n", port, e.what());
    std::fflush(stdout);
    return 1;
  }
  std::printf("ready %u\n", server->endpoint().port);
  std::fflush(stdout);

  while (auto line = lines.next()) {
    std::string answer;
    try {
      if (*line == "requests") {
        answer = "ok " + json(server->requests()).dump();
      } else {
        answer = on(server->executor(), obs.command(std::move(*line)));
      }
    } catch (const std::exception& e) {
      answer = std::string("error ") + e.what();
    }
    std::printf("%s\n", answer.c_str());
    std::fflush(stdout);
  }
  on(server->executor(), obs.shut_down());
  server.reset();  // its thread and connections end before `obs` goes
  return 0;
}
