// The client: settings checked once, the easy handle options of each
// exchange, and send().
#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <shared_mutex>
#include <thread>

#include "http_driver.hpp"
#include "http_pump.hpp"
#include "http_transfer.hpp"
#include "qel_platform/process.hpp"
#include "qel_platform/runtime.hpp"

namespace qel_platform {

namespace {

// Bytes kept for a response head's lines (HeadLines) when the exchange is made.
constexpr size_t kHeadRoom = 960;

// Collects the results of curl_easy_setopt: the first failure names the
// option, so that nothing goes out with a setting silently dropped.
struct OptionSetter {
  CURL* e;
  const char* failed = nullptr;
  CURLcode code = CURLE_OK;
  template <class V>
  void operator()(CURLoption opt, const char* name, V value) {
    if (failed) return;
    CURLcode rc = curl_easy_setopt(e, opt, value);
    if (rc != CURLE_OK) {
      failed = name;
      code = rc;
    }
  }
  std::expected<void, HttpError> result(HttpErrorKind kind) const {
    if (!failed) return {};
    return std::unexpected(
        make_error(kind, fmt::format("cannot set {}: {}", failed, curl_easy_strerror(code))));
  }
};
#define QEL_SETOPT(set, opt, value) set(opt, #opt, value)

// Framing headers are the engine's alone: a caller's Content-Length,
// Transfer-Encoding, Connection or Upgrade could make the peer read the body
// differently from what is sent (and smuggle bytes into the next request on
// a reused connection).
bool is_framing_header(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") ||
         iequals(name, "connection") || iequals(name, "upgrade");
}

// The proxy of requests to `scheme`. An empty proxy disables proxies, those of
// the environment included, unless the environment's are asked for: then
// libcurl reads them (and no_proxy) itself.
void apply_proxy(OptionSetter& set, const HttpSettings& s, const std::string& scheme) {
  const std::string& proxy = scheme == "https" ? s.https_proxy : s.http_proxy;
  bool own = !proxy.empty() || !s.proxy_from_environment;
  QEL_SETOPT(set, CURLOPT_PROXY, own ? proxy.c_str() : static_cast<const char*>(nullptr));
  // Direct: there is no proxy to bypass, and libcurl then reads no_proxy from
  // the environment for nothing, on every exchange.
  QEL_SETOPT(set, CURLOPT_NOPROXY, own && proxy.empty() ? "" : static_cast<const char*>(nullptr));
}

// CURLOPT_SSL_CTX_FUNCTION; `config` is the client's ClientConfig.
CURLcode on_tls_context(CURL*, void* ssl_ctx, void* config) {
  const auto& c = *static_cast<const ClientConfig*>(config);
  return set_up_tls_context(ssl_ctx, c.tls.get(), c.roots.get(), c.tls_read_ahead);
}

// Whether requests may go through a proxy: one of the settings', or one libcurl takes from the
// environment.
bool may_use_proxy(const HttpSettings& s) {
  return !s.http_proxy.empty() || !s.https_proxy.empty() || s.proxy_from_environment;
}

// Whether a proxy may be reached over TLS: its own settings, or one libcurl takes from the
// environment.
bool proxy_over_tls(const HttpSettings& s) {
  auto over_tls = [](const std::string& proxy) {
    auto parts = parse_url(proxy);
    return parts && parts->scheme != "http";
  };
  return s.proxy_from_environment || over_tls(s.http_proxy) || over_tls(s.https_proxy);
}

// Options that depend only on the client's settings (and the scheme, for the proxy). Also run once
// on a scratch handle when the client is built, so that a setting this libcurl cannot honour fails
// there.
std::expected<void, HttpError> apply_client_options(CURL* e, const ClientConfig& config,
                                                    const std::string& scheme, HttpErrorKind kind) {
  const HttpSettings& s = config.settings;
  OptionSetter set{e};
  QEL_SETOPT(set, CURLOPT_PATH_AS_IS, 1L);
  QEL_SETOPT(set, CURLOPT_NOSIGNAL, 1L);
  // Only http and https, also where a redirect points.
  QEL_SETOPT(set, CURLOPT_PROTOCOLS_STR, "http,https");
  QEL_SETOPT(set, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  QEL_SETOPT(set, CURLOPT_BUFFERSIZE, static_cast<long>(s.buffer_size));
  // Any longer time-out is no practical limit; libcurl keeps it in narrower types.
  QEL_SETOPT(set, CURLOPT_CONNECTTIMEOUT_MS,
             static_cast<long>(std::clamp<int64_t>(s.connect_timeout.count(), 1,
                                                   std::numeric_limits<std::int32_t>::max())));
  QEL_SETOPT(set, CURLOPT_TCP_NODELAY, s.tcp_nodelay ? 1L : 0L);
  QEL_SETOPT(set, CURLOPT_TCP_KEEPALIVE, s.tcp_keepalive ? 1L : 0L);
  QEL_SETOPT(set, CURLOPT_MAXAGE_CONN,
             static_cast<long>(std::clamp<int64_t>(s.idle_connection_time.count() / 1000 +
                                                       (s.idle_connection_time.count() % 1000 != 0),
                                                   1, std::numeric_limits<std::int32_t>::max())));
  if (s.max_redirects > 0) {
    QEL_SETOPT(set, CURLOPT_FOLLOWLOCATION, 1L);
    QEL_SETOPT(set, CURLOPT_MAXREDIRS, static_cast<long>(s.max_redirects));
  } else {
    QEL_SETOPT(set, CURLOPT_FOLLOWLOCATION, 0L);
  }
  QEL_SETOPT(set, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!s.verify_tls) {
    QEL_SETOPT(set, CURLOPT_SSL_VERIFYPEER, 0L);
    QEL_SETOPT(set, CURLOPT_SSL_VERIFYHOST, 0L);
    QEL_SETOPT(set, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    QEL_SETOPT(set, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  if (config.roots) {
    // The roots come from the client's shared store (SharedRoots), set on
    // each new connection by the callback: libcurl loads none of its own.
    QEL_SETOPT(set, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    QEL_SETOPT(set, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  // Every TLS connection's set-up passes through the callback (roots, record buffers).
  QEL_SETOPT(set, CURLOPT_SSL_CTX_FUNCTION, &on_tls_context);
  QEL_SETOPT(set, CURLOPT_SSL_CTX_DATA, const_cast<void*>(static_cast<const void*>(&config)));
  if (config.tls && config.tls->cert) {
    // libcurl copies blobs when they are set.
    curl_blob cert{config.tls->cert_pem.data(), config.tls->cert_pem.size(), CURL_BLOB_COPY};
    curl_blob key{config.tls->key_pem.data(), config.tls->key_pem.size(), CURL_BLOB_COPY};
    QEL_SETOPT(set, CURLOPT_SSLCERT_BLOB, &cert);
    QEL_SETOPT(set, CURLOPT_SSLCERTTYPE, "PEM");
    QEL_SETOPT(set, CURLOPT_SSLKEY_BLOB, &key);
    QEL_SETOPT(set, CURLOPT_SSLKEYTYPE, "PEM");
  }
  // The User-Agent is a line of each exchange's header list (make_transfer). libcurl formats the
  // option's text into a line of its own for every transfer, character by character, even when
  // the list has one; it is set only where a proxy may be used, whose CONNECT request takes the
  // option and none of the list's lines.
  if (!s.user_agent.empty() && may_use_proxy(s))
    QEL_SETOPT(set, CURLOPT_USERAGENT, s.user_agent.c_str());
  // The driver opens the sockets: it counts each origin's open connections where there is a
  // resolver, so that the resolver is asked only when a new one may be opened, and it tells why
  // a socket could not be made (libcurl would report a refused connection). The data pointers
  // are set per exchange by the driver.
  QEL_SETOPT(set, CURLOPT_OPENSOCKETFUNCTION, &HttpDriver::open_socket);
  // The driver forgets a socket's number when libcurl closes it (it may be given out again at
  // once, to another driver's connection).
  QEL_SETOPT(set, CURLOPT_CLOSESOCKETFUNCTION, &HttpDriver::close_socket);
  apply_proxy(set, s, scheme);
  return set.result(kind);
}

// libcurl's default bundle file, when the roots can come from it alone: it
// names one, and a folder too (which it would search besides), and the
// bundle is there to read. Empty otherwise (where a system keeps its roots
// only in the folder, libcurl loads both itself). Also empty where a proxy
// may be reached over TLS: libcurl then sets up that connection with the
// proxy's own roots, into whatever store the connection has.
std::string bundle_only(CURL* probe, const HttpSettings& s) {
  if (!s.verify_tls || proxy_over_tls(s)) return {};
  char* bundle = nullptr;
  char* folder = nullptr;
  if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle) != CURLE_OK || !bundle || !*bundle)
    return {};
  if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &folder) != CURLE_OK || !folder || !*folder)
    return {};
  if (::access(bundle, R_OK) != 0) return {};
  return bundle;
}

// Refuses what the engine alone sets (framing headers) and a body length declared without a body;
// else whether the request has a body to send.
std::expected<bool, HttpError> check_request(const HttpRequest& req) {
  for (auto& [name, value] : req.headers) {
    if (!is_framing_header(name)) continue;
    return std::unexpected(
        make_error(HttpErrorKind::InvalidRequest,
                   fmt::format("header {} is set by the engine from the request body", name)));
  }
  bool has_body = req.body != nullptr && req.method != HttpMethod::Head;
  if (!has_body && req.body_length.value_or(0) != 0)
    return std::unexpected(
        make_error(HttpErrorKind::InvalidRequest, "a body length is declared without a body"));
  return has_body;
}

// The transfer's header list: the headers exactly as given, libcurl's own suppressed where the
// caller gave none. The list's nodes and the lines they point at share one block (libcurl only
// reads the list): one allocation for the whole head, not two per line. Also notes the body
// length the request's Range asks for.
void build_header_list(HttpTransfer& t, const HttpSettings& s, const HttpRequest& req,
                       bool upload) {
  bool has_accept = false, has_expect = false, has_content_type = false, has_user_agent = false;
  size_t text_bytes = 0;
  for (auto& [name, value] : req.headers) {
    if (iequals(name, "accept")) has_accept = true;
    if (iequals(name, "expect")) has_expect = true;
    if (iequals(name, "content-type")) has_content_type = true;
    if (iequals(name, "user-agent")) has_user_agent = true;
    if (iequals(name, "range")) t.asked_length = asked_range_length(value);
    text_bytes += name.size() + 2 + value.size() + 1;
  }
  // The client's User-Agent, first in the list, where libcurl puts the line of its option (see
  // apply_client_options); a caller's own line replaces it.
  constexpr std::string_view kUserAgent = "User-Agent: ";
  const bool user_agent_line = !has_user_agent && !s.user_agent.empty();
  if (user_agent_line) text_bytes += kUserAgent.size() + s.user_agent.size() + 1;
  std::array<std::string_view, 4> extra;
  size_t extras = 0;
  if (!has_accept) extra[extras++] = "Accept:";
  // libcurl adds Expect and Content-Type only to a request with a body: the
  // others go without those lines (each one it looks for walks the list).
  if (!has_expect && upload) extra[extras++] = "Expect:";
  if (!has_content_type && upload) extra[extras++] = "Content-Type:";
  // A declared empty body on a method without one still says so.
  if (!upload && req.body_length) extra[extras++] = "Content-Length: 0";
  for (size_t i = 0; i < extras; ++i) text_bytes += extra[i].size() + 1;
  const size_t lines = req.headers.size() + extras + (user_agent_line ? 1 : 0);
  if (lines == 0) return;
  const size_t text_nodes = (text_bytes + sizeof(curl_slist) - 1) / sizeof(curl_slist);
  t.header_block = std::make_unique_for_overwrite<curl_slist[]>(lines + text_nodes);
  curl_slist* nodes = t.header_block.get();
  char* at = reinterpret_cast<char*>(nodes + lines);  // the lines, after the nodes
  auto put = [&](std::string_view v) {
    std::memcpy(at, v.data(), v.size());
    at += v.size();
  };
  size_t i = 0;
  auto end_line = [&](char* line) {
    *at++ = '\0';  // names and values hold no NUL (validate_header)
    nodes[i].data = line;
    nodes[i].next = i + 1 < lines ? &nodes[i + 1] : nullptr;
    ++i;
  };
  if (user_agent_line) {
    char* line = at;
    put(kUserAgent);
    put(s.user_agent);
    end_line(line);
  }
  for (auto& [name, value] : req.headers) {
    char* line = at;
    put(name);
    if (value.empty()) {
      *at++ = ';';
    } else {
      put(": ");
      put(value);
    }
    end_line(line);
  }
  for (size_t k = 0; k < extras; ++k) {
    char* line = at;
    put(extra[k]);
    end_line(line);
  }
  t.header_list = nodes;
}

// The client's options on the transfer's handle: all of them on a fresh handle, the proxy on one
// kept from the other scheme, none on one kept from the same; and the callbacks a fresh handle
// keeps (see EasyPool).
std::expected<void, HttpError> set_up_handle(HttpTransfer& t, const ClientConfig& config,
                                             const UrlParts& url, EasyPool::Setup kept,
                                             EasyPool::Setup want) {
  CURL* e = t.easy;
  if (kept == EasyPool::Setup::Fresh) {
    if (auto r = apply_client_options(e, config, url.scheme, HttpErrorKind::Build); !r) {
      // libcurl refuses some options (the buffer size) on a handle that kept
      // state from an exchange that failed early: start from a fresh handle.
      curl_easy_cleanup(e);
      e = t.easy = curl_easy_init();
      if (!e) return std::unexpected(make_error(HttpErrorKind::Build, "cannot create transfer"));
      if (auto again = apply_client_options(e, config, url.scheme, HttpErrorKind::Build); !again)
        return std::unexpected(again.error());
    }
    OptionSetter set{e};
    QEL_SETOPT(set, CURLOPT_ERRORBUFFER, t.errbuf.get());
    QEL_SETOPT(set, CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
    QEL_SETOPT(set, CURLOPT_WRITEFUNCTION, &HttpTransfer::on_write);
    QEL_SETOPT(set, CURLOPT_READFUNCTION, &HttpTransfer::on_read);
    if (auto r = set.result(HttpErrorKind::InvalidRequest); !r) return std::unexpected(r.error());
  } else if (kept != want) {
    OptionSetter proxy{e};
    apply_proxy(proxy, config.settings, url.scheme);
    if (auto r = proxy.result(HttpErrorKind::Build); !r) return std::unexpected(r.error());
  }
  t.easy_setup = want;
  return {};
}

// libcurl's receive buffer for an exchange: the client's, or less for a request that asks for
// fewer bytes (a small range's head and body fit in one buffer; a small object does not take
// hundreds of KiB while it is in flight).
long receive_buffer_bytes(const HttpSettings& s, std::optional<uint64_t> asked) {
  constexpr uint64_t kHeadAllowance = 16u << 10, kLeast = 16u << 10;
  if (!asked || *asked >= s.buffer_size) return static_cast<long>(s.buffer_size);
  return static_cast<long>(
      std::clamp<uint64_t>(std::bit_ceil(*asked + kHeadAllowance), kLeast, s.buffer_size));
}

// The options of this exchange: where it goes, its data pointers and header list, its receive
// buffer, its connection, its method and body framing. `kept`: the handle's options from its last
// exchange (see EasyPool).
std::expected<void, HttpError> set_exchange_options(HttpTransfer& t, const HttpSettings& s,
                                                    const HttpRequest& req,
                                                    const EasyPool::Kept& kept, bool upload) {
  CURL* e = t.easy;
  OptionSetter set{e};
  QEL_SETOPT(set, CURLOPT_URL, req.url.c_str());
  QEL_SETOPT(set, CURLOPT_PRIVATE, static_cast<void*>(&t));
  QEL_SETOPT(set, CURLOPT_HEADERDATA, static_cast<void*>(&t));
  QEL_SETOPT(set, CURLOPT_WRITEDATA, static_cast<void*>(&t));
  QEL_SETOPT(set, CURLOPT_READDATA, static_cast<void*>(&t));
  QEL_SETOPT(set, CURLOPT_HTTPHEADER, t.header_list);
  const bool fresh = kept.setup == EasyPool::Setup::Fresh;
  t.easy_buffer = receive_buffer_bytes(s, t.asked_length);
  const long had_buffer = fresh ? static_cast<long>(s.buffer_size) : kept.buffer_size;
  if (t.easy_buffer != had_buffer) QEL_SETOPT(set, CURLOPT_BUFFERSIZE, t.easy_buffer);
  // A plain GET on a handle whose last exchange was one has its method and
  // connection options set already.
  const bool plain_get = req.method == HttpMethod::Get && !upload && !req.fresh_connection;
  const bool as_set = plain_get && kept.plain_get && !fresh;
  t.easy_plain_get = plain_get;
  // A connection of its own, closed after the exchange (kept, such connections
  // would pile up in the pool).
  if (!as_set) {
    QEL_SETOPT(set, CURLOPT_FRESH_CONNECT, req.fresh_connection ? 1L : 0L);
    QEL_SETOPT(set, CURLOPT_FORBID_REUSE, req.fresh_connection ? 1L : 0L);
  }
  // Method and body framing, from the declared length alone. A kept handle
  // may carry the last exchange's method: back to a plain GET first.
  if (!as_set && !fresh) {
    QEL_SETOPT(set, CURLOPT_UPLOAD, 0L);
    QEL_SETOPT(set, CURLOPT_NOBODY, 0L);
    QEL_SETOPT(set, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    QEL_SETOPT(set, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
  }
  if (upload) {
    QEL_SETOPT(set, CURLOPT_UPLOAD, 1L);
    QEL_SETOPT(set, CURLOPT_CUSTOMREQUEST, std::string(to_string(req.method)).c_str());
    curl_off_t size = !t.has_body ? 0 : t.up_length ? static_cast<curl_off_t>(*t.up_length) : -1;
    if (!t.has_body) t.up_length = 0;
    QEL_SETOPT(set, CURLOPT_INFILESIZE_LARGE, size);
    QEL_SETOPT(set, CURLOPT_UPLOAD_BUFFERSIZE,
               static_cast<long>(std::min<size_t>(s.buffer_size, 2u << 20)));
  } else if (req.method == HttpMethod::Head) {
    QEL_SETOPT(set, CURLOPT_NOBODY, 1L);
  } else if (req.method == HttpMethod::Delete) {
    QEL_SETOPT(set, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else if (!as_set) {
    QEL_SETOPT(set, CURLOPT_HTTPGET, 1L);
  }
  return set.result(HttpErrorKind::InvalidRequest);
}

// Makes the easy handle of one exchange.
std::expected<std::shared_ptr<HttpTransfer>, HttpError> make_transfer(
    const std::shared_ptr<const ClientConfig>& config, const HttpRequest& req, const UrlParts& url,
    std::vector<std::string> resolve) {
  const HttpSettings& s = config->settings;
  auto has_body = check_request(req);
  if (!has_body) return std::unexpected(has_body.error());

  auto t = make_frame_shared<HttpTransfer>();
  t->config = config;
  config->chunks->add_user();
  const auto want = url.scheme == "https" ? EasyPool::Setup::Https : EasyPool::Setup::Http;
  auto kept = config->easy_pool->take(want);
  t->easy = kept.easy;
  t->errbuf = std::move(kept.errbuf);
  if (!t->easy) return std::unexpected(make_error(HttpErrorKind::Build, "cannot create transfer"));
  t->follow_redirects = s.max_redirects > 0;
  t->down_limit = s.response_queue_bytes;
  t->up_limit = s.request_queue_bytes;
  t->with_crc64 = s.response_crc64;
  t->request_timeout = s.request_timeout;
  t->stall_limit = s.request_timeout.count() > 0 ? s.request_timeout : s.idle_connection_time;
  t->has_body = *has_body;
  if (t->has_body) t->pump_sig = WakeSignal::make();
  t->up_length = req.body_length;
  t->body_lender = req.body_lender;
  t->down_q.reserve(4);
  // Room for a typical response head, taken here rather than on the driver
  // thread (under 1 KiB, the most the allocator's per-thread cache keeps).
  t->block.reserve(kHeadRoom);
  // Handed to libcurl by the driver (HttpDriver::apply_resolve).
  t->resolve = std::move(resolve);

  const bool upload =
      t->has_body || req.method == HttpMethod::Put || req.method == HttpMethod::Post;
  build_header_list(*t, s, req, upload);
  if (auto r = set_up_handle(*t, *config, url, kept.setup, want); !r)
    return std::unexpected(r.error());
  if (auto r = set_exchange_options(*t, s, req, kept, upload); !r)
    return std::unexpected(r.error());
  return t;
}
// Cancels the transfer when the sending coroutine goes away before the head.
struct CancelOnExit {
  std::shared_ptr<HttpTransfer> t;
  ~CancelOnExit() {
    if (!t) return;
    if (auto d = t->driver.lock()) d->post(HttpDriver::Op::Cancel, t);
  }
};

}  // namespace

struct HttpClient::Private {
  // The parts of a URL's origin ("scheme://authority"), as parse_url finds them.
  struct Origin {
    std::string origin;
    UrlParts parts;
    bool ip_literal = false;
    // Per driver, for a host name when there is a resolver (an origin dropped from the list
    // below starts counting afresh: the resolver is then asked once more than needed).
    std::vector<std::shared_ptr<OriginLoad>> loads;
  };
  // The origins of the latest requests: the requests of a client go to a few
  // origins, whose parts are found once instead of parsing every URL twice
  // (libcurl parses it again for the transfer).
  std::expected<std::shared_ptr<const Origin>, HttpError> origin_of(const std::string& url) {
    std::string_view origin = url_origin(url);
    if (!origin.empty()) {
      std::shared_lock lk(origins_mu);
      for (auto& o : origins)
        if (o && o->origin == origin) return o;
    }
    auto parts = parse_url(url);
    if (!parts) return std::unexpected(parts.error());
    auto o = std::make_shared<Origin>();
    o->origin = origin;
    o->ip_literal = is_ip_literal(parts->host);
    o->parts = std::move(*parts);
    if (config->settings.resolver && !o->ip_literal) {
      o->loads.reserve(drivers.size());
      for (size_t i = 0; i < drivers.size(); ++i)
        o->loads.push_back(std::make_shared<OriginLoad>());
    }
    if (!origin.empty()) {
      std::unique_lock lk(origins_mu);
      origins[next_origin++ % origins.size()] = o;
    }
    return o;
  }

  std::shared_ptr<const ClientConfig> config;
  // Shared for the lookups, so that the runtime's threads sending at once do
  // not queue on it; taken alone only to add an origin.
  std::shared_mutex origins_mu;
  std::array<std::shared_ptr<const Origin>, 8> origins;
  size_t next_origin = 0;
  std::vector<std::shared_ptr<HttpDriver>> drivers;
  const uint64_t generation = fork_generation();
};

HttpClient::HttpClient(std::unique_ptr<Private> p) : p_(std::move(p)) {}
HttpClient::~HttpClient() = default;

size_t HttpClient::active_transfers() const {
  size_t n = 0;
  for (auto& d : p_->drivers) n += d->active();
  return n;
}

namespace http_internal {
namespace {
std::atomic<IdleGiveBack> g_idle_give_back{nullptr};
}

void give_back_when_idle(ChunkPool* pool, std::chrono::steady_clock::time_point now) noexcept {
  if (pool != nullptr && pool->trim_if_idle(now)) qel_platform::give_back_idle_memory();
  static std::atomic<std::chrono::steady_clock::rep> last{0};
  IdleGiveBack give_back = g_idle_give_back.load(std::memory_order_acquire);
  if (give_back == nullptr) return;
  const auto t = now.time_since_epoch().count();
  auto seen = last.load(std::memory_order_relaxed);
  if (t - seen < std::chrono::steady_clock::duration(std::chrono::milliseconds(500)).count() ||
      !last.compare_exchange_strong(seen, t, std::memory_order_relaxed))
    return;
  give_back();
}
}  // namespace http_internal

void set_idle_give_back(IdleGiveBack give_back) noexcept {
  http_internal::g_idle_give_back.store(give_back, std::memory_order_release);
}

void set_object_body_settings(HttpSettings& settings) {
  settings.driver_threads = std::clamp<std::size_t>(available_parallelism(), 1, 8);
  settings.response_chunk_bytes = 2u << 20;
  settings.response_queue_bytes = 8u << 20;
  settings.response_pool_bytes = 1u << 30;
  settings.response_crc64 = true;
}

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(HttpSettings settings) {
  detail::install_process_hooks();
  auto build_error = [](std::string m) {
    return std::unexpected(make_error(HttpErrorKind::Build, std::move(m)));
  };
  if (has_line_breaks(settings.user_agent)) return build_error("invalid user agent");
  for (auto* proxy : {&settings.http_proxy, &settings.https_proxy}) {
    if (proxy->empty()) continue;
    auto parts = parse_url(*proxy);
    if (!parts) return build_error(fmt::format("invalid proxy url {}", *proxy));
  }
  settings.buffer_size = std::clamp<size_t>(settings.buffer_size, 512u << 10, CURL_MAX_READ_SIZE);
  settings.response_queue_bytes = std::max<size_t>(settings.response_queue_bytes, 1);
  settings.response_chunk_bytes =
      std::clamp<size_t>(settings.response_chunk_bytes, 16u << 10, 16u << 20);
  settings.request_queue_bytes = std::max<size_t>(settings.request_queue_bytes, 1);

  auto config = std::make_shared<ClientConfig>();
  auto tls = load_tls_material(settings);
  if (!tls) return build_error(std::move(tls.error()));
  config->tls = std::move(*tls);
  for (auto& h : settings.resolved_hosts) {
    if (h.host.empty() || h.addresses.empty() || has_line_breaks(h.host) ||
        h.host.find(':') != std::string::npos)
      return build_error(fmt::format("invalid resolved host entry {}", h.host));
    config->static_resolve.push_back(resolve_entry(h.host, h.port, h.addresses));
  }
  size_t max_idle = settings.max_idle_connections;
  config->easy_pool = std::make_shared<EasyPool>(std::clamp<size_t>(max_idle, 4, 256));
  config->chunks = std::make_shared<ChunkPool>(
      settings.response_chunk_bytes, settings.response_queue_bytes, settings.response_pool_bytes);
  config->chunks->arm();
  config->settings = std::move(settings);
  // libcurl sets up a TLS proxy's connection through the same callback, and a proxy's records
  // read ahead are out of the driver's sight (it looks at the server's connection only).
  config->tls_read_ahead = !proxy_over_tls(config->settings);
  {
    // Every option the settings need must be one this libcurl honours (a
    // client identity silently dropped would be worse than no client).
    CURL* probe = curl_easy_init();
    if (!probe) return build_error("cannot create a transfer handle (curl_easy_init failed)");
    if (auto bundle = bundle_only(probe, config->settings); !bundle.empty())
      config->roots = std::make_unique<SharedRoots>(
          std::move(bundle), config->tls ? config->tls->extra_root : nullptr);
    auto ok = apply_client_options(probe, *config, "http", HttpErrorKind::Build);
    if (ok) ok = apply_client_options(probe, *config, "https", HttpErrorKind::Build);
    curl_easy_cleanup(probe);
    if (!ok) return std::unexpected(ok.error());
  }

  auto p = std::make_unique<Private>();
  p->config = std::move(config);
  size_t drivers = std::clamp<size_t>(p->config->settings.driver_threads, 1, 64);
  for (size_t i = 0; i < drivers; ++i) {
    auto d = HttpDriver::make(max_idle, p->config->chunks);
    if (!d->valid()) return build_error("cannot create a connection pool (curl_multi_init failed)");
    if (!detail::register_member(detail::ProcessMember::Rank::Engine, d))
      return std::unexpected(make_error(HttpErrorKind::Closed, "the process is shutting down"));
    if (auto st = d->start(); !st) return std::unexpected(st.error());
    p->drivers.push_back(std::move(d));
  }
  return std::make_shared<HttpClient>(std::move(p));
}

namespace {

// What a request needs before it may wait: its driver, its origin, its place
// among the origin's exchanges in flight, and whether the resolver must be
// asked (a new connection may be opened).
struct Prepared {
  std::shared_ptr<HttpDriver> driver;
  std::shared_ptr<const HttpClient::Private::Origin> origin;
  OriginSlot slot;
  OriginSlot driver_slot;
  bool ask_resolver = false;
};

std::expected<Prepared, HttpError> prepare(HttpClient::Private& p, const HttpRequest& req) {
  if (made_before_fork(p.generation)) return std::unexpected(forked_error());
  Prepared out;
  // The driver with the fewest exchanges; ties go to the first. Spread in
  // plain turn, the exchanges of one driver drift above its share and its
  // pool opens connections the others have idle; with ties spread in turn,
  // a caller that sends one request at a time would open a connection on
  // every driver before it used any again. Parallel exchanges still spread.
  const size_t drivers = p.drivers.size();
  size_t index = 0;
  if (drivers > 1) {
    int64_t least = p.drivers[0]->load()->in_flight.load(std::memory_order_relaxed);
    for (size_t i = 1; i < drivers && least > 0; ++i) {
      int64_t n = p.drivers[i]->load()->in_flight.load(std::memory_order_relaxed);
      if (n < least) {
        least = n;
        index = i;
      }
    }
  }
  out.driver = p.drivers[index];
  out.driver_slot = OriginSlot(out.driver->load());
  if (!url_chars_valid(req.url))
    return std::unexpected(make_error(HttpErrorKind::InvalidRequest, "invalid url"));
  auto origin = p.origin_of(req.url);
  if (!origin) return std::unexpected(origin.error());
  out.origin = std::move(*origin);
  for (auto& [name, value] : req.headers)
    if (auto v = validate_header(name, value); !v) return std::unexpected(v.error());
  if (!out.origin->loads.empty()) {
    // The resolver is asked whenever a new connection may be opened: when this exchange would
    // not find an idle connection of its origin on its driver (or must not take one). Its
    // answer, shuffled, goes to libcurl with the exchange, and the new connection takes it.
    const auto& load = out.origin->loads[index];
    out.slot = OriginSlot(load);
    out.ask_resolver = req.fresh_connection || load->in_flight.load(std::memory_order_relaxed) >
                                                   load->sockets.load(std::memory_order_relaxed);
  }
  return out;
}

// Makes the transfer of a prepared request.
std::expected<std::shared_ptr<HttpTransfer>, HttpError> make_prepared(
    const std::shared_ptr<const ClientConfig>& config, const HttpRequest& req, Prepared& prep,
    std::vector<std::string> resolve) {
  auto made = make_transfer(config, req, prep.origin->parts, std::move(resolve));
  if (!made) return std::unexpected(made.error());
  auto& t = *made;
  t->driver = prep.driver;
  t->origin_slot = std::move(prep.slot);
  t->driver_slot = std::move(prep.driver_slot);
  return made;
}

// Starts the pump of the rest of the body (`pumped` bytes are queued, none
// when the body is complete) and hands the transfer to its driver.
std::expected<void, HttpError> start_transfer(const std::shared_ptr<HttpTransfer>& t,
                                              HttpRequest& req, HttpDriver& driver,
                                              std::optional<uint64_t> pumped,
                                              const asio::any_io_executor& ex) {
  if (pumped) {
    if (auto rt = Runtime::of_executor(ex)) {
      // On a runtime the pump is one of its tasks: cancelled when the
      // transfer ends or the runtime shuts down, never outliving it.
      auto task = rt->spawn(pump_body(t, std::move(req.body), nullptr, *pumped));
      if (task.is_finished()) {
        auto r = task.join_blocking();
        if (!r) return std::unexpected(make_error(HttpErrorKind::Closed, r.error().message()));
      }
      std::lock_guard lk(t->mu);
      t->pump_task = std::move(task);
    } else {
      // The completion handler owns the control block and lets it go on the
      // strand once the spawned coroutine has been torn down.
      auto control = std::make_shared<HttpTransfer::PumpControl>(ex);
      t->pump = control;
      auto* raw = control.get();
      asio::co_spawn(
          raw->strand, pump_body(t, std::move(req.body), raw, *pumped),
          asio::bind_cancellation_slot(raw->cancel.slot(), [control](std::exception_ptr) mutable {
            auto* c = control.get();
            asio::post(c->strand, [last = std::move(control)] {});
          }));
    }
  }
  req.body.reset();
  if (!driver.post(HttpDriver::Op::Add, t)) {
    t->stop_pump();
    return std::unexpected(make_error(HttpErrorKind::Closed, "http client closed"));
  }
  return {};
}

// The response once the head is in, or the exchange's error; the guard lets
// the transfer go either way.
std::expected<HttpResponse, HttpError> head_outcome(CancelOnExit& guard) {
  auto t = std::move(guard.t);
  {
    std::lock_guard lk(t->mu);
    if (!t->head_done)
      return std::unexpected(
          t->error.value_or(make_error(HttpErrorKind::Transport, "no response")));
  }
  return HttpResponse(std::move(t));
}

// The exchange itself: holds the client's state, never the client object,
// so that dropping the client while it runs is safe. The work that does not
// wait is done by the plain functions above, so that the frame holds little.
asio::awaitable<std::expected<HttpResponse, HttpError>> send_request(
    std::shared_ptr<HttpClient::Private> p, HttpRequest req) {
  auto prep = prepare(*p, req);
  if (!prep) co_return std::unexpected(std::move(prep.error()));
  std::vector<std::string> resolve;
  if (prep->ask_resolver) {
    const UrlParts& url = prep->origin->parts;
    auto addrs = co_await p->config->settings.resolver(url.host);
    if (!addrs) co_return std::unexpected(make_error(HttpErrorKind::Connect, addrs.error()));
    if (addrs->empty())
      co_return std::unexpected(
          make_error(HttpErrorKind::Connect, fmt::format("no address for {}", url.host)));
    resolve.push_back(resolve_entry(url.host, url.port, *addrs));
  }
  auto made = make_prepared(p->config, req, *prep, std::move(resolve));
  if (!made) co_return std::unexpected(std::move(made.error()));
  // The body's first chunk is queued here: a body that is one chunk at hand needs no pump.
  std::optional<uint64_t> pumped;
  if ((*made)->has_body) pumped = co_await queue_first_chunk(**made, *req.body);
  auto started =
      start_transfer(*made, req, *prep->driver, pumped, co_await asio::this_coro::executor);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // The transfer holds copies of all it sends: the request's strings go now,
  // on the thread that most likely made them, not on the one that the head
  // wakes.
  req = HttpRequest();
  CancelOnExit guard{std::move(*made)};
  for (;;) {
    {
      std::lock_guard lk(guard.t->mu);
      if (guard.t->head_done || guard.t->done) break;
    }
    if (!co_await guard.t->head_sig->wait())
      co_return std::unexpected(make_error(HttpErrorKind::Cancelled, "request cancelled"));
  }
  co_return head_outcome(guard);
}

}  // namespace

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) {
  return send_request(p_, std::move(request));
}
}  // namespace qel_platform
