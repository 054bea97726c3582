#pragma once
/// AMF0, the value encoding of RTMP commands and metadata: a value type, an encoder and a
/// decoder. The decoder rejects malformed input (truncation, unknown or unsupported
/// markers, lengths past the end, nesting deeper than `kMaxDepth`) with an error value and
/// never allocates more than a small multiple of its input.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rtmp/error.hpp"

namespace velvane::rtmp::amf0 {

/// Deepest nesting of objects and arrays the decoder accepts (the top level counts as 1).
inline constexpr std::size_t kMaxDepth = 64;

/// Type markers on the wire.
enum class Marker : std::uint8_t {
  number = 0x00,
  boolean = 0x01,
  string = 0x02,
  object = 0x03,
  null = 0x05,
  undefined = 0x06,
  ecma_array = 0x08,
  object_end = 0x09,
  strict_array = 0x0a,
  date = 0x0b,
  long_string = 0x0c,
};

struct Null {
  friend bool operator==(Null, Null) = default;
};
struct Undefined {
  friend bool operator==(Undefined, Undefined) = default;
};
struct Date {
  double milliseconds = 0;  ///< since the Unix epoch
  std::int16_t timezone = 0;  ///< minutes; senders write 0
  friend bool operator==(const Date&, const Date&) = default;
};

struct Property;
struct Value;

// The containers declare their special members and define them below, once `Property`
// and `Value` are complete: clang instantiates them eagerly inside `std::variant`.
#define VELVANE_AMF0_CONTAINER(Name, Element, member)  \
  struct Name {                                         \
    std::vector<Element> member;                        \
    Name();                                             \
    Name(std::vector<Element> elements);                \
    Name(const Name&);                                  \
    Name(Name&&) noexcept;                              \
    Name& operator=(const Name&);                       \
    Name& operator=(Name&&) noexcept;                   \
    ~Name();                                            \
    friend bool operator==(const Name&, const Name&);   \
  };

/// An anonymous object: named properties in wire order (keys may repeat; `find` takes the first).
VELVANE_AMF0_CONTAINER(Object, Property, properties)
/// An associative ("ECMA") array; on the wire like an object with a count hint in front.
VELVANE_AMF0_CONTAINER(EcmaArray, Property, properties)
/// A dense array of values.
VELVANE_AMF0_CONTAINER(StrictArray, Value, items)
#undef VELVANE_AMF0_CONTAINER

/// One AMF0 value. Strings of any length are `std::string` (written as long strings past
/// 65535 bytes); a default-constructed value is null.
struct Value {
  using Variant = std::variant<Null, Undefined, double, bool, std::string, Object, EcmaArray, StrictArray, Date>;
  Variant v;

  /// Null, or the value given; integers become numbers.
  Value() = default;
  Value(Null) {}
  Value(Undefined u) : v(u) {}
  Value(double d) : v(d) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) : v(static_cast<double>(i)) {}
  Value(bool b) : v(b) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Object o) : v(std::move(o)) {}
  Value(EcmaArray a) : v(std::move(a)) {}
  Value(StrictArray a) : v(std::move(a)) {}
  Value(Date d) : v(d) {}

  /// True for null.
  [[nodiscard]] bool is_null() const noexcept { return std::holds_alternative<Null>(v); }
  /// True for undefined.
  [[nodiscard]] bool is_undefined() const noexcept { return std::holds_alternative<Undefined>(v); }
  /// The number, if this is one.
  [[nodiscard]] std::optional<double> number() const noexcept;
  /// The boolean, if this is one.
  [[nodiscard]] std::optional<bool> boolean() const noexcept;
  /// The string, if this is one (null otherwise); valid while the value is.
  [[nodiscard]] const std::string* string() const noexcept;
  /// The properties of an object or an ECMA array (null for other types).
  [[nodiscard]] const std::vector<Property>* properties() const noexcept;
  /// The first property named `key` of an object or ECMA array, or null.
  [[nodiscard]] const Value* find(std::string_view key) const noexcept;
  /// The string property `key` of an object or ECMA array, or null.
  [[nodiscard]] const std::string* find_string(std::string_view key) const noexcept;

  friend bool operator==(const Value&, const Value&);
};

struct Property {
  std::string key;
  Value value;
  friend bool operator==(const Property&, const Property&) = default;
};

#define VELVANE_AMF0_CONTAINER_MEMBERS(Name, Element, member)                     \
  inline Name::Name() = default;                                                   \
  inline Name::Name(std::vector<Element> elements) : member(std::move(elements)) {} \
  inline Name::Name(const Name&) = default;                                        \
  inline Name::Name(Name&&) noexcept = default;                                    \
  inline Name& Name::operator=(const Name&) = default;                             \
  inline Name& Name::operator=(Name&&) noexcept = default;                         \
  inline Name::~Name() = default;
VELVANE_AMF0_CONTAINER_MEMBERS(Object, Property, properties)
VELVANE_AMF0_CONTAINER_MEMBERS(EcmaArray, Property, properties)
VELVANE_AMF0_CONTAINER_MEMBERS(StrictArray, Value, items)
#undef VELVANE_AMF0_CONTAINER_MEMBERS

/// An object with the given properties, in order: `object({{"code", "X"}, {"level", "status"}})`.
[[nodiscard]] Object object(std::initializer_list<Property> properties);
/// An ECMA array with the given properties, in order.
[[nodiscard]] EcmaArray ecma_array(std::initializer_list<Property> properties);
/// A strict array of the given values.
[[nodiscard]] StrictArray strict_array(std::initializer_list<Value> items);

/// Appends the encoding of `value` to `out`. Keys longer than 65535 bytes are cut to that
/// length (the format cannot carry more); the caller bounds the nesting of what it builds.
void encode(const Value& value, std::vector<std::byte>& out);
/// Appends a number.
void encode_number(double number, std::vector<std::byte>& out);
/// Appends a string (a long string past 65535 bytes).
void encode_string(std::string_view text, std::vector<std::byte>& out);
/// Appends a boolean.
void encode_boolean(bool b, std::vector<std::byte>& out);
/// Appends null.
void encode_null(std::vector<std::byte>& out);

/// Decodes one value from the front of `in` and advances `in` past it.
/// Errors: `Error::bad_amf` (malformed or unsupported), `Error::amf_too_deep`.
[[nodiscard]] Expected<Value> decode(std::span<const std::byte>& in);

/// Decodes a whole buffer as a sequence of values (a command or data message body).
/// Errors: as `decode`.
[[nodiscard]] Expected<std::vector<Value>> decode_all(std::span<const std::byte> in);

}  // namespace velvane::rtmp::amf0
