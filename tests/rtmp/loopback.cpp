#include "rtmp/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <variant>

namespace velvane::testing {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool wait_fd(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

Listener::Listener() {
  fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 4) != 0) {
    fd_.reset();
    return;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

Fd Listener::accept(std::chrono::milliseconds limit) {
  if (!fd_ || !wait_fd(fd_.get(), POLLIN, limit)) return Fd();
  return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

Fd connect_loopback(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

long read_some(const Fd& fd, std::span<std::byte> buf, std::chrono::milliseconds limit) {
  if (!wait_fd(fd.get(), POLLIN, limit)) return -1;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<long>(n);
  }
}

bool write_packet(const Fd& fd, const rtmp::Packet& packet) {
  std::vector<iovec> iov;
  packet.for_each_buffer([&](std::span<const std::byte> b) {
    iov.push_back(iovec{const_cast<std::byte*>(b.data()), b.size()});
  });
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd.get(), iov.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Skip what was written, trimming a partly written piece.
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

std::optional<std::vector<std::byte>> handshake(const Fd& fd, rtmp::Role role, std::chrono::milliseconds limit) {
  std::array<std::byte, rtmp::kHandshakeRandomSize> random{};
  std::mt19937 rng(42);
  for (auto& b : random) b = static_cast<std::byte>(rng() & 0xff);
  rtmp::Handshake h(role, random);
  if (!write_packet(fd, h.start())) return std::nullopt;
  std::vector<std::byte> buf(8192);
  for (;;) {
    const long n = read_some(fd, buf, limit);
    if (n <= 0) return std::nullopt;
    auto step = h.feed(std::span<const std::byte>(buf.data(), static_cast<std::size_t>(n)));
    if (std::holds_alternative<rtmp::Error>(step)) return std::nullopt;
    if (auto* more = std::get_if<rtmp::Handshake::InProgress>(&step)) {
      if (!write_packet(fd, more->out)) return std::nullopt;
      continue;
    }
    auto& done = std::get<rtmp::Handshake::Completed>(step);
    if (!write_packet(fd, done.out)) return std::nullopt;
    return std::move(done.leftover);
  }
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::vector<FlvTag>> read_flv(const std::filesystem::path& p) {
  const std::string data = read_text(p);
  auto u = [&](std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]);
    return v;
  };
  if (data.size() < 13 || data.compare(0, 3, "FLV") != 0) return std::nullopt;
  std::size_t at = u(5, 4) + 4;  // header, then the first previous-tag-size
  std::vector<FlvTag> tags;
  while (at + 11 <= data.size()) {
    FlvTag t;
    t.type = static_cast<std::uint8_t>(data[at] & 0x1f);
    const std::uint32_t size = u(at + 1, 3);
    t.timestamp = u(at + 4, 3) | (u(at + 7, 1) << 24);
    if (at + 11 + size + 4 > data.size()) break;
    const auto* body = reinterpret_cast<const std::byte*>(data.data() + at + 11);
    t.body = rtmp::make_payload(std::span<const std::byte>(body, size));
    tags.push_back(std::move(t));
    at += 11 + size + 4;
  }
  return tags;
}

}  // namespace velvane::testing
