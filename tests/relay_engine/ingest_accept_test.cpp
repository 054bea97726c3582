// What the ingest does when accepting fails: errors that pass are waited out, any other
// one is shown. The ingest runs in a child process (ingest_child.cpp), whose descriptor
// limit the test lowers and raises again.

#include "relay_engine/ingest.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace velvane::relay {
namespace {

using namespace std::chrono_literals;

TEST(IngestAccept, ErrorsThatPassAreTheShortagesAndAbortedConnections) {
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EINTR, EAGAIN, EPROTO}) {
    SCOPED_TRACE(e);
    EXPECT_TRUE(accept_error_passes({e, boost::system::system_category()}));
  }
  for (int e : {EBADF, EINVAL, ENOTSOCK, EOPNOTSUPP, EFAULT, EPERM}) {
    SCOPED_TRACE(e);
    EXPECT_FALSE(accept_error_passes({e, boost::system::system_category()}));
  }
}

// The ingest child with pipes to its standard input and output.
class IngestChild {
 public:
  IngestChild() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(VELVANE_INGEST_CHILD, VELVANE_INGEST_CHILD, nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~IngestChild() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The next line, or nothing when none comes within `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        auto out = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return out;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      auto n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Skips other lines until one that starts with `prefix`.
  std::optional<std::string> line_starting(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!l) return std::nullopt;
      if (l->starts_with(prefix)) return l;
    }
    return std::nullopt;
  }

  nlohmann::json status() {
    send("status");
    auto l = line_starting("{");
    return l ? nlohmann::json::parse(*l) : nlohmann::json();
  }

  std::uint16_t port() {
    if (!port_) {
      auto l = line_starting("port ");
      port_ = l ? static_cast<std::uint16_t>(std::stoi(l->substr(5))) : 0;
    }
    return port_;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  std::uint16_t port_ = 0;
};

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Sends C0+C1 and reads S0+S1+S2: the ingest took the connection and answers it.
bool answered(int fd) {
  std::string c0c1(1 + 1536, '\0');
  c0c1[0] = 3;
  if (::send(fd, c0c1.data(), c0c1.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(c0c1.size())) return false;
  std::size_t got = 0;
  char buf[4096];
  while (got < 1 + 2 * 1536) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    if (got == 0 && buf[0] != 3) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

TEST(IngestAccept, OutOfDescriptorsPausesAndServesTheWaitingClientOnceTheyAreBack) {
  IngestChild ingest;
  ASSERT_NE(ingest.port(), 0);
  ingest.send("limit");
  ASSERT_EQ(ingest.line_starting("ok"), "ok");
  int client = connect_to(ingest.port());  // completed by the kernel, waiting in the backlog
  ASSERT_GE(client, 0);
  auto error = ingest.line_starting("accept-error ");
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "accept-error " + std::to_string(EMFILE));
  ingest.send("restore");
  ASSERT_EQ(ingest.line_starting("ok"), "ok");
  EXPECT_TRUE(answered(client));
  ::close(client);
  auto snap = ingest.status();
  EXPECT_EQ(snap["rtmp"], true) << snap.dump();
  EXPECT_FALSE(snap.contains("fault")) << snap.dump();
  // And the next one is served as usual.
  int next = connect_to(ingest.port());
  ASSERT_GE(next, 0);
  EXPECT_TRUE(answered(next));
  ::close(next);
}

TEST(IngestAccept, AnyOtherAcceptErrorShowsThePortFault) {
  IngestChild ingest;
  ASSERT_NE(ingest.port(), 0);
  ASSERT_EQ(ingest.status()["rtmp"], true);
  ingest.send("break");
  ASSERT_EQ(ingest.line_starting("ok"), "ok");
  auto error = ingest.line_starting("accept-error ");
  ASSERT_TRUE(error);
  nlohmann::json snap;
  for (int i = 0; i < 100 && !snap.contains("fault"); ++i) {
    snap = ingest.status();
    if (!snap.contains("fault")) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(snap["rtmp"], false) << *error << " " << snap.dump();
  EXPECT_EQ(snap["fault"], "1935") << *error << " " << snap.dump();
}

}  // namespace
}  // namespace velvane::relay
