// A platform's answer body on arbitrary bytes, read every way the sign-in and the stream
// discovery read one: the bounded parse, the single element of a list, the broadcasts'
// events, the stream's address and key, the Facebook stream URL; then copied and written
// out as the window would get it. Whatever is accepted must be nested within the bound,
// and a kept key must be trimmed and free of control characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platforms/answer.hpp"
#include "platforms/form.hpp"

using namespace velvane::platforms;
using nlohmann::json;

namespace {

std::size_t depth(const json& value, std::size_t here = 0) {
  if (here > kMaxDepth) __builtin_trap();
  std::size_t deepest = here;
  if (value.is_structured()) {
    for (const auto& child : value) {
      auto d = depth(child, here + 1);
      if (d > deepest) deepest = d;
    }
  }
  return deepest;
}

void check_key(const TakenText& taken) {
  if (taken.verdict != Taken::ok) return;
  if (taken.text.empty() || taken.text.size() > kMaxKey) __builtin_trap();
  if (trim_white_space(taken.text) != taken.text) __builtin_trap();
  for (unsigned char c : taken.text) {
    if (c < 0x20 || c == 0x7f) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  json answer = parse_answer(body);
  if (answer.is_discarded()) return 0;
  (void)depth(answer);

  // YouTube broadcasts: the events of the list.
  json events = json::array();
  if (const auto& items = member_at(answer, {"items"}); items.is_array()) {
    for (const auto& item : items) (void)add_event(item, "active", events);
  }
  // YouTube streams and Facebook pages and live videos: the one element of the page.
  for (std::string_view list : {"items", "data"}) {
    const json* one = single(answer, list);
    if (!one) continue;
    const json copy = *one;
    const auto& info = member_at(copy, {"cdn", "ingestionInfo"});
    (void)text_member(info, "rtmpsIngestionAddress");
    check_key(take_key(text_member(info, "streamName")));
    (void)text_member(copy, "id");
    (void)text_member(copy, "access_token");
    auto url = split_stream_url(text_member(copy, "secure_stream_url"));
    if (url.ok) {
      if (url.server.size() > kMaxServer) __builtin_trap();
      check_key(take_key(url.key));
      if (take_key(url.key).text != url.key) __builtin_trap();
    }
    // What the window would be sent: copied members, then the text of it all.
    const json result{{"title", member_at(copy, {"title"})}, {"status", member_at(copy, {"status"})},
                      {"ready", true}};
    (void)result.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  // Sign-in: the token answer and the account.
  (void)text_member(answer, "access_token");
  (void)text_member(answer, "email");
  (void)(answer == events);
  (void)events.dump(-1, ' ', false, json::error_handler_t::replace);
  return 0;
}
