#include "os/shell/edge.hpp"

#include <string_view>

namespace velvane::os::edge {

namespace {

bool loopback_page(std::string_view address) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!address.starts_with(kPrefix)) return false;
  auto rest = address.substr(kPrefix.size());
  auto slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  for (char c : rest.substr(0, slash)) {
    if (c < '0' || c > '9') return false;
  }
  // One argument, read as one address: no space or quote could split it or add a switch.
  for (char c : address) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> arguments(const Launch& launch) {
  if (!loopback_page(launch.address) || launch.profile.empty()) return {};
  std::vector<std::string> args{
      "--user-data-dir=" + launch.profile.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-extensions",
      "--disable-features=msEdgeWelcomePage,msImplicitSignin,EdgeCollections,msHubApps,Translate",
  };
  if (launch.width > 0 && launch.height > 0) {
    args.push_back("--window-size=" + std::to_string(launch.width) + "," + std::to_string(launch.height));
  }
  args.push_back("--app=" + launch.address);
  return args;
}

std::vector<std::filesystem::path> install_candidates(const std::filesystem::path& program_files_x86,
                                                      const std::filesystem::path& program_files,
                                                      const std::filesystem::path& local_app_data) {
  std::vector<std::filesystem::path> out;
  for (const auto* base : {&program_files_x86, &program_files, &local_app_data}) {
    if (!base->empty()) out.push_back(*base / "Microsoft" / "Edge" / "Application" / "msedge.exe");
  }
  return out;
}

std::optional<InstanceNames> instance_names(std::string_view application_id) {
  // Windows allows MAX_PATH characters for an object's name; ours stay far below.
  if (application_id.empty() || application_id.size() > 128) return std::nullopt;
  for (char c : application_id) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '-' || c == '_';
    if (!plain) return std::nullopt;
  }
  std::string base = "Local\\" + std::string(application_id);
  return InstanceNames{base + ".instance", base + ".window"};
}

}  // namespace velvane::os::edge
