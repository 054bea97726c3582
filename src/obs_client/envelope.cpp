#include "obs_client/envelope.hpp"

#include <openssl/evp.h>

#include <array>
#include <span>

#include "status/keys.hpp"
#include "os/random.hpp"
#include "common/base64.hpp"

namespace velvane::obs_client {

using nlohmann::json;

namespace {

// True when arrays and objects nest deeper than `limit`. Brackets inside strings do not
// count; the text need not be valid JSON (the parser decides that afterwards).
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

const json* path(const json& value, std::initializer_list<std::string_view> keys) {
  const json* at = &value;
  for (auto key : keys) {
    at = member(*at, key);
    if (!at) return nullptr;
  }
  return at;
}

}  // namespace

const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

json member_or_null(const json& value, std::string_view key) {
  const json* found = member(value, key);
  return found ? *found : json(nullptr);
}

std::string serialize(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<json> parse(std::string_view text) {
  if (nests_deeper_than(text, kMaxDepth)) return std::nullopt;
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string hash(std::string_view bytes) {
  std::array<std::byte, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                 EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    // SHA-256 over memory cannot fail short of a broken OpenSSL; a wrong hash then only
    // means OBS refuses the password.
    digest.fill(std::byte{0});
  }
  return base64_encode(digest);
}

Result<Challenge> read_hello(const json& hello) {
  const json* salt = path(hello, {"d", "authentication", "salt"});
  const json* challenge = path(hello, {"d", "authentication", "challenge"});
  if (!salt || !salt->is_string() || !challenge || !challenge->is_string()) return fail(Code::auth);
  return Challenge{salt->get<std::string>(), challenge->get<std::string>()};
}

std::string authentication(std::string_view password, const Challenge& hello) {
  std::string secret = hash(std::string(password) + hello.salt);
  return hash(secret + hello.challenge);
}

json identify(std::string_view authentication) {
  return json{{"op", 1},
              {"d",
               {{"authentication", std::string(authentication)},
                {"eventSubscriptions", kEventSubscriptions},
                {"rpcVersion", kRpcVersion}}}};
}

json request_message(std::string_view type, json data) {
  return json{{"op", 6},
              {"d", {{"requestData", std::move(data)}, {"requestId", type}, {"requestType", type}}}};
}

std::optional<std::uint64_t> op_of(const json& message) {
  const json* op = member(message, "op");
  if (!op) return std::nullopt;
  if (op->is_number_unsigned()) return op->get<std::uint64_t>();
  if (op->is_number_integer() && op->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(op->get<std::int64_t>());
  }
  return std::nullopt;
}

Result<json> response_data(const json& response) {
  const json* result = path(response, {"d", "requestStatus", "result"});
  if (!result || !result->is_boolean() || !result->get<bool>()) return fail(Code::obs_request);
  const json* data = path(response, {"d", "responseData"});
  return data ? *data : json(nullptr);
}

void apply_event(StatusMap& state, const json& event) {
  const json* type = path(event, {"d", "eventType"});
  if (!type || !type->is_string()) return;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "SceneTransitionEnded") {
    // Without a random number the value is left as it was: the window then misses one
    // transition rather than being told a made-up one.
    if (auto drawn = os::random_u32()) state.show(keys::transition, *drawn);
  } else if (name == "StreamStateChanged") {
    const json* active = path(event, {"d", "eventData", "outputActive"});
    state.show(keys::live, active ? *active : json(nullptr));
  }
}

}  // namespace velvane::obs_client
