/*
 * Runs the relay inside the test process: the constructor builds the thread pools and the core,
 * starts the supervisor and waits for the ingest port, and the destructor stops the pools before
 * the core goes. Tests put destinations in the vault, publish a plan, and read the outcome back
 * from JSON status snapshots. The free functions pick labels out of such a snapshot and make and
 * publish the clip that feeds the ingest.
 */
#include "integration/support/relay.hpp"

#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "integration/support/peers.hpp"
#include "status/keys.hpp"
#include "main/supervisor.hpp"
#include "platforms/catalogue.hpp"

namespace velvane::testing {

using namespace std::chrono_literals;

Relay::Relay(std::uint16_t tls_port, RelayLimits limits) {
  (void)Pki::get();  // SSL_CERT_FILE before any TLS context exists
  pool_ = std::make_unique<asio::thread_pool>(limits.threads);
  media_ = std::make_unique<asio::thread_pool>(1);
  core_ = std::make_unique<Core>(pool_->get_executor(), media_->get_executor(), vault_);
  auto& net = core_->net;
  net.tls_port = tls_port;
  net.tls_limit = limits.tls_limit;
  for (const char* name : {names::dest, names::other, names::reject, names::silent, names::stuck,
                           names::untrusted, names::wrong_name, names::closed, names::slow}) {
    net.hosts[name] = {boost::asio::ip::make_address(address_of(name))};
  }
  // Fails at once, so a test run never opens a browser.
  net.open_url = [](const std::string&) -> Result<void> { return fail(Code::browser); };
  core_->legs = limits.legs;
  core_->workers = limits.workers;
  core_->ffmpeg = limits.ffmpeg;
  core_->share_encoders = limits.share_encoders;
  // Port 0 lets the system choose a free port; the real number arrives through on_listening.
  core_->ingest.port = 0;
  std::promise<std::uint16_t> bound;
  core_->ingest.on_listening = [&bound](std::uint16_t p) { bound.set_value(p); };
  asio::co_spawn(asio::make_strand(*pool_), supervise(*core_), asio::detached);
  auto f = bound.get_future();
  // If nothing is bound within 20 s the port stays 0 and listening() returns false; the
  // constructor does not throw for it.
  if (f.wait_for(20s) == std::future_status::ready) ingest_port_ = f.get();
  core_->ingest.on_listening = nullptr;
}

Relay::~Relay() {
  // Every leg's task is dropped with the pool, and with it its FFmpeg children; the core
  // they refer to is still alive while that happens.
  for (auto* pool : {media_.get(), pool_.get()}) pool->stop();
  // Both pools are told to stop before either is joined, so neither keeps running work while the
  // other winds down.
  for (auto* pool : {media_.get(), pool_.get()}) pool->join();
  // The explicit resets matter: core_ is declared after the pools, so default member destruction
  // would free it first, under tasks that still refer to it.
  media_.reset();
  pool_.reset();
  core_.reset();
}

std::string Relay::ingest_url() {
  auto key = core_->vault.get("local");
  if (!key) throw std::runtime_error("no local key");
  return "rtmp://127.0.0.1:" + std::to_string(ingest_port_) + "/live/" + *key;
}

// A record that cannot be encoded or saved throws, so the test ends at its setup.
void Relay::store(unsigned slot, const std::string& url, const std::string& key) {
  auto stored = platforms::encode({url, key});
  if (!stored || !core_->vault.save(platforms::kPlatforms.at(slot).name, *stored)) {
    throw std::runtime_error("cannot store a destination");
  }
}

// Blocks the calling thread until the coroutine has finished on the pool, which is why `done` can
// live on this stack. Call it from outside the pool: with one pool thread, a call from that thread
// would wait for itself. An exception in the coroutine comes back as Code::state.
Result<void> Relay::save(unsigned slot, const std::string& url, const std::string& key) {
  std::promise<Result<void>> done;
  asio::co_spawn(pool_->get_executor(), platforms::save(core_->vault, core_->net, slot, url, key),
                 [&done](std::exception_ptr e, Result<void> r) {
                   done.set_value(e ? Result<void>(fail(Code::state)) : r);
                 });
  return done.get_future().get();
}

void Relay::plan(Modes modes) {
  // One nonzero mode is enough to arm, and a list of zeros disarms. The state is set before the
  // plan is published, so whoever reacts to the plan finds it already updated.
  bool on = false;
  for (auto m : modes) on = on || m != 0;
  // The plan command sets armed together with the modes; tests need nothing else of it.
  if (on) {
    core_->STATE.arm(modes);
  } else {
    core_->STATE.disarm();
  }
  core_->PLAN.publish(modes);
}

json Relay::port(unsigned slot) {
  auto snap = status();
  auto ports = snap.value(keys::ports, json::object());
  return ports.value(std::to_string(slot), json::object());
}

bool Relay::wait_for(const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit) {
  return core_->STATE.wait_for(pred, limit);
}

// Slots are keyed by their decimal text, so slot 2 is looked up as "2"; a missing level falls back
// to an empty object and ends as "".
std::string state_of(const json& snapshot, unsigned slot) {
  auto ports = snapshot.value(keys::ports, json::object());
  auto entry = ports.value(std::to_string(slot), json::object());
  return entry.value(keys::port::state, std::string());
}

// Issue labels sit at the top level of the snapshot, not under the ports; a null or other
// non-string value counts as no issue.
std::string issue_of(const json& snapshot, unsigned slot) {
  auto issue = snapshot.value(keys::issue(slot), json());
  return issue.is_string() ? issue.get<std::string>() : std::string();
}

std::filesystem::path tone_clip(ClipShape shape) {
  static std::mutex mutex;
  static std::map<std::array<int, 4>, std::filesystem::path> made;
  static TempDir dir;
  // Held through the encode, so a second caller asking for the same shape waits and gets the
  // finished file.
  std::lock_guard lock(mutex);
  const std::array<int, 4> key{shape.seconds, shape.width, shape.height, shape.video_kbps};
  if (auto it = made.find(key); it != made.end()) return it->second;
  auto size = std::to_string(shape.width) + "x" + std::to_string(shape.height);
  auto out = dir.path() / ("tone-" + std::to_string(shape.seconds) + "-" + size + "-" +
                         std::to_string(shape.video_kbps) + ".flv");
  // Serves as average rate, ceiling and buffer size alike: at 400k the buffer holds one second of
  // video.
  auto kbps = std::to_string(shape.video_kbps) + "k";
  // Peaks of 0.5 (−6.02 dBFS) on the left and 0.1 (−20 dBFS) on the right.
  Child c({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                 "testsrc2=size=" + size + ":rate=30", "-f", "lavfi", "-i",
                 "aevalsrc=0.5*sin(2*PI*440*t)|0.1*sin(2*PI*1000*t):s=48000:c=stereo", "-map", "0:v",
                 "-map", "1:a", "-t", std::to_string(shape.seconds), "-c:v", "libx264", "-preset",
                 "veryfast", "-b:v", kbps, "-maxrate", kbps, "-bufsize", kbps, "-g", "30",
                 "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "160k", "-f", "flv", out.string()});
  if (c.wait(std::chrono::minutes(3)) != 0) throw std::runtime_error("cannot make the tone clip");
  made[key] = out;
  return out;
}

Child encoder(const std::string& url, const std::filesystem::path& clip, bool loop,
                    const std::filesystem::path& log) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-loglevel", "error", "-re"};
  // An input option, so it must come before -i; -1 repeats without end.
  if (loop) argv.insert(argv.end(), {"-stream_loop", "-1"});
  argv.insert(argv.end(), {"-i", clip.string(), "-c", "copy", "-f", "flv", url});
  return Child(argv, log);
}

}  // namespace velvane::testing
