#include "platforms/api.hpp"

namespace velvane::platforms {
namespace {

// value[name] when `value` is an object holding `name`, else null.
const nlohmann::json* member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

bool present(const nlohmann::json* v) { return v && !v->is_null(); }

}  // namespace

Result<std::string> field(const nlohmann::json& value, std::string_view name) {
  const auto* v = member(value, name);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) {
    return fail(Code::no_stream);
  }
  return v->get<std::string>();
}

Result<nlohmann::json> unique(const nlohmann::json& value, std::string_view name) {
  if (present(member(value, "nextPageToken"))) return fail(Code::choose);
  if (const auto* paging = member(value, "paging"); paging && present(member(*paging, "next"))) {
    return fail(Code::choose);
  }
  const auto* list = member(value, name);
  if (!list || !list->is_array() || list->size() != 1) return fail(Code::choose);
  return (*list)[0];
}

const nlohmann::json& member_at(const nlohmann::json& value,
                               std::initializer_list<std::string_view> path) {
  static const nlohmann::json kNull;
  const nlohmann::json* here = &value;
  for (auto name : path) {
    here = member(*here, name);
    if (!here) return kNull;
  }
  return *here;
}

HttpRequest bearer_get(const HttpClient& client, std::string url, std::string_view token) {
  HttpRequest request{client};
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return request;
}

}  // namespace velvane::platforms
