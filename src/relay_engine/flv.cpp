#include "relay_engine/flv.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

namespace velvane::relay::flv {

namespace {

std::uint32_t be(std::span<const std::byte> b) {
  std::uint32_t v = 0;
  for (std::byte x : b) v = (v << 8) | std::to_integer<std::uint32_t>(x);
  return v;
}

constexpr std::byte byte_at(std::uint32_t v, int shift) { return std::byte(static_cast<std::uint8_t>(v >> shift)); }

}  // namespace

std::array<std::byte, kTagHeaderSize> encode_tag_header(const TagHeader& h) noexcept {
  const std::uint32_t size = h.size & kMaxPayloadSize;
  const std::uint32_t t = h.timestamp;
  return {std::byte{h.type},   byte_at(size, 16),  byte_at(size, 8), byte_at(size, 0),
          byte_at(t, 16),      byte_at(t, 8),      byte_at(t, 0),
          byte_at(t, 24),  // extension byte: the timestamp's upper 8 bits
          std::byte{0},        std::byte{0},       std::byte{0}};
}

TagHeader decode_tag_header(std::span<const std::byte, kTagHeaderSize> b) noexcept {
  // Two big-endian words: type · size, then timestamp bits 0–23 · bits 24–31.
  const std::uint32_t first = be(b.subspan(0, 4));
  const std::uint32_t w = be(b.subspan(4, 4));
  return TagHeader{static_cast<std::uint8_t>(first >> 24), first & kMaxPayloadSize,
                   ((w & 0xFF) << 24) | (w >> 8)};
}

std::array<std::byte, kTrailerSize> encode_trailer(std::uint32_t payload_size) noexcept {
  const std::uint32_t n = payload_size + static_cast<std::uint32_t>(kTagHeaderSize);
  return {byte_at(n, 24), byte_at(n, 16), byte_at(n, 8), byte_at(n, 0)};
}

namespace {
void put_tag(std::vector<std::byte>& out, Kind kind, std::uint32_t timestamp,
             std::span<const std::byte> payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  const auto head = encode_tag_header({wire(kind), size, timestamp});
  const auto tail = encode_trailer(size);
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), tail.begin(), tail.end());
}
}  // namespace

std::vector<std::byte> encode_tag(Kind kind, std::uint32_t timestamp,
                                  std::span<const std::byte> payload) {
  std::vector<std::byte> out;
  out.reserve(kTagHeaderSize + payload.size() + kTrailerSize);
  put_tag(out, kind, timestamp, payload);
  return out;
}

bool append_tag(std::vector<std::byte>& out, Kind kind, std::uint32_t timestamp,
                std::span<const std::byte> payload) {
  if (payload.size() > kMaxPayloadSize) return false;
  put_tag(out, kind, timestamp, payload);
  return true;
}

Task<Result<void>> write_tag(os::ChildProcess::Pipe& pipe, Kind kind,
                             std::uint32_t timestamp, std::span<const std::byte> payload) {
  if (payload.size() > kMaxPayloadSize) co_return fail(Code::pipe);
  const auto size = static_cast<std::uint32_t>(payload.size());
  const auto head = encode_tag_header({wire(kind), size, timestamp});
  const auto tail = encode_trailer(size);
  const std::array<asio::const_buffer, 3> buffers{asio::buffer(head),
                                                  asio::buffer(payload.data(), payload.size()),
                                                  asio::buffer(tail)};
  auto [ec, n] = co_await asio::async_write(pipe, buffers, use_tuple);
  if (ec) co_return fail(Code::pipe);
  co_return Result<void>{};
}

TagReader::TagReader(std::size_t capacity) : buffer_(std::max(capacity, kTagHeaderSize)) {}

std::array<asio::mutable_buffer, 2> TagReader::space() {
  // Only a partial header (or nothing) is left once `next()` has run dry: move it to the
  // front so the whole capacity is free again.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  const asio::mutable_buffer room(buffer_.data() + end_, buffer_.size() - end_);
  direct_ = 0;
  if (open_ && buffered() == 0) {
    // A payload larger than what arrived: its rest goes straight into its own vector, and
    // whatever follows it into the buffer, in one scatter read.
    direct_ = body_->size() - filled_;
    return {asio::mutable_buffer(body_->data() + filled_, direct_), room};
  }
  return {room, asio::mutable_buffer()};
}

void TagReader::commit(std::size_t n) noexcept {
  const std::size_t into_body = std::min(n, direct_);
  filled_ += into_body;
  end_ += n - into_body;
  direct_ = 0;
}

void TagReader::drop(std::size_t& count) noexcept {
  const std::size_t n = std::min(count, buffered());
  begin_ += n;
  count -= n;
}

std::optional<Frame> TagReader::next() {
  for (;;) {
    if (skip_ > 0) {
      drop(skip_);
      if (skip_ > 0) return std::nullopt;
    }
    if (open_) {
      const std::size_t n = std::min(body_->size() - filled_, buffered());
      if (n > 0) std::memcpy(body_->data() + filled_, buffer_.data() + begin_, n);
      begin_ += n;
      filled_ += n;
      if (filled_ < body_->size()) return std::nullopt;
      open_ = false;
      skip_ = kTrailerSize;
      drop(skip_);
      return Frame{payloads_.share(std::move(body_)), tag_.timestamp, kind_};
    }
    if (buffered() < kTagHeaderSize) return std::nullopt;
    tag_ = decode_tag_header(std::span<const std::byte, kTagHeaderSize>(buffer_.data() + begin_,
                                                                          kTagHeaderSize));
    begin_ += kTagHeaderSize;
    const auto kind = media_kind(tag_.type);
    if (!kind) {
      skip_ = std::size_t{tag_.size} + kTrailerSize;  // script data
      continue;
    }
    kind_ = *kind;
    body_ = payloads_.take(tag_.size);
    filled_ = 0;
    open_ = true;
  }
}

bool TagReader::at_boundary() const noexcept { return !open_ && skip_ == 0 && buffered() == 0; }

Result<std::vector<Frame>> parse_file(std::span<const std::byte> file) {
  if (file.size() < kFileHeaderSize || file[0] != std::byte{'F'} || file[1] != std::byte{'L'} ||
      file[2] != std::byte{'V'}) {
    return fail(Code::input);
  }
  // The header length field says where the first PreviousTagSize starts.
  const std::uint32_t header_length = be(file.subspan(5, 4));
  if (header_length < 9 || header_length > file.size() - kTrailerSize) return fail(Code::input);
  std::size_t at = header_length + kTrailerSize;
  std::vector<Frame> frames;
  while (at < file.size()) {
    if (file.size() - at < kTagHeaderSize) return fail(Code::input);
    const auto h = decode_tag_header(file.subspan(at).first<kTagHeaderSize>());
    at += kTagHeaderSize;
    if (file.size() - at < std::size_t{h.size} + kTrailerSize) return fail(Code::input);
    if (const auto kind = media_kind(h.type)) {
      auto body = file.subspan(at, h.size);
      frames.push_back(Frame{make_payload(std::vector<std::byte>(body.begin(), body.end())),
                             h.timestamp, *kind});
    }
    at += h.size + kTrailerSize;
  }
  return frames;
}

}  // namespace velvane::relay::flv
