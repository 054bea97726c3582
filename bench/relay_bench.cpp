// The relay alone, for bench/relay.py: the same core, supervisor, ingest and legs as the
// program, without a window. Destinations are stored without a server test; every leg
// gets the same mode (or its own, --modes). The local stream key comes from
// VELVANE_BENCH_KEY and is never printed.
//
//   relay_bench --tls-port P [--host NAME=ADDRESS]... [--mode M | --modes M,M,...] [--hold SECONDS] [--threads N]
//               [--shared-media] [--no-share] [--stagger S --on-log FILE] --dest URL KEY...
//
// --no-share gives every leg a pipeline and meter of its own, as a build without shared
// encoders does. --stagger S switches the first leg on at once and the others S seconds
// after the first is live, writing that moment (CLOCK_MONOTONIC seconds) to FILE, so the
// harness can time how long a leg that joins a running encoder takes to show pictures.
//
// --threads sets the runtime's thread count (the program's own choice by default: the
// machine's cores, clamped to 2..4); --shared-media runs the ingest and the legs on the
// runtime's threads instead of the media thread, to see what cross-thread hand-offs cost.
//
// Prints "ready <ingest port> allocations" once the ingest listens; on SIGUSR1, the count of
// operator new calls so far ("allocations N"), so the harness can divide a window's by the
// frames that came in. On SIGINT or SIGTERM it switches
// every leg off, waits until each has stopped (and its FFmpeg children are reaped), and
// prints "usage {...}" with its own and its children's CPU time and peak memory.
#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/ip/address.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "main/core.hpp"
#include "main/runtime.hpp"
#include "status/keys.hpp"
#include "status/labels.hpp"
#include "main/supervisor.hpp"
#include "os/memory_store.hpp"
#include "platforms/catalogue.hpp"

namespace {

using namespace velvane;

std::atomic<std::uint64_t> allocations{0};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: relay_bench --tls-port P [--host NAME=ADDRESS]... [--mode M | --modes M,M,...] [--hold SECONDS] [--threads N] "
               "[--shared-media] [--no-share] [--stagger S --on-log FILE] --dest URL KEY...\n");
  std::exit(2);
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

// Every C++ allocation of the process is counted (OpenSSL's and FFmpeg's own are not).
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  std::uint16_t tls_port = 443;
  int mode = 1;
  long hold_seconds = 0;
  unsigned threads = Runtime::default_threads();
  bool shared_media = false;
  bool share = true;
  std::vector<int> leg_modes;
  double stagger = -1;
  std::string on_log;
  std::vector<std::pair<std::string, std::string>> hosts;
  std::vector<platforms::Destination> dests;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tls-port" && i + 1 < argc) {
      tls_port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (a == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--shared-media") {
      shared_media = true;
    } else if (a == "--hold" && i + 1 < argc) {
      hold_seconds = std::max(0L, std::atol(argv[++i]));
    } else if (a == "--mode" && i + 1 < argc) {
      mode = std::atoi(argv[++i]);
    } else if (a == "--modes" && i + 1 < argc) {
      std::string list = argv[++i];
      for (std::size_t at = 0; at <= list.size();) {
        auto comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        leg_modes.push_back(std::atoi(list.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    } else if (a == "--no-share") {
      share = false;
    } else if (a == "--stagger" && i + 1 < argc) {
      stagger = std::atof(argv[++i]);
    } else if (a == "--on-log" && i + 1 < argc) {
      on_log = argv[++i];
    } else if (a == "--host" && i + 1 < argc) {
      std::string h = argv[++i];
      auto eq = h.find('=');
      if (eq == std::string::npos) usage();
      hosts.emplace_back(h.substr(0, eq), h.substr(eq + 1));
    } else if (a == "--dest" && i + 2 < argc) {
      dests.push_back({argv[i + 1], argv[i + 2]});
      i += 2;
    } else {
      usage();
    }
  }
  const char* key = std::getenv("VELVANE_BENCH_KEY");
  if (!key || std::strlen(key) == 0 || dests.empty() || dests.size() > kDestinations || mode < 1 ||
      mode > kMaxMode || (stagger >= 0 && on_log.empty())) {
    usage();
  }
  if (leg_modes.empty()) leg_modes.assign(dests.size(), mode);
  if (leg_modes.size() != dests.size()) usage();
  for (int m : leg_modes) {
    if (m < 1 || m > kMaxMode) usage();
  }

  // Signals are taken by sigwait below, never by a runtime thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  os::MemoryStore store;
  vault::Vault vault(store);
  if (!vault.save("local", key)) return 1;
  for (std::size_t i = 0; i < dests.size(); ++i) {
    auto stored = platforms::encode(dests[i]);
    if (!stored || !vault.save(platforms::kPlatforms[i].name, *stored)) return 1;
  }

  // The program's runtime and its media thread.
  auto runtime = std::make_unique<Runtime>(threads);
  auto core = std::make_unique<Core>(runtime->executor(), shared_media ? runtime->executor() : runtime->media(), vault);
  core->net.tls_port = tls_port;
  for (const auto& [name, address] : hosts) {
    core->net.hosts[name] = {boost::asio::ip::make_address(address)};
  }
  core->ffmpeg = "/usr/bin/ffmpeg";
  core->share_encoders = share;
  core->ingest.port = 0;
  core->ingest.on_listening = [](std::uint16_t port) {
    std::printf("ready %u allocations\n", port);
    std::fflush(stdout);
  };
  Modes modes{};
  for (std::size_t i = 0; i < dests.size(); ++i) modes[i] = static_cast<std::uint8_t>(leg_modes[i]);
  core->HOLD.store(hold_seconds * 1000);
  core->STATE.arm(modes);
  if (stagger >= 0) {
    Modes first{};
    first[0] = modes[0];
    core->PLAN.publish(first);
  } else {
    core->PLAN.publish(modes);
  }
  asio::co_spawn(asio::make_strand(core->executor), supervise(*core), asio::detached);
  std::thread staggered;
  std::atomic<bool> quit{false};
  if (stagger >= 0) {
    staggered = std::thread([&core, &quit, modes, stagger, on_log] {
      // Waits on the status, which the legs and the ingest write several times a second.
      (void)core->STATE.wait_for([&quit](const nlohmann::json& s) {
        if (quit) return true;
        auto ports = s.value(keys::ports, nlohmann::json::object());
        auto first = ports.value("0", nlohmann::json::object());
        return first.value(keys::port::state, std::string()) == labels::live;
      }, std::chrono::hours(1));
      if (quit) return;
      std::this_thread::sleep_for(std::chrono::duration<double>(stagger));
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      core->PLAN.publish(modes);
      if (FILE* f = std::fopen(on_log.c_str(), "w")) {
        std::fprintf(f, "%.6f\n", static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9);
        std::fclose(f);
      }
    });
  }

  for (int sig = 0; sigwait(&stop, &sig) == 0 && sig == SIGUSR1;) {
    std::printf("allocations %llu\n", static_cast<unsigned long long>(allocations.load()));
    std::fflush(stdout);
  }

  quit = true;
  if (staggered.joinable()) staggered.join();
  core->PLAN.publish(Modes{});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    auto snap = core->STATE.status();
    auto ports = snap.value(keys::ports, nlohmann::json::object());
    bool stopped = true;
    for (const auto& [slot, entry] : ports.items()) {
      if (entry.value(keys::port::state, std::string()) != labels::paused) stopped = false;
    }
    if (stopped || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  std::printf(
      "usage {\"self_cpu\":%.3f,\"self_max_rss_kb\":%ld,\"children_cpu\":%.3f,\"children_max_rss_kb\":%ld}\n",
      seconds(self.ru_utime) + seconds(self.ru_stime), self.ru_maxrss,
      seconds(children.ru_utime) + seconds(children.ru_stime), children.ru_maxrss);
  std::fflush(stdout);

  // The legs' tasks go with the runtime, while the core they use is still there.
  runtime.reset();
  core.reset();
  return 0;
}
