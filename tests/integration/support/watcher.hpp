#pragma once
// Follows a relay's status map write by write, for tests that must know what a slot showed
// in between (a leg that never left "En directo", the label a failure left).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/relay.hpp"
#include "support/async.hpp"

namespace velvane::testing {

using namespace std::chrono_literals;

// Follows the status map write by write and keeps, per slot, every change of state or
// issue label with the time it was seen.
class Watcher {
 public:
  struct Seen {
    std::chrono::steady_clock::time_point at;
    std::string state;
    std::string issue;
  };
  explicit Watcher(Relay& relay) : relay_(relay), thread_([this] { run(); }) {}
  ~Watcher() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Seen> history(unsigned slot) {
    std::lock_guard lock(mutex_);
    return seen_[slot];
  }
  // Waits until the watcher itself has seen `slot` with an issue label.
  bool saw_issue(unsigned slot, std::chrono::milliseconds limit = 10s) {
    return testing::eventually([&] {
      auto h = history(slot);
      return std::any_of(h.begin(), h.end(), [](const Seen& s) { return !s.issue.empty(); });
    }, limit);
  }
  // Whether `slot` showed anything but `state` since the watcher started.
  bool left(unsigned slot, const std::string& state) {
    for (const auto& s : history(slot)) {
      if (s.state != state) return true;
    }
    return false;
  }
  std::string dump(unsigned slot) {
    std::string out;
    for (const auto& s : history(slot)) out += s.state + "/" + s.issue + " ";
    return out;
  }

 private:
  void run() {
    auto& state = relay_.core().STATE;
    while (!stop_) {
      const auto version = state.version();
      auto snap = relay_.status();
      auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(mutex_);
        for (unsigned i = 0; i < kDestinations; ++i) {
          Seen s{now, state_of(snap, i), issue_of(snap, i)};
          auto& h = seen_[i];
          if (h.empty() || h.back().state != s.state || h.back().issue != s.issue) h.push_back(s);
        }
      }
      // Until the next write (looking at stop_ at least every 100 ms).
      (void)state.wait_for([&](const json&) { return stop_ || state.version() != version; }, 100ms);
    }
  }
  Relay& relay_;
  std::mutex mutex_;
  std::map<unsigned, std::vector<Seen>> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace velvane::testing
