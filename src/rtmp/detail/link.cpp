#include "rtmp/detail/link.hpp"

namespace velvane::rtmp::detail {

namespace {

std::uint32_t be32(const std::byte* p) {
  return (std::to_integer<std::uint32_t>(p[0]) << 24) | (std::to_integer<std::uint32_t>(p[1]) << 16) |
         (std::to_integer<std::uint32_t>(p[2]) << 8) | std::to_integer<std::uint32_t>(p[3]);
}

void put_be(std::vector<std::byte>& b, std::uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xff));
}

// Type 15 and 17 bodies start with one AMF3 marker byte and then carry plain AMF0.
std::span<const std::byte> amf0_body(const Message& m, MessageType amf3_type) {
  std::span<const std::byte> body = bytes_of(m.body);
  if (m.type == static_cast<std::uint8_t>(amf3_type) && !body.empty()) body = body.subspan(1);
  return body;
}

}  // namespace

const amf0::Value& Command::arg(std::size_t i) const {
  static const amf0::Value null_value;
  return i < args.size() ? args[i] : null_value;
}

Expected<Command> parse_command(const Message& m) {
  std::span<const std::byte> body = amf0_body(m, MessageType::command_amf3);
  auto name = amf0::decode(body);
  if (!name) return unexpected(name.error());
  if (!name->string()) return unexpected(Error::bad_command);
  Command c;
  c.name = std::move(std::get<std::string>(name->v));
  if (!body.empty()) {
    auto tx = amf0::decode(body);
    if (!tx) return unexpected(tx.error());
    c.transaction = tx->number().value_or(0);
  }
  auto rest = amf0::decode_all(body);
  if (!rest) return unexpected(rest.error());
  c.args = std::move(*rest);
  return c;
}

Expected<std::vector<amf0::Value>> parse_data(const Message& m) {
  return amf0::decode_all(amf0_body(m, MessageType::data_amf3));
}

CommandBuilder::CommandBuilder(std::string_view name, double transaction) {
  body_.reserve(128);
  amf0::encode_string(name, body_);
  amf0::encode_number(transaction, body_);
}

CommandBuilder& CommandBuilder::null() {
  amf0::encode_null(body_);
  return *this;
}

CommandBuilder& CommandBuilder::value(const amf0::Value& v) {
  amf0::encode(v, body_);
  return *this;
}

CommandBuilder& CommandBuilder::string(std::string_view s) {
  amf0::encode_string(s, body_);
  return *this;
}

CommandBuilder& CommandBuilder::number(double d) {
  amf0::encode_number(d, body_);
  return *this;
}

amf0::Value status_info(std::string_view level, std::string_view code, std::string_view description) {
  return amf0::object({{"level", level}, {"code", code}, {"description", description}});
}

Status Link::control(const Message& m, Packet& reply) {
  const std::span<const std::byte> body = bytes_of(m.body);
  switch (static_cast<MessageType>(m.type)) {
    case MessageType::acknowledgement:
      // We do not throttle on the peer's acknowledgements; nothing to do.
      return {};
    case MessageType::user_control: {
      if (body.size() < 2) return unexpected(Error::bad_control);
      const auto event = static_cast<std::uint16_t>((std::to_integer<unsigned>(body[0]) << 8) |
                                                    std::to_integer<unsigned>(body[1]));
      if (event == kUcPingRequest) {
        if (body.size() < 6) return unexpected(Error::bad_control);
        user_control(reply, kUcPingResponse, be32(body.data() + 2));
      }
      return {};
    }
    case MessageType::window_ack_size:
      if (body.size() < 4) return unexpected(Error::bad_control);
      peer_window_ = be32(body.data());
      return {};
    case MessageType::set_peer_bandwidth:
      // The peer limits what we send. FFmpeg and librtmp leave it unanswered and we do
      // the same: the window we announced stays the one we want acknowledged.
      if (body.size() < 4) return unexpected(Error::bad_control);
      return {};
    default: return {};
  }
}

void Link::acknowledge(Packet& out) {
  if (peer_window_ == 0 || received_ - acked_ < peer_window_) return;
  acked_ = received_;
  std::vector<std::byte> body;
  put_be(body, static_cast<std::uint32_t>(received_), 4);  // the sequence number wraps at 2^32
  control_message(out, MessageType::acknowledgement, body);
}

void Link::control_message(Packet& out, MessageType type, std::span<const std::byte> body) {
  // Control bodies are a few bytes; they can never exceed the writer's limit.
  (void)writer_.write(out, kCsControl, MessageHeader{type, 0, 0}, body);
}

void Link::set_chunk_size(Packet& out, std::uint32_t size) {
  std::vector<std::byte> body;
  put_be(body, size, 4);
  control_message(out, MessageType::set_chunk_size, body);
  writer_.set_chunk_size(size);
}

void Link::window_ack_size(Packet& out, std::uint32_t size) {
  std::vector<std::byte> body;
  put_be(body, size, 4);
  control_message(out, MessageType::window_ack_size, body);
}

void Link::peer_bandwidth(Packet& out, std::uint32_t size, std::uint8_t limit_type) {
  std::vector<std::byte> body;
  put_be(body, size, 4);
  body.push_back(static_cast<std::byte>(limit_type));
  control_message(out, MessageType::set_peer_bandwidth, body);
}

void Link::user_control(Packet& out, std::uint16_t event, std::uint32_t value) {
  std::vector<std::byte> body;
  put_be(body, event, 2);
  put_be(body, value, 4);
  control_message(out, MessageType::user_control, body);
}

void Link::command(Packet& out, std::uint32_t chunk_stream, std::uint32_t stream_id, const CommandBuilder& c) {
  // Our own commands are far below the writer's 16 MiB limit.
  (void)writer_.write(out, chunk_stream, MessageHeader{MessageType::command, stream_id, 0}, c.bytes());
}

Status Link::write(Packet& out, std::uint32_t chunk_stream, MessageType type, std::uint32_t stream_id,
                   std::uint32_t timestamp, std::span<const std::byte> body) {
  return writer_.write(out, chunk_stream, MessageHeader{type, stream_id, timestamp}, body);
}

Status Link::write(Packet& out, std::uint32_t chunk_stream, MessageType type, std::uint32_t stream_id,
                   std::uint32_t timestamp, const Payload& body) {
  return writer_.write(out, chunk_stream, MessageHeader{type, stream_id, timestamp}, body);
}

}  // namespace velvane::rtmp::detail
