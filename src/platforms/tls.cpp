#include "platforms/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <vector>

#include "common/async/timeout.hpp"
#include "platforms/detail/connect.hpp"
#include "platforms/url.hpp"

namespace velvane::platforms {

namespace detail {
namespace {

using asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;

// The system resolver cannot be cancelled (getaddrinfo runs to its end on Asio's own
// thread), so its answer is delivered through a channel that we can stop waiting on: a
// stuck DNS server then costs a thread for a while, never the caller's time limit.
Task<Result<Endpoints>> resolve(std::string host, std::uint16_t port) {
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, Endpoints)>;
  struct Pending {
    explicit Pending(const asio::any_io_executor& ex) : resolver(ex), answer(ex, 1) {}
    tcp::resolver resolver;
    Channel answer;
  };
  auto pending = std::make_shared<Pending>(co_await asio::this_coro::executor);
  pending->resolver.async_resolve(
      host, std::to_string(port),
      [pending](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
        Endpoints endpoints;
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        pending->answer.try_send(ec, std::move(endpoints));
      });
  auto [ec, endpoints] = co_await pending->answer.async_receive(use_tuple);
  if (ec || endpoints.empty()) co_return fail(Code::tcp);
  co_return std::move(endpoints);
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// Made once and shared by every connection: loading the system's trust store parses the
// whole CA bundle (about 25 ms here), which a leg's reconnect would otherwise cost the
// media thread that every live leg runs on. A failure is not kept: the next call tries again.
Result<std::shared_ptr<asio::ssl::context>> client_context() {
  static std::mutex mutex;
  static std::shared_ptr<asio::ssl::context> made;
  std::lock_guard lock(mutex);
  if (made) return made;
  std::shared_ptr<asio::ssl::context> context;
  try {
    context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const boost::system::system_error&) {
    return fail(Code::tls);
  }
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) return fail(Code::tls);
  context->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return fail(Code::tls);
  made = context;
  return context;
}

Task<Result<SslStream>> connect(asio::ssl::context& context, std::string host, std::uint16_t port,
                                const HostMap* overrides) {
  auto executor = co_await asio::this_coro::executor;

  const std::vector<asio::ip::address>* listed = nullptr;
  if (overrides) {
    if (auto it = overrides->find(host); it != overrides->end()) listed = &it->second;
  }
  Endpoints endpoints;
  if (listed) {
    for (const auto& address : *listed) endpoints.emplace_back(address, port);
    if (endpoints.empty()) co_return fail(Code::tcp);
  } else {
    auto resolved = co_await resolve(host, port);
    if (!resolved) co_return fail(resolved.error());
    endpoints = std::move(*resolved);
  }

  tcp::socket socket(executor);
  bool connected = false;
  for (const auto& endpoint : endpoints) {
    boost::system::error_code ignored;
    socket.close(ignored);
    auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
    if (!ec) {
      connected = true;
      break;
    }
    // A cancelled wait (the caller's limit) ends the walk over the addresses too.
    if (ec == asio::error::operation_aborted) break;
  }
  if (!connected) co_return fail(Code::tcp);

  SslStream stream(std::move(socket), context);
  SSL* ssl = stream.native_handle();
  bool set = true;
  if (is_ip_literal(host)) {
    set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    set = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!set) co_return fail(Code::tls);
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);

  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (ec) co_return fail(Code::tls);
  co_return std::move(stream);
}

Code stream_error(const boost::system::error_code& ec) noexcept {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return Code::eof;
  if (ec.category() == asio::error::get_ssl_category()) return Code::tls;
  return Code::tcp;
}

}  // namespace detail

struct TlsStream::Impl {
  Impl(std::shared_ptr<asio::ssl::context> context, detail::SslStream stream)
      : context(std::move(context)), stream(std::move(stream)) {}
  // Declared first: the context must outlive the stream made from it.
  std::shared_ptr<asio::ssl::context> context;
  detail::SslStream stream;
  // A gather write made contiguous, reused from write to write (see `write`).
  std::vector<std::byte> joined;
};

TlsStream::TlsStream() noexcept = default;
TlsStream::TlsStream(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

Task<Result<std::size_t>> TlsStream::read_some(std::span<std::byte> into) {
  if (!impl_) co_return fail(Code::tcp);
  auto [ec, n] =
      co_await impl_->stream.async_read_some(asio::buffer(into.data(), into.size()), use_tuple);
  if (ec) co_return fail(detail::stream_error(ec));
  co_return n;
}

Task<Result<void>> TlsStream::write(std::span<const asio::const_buffer> buffers) {
  if (!impl_) co_return fail(Code::tcp);
  asio::const_buffer whole;
  if (buffers.size() == 1) {
    whole = buffers[0];
  } else {
    auto& joined = impl_->joined;
    joined.clear();
    for (const auto& b : buffers) {
      const auto* p = static_cast<const std::byte*>(b.data());
      joined.insert(joined.end(), p, p + b.size());
    }
    whole = asio::buffer(joined.data(), joined.size());
  }
  // One contiguous buffer per write_some: the TLS layer then fills records of 16 KiB. A
  // buffer sequence, or a composed write, hands it pieces of 8 KiB, so a 27 KiB picture
  // went out as four records and four sends instead of two.
  for (std::size_t done = 0; done < whole.size();) {
    auto [ec, n] = co_await impl_->stream.async_write_some(whole + done, use_tuple);
    if (ec) co_return fail(detail::stream_error(ec));
    done += n;
  }
  co_return Result<void>{};
}

Task<Result<void>> TlsStream::write(std::span<const std::byte> bytes) {
  const asio::const_buffer one[] = {asio::buffer(bytes.data(), bytes.size())};
  co_return co_await write(std::span<const asio::const_buffer>(one));
}

void TlsStream::close() noexcept {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->stream.lowest_layer().close(ignored);
}

namespace {

Task<Result<TlsStream>> open(const Net& net, std::string host) {
  auto context = detail::client_context();
  if (!context) co_return fail(context.error());
  auto stream = co_await detail::connect(**context, std::move(host), net.tls_port, &net.hosts);
  if (!stream) co_return fail(stream.error());
  co_return TlsStream(std::make_unique<TlsStream::Impl>(std::move(*context), std::move(*stream)));
}

}  // namespace

Task<Result<TlsStream>> tls(const Net& net, std::string url) {
  auto parsed = parse(url);
  if (!parsed) co_return fail(parsed.error());
  co_return co_await async::with_timeout(net.tls_limit, open(net, std::move(parsed->host)),
                                         Code::timeout);
}

}  // namespace velvane::platforms
