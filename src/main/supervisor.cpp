#include "main/supervisor.hpp"

#include <span>

#include "status/keys.hpp"
#include "obs_client/monitor.hpp"
#include "os/random.hpp"
#include "relay_engine/ingest.hpp"
#include "relay_engine/publish.hpp"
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

Result<std::string> ensure_local_key(vault::Vault& vault) {
  auto stored = vault.get("local");
  if (stored) return stored;
  if (stored.error() != Code::empty) return fail(Code::vault);
  std::array<std::byte, 16> bits{};
  if (!os::random_bytes(bits)) return fail(Code::vault);
  auto key = format_local_key(bits);
  if (!vault.save("local", key)) return fail(Code::vault);
  return key;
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
  relay::LegContext leg{core.STATE, core.vault, core.net, core.ffmpeg, core.legs};
  return [&core, leg](unsigned slot, relay::FrameBus bus, relay::SharedHeaders headers) {
    return destination_worker(core, leg, slot, std::move(bus), std::move(headers));
  };
}

Task<void> supervise(Core& core) {
  auto key = ensure_local_key(core.vault);
  if (!key) {
    core.STATE.set_fault(word(Code::vault));
    co_return;
  }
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
