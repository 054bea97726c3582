#include "status/status.hpp"

#include "common/clock.hpp"
#include "status/keys.hpp"
#include "status/labels.hpp"

namespace velvane {

namespace {
std::string name(std::string_view key) { return std::string(key); }
}  // namespace

bool is_stalled(const nlohmann::json& snapshot, std::uint64_t now) {
  auto input = snapshot.find(keys::input);
  auto video_at = snapshot.find(keys::video_at);
  if (input == snapshot.end() || !input->is_boolean() || !input->get<bool>()) return false;
  if (video_at == snapshot.end() || !video_at->is_number_unsigned()) return false;
  auto at = video_at->get<std::uint64_t>();
  return (at > now ? 0 : now - at) > kStallMs;
}

nlohmann::json StatusMap::status() const {
  nlohmann::json snap;
  {
    std::lock_guard lock(mutex_);
    snap = shown_;
    snap[name(keys::rtmp)] = rtmp_;
    snap[name(keys::armed)] = armed_;
    snap[name(keys::modes)] = modes_;
    snap[name(keys::saved)] = saved_;
    if (input_) snap[name(keys::input)] = *input_;
    if (signal_lost_) snap[name(keys::signal_lost)] = *signal_lost_;
    if (fault_) snap[name(keys::fault)] = *fault_;
    if (keyring_) snap[name(keys::keyring)] = *keyring_;
    if (input_stats_) {
      snap[name(keys::since)] = input_stats_->since;
      snap[name(keys::video_at)] = input_stats_->video_at;
      snap[name(keys::in_rate)] = input_stats_->rate ? nlohmann::json(*input_stats_->rate) : nlohmann::json();
      snap[name(keys::in_fps)] = input_stats_->fps ? nlohmann::json(*input_stats_->fps) : nlohmann::json();
    }
    if (hold_shown_) {
      snap[name(keys::hold)] = hold_ ? nlohmann::json{{name(keys::hold_since), hold_->since},
                                                      {name(keys::hold_until), hold_->until}}
                                     : nlohmann::json();
    }
    auto ports = nlohmann::json::object();
    for (const auto& [index, port] : ports_) {
      auto& entry = ports[std::to_string(index)];
      entry[name(keys::port::state)] = labels::of(port.state);
      entry[name(keys::port::rate)] = port.rate;
      entry[name(keys::port::lost)] = port.lost;
      entry[name(keys::port::at)] = port.at;
      if (port.level) {
        entry[name(keys::port::db)] = port.level->db;
        entry[name(keys::port::level_at)] = port.level->level_at;
        entry[name(keys::port::audio_at)] = port.level->audio_at;
      }
    }
    snap[name(keys::ports)] = std::move(ports);
    for (const auto& [index, label] : issues_) {
      snap[keys::issue(index)] = label ? nlohmann::json(*label) : nlohmann::json();
    }
  }
  auto now = clock_ms();
  snap[name(keys::now)] = now;
  snap[name(keys::stalled)] = is_stalled(snap, now);
  return snap;
}

void StatusMap::changed() {
  ++version_;
  if (waiters_ != 0) change_.notify_all();
}

std::uint64_t StatusMap::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

bool StatusMap::wait_for(const std::function<bool(const nlohmann::json&)>& holds,
                         std::chrono::steady_clock::duration limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The version before the snapshot: a write between the two wakes the wait at once.
    const auto seen = version();
    if (holds(status())) return true;
    std::unique_lock lock(mutex_);
    ++waiters_;
    const bool woke = change_.wait_until(lock, deadline, [&] { return version_ != seen; });
    --waiters_;
    if (!woke) {
      lock.unlock();
      return holds(status());
    }
  }
}

bool StatusMap::rtmp() const {
  std::lock_guard lock(mutex_);
  return rtmp_;
}

bool StatusMap::input() const {
  std::lock_guard lock(mutex_);
  return input_.value_or(false);
}

bool StatusMap::armed() const {
  std::lock_guard lock(mutex_);
  return armed_;
}

std::optional<std::string> StatusMap::fault() const {
  std::lock_guard lock(mutex_);
  return fault_;
}

void StatusMap::listening() {
  std::lock_guard lock(mutex_);
  rtmp_ = true;
  changed();
}

void StatusMap::listener_broken(std::string_view word) {
  std::lock_guard lock(mutex_);
  rtmp_ = false;
  fault_ = std::string(word);
  changed();
}

void StatusMap::set_fault(std::string_view word) {
  std::lock_guard lock(mutex_);
  fault_ = std::string(word);
  changed();
}

void StatusMap::keyring_usable() {
  std::lock_guard lock(mutex_);
  keyring_.reset();
  if (fault_ == word(Code::vault)) fault_.reset();
  changed();
}

void StatusMap::keyring_unusable(std::string_view state) {
  std::lock_guard lock(mutex_);
  fault_ = std::string(word(Code::vault));
  keyring_ = std::string(state);
  changed();
}

void StatusMap::keyring_retried() {
  std::lock_guard lock(mutex_);
  fault_.reset();
  keyring_ = std::string(keys::keyring_state::waiting);
  changed();
}

void StatusMap::arm(const Modes& modes) {
  std::lock_guard lock(mutex_);
  armed_ = true;
  modes_ = modes;
  changed();
}

void StatusMap::disarm() {
  std::lock_guard lock(mutex_);
  armed_ = false;
  modes_ = {};
  signal_lost_ = false;
  // A stop ends a hold at once; its legs go as their workers stop.
  hold_.reset();
  changed();
}

void StatusMap::record_saved(unsigned index) {
  std::lock_guard lock(mutex_);
  if (index >= saved_.size() || saved_[index]) return;
  saved_[index] = true;
  changed();
}

void StatusMap::publish_started(std::uint64_t since) {
  std::lock_guard lock(mutex_);
  input_ = true;
  signal_lost_ = false;
  input_stats_ = InputStats{since, since, std::nullopt, std::nullopt};
  hold_shown_ = true;
  hold_.reset();
  changed();
}

void StatusMap::input_window(std::optional<std::uint64_t> video_at, double rate, double fps) {
  std::lock_guard lock(mutex_);
  if (!input_stats_) return;
  if (video_at) input_stats_->video_at = *video_at;
  input_stats_->rate = rate;
  input_stats_->fps = fps;
  changed();
}

void StatusMap::end_session() {
  std::lock_guard lock(mutex_);
  if (input_.value_or(false) && armed_) signal_lost_ = true;
  input_ = false;
  ports_.clear();
  hold_.reset();
  changed();
}

void StatusMap::hold_started(std::uint64_t since, std::uint64_t until) {
  std::lock_guard lock(mutex_);
  if (input_.value_or(false) && armed_) signal_lost_ = true;
  input_ = false;
  hold_shown_ = true;
  hold_ = Hold{since, until};
  changed();
}

bool StatusMap::any_live() const {
  std::lock_guard lock(mutex_);
  for (const auto& [index, port] : ports_) {
    if (port.state == PortState::live) return true;
  }
  return false;
}

void StatusMap::obs_output(std::optional<ObsOutput> output) {
  // Not in the snapshot (the window reads "live" and "reconnecting"): no version bump.
  std::lock_guard lock(mutex_);
  obs_output_ = output;
}

std::optional<ObsOutput> StatusMap::obs_output() const {
  std::lock_guard lock(mutex_);
  return obs_output_;
}

void StatusMap::report(unsigned index, PortState state, std::uint64_t rate,
                       std::uint64_t lost) {
  auto at = clock_ms();
  std::lock_guard lock(mutex_);
  set_port(index, state, rate, lost, at);
  changed();
}

void StatusMap::set_port(unsigned index, PortState state, std::uint64_t rate, std::uint64_t lost,
                         std::uint64_t at) {
  auto& port = ports_[index];
  bool stays_live = state == PortState::live && port.state == PortState::live;
  if (!stays_live) port = Port{};
  port.state = state;
  port.rate = rate;
  port.lost = lost;
  port.at = at;
}

void StatusMap::report_ended(unsigned index, std::string_view issue, PortState state) {
  auto at = clock_ms();
  std::lock_guard lock(mutex_);
  issues_[index] = std::string(issue);
  set_port(index, state, 0, 0, at);
  changed();
}

void StatusMap::report_level(unsigned index, PortLevel level) {
  std::lock_guard lock(mutex_);
  auto port = ports_.find(index);
  if (port == ports_.end() || port->second.state != PortState::live) return;
  port->second.level = level;
  changed();
}

void StatusMap::report_issue(unsigned index, std::optional<std::string_view> label) {
  std::lock_guard lock(mutex_);
  issues_[index] = label ? std::optional<std::string>(std::string(*label)) : std::nullopt;
  changed();
}

void StatusMap::show(std::string_view key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  shown_[name(key)] = std::move(value);
  changed();
}

void StatusMap::show(std::span<const Shown> values) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : values) shown_[name(key)] = value;
  changed();
}

}  // namespace velvane
