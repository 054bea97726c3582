#include "main/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace velvane {

const Asset* find_asset(std::string_view path) {
  auto all = embedded_assets();
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == all.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t written = out.size();
  auto* dest = reinterpret_cast<std::uint8_t*>(out.data());
  if (BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &written, dest) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      written != asset.size) {
    return std::nullopt;
  }
  return out;
}

}  // namespace velvane
