#pragma once
/// The server side of an RTMP connection after the handshake, without I/O: it takes the
/// bytes the client sends and yields results — outbound packets and events — from one
/// queue. The program decides at each accept point (connect, releaseStream, publish) by
/// calling the matching command; a request it never answers stays unanswered.
///
/// Contract:
/// - Feed bytes in any split with `feed`; then drain `next()` until it is empty. Results
///   come out in the order they arose; commands push their packets onto the same queue.
/// - Every `Outbound` packet must be written, in order; none may be dropped once
///   produced (chunk header compression depends on what was written before).
/// - An error from `feed` poisons the session: every later `feed` and command returns the
///   same error. Results queued before the error can still be drained.
/// - Media arrives as `AudioData`/`VideoData` only after the publish was accepted; each
///   payload is the message body, allocated once and shared by reference count.
/// - While a connect or a publish is unanswered, what the client sends next (commands,
///   metadata, media) is held, in order, and handled right after the answer; so a client
///   that does not wait loses nothing. At most 64 messages are held (`Error::too_many_requests`).
/// - No sockets, clock or threads inside; not thread-safe (one caller at a time).
///
/// Handled without asking: chunk size, abort, acknowledgements (sent once the client's
/// window has passed), ping requests, FCPublish (answered with `_result`), createStream.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rtmp/amf0.hpp"
#include "rtmp/bytes.hpp"
#include "rtmp/chunk.hpp"
#include "rtmp/detail/link.hpp"
#include "rtmp/error.hpp"

namespace velvane::rtmp {

/// Identifies one pending request of one session.
using RequestId = std::uint32_t;

/// The client sent `connect`. Answer with `accept_connection` or `reject_connection`, or
/// leave it unanswered.
struct ConnectionRequested {
  RequestId request = 0;
  std::string app;
  std::string tc_url;
  amf0::Value command_object;  ///< everything the client sent with it
};

/// The client sent `releaseStream` (before republishing a key). Answer with
/// `accept_release_stream` or leave it.
struct ReleaseStreamRequested {
  RequestId request = 0;
  std::string stream_key;  ///< a secret: never log it
};

/// The client sent `publish`. Answer with `accept_publish` or `reject_publish`.
struct PublishRequested {
  RequestId request = 0;
  std::string app;         ///< of the connection
  std::string stream_key;  ///< a secret: never log it
  std::string publish_type;  ///< "live", "record", "append"
  std::uint32_t stream_id = 0;
};

/// The client ended its publish (FCUnpublish, deleteStream or closeStream). Sent once.
struct PublishFinished {
  std::uint32_t stream_id = 0;
};

/// One audio message of the published stream (an FLV audio tag body).
struct AudioData {
  std::uint32_t timestamp = 0;
  Payload payload;
};

/// One video message of the published stream (an FLV video tag body).
struct VideoData {
  std::uint32_t timestamp = 0;
  Payload payload;
};

/// Stream metadata (`@setDataFrame onMetaData`, or `onMetaData` alone): usually an ECMA
/// array of properties.
struct Metadata {
  amf0::Value properties;
};

using ServerResult = std::variant<Outbound, ConnectionRequested, ReleaseStreamRequested, PublishRequested,
                                  PublishFinished, AudioData, VideoData, Metadata>;

struct ServerConfig {
  /// Window after which the client should acknowledge what we send.
  std::uint32_t window_ack_size = 5'000'000;
  /// Bandwidth limit announced to the client (dynamic).
  std::uint32_t peer_bandwidth = 5'000'000;
  /// Chunk size we send with, announced when the connection is accepted.
  std::uint32_t chunk_size = 4096;
  /// Requests left unanswered at once before the client is cut off.
  std::size_t max_pending_requests = 16;
  /// Messages held while a connect or publish is unanswered before the client is cut off.
  std::size_t max_held_messages = 64;
  Limits limits;
};

class ServerSession {
 public:
  /// A session for one client connection whose handshake is done.
  explicit ServerSession(ServerConfig config = {});

  /// Feeds bytes received from the client (those past the handshake first). Errors,
  /// all poisoning: the chunk reader's (`Error::message_too_large`, ...),
  /// `Error::bad_control`, `Error::bad_amf`, `Error::amf_too_deep`,
  /// `Error::bad_command`, `Error::too_many_requests`.
  [[nodiscard]] Status feed(std::span<const std::byte> bytes);

  /// The next result, or nothing when the queue is empty.
  [[nodiscard]] std::optional<ServerResult> next();

  /// Accepts a `ConnectionRequested`: queues window acknowledgement size, set peer
  /// bandwidth, set chunk size, `_result` with NetConnection.Connect.Success and
  /// `onBWDone`, then handles the commands held meanwhile (their events follow).
  /// Errors: `Error::unknown_request` (not a pending connect), the poisoning error.
  [[nodiscard]] Status accept_connection(RequestId request);

  /// Rejects a `ConnectionRequested` with `_error` NetConnection.Connect.Rejected.
  /// Errors: as `accept_connection`.
  [[nodiscard]] Status reject_connection(RequestId request);

  /// Accepts a `ReleaseStreamRequested` with `_result`.
  /// Errors: `Error::unknown_request`, the poisoning error.
  [[nodiscard]] Status accept_release_stream(RequestId request);

  /// Accepts a `PublishRequested`: queues user control StreamBegin and `onStatus`
  /// NetStream.Publish.Start on the publish's stream; media on that stream is then
  /// delivered as events. Errors: `Error::unknown_request`, the poisoning error.
  [[nodiscard]] Status accept_publish(RequestId request);

  /// Rejects a `PublishRequested` with `onStatus` NetStream.Publish.BadName (level error).
  /// Errors: as `accept_publish`.
  [[nodiscard]] Status reject_publish(RequestId request);

  /// The poisoning error, if one happened.
  [[nodiscard]] std::optional<Error> error() const noexcept { return io_.error; }

 private:
  enum class Kind : std::uint8_t { connect, release_stream, publish };
  struct Pending {
    RequestId id = 0;
    Kind kind{};
    double transaction = 0;
    std::uint32_t stream_id = 0;
  };

  Status on_message(Message&& m);
  Status on_command(const Message& m);
  Status on_data(const Message& m);
  Status add_pending(Kind kind, double transaction, std::uint32_t stream_id, RequestId& id);
  std::optional<Pending> take_pending(RequestId id, Kind kind);
  void answer_create_stream(Packet& out, double transaction);
  void finish_publish();
  [[nodiscard]] bool waiting() const;
  Status hold(Message&& m);
  Status release_held();

  ServerConfig config_;
  detail::Exchange<ServerResult> io_;
  std::vector<Pending> pending_;
  std::vector<Message> held_;  // kept undecoded: bytes, not a tree of values
  std::size_t held_bytes_ = 0;
  bool connect_rejected_ = false;
  RequestId next_request_ = 1;
  std::string app_;
  bool connect_seen_ = false;
  bool connected_ = false;
  std::uint32_t next_stream_id_ = 1;
  std::optional<std::uint32_t> publish_stream_;  // requested or accepted
  bool publishing_ = false;                       // accepted: media is delivered
};

}  // namespace velvane::rtmp
