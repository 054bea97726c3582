// The server session fed arbitrary client bytes after a valid handshake, accepting or
// rejecting every request as the control byte says.
#include <array>
#include <variant>
#include <vector>

#include "fuzz_input.hpp"
#include "rtmp/handshake.hpp"
#include "rtmp/server_session.hpp"

using namespace velvane::rtmp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Input in = fuzz::split_input(data, size);

  // A valid handshake whose final bytes carry the input, so the session starts from the
  // leftover exactly as a connection hands it over.
  std::array<std::byte, kHandshakeRandomSize> random{};
  Handshake hs(Role::server, random);
  std::vector<std::byte> c0c1(1 + kHandshakePacketSize, std::byte{0});
  c0c1[0] = std::byte{3};
  if (!std::holds_alternative<Handshake::InProgress>(hs.feed(c0c1))) __builtin_trap();
  std::vector<std::byte> c2(kHandshakePacketSize, std::byte{0});
  c2.insert(c2.end(), in.bytes.begin(), in.bytes.end());
  auto done = hs.feed(c2);
  auto* completed = std::get_if<Handshake::Completed>(&done);
  if (!completed || completed->leftover.size() != in.bytes.size()) __builtin_trap();

  const bool accept = (in.control & 2) == 0;
  ServerSession session;
  std::size_t written = 0;
  fuzz::for_each_piece(completed->leftover, in.control, [&](std::span<const std::byte> piece) {
    const bool ok = static_cast<bool>(session.feed(piece));
    while (auto r = session.next()) {
      if (auto* out = std::get_if<Outbound>(&*r)) {
        written += out->packet.size();
        out->packet.for_each_buffer([](std::span<const std::byte> b) {
          volatile std::byte sink = b.empty() ? std::byte{0} : b[b.size() - 1];
          (void)sink;
        });
      } else if (auto* c = std::get_if<ConnectionRequested>(&*r)) {
        (void)(accept ? session.accept_connection(c->request) : session.reject_connection(c->request));
      } else if (auto* rs = std::get_if<ReleaseStreamRequested>(&*r)) {
        (void)session.accept_release_stream(rs->request);
      } else if (auto* p = std::get_if<PublishRequested>(&*r)) {
        (void)(accept || (in.control & 4) ? session.accept_publish(p->request) : session.reject_publish(p->request));
      } else if (auto* v = std::get_if<VideoData>(&*r)) {
        if (!v->payload) __builtin_trap();
      } else if (auto* a = std::get_if<AudioData>(&*r)) {
        if (!a->payload) __builtin_trap();
      }
    }
    if (!ok && !session.error()) __builtin_trap();
    return ok;
  });
  // A poisoned session stays poisoned.
  if (auto e = session.error()) {
    auto again = session.feed(completed->leftover);
    if (again || again.error() != *e) __builtin_trap();
  }
  (void)written;
  return 0;
}
