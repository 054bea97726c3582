#include "platforms/google.hpp"

namespace velvane::platforms {

GoogleToken::~GoogleToken() = default;

std::optional<std::string> GoogleToken::get() const {
  std::lock_guard lock(mutex_);
  if (!token_) return std::nullopt;
  return token_->text();
}

void GoogleToken::set(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = Secret(std::move(token));
}

}  // namespace velvane::platforms
