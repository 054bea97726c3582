#pragma once
/// The publishing client side of an RTMP connection after the handshake, without I/O:
/// commands (`request_connection`, `request_publishing`, `publish_*`) and fed bytes
/// produce results — outbound packets and events — on one queue.
///
/// Contract:
/// - Feed bytes in any split with `feed`; drain `next()` after every feed and command.
/// - Every `Outbound` packet must be written, in order; none may be dropped once
///   produced (chunk header compression depends on what was written before).
/// - An error from `feed` poisons the session: every later `feed` and command returns the
///   same error. Results queued before the error can still be drained. A command called
///   in the wrong state returns `Error::state` and changes nothing.
/// - Media is written as a gather list that references the caller's payload; nothing is
///   copied.
/// - No sockets, clock or threads inside; not thread-safe (one caller at a time).
///
/// Answered without asking: acknowledgements (once the server's window has passed) and
/// ping requests.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "rtmp/amf0.hpp"
#include "rtmp/bytes.hpp"
#include "rtmp/chunk.hpp"
#include "rtmp/detail/link.hpp"
#include "rtmp/error.hpp"

namespace velvane::rtmp {

/// The server answered connect with NetConnection.Connect.Success.
struct ConnectionAccepted {};

/// The server answered connect with `_error`, or with a `_result` whose code is not
/// NetConnection.Connect.Success.
struct ConnectionRejected {
  std::string code;
  std::string description;
};

/// The server sent onStatus NetStream.Publish.Start: media may be published now.
struct PublishAccepted {
  std::uint32_t stream_id = 0;
};

/// The server refused the publish: an error-level onStatus before the start, or an
/// `_error` to createStream.
struct PublishRejected {
  std::string code;
  std::string description;
};

/// Any other onStatus (for instance an error after publishing started).
struct StatusReceived {
  std::string level;
  std::string code;
  std::string description;
};

using ClientResult = std::variant<Outbound, ConnectionAccepted, ConnectionRejected, PublishAccepted,
                                  PublishRejected, StatusReceived>;

struct ClientConfig {
  /// Sent as connect "flashVer".
  std::string flash_version = "WIN 23,0,0,207";
  /// Window after which the server should acknowledge what we send.
  std::uint32_t window_ack_size = 2'500'000;
  /// Chunk size we send with, announced before connect.
  std::uint32_t chunk_size = 4096;
  /// Playback buffer length; only meaningful when playing, so unused while publishing.
  std::uint32_t buffer_length_ms = 2000;
  Limits limits;
};

class ClientSession {
 public:
  /// A session for one connection to a server whose handshake is done.
  explicit ClientSession(ClientConfig config = {});

  /// Queues set chunk size, window acknowledgement size and `connect` with `app`,
  /// `flashVer`, `tcUrl`, `type: nonprivate`, `fpad`, `capabilities`, `audioCodecs`,
  /// `videoCodecs`, `videoFunction`, `objectEncoding 0`. The answer arrives as
  /// `ConnectionAccepted` or `ConnectionRejected`. Errors: `Error::state` (called twice),
  /// the poisoning error.
  [[nodiscard]] Status request_connection(std::string_view app, std::string_view tc_url);

  /// Queues releaseStream, FCPublish and createStream for `key`; `publish` (with `type`)
  /// follows on the created stream by itself. The answer arrives as `PublishAccepted` or
  /// `PublishRejected`. Errors: `Error::state` (connection not accepted, or called twice),
  /// the poisoning error.
  [[nodiscard]] Status request_publishing(std::string_view key, std::string_view type = "live");

  /// Queues `@setDataFrame onMetaData properties` (a data message on the published
  /// stream). Errors: `Error::state` (publish not accepted), `Error::message_too_large`,
  /// the poisoning error.
  [[nodiscard]] Status publish_metadata(const amf0::Value& properties);

  /// Queues one audio message (an FLV audio tag body) at `timestamp` milliseconds.
  /// Errors: `Error::state` (publish not accepted), `Error::message_too_large` (over
  /// 16 MiB - 1), the poisoning error.
  [[nodiscard]] Status publish_audio(std::uint32_t timestamp, const Payload& payload);

  /// Queues one video message (an FLV video tag body). Errors: as `publish_audio`.
  [[nodiscard]] Status publish_video(std::uint32_t timestamp, const Payload& payload);

  /// Feeds bytes received from the server (those past the handshake first). Errors, all
  /// poisoning: the chunk reader's, `Error::bad_control`, `Error::bad_amf`,
  /// `Error::amf_too_deep`, `Error::bad_command`.
  [[nodiscard]] Status feed(std::span<const std::byte> bytes);

  /// The next result, or nothing when the queue is empty.
  [[nodiscard]] std::optional<ClientResult> next();

  /// Hands back an outbound packet once written: the next media message is built in its
  /// room instead of new allocations. Optional; a few are kept, the rest dropped.
  void recycle(Packet&& written);

  /// The poisoning error, if one happened.
  [[nodiscard]] std::optional<Error> error() const noexcept { return io_.error; }

 private:
  enum class State : std::uint8_t { idle, connecting, connected, creating_stream, publishing, live, closed };

  Status on_message(Message&& m);
  Status on_command(const Message& m);
  Status publish_media(MessageType type, std::uint32_t chunk_stream, std::uint32_t timestamp, const Payload& payload);

  ClientConfig config_;
  detail::Exchange<ClientResult> io_;
  State state_ = State::idle;
  double next_transaction_ = 1;
  double connect_tx_ = 0;
  double create_stream_tx_ = 0;
  std::string key_;
  std::string publish_type_;
  std::uint32_t stream_id_ = 0;
};

}  // namespace velvane::rtmp
