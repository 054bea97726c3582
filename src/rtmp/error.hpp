#pragma once
/// Errors of the RTMP library and the small result types that carry them. The library
/// builds with every compiler the project uses (the fuzz build's clang has no
/// `std::expected`), so `Expected<T>` is a minimal stand-in with the same surface.

#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

namespace velvane::rtmp {

/// What went wrong. Every error a session returns from `feed` poisons it; the errors a
/// command returns for a call in the wrong state (`Error::state`, `Error::unknown_request`)
/// do not.
enum class Error : std::uint8_t {
  bad_version,            ///< handshake: C0/S0 version byte is not 3
  handshake_done,         ///< handshake: bytes fed after it completed
  bad_chunk_size,         ///< set-chunk-size of 0, with the top bit set, or above the cap
  unknown_chunk_stream,   ///< a compressed chunk header on a chunk stream with no full header yet
  too_many_chunk_streams, ///< more live chunk streams than the cap
  message_too_large,      ///< a message longer than the cap for its type
  buffer_limit,           ///< partly received messages would hold more bytes than the cap
  bad_control,            ///< a protocol control or user control message too short or invalid
  bad_amf,                ///< malformed AMF0 (truncated, unknown marker, bad length)
  amf_too_deep,           ///< AMF0 nesting deeper than the cap
  bad_command,            ///< a command or response without the values it must carry
  too_many_requests,      ///< more unanswered requests, or messages held behind them, than the cap
  unknown_request,        ///< a request id that is not pending (command misuse; not poisoning)
  state,                  ///< a command called in the wrong state (not poisoning)
};

/// A short lower-case name of the error ("bad_amf"), for diagnostics.
[[nodiscard]] std::string_view name(Error error) noexcept;

/// The error half of an `Expected`.
struct Unexpected {
  Error error;
};

/// Shorthand: `return unexpected(Error::bad_amf);`.
[[nodiscard]] constexpr Unexpected unexpected(Error error) noexcept { return Unexpected{error}; }

/// A value or an error, with the part of `std::expected`'s interface the library uses.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit like std::expected
  Expected(Unexpected u) : v_(std::in_place_index<1>, u.error) {}      // NOLINT

  [[nodiscard]] bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  /// The error; only valid when `!has_value()`.
  [[nodiscard]] Error error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

/// Success or an error, for operations without a value.
template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Unexpected u) : ok_(false), error_(u.error) {}  // NOLINT

  [[nodiscard]] bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  /// The error; only valid when `!has_value()`.
  [[nodiscard]] Error error() const noexcept { return error_; }

 private:
  bool ok_ = true;
  Error error_ = Error::state;
};

using Status = Expected<void>;

}  // namespace velvane::rtmp
