#include "main/args.hpp"

namespace velvane {

std::string Args::error(std::string_view key, std::string_view why) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
         "`: " + std::string(why);
}

const nlohmann::json* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

namespace {
// Integers only: a JSON number with a fraction or exponent written as a float is refused,
// as is anything negative.
std::expected<std::uint64_t, std::string_view> as_unsigned(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);  // built in-process as a signed number
    return std::unexpected("expected an unsigned integer, got a negative number");
  }
  return std::unexpected("expected an unsigned integer");
}
}  // namespace

std::expected<std::uint64_t, std::string> Args::unsigned_integer(std::string_view key) const {
  auto* v = find(key);
  if (!v) return std::unexpected(error(key, "missing required key"));
  auto n = as_unsigned(*v);
  if (!n) return std::unexpected(error(key, n.error()));
  return *n;
}

std::expected<std::uint8_t, std::string> Args::byte(std::string_view key) const {
  auto n = unsigned_integer(key);
  if (!n) return std::unexpected(n.error());
  if (*n > 255) return std::unexpected(error(key, "expected an unsigned 8-bit integer"));
  return static_cast<std::uint8_t>(*n);
}

std::expected<std::string, std::string> Args::text(std::string_view key) const {
  auto* v = find(key);
  if (!v) return std::unexpected(error(key, "missing required key"));
  if (!v->is_string()) return std::unexpected(error(key, "expected a string"));
  return v->get<std::string>();
}

std::expected<bool, std::string> Args::boolean(std::string_view key) const {
  auto* v = find(key);
  if (!v) return std::unexpected(error(key, "missing required key"));
  if (!v->is_boolean()) return std::unexpected(error(key, "expected a boolean"));
  return v->get<bool>();
}

std::expected<Modes, std::string> Args::modes(std::string_view key) const {
  auto* v = find(key);
  if (!v) return std::unexpected(error(key, "missing required key"));
  if (!v->is_array() || v->size() != kDestinations) {
    return std::unexpected(error(key, "expected an array of 8 unsigned 8-bit integers"));
  }
  Modes modes{};
  for (std::size_t i = 0; i < kDestinations; ++i) {
    auto n = as_unsigned((*v)[i]);
    if (!n || *n > 255) {
      return std::unexpected(error(key, "expected an array of 8 unsigned 8-bit integers"));
    }
    modes[i] = static_cast<std::uint8_t>(*n);
  }
  return modes;
}

}  // namespace velvane
