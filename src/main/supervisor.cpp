#include "main/supervisor.hpp"

#include <span>

#include "main/keys.hpp"
#include "os/random.hpp"

namespace velvane {

std::string format_local_key(const std::array<std::byte, 16>& bits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : bits) {
    auto v = std::to_integer<unsigned>(b);
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 0xF]);
  }
  return out;
}

Result<std::string> ensure_local_key(vault::Vault& vault) {
  auto stored = vault.get("local");
  if (stored) return stored;
  if (stored.error() != Code::empty) return fail(Code::vault);
  std::array<std::byte, 16> bits{};
  if (!os::random_bytes(bits)) return fail(Code::vault);
  auto key = format_local_key(bits);
  if (!vault.save("local", key)) return fail(Code::vault);
  return key;
}

Task<void> supervise(Core& core) {
  auto key = ensure_local_key(core.vault);
  if (!key) {
    core.STATE.set(keys::fault, std::string(word(Code::vault)));
    co_return;
  }
  co_return;
}

}  // namespace velvane
