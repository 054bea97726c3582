// The build's Google OAuth client identifier, alone in its file: it is the one value a
// packager sets (-DVELVANE_GOOGLE_CLIENT_ID=...), and a build with another one relinks
// only this.

#include "platforms/net.hpp"

#ifndef VELVANE_GOOGLE_CLIENT_ID
#define VELVANE_GOOGLE_CLIENT_ID ""
#endif

namespace velvane::platforms {

std::string_view built_in_google_client() noexcept { return VELVANE_GOOGLE_CLIENT_ID; }

}  // namespace velvane::platforms
