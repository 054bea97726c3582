// Writes seed inputs for the RTMP fuzz targets into <dir>/<target>/: the bytes our client
// and our server exchange in a full connect, publish and media session, and typical
// AMF0 bodies. Generated at each run so the seeds follow the code.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "rtmp/amf0.hpp"
#include "rtmp/client_session.hpp"
#include "rtmp/server_session.hpp"

using namespace velvane::rtmp;
namespace fs = std::filesystem;
using Bytes = std::vector<std::byte>;

namespace {

void write_seed(const fs::path& dir, const std::string& name, std::uint8_t control, const Bytes& body) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out.put(static_cast<char>(control));
  out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
}

void write_raw(const fs::path& dir, const std::string& name, const Bytes& body) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
}

// Runs our client against our server and records both directions.
struct Session {
  ClientSession client;
  ServerSession server;
  Bytes to_server;
  Bytes to_client;

  explicit Session(ClientConfig config) : client(std::move(config)) {}

  bool pump() {
    for (bool moved = true; moved;) {
      moved = false;
      while (auto r = client.next()) {
        moved = true;
        if (auto* out = std::get_if<Outbound>(&*r)) {
          const Bytes b = out->packet.flatten();
          to_server.insert(to_server.end(), b.begin(), b.end());
          if (!server.feed(b)) return false;
        } else if (std::holds_alternative<ConnectionAccepted>(*r)) {
          if (!client.request_publishing("seedkey", "live")) return false;
        }
      }
      while (auto r = server.next()) {
        moved = true;
        if (auto* out = std::get_if<Outbound>(&*r)) {
          const Bytes b = out->packet.flatten();
          to_client.insert(to_client.end(), b.begin(), b.end());
          if (!client.feed(b)) return false;
        } else if (auto* c = std::get_if<ConnectionRequested>(&*r)) {
          if (!server.accept_connection(c->request)) return false;
        } else if (auto* rs = std::get_if<ReleaseStreamRequested>(&*r)) {
          if (!server.accept_release_stream(rs->request)) return false;
        } else if (auto* p = std::get_if<PublishRequested>(&*r)) {
          if (!server.accept_publish(p->request)) return false;
        }
      }
    }
    return true;
  }

  bool run(std::uint32_t first_ts) {
    if (!client.request_connection("live", "rtmp://127.0.0.1:1935/live") || !pump()) return false;
    if (!client.publish_metadata(amf0::Value(amf0::ecma_array({{"videocodecid", 7}, {"encoder", "Velvane"}})))) return false;
    Bytes avc = {std::byte{0x17}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}};
    Bytes aac = {std::byte{0xaf}, std::byte{0}, std::byte{0x11}, std::byte{0x90}};
    if (!client.publish_video(first_ts, make_payload(avc)) || !client.publish_audio(first_ts, make_payload(aac))) return false;
    for (std::uint32_t i = 0; i < 4; ++i) {
      Bytes frame(300 + 150 * i, std::byte{static_cast<unsigned char>(i)});
      frame[0] = std::byte{i == 0 ? std::uint8_t{0x17} : std::uint8_t{0x27}};
      frame[1] = std::byte{1};
      if (!client.publish_video(first_ts + 33 * (i + 1), make_payload(frame))) return false;
      Bytes sound(20, std::byte{0x55});
      sound[0] = std::byte{0xaf};
      sound[1] = std::byte{1};
      if (!client.publish_audio(first_ts + 21 * (i + 1), make_payload(sound))) return false;
    }
    return pump();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed dir>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  struct Variant {
    const char* name;
    std::uint32_t chunk_size;
    std::uint32_t first_ts;
  };
  const Variant variants[] = {{"plain", 4096, 0}, {"small-chunks", 128, 0}, {"extended-ts", 128, 0xfffff0}};
  for (const Variant& v : variants) {
    ClientConfig config;
    config.chunk_size = v.chunk_size;
    Session s(config);
    if (!s.run(v.first_ts)) {
      std::fprintf(stderr, "seed session %s failed\n", v.name);
      return 1;
    }
    for (std::uint8_t control : {std::uint8_t{0}, std::uint8_t{1}}) {
      const std::string name = std::string(v.name) + "-" + std::to_string(control);
      write_seed(root / "fuzz_rtmp_server", name, control, s.to_server);
      write_seed(root / "fuzz_rtmp_client", name, control, s.to_client);
    }
  }

  const amf0::Value values[] = {
      amf0::Value(amf0::object({{"app", "live"}, {"type", "nonprivate"}, {"tcUrl", "rtmp://127.0.0.1/live"},
                                {"fpad", false}, {"capabilities", 15}})),
      amf0::Value(amf0::ecma_array({{"duration", 0}, {"width", 1920}, {"encoder", "obs-output module"}})),
      amf0::Value(amf0::strict_array({amf0::Value(1.5), amf0::Value(), amf0::Value(amf0::Undefined{}),
                                      amf0::Value(amf0::Date{1.0e12, 0})})),
      amf0::Value(std::string(300, 'x')),
  };
  int n = 0;
  for (const amf0::Value& v : values) {
    Bytes b;
    amf0::encode_string("onStatus", b);
    amf0::encode_number(0, b);
    amf0::encode(v, b);
    write_raw(root / "fuzz_amf0", "value-" + std::to_string(n++), b);
  }
  return 0;
}
