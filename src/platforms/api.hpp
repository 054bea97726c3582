#pragma once
/// HTTPS calls to the platform APIs (Google, YouTube, Facebook) and the small readers of
/// their JSON answers.

#include <chrono>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/asio.hpp"
#include "common/code.hpp"
#include "platforms/answer.hpp"

namespace velvane::platforms {

/// An HTTPS client: one TLS context (system trust store) and a total time limit per
/// request. Redirects are never followed (a 3xx is just a non-2xx answer). Cheap to
/// copy; copies share the context. Safe to use from several tasks at once.
class HttpClient {
 public:
  /// `Code::network` when the TLS context cannot be set up.
  [[nodiscard]] static Result<HttpClient> make(std::chrono::steady_clock::duration limit);

  /// The limit of one whole request: connect, send, and read the whole answer.
  [[nodiscard]] std::chrono::steady_clock::duration limit() const noexcept { return limit_; }

  struct Context;
  [[nodiscard]] const std::shared_ptr<const Context>& context() const noexcept { return context_; }

 private:
  std::shared_ptr<const Context> context_;
  std::chrono::steady_clock::duration limit_{};
};

/// The client for the Google and YouTube API calls: 12 seconds per request.
[[nodiscard]] Result<HttpClient> google_http();

/// The most body `api` reads; a longer answer is `Code::api`.
inline constexpr std::size_t kMaxBody = 4 * 1024 * 1024;

/// The longest header value `api` sends. Values this long are tokens taken from a
/// platform's answer (real ones are a few hundred bytes, Google's at most 2048); no
/// server would take a longer one.
inline constexpr std::size_t kMaxHeaderValue = 8 * 1024;

/// The most interim ("1xx") answers `api` skips before the final one.
inline constexpr int kMaxInterim = 16;

/// One prepared request. `url` is absolute https (`https://host[:port]/path?query`);
/// `headers` are added as given (Host, Content-Length and Connection are set here).
/// Header names and values must not hold CR, LF or NUL.
struct HttpRequest {
  HttpClient client;
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

/// Sends `request` (one connection, HTTP/1.1, `Connection: close`) and returns its JSON
/// body. Interim answers (1xx other than 101) before the final one are skipped, up to
/// `kMaxInterim`. `Code::network` for any transport failure: a URL or header that cannot
/// be sent, no connection, a TLS failure, a broken or malformed answer head, and the
/// client's time limit running out at any point, also while the body arrives. `Code::api`
/// for a header value over `kMaxHeaderValue` (nothing is sent), more interim answers than
/// `kMaxInterim`, a final HTTP status outside 2xx (the body is not read), a body that
/// cannot be read in full, is over `kMaxBody`, is not JSON or is nested deeper than
/// `kMaxDepth` (`parse_answer`). Bearer tokens and other header values are never logged.
[[nodiscard]] Task<Result<nlohmann::json>> api(HttpRequest request);

/// The member `name` of the object `value` when it is a non-empty string, else
/// `Code::no_stream` (missing, null, a number, empty, `value` not an object).
[[nodiscard]] Result<std::string> field(const nlohmann::json& value, std::string_view name);

/// The single element of the list `value[name]` of a platform API answer. `Code::choose`
/// when the platform has more pages (a non-null "nextPageToken", or a non-null
/// "paging"."next"), or when `value[name]` is missing, not an array, empty, or holds two
/// or more elements. Only the first page is ever looked at.
[[nodiscard]] Result<nlohmann::json> unique(const nlohmann::json& value, std::string_view name);

/// A GET of `url` on `client` carrying `token` as its bearer credential.
[[nodiscard]] HttpRequest bearer_get(const HttpClient& client, std::string url, std::string_view token);

}  // namespace velvane::platforms
