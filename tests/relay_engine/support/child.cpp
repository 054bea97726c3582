#include "relay_engine/support/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velvane::test {

Child::Child(std::vector<std::string> argv, const std::filesystem::path& log) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Nothing else of ours: a peer that held a copy of one of the relay's sockets (a leg's
  // connection to another peer) would keep that connection open after the relay closed it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    auto r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Child::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::string run_capture(const std::vector<std::string>& argv) {
  TempDir dir;
  auto out = dir.path / "out";
  {
    Child c(argv, out);
    if (!c.wait(std::chrono::minutes(2))) return {};
  }
  std::string text;
  if (FILE* f = std::fopen(out.c_str(), "rb")) {
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) text.append(buf.data(), n);
    std::fclose(f);
  }
  return text;
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::filesystem::path candidate = std::filesystem::path(p.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "velvane-test-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  path = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::filesystem::path test_clip(int seconds, int width, int height) {
  static std::mutex mutex;
  static std::map<std::array<int, 3>, std::filesystem::path> made;
  static TempDir dir;
  std::lock_guard lock(mutex);
  auto key = std::array<int, 3>{seconds, width, height};
  if (auto it = made.find(key); it != made.end()) return it->second;
  auto out = dir.path / ("clip-" + std::to_string(seconds) + "-" + std::to_string(width) + "x" +
                         std::to_string(height) + ".flv");
  auto s = std::to_string(seconds);
  Child c({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
           "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=30", "-f",
           "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-f", "lavfi", "-i",
           "sine=frequency=1000:sample_rate=48000", "-filter_complex", "[1][2]amerge=inputs=2[a]",
           "-map", "0:v", "-map", "[a]", "-t", s, "-c:v", "libx264", "-preset", "ultrafast", "-g",
           "30", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-f", "flv", out.string()});
  if (c.wait(std::chrono::minutes(2)) != 0) throw std::runtime_error("cannot make the test clip");
  made[key] = out;
  return out;
}

}  // namespace velvane::test
