#pragma once
/// A bounded broadcast channel: one or more senders, any number of receivers; every
/// receiver sees, in order, every value sent after it subscribed.
///
/// - `send` never blocks and never fails; with no receiver the value is dropped.
/// - The channel keeps the last `capacity` values. A receiver that falls more than
///   `capacity` values behind gets `RecvError::lagged` from its next `recv` (and is moved
///   to the oldest value still kept, should it want to go on).
/// - When the last `Sender` is gone (or `close()` is called) receivers first drain what is
///   still kept for them and then get `RecvError::closed`.
/// Thread-safe: senders and receivers may live on different threads and strands. A single
/// `Receiver` is used by one coroutine at a time.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/async/asio.hpp"
#include "common/async/notifier.hpp"

namespace velvane::async {

enum class RecvError { lagged, closed };

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap), ring(cap) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::vector<std::optional<T>> ring;
  std::uint64_t head = 0;  // sequence number of the next value sent
  bool closed = false;
  std::size_t senders = 0;
  std::uint64_t next_receiver_id = 0;
  // Receivers parked, by id: few (one per destination), so a vector whose room is kept
  // parks and unparks without allocating.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Notifier>>> waiting;
  std::size_t receivers = 0;

  void park(std::uint64_t id, const std::shared_ptr<Notifier>& n) {
    for (auto& w : waiting) {
      if (w.first == id) {
        w.second = n;
        return;
      }
    }
    waiting.emplace_back(id, n);
  }
  void unpark(std::uint64_t id) {
    for (auto& w : waiting) {
      if (w.first == id) {
        w = std::move(waiting.back());
        waiting.pop_back();
        return;
      }
    }
  }

  void wake_all(std::unique_lock<std::mutex>& lock) {
    // Up to 16 on the stack: a send to the usual receivers allocates nothing.
    boost::container::small_vector<std::shared_ptr<Notifier>, 16> wake;
    for (auto& w : waiting) wake.push_back(w.second);
    lock.unlock();
    for (auto& n : wake) n->notify();
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  /// A new channel keeping the last `capacity` values (at least 1).
  explicit Sender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity ? capacity : 1)) {
    state_->senders = 1;
  }
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender& operator=(const Sender&) = delete;
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  ~Sender() { release(); }

  /// Offers `value` to every current receiver. Never blocks; ignored with no receiver or
  /// once the channel is closed.
  void send(T value) {
    std::unique_lock lock(state_->mutex);
    if (state_->closed || state_->receivers == 0) return;
    state_->ring[state_->head % state_->capacity] = std::move(value);
    ++state_->head;
    state_->wake_all(lock);
  }

  /// A receiver positioned at the next value to be sent; earlier values are not replayed.
  [[nodiscard]] Receiver<T> subscribe() const { return Receiver<T>(state_); }

  /// Closes the channel for everyone, as if every sender were gone.
  void close() {
    std::unique_lock lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    state_->wake_all(lock);
  }

  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  void release() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0 && !state_->closed) {
      state_->closed = true;
      state_->wake_all(lock);
    }
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_), id_(other.id_),
        notifier_(std::move(other.notifier_)) {}
  Receiver& operator=(Receiver&&) = delete;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
    state_->unpark(id_);
  }

  /// The next value, `lagged` when more than `capacity` values were missed, or `closed`
  /// once the channel is closed and everything kept for this receiver has been taken.
  Task<std::expected<T, RecvError>> recv() {
    bool parked = false;
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (auto r = take_locked()) {
          if (parked) state_->unpark(id_);
          co_return std::move(*r);
        }
      }
      if (!parked) {
        // One notifier for the receiver's life, not one per wait. A wake-up it kept from
        // an earlier wait only costs one more look.
        if (!notifier_) notifier_ = std::make_shared<Notifier>(co_await asio::this_coro::executor);
        // Registered, then checked once more under the lock, so no send is missed.
        std::lock_guard lock(state_->mutex);
        state_->park(id_, notifier_);
        parked = true;
        continue;
      }
      co_await notifier_->wait();
    }
  }

  /// Non-waiting variant: a value or error when one is ready, nothing otherwise.
  std::optional<std::expected<T, RecvError>> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

 private:
  friend class Sender<T>;
  explicit Receiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    next_ = state_->head;
    id_ = state_->next_receiver_id++;
    ++state_->receivers;
  }

  std::optional<std::expected<T, RecvError>> take_locked() {
    auto& s = *state_;
    if (s.head - next_ > s.capacity) {
      next_ = s.head - s.capacity;
      return std::unexpected(RecvError::lagged);
    }
    if (next_ < s.head) {
      T value = *s.ring[next_ % s.capacity];
      ++next_;
      return value;
    }
    if (s.closed) return std::unexpected(RecvError::closed);
    return std::nullopt;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
  std::uint64_t id_ = 0;
  std::shared_ptr<Notifier> notifier_;
};

}  // namespace velvane::async
