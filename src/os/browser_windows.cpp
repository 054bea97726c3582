#include "os/browser.hpp"

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <string_view>
#include <system_error>
#include <thread>

#include "os/windows_text.hpp"

namespace velvane::os {
namespace {

// The shell opens files and runs programs as readily as it opens web pages: only an
// absolute http(s) address, with nothing a URL never holds unencoded, is handed over.
bool is_web_address(std::string_view url) {
  auto has_scheme = [&](std::string_view scheme) {
    return url.size() > scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  };
  if (!has_scheme("https://") && !has_scheme("http://")) return false;
  return std::none_of(url.begin(), url.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '"';
  });
}

}  // namespace

Result<void> open_url(const std::string& url) {
  if (!is_web_address(url)) return fail(Code::browser);
  auto wide = widen_utf8(url);
  if (!wide) return fail(Code::browser);

  // The shell wants COM set up (single-threaded apartment) on the calling thread; a
  // thread of our own keeps that away from the caller's, whatever the caller runs.
  bool started = false;
  try {
    std::thread([&] {
      const HRESULT com =
          ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
      SHELLEXECUTEINFOW info{};
      info.cbSize = sizeof info;
      // No error dialog (nobody would answer it), and back only once the handler runs.
      info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
      info.lpVerb = L"open";
      info.lpFile = wide->c_str();
      info.nShow = SW_SHOWNORMAL;
      started = ::ShellExecuteExW(&info) != FALSE && reinterpret_cast<INT_PTR>(info.hInstApp) > 32;
      if (SUCCEEDED(com)) ::CoUninitialize();
    }).join();
  } catch (const std::system_error&) {
    return fail(Code::browser);
  }
  if (!started) return fail(Code::browser);
  return {};
}

}  // namespace velvane::os
