// Throughput of the RTMP sessions on a realistic publish: 4096-byte chunks, 30 fps video
// of about 25 KB a frame (key frames larger) and 48 kHz AAC, as OBS sends it. Reports
// bytes per second and heap allocations per media frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <variant>
#include <vector>

#include "rtmp/client_session.hpp"
#include "rtmp/server_session.hpp"

// Every heap allocation in the process is counted. (GCC cannot see that these news and
// deletes pair up.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::uint64_t> allocations{0};
}

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace velvane::rtmp;
using Bytes = std::vector<std::byte>;

constexpr int seconds = 10;
constexpr std::size_t read_size = 32768;  // what the ingest reads at a time

struct Recording {
  std::vector<Bytes> setup;  // connect ... publish, packet by packet as the client sent it
  Bytes media;  // metadata and media after the publish was accepted
  std::vector<std::pair<bool, std::pair<std::uint32_t, Payload>>> frames;  // video?, (ts, payload)
  std::size_t video_frames = 0;
  std::size_t audio_frames = 0;
};

// Drives a server session through whatever requests arrive, accepting each.
void answer(ServerSession& server, std::size_t* media = nullptr) {
  while (auto r = server.next()) {
    if (auto* c = std::get_if<ConnectionRequested>(&*r)) {
      (void)server.accept_connection(c->request);
    } else if (auto* rs = std::get_if<ReleaseStreamRequested>(&*r)) {
      (void)server.accept_release_stream(rs->request);
    } else if (auto* p = std::get_if<PublishRequested>(&*r)) {
      (void)server.accept_publish(p->request);
    } else if (media && (std::holds_alternative<VideoData>(*r) || std::holds_alternative<AudioData>(*r))) {
      ++*media;
    }
  }
}

Payload frame(std::size_t size, std::uint8_t first, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::byte>((seed + i * 13) & 0xff);
  b[0] = std::byte{first};
  b[1] = std::byte{1};
  return make_payload(b);
}

const Recording& recording() {
  static const Recording rec = [] {
    Recording r;
    ClientSession client;
    ServerSession server;
    Bytes* sink = nullptr;
    bool live = false;
    auto pump = [&]() {
      for (bool moved = true; moved;) {
        moved = false;
        while (auto x = client.next()) {
          moved = true;
          if (auto* out = std::get_if<Outbound>(&*x)) {
            const Bytes b = out->packet.flatten();
            if (sink) {
              sink->insert(sink->end(), b.begin(), b.end());
            } else {
              r.setup.push_back(b);
            }
            (void)server.feed(b);
          } else if (std::holds_alternative<ConnectionAccepted>(*x)) {
            (void)client.request_publishing("benchkey", "live");
          } else if (std::holds_alternative<PublishAccepted>(*x)) {
            live = true;
          }
        }
        while (auto x = server.next()) {
          moved = true;
          if (auto* out = std::get_if<Outbound>(&*x)) {
            (void)client.feed(out->packet.flatten());
          } else if (auto* c = std::get_if<ConnectionRequested>(&*x)) {
            (void)server.accept_connection(c->request);
          } else if (auto* rs = std::get_if<ReleaseStreamRequested>(&*x)) {
            (void)server.accept_release_stream(rs->request);
          } else if (auto* p = std::get_if<PublishRequested>(&*x)) {
            (void)server.accept_publish(p->request);
          }
        }
      }
    };
    (void)client.request_connection("live", "rtmp://127.0.0.1:1935/live");
    pump();
    if (!live) std::abort();
    sink = &r.media;
    (void)client.publish_metadata(amf0::Value(amf0::ecma_array({{"videocodecid", 7}, {"audiocodecid", 10}})));
    // Audio every 1024 samples at 48 kHz (21.33 ms), video every 33.3 ms.
    std::size_t audio_i = 0;
    for (std::size_t v = 0; v < 30 * seconds; ++v) {
      const auto vts = static_cast<std::uint32_t>(v * 1000 / 30);
      while (audio_i * 1024 * 1000 / 48000 <= vts) {
        const auto ats = static_cast<std::uint32_t>(audio_i * 1024 * 1000 / 48000);
        Payload a = frame(372, 0xaf, static_cast<std::uint8_t>(audio_i));
        (void)client.publish_audio(ats, a);
        r.frames.push_back({false, {ats, a}});
        ++audio_i;
        ++r.audio_frames;
      }
      const bool key = v % 60 == 0;
      Payload f = frame(key ? 90000 : 25000 + (v * 37) % 2000, key ? 0x17 : 0x27, static_cast<std::uint8_t>(v));
      (void)client.publish_video(vts, f);
      r.frames.push_back({true, {vts, f}});
      ++r.video_frames;
      pump();
    }
    return r;
  }();
  return rec;
}

// The ingest's side: parse the publisher's bytes into media events.
void ServerParse(benchmark::State& state) {
  const Recording& rec = recording();
  std::uint64_t allocs = 0;
  std::size_t media = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ServerSession server;
    for (const Bytes& packet : rec.setup) {
      (void)server.feed(packet);
      answer(server);
    }
    media = 0;
    const std::uint64_t before = allocations.load(std::memory_order_relaxed);
    state.ResumeTiming();
    for (std::size_t at = 0; at < rec.media.size(); at += read_size) {
      const std::size_t n = std::min(read_size, rec.media.size() - at);
      if (!server.feed(std::span<const std::byte>(rec.media).subspan(at, n))) state.SkipWithError("feed failed");
      answer(server, &media);
    }
    state.PauseTiming();
    allocs += allocations.load(std::memory_order_relaxed) - before;
    state.ResumeTiming();
  }
  if (media != rec.video_frames + rec.audio_frames) state.SkipWithError("frames lost");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rec.media.size()));
  state.counters["frames"] = static_cast<double>(media);
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * (rec.video_frames + rec.audio_frames));
}
BENCHMARK(ServerParse)->Unit(benchmark::kMillisecond);

// The publisher's side: cut frames into chunks as gather lists.
void ClientWrite(benchmark::State& state) {
  const Recording& rec = recording();
  std::uint64_t allocs = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ClientSession client;
    ServerSession server;
    (void)client.request_connection("live", "rtmp://127.0.0.1:1935/live");
    // Bring the client live by answering it with our server.
    for (int round = 0; round < 8; ++round) {
      while (auto x = client.next()) {
        if (auto* out = std::get_if<Outbound>(&*x)) {
          (void)server.feed(out->packet.flatten());
        } else if (std::holds_alternative<ConnectionAccepted>(*x)) {
          (void)client.request_publishing("benchkey", "live");
        }
      }
      while (auto x = server.next()) {
        if (auto* out = std::get_if<Outbound>(&*x)) {
          (void)client.feed(out->packet.flatten());
        } else if (auto* c = std::get_if<ConnectionRequested>(&*x)) {
          (void)server.accept_connection(c->request);
        } else if (auto* p = std::get_if<PublishRequested>(&*x)) {
          (void)server.accept_publish(p->request);
        }
      }
    }
    bytes = 0;
    const std::uint64_t before = allocations.load(std::memory_order_relaxed);
    state.ResumeTiming();
    for (const auto& [video, f] : rec.frames) {
      const Status s = video ? client.publish_video(f.first, f.second) : client.publish_audio(f.first, f.second);
      if (!s) state.SkipWithError("publish failed");
      while (auto x = client.next()) {
        if (auto* out = std::get_if<Outbound>(&*x)) bytes += out->packet.size();
      }
    }
    state.PauseTiming();
    allocs += allocations.load(std::memory_order_relaxed) - before;
    state.ResumeTiming();
  }
  // The payload bytes are referenced, not touched: frames per second is the measure here.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rec.frames.size()));
  state.counters["wire_bytes"] = static_cast<double>(bytes);
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * rec.frames.size());
}
BENCHMARK(ClientWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
