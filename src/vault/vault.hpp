#pragma once
/// The vault: named secret texts, sealed with AES-256-GCM under one master key and kept
/// in the credential store, split over several credentials since one may be too small.
///
/// Credentials, all under one service name:
///   "master"             Base64 of the 32-byte master key, created once
///   <name>               header of entry <name>: "<id>:<count>"
///   <name>-<id>-<k>      chunk k (from 0) of the stored text, 900 characters each
/// Stored text = Base64(nonce[12] || AES-256-GCM(plain text) || tag[16]); `id` is a
/// random 64-bit number in decimal drawn at every save.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "common/async/asio.hpp"
#include "common/code.hpp"
#include "os/credential_store.hpp"

namespace velvane::vault {

/// The application's service name in the credential store.
inline constexpr std::string_view kServiceName = "com.velvane.studio";
/// Characters per chunk credential.
inline constexpr std::size_t kChunkSize = 900;
/// Most chunks read for one entry, and most old chunks deleted by one save.
inline constexpr std::size_t kMaxChunks = 100;

class Vault {
 public:
  /// `store` must outlive the vault. Every vault operation in the process, whatever
  /// the instance, runs under one lock, so they never interleave and the master key is
  /// made once. `get` and `save` block for the store's own calls (a few seconds at most
  /// with the system store, unbounded behind a prompt); the runtime awaits `async_get`
  /// and `async_save` instead, which run them on the vault's own thread.
  explicit Vault(os::CredentialStore& store, std::string service = std::string(kServiceName));
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  /// The text saved under `name`. `Code::empty` when no entry of that name was ever
  /// saved (no master key is made then); `Code::vault` for anything else: store
  /// failure, damaged header or chunks, wrong or unreadable master key, text that is
  /// not UTF-8.
  [[nodiscard]] Result<std::string> get(std::string_view name);

  /// Replaces the entry `name` with `value` under new chunk names, then deletes the
  /// previous chunks. `Code::vault` on any failure, in which case the previous value
  /// stays readable; `value` must be UTF-8 (else `Code::vault` and nothing is written).
  [[nodiscard]] Result<void> save(std::string_view name, std::string_view value);

  /// `get` and `save` on the vault's own thread; the awaiting coroutine resumes on its own
  /// executor, and no thread of its runtime waits for the store meanwhile. Cancelling the
  /// awaiting coroutine stops its wait at once (`Code::vault`); the store call itself runs
  /// to its end on the vault's thread, cancelled or not.
  [[nodiscard]] Task<Result<std::string>> async_get(std::string name);
  [[nodiscard]] Task<Result<void>> async_save(std::string name, std::string value);

  /// Asks the credential store's provider to make the store usable (it may show its own
  /// unlock or create prompt and wait up to `limit` for the user), on the vault's thread
  /// and under the vault's lock, so no vault operation runs against a half-open store.
  [[nodiscard]] Task<os::StoreAccess> async_open(std::chrono::milliseconds limit);

 private:
  class Cipher;

  /// The cipher keyed with the master key, making the key when there is none yet.
  /// Lock held by the caller.
  [[nodiscard]] Result<Cipher> cipher();

  os::CredentialStore& store_;
  std::string service_;
  // Last, so it is joined first: a running store call ends before the rest goes. One
  // thread is enough, the operations run one at a time anyway.
  asio::thread_pool executor_{1};
};

}  // namespace velvane::vault
