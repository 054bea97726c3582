#pragma once
/// A watch value: one current value that any number of watchers read and wait on.
/// `publish` replaces the value and wakes every watcher; a watcher reads the value and
/// marks it seen with `read()`, and `changed()` waits until a value newer than the one it
/// last saw has been published (returning at once when one already has).
/// Thread-safe; one `WatchReceiver` is used by one coroutine at a time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/async/asio.hpp"
#include "common/async/notifier.hpp"

namespace velvane::async {

namespace detail {
template <class T>
struct WatchState {
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<Notifier>> waiting;
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : state_(std::make_shared<detail::WatchState<T>>()) {
    state_->value = std::move(initial);
  }

  /// Replaces the value and wakes every watcher, even when the value is unchanged.
  void publish(T value) {
    std::vector<std::shared_ptr<Notifier>> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      for (auto& [id, n] : state_->waiting) wake.push_back(n);
    }
    for (auto& n : wake) n->notify();
  }

  /// A copy of the current value.
  [[nodiscard]] T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  /// A watcher that has seen the current value.
  [[nodiscard]] WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_), id_(o.id_) {}
  WatchReceiver(const WatchReceiver&) = delete;
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->waiting.erase(id_);
  }

  /// The current value, now marked seen.
  T read() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  /// The current value without marking it seen.
  [[nodiscard]] T peek() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  /// Waits until a value newer than the last one seen is published. Does not mark it
  /// seen: follow with `read()`. Cancellable.
  Task<void> changed() {
    std::shared_ptr<Notifier> notifier;
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          state_->waiting.erase(id_);
          co_return;
        }
        if (notifier) state_->waiting[id_] = notifier;
      }
      if (!notifier) {
        notifier = std::make_shared<Notifier>(co_await asio::this_coro::executor);
        continue;  // register under the lock and look again
      }
      co_await notifier->wait();
    }
  }

 private:
  friend class Watch<T>;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    id_ = state_->next_id++;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
  std::uint64_t id_ = 0;
};

}  // namespace velvane::async
