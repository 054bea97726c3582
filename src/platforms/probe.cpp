#include "platforms/probe.hpp"

#include <nlohmann/json.hpp>

#include "common/async/parallel.hpp"
#include "common/async/timeout.hpp"
#include "platforms/api.hpp"
#include "platforms/catalogue.hpp"
#include "platforms/discovery.hpp"
#include "platforms/form.hpp"
#include "platforms/tls.hpp"
#include "net/rtmp_io.hpp"

namespace velvane::platforms {

namespace {

using nlohmann::json;

constexpr std::string_view kNotConfigured = "Falta configurar el destino";
constexpr std::string_view kUnreadable = "No se pudo leer la configuración";
constexpr std::string_view kNoKey = "Falta la clave";
constexpr std::string_view kFailed = "Conexión fallida · ";
constexpr std::string_view kConnected = "RTMPS conectado · Recepción pendiente de confirmar en la plataforma";
constexpr std::string_view kNoGoogle = "RTMPS conectado · Revisa la recepción en Studio o conecta Google.";
constexpr std::string_view kNetwork = "Error de red";
constexpr std::string_view kReconnect =
    "RTMPS conectado · Vuelve a conectar Google para consultar la recepción.";
constexpr std::string_view kKeyNotFound =
    "La clave no figura en las primeras 50 señales de la cuenta. Revisa la cuenta y el evento.";
constexpr std::string_view kReceiving = "YouTube recibe datos";
constexpr std::string_view kNoData = "YouTube sin datos";
constexpr std::string_view kNoEvent = " · Sin evento asociado en la lista. Comprueba la clave.";


// TLS, then the RTMP handshake under its own limit; the connection is dropped after.
Task<Result<void>> rtmps_check(const ProbeContext& ctx, const std::string& url) {
  auto server = co_await tls(ctx.net, url);
  if (!server) co_return fail(server.error());
  auto shaken = co_await async::with_timeout(ctx.net.probe_handshake_limit,
                                             net::handshake(server->stream, rtmp::Role::client));
  if (!shaken) co_return fail(shaken.error() == Code::timeout ? Code::timeout : Code::rtmp);
  co_return Result<void>{};
}

Task<std::string> youtube(const ProbeContext& ctx, const std::string& key) {
  auto token = ctx.google.get();
  if (!token) co_return std::string(kNoGoogle);
  auto client = google_http();
  if (!client) co_return std::string(kNetwork);
  auto answer = co_await api(bearer_get(
      *client, ctx.net.endpoints.youtube + "/youtube/v3/liveStreams?part=status,cdn&mine=true&maxResults=50", *token));
  if (!answer) co_return std::string(kReconnect);

  const json* found = nullptr;
  if (const auto& items = member_at(*answer, {"items"}); items.is_array()) {
    for (const auto& stream : items) {
      const auto& name = member_at(stream, {"cdn", "ingestionInfo", "streamName"});
      // The key as stored, byte for byte: a trimmed copy could match another stream.
      if (name.is_string() && name.get_ref<const std::string&>() == key) {
        found = &stream;
        break;
      }
    }
  }
  if (!found) co_return std::string(kKeyNotFound);
  const bool active = member_at(*found, {"status", "streamStatus"}) == json("active");
  std::string text(active ? kReceiving : kNoData);

  auto events = co_await yt_events(ctx.net, std::move(*token));
  if (!events) co_return text;
  const auto& stream_id = member_at(*found, {"id"});
  std::string labels;
  for (const auto& event : *events) {
    if (member_at(event, {"id"}) != stream_id) continue;
    const auto& title = member_at(event, {"title"});
    if (!labels.empty()) labels += ", ";
    labels += title.is_string() ? title.get<std::string>() : std::string("Evento");
    labels += member_at(event, {"state"}) == json("active") ? " (en vivo)" : " (programado)";
  }
  if (labels.empty()) co_return text + std::string(kNoEvent);
  co_return text + " · " + labels;
}

}  // namespace

Task<std::string> probe(ProbeContext ctx, std::uint64_t index) {
  auto record = co_await fetch(ctx.vault, index);
  if (!record) {
    co_return std::string(record.error() == Code::empty ? kNotConfigured : kUnreadable);
  }
  if (trim_white_space(record->key).empty()) co_return std::string(kNoKey);
  if (auto checked = co_await rtmps_check(ctx, record->url); !checked) {
    co_return std::string(kFailed) + std::string(word(checked.error()));
  }
  if (index != 0) co_return std::string(kConnected);
  co_return co_await youtube(ctx, record->key);
}

Task<std::vector<std::string>> probe_all(ProbeContext ctx) {
  std::vector<Task<Result<std::string>>> ops;
  ops.reserve(kPlatforms.size());
  for (std::uint64_t i = 0; i < kPlatforms.size(); ++i) {
    ops.push_back([](ProbeContext c, std::uint64_t index) -> Task<Result<std::string>> {
      co_return co_await probe(std::move(c), index);
    }(ctx, i));
  }
  auto probed = co_await async::run_all(std::move(ops));
  std::vector<std::string> out;
  out.reserve(probed.results.size());
  for (auto& text : probed.results) {
    // A probe that ended abnormally reads as failed, with the fault's word.
    out.push_back(text ? std::move(*text) : std::string(kFailed) + std::string(word(text.error())));
  }
  co_return out;
}

}  // namespace velvane::platforms
