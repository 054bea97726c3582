#pragma once
/// The Spanish state and issue labels a destination shows in the status map.

#include <string_view>

namespace velvane::labels {

inline constexpr std::string_view paused = "En pausa";
inline constexpr std::string_view connecting = "Conectando";
inline constexpr std::string_view live = "En directo";
inline constexpr std::string_view reconnecting = "Reconectando";

inline constexpr std::string_view rejected = "Destino rechazado";
inline constexpr std::string_view no_video = "Sin video de OBS";
inline constexpr std::string_view check_pipeline = "Revisa H.264, AAC y FFmpeg";
inline constexpr std::string_view check_server = "Comprueba servidor y clave";

}  // namespace velvane::labels
