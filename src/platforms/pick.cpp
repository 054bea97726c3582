#include "platforms/api.hpp"

namespace velvane::platforms {
Result<std::string> field(const nlohmann::json& value, std::string_view name) {
  auto text = text_member(value, name);
  if (text.empty()) return fail(Code::no_stream);
  return std::string(text);
}

Result<nlohmann::json> unique(const nlohmann::json& value, std::string_view name) {
  const auto* one = single(value, name);
  if (!one) return fail(Code::choose);
  return *one;
}

HttpRequest bearer_get(const HttpClient& client, std::string url, std::string_view token) {
  HttpRequest request{client};
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return request;
}

}  // namespace velvane::platforms
