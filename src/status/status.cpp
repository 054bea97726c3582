#include "status/status.hpp"

#include <string>

#include "common/clock.hpp"
#include "status/keys.hpp"
#include "status/labels.hpp"

namespace velvane {

namespace {
constexpr std::uint64_t kStallMs = 3500;
}

StatusMap::StatusMap()
    : map_(nlohmann::json::object({{std::string(keys::armed), false},
                                   {std::string(keys::obs), false},
                                   {std::string(keys::ports), nlohmann::json::object()},
                                   {std::string(keys::rtmp), false}})) {}

void StatusMap::set(std::string_view key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  map_[std::string(key)] = std::move(value);
}

bool is_stalled(const nlohmann::json& snapshot, std::uint64_t now) {
  auto input = snapshot.find(keys::input);
  auto video_at = snapshot.find(keys::video_at);
  if (input == snapshot.end() || !input->is_boolean() || !input->get<bool>()) return false;
  if (video_at == snapshot.end() || !video_at->is_number_unsigned()) return false;
  auto at = video_at->get<std::uint64_t>();
  return (at > now ? 0 : now - at) > kStallMs;
}

nlohmann::json StatusMap::status() const {
  nlohmann::json copy;
  {
    std::lock_guard lock(mutex_);
    copy = map_;
  }
  auto now = clock_ms();
  copy[std::string(keys::now)] = now;
  copy[std::string(keys::stalled)] = is_stalled(copy, now);
  return copy;
}

void StatusMap::report(unsigned index, std::string_view state, std::uint64_t rate,
                       std::uint64_t lost) {
  std::lock_guard lock(mutex_);
  auto& ports = map_[std::string(keys::ports)];
  if (!ports.is_object()) ports = nlohmann::json::object();
  auto& entry = ports[std::to_string(index)];
  auto current = entry.is_object() ? entry.find(keys::port::state) : entry.end();
  bool stays_live = state == labels::live && entry.is_object() && current != entry.end() &&
                    current->is_string() && current->get<std::string>() == labels::live;
  if (!stays_live) entry = nlohmann::json::object();
  entry[std::string(keys::port::state)] = std::string(state);
  entry[std::string(keys::port::rate)] = rate;
  entry[std::string(keys::port::lost)] = lost;
  entry[std::string(keys::port::at)] = clock_ms();
}

}  // namespace velvane
