// The client session fed arbitrary server bytes after a valid handshake, going on to
// publish (metadata and media) whenever the server lets it.
#include <array>
#include <variant>
#include <vector>

#include "fuzz_input.hpp"
#include "rtmp/client_session.hpp"
#include "rtmp/handshake.hpp"

using namespace velvane::rtmp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Input in = fuzz::split_input(data, size);

  std::array<std::byte, kHandshakeRandomSize> random{};
  Handshake hs(Role::client, random);
  (void)hs.start();
  std::vector<std::byte> server(1 + 2 * kHandshakePacketSize, std::byte{0});
  server[0] = std::byte{3};
  server.insert(server.end(), in.bytes.begin(), in.bytes.end());
  auto done = hs.feed(server);
  auto* completed = std::get_if<Handshake::Completed>(&done);
  if (!completed || completed->leftover.size() != in.bytes.size()) __builtin_trap();

  ClientSession session;
  if (!session.request_connection("live", "rtmp://127.0.0.1/live")) __builtin_trap();
  static const Payload frame = make_payload(std::vector<std::byte>(5000, std::byte{0x17}));
  std::uint32_t ts = 0xfffff0;
  fuzz::for_each_piece(completed->leftover, in.control, [&](std::span<const std::byte> piece) {
    const bool ok = static_cast<bool>(session.feed(piece));
    while (auto r = session.next()) {
      if (auto* out = std::get_if<Outbound>(&*r)) {
        (void)out->packet.size();
      } else if (std::holds_alternative<ConnectionAccepted>(*r)) {
        if (!session.request_publishing("key", "live") && !session.error()) __builtin_trap();
      } else if (std::holds_alternative<PublishAccepted>(*r)) {
        (void)session.publish_metadata(amf0::Value(amf0::ecma_array({{"videocodecid", 7}})));
      }
    }
    // Media whenever the session is live; refused with `state` otherwise.
    auto s = session.publish_video(ts += 33, frame);
    if (!s && s.error() != Error::state && !session.error()) __builtin_trap();
    while (session.next()) {
    }
    if (!ok && !session.error()) __builtin_trap();
    return ok;
  });
  return 0;
}
