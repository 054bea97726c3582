// Test-only: puts a known local stream key into the vault of the system's credential store
// (the Secret Service on the current session bus; the Credential Manager on Windows),
// before velvane starts there and reuses it, so a black-box test's encoder can publish
// into the ingest. The key is read from standard input (never from
// the command line, which other processes can read) and is never printed.
//
//   printf %s "$key" | seed_vault
//
// Exit status 0 when saved; 2 when standard input is not 32 lower-case hexadecimal
// digits; 1 when the vault refuses.

#include <iostream>
#include <iterator>
#include <string>

#include "os/credential_store.hpp"
#include "vault/vault.hpp"

int main() {
  std::string key(std::istreambuf_iterator<char>(std::cin), {});
  if (key.size() != 32 || key.find_first_not_of("0123456789abcdef") != std::string::npos) {
    std::cerr << "seed_vault: standard input must be 32 lower-case hexadecimal digits\n";
    return 2;
  }
  auto store = velvane::os::system_credential_store();
  velvane::vault::Vault vault(*store);
  if (!vault.save("local", key)) {
    std::cerr << "seed_vault: the vault refused the key\n";
    return 1;
  }
  return 0;
}
