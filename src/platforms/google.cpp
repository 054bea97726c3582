#include "platforms/google.hpp"

#include <openssl/crypto.h>

namespace velvane::platforms {

void wipe(std::string& text) noexcept {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

GoogleToken::~GoogleToken() {
  if (token_) wipe(*token_);
}

std::optional<std::string> GoogleToken::get() const {
  std::lock_guard lock(mutex_);
  return token_;
}

void GoogleToken::set(std::string token) {
  std::lock_guard lock(mutex_);
  if (token_) wipe(*token_);
  token_ = std::move(token);
}

}  // namespace velvane::platforms
