#pragma once
/// A bounded single-consumer queue: any number of senders, one receiver, first in first out.
///
/// - `send` waits while the queue holds `capacity` values (back-pressure); `try_send` never
///   waits and reports a full queue instead (for consumers that may lose values).
/// - Either end may close. Closed by the senders (`close()` or the last sender gone), the
///   receiver still drains every value already queued and then gets nothing. Closed by the
///   receiver (`close()` or the receiver gone), queued values are dropped and every send
///   fails at once. Unlike Asio's concurrent_channel, closing never loses queued values on
///   the senders' side.
/// Thread-safe: senders and the receiver may live on different threads and strands; the
/// one `BoundedReceiver` is used by one coroutine at a time. Every wait is cancellable and
/// throws operation_aborted when cancelled, taking or leaving nothing.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/async/asio.hpp"
#include "common/async/notifier.hpp"

namespace velvane::async {

enum class TrySend { sent, full, closed };

namespace detail {

// First in first out over a ring of fixed room: values pass without an allocation each.
template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : slots_(capacity) {}
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  void push_back(T value) {
    slots_[(first_ + size_) % slots_.size()].emplace(std::move(value));
    ++size_;
  }
  T pop_front() {
    auto& slot = slots_[first_];
    T value = std::move(*slot);
    slot.reset();
    first_ = (first_ + 1) % slots_.size();
    --size_;
    return value;
  }
  void clear() {
    while (size_ > 0) (void)pop_front();
  }

 private:
  std::vector<std::optional<T>> slots_;
  std::size_t first_ = 0;
  std::size_t size_ = 0;
};

template <class T>
struct BoundedState {
  explicit BoundedState(std::size_t cap) : capacity(cap ? cap : 1), queue(capacity) {}

  std::mutex mutex;
  const std::size_t capacity;
  Ring<T> queue;
  bool closed = false;
  std::size_t senders = 0;
  std::shared_ptr<Notifier> receiver_waiting;             // the receiver, parked
  std::shared_ptr<Notifier> receiver_notifier;            // made at its first wait, then kept
  std::vector<std::shared_ptr<Notifier>> senders_waiting;  // senders parked on a full queue

  // Both take the lock held and release it before waking anyone.
  void wake_receiver(std::unique_lock<std::mutex>& lock) {
    auto n = receiver_waiting;
    lock.unlock();
    if (n) n->notify();
  }
  void wake_senders(std::unique_lock<std::mutex>& lock) {
    auto wake = senders_waiting;
    lock.unlock();
    for (auto& n : wake) n->notify();
  }
  void close_all(std::unique_lock<std::mutex>& lock) {
    closed = true;
    auto r = receiver_waiting;
    auto s = senders_waiting;
    lock.unlock();
    if (r) r->notify();
    for (auto& n : s) n->notify();
  }
};

}  // namespace detail

template <class T>
class BoundedReceiver;

template <class T>
class BoundedSender {
 public:
  BoundedSender(const BoundedSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BoundedSender(BoundedSender&& other) noexcept : state_(std::move(other.state_)) {}
  BoundedSender& operator=(const BoundedSender&) = delete;
  BoundedSender& operator=(BoundedSender&&) = delete;
  ~BoundedSender() { release(); }

  /// Queues `value`, waiting while the queue is full. False when the channel is closed
  /// (by either end); the value is then dropped.
  Task<bool> send(T value) {
    std::shared_ptr<Notifier> me;
    struct Leave {  // leaves the waiting list however the wait ends
      detail::BoundedState<T>* s;
      std::shared_ptr<Notifier>* me;
      ~Leave() {
        if (!*me) return;
        std::lock_guard lock(s->mutex);
        std::erase(s->senders_waiting, *me);
      }
    } leave{state_.get(), &me};
    for (;;) {
      {
        std::unique_lock lock(state_->mutex);
        if (state_->closed) co_return false;
        if (state_->queue.size() < state_->capacity) {
          state_->queue.push_back(std::move(value));
          state_->wake_receiver(lock);
          co_return true;
        }
      }
      // Register first and look once more, so a receive between the two is not missed.
      if (!me) {
        me = std::make_shared<Notifier>(co_await asio::this_coro::executor);
        std::lock_guard lock(state_->mutex);
        state_->senders_waiting.push_back(me);
        continue;
      }
      co_await me->wait();
    }
  }

  /// Queues `value` when there is room, without waiting.
  TrySend try_send(T value) {
    std::unique_lock lock(state_->mutex);
    if (state_->closed) return TrySend::closed;
    if (state_->queue.size() >= state_->capacity) return TrySend::full;
    state_->queue.push_back(std::move(value));
    state_->wake_receiver(lock);
    return TrySend::sent;
  }

  /// Closes the channel from the sending side: the receiver drains what is queued.
  void close() {
    std::unique_lock lock(state_->mutex);
    if (state_->closed) return;
    state_->close_all(lock);
  }

  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  template <class U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> make_bounded(std::size_t);
  explicit BoundedSender(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0 && !state_->closed) state_->close_all(lock);
  }

  std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
class BoundedReceiver {
 public:
  BoundedReceiver(BoundedReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  BoundedReceiver(const BoundedReceiver&) = delete;
  BoundedReceiver& operator=(const BoundedReceiver&) = delete;
  BoundedReceiver& operator=(BoundedReceiver&&) = delete;
  ~BoundedReceiver() {
    if (state_) close();
  }

  /// The next value, waiting for one; nothing once the channel is closed and drained.
  Task<std::optional<T>> recv() {
    std::shared_ptr<Notifier> me;
    struct Leave {
      detail::BoundedState<T>* s;
      std::shared_ptr<Notifier>* me;
      ~Leave() {
        if (!*me) return;
        std::lock_guard lock(s->mutex);
        if (s->receiver_waiting == *me) s->receiver_waiting.reset();
      }
    } leave{state_.get(), &me};
    for (;;) {
      if (auto v = try_recv_impl()) co_return std::move(*v);
      {
        std::lock_guard lock(state_->mutex);
        if (state_->closed && state_->queue.empty()) co_return std::nullopt;
      }
      if (!me) {
        // One notifier for the receiver's life, not one per wait (the receiver is used by
        // one coroutine at a time). A wake-up it kept from an earlier wait costs one look.
        auto& kept = state_->receiver_notifier;
        if (!kept) kept = std::make_shared<Notifier>(co_await asio::this_coro::executor);
        me = kept;
        std::lock_guard lock(state_->mutex);
        state_->receiver_waiting = me;
        continue;  // look once more now that a send will wake us
      }
      co_await me->wait();
    }
  }

  /// A queued value, if one is there, without waiting.
  std::optional<T> try_recv() { return try_recv_impl(); }

  /// Closes the channel from the receiving side: queued values are dropped, senders fail.
  void close() {
    std::unique_lock lock(state_->mutex);
    state_->queue.clear();
    if (state_->closed) return;
    state_->close_all(lock);
  }

  /// How many values are queued now.
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  template <class U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> make_bounded(std::size_t);
  explicit BoundedReceiver(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {}

  std::optional<T> try_recv_impl() {
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    T v = state_->queue.pop_front();
    state_->wake_senders(lock);
    return v;
  }

  std::shared_ptr<detail::BoundedState<T>> state_;
};

/// A new channel holding at most `capacity` values (at least 1).
template <class T>
[[nodiscard]] std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded(std::size_t capacity) {
  auto state = std::make_shared<detail::BoundedState<T>>(capacity);
  return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace velvane::async
