#include "fake_platform.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <memory>

namespace velvane::testing {

namespace {

std::string decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> pairs_of(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    out.emplace_back(decode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

ApiRequest parse_request(const std::string& text) {
  ApiRequest r;
  auto head_end = text.find("\r\n\r\n");
  r.head = text.substr(0, head_end);
  r.body = head_end == std::string::npos ? "" : text.substr(head_end + 4);
  auto sp1 = text.find(' ');
  auto sp2 = text.find(' ', sp1 + 1);
  r.method = text.substr(0, sp1);
  r.target = text.substr(sp1 + 1, sp2 - sp1 - 1);
  return r;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    default: return "Other";
  }
}

}  // namespace

std::string form_value(std::string_view query, std::string_view name) {
  std::string out;
  for (auto& [k, v] : pairs_of(query)) {
    if (k == name) out = v;
  }
  return out;
}

std::vector<std::string> form_names(std::string_view query) {
  std::vector<std::string> out;
  for (auto& [k, v] : pairs_of(query)) out.push_back(k);
  return out;
}

FakeApi::FakeApi(Route route)
    : route_(std::move(route)), server_(TestCa::get().leaf({"localhost"}), [this](Session& s) {
        auto text = read_http_request(s);
        if (text.empty()) return;
        auto request = parse_request(text);
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        auto answer = route_(request);
        std::string response = answer.interim + "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) +
                               "\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" +
                               answer.body;
        if (write_all(s, response)) s.clean = true;
      }) {}

std::string FakeApi::base() const { return "https://localhost:" + std::to_string(server_.port()); }

void FakeApi::serve(platforms::Net& net) const {
  auto b = base();
  net.endpoints = {b, b, b, b, b, b};
}

std::vector<ApiRequest> FakeApi::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<ApiRequest> FakeApi::to(std::string_view prefix) const {
  std::vector<ApiRequest> out;
  for (auto& r : requests()) {
    if (r.target.starts_with(prefix)) out.push_back(r);
  }
  return out;
}

std::string plain_exchange(std::uint16_t port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "(no socket)";
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "(refused)";
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      out += "(stalled)";
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

IdleConnection::IdleConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

IdleConnection::~IdleConnection() {
  if (fd_ >= 0) ::close(fd_);
}

FakeBrowser::~FakeBrowser() { join(); }

void FakeBrowser::join() {
  if (thread_.joinable()) thread_.join();
}

platforms::UrlOpener FakeBrowser::opener() {
  return [this](const std::string& url) -> Result<void> {
    {
      std::lock_guard lock(mutex_);
      opened_.push_back(url);
    }
    if (script_.fail_to_open) return fail(Code::browser);
    join();
    thread_ = std::thread([this, url] { run(url); });
    return {};
  };
}

std::vector<std::string> FakeBrowser::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<std::string> FakeBrowser::answers() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

void FakeBrowser::run(std::string url) {
  auto q = url.find('?');
  auto query = std::string_view(url).substr(q == std::string::npos ? url.size() : q + 1);
  auto redirect = form_value(query, "redirect_uri");
  auto state = form_value(query, "state");
  // "http://127.0.0.1:<port>/"
  auto colon = redirect.rfind(':');
  std::uint16_t port = static_cast<std::uint16_t>(std::stoi(redirect.substr(colon + 1)));
  auto ask = [&](const std::string& target) {
    auto got = plain_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(port) + "\r\nAccept: */*\r\n\r\n");
    std::lock_guard lock(mutex_);
    answers_.push_back(got);
  };
  std::vector<std::unique_ptr<IdleConnection>> idle;
  for (int i = 0; i < script_.idle_first; ++i) idle.push_back(std::make_unique<IdleConnection>(port));
  ask("/favicon.ico");
  if (script_.forged_first) ask("/?state=forged-" + state.substr(0, 10) + "&code=evil");
  switch (script_.then) {
    case Then::code: ask("/?state=" + state + "&code=" + script_.code + "&scope=email"); break;
    case Then::deny: ask("/?error=access_denied&state=" + state); break;
    case Then::nothing: break;
  }
}

}  // namespace velvane::testing
