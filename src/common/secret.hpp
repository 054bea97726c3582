#pragma once
/// Secret texts that leave nothing behind: a `Secret` overwrites its bytes when it is
/// replaced, moved from or dropped, and `wipe` does the same for a buffer in place.

#include <cstddef>
#include <span>
#include <string>
#include <utility>

namespace velvane {

/// Overwrites `bytes` with zeros in a way the compiler may not leave out.
void wipe(std::span<std::byte> bytes) noexcept;

/// Overwrites every byte `text` holds, its unused room included (where a short or
/// shortened text keeps old bytes), and empties it.
void wipe(std::string& text) noexcept;

/// A secret text (a token, a key, a code) owned by one place at a time. Not copyable, so
/// every copy of the text is one somebody wrote on purpose.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) noexcept : text_(std::move(text)) {}
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      wipe(text_);
      text_ = std::move(other.text_);
      wipe(other.text_);
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(text_); }

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }

 private:
  std::string text_;
};

}  // namespace velvane
