#pragma once
/// The sign-ins of this run: one at a time waits for its browser.

#include <memory>
#include <mutex>

namespace velvane::platforms {

/// Which sign-in holds the turn to wait for a redirect. A new sign-in takes the turn from
/// the one before it, which stops waiting ("STALE"), closes its listener and never
/// exchanges a code: its caller has most likely gone (the window reloaded or was closed
/// and opened again) and only the newest sign-in's browser tab is the user's. Thread-safe.
class SignIns {
 public:
  struct Turn;

  /// Makes `turn` the current one and returns the one it replaces (null when none), so
  /// that its holder can be told to stop and awaited.
  [[nodiscard]] std::shared_ptr<Turn> take(std::shared_ptr<Turn> turn);
  /// Gives `turn` back when it is still the current one.
  void give_back(const std::shared_ptr<Turn>& turn);

 private:
  std::mutex mutex_;
  std::shared_ptr<Turn> current_;
};

}  // namespace velvane::platforms
