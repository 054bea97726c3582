#include "main/supervisor.hpp"

#include <cstdio>
#include <span>

#include "status/keys.hpp"
#include "obs_client/monitor.hpp"
#include "platforms/catalogue.hpp"
#include "os/random.hpp"
#include "relay_engine/ingest.hpp"
#include "relay_engine/publish.hpp"
#include "relay_engine/shared_encoder.hpp"
#include "relay_engine/worker.hpp"

namespace velvane {

std::string format_local_key(const std::array<std::byte, 16>& bits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : bits) {
    auto v = std::to_integer<unsigned>(b);
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 0xF]);
  }
  return out;
}

Task<Result<std::string>> ensure_local_key(vault::Vault& vault) {
  auto stored = co_await vault.async_get("local");
  if (stored) co_return stored;
  if (stored.error() != Code::empty) co_return fail(Code::vault);
  std::array<std::byte, 16> bits{};
  if (!os::random_bytes(bits)) co_return fail(Code::vault);
  auto key = format_local_key(bits);
  if (!co_await vault.async_save("local", key)) co_return fail(Code::vault);
  co_return key;
}

namespace {

// A named coroutine taking its arguments by value: they live in its frame for as long as
// the worker runs, whatever becomes of the function object that started it.
Task<void> destination_worker(Core& core, relay::LegContext leg, unsigned slot, relay::FrameBus bus,
                              relay::SharedHeaders headers) {
  // `leg` lives in this frame, which outlives every attempt the worker makes.
  relay::Attempt attempt = [&leg, bus = std::move(bus), headers = std::move(headers)](
                               unsigned s, std::uint8_t mode) {
    return relay::publish(leg, s, mode, bus, headers);
  };
  co_await relay::worker(slot, core.PLAN, core.STATE, std::move(attempt), core.workers);
}

}  // namespace

relay::StartWorker destination_workers(Core& core) {
  // Every worker's copy of `leg` holds the one registry, so legs of one mode find each
  // other's encoder.
  relay::LegContext leg{core.STATE, core.vault, core.net, core.ffmpeg, core.legs,
                        core.share_encoders ? std::make_shared<relay::SharedEncoders>() : nullptr};
  return [&core, leg](unsigned slot, relay::FrameBus bus, relay::SharedHeaders headers) {
    return destination_worker(core, leg, slot, std::move(bus), std::move(headers));
  };
}

Task<void> load_saved(Core& core) {
  for (unsigned i = 0; i < platforms::kPlatforms.size(); ++i) {
    if (auto record = co_await platforms::fetch(core.vault, i)) core.STATE.record_saved(i);
  }
}

std::string_view keyring_help(os::StoreAccess access) {
  switch (access) {
    case os::StoreAccess::no_provider:
      return "velvane: cannot use the keyring: Velvane keeps its keys in the Secret Service and "
             "nothing provides it in this desktop session; install a provider such as GNOME Keyring "
             "or KWallet (e.g. apt install gnome-keyring), log out and in again so it starts and "
             "unlocks with the session, then press Reintentar in the window";
    case os::StoreAccess::locked:
      return "velvane: cannot use the keyring: the Secret Service's default keyring is locked or "
             "not created yet and its prompt was not answered; press Reintentar in the window and "
             "unlock or create it in the prompt GNOME Keyring or KWallet shows (or in Passwords and "
             "Keys or KWallet Manager)";
    case os::StoreAccess::ready:
    case os::StoreAccess::failed:
      break;
  }
  return "velvane: cannot use the keyring: the Secret Service (GNOME Keyring or KWallet) does not "
         "let Velvane read or save its keys; check that it runs and is unlocked (Passwords and Keys "
         "or KWallet Manager), then press Reintentar in the window";
}

namespace {

std::string_view keyring_state(os::StoreAccess access) {
  switch (access) {
    case os::StoreAccess::no_provider:
      return keys::keyring_state::missing;
    case os::StoreAccess::locked:
      return keys::keyring_state::locked;
    case os::StoreAccess::ready:
    case os::StoreAccess::failed:
      break;
  }
  return keys::keyring_state::failed;
}

// The vault step: the keyring made usable (its own prompt may be up meanwhile), then the
// local key. On failure the window and the terminal say why, and a retry may run it again.
Task<Result<std::string>> open_vault(Core& core) {
  // "keyring" waiting is written by a retry only: at the first start the snapshot stays
  // as it always was, and a prompt the keyring shows then speaks for itself.
  auto access = co_await core.vault.async_open(core.keyring_prompt);
  Result<std::string> key = fail(Code::vault);
  if (access == os::StoreAccess::ready) {
    key = co_await ensure_local_key(core.vault);
    // Usable a moment ago, yet the key cannot be read or made: a failure of its own.
    if (!key) access = os::StoreAccess::failed;
  }
  if (key) {
    core.STATE.keyring_usable();
    co_return key;
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(keyring_help(access).size()), keyring_help(access).data());
  std::fflush(stderr);
  // Retry-able before the window is told: whoever sees the fault may retry at once. A
  // retry that comes in between starts a step whose end replaces this fault.
  core.vault_retry.store(true);
  core.STATE.keyring_unusable(keyring_state(access));
  co_return key;
}

}  // namespace

void start_supervisor(Core& core) {
  asio::co_spawn(asio::make_strand(core.executor), supervise(core), record_fault(core.STATE));
}

bool retry_start(Core& core) {
  bool due = true;
  if (!core.vault_retry.compare_exchange_strong(due, false)) return false;
  core.STATE.keyring_retried();
  start_supervisor(core);
  return true;
}

Task<void> supervise(Core& core) {
  auto key = co_await open_vault(core);
  if (!key) co_return;
  // Beside the relay, not before it: a slow keyring must not hold up the local server.
  asio::co_spawn(asio::make_strand(core.executor), load_saved(core), record_fault(core.STATE));
  // The OBS monitor runs for the life of the process, beside the ingest and whatever
  // becomes of it (it keeps running after a failed bind).
  asio::co_spawn(asio::make_strand(core.executor), obs_client::monitor(core.obs_context()),
                 record_fault(core.STATE));
  // Serves OBS until binding or accepting fails; then the supervisor ends. The listener
  // lives on the media context with the sessions it accepts.
  auto ingest = core.ingest;
  ingest.hold.limit = [&core] { return std::chrono::milliseconds(core.HOLD.load()); };
  ingest.hold.plan = &core.PLAN;
  ingest.hold.ffmpeg = core.ffmpeg;
  co_await asio::co_spawn(core.media, relay::listen(core.STATE, *key, destination_workers(core), core.media, std::move(ingest)),
                          asio::use_awaitable);
}

}  // namespace velvane
