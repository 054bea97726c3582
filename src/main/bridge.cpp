#include "main/bridge.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <list>
#include <memory>
#include <mutex>

#include "main/assets.hpp"
#include "os/random.hpp"

namespace velvane::bridge {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::string_view kInvokePrefix = "/invoke/";
constexpr std::string_view kSessionPath = "/session";
constexpr std::size_t kMinTokenLength = 32;

std::string authority_of(std::string_view host, std::uint16_t port) {
  bool v6 = host.find(':') != std::string_view::npos;
  std::string out = v6 ? "[" + std::string(host) + "]" : std::string(host);
  return out + ":" + std::to_string(port);
}

std::optional<asio::ip::address> loopback_address(std::string_view host, bool bracketed) {
  if (!bracketed && host == "localhost") return asio::ip::address_v4::loopback();
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  if (address.is_v4()) {
    // Four plain parts only: Windows also reads "127.1" as an address.
    if (bracketed || (address.to_v4().to_uint() >> 24) != 127 || address.to_string() != host) return std::nullopt;
    return address;
  }
  // Only ::1 itself: no scope suffix, no IPv4-mapped form.
  if (!bracketed || !address.to_v6().is_loopback() || address.to_v6().scope_id() != 0) return std::nullopt;
  return address;
}

// One connection, shared by its serving coroutine and whoever may drop it.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  enum class Stage { waiting, unauthenticated, authenticated, gone };
  Stage stage = Stage::waiting;  // under `Shared::mutex`
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Closes `connection` on its own strand, where its reads and writes run.
void drop(const ConnectionPtr& connection) {
  auto executor = connection->stream.get_executor();
  asio::post(executor, [connection] { connection->stream.close(); });
}

struct Shared {
  Settings settings;
  Handler handler;
  Limits limits;
  std::string expected_authorization;  // "Bearer <token>"

  // A new connection waits for its first bytes before it takes a place, so that one
  // whose first bytes present the token (and the right Host) is let in as authenticated
  // and nothing can drop it. Open places are held by authenticated connections (counted)
  // and by `unauthenticated` ones, oldest first: together never more than
  // `limits.connections`. A connection let in without the token takes the place of the
  // oldest one that has not presented it, so a crowd of clients that never do cannot keep
  // the token's holder out; those still waiting for their first bytes are capped the
  // same way, at a few times as many.
  std::mutex mutex;
  std::size_t authenticated = 0;
  std::list<ConnectionPtr> unauthenticated;
  std::list<ConnectionPtr> waiting;

  [[nodiscard]] std::size_t waiting_cap() const { return 4 * limits.connections; }

  void arrive(const ConnectionPtr& connection) {
    ConnectionPtr victim;
    {
      std::lock_guard lock(mutex);
      if (!waiting.empty() && waiting.size() >= waiting_cap()) {
        victim = std::move(waiting.front());
        waiting.pop_front();
        victim->stage = Connection::Stage::gone;
      }
      waiting.push_back(connection);
    }
    if (victim) drop(victim);
  }

  // Takes a place once the first bytes are in. False when the connection must be refused:
  // it was dropped meanwhile, or every place is held by an authenticated one.
  bool admit(const ConnectionPtr& connection, bool with_token) {
    ConnectionPtr victim;
    {
      std::lock_guard lock(mutex);
      if (connection->stage != Connection::Stage::waiting) return false;
      waiting.remove(connection);
      if (authenticated + unauthenticated.size() >= limits.connections) {
        if (unauthenticated.empty()) {
          connection->stage = Connection::Stage::gone;
          return false;
        }
        victim = std::move(unauthenticated.front());
        unauthenticated.pop_front();
        victim->stage = Connection::Stage::gone;
      }
      if (with_token) {
        connection->stage = Connection::Stage::authenticated;
        ++authenticated;
      } else {
        connection->stage = Connection::Stage::unauthenticated;
        unauthenticated.push_back(connection);
      }
    }
    if (victim) drop(victim);
    return true;
  }

  // The connection presented the token (and the right Host): nothing drops it any more.
  void authenticate(const ConnectionPtr& connection) {
    std::lock_guard lock(mutex);
    if (connection->stage != Connection::Stage::unauthenticated) return;
    unauthenticated.remove(connection);
    connection->stage = Connection::Stage::authenticated;
    ++authenticated;
  }

  void leave(const ConnectionPtr& connection) {
    std::lock_guard lock(mutex);
    switch (connection->stage) {
      case Connection::Stage::waiting:
        waiting.remove(connection);
        break;
      case Connection::Stage::unauthenticated:
        unauthenticated.remove(connection);
        break;
      case Connection::Stage::authenticated:
        --authenticated;
        break;
      case Connection::Stage::gone:
        break;
    }
    connection->stage = Connection::Stage::gone;
  }
  std::string origin;                  // "http://<authority>"
  std::mutex code_mutex;
  std::string code;  // the window's one-time code; empty once traded
};

// Constant time over equal lengths; a length mismatch is refused after the same work.
bool same_secret(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) {
    (void)CRYPTO_memcmp(expected.data(), expected.data(), expected.size());
    return false;
  }
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

bool authorized(const Shared& shared, std::string_view presented) {
  return same_secret(presented, shared.expected_authorization);
}

// The request names us as its one Host and carries the token.
bool presents_token(const Shared& shared, const http::fields& fields) {
  return fields.count(http::field::host) == 1 && fields[http::field::host] == shared.settings.authority &&
         authorized(shared, fields[http::field::authorization]);
}

// Whether `bytes` (a connection's first) hold a whole request head that presents the token.
bool head_presents_token(const Shared& shared, asio::const_buffer bytes) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(shared.limits.header_bytes));
  parser.eager(false);
  boost::system::error_code ec;
  (void)parser.put(bytes, ec);
  return parser.is_header_done() && presents_token(shared, parser.get().base());
}

// Hex of `bytes` secure random bytes, or empty when the system gives none.
std::string random_hex(std::size_t bytes) {
  std::vector<std::byte> raw(bytes);
  if (!os::random_bytes(raw)) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : raw) {
    out += kDigits[std::to_integer<unsigned>(b) >> 4];
    out += kDigits[std::to_integer<unsigned>(b) & 0xf];
  }
  return out;
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response make_response(http::status status, std::string content_type, std::string body, unsigned version) {
  Response res{status, version};
  res.set(http::field::content_type, content_type);
  res.set("Content-Security-Policy", kContentSecurityPolicy);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  // Nothing of this address (and never the window's fragment) reaches another site.
  res.set("Referrer-Policy", "no-referrer");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response json_response(http::status status, const nlohmann::json& value, unsigned version) {
  return make_response(status, "application/json", json_text(value), version);
}

std::string_view path_of(std::string_view target) {
  auto q = target.find_first_of("?#");
  return q == std::string_view::npos ? target : target.substr(0, q);
}

Response serve_file(std::string_view path, unsigned version) {
  if (path.starts_with(kInvokePrefix)) {
    auto res = json_response(http::status::method_not_allowed, "use POST", version);
    res.set(http::field::allow, "POST");
    return res;
  }
  path.remove_prefix(1);  // the leading "/"
  if (path.empty()) path = kEntryPage;
  const Asset* asset = find_asset(path);
  std::optional<std::string> body = asset ? decompress(*asset) : std::nullopt;
  if (!body) return json_response(http::status::not_found, "not found", version);
  return make_response(http::status::ok, std::string(asset->content_type), std::move(*body), version);
}

using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Answer)>;

Task<Response> invoke(Shared& shared, std::string_view path, const std::string& body, unsigned version) {
  if (!path.starts_with(kInvokePrefix)) {
    auto res = json_response(http::status::method_not_allowed, "use GET", version);
    res.set(http::field::allow, "GET");
    co_return res;
  }
  auto name = path.substr(kInvokePrefix.size());
  auto args = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!args.is_object()) {
    co_return json_response(http::status::bad_request, "the body must be a JSON object", version);
  }
  // The reply may come at once (on this strand) or later from a runtime thread.
  auto channel = std::make_shared<AnswerChannel>(co_await asio::this_coro::executor, 1);
  shared.handler(name, std::move(args), [channel](Answer answer) {
    (void)channel->try_send(boost::system::error_code{}, std::move(answer));
  });
  auto [ec, answer] = co_await channel->async_receive(use_tuple);
  if (ec) co_return json_response(http::status::internal_server_error, "no answer", version);
  switch (answer.kind) {
    case Answer::Kind::ok:
      co_return json_response(http::status::ok, answer.value, version);
    case Answer::Kind::error:
      co_return json_response(http::status::unprocessable_entity, answer.value, version);
    case Answer::Kind::invalid_args:
    case Answer::Kind::unknown_command:
      break;
  }
  co_return json_response(http::status::bad_request, answer.value, version);
}

// The window's trade: the first request with the right code gets the token; the code is
// gone after that, right or wrong answers alike never tell more than 401.
Response trade_code(Shared& shared, const std::string& body, unsigned version) {
  auto args = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  const auto* code = args.is_object() && args.contains("code") && args["code"].is_string()
                         ? args["code"].get_ptr<const std::string*>()
                         : nullptr;
  std::lock_guard lock(shared.code_mutex);
  if (!code || shared.code.empty() || !same_secret(*code, shared.code)) {
    return json_response(http::status::unauthorized, "missing or wrong code", version);
  }
  shared.code.clear();
  return json_response(http::status::ok, nlohmann::json{{"token", shared.settings.token}}, version);
}

Task<Response> handle(Shared& shared, const Request& req, const ConnectionPtr& connection);

// A request whose handling ends by throwing is still answered, with the fault's word, as
// a command's failure would be.
Task<Response> answered(Shared& shared, const Request& req, const ConnectionPtr& connection) {
  auto version = req.version();
  try {
    co_return co_await handle(shared, req, connection);
  } catch (...) {
    co_return json_response(http::status::unprocessable_entity, std::string(word(Code::state)), version);
  }
}

Task<Response> handle(Shared& shared, const Request& req, const ConnectionPtr& connection) {
  auto version = req.version();
  // Two Host headers are no request at all (RFC 9112 §3.2): which of them names us would
  // depend on who reads the message.
  if (req.count(http::field::host) > 1) co_return json_response(http::status::bad_request, "bad request", version);
  // The Host check comes first: a page of another site that reaches this port through a
  // rebound name learns nothing, not even whether a token would be needed.
  if (req[http::field::host] != shared.settings.authority) {
    co_return json_response(http::status::forbidden, "wrong host", version);
  }
  // A browser names the page a request comes from: only our own page may call us. The
  // window's page always sends it on a POST; the tests' plain clients send none.
  auto origin = req.find(http::field::origin);
  bool own_origin = origin != req.end() && origin->value() == shared.origin;
  if ((origin != req.end() && !own_origin) || (shared.settings.window && req.method() == http::verb::post && !own_origin)) {
    co_return json_response(http::status::forbidden, "wrong origin", version);
  }
  auto target_path = path_of(req.target());
  if (shared.settings.window) {
    if (req.method() == http::verb::post && target_path == kSessionPath) co_return trade_code(shared, req.body(), version);
    if (req.method() == http::verb::get && target_path.starts_with('/') && !target_path.starts_with(kInvokePrefix)) {
      co_return serve_file(target_path, version);
    }
  }
  if (presents_token(shared, req.base())) {
    shared.authenticate(connection);
  } else {
    auto res = json_response(http::status::unauthorized, "missing or wrong token", version);
    res.set(http::field::www_authenticate, "Bearer");
    co_return res;
  }
  auto path = path_of(req.target());
  if (!path.starts_with('/')) co_return json_response(http::status::bad_request, "bad target", version);
  if (req.method() == http::verb::get) co_return serve_file(path, version);
  if (req.method() == http::verb::post) co_return co_await invoke(shared, path, req.body(), version);
  auto res = json_response(http::status::method_not_allowed, "use GET or POST", version);
  res.set(http::field::allow, "GET, POST");
  co_return res;
}

// A refusal for a request that could not even be read; the connection closes after it.
std::optional<Response> refusal_for(const boost::system::error_code& ec) {
  if (ec == http::error::body_limit) {
    return json_response(http::status::payload_too_large, "body too large", 11);
  }
  if (ec == http::error::header_limit) {
    return json_response(http::status::request_header_fields_too_large, "headers too large", 11);
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
    return json_response(http::status::bad_request, "bad request", 11);
  }
  return std::nullopt;  // timeout, reset, end of stream: nobody to answer
}

Task<void> serve(ConnectionPtr connection, std::shared_ptr<Shared> shared) {
  // Its place is given back however the coroutine ends.
  struct Leave {
    Shared& shared;
    const ConnectionPtr& connection;
    ~Leave() { shared.leave(connection); }
  } leave{*shared, connection};
  auto& stream = connection->stream;
  beast::flat_buffer buffer;
  // The first bytes decide how the connection is let in; the read limit for the first
  // request runs from here.
  stream.expires_after(shared->limits.read);
  {
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(shared->limits.header_bytes), use_tuple);
    if (ec) co_return;
    buffer.commit(n);
  }
  if (!shared->admit(connection, head_presents_token(*shared, buffer.cdata()))) co_return;
  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(shared->limits.header_bytes));
    parser.body_limit(shared->limits.body_bytes);
    if (!first) stream.expires_after(shared->limits.read);
    auto [read_error, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (read_error) {
      if (auto res = refusal_for(read_error)) {
        res->keep_alive(false);
        stream.expires_after(shared->limits.write);
        co_await http::async_write(stream, *res, use_tuple);
      }
      break;
    }
    stream.expires_never();  // a command may rightly take minutes (a browser sign-in)
    Request req = parser.release();
    Response res = co_await answered(*shared, req, connection);
    res.keep_alive(req.keep_alive());
    stream.expires_after(shared->limits.write);
    auto [write_error, m] = co_await http::async_write(stream, res, use_tuple);
    if (write_error || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// `executor` is the runtime's own (not the acceptor's strand), so connections run side
// by side.
Task<void> accept_loop(tcp::acceptor acceptor, asio::any_io_executor executor, std::shared_ptr<Shared> shared) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or similar: wait a moment instead of spinning.
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    auto strand = socket.get_executor();
    auto connection = std::make_shared<Connection>(std::move(socket));
    shared->arrive(connection);
    asio::co_spawn(strand, serve(std::move(connection), shared), [](std::exception_ptr) {});
  }
}

}  // namespace

std::expected<std::optional<Settings>, std::string> settings_from(const char* address, const char* token) {
  if (!address && !token) return std::nullopt;
  if (!address || !token) {
    return std::unexpected("velvane: VELVANE_BRIDGE and VELVANE_BRIDGE_TOKEN must be set together");
  }
  static constexpr std::string_view kBadAddress =
      "velvane: VELVANE_BRIDGE must be a loopback host:port (127.0.0.0/8, [::1] or localhost)";
  std::string_view text(address);
  std::string_view host;
  std::string_view port_text;
  bool bracketed = text.starts_with('[');
  if (bracketed) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::unexpected(std::string(kBadAddress));
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string(kBadAddress));
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::unexpected(std::string(kBadAddress));
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return std::unexpected(std::string(kBadAddress));
  }
  if (!loopback_address(host, bracketed)) return std::unexpected(std::string(kBadAddress));

  std::string_view secret(token);
  bool visible = std::all_of(secret.begin(), secret.end(), [](char c) { return c > 0x20 && c < 0x7f; });
  if (secret.size() < kMinTokenLength || !visible) {
    return std::unexpected("velvane: VELVANE_BRIDGE_TOKEN must be at least 32 visible ASCII characters");
  }
  Settings settings;
  settings.host = std::string(host);
  settings.port = static_cast<std::uint16_t>(port);
  settings.authority = std::string(text);
  settings.token = std::string(secret);
  return settings;
}

std::expected<std::uint16_t, std::string> start(asio::any_io_executor executor, const Settings& settings,
                                                Handler handler, Limits limits) {
  auto address = loopback_address(settings.host, settings.host.find(':') != std::string::npos);
  if (!address) return std::unexpected("velvane: the bridge address is not a loopback address");
  auto strand = asio::make_strand(executor);
  tcp::acceptor acceptor(strand);
  tcp::endpoint endpoint(*address, settings.port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("velvane: cannot listen on the bridge address: " + ec.message());
  auto port = acceptor.local_endpoint().port();

  auto shared = std::make_shared<Shared>();
  shared->settings = settings;
  if (settings.port == 0) shared->settings.authority = authority_of(settings.host, port);
  shared->handler = std::move(handler);
  shared->limits = limits;
  shared->expected_authorization = "Bearer " + settings.token;
  shared->origin = "http://" + shared->settings.authority;
  shared->code = settings.code;
  asio::co_spawn(strand, accept_loop(std::move(acceptor), executor, shared), [](std::exception_ptr) {});
  return port;
}

std::expected<std::string, std::string> start_window(asio::any_io_executor executor, Handler handler, Limits limits) {
  Settings settings;
  settings.host = "127.0.0.1";
  settings.window = true;
  settings.token = random_hex(32);
  settings.code = random_hex(32);
  if (settings.token.empty() || settings.code.empty()) {
    return std::unexpected("velvane: the system gave no random numbers for the window's token");
  }
  auto port = start(std::move(executor), settings, std::move(handler), limits);
  if (!port) return std::unexpected(port.error());
  return "http://127.0.0.1:" + std::to_string(*port) + "/#once=" + settings.code;
}

}  // namespace velvane::bridge
