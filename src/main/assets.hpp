#pragma once
/// The page's files, compiled into the executable in Brotli form at build time
/// (cmake/embed_assets.cmake) and decompressed each time one is served. Nothing of the
/// page is read from disk at run time.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velvane {

/// The policy every served file carries: the page loads only its own files and inline
/// styles, and connects only to itself and to HTTPS endpoints.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' https:; style-src 'self' 'unsafe-inline'";

/// The file a request for "/" gets.
inline constexpr std::string_view kEntryPage = "index.html";

struct Asset {
  std::string_view path;          // relative to the page's root, no leading "/": "app.js"
  std::string_view content_type;  // full header value: "text/javascript; charset=utf-8"
  std::size_t size;               // decompressed size in bytes
  std::span<const unsigned char> brotli;
};

/// Every embedded file, sorted by path (generated).
std::span<const Asset> embedded_assets();

/// The embedded file at `path` (exact, case-sensitive), or nullptr.
[[nodiscard]] const Asset* find_asset(std::string_view path);

/// The file's bytes. Empty optional only if the embedded data is damaged (the build
/// checks every file), which is then treated as a missing file.
[[nodiscard]] std::optional<std::string> decompress(const Asset& asset);

}  // namespace velvane
