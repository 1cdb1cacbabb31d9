#include "orb_pav_sdk/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <qel_platform/crc64.hpp>
#include <qel_platform/time.hpp>
#include <qel_platform/url_encoding.hpp>
#include <qel_platform/utf8.hpp>
#include <thread>

#include "log.hpp"
#include "orb_pav_sdk/auth.hpp"
#include "orb_pav_sdk/dns.hpp"

namespace orb_pav_sdk {

namespace qp = qel_platform;

namespace {

// Every operation of the service answers 2xx on success; any other status
// (a 3xx included) is an error.
bool is_success_status(std::uint16_t status) { return status >= 200 && status < 300; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct UrlParts {
  std::string scheme;
  std::string host;  // brackets kept for IPv6
  std::optional<std::uint16_t> port;
};

std::expected<UrlParts, std::string> parse_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return std::unexpected("relative URL without a base");
  UrlParts p;
  p.scheme = lower(url.substr(0, sep));
  for (char c : p.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return std::unexpected("invalid scheme");
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port_text;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    p.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected("invalid port number");
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    p.host = lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if ((p.scheme == "http" || p.scheme == "https") && p.host.empty())
    return std::unexpected("empty host");
  for (unsigned char c : p.host)
    if (c <= 0x20 || c == 0x7f || c == '%' || c == '\\' || c == '<' || c == '>' || c == '^' ||
        c == '|')
      return std::unexpected("invalid domain character");
  if (!port_text.empty()) {
    unsigned v = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::unexpected("invalid port number");
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > 65535) return std::unexpected("invalid port number");
    }
    const bool is_default = (p.scheme == "http" && v == 80) || (p.scheme == "https" && v == 443);
    if (!is_default) p.port = static_cast<std::uint16_t>(v);
  }
  return p;
}

std::string request_id_of(const qp::HttpHeaders& headers) {
  for (const char* name : {"x-pav-request-id", "x-request-id"}) {
    const std::string* found = nullptr;
    for (const auto& [n, v] : headers)
      if (n == name) found = &v;
    if (found) return is_visible_ascii(*found) ? *found : std::string();
  }
  return {};
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

std::string log_request_id(const qp::HttpResponse& rs) {
  std::string id = request_id_of(rs.headers());
  return id.empty() ? std::string("-") : id;
}

}  // namespace

namespace detail {
void log_response_body(const std::string& path, std::string_view body) {
  auto log = client_log();
  if (log->should_log(spdlog::level::debug))
    log->debug("response body path={} body_len={} body={}", path, body.size(), body_preview(body));
}
}  // namespace detail

// ---------------------------------------------------------------- construction

std::expected<Client, Error> ClientBuilder::build() && {
  ClientConfig config = std::move(config_).build();
  if (http_) {
    auto inner = std::make_shared<ClientInner>();
    inner->config = std::move(config);
    inner->http = std::move(http_);
    inner->credentials.store(std::make_shared<const Credentials>(std::move(credentials_)));
    inner->runtime = runtime_ ? std::move(runtime_) : qp::Runtime::global();
    return Client(std::move(inner));
  }
  return Client::with_config(std::move(credentials_), std::move(config), std::move(runtime_));
}

std::expected<Client, Error> Client::with_config(Credentials c, ClientConfig config,
                                                 std::shared_ptr<qp::Runtime> rt) {
  if (!rt) rt = qp::Runtime::global();
  if (!rt) return std::unexpected(Error::client("failed to build http client: no runtime"));
  qp::HttpSettings s;
  s.user_agent = config.user_agent;
  s.tcp_nodelay = true;
  qel_platform::set_object_body_settings(s);
  s.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.connect_timeout);
  s.request_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.request_timeout);
  if (s.request_timeout.count() == 0 && config.request_timeout.count() > 0)
    s.request_timeout = std::chrono::milliseconds(1);
  s.max_idle_connections = config.pool_max_idle_per_host;
  s.resolver = ShufflingDnsResolver(rt).as_http_resolver();
  s.http_proxy.clear();
  s.https_proxy.clear();
  s.verify_tls = config.verify_tls;
  if (has_control_byte(config.user_agent) ||
      std::string_view(config.user_agent).find('\t') != std::string_view::npos)
    return std::unexpected(
        Error::client("failed to build http client: invalid user agent header value"));
  auto http = qp::HttpClient::create(std::move(s));
  if (!http)
    return std::unexpected(
        Error::client(fmt::format("failed to build http client: {}", http.error().message)));
  auto inner = std::make_shared<ClientInner>();
  inner->config = std::move(config);
  inner->http = std::move(*http);
  inner->credentials.store(std::make_shared<const Credentials>(std::move(c)));
  inner->runtime = std::move(rt);
  return Client(std::move(inner));
}

void Client::refresh_credential(Credentials c) {
  inner_->credentials.store(std::make_shared<const Credentials>(std::move(c)));
}

// ---------------------------------------------------------------- sending

Result<qp::HttpResponse> Client::send_raw(HttpMethod method, const std::string& path,
                                          const std::optional<QueryPairs>& query, HeaderMap headers,
                                          std::shared_ptr<qp::HttpBodySource> body,
                                          std::optional<std::string> content_type,
                                          std::optional<std::uint64_t> content_length,
                                          std::optional<std::uint64_t> body_size,
                                          bool fresh_connection,
                                          qp::BodyLenderPtr body_lender) const {
  const ClientConfig& cfg = inner_->config;
  std::string_view ep = cfg.endpoint;
  while (!ep.empty() && ep.back() == '/') ep.remove_suffix(1);
  std::string url = std::string(ep) + path;
  auto parts = parse_url(url);
  if (!parts)
    co_return std::unexpected(Error::client(fmt::format("invalid url: {}", parts.error())));
  if (query) {
    url += url.find('?') == std::string::npos ? "?" : "&";
    bool first = true;
    for (const auto& [k, v] : *query) {
      if (!first) url += "&";
      first = false;
      url += qel_platform::form_encode(k) + "=" + qel_platform::form_encode(v);
    }
  }
  const std::string x_date = auth::format_x_date(qp::UtcDateTime::now());

  if (content_type) {
    if (has_control_byte(*content_type))
      co_return std::unexpected(
          Error::client("invalid content-type: failed to parse header value"));
    headers.set("content-type", *content_type);
  } else if (body) {
    headers.set("content-type", "application/json");
  }
  if (content_length) headers.set("content-length", std::to_string(*content_length));
  headers.set("x-date", x_date);
  std::string host = parts->host;
  if (parts->port) host.append(":").append(std::to_string(*parts->port));
  if (has_control_byte(host))
    co_return std::unexpected(Error::client("invalid host: failed to parse header value"));
  headers.set("host", host);

  if (cfg.apply_credentials) {
    auto creds = inner_->credentials.load();
    if (auto* st = std::get_if<StaticCredentials>(&creds->value())) {
      if (st->security_token) {
        if (has_control_byte(*st->security_token))
          co_return std::unexpected(
              Error::client("invalid security token: failed to parse header value"));
        headers.set("x-security-token", *st->security_token);
      }
      auth::HeaderEntries entries;
      for (const auto& [n, v] : headers.entries())
        entries.emplace_back(n, is_visible_ascii(v) ? v : std::string());
      // The path is signed in its decoded form, encoded once by the signer.
      std::string signed_path = auth::path_decode(path);
      std::string authorization =
          auth::sign_request(qp::to_string(method), url, signed_path, x_date, entries,
                             auth::sha256_hex_str("UNSIGNED-PAYLOAD"), st->access_key,
                             st->secret_key, cfg.region, "qel");
      if (has_control_byte(authorization))
        co_return std::unexpected(
            Error::client("invalid authorization: failed to parse header value"));
      headers.set("authorization", std::move(authorization));
    } else if (auto* oa = std::get_if<OAuthCredentials>(&creds->value())) {
      std::string endpoint(ep);
      if (auto r = oa->ensure_refresh_worker(inner_->http, endpoint); !r)
        co_return std::unexpected(std::move(r.error()));
      auto ensured = co_await oa->ensure_access_token(inner_->http, endpoint);
      if (!ensured) co_return std::unexpected(std::move(ensured.error()));
      if (auto r = oa->apply_bearer_auth(headers); !r)
        co_return std::unexpected(std::move(r.error()));
    }
  }

  auto log = detail::client_log();
  if (log->should_log(spdlog::level::debug))
    log->debug("executing PAV request method={} url={}", qp::to_string(method), url);

  // "content-length" is signed but not sent as a header: the engine frames the
  // body from the length given beside it. A body of known size (JSON) goes out
  // with its length, not chunked.
  qp::HttpHeaders out;
  for (const auto& [n, v] : headers.entries())
    if (n != "content-length") out.emplace_back(n, v);
  qp::HttpRequest rq(method, std::move(url), std::move(out), std::move(body),
                     content_length ? content_length : body_size);
  rq.fresh_connection = fresh_connection;
  rq.body_lender = std::move(body_lender);
  auto rs = co_await inner_->http->send(std::move(rq));
  if (!rs) co_return std::unexpected(Error::http(rs.error(), true, false));
  co_return std::move(*rs);
}

Result<qp::HttpResponse> Client::execute_once(PavRequest req) const {
  const auto start = std::chrono::steady_clock::now();
  auto& b = std::get<Body>(req.body);
  auto http_body = co_await into_http_body(std::move(b), req.content_length, req.rate_limiter,
                                           req.crc64, inner_->runtime);
  std::shared_ptr<qp::HttpBodySource> src = http_body ? std::move(*http_body) : nullptr;
  auto rs = co_await send_raw(req.method, req.path, req.query, std::move(req.headers),
                              std::move(src), std::move(req.content_type), req.content_length,
                              std::nullopt, req.fresh_connection, req.body_lender);
  auto log = detail::client_log();
  const auto method = qp::to_string(req.method);
  if (rs) {
    log->info("request completed method={} path={} status={} request_id={} cost_ms={}", method,
              req.path, rs->status(), log_request_id(*rs), ms_since(start));
  } else if (log->should_log(spdlog::level::warn)) {
    log->warn("request failed method={} path={} error={} cost_ms={}", method, req.path,
              rs.error().detailed_message(), ms_since(start));
  }
  co_return rs;
}

Result<qp::HttpResponse> Client::execute_with_retry(PavRequest req) const {
  if (auto* b = std::get_if<Body>(&req.body); b && b->is_stream())
    co_return co_await execute_once(std::move(req));
  const std::uint32_t max = inner_->config.retry.max_retries;
  auto log = detail::client_log();
  const auto method = qp::to_string(req.method);
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (attempt >= 1) {
      auto d = inner_->config.retry.delay_for_attempt(attempt - 1);
      log->warn("retrying PAV request attempt={} delay_ms={} path={}", attempt,
                std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), req.path);
      co_await qp::sleep(d);
    }
    std::shared_ptr<qp::HttpBodySource> body;
    std::optional<std::uint64_t> body_size;
    if (auto* json = std::get_if<std::optional<std::string>>(&req.body)) {
      if (*json) {
        body = std::make_shared<qp::BufferBodySource>(
            std::vector<qp::Bytes>{qp::Bytes::copy_from(**json)});
        body_size = (*json)->size();
      }
    } else {
      auto made =
          co_await to_http_body(std::get<Body>(req.body), req.content_length, req.rate_limiter,
                                req.crc64, inner_->config.async_file_read, inner_->runtime);
      if (!made) {
        Error e = Error::client(fmt::format("failed to prepare body: {}", made.error().message));
        if (attempt < max) {
          log->warn("body preparation failed, will retry method={} attempt={} error={} path={}",
                    method, attempt, e.to_string(), req.path);
          continue;
        }
        log->warn("body preparation failed method={} path={} error={} attempt={}", method, req.path,
                  e.to_string(), attempt);
        co_return std::unexpected(std::move(e));
      }
      body = std::move(*made);
    }
    HeaderMap headers = req.headers;
    if (attempt >= 1)
      headers.set("x-sdk-retry-count", fmt::format("attempt={}; max={}", attempt, max));
    const auto start = std::chrono::steady_clock::now();
    auto rs = co_await send_raw(req.method, req.path, req.query, std::move(headers),
                                std::move(body), req.content_type, req.content_length, body_size,
                                req.fresh_connection, req.body_lender);
    const auto cost = ms_since(start);
    if (rs) {
      log->info("request completed method={} path={} status={} request_id={} attempt={} cost_ms={}",
                method, req.path, rs->status(), log_request_id(*rs), attempt, cost);
      co_return rs;
    }
    if (rs.error().is_retryable() && attempt < max) {
      if (log->should_log(spdlog::level::warn))
        log->warn("request failed, will retry method={} attempt={} error={} path={} cost_ms={}",
                  method, attempt, rs.error().detailed_message(), req.path, cost);
      continue;
    }
    if (log->should_log(spdlog::level::warn))
      log->warn("request failed method={} path={} error={} attempt={} cost_ms={}", method, req.path,
                rs.error().detailed_message(), attempt, cost);
    co_return rs;
  }
}

// ---------------------------------------------------------------- answers

Result<std::string> Client::read_limited_response_body(qp::HttpResponse& rs) {
  if (auto len = rs.content_length(); len && *len > kMaxResponseBody)
    co_return std::unexpected(Error::invalid_response(fmt::format(
        "response body too large: {} bytes, max allowed: {} bytes", *len, kMaxResponseBody)));
  std::string body;
  for (;;) {
    auto chunk = co_await rs.next_chunk();
    if (!chunk) co_return std::unexpected(Error::http(chunk.error(), false, true));
    if (!*chunk) break;
    if (body.size() + (*chunk)->size() > kMaxResponseBody)
      co_return std::unexpected(Error::invalid_response(
          fmt::format("response body exceeds max allowed size: {} bytes", kMaxResponseBody)));
    body.append((*chunk)->view());
  }
  co_return body;
}

ResponseInfo Client::build_response_info(std::uint16_t status, const qp::HttpHeaders& headers) {
  ResponseInfo info;
  info.request_id = request_id_of(headers);
  for (const auto& [n, v] : headers)
    if (is_visible_ascii(v)) info.headers.insert_or_assign(lower(n), v);
  info.status = status;
  return info;
}

std::expected<void, Error> Client::check_status(std::uint16_t status,
                                                const qp::HttpHeaders& headers,
                                                std::string_view body) {
  if (is_success_status(status)) return {};
  // A redirect (or "not modified") is no answer of the service: redirects are
  // not followed, so its page is neither the object nor an error document.
  PavError e;
  if (status < 400) {
    e.code = "UnknownError";
    e.message = fmt::format("unexpected status code: {}", status);
  } else {
    e = decode_error_body(body);
  }
  ResponseInfo info = build_response_info(status, headers);
  if (!e.request_id && !info.request_id.empty()) e.request_id = info.request_id;
  e.headers =
      std::unordered_map<std::string, std::string>(info.headers.begin(), info.headers.end());
  e.status = status;
  return std::unexpected(Error(Error::Api{std::move(e)}));
}

Result<ResponseInfo> Client::do_request_no_content(HttpMethod method, std::string path,
                                                   std::optional<QueryPairs> query,
                                                   HeaderMap headers) const {
  PavRequest req;
  req.method = method;
  req.path = std::move(path);
  req.query = std::move(query);
  req.headers = std::move(headers);
  auto rs = co_await execute_with_retry(std::move(req));
  if (!rs) co_return std::unexpected(std::move(rs.error()));
  auto body = co_await read_limited_response_body(*rs);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (auto ok = check_status(rs->status(), rs->headers(), *body); !ok)
    co_return std::unexpected(std::move(ok.error()));
  co_return build_response_info(rs->status(), rs->headers());
}

Result<qp::HttpResponse> Client::do_request_stream_with_headers(
    HttpMethod method, std::string path, std::optional<QueryPairs> query, HeaderMap headers,
    qp::BodyLenderPtr body_lender) const {
  PavRequest req;
  req.method = method;
  req.path = std::move(path);
  req.query = std::move(query);
  req.headers = std::move(headers);
  req.body_lender = std::move(body_lender);
  auto rs = co_await execute_with_retry(std::move(req));
  if (!rs) co_return rs;
  if (is_success_status(rs->status())) co_return rs;
  auto body = co_await read_limited_response_body(*rs);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto checked = check_status(rs->status(), rs->headers(), *body);
  co_return std::unexpected(std::move(checked.error()));
}

std::string trim_unicode_space(std::string_view s) {
  auto is_space_at_front = [](std::string_view t, std::size_t& n) {
    char32_t cp = 0;
    n = qp::decode_utf8(t, cp);
    if (n == 0) return false;
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
  };
  std::size_t n = 0;
  while (!s.empty() && is_space_at_front(s, n)) s.remove_prefix(n);
  // From the end: step back over whole characters.
  for (;;) {
    if (s.empty()) break;
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4)
      --start;
    std::string_view last = s.substr(start);
    if (is_space_at_front(last, n) && n == last.size())
      s.remove_suffix(last.size());
    else
      break;
  }
  return std::string(s);
}

std::expected<void, Error> ensure_copy_file_success(std::string_view status) {
  std::string t = trim_unicode_space(status);
  if (lower(t) == "success") return {};
  return std::unexpected(
      Error::invalid_response(fmt::format("copy_file response status is not Success: {}", t)));
}

// ---------------------------------------------------------------- get_file stream

GetFileOutput::GetFileOutput(ResponseInfo info, FileMetadata meta, std::optional<std::string> range,
                             bool check_crc64, std::unique_ptr<ChunkStream> body)
    : FileMetadata(std::move(meta)),
      response_info(std::move(info)),
      content_range(std::move(range)),
      body_(std::move(body)) {
  if (check_crc64 && hash_crc64_ecma != 0 && !content_range) crc_ = 0;
}

asio::awaitable<ChunkItem> GetFileOutput::next() {
  if (ended_) co_return std::optional<qp::Bytes>();
  auto item = co_await body_->next();
  if (!item) co_return item;
  if (*item) {
    if (crc_) crc_ = qp::crc64_update(*crc_, (*item)->data(), (*item)->size());
    co_return item;
  }
  ended_ = true;
  auto c = crc_;
  crc_.reset();
  if (c && hash_crc64_ecma != 0 && *c != hash_crc64_ecma)
    co_return std::unexpected(
        IoError{IoErrorKind::InvalidData,
                fmt::format("CRC64 checksum mismatch: expected {}, got {}", hash_crc64_ecma, *c)});
  co_return item;
}

}  // namespace orb_pav_sdk
