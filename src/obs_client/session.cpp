#include "obs_client/session.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "obs_client/envelope.hpp"

namespace velvane::obs_client {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;

struct Session::Impl {
  Impl(asio::any_io_executor executor, StatusMap& state) : ws(std::move(executor)), state(state) {}
  websocket::stream<beast::tcp_stream> ws;
  StatusMap& state;
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Task<Result<Session>> connect_with(Endpoint endpoint, StatusMap& state, std::string password) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(endpoint.host, ec);
  if (ec) co_return fail(Code::obs);

  auto impl = std::make_unique<Session::Impl>(co_await asio::this_coro::executor, state);
  auto& ws = impl->ws;
  // The caller's time limit is the only one: Beast's own timers stay off.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  ws.read_message_max(kMaxMessage);

  auto [connect_ec] =
      co_await beast::get_lowest_layer(ws).async_connect(asio::ip::tcp::endpoint(address, endpoint.port), use_tuple);
  if (connect_ec) co_return fail(Code::obs);
  auto host = endpoint.host + ":" + std::to_string(endpoint.port);
  auto [handshake_ec] = co_await ws.async_handshake(host, "/", use_tuple);
  if (handshake_ec) co_return fail(Code::obs);

  Session session(std::move(impl));
  auto hello = co_await read(session);
  if (!hello) co_return fail(hello.error());
  auto challenge = read_hello(*hello);
  if (!challenge) co_return fail(challenge.error());
  auto sent = co_await send(session, identify(authentication(password, *challenge)));
  if (!sent) co_return fail(sent.error());
  // A refused password closes the connection, so this read fails with "OBS".
  auto identified = co_await read(session);
  if (!identified) co_return fail(identified.error());
  if (op_of(*identified) != kOpIdentified) co_return fail(Code::auth);
  co_return std::move(session);
}

Task<Result<Session>> connect(Endpoint endpoint, StatusMap& state, vault::Vault& vault) {
  auto password = co_await vault.async_get("obs");
  if (!password) co_return fail(password.error());
  co_return co_await connect_with(std::move(endpoint), state, std::move(*password));
}

Task<Result<json>> read(Session& session) {
  auto& ws = session.impl().ws;
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, size] = co_await ws.async_read(buffer, use_tuple);
    if (ec) co_return fail(Code::obs);
    if (!ws.got_text()) continue;
    auto bytes = buffer.cdata();
    auto value = parse(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
    if (!value) co_return fail(Code::obs);
    co_return std::move(*value);
  }
}

Task<Result<void>> send(Session& session, const json& value) {
  auto& ws = session.impl().ws;
  auto text = serialize(value);
  ws.text(true);
  auto [ec, size] = co_await ws.async_write(asio::buffer(text), use_tuple);
  if (ec) co_return fail(Code::obs);
  co_return Result<void>{};
}

Task<Result<json>> request(Session& session, std::string type, json data) {
  auto sent = co_await send(session, request_message(type, std::move(data)));
  if (!sent) co_return fail(sent.error());
  for (;;) {
    auto message = co_await read(session);
    if (!message) co_return fail(message.error());
    auto op = op_of(*message);
    if (op == kOpEvent) {
      apply_event(session.impl().state, *message);
    } else if (op == kOpResponse) {
      co_return response_data(*message);
    }
  }
}

}  // namespace velvane::obs_client
