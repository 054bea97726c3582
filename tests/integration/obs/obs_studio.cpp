#include "integration/obs/obs_studio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "support/process.hpp"

extern char** environ;

namespace velvane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Starts `argv` with `env` (added to ours), stdin from /dev/null, stdout and stderr to
// `log`, and `fd3` (if any) as its descriptor 3. -1 on failure.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log,
            int fd3 = -1) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& extra : env) {
      if (entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1)) replaced = true;
    }
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Reads one line from `fd` within `limit`.
std::string read_line(int fd, std::chrono::seconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

// SIGINT first (OBS shuts down cleanly on it), SIGKILL when it does not end in time.
void stop_pid(pid_t& pid, int first_signal, std::chrono::seconds grace) {
  if (pid <= 0) return;
  kill(pid, first_signal);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

bool accepts(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace

double dominant_hz(const std::string& pcm) {
  std::size_t n = pcm.size() / 2;
  std::size_t skip = 24000;
  if (n <= skip + 4800) return 0;
  std::size_t crossings = 0;
  auto at = [&](std::size_t i) {
    std::int16_t v;
    std::memcpy(&v, pcm.data() + 2 * i, 2);
    return v;
  };
  for (std::size_t i = skip + 1; i < n; ++i) crossings += (at(i - 1) < 0) != (at(i) < 0);
  return crossings / 2.0 / (static_cast<double>(n - skip) / 48000.0);
}

ObsStudio::ObsStudio(Options options) : options_(std::move(options)) {
  char pattern[] = "/tmp/velvane-obs-XXXXXX";
  if (!mkdtemp(pattern)) {
    problem_ = "no temporary directory";
    return;
  }
  dir_ = pattern;
  port_ = options_.port ? options_.port : free_port();
  for (auto [name, hz] : {std::pair{"tone1.wav", kTrack1Hz}, std::pair{"tone2.wav", kTrack2Hz}}) {
    pid_t p = spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                     "sine=frequency=" + std::to_string(static_cast<int>(hz)) + ":sample_rate=48000:duration=10",
                     "-ac", "2", (dir_ / name).string()},
                    {}, dir_ / "ffmpeg.log");
    int status = 0;
    if (p < 0 || waitpid(p, &status, 0) != p || status != 0) {
      problem_ = "ffmpeg could not make the tones";
      return;
    }
  }
  write_config();

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  xvfb_pid_ = spawn({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x720x24"}, {},
                    dir_ / "xvfb.log", fds[1]);
  close(fds[1]);
  auto number = read_line(fds[0], 60s);
  close(fds[0]);
  if (xvfb_pid_ < 0 || number.empty()) {
    problem_ = "Xvfb did not start";
    return;
  }
  display_ = ":" + number;

  if (pipe2(fds, O_CLOEXEC) != 0) return;
  bus_pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, {},
                   dir_ / "dbus.log", fds[1]);
  close(fds[1]);
  bus_address_ = read_line(fds[0], 30s);
  close(fds[0]);
  if (bus_pid_ < 0 || bus_address_.empty()) {
    problem_ = "dbus-daemon did not start";
    return;
  }
  ready_ = start();
}

ObsStudio::~ObsStudio() {
  stop();
  stop_pid(bus_pid_, SIGTERM, 5s);
  stop_pid(xvfb_pid_, SIGTERM, 5s);
  if (!dir_.empty() && !std::getenv("VELVANE_KEEP_OBS")) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

void ObsStudio::write_config() {
  auto cfg = dir_ / "config" / "obs-studio";
  write_file(cfg / "global.ini",
             "[General]\nFirstRun=true\nLastVersion=486539266\nEnableAutoUpdates=false\n"
             "[Basic]\nProfile=P\nProfileDir=P\nSceneCollection=C\nSceneCollectionFile=C\n"
             "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=" +
                 std::to_string(port_) + "\nAuthRequired=" + (options_.auth ? "true" : "false") +
                 "\nServerPassword=" + options_.password + "\nAlertsEnabled=false\n");
  std::string profile =
      "[Video]\nBaseCX=640\nBaseCY=360\nOutputCX=640\nOutputCY=360\nFPSType=0\nFPSCommon=30\n"
      "[Output]\nMode=Advanced\n[AdvOut]\nTrackIndex=1\nEncoder=obs_x264\nRecTracks=1\n"
      "[Audio]\nSampleRate=48000\nChannelSetup=Stereo\n";
  write_file(cfg / "basic/profiles/P/basic.ini", "[General]\nName=P\n" + profile);
  write_file(cfg / "basic/profiles/P/service.json",
             R"({"settings":{"server":"rtmp://127.0.0.1:1/live","key":"nothing"},"type":"rtmp_custom"})");
  if (options_.second_profile) write_file(cfg / "basic/profiles/Q/basic.ini", "[General]\nName=Q\n" + profile);

  auto item = [](int id, const char* name, const char* uuid) {
    return std::string(R"({"name":")") + name + R"(","source_uuid":")" + uuid + R"(","visible":true,"id":)" +
           std::to_string(id) + R"(,"pos":{"x":0,"y":0},"scale":{"x":1,"y":1},"bounds":{"x":0,"y":0}})";
  };
  auto tone = [&](const char* name, const char* uuid, const char* file, int mixers) {
    return std::string(R"({"id":"ffmpeg_source","versioned_id":"ffmpeg_source","name":")") + name +
           R"(","uuid":")" + uuid + R"(","settings":{"local_file":")" + (dir_ / file).string() +
           R"(","looping":true,"is_local_file":true,"restart_on_activate":false},"mixers":)" +
           std::to_string(mixers) + R"(,"volume":1.0,"muted":false,"monitoring_type":0})";
  };
  write_file(cfg / "basic/scenes/C.json",
             std::string(R"({"name":"C","current_scene":"S","current_program_scene":"S","scene_order":[{"name":"S"}],)") +
                 R"("sources":[{"id":"scene","versioned_id":"scene","name":"S","uuid":"00000000-0000-4000-8000-000000000001",)" +
                 R"("settings":{"id_counter":3,"items":[)" + item(1, "Color", "00000000-0000-4000-8000-000000000002") +
                 "," + item(2, "Tone1", "00000000-0000-4000-8000-000000000003") + "," +
                 item(3, "Tone2", "00000000-0000-4000-8000-000000000004") + R"(]},"mixers":0},)" +
                 R"({"id":"color_source","versioned_id":"color_source_v3","name":"Color",)" +
                 R"("uuid":"00000000-0000-4000-8000-000000000002","settings":{"color":4278222848,"width":640,"height":360},"mixers":0},)" +
                 tone("Tone1", "00000000-0000-4000-8000-000000000003", "tone1.wav", 1) + "," +
                 tone("Tone2", "00000000-0000-4000-8000-000000000004", "tone2.wav", 2) +
                 R"(],"transitions":[],"current_transition":"Fade","transition_duration":300})");
}

void ObsStudio::set_auth(bool auth) {
  options_.auth = auth;
  write_config();
}

bool ObsStudio::start() {
  if (display_.empty() || bus_address_.empty()) return false;
  // A closed port: OBS's update and service-list downloads fail at once, on this machine.
  std::string proxy = "http://127.0.0.1:9";
  obs_pid_ = spawn({"obs", "--multi", "--disable-missing-files-check", "--profile", "P", "--collection", "C",
                    "--scene", "S"},
                   {"HOME=" + dir_.string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(), "DISPLAY=" + display_,
                    "DBUS_SESSION_BUS_ADDRESS=" + bus_address_, "LIBGL_ALWAYS_SOFTWARE=1", "QT_QPA_PLATFORM=xcb",
                    "http_proxy=" + proxy, "https_proxy=" + proxy, "HTTP_PROXY=" + proxy, "HTTPS_PROXY=" + proxy,
                    "all_proxy=" + proxy, "ALL_PROXY=" + proxy, "no_proxy=", "NO_PROXY="},
                   dir_ / "obs.log");
  if (obs_pid_ < 0) {
    problem_ = "obs could not be started";
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(obs_pid_, nullptr, WNOHANG) == obs_pid_) {
      obs_pid_ = -1;
      problem_ = "obs exited during start-up";
      return false;
    }
    if (accepts(port_)) return true;
    std::this_thread::sleep_for(100ms);
  }
  problem_ = "obs did not open its WebSocket port";
  return false;
}

void ObsStudio::stop() { stop_pid(obs_pid_, SIGINT, 15s); }

}  // namespace velvane::testing
