#pragma once
/// The RTMP chunk stream: a reader that reassembles messages from chunks and a writer
/// that cuts messages into chunks, both without I/O.
///
/// Reader: basic headers of 1 to 3 bytes, message headers of types 0 to 3, extended
/// timestamps (on type-3 continuation chunks the peer may or may not repeat the extended
/// field; both are understood), set-chunk-size and abort messages (handled inside and not
/// returned). Each message body is assembled once into one shared `Payload`.
///
/// Writer: header compression across messages of one chunk stream, extended timestamps
/// repeated on every continuation chunk, media bodies referenced in the packet rather
/// than copied. Packets it produces must reach the peer in order and none may be
/// dropped: later headers are compressed against earlier ones.
///
/// Not thread-safe; one reader and one writer per connection.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rtmp/bytes.hpp"
#include "rtmp/error.hpp"

namespace velvane::rtmp {

/// Message type ids.
enum class MessageType : std::uint8_t {
  set_chunk_size = 1,
  abort = 2,
  acknowledgement = 3,
  user_control = 4,
  window_ack_size = 5,
  set_peer_bandwidth = 6,
  audio = 8,
  video = 9,
  data_amf3 = 15,
  shared_object_amf3 = 16,
  command_amf3 = 17,
  data = 18,
  shared_object = 19,
  command = 20,
  aggregate = 22,
};

/// Caps that keep a hostile peer from making a session hold unbounded memory.
struct Limits {
  /// Longest audio, video or aggregate message.
  std::size_t max_message_size = 8u << 20;
  /// Longest message of any other type (commands, metadata, control).
  std::size_t max_command_size = 128u << 10;
  /// Bytes all partly received messages may reserve together.
  std::size_t max_buffered = 16u << 20;
  /// Distinct chunk stream ids the peer may use.
  std::size_t max_chunk_streams = 64;
  /// Largest chunk size the peer may announce (the protocol allows up to 2^31 - 1, but
  /// messages are at most 16 MiB long, so a larger chunk means nothing more).
  std::uint32_t max_chunk_size = 16u << 20;
};

/// One complete inbound message.
struct Message {
  std::uint8_t type = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t timestamp = 0;  ///< absolute milliseconds (wrapping at 2^32)
  std::uint32_t chunk_stream = 0;
  Payload body;  ///< never null
};

class ChunkReader {
 public:
  /// A reader for one connection's inbound bytes, enforcing `limits`.
  explicit ChunkReader(Limits limits = {});

  /// Consumes bytes from the front of `in` until one message is complete and returns it,
  /// or until `in` is exhausted and returns nothing (partial state is kept for the next
  /// call; feed splits anywhere). Errors (final; the reader must not be used again):
  /// `Error::unknown_chunk_stream`, `Error::too_many_chunk_streams`,
  /// `Error::message_too_large`, `Error::buffer_limit`, `Error::bad_chunk_size`,
  /// `Error::bad_control`.
  [[nodiscard]] Expected<std::optional<Message>> read(std::span<const std::byte>& in);

  /// The chunk size the peer currently uses (128 until it sets another).
  [[nodiscard]] std::uint32_t chunk_size() const noexcept { return chunk_size_; }

 private:
  struct Stream {
    std::uint32_t id = 0;
    std::uint8_t type = 0;
    std::uint32_t stream_id = 0;
    std::uint32_t length = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t delta = 0;
    bool ext = false;             // last full header carried an extended timestamp
    std::uint32_t ext_value = 0;  // the value it carried
    std::shared_ptr<std::vector<std::byte>> body;  // message in progress, if any
  };
  enum class Step : std::uint8_t { more, message, error };

  Step step(std::span<const std::byte>& src);
  Step header(std::span<const std::byte>& src);
  std::size_t header_need();
  Stream* find(std::uint32_t id);
  Step start_message(Stream& s);
  Step finish_message();
  void drop_body(Stream& s);
  Step fail(Error e);

  Limits limits_;
  std::uint32_t chunk_size_ = 128;
  std::size_t buffered_ = 0;
  std::vector<Stream> streams_;
  std::size_t last_ = 0;  // index of the stream used last (lookup shortcut)

  // Header bytes of the chunk being parsed (3 basic + 11 message + 4 extended at most).
  std::array<std::byte, 18> hdr_{};
  std::size_t hdr_have_ = 0;
  // Stream whose chunk payload is being copied, and how much of the chunk is left.
  std::size_t current_ = 0;
  std::size_t chunk_left_ = 0;
  bool in_payload_ = false;
  // Four bytes taken as a repeated extended timestamp that turned out to be data; they
  // are consumed again before new input.
  std::array<std::byte, 4> pushback_{};
  std::size_t pushback_len_ = 0;
  std::size_t pushback_pos_ = 0;

  std::optional<Message> ready_;
  Error error_ = Error::state;
  bool failed_ = false;
};

/// What a message carries besides its body.
struct MessageHeader {
  MessageType type{};
  std::uint32_t stream_id = 0;
  std::uint32_t timestamp = 0;
};

class ChunkWriter {
 public:
  /// Chunk size for messages written after this call. Write the set-chunk-size message
  /// that announces it first (the peer applies it from the next chunk on).
  void set_chunk_size(std::uint32_t size) noexcept { chunk_size_ = size == 0 ? 1 : size; }
  /// The chunk size messages are cut with now (128 until set).
  [[nodiscard]] std::uint32_t chunk_size() const noexcept { return chunk_size_; }

  /// Appends `body` as one message on `chunk_stream` (2 to 65599), copying the body into
  /// the packet's head (for small bodies). Error: `Error::message_too_large` (over 16 MiB
  /// - 1), in which case nothing is appended and the writer is unchanged.
  [[nodiscard]] Status write(Packet& out, std::uint32_t chunk_stream, const MessageHeader& header,
                             std::span<const std::byte> body);

  /// As above, but the packet references `body` instead of copying it.
  [[nodiscard]] Status write(Packet& out, std::uint32_t chunk_stream, const MessageHeader& header,
                             const Payload& body);

 private:
  struct Stream {
    std::uint32_t id = 0;
    bool valid = false;
    std::uint8_t type = 0;
    std::uint32_t stream_id = 0;
    std::uint32_t length = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t delta = 0;
    bool delta_known = false;
  };

  Status write_impl(Packet& out, std::uint32_t chunk_stream, const MessageHeader& header,
                    std::span<const std::byte> body, const Payload* shared);

  std::uint32_t chunk_size_ = 128;
  std::vector<Stream> streams_;
};

}  // namespace velvane::rtmp
