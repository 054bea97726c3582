/*
 * Runs the programs and fake servers the relay is tested against, and reads back what they
 * recorded. Pki makes the certificates through the peer script and points this process at their
 * CA; Nginx copies those files into its own directory, has the same script write a configuration,
 * and runs the server until it is stopped or killed. RtmpBackend and DeafListener play servers
 * that refuse, stall or never answer. The remaining functions measure recordings with ffprobe,
 * ffmpeg and the FLV reader, or count the FFmpeg children of this process through /proc.
 */
#include "integration/support/peers.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <variant>

#include "rtmp/loopback.hpp"
#include "rtmp/server_session.hpp"

#ifndef VELVANE_SOURCE_DIR
#error "VELVANE_SOURCE_DIR must name the checkout (for scripts/peers)"
#endif

namespace velvane::testing {

using namespace std::chrono_literals;

namespace {

const fs::path kScript = fs::path(VELVANE_SOURCE_DIR) / "scripts/peers/nginx_peer.py";

const std::map<std::string, std::string, std::less<>>& addresses() {
  static const std::map<std::string, std::string, std::less<>> table{
      {names::dest, "127.0.0.1"},   {names::other, "127.0.0.2"},     {names::reject, "127.0.0.3"},
      {names::silent, "127.0.0.4"}, {names::stuck, "127.0.0.5"},     {names::untrusted, "127.0.0.6"},
      {names::wrong_name, "127.0.0.7"}, {names::closed, "127.0.0.8"}, {names::slow, "127.0.0.9"},
  };
  return table;
}

sockaddr_in socket_address(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

// Tells whether something listens, by making a TCP connection and closing it without sending a
// byte. A refused connection is the normal answer while a server is still starting.
bool accepts(const std::string& address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = socket_address(address, port);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Runs the peer script to its end, with its output in `log`. Only exit code 0 within two minutes
// counts as success: a wait that runs out yields an empty optional, which never equals 0.
bool run_script(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<std::string> argv{"python3", kScript.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv, log);
  return c.wait(2min) == 0;
}

// Folds the bytes into 64 bits, so a picture can be compared by number instead of by content. Each
// byte is mixed in before the multiplication, which makes the result depend on byte order; the
// unsigned product wraps modulo 2^64 by definition.
std::uint64_t fnv1a(std::span<const std::byte> bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (auto b : bytes) {
    h ^= std::to_integer<std::uint64_t>(b);
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::string address_of(const std::string& name) {
  auto it = addresses().find(name);
  if (it == addresses().end()) throw std::invalid_argument("unknown test name");
  return it->second;
}

// Returns the first missing name, programs before nginx modules, or nothing when all are there.
// PeerTest::SetUp puts the name in its skip message.
std::optional<std::string> missing_peer_tool() {
  for (const char* tool : {"ffmpeg", "ffprobe", "nginx", "openssl", "python3"}) {
    if (find_program(tool).empty()) return tool;
  }
  for (const char* module : {"ngx_rtmp_module.so", "ngx_stream_module.so"}) {
    if (!std::filesystem::exists(std::string("/usr/lib/nginx/modules/") + module)) return module;
  }
  return std::nullopt;
}

// One CA serves the whole process: the first call makes it, later calls return the same object. As
// the constructor also sets the SSL_CERT variables, that first call has to come before anything
// that should read them is started.
Pki& Pki::get() {
  static Pki pki;
  return pki;
}

Pki::Pki() {
  std::vector<std::string> args{"certs", dir_.path().string()};
  for (const auto& [name, address] : addresses()) {
    // The untrusted name is held back from the ordinary list and passed after --untrusted instead,
    // so it gets its certificate by that option alone.
    if (name != names::untrusted) args.push_back(name);
  }
  args.push_back("other-name.test");  // what wrongname.test presents
  args.push_back("--untrusted");
  args.push_back(names::untrusted);
  ok_ = run_script(args, dir_.path() / "certs.log");
  // Only our CA is trusted from here on, in this process and in what it starts.
  ::setenv("SSL_CERT_FILE", (dir_.path() / "ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", (dir_.path() / "no-such-dir").c_str(), 1);
}

// The constructor does not throw when the server fails to come up; after three failed starts it
// returns with no child, which is why users check running() and print why(). A configuration that
// cannot be written does throw, from configure().
Nginx::Nginx(std::uint16_t tls_port, std::vector<std::string> sinks, std::vector<Front> fronts,
             bool http)
    : tls_port_(tls_port), sinks_(std::move(sinks)), fronts_(std::move(fronts)), http_(http) {
  const auto& pki = Pki::get().dir();
  for (auto file : fs::directory_iterator(pki)) {
    if (file.path().extension() == ".crt" || file.path().extension() == ".key" ||
        file.path().filename() == "ca.pem") {
      fs::copy_file(file.path(), dir_.path() / file.path().filename());
    }
  }
  // A private port someone took in the meantime: new ports, once more.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Only the private ports are drawn again on each attempt. The TLS port stays as given, since
    // the relay was told the same one.
    configure();
    if (start()) return;
  }
}

// Picks the private ports and has the script write the configuration for them. start() does not
// call this, so a server that is killed and started again comes back on the ports it had.
void Nginx::configure() {
  rtmp_port_ = free_port();
  std::vector<std::string> args{"conf", dir_.path().string(),
                                "--rtmp", "127.0.0.1:" + std::to_string(rtmp_port_)};
  for (const auto& app : sinks_) {
    args.push_back("--sink");
    args.push_back(app);
  }
  for (const auto& f : fronts_) {
    args.insert(args.end(), {"--tls-front", address_of(f.name) + ":" + std::to_string(tls_port_), f.cert,
                             "127.0.0.1:" + std::to_string(f.backend_port ? f.backend_port : rtmp_port_)});
    // The optional buffer size is positional, so it must directly follow the backend address of
    // the same front.
    if (f.rcvbuf) args.push_back(std::to_string(*f.rcvbuf));
  }
  if (http_) {
    http_port_ = free_port();
    args.push_back("--http");
    args.push_back("127.0.0.1:" + std::to_string(http_port_));
  }
  if (!run_script(args, dir_.path() / "conf.log")) throw std::runtime_error("cannot write nginx.conf");
}

Nginx::~Nginx() { kill(); }

// Starts the server on the existing configuration and returns once every port has accepted a
// connection. A running child is dropped first, so this also serves as a restart.
bool Nginx::start() {
  kill();
  child_ = std::make_unique<Child>(
      std::vector<std::string>{"python3", kScript.string(), "run", dir_.path().string()},
      dir_.path() / "nginx.out");
  // nginx says nothing when it listens: try each port until it answers (bounded).
  auto deadline = std::chrono::steady_clock::now() + 20s;
  std::vector<std::pair<std::string, std::uint16_t>> ports{{"127.0.0.1", rtmp_port_}};
  for (const auto& f : fronts_) ports.emplace_back(address_of(f.name), tls_port_);
  if (http_port_) ports.emplace_back("127.0.0.1", http_port_);
  for (const auto& [address, port] : ports) {
    while (!accepts(address, port)) {
      // The 20 s are shared by all ports, not granted to each. The zero wait only asks whether the
      // child has already exited, so a server that fails at once is reported without sitting out
      // the deadline.
      if (std::chrono::steady_clock::now() > deadline || child_->wait(0ms)) {
        child_.reset();
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  return true;
}

// Drops the child without asking nginx to finish, as a test needs for a server that dies.
// Resetting an empty pointer does nothing, so the destructor and start() can call it at any time.
void Nginx::kill() { child_.reset(); }

// Ends the server in order: SIGQUIT is nginx's graceful shutdown, and the child is dropped after
// at most 20 s whether or not it has ended. Tests call this before they read recordings.
void Nginx::stop() {
  if (!child_) return;
  child_->signal(SIGQUIT);
  (void)child_->wait(20s);
  child_.reset();
}

std::string Nginx::why() const {
  return read_text(dir_.path() / "error.log") + read_text(dir_.path() / "nginx.out");
}

// Lists an application's recordings oldest first by last write, so index 0 is the first publish
// and index 1 the one after a reconnect. An application without a directory gives an empty list,
// because the error code keeps the iterator from throwing.
std::vector<fs::path> Nginx::recordings(const std::string& app) const {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_.path() / "rec" / app, ec)) {
    if (e.path().extension() == ".flv") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return fs::last_write_time(a) < fs::last_write_time(b);
  });
  return out;
}

// Asks nginx-rtmp's control page to disconnect the publisher of `app`, and returns false when the
// server was set up without an HTTP port.
bool Nginx::drop_publisher(const std::string& app) {
  if (!http_port_) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = socket_address("127.0.0.1", http_port_);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  // HTTP/1.0 makes the server close the connection after its answer, which is what ends the read
  // loop below, and keeps the body free of chunk framing.
  std::string request = "GET /control/drop/publisher?app=" + app +
                        " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return false;
  }
  std::string answer;
  char buf[512];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The body is the number of publishers dropped.
  auto body = answer.find("\r\n\r\n");
  // The offset 4 skips the blank line itself: a body of "1" means a publisher was dropped, "0"
  // that there was none.
  return answer.starts_with("HTTP/1.1 200") && body != std::string::npos &&
         answer.substr(body + 4) != "0";
}

RtmpBackend::RtmpBackend(Kind kind, std::size_t slow_bytes, std::chrono::milliseconds slow_every)
    : kind_(kind), slow_bytes_(slow_bytes), slow_every_(slow_every) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set on the listener before listen(), because accepted sockets inherit the size from it.
  if (kind_ == Kind::slow || kind_ == Kind::frozen) {
    // A small window, so what we do not read soon stops the sender.
    int size = 8192;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // Port 0 lets the kernel choose a free port; getsockname then reads back which one it was.
  auto a = socket_address("127.0.0.1", 0);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("cannot listen");
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The short poll lets the loop notice stop_ within about 50 ms even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mutex_);
        accepted_.push_back(std::chrono::steady_clock::now());
      }
      sessions_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// The accept thread is joined first, as it alone adds to sessions_; only then can the list be
// walked. The listener is closed last because that thread polls it.
RtmpBackend::~RtmpBackend() {
  stop_ = true;
  thread_.join();
  for (auto& t : sessions_) t.join();
  ::close(listener_);
}

// Returns a copy under the lock, since the accept thread may append while a test reads.
std::vector<std::chrono::steady_clock::time_point> RtmpBackend::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

// Plays the server side of one connection, on a thread of its own. Each kind departs from a normal
// server at a different point: silent before the handshake, reject at the connect request, frozen
// once a publish is accepted, and slow in how it reads after that.
void RtmpBackend::serve(int raw) {
  Fd fd(raw);
  auto readable = [&](std::chrono::milliseconds limit) {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  };
  // Hold the connection, read nothing, until the peer goes or the test ends.
  auto hold = [&] {
    while (!stop_) {
      // Asking for POLLRDHUP alone means unread data does not wake the poll; only the peer
      // closing, or an error, ends the hold.
      pollfd p{fd.get(), POLLRDHUP, 0};
      if (::poll(&p, 1, 50) > 0) return;
    }
  };
  if (kind_ == Kind::silent) return hold();
  auto leftover = handshake(fd, rtmp::Role::server, 10s);
  if (!leftover) return;
  rtmp::ServerSession session;
  // Bytes that arrived together with the end of the handshake already belong to the session and
  // must be fed first, or its parser would start in the middle of the stream.
  if (!session.feed(*leftover)) return;
  bool publishing = false;
  std::vector<std::byte> buf(std::max<std::size_t>(slow_bytes_, 4096));
  while (!stop_) {
    // Drains the session before reading more. Accepting a request can give it more to send, so the
    // loop runs until next() has nothing left.
    while (auto r = session.next()) {
      if (auto* out = std::get_if<rtmp::Outbound>(&*r)) {
        if (!write_packet(fd, out->packet)) return;
      } else if (auto* c = std::get_if<rtmp::ConnectionRequested>(&*r)) {
        if (kind_ == Kind::reject) {
          (void)session.reject_connection(c->request);
        } else {
          (void)session.accept_connection(c->request);
        }
      } else if (auto* rs = std::get_if<rtmp::ReleaseStreamRequested>(&*r)) {
        (void)session.accept_release_stream(rs->request);
      } else if (auto* p = std::get_if<rtmp::PublishRequested>(&*r)) {
        (void)session.accept_publish(p->request);
        publishing = true;
      }
    }
    // Checked after the drain, so the replies the session had ready are written before reading
    // stops.
    if (publishing && kind_ == Kind::frozen) return hold();
    if (!readable(50ms)) continue;
    // Slow reading begins only after the publish, leaving connection setup at normal speed. With
    // 1000 bytes every 100 ms, at most about 10,000 bytes a second are taken, and the small
    // receive window passes that limit on to the sender.
    const std::size_t want = publishing && kind_ == Kind::slow ? slow_bytes_ : buf.size();
    const long n = read_some(fd, std::span<std::byte>(buf.data(), want), 0ms);
    if (n <= 0) return;
    if (!session.feed(std::span<const std::byte>(buf.data(), static_cast<std::size_t>(n)))) return;
    if (publishing && kind_ == Kind::slow) std::this_thread::sleep_for(slow_every_);
  }
}

// Listens but never accepts. The kernel still completes connections from the backlog, so a client
// connects and then hears nothing.
DeafListener::DeafListener(const std::string& address, std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = socket_address(address, port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
    ::close(fd_);
    // Marks a failed bind or listen, and keeps the destructor from closing the descriptor a second
    // time.
    fd_ = -1;
  }
}

DeafListener::~DeafListener() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads ffprobe's key=value lines, which run from one stream into the next without a separator, so
// `type` remembers whose values are being read. For codec_name=h264, codec_type=video, width=1080
// the name is held until the type assigns it to the video codec, and the width then counts as
// video. The first value found for each field is kept.
Probe probe(const fs::path& file) {
  Probe p;
  p.text = run_capture({"ffprobe", "-v", "error", "-show_entries",
                              "stream=codec_type,codec_name,width,height,channels", "-of",
                              "default=noprint_wrappers=1", file.string()});
  std::stringstream lines(p.text);
  std::string type;
  std::string name;  // ffprobe lists codec_name before codec_type
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    if (key == "codec_name") name = value;
    if (key == "codec_type") {
      type = value;
      if (type == "video" && p.video_codec.empty()) p.video_codec = name;
      if (type == "audio" && !p.audio) {
        p.audio = true;
        p.audio_codec = name;
      }
    }
    if (type == "video" && key == "width" && !p.width) p.width = std::atoi(value.c_str());
    if (type == "video" && key == "height" && !p.height) p.height = std::atoi(value.c_str());
    if (type == "audio" && key == "channels" && !p.channels) p.channels = std::atoi(value.c_str());
  }
  // Success depends on a video stream alone; a file with only sound is not ok.
  p.ok = !p.video_codec.empty();
  return p;
}

// Returns the level in dB, or nothing when FFmpeg printed no block, as for a file without sound.
std::optional<double> peak_level(const fs::path& file) {
  // The median of the 100 ms block peaks: an AAC encoder's first frame after each start
  // of the looped clip overshoots by 2 dB, which a whole-track peak would report.
  auto text = run_capture(
      {"ffmpeg", "-nostdin", "-hide_banner", "-i", file.string(), "-map", "0:a:0", "-af",
       "asetnsamples=4800,astats=metadata=1:reset=1:measure_perchannel=none,"
       "ametadata=print:key=lavfi.astats.Overall.Peak_level",
       "-f", "null", "-"});
  constexpr std::string_view key = "Overall.Peak_level=";
  std::vector<double> peaks;
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    peaks.push_back(std::strtod(text.c_str() + at + key.size(), nullptr));
  }
  if (peaks.empty()) return std::nullopt;
  // Only the middle element needs to be in place, so a full sort is not required. With an even
  // count it is the upper of the two middle values: index 2 of 4.
  std::nth_element(peaks.begin(), peaks.begin() + peaks.size() / 2, peaks.end());
  return peaks[peaks.size() / 2];
}

// Lists the coded pictures of an FLV file in file order. An unreadable file gives an empty list,
// just like one without pictures, so callers check the size first.
std::vector<VideoTag> video_tags(const fs::path& file) {
  std::vector<VideoTag> out;
  auto tags = read_flv(file);
  if (!tags) return out;
  for (const auto& t : *tags) {
    // Type 9 is video in FLV. A body under 6 bytes holds no picture data after its 5-byte header.
    if (t.type != 9 || !t.body || t.body->size() < 6) continue;
    if (std::to_integer<int>((*t.body)[1]) != 1) continue;  // sequence headers and end markers
    // The coded picture only: the 5-byte AVC packet header may be rewritten by a muxer.
    auto body = rtmp::bytes_of(t.body).subspan(5);
    // The upper four bits of the first byte are the frame type, 1 for a key frame: 0x17 gives 1
    // and is a key frame, 0x27 gives 2 and is not.
    out.push_back({t.timestamp, fnv1a(body), std::to_integer<int>((*t.body)[0]) >> 4 == 1});
  }
  return out;
}

// Matches a piece of the command line, whose arguments are joined by spaces, so "-c:a copy" finds
// an option together with its value. pipelines and pipeline_args are parallel lists and must grow
// together.
std::vector<pid_t> Census::pipelines_with(const std::string& word) const {
  std::vector<pid_t> out;
  for (std::size_t i = 0; i < pipelines.size(); ++i) {
    if (pipeline_args[i].find(word) != std::string::npos) out.push_back(pipelines[i]);
  }
  return out;
}

// Finds the direct FFmpeg children of this process and sorts them by their arguments: -progress
// marks a pipeline, s16le without it a meter. An ffmpeg with neither is left out.
Census relay_children() {
  Census census;
  const pid_t self = ::getpid();
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const auto stat = read_text(e.path() / "stat");
    // In "123 (ffmpeg) S 100 ..." the name may itself contain parentheses, so the last ')' ends
    // it. Skipping two characters from there leaves "S 100 ...", the state and the parent's pid.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::stringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != self) continue;
    const auto open = stat.find('(');
    if (stat.substr(open + 1, close - open - 1) != "ffmpeg") continue;
    const auto pid = static_cast<pid_t>(std::stoi(name));
    // Must come before the command line is read: a zombie's is empty, so it would match neither
    // kind and go unnoticed.
    if (state == 'Z') {
      census.zombies.push_back(pid);  // exited and never reaped
      continue;
    }
    auto cmdline = read_text(e.path() / "cmdline");
    // The kernel separates arguments with NUL bytes and ends the last with one, so after the
    // replacement each argument but the first has a space on both sides, which the searches below
    // rely on.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(" -progress ") != std::string::npos) {
      census.pipelines.push_back(pid);
      census.pipeline_args.push_back(cmdline);
    } else if (cmdline.find(" s16le ") != std::string::npos) {
      census.meters.push_back(pid);
    }
  }
  return census;
}

}  // namespace velvane::testing
