#pragma once
/// An asynchronous lock with one permit: `try_lock()` takes it without waiting, `lock()`
/// waits for it without blocking a thread. The permit is held by the returned guard and
/// released when the guard is destroyed. Thread-safe.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "common/async/asio.hpp"
#include "common/async/notifier.hpp"

namespace velvane::async {

class AsyncMutex {
  struct State {
    std::mutex mutex;
    bool held = false;
    std::deque<std::shared_ptr<Notifier>> waiting;
  };

 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!state_) return;
      std::shared_ptr<Notifier> next;
      {
        std::lock_guard lock(state_->mutex);
        state_->held = false;
        if (!state_->waiting.empty()) next = state_->waiting.front();
      }
      if (next) next->notify();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}

  /// The permit when it is free, nothing when another holder has it.
  [[nodiscard]] std::optional<Guard> try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->held) return std::nullopt;
    state_->held = true;
    return Guard(state_);
  }

  /// Waits (first come, first served) for the permit. Cancellable: a cancelled waiter
  /// leaves the queue and takes nothing.
  Task<Guard> lock() {
    auto me = std::make_shared<Notifier>(co_await asio::this_coro::executor);
    struct Leave {  // leaves the queue however the wait ends, passing a wake-up on
      std::shared_ptr<State> s;
      std::shared_ptr<Notifier> me;
      ~Leave() {
        std::shared_ptr<Notifier> next;
        {
          std::lock_guard lock(s->mutex);
          std::erase(s->waiting, me);
          if (!s->held && !s->waiting.empty()) next = s->waiting.front();
        }
        if (next) next->notify();
      }
    } leave{state_, me};
    {
      std::lock_guard lock(state_->mutex);
      state_->waiting.push_back(me);
    }
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->held && state_->waiting.front() == me) {
          state_->held = true;
          state_->waiting.pop_front();
          co_return Guard(state_);
        }
      }
      co_await me->wait();
    }
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velvane::async
