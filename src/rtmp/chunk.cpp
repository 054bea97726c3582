#include "rtmp/chunk.hpp"

#include <algorithm>
#include <cstring>

namespace velvane::rtmp {

namespace {

constexpr std::uint32_t kTimestampMarker = 0xffffff;
constexpr std::size_t kMessageHeaderSize[4] = {11, 7, 3, 0};

std::uint32_t be24(const std::byte* p) {
  return (std::to_integer<std::uint32_t>(p[0]) << 16) | (std::to_integer<std::uint32_t>(p[1]) << 8) |
         std::to_integer<std::uint32_t>(p[2]);
}

std::uint32_t be32(const std::byte* p) {
  return (std::to_integer<std::uint32_t>(p[0]) << 24) | be24(p + 1);
}

std::uint32_t le32(const std::byte* p) {
  return std::to_integer<std::uint32_t>(p[0]) | (std::to_integer<std::uint32_t>(p[1]) << 8) |
         (std::to_integer<std::uint32_t>(p[2]) << 16) | (std::to_integer<std::uint32_t>(p[3]) << 24);
}

std::size_t basic_size(std::byte b0) {
  switch (std::to_integer<unsigned>(b0) & 0x3f) {
    case 0: return 2;
    case 1: return 3;
    default: return 1;
  }
}

bool is_media(std::uint8_t type) {
  return type == static_cast<std::uint8_t>(MessageType::audio) ||
         type == static_cast<std::uint8_t>(MessageType::video) ||
         type == static_cast<std::uint8_t>(MessageType::aggregate);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reader

ChunkReader::ChunkReader(Limits limits) : limits_(limits) { streams_.reserve(8); }

ChunkReader::Stream* ChunkReader::find(std::uint32_t id) {
  if (last_ < streams_.size() && streams_[last_].id == id) return &streams_[last_];
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    if (streams_[i].id == id) {
      last_ = i;
      return &streams_[i];
    }
  }
  return nullptr;
}

ChunkReader::Step ChunkReader::fail(Error e) {
  failed_ = true;
  error_ = e;
  return Step::error;
}

void ChunkReader::drop_body(Stream& s) {
  if (s.body) {
    buffered_ -= s.length;
    s.body.reset();
  }
}

Expected<std::optional<Message>> ChunkReader::read(std::span<const std::byte>& in) {
  if (failed_) return unexpected(error_);
  for (;;) {
    Step r;
    if (pushback_pos_ < pushback_len_) {
      std::span<const std::byte> pb(pushback_.data() + pushback_pos_, pushback_len_ - pushback_pos_);
      r = step(pb);
      // `step` cannot make a new pushback from these bytes: that takes a five-byte header
      // after at least one byte of chunk data, more than a pushback holds.
      pushback_pos_ = pushback_len_ - pb.size();
    } else {
      if (in.empty()) return std::optional<Message>{};
      r = step(in);
    }
    if (r == Step::error) return unexpected(error_);
    if (r == Step::message) {
      std::optional<Message> m = std::move(ready_);
      ready_.reset();
      return m;
    }
  }
}

ChunkReader::Step ChunkReader::step(std::span<const std::byte>& src) {
  if (!in_payload_) return header(src);

  Stream& s = streams_[current_];
  const std::size_t take = std::min(chunk_left_, src.size());
  s.body->insert(s.body->end(), src.begin(), src.begin() + static_cast<std::ptrdiff_t>(take));
  src = src.subspan(take);
  chunk_left_ -= take;
  if (chunk_left_ > 0) return Step::more;
  in_payload_ = false;
  if (s.body->size() == s.length) return finish_message();
  return Step::more;
}

// Header bytes needed to know the whole header, given the bytes seen so far; grows as
// the basic header, the format and the timestamp field become known.
std::size_t ChunkReader::header_need() {
  if (hdr_have_ == 0) return 1;
  const std::size_t basic = basic_size(hdr_[0]);
  if (hdr_have_ < basic) return basic;
  const unsigned fmt = std::to_integer<unsigned>(hdr_[0]) >> 6;
  const std::size_t base = basic + kMessageHeaderSize[fmt];
  if (hdr_have_ < base) return base;
  if (fmt < 3) return be24(hdr_.data() + basic) == kTimestampMarker ? base + 4 : base;
  std::uint32_t id = std::to_integer<std::uint32_t>(hdr_[0]) & 0x3f;
  if (basic == 2) id = 64 + std::to_integer<std::uint32_t>(hdr_[1]);
  if (basic == 3) id = 64 + std::to_integer<std::uint32_t>(hdr_[1]) + (std::to_integer<std::uint32_t>(hdr_[2]) << 8);
  const Stream* s = find(id);
  return s && s->ext ? base + 4 : base;
}

ChunkReader::Step ChunkReader::header(std::span<const std::byte>& src) {
  for (;;) {
    const std::size_t need = header_need();
    if (hdr_have_ >= need) break;
    const std::size_t take = std::min(need - hdr_have_, src.size());
    std::memcpy(hdr_.data() + hdr_have_, src.data(), take);
    hdr_have_ += take;
    src = src.subspan(take);
    if (hdr_have_ < need) return Step::more;
  }

  const std::byte* h = hdr_.data();
  const unsigned fmt = std::to_integer<unsigned>(h[0]) >> 6;
  const std::size_t basic = basic_size(h[0]);
  std::uint32_t id = std::to_integer<std::uint32_t>(h[0]) & 0x3f;
  if (basic == 2) id = 64 + std::to_integer<std::uint32_t>(h[1]);
  if (basic == 3) id = 64 + std::to_integer<std::uint32_t>(h[1]) + (std::to_integer<std::uint32_t>(h[2]) << 8);
  const std::byte* m = h + basic;
  const std::size_t header_len = hdr_have_;
  hdr_have_ = 0;

  Stream* s = find(id);
  if (!s) {
    // A type-1 header names everything but the message stream, which then is 0 (as
    // FFmpeg and librtmp read it); types 2 and 3 need a header to start from.
    if (fmt >= 2) return fail(Error::unknown_chunk_stream);
    if (streams_.size() >= limits_.max_chunk_streams) return fail(Error::too_many_chunk_streams);
    streams_.push_back(Stream{});
    streams_.back().id = id;
    last_ = streams_.size() - 1;
    s = &streams_.back();
  }
  current_ = static_cast<std::size_t>(s - streams_.data());

  if (fmt == 3) {
    if (s->body) {
      // Continuation of the message in progress. The extended timestamp is repeated here
      // by FFmpeg, nginx-rtmp and the standard, but some peers leave it out: four bytes
      // that differ from the value announced are the chunk's data, not a timestamp.
      if (s->ext && header_len == basic + 4 && be32(m) != s->ext_value) {
        std::memcpy(pushback_.data(), m, 4);
        pushback_len_ = 4;
        pushback_pos_ = 0;
      }
      chunk_left_ = std::min<std::size_t>(chunk_size_, s->length - s->body->size());
      in_payload_ = true;
      return Step::more;
    }
    // A new message with every field of the previous one; the delta is repeated too
    // (after a type-0 header that is its timestamp, as FFmpeg reads it).
    if (s->ext) {
      s->ext_value = be32(m);
      s->delta = s->ext_value;
    }
    s->timestamp += s->delta;
    return start_message(*s);
  }

  const std::uint32_t field = be24(m);
  const bool ext = field == kTimestampMarker;
  const std::uint32_t value = ext ? be32(m + kMessageHeaderSize[fmt]) : field;
  s->ext = ext;
  s->ext_value = value;
  if (fmt == 0) {
    s->timestamp = value;
    s->delta = value;
    s->stream_id = le32(m + 7);
  } else {
    s->timestamp += value;
    s->delta = value;
  }
  if (fmt <= 1) {
    s->length = be24(m + 3);
    s->type = std::to_integer<std::uint8_t>(m[6]);
  }
  return start_message(*s);
}

ChunkReader::Step ChunkReader::start_message(Stream& s) {
  // A full header in the middle of a message abandons that message.
  drop_body(s);
  const std::size_t cap = is_media(s.type) ? limits_.max_message_size : limits_.max_command_size;
  if (s.length > cap) return fail(Error::message_too_large);
  if (buffered_ + s.length > limits_.max_buffered) return fail(Error::buffer_limit);
  s.body = std::make_shared<std::vector<std::byte>>();
  s.body->reserve(s.length);
  buffered_ += s.length;
  if (s.length == 0) return finish_message();
  chunk_left_ = std::min<std::size_t>(chunk_size_, s.length);
  in_payload_ = true;
  return Step::more;
}

ChunkReader::Step ChunkReader::finish_message() {
  Stream& s = streams_[current_];
  buffered_ -= s.length;
  Message msg{s.type, s.stream_id, s.timestamp, s.id, std::move(s.body)};
  s.body.reset();
  const auto& body = *msg.body;

  // Chunk-level control is applied here, before the next byte is parsed, because it
  // changes how that byte is read.
  if (msg.type == static_cast<std::uint8_t>(MessageType::set_chunk_size)) {
    if (body.size() < 4) return fail(Error::bad_control);
    const std::uint32_t size = be32(body.data());
    if (size == 0 || (size & 0x80000000u) || size > limits_.max_chunk_size) return fail(Error::bad_chunk_size);
    chunk_size_ = size;
    return Step::more;
  }
  if (msg.type == static_cast<std::uint8_t>(MessageType::abort)) {
    if (body.size() < 4) return fail(Error::bad_control);
    if (Stream* target = find(be32(body.data()))) drop_body(*target);
    return Step::more;
  }
  ready_ = std::move(msg);
  return Step::message;
}

// ---------------------------------------------------------------------------------------
// Writer

namespace {

void put_basic(std::vector<std::byte>& b, unsigned fmt, std::uint32_t id) {
  const auto f = static_cast<std::uint8_t>(fmt << 6);
  if (id < 64) {
    b.push_back(static_cast<std::byte>(f | id));
  } else if (id < 320) {
    b.push_back(static_cast<std::byte>(f));
    b.push_back(static_cast<std::byte>(id - 64));
  } else {
    b.push_back(static_cast<std::byte>(f | 1));
    b.push_back(static_cast<std::byte>((id - 64) & 0xff));
    b.push_back(static_cast<std::byte>((id - 64) >> 8));
  }
}

void put_be(std::vector<std::byte>& b, std::uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xff));
}

}  // namespace

Status ChunkWriter::write(Packet& out, std::uint32_t chunk_stream, const MessageHeader& header,
                          std::span<const std::byte> body) {
  return write_impl(out, chunk_stream, header, body, nullptr);
}

Status ChunkWriter::write(Packet& out, std::uint32_t chunk_stream, const MessageHeader& header,
                          const Payload& body) {
  return write_impl(out, chunk_stream, header, bytes_of(body), &body);
}

Status ChunkWriter::write_impl(Packet& out, std::uint32_t chunk_stream, const MessageHeader& header,
                               std::span<const std::byte> body, const Payload* shared) {
  if (body.size() > 0xffffff) return unexpected(Error::message_too_large);
  if (chunk_stream < 2) chunk_stream = 2;
  if (chunk_stream > 65599) chunk_stream = 65599;

  Stream* s = nullptr;
  for (Stream& candidate : streams_) {
    if (candidate.id == chunk_stream) s = &candidate;
  }
  if (!s) {
    streams_.push_back(Stream{});
    s = &streams_.back();
    s->id = chunk_stream;
  }

  const auto type = static_cast<std::uint8_t>(header.type);
  const auto length = static_cast<std::uint32_t>(body.size());
  unsigned fmt = 0;
  std::uint32_t delta = 0;
  if (s->valid && s->stream_id == header.stream_id && header.timestamp >= s->timestamp) {
    delta = header.timestamp - s->timestamp;
    if (s->length != length || s->type != type) {
      fmt = 1;
    } else if (!s->delta_known || s->delta != delta) {
      // After a type-0 header readers disagree on what a type-3 delta is, so the first
      // delta is always spelled out.
      fmt = 2;
    } else {
      fmt = 3;
    }
  }
  const std::uint32_t field = fmt == 0 ? header.timestamp : delta;
  const bool ext = field >= kTimestampMarker;

  const std::size_t chunk = chunk_size_;
  const std::size_t chunks = body.empty() ? 1 : (body.size() + chunk - 1) / chunk;
  const std::size_t ext_len = ext ? 4 : 0;
  const std::size_t head_need = out.head.size() + 18 + (chunks - 1) * (3 + ext_len) + (shared ? 0 : body.size());
  if (out.head.capacity() < head_need) out.head.reserve(std::max(head_need, 2 * out.head.capacity()));
  const std::size_t parts_need = out.parts.size() + (shared ? 2 * chunks + 1 : 1);
  if (out.parts.capacity() < parts_need) out.parts.reserve(std::max(parts_need, 2 * out.parts.capacity()));

  std::vector<std::byte>& h = out.head;
  const std::size_t start = h.size();
  put_basic(h, fmt, chunk_stream);
  if (fmt <= 2) put_be(h, ext ? kTimestampMarker : field, 3);
  if (fmt <= 1) {
    put_be(h, length, 3);
    h.push_back(static_cast<std::byte>(type));
  }
  if (fmt == 0) {
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::byte>((header.stream_id >> (8 * i)) & 0xff));
  }
  if (ext) put_be(h, field, 4);

  // The head grows in place; its new bytes are claimed as pieces (`claim_head`) rather
  // than appended again, so they are written once.
  std::size_t off = 0;
  std::size_t piece_start = start;
  for (std::size_t i = 0; i < chunks; ++i) {
    if (i > 0) {
      put_basic(h, 3, chunk_stream);
      if (ext) put_be(h, field, 4);
    }
    const std::size_t n = std::min(chunk, body.size() - off);
    if (shared) {
      out.claim_head(piece_start);
      out.append_shared(*shared, off, n);
      piece_start = h.size();
    } else {
      h.insert(h.end(), body.begin() + static_cast<std::ptrdiff_t>(off),
               body.begin() + static_cast<std::ptrdiff_t>(off + n));
    }
    off += n;
  }
  out.claim_head(piece_start);

  s->valid = true;
  s->type = type;
  s->stream_id = header.stream_id;
  s->length = length;
  s->timestamp = header.timestamp;
  s->delta = delta;
  s->delta_known = fmt != 0;
  return {};
}

}  // namespace velvane::rtmp
