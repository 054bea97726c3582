#include "platforms/catalogue.hpp"

#include <nlohmann/json.hpp>

#include "platforms/tls.hpp"

namespace velvane::platforms {

Result<std::string> encode(const Destination& destination) {
  try {
    return nlohmann::json::array({destination.url, destination.key}).dump();
  } catch (const nlohmann::json::type_error&) {
    // Invalid UTF-8: refuse rather than store something that would not read back.
    return fail(Code::vault);
  }
}

Result<Destination> decode(std::string_view stored) {
  auto value = nlohmann::json::parse(stored, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array() || value.size() != 2 || !value[0].is_string() || !value[1].is_string()) {
    return fail(Code::vault);
  }
  return Destination{value[0].get<std::string>(), value[1].get<std::string>()};
}

Result<Destination> load(vault::Vault& vault, std::uint64_t index) {
  if (index >= kPlatforms.size()) return fail(Code::id);
  auto stored = vault.get(kPlatforms[index].name);
  if (!stored) return fail(stored.error());
  return decode(*stored);
}

Task<Result<Destination>> fetch(vault::Vault& vault, std::uint64_t index) {
  if (index >= kPlatforms.size()) co_return fail(Code::id);
  auto stored = co_await vault.async_get(std::string(kPlatforms[index].name));
  if (!stored) co_return fail(stored.error());
  co_return decode(*stored);
}

Task<Result<void>> save(vault::Vault& vault, const net::Transport& transport, std::uint64_t index, std::string url,
                        std::string key) {
  {
    auto tested = co_await tls(transport, url);
    if (!tested) co_return fail(tested.error());
    // Only the answer mattered: the connection is dropped here, nothing sent on it.
  }
  if (index >= kPlatforms.size()) co_return fail(Code::id);
  auto stored = encode({std::move(url), std::move(key)});
  if (!stored) co_return fail(stored.error());
  co_return co_await vault.async_save(std::string(kPlatforms[index].name), std::move(*stored));
}

Result<void> portal(std::uint64_t index, const UrlOpener& open) {
  if (index >= kCustom) return fail(Code::id);
  if (!open) return fail(Code::browser);
  return open(std::string(kPlatforms[index].portal));
}

}  // namespace velvane::platforms
