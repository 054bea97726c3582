#include "platforms/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <optional>
#include <vector>

namespace velvane::platforms {
namespace {

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// What a WHATWG parser does to the input before anything else: drop leading and trailing
// C0 controls and spaces, and remove every tab and newline.
std::string preprocess(std::string_view in) {
  while (!in.empty() && is_c0_or_space(in.front())) in.remove_prefix(1);
  while (!in.empty() && is_c0_or_space(in.back())) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (!is_tab_or_newline(c)) out.push_back(c);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = hex_value(in[i + 1]);
    int lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool all_of(std::string_view s, int radix) {
  for (char c : s) {
    int v = hex_value(c);
    if (v < 0 || v >= radix) return false;
  }
  return true;
}

// The WHATWG "ends in a number" check. A host for which it holds is either an IPv4
// address in one of its many spellings (decimal, octal, hexadecimal, one to four parts)
// or invalid; either way it is not a domain name.
bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && all_of(last, 10)) return true;
  return last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x' && all_of(last.substr(2), 16);
}

bool forbidden_in_domain(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The path of a URL with a host, as a WHATWG parser keeps it: "." and ".." segments
// resolved (also in their percent-encoded spellings).
std::string resolve_dots(std::string_view encoded) {
  std::vector<std::string_view> path;
  if (!encoded.empty()) {
    // The path of a URL with an authority is empty or starts with "/".
    encoded.remove_prefix(1);
    for (;;) {
      auto slash = encoded.find('/');
      bool last = slash == std::string_view::npos;
      auto segment = encoded.substr(0, slash);
      if (is_double_dot(segment)) {
        if (!path.empty()) path.pop_back();
        if (last) path.emplace_back();
      } else if (is_single_dot(segment)) {
        if (last) path.emplace_back();
      } else {
        path.push_back(segment);
      }
      if (last) break;
      encoded.remove_prefix(slash + 1);
    }
  }
  std::string out;
  for (auto segment : path) {
    out.push_back('/');
    out.append(segment);
  }
  return out;
}

bool is_443(std::string_view port) {
  if (port.empty() || !all_of(port, 10)) return false;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  return port == "443";
}

}  // namespace

Result<RtmpsUrl> parse(std::string_view text) {
  const std::string input = preprocess(text);
  auto parsed = boost::urls::parse_uri(input);
  if (!parsed) return fail(Code::url);
  const boost::urls::url_view& url = *parsed;

  if (!iequals(url.scheme(), "rtmps")) return fail(Code::url);
  // Without "//" there is no host at all ("rtmps:host/app" has an opaque path).
  if (!url.has_authority()) return fail(Code::url);
  if (!url.encoded_user().empty()) return fail(Code::url);
  if (url.has_password() && !url.encoded_password().empty()) return fail(Code::url);
  // An empty port is no port.
  if (url.has_port() && !url.port().empty() && !is_443(url.port())) return fail(Code::url);
  // "?" or "#" alone still make an (empty) query or fragment.
  if (url.has_query() || url.has_fragment()) return fail(Code::url);

  if (url.host_type() != boost::urls::host_type::name &&
      url.host_type() != boost::urls::host_type::ipv4) {
    return fail(Code::url);
  }
  auto host = percent_decode(url.encoded_host());
  if (!host || host->empty()) return fail(Code::url);
  for (char& c : *host) {
    if (static_cast<unsigned char>(c) >= 0x80 || forbidden_in_domain(c)) return fail(Code::url);
    c = lower(c);
  }
  if (ends_in_a_number(*host)) return fail(Code::url);

  RtmpsUrl out;
  out.host = std::move(*host);
  out.path = resolve_dots(url.encoded_path());
  std::string_view app = out.path;
  while (!app.empty() && app.front() == '/') app.remove_prefix(1);
  while (!app.empty() && app.back() == '/') app.remove_suffix(1);
  if (app.empty()) return fail(Code::url);
  out.app = std::string(app);
  return out;
}

}  // namespace velvane::platforms
