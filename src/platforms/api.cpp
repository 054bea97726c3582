#include "platforms/api.hpp"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <optional>

#include "common/async/timeout.hpp"
#include "net/connect.hpp"
#include "net/tls_context.hpp"

namespace velvane::platforms {

namespace http = boost::beast::http;

struct HttpClient::Context {
  std::shared_ptr<asio::ssl::context> tls;
};

Result<HttpClient> HttpClient::make(std::chrono::steady_clock::duration limit) {
  auto tls = net::client_context();
  if (!tls) return fail(Code::network);
  HttpClient client;
  client.context_ = std::make_shared<const Context>(Context{std::move(*tls)});
  client.limit_ = limit;
  return client;
}

Result<HttpClient> google_http() { return HttpClient::make(std::chrono::seconds(12)); }

namespace {

using SslStream = asio::ssl::stream<asio::ip::tcp::socket>;

// Beast speaks HTTP over Asio's own SSL stream (an answer is read once, so the media
// stream's tuning does not matter here). No time limit of its own: the caller bounds it.
// `context` must outlive the stream.
Task<Result<SslStream>> connect(asio::ssl::context& context, std::string host, std::uint16_t port) {
  auto socket = co_await net::connect_tcp(host, port, nullptr);
  if (!socket) co_return fail(socket.error());
  SslStream stream(std::move(*socket), context);
  if (!net::verify_as(stream.native_handle(), host)) co_return fail(Code::tls);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (ec) co_return fail(Code::tls);
  co_return std::move(stream);
}

struct Target {
  std::string host;
  std::uint16_t port = 443;
  std::string host_field;  // the Host header: host, and ":port" when not 443
  std::string path;        // path and query, never empty
};

bool sendable(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<Target> target_of(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(Code::network);
  const auto& url = *parsed;
  if (url.scheme_id() != boost::urls::scheme::https || !url.has_authority() || url.has_userinfo()) {
    return fail(Code::network);
  }
  Target out;
  auto kind = url.host_type();
  if (kind == boost::urls::host_type::name || kind == boost::urls::host_type::ipv4) {
    out.host = url.host();
  } else if (kind == boost::urls::host_type::ipv6) {
    out.host = url.host_address();
  } else {
    return fail(Code::network);
  }
  if (out.host.empty() || !sendable(out.host)) return fail(Code::network);
  if (url.has_port() && !url.port().empty()) {
    if (url.port_number() == 0) return fail(Code::network);
    out.port = url.port_number();
  }
  out.host_field = std::string(url.encoded_host_and_port());
  out.path = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) {
    out.path += '?';
    out.path += url.encoded_query();
  }
  return out;
}

Task<Result<nlohmann::json>> exchange(HttpRequest request) {
  auto target = target_of(request.url);
  if (!target) co_return fail(target.error());
  auto verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) co_return fail(Code::network);

  http::request<http::string_body> message(verb, target->path, 11);
  message.set(http::field::host, target->host_field);
  message.set(http::field::user_agent, "Velvane");
  message.set(http::field::accept, "application/json");
  message.set(http::field::connection, "close");
  for (const auto& [name, value] : request.headers) {
    // A value taken from a platform's answer (a token) must not smuggle in header lines.
    if (name.empty() || !sendable(name) || !sendable(value)) co_return fail(Code::network);
    // Only a platform's own answer makes a value this long (the HTTP writer would throw).
    if (value.size() > kMaxHeaderValue) co_return fail(Code::api);
    message.set(name, value);
  }
  message.body() = std::move(request.body);
  message.prepare_payload();

  auto stream = co_await connect(*request.client.context()->tls, target->host, target->port);
  if (!stream) co_return fail(Code::network);

  {
    auto [ec, n] = co_await http::async_write(*stream, message, use_tuple);
    if (ec) co_return fail(Code::network);
  }

  boost::beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  for (int interim = 0;; ++interim) {
    // A fresh parser for each answer; what the buffer holds past one head stays for the next.
    parser.emplace();
    parser->header_limit(64 * 1024);
    parser->body_limit(kMaxBody);
    auto [ec, n] = co_await http::async_read_header(*stream, buffer, *parser, use_tuple);
    // An announced body over the cap is refused here already: an unusable answer.
    if (ec == http::error::body_limit) co_return fail(Code::api);
    if (ec) co_return fail(Code::network);
    auto code = parser->get().result_int();
    // "100 Continue" and the like come before the real answer (101 is a final one).
    if (code < 100 || code > 199 || code == 101) break;
    if (interim >= kMaxInterim) co_return fail(Code::api);
  }
  auto status = parser->get().result_int();
  // Redirects are answers like any other non-2xx: never followed, body not read.
  if (status < 200 || status > 299) co_return fail(Code::api);
  {
    auto [ec, n] = co_await http::async_read(*stream, buffer, *parser, use_tuple);
    // A body that runs to the end of the connection may end without close_notify.
    if (ec == asio::ssl::error::stream_truncated && !parser->is_done() && parser->need_eof()) {
      parser->put_eof(ec);
    }
    if (ec || !parser->is_done()) co_return fail(Code::api);
  }
  // Bounded nesting: a deeper answer would overflow the stack of whatever walks it next.
  auto value = parse_answer(parser->get().body());
  if (value.is_discarded()) co_return fail(Code::api);
  co_return value;
}

}  // namespace

Task<Result<nlohmann::json>> api(HttpRequest request) {
  if (!request.client.context()) co_return fail(Code::network);
  auto limit = request.client.limit();
  co_return co_await async::with_timeout(limit, exchange(std::move(request)), Code::network);
}

}  // namespace velvane::platforms
