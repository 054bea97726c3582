#include "vault/vault.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/base64.hpp"
#include "common/secret.hpp"
#include "os/random.hpp"

namespace velvane::vault {
namespace {

constexpr std::string_view kMasterUser = "master";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kSealedOverhead = kNonceSize + kTagSize;

// One lock for every vault operation in the process, whichever instance runs it.
std::mutex& vault_lock() {
  static std::mutex lock;
  return lock;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t extra;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if ((p[k] & 0xc0) != 0x80) return false;
    }
    p += extra + 1;
  }
  return true;
}

// An unsigned decimal count, with an optional leading "+". Values past `kMaxChunks`
// all read as `kMaxChunks + 1`: callers cap at `kMaxChunks` anyway.
std::optional<std::size_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = std::min(n * 10 + static_cast<std::size_t>(c - '0'), kMaxChunks + 1);
  }
  return n;
}

std::string chunk_user(std::string_view name, std::string_view id, std::size_t k) {
  std::string user;
  user.reserve(name.size() + id.size() + 8);
  user.append(name).append("-").append(id).append("-").append(std::to_string(k));
  return user;
}

}  // namespace

// AES-256-GCM keyed with the master key; wipes its copy of the key when dropped.
class Vault::Cipher {
 public:
  explicit Cipher(std::span<const std::byte, kKeySize> key) {
    std::memcpy(key_.data(), key.data(), kKeySize);
  }
  Cipher(Cipher&& other) noexcept : key_(other.key_) { wipe(std::as_writable_bytes(std::span(other.key_))); }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  Cipher& operator=(Cipher&&) = delete;
  ~Cipher() { wipe(std::as_writable_bytes(std::span(key_))); }

  // nonce || ciphertext || tag; nothing when OpenSSL fails.
  std::optional<std::vector<std::byte>> seal(std::span<const std::byte, kNonceSize> nonce,
                                             std::string_view plain) const {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    std::vector<std::byte> sealed(kSealedOverhead + plain.size());
    std::copy(nonce.begin(), nonce.end(), sealed.begin());
    auto* out = reinterpret_cast<unsigned char*>(sealed.data() + kNonceSize);
    int len = 0, tail = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key(),
                           reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out, &len,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + len, &tail) != 1 ||
        static_cast<std::size_t>(len + tail) != plain.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + plain.size()) != 1) {
      return std::nullopt;
    }
    return sealed;
  }

  // The plain bytes of nonce || ciphertext || tag; nothing when the tag does not match.
  std::optional<std::string> open(std::span<const std::byte> sealed) const {
    if (sealed.size() < kSealedOverhead) return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    std::size_t plain_size = sealed.size() - kSealedOverhead;
    std::string plain(plain_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    // GCM wants a writable tag buffer.
    std::array<unsigned char, kTagSize> tag;
    std::copy_n(in + kNonceSize + plain_size, kTagSize, tag.begin());
    int len = 0, tail = 0;
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key(), in) == 1 &&
              EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceSize,
                                static_cast<int>(plain_size)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) == 1 &&
              static_cast<std::size_t>(len + tail) == plain_size;
    if (!ok) {
      wipe(plain);
      return std::nullopt;
    }
    return plain;
  }

 private:
  const unsigned char* key() const { return key_.data(); }

  std::array<unsigned char, kKeySize> key_{};
};

Vault::Vault(os::CredentialStore& store, std::string service)
    : store_(store), service_(std::move(service)) {}

Result<Vault::Cipher> Vault::cipher() {
  auto stored = store_.read(service_, kMasterUser);
  if (stored) {
    // A master key that does not decode to 32 bytes is never replaced: every entry
    // sealed under the real key would be lost for good.
    auto bytes = base64_decode(*stored);
    wipe(*stored);
    if (!bytes || bytes->size() != kKeySize) {
      if (bytes) wipe(std::span<std::byte>(*bytes));
      return fail(Code::vault);
    }
    Cipher made(std::span<const std::byte, kKeySize>(bytes->data(), kKeySize));
    wipe(std::span<std::byte>(*bytes));
    return made;
  }
  if (stored.error() != os::StoreError::not_found) return fail(Code::vault);

  std::array<std::byte, kKeySize> key;
  if (!os::random_bytes(key)) return fail(Code::vault);
  std::string encoded = base64_encode(key);
  bool written = store_.write(service_, kMasterUser, encoded).has_value();
  wipe(encoded);
  if (!written) {
    wipe(std::span<std::byte>(key));
    return fail(Code::vault);
  }
  Cipher made(key);
  wipe(std::span<std::byte>(key));
  return made;
}

Result<void> Vault::save(std::string_view name, std::string_view value) {
  std::lock_guard lock(vault_lock());

  // What get would refuse must not be reported as saved.
  if (!valid_utf8(value)) return fail(Code::vault);
  if (value.size() > (kMaxChunks * kChunkSize) / 4 * 3 - kSealedOverhead) {
    return fail(Code::vault);
  }

  std::array<std::byte, kNonceSize> nonce;
  if (!os::random_bytes(nonce)) return fail(Code::vault);
  auto keyed = cipher();
  if (!keyed) return fail(keyed.error());
  auto sealed = keyed->seal(nonce, value);
  if (!sealed) return fail(Code::vault);
  const std::string stored = base64_encode(*sealed);

  auto id = os::random_u64();
  if (!id) return fail(Code::vault);
  const std::string id_text = std::to_string(*id);

  // Without the old header the old chunks just stay behind; the save itself is fine.
  auto old_header = store_.read(service_, name);

  // Chunks first, header last: until the header switches, readers see the old value.
  const std::size_t count = (stored.size() + kChunkSize - 1) / kChunkSize;
  for (std::size_t k = 0; k < count; ++k) {
    auto chunk = std::string_view(stored).substr(k * kChunkSize, kChunkSize);
    if (!store_.write(service_, chunk_user(name, id_text, k), chunk)) return fail(Code::vault);
  }
  if (!store_.write(service_, name, id_text + ":" + std::to_string(count))) {
    return fail(Code::vault);
  }

  if (old_header) {
    auto colon = old_header->find(':');
    if (colon != std::string::npos) {
      std::string_view old_id = std::string_view(*old_header).substr(0, colon);
      auto old_count = parse_count(std::string_view(*old_header).substr(colon + 1));
      // Equal ids (a 64-bit coincidence) would name the chunks just written.
      if (old_count && *old_count > 0 && old_id != id_text) {
        for (std::size_t k = 0; k < std::min(*old_count, kMaxChunks); ++k) {
          (void)store_.remove(service_, chunk_user(name, old_id, k));
        }
      }
    }
  }
  return {};
}

Result<std::string> Vault::get(std::string_view name) {
  std::lock_guard lock(vault_lock());

  auto header = store_.read(service_, name);
  if (!header) {
    return fail(header.error() == os::StoreError::not_found ? Code::empty : Code::vault);
  }
  auto colon = header->find(':');
  if (colon == std::string::npos) return fail(Code::vault);
  std::string_view id = std::string_view(*header).substr(0, colon);
  auto count = parse_count(std::string_view(*header).substr(colon + 1));
  if (!count) return fail(Code::vault);

  std::string joined;
  for (std::size_t k = 0; k < std::min(*count, kMaxChunks); ++k) {
    auto chunk = store_.read(service_, chunk_user(name, id, k));
    if (!chunk) return fail(Code::vault);
    joined += *chunk;
  }

  // Damaged or missing data is refused before the master key is touched (or made).
  auto sealed = base64_decode(joined);
  if (!sealed || sealed->size() < kSealedOverhead) return fail(Code::vault);

  auto keyed = cipher();
  if (!keyed) return fail(keyed.error());
  auto plain = keyed->open(*sealed);
  if (!plain) return fail(Code::vault);
  if (!valid_utf8(*plain)) {
    wipe(*plain);
    return fail(Code::vault);
  }
  return std::move(*plain);
}

namespace {

// The store call runs on the vault's thread and its answer comes back through a channel
// that the awaiting coroutine can stop waiting on. The caller's cancellation never reaches
// the vault's thread: `co_spawn` across executors forwards it there as a pointer into the
// caller's frame, which may be gone by the time the vault's thread gets to it. The channel
// belongs to the vault's own executor: the vault's thread may drop the last reference to it
// after the caller's context has ended, and a channel's destructor touches its executor.
template <class T>
using Answer = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<T>)>;

template <class T>
std::shared_ptr<Answer<T>> answer_to(const asio::any_io_executor& executor) {
  return std::make_shared<Answer<T>>(executor, 1);
}

// Plain functions, not coroutines: the calls' closures are made and moved outside any
// coroutine frame.
void post_get(asio::thread_pool& pool, Vault& vault, std::shared_ptr<Answer<std::string>> answer,
              std::string name) {
  asio::post(pool, [&vault, answer = std::move(answer), name = std::move(name)] {
    answer->try_send(boost::system::error_code{}, vault.get(name));
  });
}

void post_save(asio::thread_pool& pool, Vault& vault, std::shared_ptr<Answer<void>> answer,
               std::string name, std::string value) {
  asio::post(pool, [&vault, answer = std::move(answer), name = std::move(name),
                    value = std::move(value)]() mutable {
    auto saved = vault.save(name, value);
    wipe(value);
    answer->try_send(boost::system::error_code{}, saved);
  });
}

template <class T>
Task<Result<T>> receive(std::shared_ptr<Answer<T>> answer) {
  auto [ec, result] = co_await answer->async_receive(use_tuple);
  // Abandoned by its caller: the call itself still runs to its end on the vault's thread.
  if (ec) co_return fail(Code::vault);
  co_return std::move(result);
}

Task<os::StoreAccess> open_on(os::CredentialStore& store, std::chrono::milliseconds limit) {
  std::lock_guard lock(vault_lock());
  co_return store.open(limit);
}

}  // namespace

Task<os::StoreAccess> Vault::async_open(std::chrono::milliseconds limit) {
  co_return co_await asio::co_spawn(executor_, open_on(store_, limit), asio::use_awaitable);
}

Task<Result<std::string>> Vault::async_get(std::string name) {
  auto answer = answer_to<std::string>(executor_.get_executor());
  post_get(executor_, *this, answer, std::move(name));
  co_return co_await receive<std::string>(std::move(answer));
}

Task<Result<void>> Vault::async_save(std::string name, std::string value) {
  auto answer = answer_to<void>(executor_.get_executor());
  post_save(executor_, *this, answer, std::move(name), std::move(value));
  co_return co_await receive<void>(std::move(answer));
}

}  // namespace velvane::vault
