/*
 * Converts AMF0 values to bytes and back, and looks up values inside decoded trees. Encoding walks
 * the variant and appends to one caller-owned buffer, with containers calling back into `encode`
 * for their children. Decoding mirrors this with a cursor that shrinks as bytes are read,
 * recursing for nested values while a depth counter limits the recursion. Both directions share
 * the big-endian layout and the key form without a marker, so a change to one side needs the
 * matching change on the other.
 */
#include "rtmp/amf0.hpp"

#include <bit>
#include <cstring>

namespace velvane::rtmp::amf0 {

bool operator==(const Object& a, const Object& b) { return a.properties == b.properties; }
bool operator==(const EcmaArray& a, const EcmaArray& b) { return a.properties == b.properties; }
bool operator==(const StrictArray& a, const StrictArray& b) { return a.items == b.items; }
// Variant equality compares the held kind first, so null and undefined differ; a number holding
// NaN is unequal even to itself.
bool operator==(const Value& a, const Value& b) { return a.v == b.v; }

// Kinds are not converted: a boolean true or the string "1" gives nothing here, not 1.
std::optional<double> Value::number() const noexcept {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}

std::optional<bool> Value::boolean() const noexcept {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  return std::nullopt;
}

const std::string* Value::string() const noexcept { return std::get_if<std::string>(&v); }

// An empty object still gives a non-null pointer, to an empty list. Strict arrays give null
// because their items have no keys.
const std::vector<Property>* Value::properties() const noexcept {
  if (const auto* o = std::get_if<Object>(&v)) return &o->properties;
  if (const auto* a = std::get_if<EcmaArray>(&v)) return &a->properties;
  return nullptr;
}

// Linear scan in stored order. The result points into this value's own property list, so changing
// that list can leave it dangling.
const Value* Value::find(std::string_view key) const noexcept {
  const auto* props = properties();
  if (!props) return nullptr;
  for (const Property& p : *props) {
    if (p.key == key) return &p.value;
  }
  return nullptr;
}

// The first property with the key decides: if it is a number and a later duplicate is a string,
// the result is null.
const std::string* Value::find_string(std::string_view key) const noexcept {
  const Value* found = find(key);
  return found ? found->string() : nullptr;
}

Object object(std::initializer_list<Property> properties) { return Object{std::vector<Property>(properties)}; }
EcmaArray ecma_array(std::initializer_list<Property> properties) { return EcmaArray{std::vector<Property>(properties)}; }
StrictArray strict_array(std::initializer_list<Value> items) { return StrictArray{std::vector<Value>(items)}; }

namespace {

void put_u8(std::uint8_t b, std::vector<std::byte>& out) { out.push_back(static_cast<std::byte>(b)); }

// Writes the low `bytes` bytes of `v`, highest first: 0x1234 with `bytes` 2 gives 12 34. Higher
// bits are dropped silently, so callers choose a width that fits.
void put_be(std::uint64_t v, int bytes, std::vector<std::byte>& out) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xff));
}

void put_marker(Marker m, std::vector<std::byte>& out) { put_u8(static_cast<std::uint8_t>(m), out); }

// `s` must not point into `out`, since the insertion may move the buffer.
void put_raw(std::string_view s, std::vector<std::byte>& out) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  out.insert(out.end(), p, p + s.size());
}

void put_key(std::string_view key, std::vector<std::byte>& out) {
  // The length must match the bytes that follow: a key of 65536 bytes would otherwise announce
  // length 0 and its text would be read as a value.
  if (key.size() > 0xffff) key = key.substr(0, 0xffff);
  put_be(key.size(), 2, out);
  put_raw(key, out);
}

void put_properties(const std::vector<Property>& props, std::vector<std::byte>& out) {
  for (const Property& p : props) {
    put_key(p.key, out);
    encode(p.value, out);
  }
  // The list ends with an empty key and the end marker, 00 00 09. The marker is no value type, so
  // a real property with an empty key stays distinguishable.
  put_be(0, 2, out);
  put_marker(Marker::object_end, out);
}

}  // namespace

void encode_number(double number, std::vector<std::byte>& out) {
  put_marker(Marker::number, out);
  // The IEEE 754 bits go out unchanged, so 1.0 becomes 3f f0 and six zero bytes.
  put_be(std::bit_cast<std::uint64_t>(number), 8, out);
}

void encode_string(std::string_view text, std::vector<std::byte>& out) {
  // 65535 bytes still fit the two-byte length; 65536 switches to the long form with length 00 01
  // 00 00.
  if (text.size() <= 0xffff) {
    put_marker(Marker::string, out);
    put_be(text.size(), 2, out);
  } else {
    put_marker(Marker::long_string, out);
    put_be(text.size(), 4, out);
  }
  put_raw(text, out);
}

void encode_boolean(bool b, std::vector<std::byte>& out) {
  put_marker(Marker::boolean, out);
  put_u8(b ? 1 : 0, out);
}

void encode_null(std::vector<std::byte>& out) { put_marker(Marker::null, out); }

void encode(const Value& value, std::vector<std::byte>& out) {
  struct Visitor {
    std::vector<std::byte>& out;
    void operator()(Null) const { encode_null(out); }
    void operator()(Undefined) const { put_marker(Marker::undefined, out); }
    void operator()(double d) const { encode_number(d, out); }
    void operator()(bool b) const { encode_boolean(b, out); }
    void operator()(const std::string& s) const { encode_string(s, out); }
    void operator()(const Object& o) const {
      put_marker(Marker::object, out);
      put_properties(o.properties, out);
    }
    void operator()(const EcmaArray& a) const {
      put_marker(Marker::ecma_array, out);
      // The count is exact here, yet the end marker still follows, because `Decoder` normally
      // stops at the marker and not at the count.
      put_be(a.properties.size(), 4, out);
      put_properties(a.properties, out);
    }
    void operator()(const StrictArray& a) const {
      put_marker(Marker::strict_array, out);
      put_be(a.items.size(), 4, out);
      for (const Value& item : a.items) encode(item, out);
    }
    void operator()(const Date& d) const {
      put_marker(Marker::date, out);
      put_be(std::bit_cast<std::uint64_t>(d.milliseconds), 8, out);
      // Negative offsets travel as two's complement: -60 is written as ff c4, and the decoder
      // casts back through `uint16_t` to restore the sign.
      put_be(static_cast<std::uint16_t>(d.timezone), 2, out);
    }
  };
  std::visit(Visitor{out}, value.v);
}

namespace {

// `in_` is a reference, so nested calls all advance the same cursor. After an error it may rest in
// the middle of a value.
class Decoder {
 public:
  explicit Decoder(std::span<const std::byte>& in) : in_(in) {}

  // `depth` is the level of the value being read, 1 at the top. Only containers test it, so a
  // container at level 64 is accepted and may hold scalars, while a container inside it fails.
  Expected<Value> value(std::size_t depth) {
    if (in_.empty()) return unexpected(Error::bad_amf);
    const auto marker = static_cast<Marker>(in_[0]);
    in_ = in_.subspan(1);
    switch (marker) {
      case Marker::number: {
        std::uint64_t bits = 0;
        if (!be(8, bits)) return unexpected(Error::bad_amf);
        return Value(std::bit_cast<double>(bits));
      }
      case Marker::boolean: {
        if (in_.empty()) return unexpected(Error::bad_amf);
        const bool b = in_[0] != std::byte{0};
        in_ = in_.subspan(1);
        return Value(b);
      }
      case Marker::string:
      case Marker::long_string: {
        std::uint64_t len = 0;
        if (!be(marker == Marker::string ? 2 : 4, len)) return unexpected(Error::bad_amf);
        std::string s;
        if (!text(len, s)) return unexpected(Error::bad_amf);
        return Value(std::move(s));
      }
      case Marker::object: {
        if (depth > kMaxDepth) return unexpected(Error::amf_too_deep);
        Object o;
        if (auto s = properties(depth + 1, o.properties, nullptr); !s) return unexpected(s.error());
        return Value(std::move(o));
      }
      case Marker::ecma_array: {
        if (depth > kMaxDepth) return unexpected(Error::amf_too_deep);
        std::uint64_t count = 0;
        if (!be(4, count)) return unexpected(Error::bad_amf);
        EcmaArray a;
        if (auto s = properties(depth + 1, a.properties, &count); !s) return unexpected(s.error());
        return Value(std::move(a));
      }
      case Marker::strict_array: {
        if (depth > kMaxDepth) return unexpected(Error::amf_too_deep);
        std::uint64_t count = 0;
        if (!be(4, count)) return unexpected(Error::bad_amf);
        // Every item takes at least one byte: a count beyond what is left is a lie, and
        // checking it first keeps a four-byte count from reserving gigabytes.
        if (count > in_.size()) return unexpected(Error::bad_amf);
        StrictArray a;
        a.items.reserve(static_cast<std::size_t>(count));
        // Strict arrays have no end marker; the count alone decides where they stop.
        for (std::uint64_t i = 0; i < count; ++i) {
          auto item = value(depth + 1);
          if (!item) return unexpected(item.error());
          a.items.push_back(std::move(*item));
        }
        return Value(std::move(a));
      }
      case Marker::date: {
        std::uint64_t bits = 0;
        std::uint64_t tz = 0;
        if (!be(8, bits) || !be(2, tz)) return unexpected(Error::bad_amf);
        return Value(Date{std::bit_cast<double>(bits), static_cast<std::int16_t>(static_cast<std::uint16_t>(tz))});
      }
      case Marker::null: return Value(Null{});
      case Marker::undefined: return Value(Undefined{});
      case Marker::object_end:  // only valid inside an object, where `properties` consumes it
      default: return unexpected(Error::bad_amf);
    }
  }

 private:
  // Reads properties up to the end marker. For an ECMA array (`count` given), input that
  // ends right after `count` properties without a marker is accepted: some encoders omit it.
  Status properties(std::size_t depth, std::vector<Property>& out, const std::uint64_t* count) {
    for (;;) {
      // The count matters only once input runs out: with a count of 2, input ending after two or
      // more properties is accepted, after one it is malformed. Objects pass null and so need
      // their marker.
      if (count && in_.empty() && out.size() >= *count) return {};
      std::uint64_t len = 0;
      if (!be(2, len)) return unexpected(Error::bad_amf);
      if (len == 0 && !in_.empty() && in_[0] == static_cast<std::byte>(Marker::object_end)) {
        in_ = in_.subspan(1);
        return {};
      }
      Property p;
      if (!text(len, p.key)) return unexpected(Error::bad_amf);
      auto v = value(depth);
      if (!v) return unexpected(v.error());
      p.value = std::move(*v);
      out.push_back(std::move(p));
    }
  }

  // On short input returns false with the cursor and `v` untouched.
  bool be(int bytes, std::uint64_t& v) {
    if (in_.size() < static_cast<std::size_t>(bytes)) return false;
    v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | std::to_integer<std::uint64_t>(in_[static_cast<std::size_t>(i)]);
    in_ = in_.subspan(static_cast<std::size_t>(bytes));
    return true;
  }

  bool text(std::uint64_t len, std::string& s) {
    // Compared at full width before the narrowing cast, so an oversized length is refused before
    // anything is allocated.
    if (len > in_.size()) return false;
    s.assign(reinterpret_cast<const char*>(in_.data()), static_cast<std::size_t>(len));
    in_ = in_.subspan(static_cast<std::size_t>(len));
    return true;
  }

  std::span<const std::byte>& in_;
};

}  // namespace

Expected<Value> decode(std::span<const std::byte>& in) {
  // Works on a copy of the span, so a failed decode leaves the caller's `in` where it was.
  std::span<const std::byte> work = in;
  Decoder d(work);
  auto v = d.value(1);
  if (v) in = work;
  return v;
}

Expected<std::vector<Value>> decode_all(std::span<const std::byte> in) {
  std::vector<Value> values;
  // Each successful decode consumes at least the marker byte, so the loop ends. Empty input gives
  // an empty list; one bad value discards those already decoded.
  while (!in.empty()) {
    auto v = decode(in);
    if (!v) return unexpected(v.error());
    values.push_back(std::move(*v));
  }
  return values;
}

}  // namespace velvane::rtmp::amf0
