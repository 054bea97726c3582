#pragma once
/// Byte buffers of the RTMP library: the shared immutable payload every inbound message
/// body is assembled into, and the gather-list packet every outbound write is made of.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velvane::rtmp {

/// One message body, allocated once and never changed afterwards; copies share it by
/// reference count and the last holder frees it. The same type a relay frame holds.
using Payload = std::shared_ptr<const std::vector<std::byte>>;

/// The bytes of a payload (empty for a null payload).
[[nodiscard]] inline std::span<const std::byte> bytes_of(const Payload& payload) noexcept {
  return payload ? std::span<const std::byte>(*payload) : std::span<const std::byte>{};
}

/// A payload holding a copy of `bytes` (for callers that start from a plain buffer).
[[nodiscard]] inline Payload make_payload(std::span<const std::byte> bytes) {
  return std::make_shared<const std::vector<std::byte>>(bytes.begin(), bytes.end());
}

/// One piece of a packet on the wire: a range of the packet's own `head` bytes when
/// `payload` is null, otherwise a range of that shared payload (kept alive by the slice).
struct Slice {
  Payload payload;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

/// Bytes to write to the peer, as a gather list: chunk headers and small message bodies
/// live in `head`, media bodies are referenced in place. `parts` lists the pieces in wire
/// order, so a caller hands them to one scatter/gather write.
struct Packet {
  std::vector<std::byte> head;
  std::vector<Slice> parts;

  /// Total number of bytes on the wire.
  [[nodiscard]] std::size_t size() const noexcept {
    std::size_t n = 0;
    for (const Slice& s : parts) n += s.length;
    return n;
  }

  /// True when there is nothing to write.
  [[nodiscard]] bool empty() const noexcept { return parts.empty(); }

  /// Calls `f(std::span<const std::byte>)` for every piece, in wire order. The spans stay
  /// valid while the packet is alive and unchanged.
  template <class F>
  void for_each_buffer(F&& f) const {
    for (const Slice& s : parts) {
      const std::byte* base = s.payload ? s.payload->data() : head.data();
      f(std::span<const std::byte>(base + s.offset, s.length));
    }
  }

  /// The pieces as spans, for a gather write (valid while the packet is alive and unchanged).
  [[nodiscard]] std::vector<std::span<const std::byte>> buffers() const {
    std::vector<std::span<const std::byte>> out;
    out.reserve(parts.size());
    for_each_buffer([&](std::span<const std::byte> b) { out.push_back(b); });
    return out;
  }

  /// All bytes copied into one buffer (tests, small writes).
  [[nodiscard]] std::vector<std::byte> flatten() const {
    std::vector<std::byte> out;
    out.reserve(size());
    for_each_buffer([&](std::span<const std::byte> b) { out.insert(out.end(), b.begin(), b.end()); });
    return out;
  }

  /// Appends bytes copied into `head`, merging with a preceding head piece.
  void append_copy(std::span<const std::byte> bytes) {
    const auto from = head.size();
    head.insert(head.end(), bytes.begin(), bytes.end());
    claim_head(from);
  }

  /// Registers the bytes of `head` from `from` to its end, written there in place, as one
  /// piece (merged with a preceding head piece), so they are written out only once.
  void claim_head(std::size_t from) {
    const auto offset = static_cast<std::uint32_t>(from);
    const auto length = static_cast<std::uint32_t>(head.size() - from);
    if (length == 0) return;
    if (!parts.empty() && !parts.back().payload && parts.back().offset + parts.back().length == offset) {
      parts.back().length += length;
    } else {
      parts.push_back(Slice{nullptr, offset, length});
    }
  }

  /// Appends a reference to `length` bytes of `payload` from `offset` (no copy).
  void append_shared(const Payload& payload, std::size_t offset, std::size_t length) {
    if (length == 0) return;
    parts.push_back(Slice{payload, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)});
  }

  /// Appends every piece of `other` after this packet's own.
  void append(const Packet& other) {
    for (const Slice& s : other.parts) {
      if (s.payload) {
        parts.push_back(s);
      } else {
        append_copy(std::span<const std::byte>(other.head.data() + s.offset, s.length));
      }
    }
  }
};

/// A session result: bytes to write to the peer, in the order results are taken.
struct Outbound {
  Packet packet;
};

}  // namespace velvane::rtmp
