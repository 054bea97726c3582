#pragma once
/// The one object that owns what is process-wide: the status map, the published plan, the
/// change lock, the Google token and the vault. `main()` makes exactly one; every component receives what it
/// needs by reference, so a test builds its own `Core` with fakes and runs in isolation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "common/async/asio.hpp"
#include "common/async/mutex.hpp"
#include "common/async/watch.hpp"
#include "relay_engine/modes.hpp"
#include "status/status.hpp"
#include <filesystem>

#include "obs_client/operations.hpp"
#include "obs_client/session.hpp"
#include "platforms/google.hpp"
#include "platforms/net.hpp"
#include "platforms/signins.hpp"
#include "relay_engine/ingest.hpp"
#include "relay_engine/publish.hpp"
#include "relay_engine/shared_encoder.hpp"
#include "relay_engine/worker.hpp"
#include "vault/vault.hpp"

namespace velvane {

/// The go-live session, guarded by its own plain lock (held only for short steps). Whether
/// the relay is armed is the status's fact (`StatusMap::armed`), written only under this
/// lock together with the published plan.
struct Session {
  std::uint64_t generation = 0;  // +1 on every successful start, update and stop
  bool single = false;           // broadcast mode of the published plan
  bool obs_started = false;      // the plan started OBS's output and stops it on stop
};

struct GuardedSession {
  std::mutex mutex;
  Session value;
};

struct Core {
  /// The relay's sessions run on a strand of `executor` (tests on a thread pool).
  Core(asio::any_io_executor executor, vault::Vault& vault)
      : Core(executor, asio::make_strand(executor), vault) {}
  Core(asio::any_io_executor executor, asio::any_io_executor media, vault::Vault& vault)
      : executor(std::move(executor)), media(std::move(media)), vault(vault) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  /// The multi-threaded runtime every command runs on.
  asio::any_io_executor executor;
  /// Where the ingest sessions and their legs run: one handler at a time (the program's
  /// one media thread).
  asio::any_io_executor media;
  StatusMap STATE;
  /// The published plan the destination workers follow (all zero at first).
  async::Watch<Modes> PLAN{Modes{}};
  /// How long the legs may hold while OBS is away, as the last started plan said
  /// (milliseconds; 0: no hold). Written under `SESSION`'s lock with `PLAN`, read by the
  /// media thread.
  std::atomic<std::int64_t> HOLD{0};
  GuardedSession SESSION;
  /// Serialises starts, updates and the YouTube choice; taken without waiting by them.
  async::AsyncMutex CHANGE;
  /// The access token of this run's last Google sign-in (memory only, empty at start).
  platforms::GoogleToken GOOGLE;
  /// The sign-in that waits for its browser: a newer one replaces it.
  platforms::SignIns SIGNINS;
  vault::Vault& vault;
  /// The transport seams the legs and the platforms dial through, and the platforms
  /// module's own settings (shipped values by default).
  platforms::Net net;
  // Relay seams: the shipped program keeps these defaults; tests point them at loopback
  // peers and shorten the limits.
  relay::IngestConfig ingest;
  relay::LegLimits legs;
  relay::WorkerLimits workers;
  /// FFmpeg for every leg; empty: the one beside our executable.
  std::filesystem::path ffmpeg;
  /// Legs with the same mode value share one pipeline (the build's choice by default).
  bool share_encoders = relay::kShareEncoders;
  /// OBS's WebSocket server and the limits of the operations on it.
  obs_client::Endpoint obs;
  obs_client::Limits obs_limits;

  /// Start-up ended at its vault step (the keyring could not be used), so the window may
  /// have it run again; taken by the one retry that does.
  std::atomic<bool> vault_retry{false};
  /// How long start-up waits for the owner's answer to the keyring's own prompt.
  std::chrono::milliseconds keyring_prompt{std::chrono::minutes(2)};

  /// What OBS operations run with.
  [[nodiscard]] obs_client::Context obs_context() { return {STATE, vault, obs, obs_limits}; }
};

}  // namespace velvane
