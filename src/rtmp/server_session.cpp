#include "rtmp/server_session.hpp"

#include <algorithm>

namespace velvane::rtmp {

using detail::CommandBuilder;

ServerSession::ServerSession(ServerConfig config) : config_(config), io_(config_.limits) {}

std::optional<ServerResult> ServerSession::next() { return io_.next(); }

Status ServerSession::feed(std::span<const std::byte> bytes) {
  return io_.feed(bytes, [this](Message&& m) { return on_message(std::move(m)); });
}

Status ServerSession::on_message(Message&& m) {
  switch (static_cast<MessageType>(m.type)) {
    case MessageType::acknowledgement:
    case MessageType::user_control:
    case MessageType::window_ack_size:
    case MessageType::set_peer_bandwidth: return io_.control(m);
    case MessageType::audio:
    case MessageType::video:
    case MessageType::data:
    case MessageType::data_amf3:
    case MessageType::command:
    case MessageType::command_amf3:
      if (waiting()) return hold(std::move(m));
      break;
    default:
      // Shared objects and aggregates are not part of publishing.
      return {};
  }
  switch (static_cast<MessageType>(m.type)) {
    case MessageType::audio:
      if (publishing_ && m.stream_id == publish_stream_) io_.queue.push(AudioData{m.timestamp, std::move(m.body)});
      return {};
    case MessageType::video:
      if (publishing_ && m.stream_id == publish_stream_) io_.queue.push(VideoData{m.timestamp, std::move(m.body)});
      return {};
    case MessageType::data:
    case MessageType::data_amf3: return on_data(m);
    default: return on_command(m);
  }
}

// True while the program owes an answer that changes how later messages are read: the
// connect (commands need an accepted connection) or a publish (media needs it accepted).
bool ServerSession::waiting() const {
  if (connect_seen_ && !connected_ && !connect_rejected_) return true;
  return std::any_of(pending_.begin(), pending_.end(), [](const Pending& p) { return p.kind == Kind::publish; });
}

Status ServerSession::hold(Message&& m) {
  if (held_.size() >= config_.max_held_messages || held_bytes_ + m.body->size() > config_.limits.max_buffered) {
    return unexpected(Error::too_many_requests);
  }
  held_bytes_ += m.body->size();
  held_.push_back(std::move(m));
  return {};
}

// Handles what was held, in order; whatever arrives behind a new unanswered request is
// held again by `on_message`.
Status ServerSession::release_held() {
  std::vector<Message> held = std::move(held_);
  held_.clear();
  held_bytes_ = 0;
  for (Message& m : held) {
    if (auto s = on_message(std::move(m)); !s) return io_.poison(s.error());
  }
  return {};
}

Status ServerSession::on_data(const Message& m) {
  if (!publishing_ || m.stream_id != publish_stream_) return {};
  auto values = detail::parse_data(m);
  if (!values) return unexpected(values.error());
  const auto& v = *values;
  std::size_t at = 0;
  if (!v.empty() && v[0].string() && *v[0].string() == "@setDataFrame") at = 1;
  if (v.size() > at + 1 && v[at].string() && *v[at].string() == "onMetaData") {
    io_.queue.push(Metadata{v[at + 1]});
  }
  return {};
}

Status ServerSession::add_pending(Kind kind, double transaction, std::uint32_t stream_id, RequestId& id) {
  if (pending_.size() >= config_.max_pending_requests) return unexpected(Error::too_many_requests);
  id = next_request_++;
  if (next_request_ == 0) next_request_ = 1;
  pending_.push_back(Pending{id, kind, transaction, stream_id});
  return {};
}

std::optional<ServerSession::Pending> ServerSession::take_pending(RequestId id, Kind kind) {
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Pending& p) { return p.id == id && p.kind == kind; });
  if (it == pending_.end()) return std::nullopt;
  Pending p = *it;
  pending_.erase(it);
  return p;
}

void ServerSession::answer_create_stream(Packet& out, double transaction) {
  CommandBuilder c("_result", transaction);
  c.null().number(next_stream_id_);
  ++next_stream_id_;
  io_.link.command(out, detail::kCsCommand, 0, c);
}

void ServerSession::finish_publish() {
  if (!publish_stream_) return;
  io_.queue.push(PublishFinished{*publish_stream_});
  publish_stream_.reset();
  publishing_ = false;
  std::erase_if(pending_, [](const Pending& p) { return p.kind == Kind::publish; });
}

Status ServerSession::on_command(const Message& m) {
  auto parsed = detail::parse_command(m);
  if (!parsed) return unexpected(parsed.error());
  const detail::Command& c = *parsed;

  if (c.name == "connect") {
    // A second connect on one connection means nothing; the first one stands.
    if (connect_seen_) return {};
    connect_seen_ = true;
    ConnectionRequested ev;
    if (auto s = add_pending(Kind::connect, c.transaction, 0, ev.request); !s) return s;
    const amf0::Value& object = c.arg(0);
    if (const std::string* app = object.find_string("app")) ev.app = *app;
    if (const std::string* url = object.find_string("tcUrl")) ev.tc_url = *url;
    ev.command_object = object;
    app_ = ev.app;
    io_.queue.push(std::move(ev));
    return {};
  }
  // Nothing else means anything without an accepted connection.
  if (!connected_) return {};

  auto string_arg = [&](std::size_t i) {
    const std::string* s = c.arg(i).string();
    return s ? *s : std::string();
  };
  if (c.name == "createStream") {
    Packet p;
    answer_create_stream(p, c.transaction);
    io_.emit(std::move(p));
    return {};
  }
  if (c.name == "releaseStream") {
    ReleaseStreamRequested ev;
    if (auto s = add_pending(Kind::release_stream, c.transaction, 0, ev.request); !s) return s;
    ev.stream_key = string_arg(1);
    io_.queue.push(std::move(ev));
    return {};
  }
  if (c.name == "FCPublish") {
    Packet p;
    CommandBuilder r("_result", c.transaction);
    r.null().value(amf0::Undefined{});
    io_.link.command(p, detail::kCsCommand, 0, r);
    io_.emit(std::move(p));
    return {};
  }
  if (c.name == "publish") {
    PublishRequested ev;
    if (auto s = add_pending(Kind::publish, c.transaction, m.stream_id, ev.request); !s) return s;
    ev.app = app_;
    ev.stream_key = string_arg(1);
    ev.publish_type = string_arg(2);
    ev.stream_id = m.stream_id;
    if (!publish_stream_) publish_stream_ = m.stream_id;
    io_.queue.push(std::move(ev));
    return {};
  }
  if (c.name == "FCUnpublish" || c.name == "deleteStream" || c.name == "closeStream") {
    finish_publish();
    return {};
  }
  // _checkbw, getStreamLength, play and the rest: not part of publishing.
  return {};
}

Status ServerSession::accept_connection(RequestId request) {
  if (io_.error) return unexpected(*io_.error);
  auto p = take_pending(request, Kind::connect);
  if (!p) return unexpected(Error::unknown_request);

  Packet out;
  io_.link.window_ack_size(out, config_.window_ack_size);
  io_.link.peer_bandwidth(out, config_.peer_bandwidth, 2);
  io_.link.set_chunk_size(out, config_.chunk_size);
  CommandBuilder r("_result", p->transaction);
  r.value(amf0::object({{"fmsVer", "FMS/3,0,1,123"}, {"capabilities", 31}}));
  amf0::Value info = detail::status_info("status", "NetConnection.Connect.Success", "Connection succeeded.");
  std::get<amf0::Object>(info.v).properties.push_back({"objectEncoding", 0});
  r.value(info);
  io_.link.command(out, detail::kCsCommand, 0, r);
  CommandBuilder bw("onBWDone", 0);
  bw.null();
  io_.link.command(out, detail::kCsCommand, 0, bw);
  connected_ = true;
  io_.emit(std::move(out));
  return release_held();
}

Status ServerSession::reject_connection(RequestId request) {
  if (io_.error) return unexpected(*io_.error);
  auto p = take_pending(request, Kind::connect);
  if (!p) return unexpected(Error::unknown_request);
  Packet out;
  CommandBuilder r("_error", p->transaction);
  r.null().value(detail::status_info("error", "NetConnection.Connect.Rejected", "Connection rejected."));
  io_.link.command(out, detail::kCsCommand, 0, r);
  io_.emit(std::move(out));
  connect_rejected_ = true;
  return release_held();  // ignored: nothing but the connect means anything now
}

Status ServerSession::accept_release_stream(RequestId request) {
  if (io_.error) return unexpected(*io_.error);
  auto p = take_pending(request, Kind::release_stream);
  if (!p) return unexpected(Error::unknown_request);
  Packet out;
  CommandBuilder r("_result", p->transaction);
  r.null().value(amf0::Undefined{});
  io_.link.command(out, detail::kCsCommand, 0, r);
  io_.emit(std::move(out));
  return {};
}

Status ServerSession::accept_publish(RequestId request) {
  if (io_.error) return unexpected(*io_.error);
  auto p = take_pending(request, Kind::publish);
  if (!p) return unexpected(Error::unknown_request);
  Packet out;
  io_.link.user_control(out, detail::kUcStreamBegin, p->stream_id);
  CommandBuilder s("onStatus", 0);
  s.null().value(detail::status_info("status", "NetStream.Publish.Start", "Start publishing"));
  io_.link.command(out, detail::kCsStream, p->stream_id, s);
  publish_stream_ = p->stream_id;
  publishing_ = true;
  io_.emit(std::move(out));
  return release_held();
}

Status ServerSession::reject_publish(RequestId request) {
  if (io_.error) return unexpected(*io_.error);
  auto p = take_pending(request, Kind::publish);
  if (!p) return unexpected(Error::unknown_request);
  Packet out;
  CommandBuilder s("onStatus", 0);
  s.null().value(detail::status_info("error", "NetStream.Publish.BadName", "Publishing rejected."));
  io_.link.command(out, detail::kCsStream, p->stream_id, s);
  if (!publishing_ && publish_stream_ == p->stream_id) publish_stream_.reset();
  io_.emit(std::move(out));
  return release_held();
}

}  // namespace velvane::rtmp
