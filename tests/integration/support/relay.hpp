#pragma once
// The relay run in-process the way the program runs it: a `Core` over an in-memory vault,
// the supervisor on a thread pool (ingest on a free port, eight workers per session), the
// destinations reached through the TLS-port and host-name seams, and FFmpeg publishing
// into the ingest as the encoder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "main/core.hpp"
#include "os/memory_store.hpp"
#include "support/process.hpp"
#include "vault/vault.hpp"

namespace velvane::testing {

using nlohmann::json;

struct RelayLimits {
  relay::LegLimits legs;
  relay::WorkerLimits workers;
  std::chrono::steady_clock::duration tls_limit = std::chrono::seconds(6);
  /// The FFmpeg every leg runs (pipeline and meter).
  std::filesystem::path ffmpeg = "/usr/bin/ffmpeg";
  /// Threads of the runtime (the program runs four); the ingest and its legs run on a
  /// media thread of their own, as in the program.
  int threads = 4;
  /// Legs of one mode share one pipeline (the build's choice unless a test says).
  bool share_encoders = relay::kShareEncoders;
};

class Relay {
 public:
  /// Every test name resolves to its own loopback address; all are on `tls_port`.
  explicit Relay(std::uint16_t tls_port, RelayLimits limits = {});
  ~Relay();
  Relay(const Relay&) = delete;

  [[nodiscard]] Core& core() { return *core_; }
  /// The credential store under the vault, to slow it down or look at its calls.
  [[nodiscard]] os::MemoryStore& store() { return store_; }
  [[nodiscard]] bool listening() const { return ingest_port_ != 0; }
  /// The URL an encoder publishes to (carries the local key: never print it).
  [[nodiscard]] std::string ingest_url();

  /// Stores a record for `slot` without the server test (for servers that fail it).
  void store(unsigned slot, const std::string& url, const std::string& key);
  /// Saves a record the way the window does: after a TLS test of the server.
  [[nodiscard]] Result<void> save(unsigned slot, const std::string& url, const std::string& key);
  /// Publishes the plan the workers follow; armed while any slot is on.
  void plan(Modes modes);

  [[nodiscard]] json status() { return core_->STATE.status(); }
  [[nodiscard]] json port(unsigned slot);
  /// Waits on the status's change notification until `pred` holds or `limit` passes.
  bool wait_for(const std::function<bool(const json&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  os::MemoryStore store_;
  vault::Vault vault_{store_};
  std::unique_ptr<asio::thread_pool> pool_;
  std::unique_ptr<asio::thread_pool> media_;
  std::unique_ptr<Core> core_;
  std::uint16_t ingest_port_ = 0;
};

/// The state label of `slot` in a snapshot ("" when it has none).
[[nodiscard]] std::string state_of(const json& snapshot, unsigned slot);
/// The issue label of `slot` ("" when none).
[[nodiscard]] std::string issue_of(const json& snapshot, unsigned slot);

/// A clip with H.264 video and AAC stereo whose channels differ: left a 440 Hz tone at
/// −6 dBFS, right a 1000 Hz tone at −20 dBFS. 30 fps, a key frame every second. Made once
/// per process per shape.
struct ClipShape {
  int seconds = 4;
  int width = 320;
  int height = 240;
  int video_kbps = 400;
};
[[nodiscard]] std::filesystem::path tone_clip(ClipShape shape = {});

inline constexpr double kLeftDb = -6.0;
inline constexpr double kRightDb = -20.0;

/// FFmpeg publishing `clip` in real time into `url`, looping while `loop` (its log in
/// `log`). Stopped by PID when dropped.
[[nodiscard]] Child encoder(const std::string& url, const std::filesystem::path& clip,
                                  bool loop = true,
                                  const std::filesystem::path& log = "/dev/null");

}  // namespace velvane::testing
