#pragma once
/// The local RTMP ingest: binds 127.0.0.1:1935, serves OBS's connections strictly one at a
/// time, turns the published stream into frames on a `FrameBus`, keeps the input
/// statistics in the status map, and starts the eight destination workers of the session.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "common/async/asio.hpp"
#include "common/code.hpp"
#include "main/status.hpp"
#include "relay_engine/fanout.hpp"

namespace velvane::relay {

struct IngestConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 1935;
  std::chrono::steady_clock::duration handshake_limit = std::chrono::seconds(6);
  std::chrono::steady_clock::duration read_limit = std::chrono::seconds(12);
  std::size_t read_size = 32768;
  /// Told the bound port once listening (tests bind port 0).
  std::function<void(std::uint16_t)> on_listening;
};

/// Starts the worker of one destination slot for the session that owns `bus`; runs until
/// cancelled when the session ends.
using StartWorker = std::function<Task<void>(unsigned slot, FrameBus bus, SharedHeaders headers)>;

/// Binds and serves forever. A failed bind sets "fault" to "1935" and returns; an accept
/// error returns. `key` is the local stream key a publish must present. Workers run on
/// strands of their own made from `runtime` (the multi-threaded runtime's executor).
Task<void> listen(StatusMap& state, std::string key, StartWorker start_worker,
                  asio::any_io_executor runtime, IngestConfig config = {});

/// Serves one accepted connection to its end (the error is for tests; callers drop it).
Task<Result<void>> receive(asio::ip::tcp::socket socket, const std::string& key, StatusMap& state,
                           const StartWorker& start_worker, asio::any_io_executor runtime,
                           const IngestConfig& config);

/// What happens after every session: when OBS was publishing while the relay was armed,
/// the signal counts as lost; then the input is off and every destination entry cleared.
void end_of_session(StatusMap& state);

}  // namespace velvane::relay
