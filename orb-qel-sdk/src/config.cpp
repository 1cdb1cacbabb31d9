#include "orb_qel_sdk/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include "orb_qel_sdk/request.hpp"
#include "orb_qel_sdk/url_encoding.hpp"

namespace orb_qel_sdk::config {
namespace {

using Map = std::map<std::string, std::string, std::less<>>;

// The service's hosts per region. These defaults are placeholders of the
// service's form; deployments name their endpoint explicitly.
struct RegionHosts {
  std::string_view region;
  std::string_view endpoint;
  std::string_view control_endpoint;
  std::string_view s3_public;
  std::string_view s3_internal;
};

constexpr std::array<RegionHosts, 7> kRegionHosts{{
    {"cn-beijing", "https://qel-cn-beijing.orbinel.com",
     "https://qel-control-cn-beijing.orbinel.com", "qel-s3-cn-beijing.orbinel.com",
     "qel-s3-cn-beijing.ivolces.orbinel.com"},
    {"cn-shanghai", "https://qel-cn-shanghai.orbinel.com",
     "https://qel-control-cn-shanghai.orbinel.com", "qel-s3-cn-shanghai.orbinel.com",
     "qel-s3-cn-shanghai.ivolces.orbinel.com"},
    {"cn-guangzhou", "https://qel-cn-guangzhou.orbinel.com",
     "https://qel-control-cn-guangzhou.orbinel.com", "qel-s3-cn-guangzhou.orbinel.com",
     "qel-s3-cn-guangzhou.ivolces.orbinel.com"},
    {"cn-hongkong", "https://qel-cn-hongkong.orbinel.com",
     "https://qel-control-cn-hongkong.orbinel.com", "qel-s3-cn-hongkong.orbinel.com",
     "qel-s3-cn-hongkong.ivolces.orbinel.com"},
    {"ap-southeast-1", "https://qel-ap-southeast-1.orbinel.com",
     "https://qel-control-ap-southeast-1.orbinel.com", "qel-s3-ap-southeast-1.orbinel.com",
     "qel-s3-ap-southeast-1.ivolces.orbinel.com"},
    {"ap-southeast-3", "https://qel-ap-southeast-3.orbinel.com",
     "https://qel-control-ap-southeast-3.orbinel.com", "qel-s3-ap-southeast-3.orbinel.com",
     "qel-s3-ap-southeast-3.ivolces.orbinel.com"},
    // S3-compatible hosts only: no default endpoint for this region.
    {"cn-beijing2", "", "", "qel-s3-cn-beijing2.orbinel.com",
     "qel-s3-cn-beijing2.ivolces.orbinel.com"},
}};

constexpr std::string_view kSdkVersionPrefix = "orb-qel-sdk/2.9.19";

using internal::ascii_lower;

QelError url_error(std::string_view why) {
  return QelError::client_error_with_cause("parse domain error",
                                           GenericError::url_parse_error(std::string(why)));
}

bool is_forbidden_host_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// WHATWG IPv4 number: decimal, 0x hex or leading-0 octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
    if (s.empty()) return 0;
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, QelError> parse_ipv4(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<std::uint64_t> parts;
  while (true) {
    auto dot = host.find('.');
    auto part = host.substr(0, dot);
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(url_error("invalid IPv4 address"));
    parts.push_back(*n);
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  if (parts.size() > 4) return std::unexpected(url_error("invalid IPv4 address"));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] > 255) return std::unexpected(url_error("invalid IPv4 address"));
  if (parts.back() >= (std::uint64_t{1} << (8 * (5 - parts.size()))))
    return std::unexpected(url_error("invalid IPv4 address"));
  std::uint64_t addr = parts.back();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) addr += parts[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (addr >> 24) & 255, (addr >> 16) & 255, (addr >> 8) & 255,
                     addr & 255);
}

// An IPv6 literal between brackets, serialised in its compressed form.
std::expected<std::string, QelError> parse_ipv6(std::string_view text) {
  std::array<std::uint16_t, 8> pieces{};
  int piece = 0;
  int compress = -1;
  std::size_t i = 0;
  auto bad = [] { return std::unexpected(url_error("invalid IPv6 address")); };
  if (text.starts_with(':')) {
    if (!text.starts_with("::")) return bad();
    i = 2;
    compress = piece = 0;
  }
  while (i < text.size()) {
    if (piece == 8) return bad();
    if (text[i] == ':') {
      if (compress != -1) return bad();
      ++i;
      compress = piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t len = 0;
    while (len < 4 && i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) {
      const char h = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
      value = value * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : h - 'a' + 10);
      ++i;
      ++len;
    }
    if (i < text.size() && text[i] == '.') {
      // Embedded IPv4 in the last two pieces.
      if (len == 0 || piece > 6) return bad();
      i -= len;
      auto v4 = parse_ipv4(text.substr(i));
      if (!v4 || std::count(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(), '.') != 3)
        return bad();
      unsigned a, b, c, d;
      if (std::sscanf(v4->c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return bad();
      pieces[piece++] = static_cast<std::uint16_t>(a << 8 | b);
      pieces[piece++] = static_cast<std::uint16_t>(c << 8 | d);
      i = text.size();
      break;
    }
    if (len == 0) return bad();
    if (i < text.size()) {
      if (text[i] != ':') return bad();
      ++i;
      if (i == text.size()) return bad();
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  // Compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int s = 0; s < 8;) {
    if (pieces[s] != 0) {
      ++s;
      continue;
    }
    int e = s;
    while (e < 8 && pieces[e] == 0) ++e;
    if (e - s > best_len) {
      best = s;
      best_len = e - s;
    }
    s = e;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int p = 0; p < 8; ++p) {
    if (ignore0 && pieces[p] == 0) continue;
    ignore0 = false;
    if (p == best) {
      out += p == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[p]);
    if (p != 7) out += ':';
  }
  out += ']';
  return out;
}

}  // namespace

const Map& region_endpoints() {
  static const Map m = [] {
    Map out;
    for (auto& r : kRegionHosts)
      if (!r.endpoint.empty()) out.emplace(r.region, r.endpoint);
    return out;
  }();
  return m;
}

const Map& region_control_endpoints() {
  static const Map m = [] {
    Map out;
    for (auto& r : kRegionHosts)
      if (!r.control_endpoint.empty()) out.emplace(r.region, r.control_endpoint);
    return out;
  }();
  return m;
}

bool is_qel_s3_endpoint(std::string_view domain) {
  static const std::set<std::string, std::less<>> hosts = [] {
    std::set<std::string, std::less<>> out;
    for (auto& r : kRegionHosts) {
      out.emplace(r.s3_public);
      out.emplace(r.s3_internal);
    }
    return out;
  }();
  return hosts.contains(domain);
}

std::expected<std::tuple<std::string, std::string, std::optional<std::uint16_t>>, QelError>
ConfigHolder::parse_domain(std::string_view text) {
  // Scheme.
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::unexpected(url_error("relative URL without a base"));
  for (char c : text.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::unexpected(url_error("relative URL without a base"));
  const std::string scheme = ascii_lower(text.substr(0, colon));
  const bool special = scheme == "http" || scheme == "https";
  std::string_view rest = text.substr(colon + 1);
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return std::unexpected(QelError::client_error("no host error"));
  }
  // Authority ends at the path, query or fragment.
  auto end = rest.find_first_of(special ? "/?#\\" : "/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host_text = authority;
  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(url_error("invalid IPv6 address"));
    host_text = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(url_error("invalid port number"));
      port_text = after.substr(1);
      has_port = true;
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host_text = authority.substr(0, c);
    port_text = authority.substr(c + 1);
    has_port = true;
  }

  std::optional<std::uint16_t> port;
  if (has_port && !port_text.empty()) {
    std::uint32_t v = 0;
    for (char ch : port_text) {
      if (ch < '0' || ch > '9') return std::unexpected(url_error("invalid port number"));
      v = v * 10 + static_cast<std::uint32_t>(ch - '0');
      if (v > 65535) return std::unexpected(url_error("invalid port number"));
    }
    port = static_cast<std::uint16_t>(v);
  }
  if (port && ((scheme == "http" && *port == 80) || (scheme == "https" && *port == 443)))
    port.reset();

  std::string host;
  if (host_text.empty()) {
    if (special) return std::unexpected(url_error("empty host"));
    return std::unexpected(QelError::client_error("no host error"));
  }
  if (host_text.starts_with('[')) {
    if (!host_text.ends_with(']')) return std::unexpected(url_error("invalid IPv6 address"));
    auto v6 = parse_ipv6(host_text.substr(1, host_text.size() - 2));
    if (!v6) return std::unexpected(v6.error());
    host = *v6;
  } else {
    for (unsigned char c : host_text) {
      if (c >= 0x80)
        return std::unexpected(url_error("international domain names are not supported"));
      if (is_forbidden_host_char(c)) return std::unexpected(url_error("invalid domain character"));
    }
    host = ascii_lower(host_text);
    if (special && ends_in_number(host)) {
      auto v4 = parse_ipv4(host);
      if (!v4) return std::unexpected(v4.error());
      host = *v4;
    }
  }
  std::string domain = port ? fmt::format("{}:{}", host, *port) : host;
  return std::tuple{std::move(domain), scheme, port};
}

std::expected<std::tuple<std::string, std::string, std::optional<std::uint16_t>>, QelError>
ConfigHolder::split_endpoint(std::string_view endpoint) {
  std::string_view text = endpoint;
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  text = internal::trim_space(text);
  if (text.empty()) return std::unexpected(QelError::client_error("invalid endpoint"));
  std::string scheme;
  std::string url;
  if (text.starts_with("http://")) {
    scheme = "http://";
    url = std::string(text);
  } else if (text.starts_with("https://")) {
    scheme = "https://";
    url = std::string(text);
  } else {
    scheme = "https://";
    url = "https://" + std::string(text);
  }
  auto parsed = parse_domain(url);
  if (!parsed) return std::unexpected(parsed.error());
  auto& [domain, name, port] = *parsed;
  return std::tuple{scheme, std::move(domain), port};
}

std::expected<void, QelError> ConfigHolder::check(std::string endpoint, std::string region_text) {
  const std::string trimmed_region(internal::trim_space(region_text));
  if (trimmed_region.empty()) return std::unexpected(QelError::client_error("no region specified"));
  std::string ep = ascii_lower(internal::trim_space(endpoint));
  if (ep.empty()) {
    const auto& table = region_endpoints();
    if (auto it = table.find(trimmed_region); it != table.end()) ep = it->second;
  }
  if (ep.empty()) return std::unexpected(QelError::client_error("no endpoint specified"));
  auto parts = split_endpoint(ep);
  if (!parts) return std::unexpected(parts.error());
  auto& [sch, dom, port] = *parts;
  if (is_qel_s3_endpoint(dom))
    return std::unexpected(QelError::client_error(
        "invalid endpoint, please use QEL endpoint rather than S3 endpoint"));
  region = trimmed_region;
  scheme = std::move(sch);
  domain = std::move(dom);
  endpoint_port = port;
  return {};
}

std::expected<void, QelError> ConfigHolder::check_control(std::string control_endpoint) {
  if (region.empty()) return std::unexpected(QelError::client_error("no region specified"));
  std::string ep = ascii_lower(internal::trim_space(control_endpoint));
  if (ep.empty()) {
    const auto& table = region_control_endpoints();
    auto it = table.find(region);
    if (it == table.end() || it->second.empty()) return {};
    ep = it->second;
  }
  auto parts = split_endpoint(ep);
  if (!parts) return std::unexpected(parts.error());
  auto& [sch, dom, port] = *parts;
  if (port != endpoint_port)
    return std::unexpected(
        QelError::client_error("mismatched port between control endpoint and endpoint"));
  control_scheme = std::move(sch);
  control_domain = std::move(dom);
  return {};
}

std::string ConfigHolder::get_host_with_domain(std::string_view bucket, std::string_view dom,
                                               bool custom) const {
  if (dom.empty()) dom = domain;
  if (bucket.empty() || custom) return std::string(dom);
  std::string host;
  host.reserve(bucket.size() + 1 + dom.size());
  host += bucket;
  host += '.';
  host += dom;
  return host;
}

std::string ConfigHolder::get_host(std::string_view bucket) const {
  return get_host_with_domain(bucket, {}, is_custom_domain);
}

std::string ConfigHolder::get_endpoint_with_domain(std::string_view bucket, std::string_view key,
                                                   std::string_view sch, std::string_view dom,
                                                   bool with_key, bool custom) const {
  if (sch.empty()) sch = scheme;
  if (dom.empty()) dom = domain;
  std::string out(sch);
  if (!bucket.empty() && !custom) {
    out += bucket;
    out += '.';
  }
  out += dom;
  if (with_key && !key.empty()) {
    out += '/';
    out += internal::url_encode_with_safe(key, "/");
  }
  return out;
}

std::string ConfigHolder::get_endpoint(std::string_view bucket, std::string_view key) const {
  return get_endpoint_with_domain(bucket, key, {}, {}, true, is_custom_domain);
}

std::string ConfigHolder::gen_user_agent() {
  const bool no_parts = user_agent_product_name.empty() && user_agent_soft_name.empty() &&
                        user_agent_soft_version.empty();
  const bool no_map =
      !user_agent_customized_key_values || user_agent_customized_key_values->empty();
  if (no_parts && no_map) {
    user_agent = fmt::format("{} (linux/x86_64)", kSdkVersionPrefix);
    return user_agent;
  }
  auto part = [](const std::string& s) {
    return s.empty() ? std::string_view("undefined") : std::string_view(s);
  };
  std::string ua = fmt::format("{} ({}/{}) -- {}/{}/{}", kSdkVersionPrefix, "linux", "x86_64",
                               part(user_agent_product_name), part(user_agent_soft_name),
                               part(user_agent_soft_version));
  if (user_agent_customized_key_values) {
    ua += '(';
    bool first = true;
    for (const auto& [k, v] : *user_agent_customized_key_values) {  // std::map: byte order of keys
      if (!first) ua += ';';
      first = false;
      ua += k;
      ua += '/';
      ua += v;
    }
    ua += ')';
  }
  user_agent = ua;
  return user_agent;
}

std::expected<std::string, QelError> build_proxy_url(const ConfigHolder& config) {
  std::string host = config.proxy_host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (host.empty()) return std::string();
  host = ascii_lower(host);
  if (!host.starts_with("http://") && !host.starts_with("https://")) host = "http://" + host;
  if (config.proxy_port >= 0) host = fmt::format("{}:{}", host, config.proxy_port);
  auto parsed = ConfigHolder::parse_domain(host);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto& [domain, scheme, port] = *parsed;
  (void)port;  // the domain carries it
  if (!config.proxy_user.empty() && !config.proxy_password.empty()) {
    return fmt::format("{}://{}:{}@{}", scheme,
                       internal::url_encode_with_safe(config.proxy_user, ""),
                       internal::url_encode_with_safe(config.proxy_password, ""), domain);
  }
  return fmt::format("{}://{}", scheme, domain);
}

asio::awaitable<std::expected<std::shared_ptr<const CommonCredentials>, QelError>>
CommonCredentialsProvider::credentials(std::int64_t) const {
  co_return credentials_;
}

}  // namespace orb_qel_sdk::config

namespace orb_qel_sdk::internal {

std::expected<std::string, QelError> load_file_to_buf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(QelError::client_error_with_cause(
        fmt::format("open file {} error", path), GenericError::io_error(std::strerror(errno))));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(QelError::client_error_with_cause(
          fmt::format("read file {} error", path), GenericError::io_error(std::strerror(err))));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<std::string, QelError> build_identity(const std::string& identity_file,
                                                    const std::string&) {
  auto pem = load_file_to_buf(identity_file);
  if (!pem) return std::unexpected(pem.error());
  auto fail = [](std::string why) {
    return std::unexpected(QelError::client_error_with_cause(
        "build identity error", GenericError::io_error(std::move(why))));
  };
  const std::string& text = *pem;
  auto has_block = [&](std::string_view begin_marker, std::string_view end_marker) {
    auto b = text.find(begin_marker);
    return b != std::string::npos && text.find(end_marker, b) != std::string::npos;
  };
  if (!has_block("-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"))
    return fail("no certificate found in the PEM identity");
  if (!has_block("-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----") &&
      !has_block("-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----") &&
      !has_block("-----BEGIN EC PRIVATE KEY-----", "-----END EC PRIVATE KEY-----"))
    return fail("no private key found in the PEM identity");
  return pem;
}

std::expected<std::string, QelError> build_certificate(const std::string& path) {
  auto der = load_file_to_buf(path);
  if (!der) return std::unexpected(der.error());
  const std::string& d = *der;
  auto fail = [] {
    return std::unexpected(QelError::client_error_with_cause(
        "build certificate error",
        GenericError::io_error("the file is not one DER-encoded certificate")));
  };
  // One DER SEQUENCE whose length covers the whole file.
  if (d.size() < 2 || static_cast<unsigned char>(d[0]) != 0x30) return fail();
  std::size_t header = 2;
  std::size_t len = static_cast<unsigned char>(d[1]);
  if (len & 0x80) {
    const std::size_t n = len & 0x7f;
    if (n == 0 || n > 4 || d.size() < 2 + n) return fail();
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(d[2 + i]);
    header += n;
  }
  if (header + len != d.size()) return fail();
  return der;
}

}  // namespace orb_qel_sdk::internal
