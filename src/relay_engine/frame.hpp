#pragma once
/// `Frame`: one RTMP audio or video message body (an FLV tag body) with its timestamp and
/// kind, sharing its payload by reference count. Copying a frame never copies the bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "rtmp/bytes.hpp"

namespace velvane::relay {

/// Shared, immutable payload bytes, as the RTMP library assembles them; the last holder
/// frees them.
using Payload = rtmp::Payload;

/// Wraps bytes that nobody else holds into a payload (no copy).
inline Payload make_payload(std::vector<std::byte>&& bytes) {
  return std::make_shared<const std::vector<std::byte>>(std::move(bytes));
}

/// What a frame carries. The values are the FLV tag types, which are also the RTMP message
/// type ids; `wire` and `media_kind` are where a kind becomes that byte and back.
enum class Kind : std::uint8_t {
  none = 0,  // a default frame, no media
  audio = 8,
  video = 9,
  script = 18,  // FLV script data: a tag the relay passes over, never a frame's kind
};

/// The tag type (message type id) byte of `kind`.
[[nodiscard]] constexpr std::uint8_t wire(Kind kind) noexcept { return std::to_underlying(kind); }

/// The kind of a tag type byte when it is audio or video; nothing for any other tag.
[[nodiscard]] constexpr std::optional<Kind> media_kind(std::uint8_t type) noexcept {
  if (type == wire(Kind::audio)) return Kind::audio;
  if (type == wire(Kind::video)) return Kind::video;
  return std::nullopt;
}

struct Frame {
  Payload payload;
  /// Milliseconds as carried by the RTMP message.
  std::uint32_t timestamp = 0;
  Kind kind = Kind::none;

  [[nodiscard]] std::span<const std::byte> bytes() const {
    return payload ? std::span<const std::byte>(*payload) : std::span<const std::byte>{};
  }
  [[nodiscard]] std::size_t size() const { return payload ? payload->size() : 0; }
  /// Byte `i` of the payload, or -1 when the payload is shorter.
  [[nodiscard]] int byte(std::size_t i) const {
    return i < size() ? std::to_integer<int>((*payload)[i]) : -1;
  }
  /// A codec sequence header (AVC or AAC): payload at least 2 bytes, byte 1 == 0.
  [[nodiscard]] bool is_sequence_header() const { return size() >= 2 && byte(1) == 0; }
  /// Video with AVC NAL units (byte 1 == 1).
  [[nodiscard]] bool is_video_nalu() const { return kind == Kind::video && size() >= 2 && byte(1) == 1; }
  /// An AVC key frame with NAL units: 0x17 then 1.
  [[nodiscard]] bool is_avc_keyframe() const { return is_video_nalu() && byte(0) == 0x17; }
};

}  // namespace velvane::relay
