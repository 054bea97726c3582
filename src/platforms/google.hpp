#pragma once
/// `GOOGLE`: the access token of the last Google sign-in of this run, in memory only.

#include <mutex>
#include <optional>
#include <string>

#include "common/secret.hpp"

namespace velvane::platforms {

/// A lock-protected optional secret text. Writers replace it, readers copy it; the lock is
/// held only for that copy, never across an await. The text is wiped when replaced or
/// destroyed. Thread-safe.
class GoogleToken {
 public:
  GoogleToken() = default;
  GoogleToken(const GoogleToken&) = delete;
  GoogleToken& operator=(const GoogleToken&) = delete;
  ~GoogleToken();

  /// A copy of the token; nothing before the first Google sign-in.
  [[nodiscard]] std::optional<std::string> get() const;
  /// Replaces the token (the old one is wiped).
  void set(std::string token);

 private:
  mutable std::mutex mutex_;
  std::optional<Secret> token_;
};

}  // namespace velvane::platforms
