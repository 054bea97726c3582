#include "net/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "common/async/timeout.hpp"
#if defined(_WIN32)
#include "net/detail/system_roots.hpp"
#endif
#include "net/tls_context.hpp"

namespace velvane::net {

namespace {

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
  // OpenSSL's own paths, so SSL_CERT_FILE and SSL_CERT_DIR are honoured (the tests' CA).
  context->set_default_verify_paths(ec);
#if defined(_WIN32)
  // On Windows those name nothing; the system's roots live in its certificate store.
  if (detail::add_windows_roots(SSL_CTX_get_cert_store(context->native_handle())) < 0 && ec) return fail(Code::tls);
  ec = {};
#endif
  if (ec) return fail(Code::tls);
  context->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return fail(Code::tls);
  made = context;
  return context;
}

bool verify_as(SSL* ssl, const std::string& host) {
  bool set = true;
  if (is_ip_literal(host)) {
    set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    set = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return set;
}

// The stream drives OpenSSL itself over the socket instead of through Asio's SSL stream:
// OpenSSL writes its records straight into `out`, and a whole write (a picture is two
// records of 16 KiB) leaves in one send. Asio's stream copied every record once more,
// through a BIO pair, and sent the records one by one.
struct TlsStream::Impl {
  Impl(std::shared_ptr<asio::ssl::context> context, asio::ip::tcp::socket socket)
      : context(std::move(context)), socket(std::move(socket)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (ssl) SSL_free(ssl);  // and its BIO
  }

  [[nodiscard]] bool start(const std::string& host);
  [[nodiscard]] Task<Result<void>> handshake();
  // Sends what OpenSSL has written; the one writer of the socket at a time.
  [[nodiscard]] Task<Result<void>> send();
  // Reads more from the socket for OpenSSL; at its end, sets `received_end`.
  [[nodiscard]] Task<Result<void>> receive();

  // Declared first: the context must outlive the connection made from it.
  std::shared_ptr<asio::ssl::context> context;
  asio::ip::tcp::socket socket;
  SSL* ssl = nullptr;
  // Bytes received and not yet taken by OpenSSL: [taken, received).
  std::array<std::byte, 17 * 1024> input;
  std::size_t taken = 0;
  std::size_t received = 0;
  bool received_end = false;
  // Records OpenSSL wrote and nobody sends yet; what is on its way (reused buffers).
  std::vector<std::byte> out;
  std::vector<std::byte> sending;
  // A gather write made contiguous, reused from write to write (see `write`).
  std::vector<std::byte> joined;
};

namespace {

TlsStream::Impl* impl_of(BIO* bio) { return static_cast<TlsStream::Impl*>(BIO_get_data(bio)); }

int bio_write(BIO* bio, const char* data, int size) {
  auto& out = impl_of(bio)->out;
  const auto* p = reinterpret_cast<const std::byte*>(data);
  try {
    out.insert(out.end(), p, p + size);
  } catch (const std::bad_alloc&) {
    return -1;  // no exception through OpenSSL's frames; the write fails as TLS
  }
  return size;
}

int bio_read(BIO* bio, char* into, int size) {
  auto* impl = impl_of(bio);
  BIO_clear_retry_flags(bio);
  const std::size_t ready = impl->received - impl->taken;
  if (ready == 0) {
    if (impl->received_end) return 0;
    BIO_set_retry_read(bio);
    return -1;
  }
  const auto n = std::min(ready, static_cast<std::size_t>(size));
  std::memcpy(into, impl->input.data() + impl->taken, n);
  impl->taken += n;
  return static_cast<int>(n);
}

long bio_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(impl_of(bio)->received - impl_of(bio)->taken);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(impl_of(bio)->out.size());
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// One method for every connection, made at first use (thread-safe static); never freed.
BIO_METHOD* bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velvane-tls");
    if (m) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

}  // namespace

bool TlsStream::Impl::start(const std::string& host) {
  BIO_METHOD* method = bio_method();
  if (!method) return false;
  ssl = SSL_new(context->native_handle());
  if (!ssl) return false;
  BIO* bio = BIO_new(method);
  if (!bio) return false;
  BIO_set_data(bio, this);
  SSL_set_bio(ssl, bio, bio);
  // A destination asking to renegotiate gets a refusal; nothing then ever makes a write
  // wait for a read.
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
  SSL_set_connect_state(ssl);
  return verify_as(ssl, host);
}

Task<Result<void>> TlsStream::Impl::send() {
  while (!out.empty()) {
    std::swap(out, sending);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(sending), use_tuple);
    sending.clear();
    if (ec) co_return fail(ec == asio::error::eof ? Code::eof : Code::tcp);
  }
  co_return Result<void>{};
}

Task<Result<void>> TlsStream::Impl::receive() {
  // OpenSSL asks for more only once it took everything; kept bytes move to the front anyway.
  std::memmove(input.data(), input.data() + taken, received - taken);
  received -= taken;
  taken = 0;
  auto [ec, n] = co_await socket.async_read_some(
      asio::buffer(input.data() + received, input.size() - received), use_tuple);
  if (ec == asio::error::eof) {
    received_end = true;
  } else if (ec) {
    co_return fail(Code::tcp);
  }
  received += n;
  co_return Result<void>{};
}

Task<Result<void>> TlsStream::Impl::handshake() {
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl);
    const int error = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
    // Each flight goes out before waiting for the answer; the last one (Finished) too.
    if (!co_await send()) co_return fail(Code::tls);
    if (error == SSL_ERROR_NONE) co_return Result<void>{};
    if (error != SSL_ERROR_WANT_READ || received_end) co_return fail(Code::tls);
    if (!co_await receive()) co_return fail(Code::tls);
  }
}

TlsStream::TlsStream() noexcept = default;
TlsStream::TlsStream(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

Task<Result<std::size_t>> TlsStream::read_some(std::span<std::byte> into) {
  if (!impl_) co_return fail(Code::tcp);
  auto& impl = *impl_;
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    if (SSL_read_ex(impl.ssl, into.data(), into.size(), &n) == 1) co_return n;
    // What OpenSSL writes while reading (an alert, a refused renegotiation) stays in `out`
    // and leaves with the next write: the socket has one writer.
    switch (SSL_get_error(impl.ssl, 0)) {
      case SSL_ERROR_WANT_READ:
        if (impl.received_end) co_return fail(Code::eof);
        if (auto r = co_await impl.receive(); !r) co_return fail(r.error());
        break;
      case SSL_ERROR_ZERO_RETURN:  // close_notify
        co_return fail(Code::eof);
      default:
        // The end of the connection without close_notify is an end too.
        co_return fail(impl.received_end ? Code::eof : Code::tls);
    }
  }
}

Task<Result<void>> TlsStream::write(std::span<const asio::const_buffer> buffers) {
  if (!impl_) co_return fail(Code::tcp);
  auto& impl = *impl_;
  asio::const_buffer whole;
  if (buffers.size() == 1) {
    whole = buffers[0];
  } else {
    // One piece, so that the records are full ones of 16 KiB, not one per buffer.
    auto& joined = impl.joined;
    joined.clear();
    for (const auto& b : buffers) {
      const auto* p = static_cast<const std::byte*>(b.data());
      joined.insert(joined.end(), p, p + b.size());
    }
    whole = asio::buffer(joined.data(), joined.size());
  }
  if (whole.size() > 0) {
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(impl.ssl, whole.data(), whole.size(), &written) != 1 || written != whole.size()) {
      co_return fail(Code::tls);
    }
  }
  co_return co_await impl.send();
}

Task<Result<void>> TlsStream::write(std::span<const std::byte> bytes) {
  const asio::const_buffer one[] = {asio::buffer(bytes.data(), bytes.size())};
  co_return co_await write(std::span<const asio::const_buffer>(one));
}

void TlsStream::close() noexcept {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
}

namespace {

Task<Result<TlsStream>> open(Dial dial, std::string host) {
  auto context = client_context();
  if (!context) co_return fail(context.error());
  auto socket = co_await connect_tcp(host, dial.port, dial.hosts);
  if (!socket) co_return fail(socket.error());
  auto impl = std::make_unique<TlsStream::Impl>(std::move(*context), std::move(*socket));
  if (!impl->start(host)) co_return fail(Code::tls);
  if (auto r = co_await impl->handshake(); !r) co_return fail(r.error());
  co_return TlsStream(std::move(impl));
}

}  // namespace

Task<Result<TlsStream>> open_tls(Dial dial, std::string host) {
  co_return co_await async::with_timeout(dial.limit, open(dial, std::move(host)), Code::timeout);
}

}  // namespace velvane::net
