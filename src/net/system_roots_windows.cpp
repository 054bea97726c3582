#include "net/detail/system_roots.hpp"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/err.h>

namespace velvane::net::detail {

int add_windows_roots(X509_STORE* store) {
  // The current user's view holds the machine's roots as well as the user's own.
  HCERTSTORE system = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"ROOT");
  if (system == nullptr) return -1;
  int added = 0;
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(system, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;
    // A root listed twice (the user's and the machine's) is one entry for OpenSSL.
    if (X509_STORE_add_cert(store, x509) == 1) ++added;
    X509_free(x509);
  }
  ERR_clear_error();
  ::CertCloseStore(system, 0);
  return added;
}

}  // namespace velvane::net::detail
