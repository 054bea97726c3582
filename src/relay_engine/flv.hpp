#pragma once
/// The FLV byte layout spoken over FFmpeg's pipes: the 13-byte file header (with
/// PreviousTagSize0), the 11-byte tag header with its timestamp extension byte, and the
/// 4-byte PreviousTagSize trailer. All integers are big-endian.
///
/// A tag is: kind (1) · payload size (3) · timestamp bits 0–23 (3) · timestamp bits 24–31
/// (1) · stream id 0 (3) · payload · PreviousTagSize = payload size + 11 (4).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/async/asio.hpp"
#include "common/code.hpp"
#include "os/process.hpp"
#include "relay_engine/frame.hpp"

namespace velvane::relay::flv {

inline constexpr std::size_t file_header_size = 13;
inline constexpr std::size_t tag_header_size = 11;
inline constexpr std::size_t trailer_size = 4;
/// The payload size field is 24 bits wide.
inline constexpr std::uint32_t max_payload_size = 0xFFFFFF;

/// "FLV", version 1, flags 5 (audio and video), header length 9, PreviousTagSize0 = 0.
inline constexpr std::array<std::byte, file_header_size> av_file_header{
    std::byte{0x46}, std::byte{0x4C}, std::byte{0x56}, std::byte{0x01}, std::byte{0x05},
    std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0x09}, std::byte{0x00},
    std::byte{0x00}, std::byte{0x00}, std::byte{0x00}};

/// The same with flags 4 (audio only), for the level meter's decoder.
inline constexpr std::array<std::byte, file_header_size> audio_file_header{
    std::byte{0x46}, std::byte{0x4C}, std::byte{0x56}, std::byte{0x01}, std::byte{0x04},
    std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0x09}, std::byte{0x00},
    std::byte{0x00}, std::byte{0x00}, std::byte{0x00}};

struct TagHeader {
  std::uint8_t kind = 0;
  std::uint32_t size = 0;  // payload bytes, 24 bits
  std::uint32_t timestamp = 0;
  friend bool operator==(const TagHeader&, const TagHeader&) = default;
};

/// The 11 header bytes of a tag; `size` is cut to 24 bits (callers keep payloads smaller).
[[nodiscard]] std::array<std::byte, tag_header_size> encode_tag_header(const TagHeader& header) noexcept;

/// Reads a tag header. The stream id bytes are not checked.
[[nodiscard]] TagHeader decode_tag_header(std::span<const std::byte, tag_header_size> bytes) noexcept;

/// The PreviousTagSize that follows a tag with `payload_size` bytes of payload.
[[nodiscard]] std::array<std::byte, trailer_size> encode_trailer(std::uint32_t payload_size) noexcept;

/// One whole FLV tag (header, payload, trailer) copied into a buffer, for tests and tools;
/// the pipes are written with gather writes instead.
[[nodiscard]] std::vector<std::byte> encode_tag(std::uint8_t kind, std::uint32_t timestamp,
                                                std::span<const std::byte> payload);

/// Writes one tag to a pipe as one gather write: the 11 header bytes, `payload` straight
/// from its buffer, the 4 trailer bytes. `Code::pipe` when the write fails (the reader is
/// gone) or the payload does not fit the 24-bit size field.
Task<Result<void>> write_tag(os::ChildProcess::Pipe& pipe, std::uint8_t kind,
                             std::uint32_t timestamp, std::span<const std::byte> payload);

/// Splits a whole FLV file (header included) into frames of kinds 8 and 9, in order; other
/// tags (script data) are skipped. Fails with `Code::input` on a bad signature or a tag cut
/// short.
[[nodiscard]] Result<std::vector<Frame>> parse_file(std::span<const std::byte> file);

}  // namespace velvane::relay::flv
