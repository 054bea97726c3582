#pragma once
/// The FLV byte layout spoken over FFmpeg's pipes: the 13-byte file header (with
/// PreviousTagSize0), the 11-byte tag header with its timestamp extension byte, and the
/// 4-byte PreviousTagSize trailer. All integers are big-endian.
///
/// A tag is: type (1) · payload size (3) · timestamp bits 0–23 (3) · timestamp bits 24–31
/// (1) · stream id 0 (3) · payload · PreviousTagSize = payload size + 11 (4).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/async/asio.hpp"
#include "common/code.hpp"
#include "os/process.hpp"
#include "relay_engine/frame.hpp"
#include "relay_engine/payload_pool.hpp"

namespace velvane::relay::flv {

inline constexpr std::size_t kFileHeaderSize = 13;
inline constexpr std::size_t kTagHeaderSize = 11;
inline constexpr std::size_t kTrailerSize = 4;
/// The payload size field is 24 bits wide.
inline constexpr std::uint32_t kMaxPayloadSize = 0xFFFFFF;

/// "FLV", version 1, flags 5 (audio and video), header length 9, PreviousTagSize0 = 0.
inline constexpr std::array<std::byte, kFileHeaderSize> kAvFileHeader{
    std::byte{0x46}, std::byte{0x4C}, std::byte{0x56}, std::byte{0x01}, std::byte{0x05},
    std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0x09}, std::byte{0x00},
    std::byte{0x00}, std::byte{0x00}, std::byte{0x00}};

/// The same with flags 4 (audio only), for the level meter's decoder.
inline constexpr std::array<std::byte, kFileHeaderSize> kAudioFileHeader{
    std::byte{0x46}, std::byte{0x4C}, std::byte{0x56}, std::byte{0x01}, std::byte{0x04},
    std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0x09}, std::byte{0x00},
    std::byte{0x00}, std::byte{0x00}, std::byte{0x00}};

/// A tag header as it is on the wire: `type` is any tag type byte, script data included.
struct TagHeader {
  std::uint8_t type = 0;
  std::uint32_t size = 0;  // payload bytes, 24 bits
  std::uint32_t timestamp = 0;
  friend bool operator==(const TagHeader&, const TagHeader&) = default;
};

/// The 11 header bytes of a tag; `size` is cut to 24 bits (callers keep payloads smaller).
[[nodiscard]] std::array<std::byte, kTagHeaderSize> encode_tag_header(const TagHeader& header) noexcept;

/// Reads a tag header. The stream id bytes are not checked.
[[nodiscard]] TagHeader decode_tag_header(std::span<const std::byte, kTagHeaderSize> bytes) noexcept;

/// The PreviousTagSize that follows a tag with `payload_size` bytes of payload.
[[nodiscard]] std::array<std::byte, kTrailerSize> encode_trailer(std::uint32_t payload_size) noexcept;

/// One whole FLV tag (header, payload, trailer) copied into a buffer, for tests and tools;
/// the pipes are written with gather writes instead.
[[nodiscard]] std::vector<std::byte> encode_tag(Kind kind, std::uint32_t timestamp,
                                                std::span<const std::byte> payload);

/// The same tag appended to `out`, for writers that send a few small tags at once. False,
/// and `out` unchanged, when the payload does not fit the 24-bit size field.
[[nodiscard]] bool append_tag(std::vector<std::byte>& out, Kind kind, std::uint32_t timestamp,
                              std::span<const std::byte> payload);

/// Writes one tag to a pipe as one gather write: the 11 header bytes, `payload` straight
/// from its buffer, the 4 trailer bytes. `Code::pipe` when the write fails (the reader is
/// gone) or the payload does not fit the 24-bit size field.
Task<Result<void>> write_tag(os::ChildProcess::Pipe& pipe, Kind kind,
                             std::uint32_t timestamp, std::span<const std::byte> payload);

/// Cuts FLV tags out of a byte stream that arrives in pieces of any size, with one read of
/// up to the buffer's capacity per wake-up instead of one per header, payload and trailer.
/// The stream starts with the 13-byte file header, which is skipped unread; tags other
/// than audio and video are skipped too. Each tag's payload is written once into the
/// vector that becomes its `Payload`: from the buffer when it is there already, else read
/// straight into it (`space()` offers the payload's missing part before the buffer).
///
/// Use: read into `space()` (a scatter read), `commit()` what was read, then take `next()`
/// until it gives nothing.
class TagReader {
 public:
  static constexpr std::size_t kDefaultCapacity = 64 * 1024;
  explicit TagReader(std::size_t capacity = kDefaultCapacity);

  /// Where the next read goes, in stream order (the second part may be empty).
  [[nodiscard]] std::array<asio::mutable_buffer, 2> space();
  /// `n` bytes were read into `space()`.
  void commit(std::size_t n) noexcept;
  /// The next whole audio or video tag, or nothing until more bytes come.
  [[nodiscard]] std::optional<Frame> next();
  /// True between tags: the stream may end here without cutting a tag.
  [[nodiscard]] bool at_boundary() const noexcept;

 private:
  [[nodiscard]] std::size_t buffered() const noexcept { return end_ - begin_; }
  void drop(std::size_t& count) noexcept;

  std::vector<std::byte> buffer_;
  std::size_t begin_ = 0, end_ = 0;  // unparsed bytes in `buffer_`
  std::size_t skip_ = kFileHeaderSize;  // bytes still to pass over unread
  bool open_ = false;  // a payload is being filled
  TagHeader tag_;
  Kind kind_ = Kind::none;  // `tag_`'s, once it is known to be audio or video
  // Each tag's payload: a vector taken from the pool, back in it once every holder is done.
  PayloadPool payloads_;
  std::unique_ptr<std::vector<std::byte>> body_;
  std::size_t filled_ = 0;  // bytes of `body_` written
  std::size_t direct_ = 0;  // bytes `space()` offered straight into `body_`
};

/// Splits a whole FLV file (header included) into frames of kinds 8 and 9, in order; other
/// tags (script data) are skipped. Fails with `Code::input` on a bad signature or a tag cut
/// short.
[[nodiscard]] Result<std::vector<Frame>> parse_file(std::span<const std::byte> file);

}  // namespace velvane::relay::flv
