#pragma once
// Internal: what the server and the client session share — the chunk reader and
// writer, byte counting with acknowledgements, protocol control and user control
// handling, command parsing and building, and the result queue.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rtmp/amf0.hpp"
#include "rtmp/bytes.hpp"
#include "rtmp/chunk.hpp"
#include "rtmp/error.hpp"

namespace velvane::rtmp::detail {

// Chunk streams we write on (the ones FFmpeg uses, so captures look familiar).
inline constexpr std::uint32_t kCsControl = 2;
inline constexpr std::uint32_t kCsCommand = 3;
inline constexpr std::uint32_t kCsAudio = 4;
inline constexpr std::uint32_t kCsStream = 5;  // commands and data on a media stream
inline constexpr std::uint32_t kCsVideo = 6;

// User control events.
inline constexpr std::uint16_t kUcStreamBegin = 0;
inline constexpr std::uint16_t kUcPingRequest = 6;
inline constexpr std::uint16_t kUcPingResponse = 7;

/// A decoded command message: name, transaction id, then every further value (the
/// command object first, usually null).
struct Command {
  std::string name;
  double transaction = 0;
  std::vector<amf0::Value> args;

  /// `args[i]`, or null when absent.
  [[nodiscard]] const amf0::Value& arg(std::size_t i) const;
};

/// Decodes a command (type 20, or type 17 with its leading AMF3 marker byte).
/// Errors: `Error::bad_amf`, `Error::amf_too_deep`, `Error::bad_command` (no name).
[[nodiscard]] Expected<Command> parse_command(const Message& m);

/// Decodes a data message (type 18, or 15 with its leading byte) into its values.
[[nodiscard]] Expected<std::vector<amf0::Value>> parse_data(const Message& m);

/// Builds command bodies: name, transaction id, then values.
class CommandBuilder {
 public:
  CommandBuilder(std::string_view name, double transaction);
  CommandBuilder& null();
  CommandBuilder& value(const amf0::Value& v);
  CommandBuilder& string(std::string_view s);
  CommandBuilder& number(double d);
  [[nodiscard]] std::span<const std::byte> bytes() const { return body_; }

 private:
  std::vector<std::byte> body_;
};

/// The status object of `onStatus` and of connect responses.
[[nodiscard]] amf0::Value status_info(std::string_view level, std::string_view code, std::string_view description);

/// The chunk layer of one connection plus the protocol control every session answers the
/// same way: acknowledgements once the peer's window has passed and ping responses.
class Link {
 public:
  explicit Link(const Limits& limits) : reader_(limits) {}

  /// Counts bytes received (before they are parsed).
  void count(std::size_t n) noexcept { received_ += n; }

  [[nodiscard]] Expected<std::optional<Message>> read(std::span<const std::byte>& in) { return reader_.read(in); }

  /// Handles a protocol control or user control message (types 3 to 6); appends any
  /// answer to `reply`. Error: `Error::bad_control`.
  [[nodiscard]] Status control(const Message& m, Packet& reply);

  /// Appends an acknowledgement when the bytes received since the last one reached the
  /// peer's window.
  void acknowledge(Packet& out);

  void set_chunk_size(Packet& out, std::uint32_t size);
  void window_ack_size(Packet& out, std::uint32_t size);
  void peer_bandwidth(Packet& out, std::uint32_t size, std::uint8_t limit_type);
  void user_control(Packet& out, std::uint16_t event, std::uint32_t value);
  void command(Packet& out, std::uint32_t chunk_stream, std::uint32_t stream_id, const CommandBuilder& c);
  [[nodiscard]] Status write(Packet& out, std::uint32_t chunk_stream, MessageType type, std::uint32_t stream_id,
                             std::uint32_t timestamp, std::span<const std::byte> body);
  [[nodiscard]] Status write(Packet& out, std::uint32_t chunk_stream, MessageType type, std::uint32_t stream_id,
                             std::uint32_t timestamp, const Payload& body);

 private:
  void control_message(Packet& out, MessageType type, std::span<const std::byte> body);

  ChunkReader reader_;
  ChunkWriter writer_;
  std::uint64_t received_ = 0;
  std::uint64_t acked_ = 0;
  std::uint32_t peer_window_ = 0;  // 0: the peer asked for no acknowledgements
};

/// A FIFO of session results that reuses its storage: draining it completely after each
/// feed, as sessions are used, allocates nothing in the steady state.
template <class T>
class Queue {
 public:
  void push(T v) { items_.push_back(std::move(v)); }
  [[nodiscard]] std::optional<T> pop() {
    if (head_ == items_.size()) return std::nullopt;
    std::optional<T> v(std::move(items_[head_++]));
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    }
    return v;
  }
  [[nodiscard]] std::size_t size() const noexcept { return items_.size() - head_; }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;
};

/// What both sessions keep besides their own state: the link, the result queue and the
/// poisoning error. `Result` is the session's result variant, with `Outbound` among its
/// alternatives.
template <class Result>
struct Exchange {
  explicit Exchange(const Limits& limits) : link(limits) {}

  /// Records the poisoning error; every later feed and command returns it.
  Status poison(Error e) {
    error = e;
    return unexpected(e);
  }

  /// Queues a packet to write, unless it is empty.
  void emit(Packet&& p) {
    if (!p.empty()) queue.push(Outbound{std::move(p)});
  }

  [[nodiscard]] std::optional<Result> next() { return queue.pop(); }

  /// A packet to build in: a written one handed back, emptied but with its room, or a new one.
  [[nodiscard]] Packet spare() {
    if (spares.empty()) return {};
    Packet p = std::move(spares.back());
    spares.pop_back();
    return p;
  }
  /// Keeps a written packet's room for `spare` (its payload references are let go now).
  void keep_spare(Packet&& p) {
    if (spares.size() >= kSpares) return;
    p.head.clear();
    p.parts.clear();
    spares.push_back(std::move(p));
  }

  /// Answers a protocol control or user control message (types 3 to 6) the same way in
  /// both sessions. Error: `Error::bad_control`.
  Status control(const Message& m) {
    Packet reply;
    if (auto s = link.control(m, reply); !s) return s;
    emit(std::move(reply));
    return {};
  }

  /// Counts `bytes`, hands every whole message in them to `on_message`, then queues the
  /// acknowledgement that is due. The first error poisons.
  template <class OnMessage>
  Status feed(std::span<const std::byte> bytes, OnMessage&& on_message) {
    if (error) return unexpected(*error);
    link.count(bytes.size());
    for (;;) {
      auto r = link.read(bytes);
      if (!r) return poison(r.error());
      if (!*r) break;
      if (auto s = on_message(std::move(**r)); !s) return poison(s.error());
    }
    Packet ack;
    link.acknowledge(ack);
    emit(std::move(ack));
    return {};
  }

  Link link;
  Queue<Result> queue;
  std::optional<Error> error;
  // A written packet comes back before the next is built; a few cover the queue's depth.
  static constexpr std::size_t kSpares = 4;
  std::vector<Packet> spares;
};

}  // namespace velvane::rtmp::detail
