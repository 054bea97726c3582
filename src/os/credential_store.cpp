#include "os/credential_store.hpp"

#if defined(_WIN32)
// Windows back-end: a WinCredStore over CredReadW/CredWriteW/CredDeleteW (generic
// credentials, ERROR_NOT_FOUND => not_found).
#error "system_credential_store has no Windows back-end yet"
#else
#include "os/secret_service_store.hpp"
#endif

namespace velvane::os {

std::unique_ptr<CredentialStore> system_credential_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace velvane::os
