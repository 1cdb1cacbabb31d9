// The HTTP engine's public helpers: methods, header checks, URL parts and
// the in-memory body source. The engine itself is split by ownership:
//   http_tls       TLS material given in the settings, parsed once
//   http_transfer  one exchange: the driver side (libcurl callbacks) and the
//                  side shared with the caller (queues, head, response)
//   http_driver    the thread that owns a multi handle and its transfers
//   http_pump      the task that pulls a request body from its source
//   http_client    settings, easy handle options and send()
#include "qel_platform/http.hpp"

#include <curl/curl.h>

#include "http_support.hpp"

namespace qel_platform {

using namespace http_internal;

asio::awaitable<ChunkResult<std::string>> BufferBodySource::next() {
  if (next_ >= chunks_.size()) co_return std::optional<Bytes>{};
  co_return std::optional<Bytes>{std::move(chunks_[next_++])};
}

namespace http_internal {

bool url_chars_valid(std::string_view url) {
  return std::none_of(url.begin(), url.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

std::string_view url_origin(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto end = std::find_if(url.begin() + static_cast<std::ptrdiff_t>(scheme_end + 3), url.end(),
                          [](char c) { return c == '/' || c == '?' || c == '#'; });
  return url.substr(0, static_cast<size_t>(end - url.begin()));
}

std::expected<UrlParts, HttpError> parse_url(const std::string& url) {
  if (!url_chars_valid(url))
    return std::unexpected(make_error(HttpErrorKind::InvalidRequest, "invalid url"));
  CURLU* h = curl_url();
  if (!h) return std::unexpected(make_error(HttpErrorKind::InvalidRequest, "out of memory"));
  UrlParts out;
  bool ok = curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK;
  char* part = nullptr;
  if (ok && curl_url_get(h, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    out.scheme = part;
    curl_free(part);
  } else {
    ok = false;
  }
  if (ok && curl_url_get(h, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    out.host = part;
    curl_free(part);
  } else {
    ok = false;
  }
  if (ok && curl_url_get(h, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out.port = static_cast<uint16_t>(std::atoi(part));
    curl_free(part);
  } else {
    ok = false;
  }
  curl_url_cleanup(h);
  if (!ok || (out.scheme != "http" && out.scheme != "https"))
    return std::unexpected(make_error(HttpErrorKind::InvalidRequest, "invalid url"));
  return out;
}

std::string resolve_entry(std::string_view host, uint16_t port,
                          const std::vector<asio::ip::address>& addrs) {
  std::string s = fmt::format("{}:{}:", host, port);
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i) s += ',';
    if (addrs[i].is_v6())
      s += fmt::format("[{}]", addrs[i].to_string());
    else
      s += addrs[i].to_string();
  }
  return s;
}

bool is_ip_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return true;
  std::error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  return !ec;
}

}  // namespace http_internal

std::expected<void, HttpError> validate_header(std::string_view name, std::string_view value) {
  if (name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); }))
    return std::unexpected(make_error(HttpErrorKind::InvalidRequest, "invalid header name"));
  if (has_line_breaks(value))
    return std::unexpected(
        make_error(HttpErrorKind::InvalidRequest, fmt::format("invalid value of header {}", name)));
  return {};
}
}  // namespace qel_platform
