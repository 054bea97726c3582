#include "platforms/answer.hpp"

#include "platforms/form.hpp"

namespace velvane::platforms {

namespace {

// The deepest nesting of `body` read as JSON text: strings are skipped, escapes included,
// so a bracket inside one is text. Exact for valid JSON; anything else the parser refuses.
// Stops counting past `limit`.
std::size_t depth_of(std::string_view body, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        if (deepest > limit) return deepest;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

bool present(const nlohmann::json* v) { return v && !v->is_null(); }

bool control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

nlohmann::json parse_answer(std::string_view body) {
  if (depth_of(body, kMaxDepth) > kMaxDepth) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

const nlohmann::json* member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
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

std::string_view text_member(const nlohmann::json& value, std::string_view name) {
  const auto* v = member(value, name);
  if (!v || !v->is_string()) return {};
  return v->get_ref<const std::string&>();
}

const nlohmann::json* single(const nlohmann::json& value, std::string_view name) {
  if (present(member(value, "nextPageToken"))) return nullptr;
  if (const auto* paging = member(value, "paging"); paging && present(member(*paging, "next"))) {
    return nullptr;
  }
  const auto* list = member(value, name);
  if (!list || !list->is_array() || list->size() != 1) return nullptr;
  return &(*list)[0];
}

bool add_event(const nlohmann::json& item, std::string_view state, nlohmann::json& events) {
  const auto& bound = member_at(item, {"contentDetails", "boundStreamId"});
  if (!bound.is_string() || bound.get_ref<const std::string&>().empty()) return false;
  events.push_back(nlohmann::json{{"id", bound},
                                  {"title", member_at(item, {"snippet", "title"})},
                                  {"time", member_at(item, {"snippet", "scheduledStartTime"})},
                                  {"state", state},
                                  {"privacy", member_at(item, {"status", "privacyStatus"})},
                                  {"video", member_at(item, {"id"})}});
  return true;
}

TakenText take_key(std::string_view key) {
  auto trimmed = trim_white_space(key);
  if (trimmed.empty()) return {Taken::blank, {}};
  if (trimmed.size() > kMaxKey) return {Taken::refused, {}};
  for (unsigned char c : trimmed) {
    if (control(c)) return {Taken::refused, {}};
  }
  return {Taken::ok, trimmed};
}

StreamUrl split_stream_url(std::string_view url) {
  auto slash = url.rfind('/');
  if (slash == std::string_view::npos) return {};
  auto server = url.substr(0, slash);
  if (server.size() > kMaxServer) return {};
  auto key = take_key(url.substr(slash + 1));
  if (key.verdict != Taken::ok) return {};
  return {true, server, key.text};
}

}  // namespace velvane::platforms
