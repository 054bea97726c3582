#pragma once
/// The Windows trust store for OpenSSL, which does not read it itself (Windows builds only).

#include <openssl/x509.h>

#include <cstddef>

namespace velvane::net::detail {

/// Adds every certificate of the system's "ROOT" store as the current user sees it (the
/// machine's roots and the user's own) to `store`. Returns how many were added, or -1 when
/// the store cannot be opened. Entries OpenSSL cannot parse are skipped.
[[nodiscard]] int add_windows_roots(X509_STORE* store);

}  // namespace velvane::net::detail
