#include "rtmp/client_session.hpp"

#include <cmath>

namespace velvane::rtmp {

using detail::CommandBuilder;

namespace {

std::string text_of(const amf0::Value& info, std::string_view key) {
  const std::string* s = info.find_string(key);
  return s ? *s : std::string();
}

}  // namespace

ClientSession::ClientSession(ClientConfig config) : config_(std::move(config)), io_(config_.limits) {}

std::optional<ClientResult> ClientSession::next() { return io_.next(); }

Status ClientSession::request_connection(std::string_view app, std::string_view tc_url) {
  if (io_.error) return unexpected(*io_.error);
  if (state_ != State::idle) return unexpected(Error::state);

  Packet out;
  // Chunk size first, so even connect travels in large chunks.
  io_.link.set_chunk_size(out, config_.chunk_size);
  io_.link.window_ack_size(out, config_.window_ack_size);
  connect_tx_ = next_transaction_++;
  CommandBuilder c("connect", connect_tx_);
  c.value(amf0::object({
      {"app", app},
      {"type", "nonprivate"},
      {"flashVer", std::string_view(config_.flash_version)},
      {"tcUrl", tc_url},
      {"fpad", false},
      {"capabilities", 15},
      {"audioCodecs", 3191},
      {"videoCodecs", 252},
      {"videoFunction", 1},
      {"objectEncoding", 0},
  }));
  io_.link.command(out, detail::kCsCommand, 0, c);
  state_ = State::connecting;
  io_.emit(std::move(out));
  return {};
}

Status ClientSession::request_publishing(std::string_view key, std::string_view type) {
  if (io_.error) return unexpected(*io_.error);
  if (state_ != State::connected) return unexpected(Error::state);
  key_ = key;
  publish_type_ = type;

  Packet out;
  CommandBuilder release("releaseStream", next_transaction_++);
  release.null().string(key);
  io_.link.command(out, detail::kCsCommand, 0, release);
  CommandBuilder fc("FCPublish", next_transaction_++);
  fc.null().string(key);
  io_.link.command(out, detail::kCsCommand, 0, fc);
  create_stream_tx_ = next_transaction_++;
  CommandBuilder create("createStream", create_stream_tx_);
  create.null();
  io_.link.command(out, detail::kCsCommand, 0, create);
  state_ = State::creating_stream;
  io_.emit(std::move(out));
  return {};
}

Status ClientSession::publish_metadata(const amf0::Value& properties) {
  if (io_.error) return unexpected(*io_.error);
  if (state_ != State::live) return unexpected(Error::state);
  std::vector<std::byte> body;
  amf0::encode_string("@setDataFrame", body);
  amf0::encode_string("onMetaData", body);
  amf0::encode(properties, body);
  Packet out;
  if (auto s = io_.link.write(out, detail::kCsStream, MessageType::data, stream_id_, 0, body); !s) return s;
  io_.emit(std::move(out));
  return {};
}

Status ClientSession::publish_media(MessageType type, std::uint32_t chunk_stream, std::uint32_t timestamp,
                                    const Payload& payload) {
  if (io_.error) return unexpected(*io_.error);
  if (state_ != State::live) return unexpected(Error::state);
  Packet out = io_.spare();
  if (auto s = io_.link.write(out, chunk_stream, type, stream_id_, timestamp, payload); !s) return s;
  io_.emit(std::move(out));
  return {};
}

Status ClientSession::publish_audio(std::uint32_t timestamp, const Payload& payload) {
  return publish_media(MessageType::audio, detail::kCsAudio, timestamp, payload);
}

Status ClientSession::publish_video(std::uint32_t timestamp, const Payload& payload) {
  return publish_media(MessageType::video, detail::kCsVideo, timestamp, payload);
}

void ClientSession::recycle(Packet&& written) { io_.keep_spare(std::move(written)); }

Status ClientSession::feed(std::span<const std::byte> bytes) {
  return io_.feed(bytes, [this](Message&& m) { return on_message(std::move(m)); });
}

Status ClientSession::on_message(Message&& m) {
  switch (static_cast<MessageType>(m.type)) {
    case MessageType::acknowledgement:
    case MessageType::user_control:
    case MessageType::window_ack_size:
    case MessageType::set_peer_bandwidth: return io_.control(m);
    case MessageType::command:
    case MessageType::command_amf3: return on_command(m);
    default:
      // A publishing client has no use for media or data the server sends.
      return {};
  }
}

Status ClientSession::on_command(const Message& m) {
  auto parsed = detail::parse_command(m);
  if (!parsed) return unexpected(parsed.error());
  const detail::Command& c = *parsed;

  const bool result = c.name == "_result";
  const bool error = c.name == "_error";
  if ((result || error) && state_ == State::connecting && c.transaction == connect_tx_) {
    const amf0::Value& info = c.arg(1);
    std::string code = text_of(info, "code");
    if (result && code == "NetConnection.Connect.Success") {
      state_ = State::connected;
      io_.queue.push(ConnectionAccepted{});
    } else {
      state_ = State::closed;
      io_.queue.push(ConnectionRejected{std::move(code), text_of(info, "description")});
    }
    return {};
  }

  if ((result || error) && state_ == State::creating_stream && c.transaction == create_stream_tx_) {
    if (error) {
      const amf0::Value& info = c.arg(1);
      state_ = State::closed;
      io_.queue.push(PublishRejected{text_of(info, "code"), text_of(info, "description")});
      return {};
    }
    const std::optional<double> id = c.arg(1).number();
    if (!id || !(*id >= 0 && *id <= 4294967295.0) || std::floor(*id) != *id) return unexpected(Error::bad_command);
    stream_id_ = static_cast<std::uint32_t>(*id);
    Packet out;
    CommandBuilder publish("publish", next_transaction_++);
    publish.null().string(key_).string(publish_type_);
    io_.link.command(out, detail::kCsStream, stream_id_, publish);
    state_ = State::publishing;
    io_.emit(std::move(out));
    return {};
  }

  if (c.name == "onStatus") {
    const amf0::Value& info = c.arg(1);
    std::string level = text_of(info, "level");
    std::string code = text_of(info, "code");
    if (state_ == State::publishing) {
      if (code == "NetStream.Publish.Start") {
        state_ = State::live;
        io_.queue.push(PublishAccepted{stream_id_});
        return {};
      }
      if (level == "error") {
        state_ = State::closed;
        io_.queue.push(PublishRejected{std::move(code), text_of(info, "description")});
        return {};
      }
    }
    io_.queue.push(StatusReceived{std::move(level), std::move(code), text_of(info, "description")});
    return {};
  }
  // onBWDone, onFCPublish, answers to releaseStream and FCPublish (often `_error` when
  // there was nothing to release): nothing depends on them.
  return {};
}

}  // namespace velvane::rtmp
