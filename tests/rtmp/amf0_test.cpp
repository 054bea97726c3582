#include "rtmp/amf0.hpp"

#include <gtest/gtest.h>

#include <string>

#include "rtmp/test_bytes.hpp"

namespace velvane::rtmp {
namespace {

using amf0::Value;
using testing::Bytes;
using testing::hex;

struct Vector {
  const char* name;
  Value value;
  const char* wire;
};

// Values that encode to exactly these bytes and decode back to the same value.
const Vector vectors[] = {
    {"number zero", Value(0.0), "00 0000000000000000"},
    {"number 1.5", Value(1.5), "00 3ff8000000000000"},
    {"number negative", Value(-2.0), "00 c000000000000000"},
    {"integer as number", Value(4096), "00 40b0000000000000"},
    {"true", Value(true), "01 01"},
    {"false", Value(false), "01 00"},
    {"string", Value("abc"), "02 0003 616263"},
    {"empty string", Value(""), "02 0000"},
    {"null", Value(), "05"},
    {"undefined", Value(amf0::Undefined{}), "06"},
    {"object", Value(amf0::object({{"a", 1.0}, {"bc", "d"}})),
     "03 0001 61 00 3ff0000000000000 0002 6263 02 0001 64 000009"},
    {"empty object", Value(amf0::Object{}), "03 000009"},
    {"ecma array", Value(amf0::ecma_array({{"x", "y"}})), "08 00000001 0001 78 02 0001 79 000009"},
    {"strict array", Value(amf0::strict_array({Value(1.0), Value()})), "0a 00000002 00 3ff0000000000000 05"},
    {"date", Value(amf0::Date{1.0, 0}), "0b 3ff0000000000000 0000"},
    {"nested", Value(amf0::object({{"o", Value(amf0::object({{"n", Value()}}))}})),
     "03 0001 6f 03 0001 6e 05 000009 000009"},
};

TEST(Amf0, VectorsEncodeAndDecode) {
  for (const Vector& c : vectors) {
    SCOPED_TRACE(c.name);
    Bytes out;
    amf0::encode(c.value, out);
    EXPECT_EQ(out, hex(c.wire));
    std::span<const std::byte> in(out);
    auto decoded = amf0::decode(in);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, c.value);
    EXPECT_TRUE(in.empty());
  }
}

TEST(Amf0, LongStringsUseTheLongForm) {
  const std::string text(70000, 'a');
  Bytes out;
  amf0::encode(Value(text), out);
  ASSERT_EQ(out.size(), 5 + text.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), hex("0c 00011170"));
  auto decoded = amf0::decode_all(out);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ(*(*decoded)[0].string(), text);
  // A string of exactly 65535 bytes still fits the short form.
  out.clear();
  amf0::encode(Value(std::string(65535, 'b')), out);
  EXPECT_EQ(out[0], std::byte{0x02});
}

struct Lenient {
  const char* name;
  const char* wire;
  Value expected;
};

// Input other encoders produce that is not what we write but must be understood.
const Lenient lenient[] = {
    {"ecma array without end marker", "08 00000001 0001 78 05", Value(amf0::ecma_array({{"x", Value()}}))},
    {"ecma array with a wrong count", "08 00000000 0001 78 05 000009", Value(amf0::ecma_array({{"x", Value()}}))},
    {"boolean other than 1", "01 02", Value(true)},
    {"empty key with a value", "03 0000 05 000009", Value(amf0::object({{"", Value()}}))},
};

TEST(Amf0, AcceptsWhatOtherEncodersWrite) {
  for (const Lenient& c : lenient) {
    SCOPED_TRACE(c.name);
    auto decoded = amf0::decode_all(hex(c.wire));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 1u);
    EXPECT_EQ((*decoded)[0], c.expected);
  }
}

struct Malformed {
  const char* name;
  const char* wire;
};

const Malformed malformed[] = {
    {"empty", ""},
    {"movie clip marker", "04"},
    {"reference marker", "07 0001"},
    {"unsupported marker 0x0d", "0d"},
    {"typed object", "10 0001 61 000009"},
    {"amf3 switch", "11 01"},
    {"marker past the table", "ff"},
    {"stray object end", "09"},
    {"truncated number", "00 000000"},
    {"truncated boolean", "01"},
    {"string longer than input", "02 0005 6162"},
    {"truncated string length", "02 00"},
    {"long string longer than input", "0c 00000010 61"},
    {"object without end", "03 0001 61 05"},
    {"object key longer than input", "03 0009 61"},
    {"object end marker missing after empty key", "03 0000"},
    {"ecma array truncated count", "08 0000"},
    {"strict array count beyond input", "0a ffffffff 05"},
    {"strict array short by one", "0a 00000002 05"},
    {"truncated date", "0b 3ff0000000000000 00"},
    {"bad value inside object", "03 0001 61 04 000009"},
};

TEST(Amf0, RejectsMalformedInputWithoutConsumingIt) {
  for (const Malformed& c : malformed) {
    SCOPED_TRACE(c.name);
    const Bytes wire = hex(c.wire);
    std::span<const std::byte> in(wire);
    auto decoded = amf0::decode(in);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), Error::bad_amf);
    EXPECT_EQ(in.size(), wire.size());
  }
}

Bytes nested_objects(std::size_t depth) {
  Bytes out;
  for (std::size_t i = 0; i < depth; ++i) {
    out.push_back(std::byte{0x03});
    if (i + 1 < depth) out.insert(out.end(), {std::byte{0}, std::byte{1}, std::byte{'k'}});
  }
  for (std::size_t i = 0; i < depth; ++i) out.insert(out.end(), {std::byte{0}, std::byte{0}, std::byte{9}});
  return out;
}

TEST(Amf0, NestingIsCappedAt64) {
  EXPECT_TRUE(amf0::decode_all(nested_objects(amf0::kMaxDepth)));
  auto deep = amf0::decode_all(nested_objects(amf0::kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), Error::amf_too_deep);

  // Arrays count too, and a deep hostile input stops at the cap instead of the stack.
  Bytes arrays;
  for (int i = 0; i < 100000; ++i) arrays.insert(arrays.end(), {std::byte{0x0a}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}});
  arrays.push_back(std::byte{0x05});
  auto arr = amf0::decode_all(arrays);
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error(), Error::amf_too_deep);
}

TEST(Amf0, LookupHelpers) {
  const Value v(amf0::object({{"app", "live"}, {"n", 3}, {"app", "second"}}));
  ASSERT_NE(v.find_string("app"), nullptr);
  EXPECT_EQ(*v.find_string("app"), "live");  // the first of repeated keys
  EXPECT_EQ(v.find("n")->number(), 3.0);
  EXPECT_EQ(v.find_string("n"), nullptr);
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(Value(1.0).find("x"), nullptr);
}

}  // namespace
}  // namespace velvane::rtmp
