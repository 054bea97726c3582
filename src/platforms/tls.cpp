#include "platforms/tls.hpp"

#include "platforms/url.hpp"

namespace velvane::platforms {

Task<Result<net::TlsStream>> tls(const Net& net, std::string url) {
  auto parsed = parse(url);
  if (!parsed) co_return fail(parsed.error());
  co_return co_await net::open_tls(net::Dial{.port = net.tls_port, .limit = net.tls_limit, .hosts = &net.hosts},
                                   std::move(parsed->host));
}

}  // namespace velvane::platforms
