// The Windows trust store read into OpenSSL: a throw-away certificate authority is trusted
// exactly while it sits in the current user's ROOT store.
// wincrypt.h defines X509_NAME and others as macros; OpenSSL's headers take them back, but
// only when they come after it.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include "net/detail/system_roots.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velvane::net::detail {
namespace {

template <auto F>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;

Key new_key() { return Key(EVP_EC_gen("P-256")); }

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `name`, signed by `issuer_key` (itself when `issuer` is null).
Cert make_cert(const std::string& name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(::GetTickCount64() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509* signer = issuer ? issuer : cert.get();
  add_extension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  X509_sign(cert.get(), issuer_key, EVP_sha256());
  return cert;
}

std::vector<unsigned char> der_of(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  std::vector<unsigned char> out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

bool verifies(X509_STORE* store, X509* leaf) {
  std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store, leaf, nullptr);
  return X509_verify_cert(ctx.get()) == 1;
}

// Every certificate Windows lists in ROOT, as DER.
std::set<std::vector<unsigned char>> windows_roots() {
  std::set<std::vector<unsigned char>> out;
  HCERTSTORE root = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  EXPECT_NE(root, nullptr);
  const CERT_CONTEXT* c = nullptr;
  while ((c = ::CertEnumCertificatesInStore(root, c)) != nullptr) {
    out.emplace(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  }
  ::CertCloseStore(root, 0);
  return out;
}

// Wine lists the host's CA bundle as ROOT and keeps nothing added to it, so a root of our
// own cannot be planted there: the test checks that OpenSSL gets exactly what Windows
// lists, and that nothing else is trusted.
TEST(WindowsRoots, OpenSslTrustsWhatTheRootStoreListsAndNothingElse) {
  auto listed = windows_roots();
  ASSERT_FALSE(listed.empty()) << "no roots listed: nothing to compare";

  Store store(X509_STORE_new());
  EXPECT_EQ(add_windows_roots(store.get()), static_cast<int>(listed.size()));
  std::set<std::vector<unsigned char>> loaded;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) loaded.insert(der_of(cert));
  }
  EXPECT_EQ(loaded, listed);

  // A leaf of an authority Windows does not list is refused, and a listed root verifies.
  Key ca_key = new_key();
  Key leaf_key = new_key();
  Cert ca = make_cert("Velvane throw-away test authority", ca_key.get(), nullptr, ca_key.get(), true);
  Cert leaf = make_cert("destination.test", leaf_key.get(), ca.get(), ca_key.get(), false);
  EXPECT_FALSE(verifies(store.get(), leaf.get()));
  // (Some listed roots may have expired; the rest verify as their own anchor.)
  int verified = 0;
  for (const auto& der : listed) {
    const unsigned char* p = der.data();
    Cert root(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (root && verifies(store.get(), root.get())) ++verified;
  }
  EXPECT_GT(verified, static_cast<int>(listed.size()) / 2);
}

}  // namespace
}  // namespace velvane::net::detail
