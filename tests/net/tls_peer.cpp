#include "tls_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace velvane::testing {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Pkey new_key() {
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
              long serial) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  (void)issuer_key;
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "sign"); }

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string san(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "DNS:" : ",DNS:") + n;
  return out;
}

}  // namespace

struct TestCa::Keys {
  Pkey key;
  Cert cert;
  long serial = 1;
};

TestCa::TestCa() : keys_(std::make_shared<Keys>()) {
  keys_->key = new_key();
  keys_->cert = new_cert(keys_->key.get(), "Velvane Test CA", nullptr, nullptr, keys_->serial++);
  add_ext(keys_->cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(keys_->cert.get(), keys_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(keys_->cert.get(), keys_->cert.get(), NID_subject_key_identifier, "hash");
  sign(keys_->cert.get(), keys_->key.get());

  dir_ = std::filesystem::temp_directory_path() / ("velvane-test-ca-" + std::to_string(::getpid()));
  const auto& dir = dir_;
  std::filesystem::create_directories(dir / "none");
  auto file = dir / "ca.pem";
  std::ofstream(file) << pem(keys_->cert.get());
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  ::setenv("SSL_CERT_DIR", (dir / "none").c_str(), 1);
}

TestCa::~TestCa() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

TestCa& TestCa::get() {
  static TestCa ca;
  return ca;
}

Identity TestCa::leaf(const std::vector<std::string>& names) {
  std::lock_guard lock(mutex_);
  auto key = new_key();
  auto cert = new_cert(key.get(), names.at(0), keys_->cert.get(), keys_->key.get(), ++keys_->serial);
  add_ext(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  add_ext(cert.get(), keys_->cert.get(), NID_subject_alt_name, san(names));
  sign(cert.get(), keys_->key.get());
  return {pem(cert.get()), pem(key.get())};
}

Identity TestCa::self_signed(const std::string& name) {
  auto key = new_key();
  auto cert = new_cert(key.get(), name, nullptr, nullptr, 1);
  add_ext(cert.get(), cert.get(), NID_subject_alt_name, san({name}));
  sign(cert.get(), key.get());
  return {pem(cert.get()), pem(key.get())};
}

TlsServer::TlsServer() {
  // Writing to a client that has gone must fail, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  check(::pipe(stop_) == 0, "pipe");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  check(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listener_, 64) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

TlsServer::TlsServer(const Identity& identity, Handler handler) : TlsServer() {
  handler_ = std::move(handler);
  ctx_ = SSL_CTX_new(TLS_server_method());
  BIO* cert = BIO_new_mem_buf(identity.cert.data(), static_cast<int>(identity.cert.size()));
  BIO* key = BIO_new_mem_buf(identity.key.data(), static_cast<int>(identity.key.size()));
  X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
  check(x && k && SSL_CTX_use_certificate(ctx_, x) == 1 && SSL_CTX_use_PrivateKey(ctx_, k) == 1,
        "server identity");
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cert);
  BIO_free(key);
  // Recorded while the ClientHello is read, so before the client can finish its handshake.
  SSL_CTX_set_tlsext_servername_arg(ctx_, this);
  SSL_CTX_set_tlsext_servername_callback(ctx_, +[](SSL* ssl, int*, void* arg) -> int {
    auto* self = static_cast<TlsServer*>(arg);
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
      std::lock_guard lock(self->mutex_);
      self->names_.emplace_back(name);
    }
    return SSL_TLSEXT_ERR_OK;
  });
  thread_ = std::thread([this] { run(); });
}

std::unique_ptr<TlsServer> TlsServer::silent() {
  std::unique_ptr<TlsServer> server(new TlsServer());
  server->speak_ = false;
  server->thread_ = std::thread([s = server.get()] { s->run(); });
  return server;
}

TlsServer::~TlsServer() {
  char one = 1;
  (void)!::write(stop_[1], &one, 1);
  if (thread_.joinable()) thread_.join();
  for (auto& t : sessions_) t.join();
  ::close(listener_);
  ::close(stop_[0]);
  ::close(stop_[1]);
  if (ctx_) SSL_CTX_free(ctx_);
}

std::vector<std::string> TlsServer::server_names() const {
  std::lock_guard lock(mutex_);
  return names_;
}

bool TlsServer::wait_readable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return false;
    if (fds[0].revents) return true;
  }
}

void TlsServer::run() {
  for (;;) {
    if (!wait_readable(listener_)) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that stops mid-handshake must not keep a blocking SSL_accept forever.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    accepted_.fetch_add(1);
    std::lock_guard lock(mutex_);
    sessions_.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsServer::serve(int fd) {
  if (!speak_) {
    // Hold the connection without a word until the test ends.
    while (wait_readable(fd)) {
      char buf[256];
      if (::read(fd, buf, sizeof buf) <= 0) break;
    }
    ::close(fd);
    return;
  }
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    Session session{ssl, fd, [this, fd] { return wait_readable(fd); }};
    handler_(session);
    if (session.clean) SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

void TlsServer::hold(Session& s) {
  char buf[4096];
  for (;;) {
    if (SSL_pending(s.ssl) == 0 && !s.wait()) return;
    if (SSL_read(s.ssl, buf, sizeof buf) <= 0) return;
  }
}

void TlsServer::echo(Session& s) {
  char buf[4096];
  for (;;) {
    if (SSL_pending(s.ssl) == 0 && !s.wait()) return;
    int n = SSL_read(s.ssl, buf, sizeof buf);
    if (n <= 0) return;
    if (!write_all(s, std::string_view(buf, static_cast<std::size_t>(n)))) return;
  }
}

bool write_all(Session& s, std::string_view bytes) {
  while (!bytes.empty()) {
    int n = SSL_write(s.ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_http_request(Session& s) {
  std::string in;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  std::size_t need = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        auto at = in.find("\r\nContent-Length: ");
        if (at == std::string::npos) at = in.find("\r\ncontent-length: ");
        need = at != std::string::npos && at < head_end ? std::stoul(in.substr(at + 18)) : 0;
      }
    }
    if (head_end != std::string::npos && in.size() >= head_end + 4 + need) return in;
    if (SSL_pending(s.ssl) == 0 && !s.wait()) return {};
    int n = SSL_read(s.ssl, buf, sizeof buf);
    if (n <= 0) return {};
    in.append(buf, static_cast<std::size_t>(n));
  }
}

ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

}  // namespace velvane::testing
