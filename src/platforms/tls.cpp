#include "platforms/tls.hpp"

namespace velvane::platforms {

Task<Result<Connected>> tls(const net::Transport& transport, std::string url) {
  auto parsed = parse(url);
  if (!parsed) co_return fail(parsed.error());
  auto stream = co_await net::open_tls(transport.dial(), parsed->host);
  if (!stream) co_return fail(stream.error());
  co_return Connected{std::move(*parsed), std::move(*stream)};
}

}  // namespace velvane::platforms
