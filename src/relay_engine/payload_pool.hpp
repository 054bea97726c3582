#pragma once
/// Payloads whose memory comes back for reuse: a pipe reader fills one vector per tag, and
/// once every holder of the tag's payload has let go (the leg wrote it out, the meter took
/// it), the vector and the payload's own bookkeeping return here for the next tag instead
/// of being freed and allocated again. Thread-safe; a payload may outlive the pool's owner.

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "relay_engine/frame.hpp"

namespace velvane::relay {

class PayloadPool {
 public:
  /// Keeps up to `keep` vectors (none above `max_kept` bytes of room) and as many blocks.
  explicit PayloadPool(std::size_t keep = 6, std::size_t max_kept = 512 * 1024)
      : state_(std::make_shared<State>(keep, max_kept)) {}

  /// A vector of `size` bytes to fill (what they hold is unspecified).
  [[nodiscard]] std::unique_ptr<std::vector<std::byte>> take(std::size_t size) {
    std::unique_ptr<std::vector<std::byte>> v;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->vectors.empty()) {
        v = std::move(state_->vectors.back());
        state_->vectors.pop_back();
      }
    }
    if (!v) v = std::make_unique<std::vector<std::byte>>();
    v->resize(size);
    return v;
  }

  /// The filled vector as a payload that comes back here when its last holder lets go.
  [[nodiscard]] Payload share(std::unique_ptr<std::vector<std::byte>> filled) {
    return Payload(filled.release(), Return{state_}, Blocks<std::vector<std::byte>>{state_});
  }

 private:
  struct State {
    State(std::size_t k, std::size_t m) : keep(k), max_kept(m) {}
    ~State() {
      for (void* b : blocks) ::operator delete(b);
    }
    std::mutex mutex;
    const std::size_t keep;
    const std::size_t max_kept;
    std::vector<std::unique_ptr<std::vector<std::byte>>> vectors;
    std::vector<void*> blocks;  // freed control blocks, all of one size
  };

  struct Return {
    std::shared_ptr<State> state;
    void operator()(const std::vector<std::byte>* v) const {
      std::unique_ptr<std::vector<std::byte>> owned(const_cast<std::vector<std::byte>*>(v));
      if (owned->capacity() > state->max_kept) return;
      std::lock_guard lock(state->mutex);
      if (state->vectors.size() < state->keep) state->vectors.push_back(std::move(owned));
    }
  };

  // Allocates the payload's control block (one type, so one size) from the kept blocks.
  template <class T>
  struct Blocks {
    using value_type = T;
    std::shared_ptr<State> state;
    explicit Blocks(std::shared_ptr<State> s) : state(std::move(s)) {}
    template <class U>
    Blocks(const Blocks<U>& other) : state(other.state) {}
    T* allocate(std::size_t n) {
      if (n == 1) {
        std::lock_guard lock(state->mutex);
        if (!state->blocks.empty()) {
          void* b = state->blocks.back();
          state->blocks.pop_back();
          return static_cast<T*>(b);
        }
      }
      return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) {
      if (n == 1) {
        std::lock_guard lock(state->mutex);
        if (state->blocks.size() < state->keep) {
          state->blocks.push_back(p);
          return;
        }
      }
      ::operator delete(p);
    }
    template <class U>
    bool operator==(const Blocks<U>& other) const noexcept { return state == other.state; }
  };

  std::shared_ptr<State> state_;
};

}  // namespace velvane::relay
