// The built program as a packager would build it with a Google client identifier of its
// own: this definition replaces the (empty) one of the default build at link time.

#include "platforms/net.hpp"

namespace velvane::platforms {

std::string_view built_in_google_client() noexcept { return "velvane-e2e-test-client"; }

}  // namespace velvane::platforms
