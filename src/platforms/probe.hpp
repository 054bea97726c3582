#pragma once
/// The destination probes behind "Comprobar señal": for every destination, is its record
/// usable, does its RTMPS server complete TLS and the RTMP handshake, and on YouTube, does
/// the stream behind the key receive data and which broadcasts is it bound to. Nothing is
/// published and nothing is stored.

#include <cstdint>
#include <string>
#include <vector>

#include "common/async/asio.hpp"
#include "common/code.hpp"
#include "platforms/google.hpp"
#include "platforms/net.hpp"
#include "vault/vault.hpp"

namespace velvane::platforms {

struct ProbeContext {
  vault::Vault& vault;
  const Net& net;
  const GoogleToken& google;
};

/// One destination's text (never fails). The RTMPS check is `tls`, then the client side of
/// the RTMP handshake a destination leg speaks (`net::handshake`; C0+C1 out, S0+S1+S2 in,
/// C2 out, nothing after it) under `net.probe_handshake_limit`; any handshake error reads
/// "RTMP". YouTube's API calls have `google_http`'s limit.
[[nodiscard]] Task<std::string> probe(ProbeContext ctx, std::uint64_t index);

/// The eight texts, index 0 to 7, the probes all run at once on the caller's executor
/// (concurrent operations of one task, not threads). Never fails.
[[nodiscard]] Task<std::vector<std::string>> probe_all(ProbeContext ctx);

}  // namespace velvane::platforms
