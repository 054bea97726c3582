#pragma once
/// An in-memory credential store for tests: thread-safe, able to fail chosen calls, and
/// open to being read and tampered with behind its back.

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/credential_store.hpp"

namespace velvane::os {

class MemoryStore final : public CredentialStore {
 public:
  enum class Op { read, write, remove };

  /// One call made through the `CredentialStore` interface, in the order made.
  struct Event {
    Op op;
    std::string service;
    std::string user;
    bool failed;  // failed by `fail_at` (a `not_found` is not a failure)
    std::thread::id thread;
  };

  std::expected<std::string, StoreError> read(std::string_view service,
                                              std::string_view user) override;
  std::expected<void, StoreError> write(std::string_view service, std::string_view user,
                                        std::string_view text) override;
  std::expected<void, StoreError> remove(std::string_view service, std::string_view user) override;
  /// What `set_access` chose (`ready` at first), after `slow_down`'s delay; counted by `opens`.
  StoreAccess open(std::chrono::milliseconds limit) override;

  /// What `open` answers from now on, as a keyring that is missing, locked or broken would.
  void set_access(StoreAccess access);
  /// How many times `open` was called.
  [[nodiscard]] std::size_t opens() const;

  /// Makes the `n`-th call of kind `op` counted from now (0 = the next one) fail with
  /// `StoreError::failed`, changing nothing. Replaces any earlier choice for `op`.
  void fail_at(Op op, std::size_t n);
  /// Cancels every `fail_at`.
  void clear_failures();
  /// Makes every call from now take `delay` before it is answered, as a slow keyring or
  /// one behind a prompt would; zero for none. Other calls may run meanwhile.
  void slow_down(std::chrono::milliseconds delay);

  /// Every (service, user) held, in ascending order.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> items() const;
  /// The text held under (`service`, `user`), without counting as a call.
  [[nodiscard]] std::optional<std::string> raw(std::string_view service,
                                               std::string_view user) const;
  /// Sets or overwrites a credential behind the interface's back.
  void put(std::string_view service, std::string_view user, std::string_view text);
  /// Deletes a credential behind the interface's back; false when there was none.
  bool erase(std::string_view service, std::string_view user);

  /// The calls made so far, and forgetting them.
  [[nodiscard]] std::vector<Event> journal() const;
  void clear_journal();

 private:
  using Key = std::pair<std::string, std::string>;

  // Counts the call and tells whether it is the one chosen to fail. Lock held.
  bool take_failure(Op op);
  void log(Op op, std::string_view service, std::string_view user, bool failed);

  // Sleeps for the delay set by `slow_down`, outside the lock.
  void wait() const;

  mutable std::mutex mutex_;
  std::chrono::milliseconds delay_{0};
  StoreAccess access_ = StoreAccess::ready;
  std::size_t opens_ = 0;
  std::map<Key, std::string, std::less<>> items_;
  std::array<std::size_t, 3> calls_{};
  std::array<std::optional<std::size_t>, 3> fail_at_{};
  std::vector<Event> journal_;
};

}  // namespace velvane::os
