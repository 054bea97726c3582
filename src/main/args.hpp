#pragma once
/// Decoding of a command's named arguments from its JSON argument object. A missing key or
/// a value of the wrong type is the shell's argument error: a text naming the command and
/// the key (never an error word).

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "relay_engine/modes.hpp"

namespace velvane {

class Args {
 public:
  Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  /// Each returns the value or the argument-error text.
  std::expected<std::uint64_t, std::string> unsigned_integer(std::string_view key) const;
  std::expected<std::uint8_t, std::string> byte(std::string_view key) const;
  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  /// An array of exactly eight unsigned 8-bit integers.
  std::expected<Modes, std::string> modes(std::string_view key) const;

 private:
  std::string error(std::string_view key, std::string_view why) const;
  const nlohmann::json* find(std::string_view key) const;

  std::string_view command_;
  const nlohmann::json& args_;
};

}  // namespace velvane
