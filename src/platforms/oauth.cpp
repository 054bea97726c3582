#include "platforms/oauth.hpp"

#include <openssl/sha.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <list>
#include <optional>
#include <utility>
#include <variant>

#include "common/async/timeout.hpp"
#include "common/base64.hpp"
#include "common/secret.hpp"
#include "os/random.hpp"
#include "platforms/api.hpp"
#include "platforms/discovery.hpp"
#include "platforms/form.hpp"

namespace velvane::platforms {

namespace {

using nlohmann::json;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kLineLimit = 8192;
constexpr std::string_view kGoogleScope =
    "openid email https://www.googleapis.com/auth/youtube.readonly";
constexpr std::string_view kFacebookScope =
    "pages_show_list,pages_read_engagement,pages_manage_posts";

Result<std::string> random_text() {
  std::array<std::byte, 32> bytes{};
  if (!os::random_bytes(bytes)) return fail(Code::callback);
  auto out = base64url_encode(bytes);
  wipe(bytes);
  return out;
}

Task<Result<std::string>> first_line(tcp::socket& socket) {
  std::string line;
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(line, kLineLimit),
                                                 '\n', use_tuple);
  if (ec) co_return fail(Code::callback);
  line.resize(n);
  co_return line;
}

// What the wait for the redirect shares with the readers of its connections. Everything
// runs on the sign-in's executor (one strand), so nothing here needs a lock.
struct Waiting {
  tcp::acceptor* acceptor = nullptr;  // null once the wait has ended
  std::list<std::shared_ptr<tcp::socket>> unread;  // oldest first
  bool claimed = false;  // a redirect of this sign-in has been read
  std::optional<Result<std::string>> outcome;
};

void forget(Waiting& w, const std::shared_ptr<tcp::socket>& socket) {
  std::erase(w.unread, socket);
}

// Reads one connection's first line under its own limit. Everything but this sign-in's
// redirect (the browser's icon request, a stray or forged request) is closed without a
// word; the redirect gets the answer page and ends the wait.
Task<void> read_one(std::shared_ptr<Waiting> w, std::shared_ptr<tcp::socket> socket,
                    std::chrono::steady_clock::duration limit, std::string redirect, std::string state) {
  auto line = co_await async::with_timeout(limit, first_line(*socket), Code::callback);
  forget(*w, socket);
  if (!line || !w->acceptor || w->claimed) co_return;
  auto got = read_callback(*line, redirect, state);
  wipe(*line);
  if (got.kind == Callback::drop) co_return;
  // Claimed before the write, so that no second redirect can end the wait too.
  w->claimed = true;
  // What the browser shows; a failure to write it changes nothing.
  auto [wec, written] = co_await asio::async_write(
      *socket, asio::buffer(kCallbackAnswer.data(), kCallbackAnswer.size()), use_tuple);
  (void)wec;
  (void)written;
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_both, ignored);
  if (!w->acceptor) {
    wipe(got.code);  // the wait ended meanwhile (its time ran out)
    co_return;
  }
  if (got.kind == Callback::denied) {
    w->outcome = fail(Code::denied);
  } else {
    w->outcome = std::move(got.code);
  }
  // Wakes the wait, which sits in its accept.
  w->acceptor->cancel(ignored);
}

// Accepts connections and reads them side by side, so that connections which send
// nothing cannot hold up the browser's redirect behind their read limits; past
// `kCallbackReaders` unread ones, the oldest is closed for the newest. Ends with the
// redirect's code or "DENIED", or "CALLBACK" when accepting fails; whichever way it ends
// (cancellation included), every connection still being read is closed.
Task<Result<std::string>> wait_for_code(tcp::acceptor& acceptor, const Settings& settings,
                                        const std::string& redirect, const std::string& state) {
  auto executor = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiting>();
  w->acceptor = &acceptor;
  struct Ended {
    Waiting& w;
    ~Ended() {
      w.acceptor = nullptr;
      boost::system::error_code ignored;
      for (auto& socket : w.unread) socket->close(ignored);
      w.unread.clear();
    }
  } ended{*w};
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(executor);
    auto [ec] = co_await acceptor.async_accept(*socket, use_tuple);
    if (w->outcome) co_return std::move(*w->outcome);
    if (ec) co_return fail(Code::callback);
    if (w->unread.size() >= kCallbackReaders) {
      boost::system::error_code ignored;
      w->unread.front()->close(ignored);
      w->unread.pop_front();
    }
    w->unread.push_back(socket);
    asio::co_spawn(executor, read_one(w, socket, settings.callback_read_limit, redirect, state), asio::detached);
  }
}

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Ends with "STALE" once a newer sign-in has taken the turn.
Task<Result<std::string>> replaced(Signal& stop) {
  auto [ec] = co_await stop.async_receive(use_tuple);
  (void)ec;
  co_return fail(Code::stale);
}

}  // namespace

struct SignIns::Turn {
  explicit Turn(const asio::any_io_executor& executor) : stop(executor, 1), closed(executor, 1) {}
  Signal stop;    // sent by the sign-in that takes the turn from this one
  Signal closed;  // sent once this one's listener is closed, whichever way it ends
};

std::shared_ptr<SignIns::Turn> SignIns::take(std::shared_ptr<Turn> turn) {
  std::lock_guard lock(mutex_);
  return std::exchange(current_, std::move(turn));
}

void SignIns::give_back(const std::shared_ptr<Turn>& turn) {
  std::lock_guard lock(mutex_);
  if (current_ == turn) current_.reset();
}

std::string challenge_of(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url_encode(std::as_bytes(std::span(digest)));
}

std::string authorization_url(bool google, std::string_view endpoint, std::string_view client,
                              std::string_view redirect, std::string_view state,
                              std::string_view challenge) {
  std::vector<std::pair<std::string_view, std::string_view>> query{
      {"client_id", client},
      {"redirect_uri", redirect},
      {"response_type", "code"},
      {"scope", google ? kGoogleScope : kFacebookScope},
      {"state", state},
      {"code_challenge_method", "S256"},
      {"code_challenge", challenge},
  };
  if (google) query.emplace_back("access_type", "offline");
  return std::string(endpoint) + "?" + form_of(query);
}

namespace {

// The secret for Google's built-in client: the one typed, else the one kept from the last
// sign-in.
Task<Result<Secret>> google_secret(vault::Vault& vault, Secret typed) {
  if (!typed.empty()) co_return std::move(typed);
  auto stored = co_await vault.async_get("google-desktop");
  if (!stored) co_return fail(Code::google_setup);
  co_return Secret(std::move(*stored));
}

// Closes the listener and gives the turn back on every way out, cancellation included.
struct Release {
  tcp::acceptor& acceptor;
  SignIns* turns;
  std::shared_ptr<SignIns::Turn> turn;
  void operator()() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    if (!turn) return;
    (void)turn->closed.try_send(boost::system::error_code{});
    turns->give_back(turn);
    turn.reset();
  }
  ~Release() { (*this)(); }
};

// Takes the turn: the sign-in waiting before this one stops, and its listener (Facebook's
// is on the same fixed port) is closed before this one binds.
Task<void> take_turn(SignIns& turns, const std::shared_ptr<SignIns::Turn>& turn) {
  auto before = turns.take(turn);
  if (!before) co_return;
  (void)before->stop.try_send(boost::system::error_code{});
  // It closes as soon as its coroutine runs again; the bound only keeps a holder stuck
  // elsewhere from holding this one up.
  asio::steady_timer bound(co_await asio::this_coro::executor, std::chrono::seconds(5));
  (void)co_await (before->closed.async_receive(use_tuple) || bound.async_wait(use_tuple));
}

// The listener, on the loopback address only: any free port for Google, the fixed one for
// Facebook. Its port.
Result<std::uint16_t> listen_on_loopback(tcp::acceptor& acceptor, bool google) {
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), google ? 0 : kFacebookPort);
  boost::system::error_code ec;
  acceptor.open(where.protocol(), ec);
#if !defined(_WIN32)
  // Facebook's port is fixed: the answered connections of the last sign-in may still hold
  // it in TIME_WAIT. (Here this never lets two listeners share the port; on Windows the
  // same option would let another program take it over, so not there.)
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Code::callback);
  auto port = acceptor.local_endpoint(ec).port();
  if (ec) return fail(Code::callback);
  return port;
}

// What one sign-in sends and expects: the redirect address, the state, and the verifier
// (drawn after the state) with its challenge.
struct Request {
  std::string redirect;
  std::string state;
  Secret verifier;
  std::string challenge;
};

Result<Request> draw_request(std::uint16_t port) {
  Request r;
  r.redirect = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto state = random_text();
  if (!state) return fail(state.error());
  r.state = std::move(*state);
  auto drawn = random_text();
  if (!drawn) return fail(drawn.error());
  r.verifier = Secret(std::move(*drawn));
  r.challenge = challenge_of(r.verifier.text());
  return r;
}

// The consent page in the browser, unless this sign-in was replaced already: no browser tab
// for a sign-in nobody waits for.
Result<void> open_consent(const Net& net, bool google, std::string_view client,
                          const Request& request, const std::shared_ptr<SignIns::Turn>& turn) {
  const auto endpoint = google ? net.endpoints.google_auth + "/o/oauth2/v2/auth"
                               : net.endpoints.facebook_dialog + "/v23.0/dialog/oauth";
  const auto consent =
      authorization_url(google, endpoint, client, request.redirect, request.state, request.challenge);
  if (!net.open_url) return fail(Code::browser);
  if (turn && turn->stop.try_receive([](boost::system::error_code) {})) return fail(Code::stale);
  if (auto opened = net.open_url(consent); !opened) return fail(Code::browser);
  return {};
}

// The code the redirect carries, under the sign-in's limit; "STALE" once a newer sign-in
// takes the turn.
Task<Result<Secret>> wait_for_redirect(tcp::acceptor& acceptor, const Net& net,
                                       const Request& request,
                                       const std::shared_ptr<SignIns::Turn>& turn) {
  auto waited = async::with_timeout(net.signin_limit,
                                    wait_for_code(acceptor, net, request.redirect, request.state));
  Result<std::string> got = fail(Code::stale);
  if (turn) {
    auto first = co_await (std::move(waited) || replaced(turn->stop));
    got = std::visit([](auto& r) { return std::move(r); }, first);
  } else {
    got = co_await std::move(waited);
  }
  if (!got) co_return fail(got.error());
  co_return Secret(std::move(*got));
}

// The token exchange. Only the access token is kept; the rest of the answer is dropped
// here.
Task<Result<Secret>> exchange_code(const HttpClient& http, const Net& net, bool google,
                                   std::string_view client, const Secret& secret,
                                   const Request& request, const Secret& code) {
  HttpRequest exchange{http};
  exchange.method = "POST";
  exchange.url = google ? net.endpoints.google_token + "/token"
                        : net.endpoints.graph + "/v23.0/oauth/access_token";
  exchange.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  exchange.body = form_of({{"client_id", client},
                           {"client_secret", secret.text()},
                           {"redirect_uri", request.redirect},
                           {"code", code.text()},
                           {"code_verifier", request.verifier.text()},
                           {"grant_type", "authorization_code"}});
  auto tokens = co_await api(std::move(exchange));
  if (!tokens) co_return fail(tokens.error());
  auto access = field(*tokens, "access_token");
  tokens->clear();
  if (!access) co_return fail(access.error());
  co_return Secret(std::move(*access));
}

// Google after the exchange: the secret that worked is kept for the next sign-in, then the
// verified account, the token for the probes and the YouTube choice of this run, and which
// stream.
Task<Result<json>> google_after_exchange(SignInContext& ctx, const HttpClient& http,
                                         const Secret& secret, const Secret& token) {
  const Net& net = ctx.net;
  if (auto saved = co_await ctx.vault.async_save("google-desktop", secret.text()); !saved) {
    co_return fail(saved.error());
  }
  auto who =
      co_await api(bearer_get(http, net.endpoints.google_userinfo + "/v1/userinfo", token.text()));
  if (!who) co_return fail(who.error());
  auto verified = who->is_object() ? who->find("email_verified") : who->end();
  if (!who->is_object() || verified == who->end() || *verified != json(true)) co_return fail(Code::auth);
  auto email = field(*who, "email");
  if (!email) co_return fail(email.error());
  ctx.google.set(token.text());
  co_return co_await youtube_after_signin(ctx.vault, net, http, token.text(), std::move(*email));
}

}  // namespace

Task<Result<json>> sign_in(SignInContext ctx, std::uint64_t index, std::string client,
                           std::string secret_argument) {
  const Net& net = ctx.net;
  const bool google = index == 0;
  Secret secret{std::move(secret_argument)};
  if (google) {
    client = net.google_client;
    auto chosen = co_await google_secret(ctx.vault, std::move(secret));
    if (!chosen) co_return fail(chosen.error());
    secret = std::move(*chosen);
  }
  if (index >= 2 || client.empty()) co_return fail(Code::client);

  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  const auto turn = ctx.turns ? std::make_shared<SignIns::Turn>(executor) : nullptr;
  Release release{acceptor, ctx.turns, turn};
  if (turn) co_await take_turn(*ctx.turns, turn);

  auto port = listen_on_loopback(acceptor, google);
  if (!port) co_return fail(port.error());
  auto request = draw_request(*port);
  if (!request) co_return fail(request.error());
  if (auto opened = open_consent(net, google, client, *request, turn); !opened) {
    co_return fail(opened.error());
  }
  auto code = co_await wait_for_redirect(acceptor, net, *request, turn);
  if (!code) co_return fail(code.error());
  // Nothing more comes through the listener, and a new sign-in may wait for its own.
  release();

  auto http = HttpClient::make(net.signin_http_limit);
  if (!http) co_return fail(Code::network);
  auto token = co_await exchange_code(*http, net, google, client, secret, *request, *code);
  if (!token) co_return fail(token.error());
  if (!google) co_return co_await facebook_after_signin(ctx.vault, net, *http, token->text());
  co_return co_await google_after_exchange(ctx, *http, secret, *token);
}

}  // namespace velvane::platforms
