// Test-only: OBS Studio under its own Xvfb (the integration tests' fixture) on the port
// velvane reaches it at, for the black-box tests, which are Python and cannot link it.
//
//   plan_obs_peer PORT      first line of standard input: the WebSocket password
//
// Prints "ready" once OBS accepts WebSocket connections (or "problem <why>" and exits 1),
// then runs until standard input closes or SIGTERM/SIGINT arrives, and stops OBS, its X
// server and its bus by PID. The password is never printed.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "integration/obs/obs_studio.hpp"
#include "support/process.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: plan_obs_peer PORT (password on standard input)\n");
    return 2;
  }
  // Signals become readable events, so the fixture's destructor always runs.
  int sfd = velvane::testing::signals_as_fd();

  std::string password;
  if (!std::getline(std::cin, password) || password.empty()) {
    std::fprintf(stderr, "plan_obs_peer: no password on standard input\n");
    return 2;
  }
  velvane::testing::ObsStudio::Options options;
  options.password = password;
  options.second_profile = false;
  options.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  velvane::testing::ObsStudio obs(options);
  if (!obs.ready()) {
    std::printf("problem %s (log %s)\n", obs.problem().c_str(), obs.log().c_str());
    std::fflush(stdout);
    return 1;
  }
  std::printf("ready %d\n", static_cast<int>(obs.pid()));
  std::fflush(stdout);
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sfd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
    if (fds[0].revents) {
      char c;
      if (::read(STDIN_FILENO, &c, 1) <= 0) break;  // closed: the test is done (or gone)
    }
  }
  return 0;  // ~ObsStudio stops OBS, Xvfb and the bus
}
