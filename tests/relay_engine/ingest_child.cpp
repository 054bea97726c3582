// The ingest in a process of its own, for tests that must change process-wide things (the
// descriptor limit) without touching the test runner. Driven by lines on standard input;
// answers on standard output:
//   (at start)  "port <n>"                 the ingest listens on 127.0.0.1:<n>
//   "limit"     "ok"                       no descriptor can be opened any more
//   "restore"   "ok"                       descriptors are back
//   "break"     "ok"                       the listening socket is shut down under the ingest
//   "status"    the status map as one line of JSON
// and, whenever an accept fails, "accept-error <errno>".

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "relay_engine/ingest.hpp"

using namespace velvane;

namespace {

std::mutex out_mutex;

void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

int highest_open_fd() {
  int highest = 2;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (auto* entry = ::readdir(dir)) {
      int fd = std::atoi(entry->d_name);
      if (fd != own && fd > highest) highest = fd;
    }
    ::closedir(dir);
  }
  return highest;
}

// The listening socket on `port`, found among our descriptors.
int listener_on(std::uint16_t port) {
  for (int fd = 3; fd <= highest_open_fd(); ++fd) {
    int accepting = 0;
    socklen_t len = sizeof accepting;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting) continue;
    sockaddr_in a{};
    len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && ntohs(a.sin_port) == port) return fd;
  }
  return -1;
}

}  // namespace

int main() {
  asio::thread_pool pool(2);
  StatusMap state;
  relay::IngestConfig config;
  config.port = 0;
  std::promise<std::uint16_t> bound;
  config.on_listening = [&bound](std::uint16_t p) { bound.set_value(p); };
  config.on_accept_error = [](const boost::system::error_code& ec) {
    say("accept-error " + std::to_string(ec.value()));
  };
  relay::StartWorker start = [](unsigned, relay::FrameBus, relay::SharedHeaders) -> Task<void> { co_return; };
  auto media = asio::make_strand(pool);
  asio::co_spawn(media, relay::listen(state, "0123456789abcdef0123456789abcdef", start, media, config),
                 asio::detached);
  const auto port = bound.get_future().get();
  // As in the application, the runtime's timers exist before any shortage: the first
  // timer of a runtime sets up its timer service.
  std::promise<void> ticked;
  asio::co_spawn(pool, [&ticked]() -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
    ticked.set_value();
  }, asio::detached);
  ticked.get_future().wait();
  say("port " + std::to_string(port));

  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  std::vector<int> fillers;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "limit") {
      // Below the limit every free number is taken, so the next descriptor fails.
      rlimit low = saved;
      low.rlim_cur = static_cast<rlim_t>(highest_open_fd() + 1);
      ::setrlimit(RLIMIT_NOFILE, &low);
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
      say("ok");
    } else if (line == "restore") {
      for (int fd : fillers) ::close(fd);
      fillers.clear();
      ::setrlimit(RLIMIT_NOFILE, &saved);
      say("ok");
    } else if (line == "break") {
      // Under the output's lock: the shutdown wakes the accept on a pool thread at once,
      // and its "accept-error" line must not come before this answer, or a reader
      // waiting for "ok" passes over it.
      std::lock_guard lock(out_mutex);
      int fd = listener_on(port);
      bool done = fd >= 0 && ::shutdown(fd, SHUT_RDWR) == 0;
      std::cout << (done ? "ok" : "no listener") << std::endl;
    } else if (line == "status") {
      say(state.status().dump());
    }
  }
  pool.stop();
  pool.join();
  return 0;
}
