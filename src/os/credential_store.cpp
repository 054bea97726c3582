#include "os/credential_store.hpp"

#if defined(_WIN32)
#include "os/windows_credential_store.hpp"
#else
#include "os/secret_service_store.hpp"
#endif

namespace velvane::os {

std::unique_ptr<CredentialStore> system_credential_store() {
#if defined(_WIN32)
  return std::make_unique<WindowsCredentialStore>();
#else
  return std::make_unique<SecretServiceStore>();
#endif
}

}  // namespace velvane::os
