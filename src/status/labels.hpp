#pragma once
/// The Spanish state and issue labels a destination shows in the status map, and the
/// state they project.

#include <cstdint>
#include <string_view>

namespace velvane {

/// Where a destination's leg is; the snapshot shows it as its label (`labels::of`).
enum class PortState : std::uint8_t { paused, connecting, live, reconnecting };

}  // namespace velvane

namespace velvane::labels {

inline constexpr std::string_view paused = "En pausa";
inline constexpr std::string_view connecting = "Conectando";
inline constexpr std::string_view live = "En directo";
inline constexpr std::string_view reconnecting = "Reconectando";

[[nodiscard]] constexpr std::string_view of(PortState state) noexcept {
  switch (state) {
    case PortState::paused:
      return paused;
    case PortState::connecting:
      return connecting;
    case PortState::live:
      return live;
    case PortState::reconnecting:
      return reconnecting;
  }
  return paused;  // not reached: every state is named above
}

inline constexpr std::string_view rejected = "Destino rechazado";
inline constexpr std::string_view no_video = "Sin video de OBS";
inline constexpr std::string_view check_pipeline = "Revisa H.264, AAC y FFmpeg";
inline constexpr std::string_view check_server = "Comprueba servidor y clave";

}  // namespace velvane::labels
