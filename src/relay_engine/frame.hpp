#pragma once
/// `Frame`: one RTMP audio or video message body (an FLV tag body) with its timestamp and
/// kind, sharing its payload by reference count. Copying a frame never copies the bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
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

enum Kind : std::uint8_t {
  kind_none = 0,  // a default frame, no media
  kind_audio = 8,
  kind_video = 9,
};

struct Frame {
  Payload payload;
  /// Milliseconds as carried by the RTMP message.
  std::uint32_t timestamp = 0;
  std::uint8_t kind = kind_none;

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
  [[nodiscard]] bool is_video_nalu() const { return kind == kind_video && size() >= 2 && byte(1) == 1; }
  /// An AVC key frame with NAL units: 0x17 then 1.
  [[nodiscard]] bool is_avc_keyframe() const { return is_video_nalu() && byte(0) == 0x17; }
};

}  // namespace velvane::relay
