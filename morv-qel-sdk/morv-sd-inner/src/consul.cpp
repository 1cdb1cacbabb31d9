/*
 * Turns a service name into a query to the consul agent and its JSON answer into endpoints.
 * Builder takes address families from the environment and prepares the URL; the resulting Client
 * sends it and keeps the last good answer with an expiry. Set-up errors (a bad agent address, no
 * HTTP client) are stored in the Client and come out of lookup(), so building one does not fail.
 * The agent address is fixed once per process, the HTTP client once per process id.
 */
#include "morv_sd/consul.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <qel_platform/json.hpp>
#include <qel_platform/race.hpp>
#include <qel_platform/runtime.hpp>
#include <qel_platform/url_encoding.hpp>

namespace morv_sd {

namespace {

constexpr std::uint16_t kDefaultPort = 2280;
constexpr std::chrono::milliseconds kDefaultTimeout{500};
// Bounds of the bodies read from the agent.
constexpr std::size_t kMaxAnswerBytes = 16u << 20;
constexpr std::size_t kMaxErrorTextBytes = 64u << 10;

// Accepts one leading "+" and then digits alone; empty text, a lone "+" or an overflow gives none.
// The limit is tested before multiplying: for 16 bits, "65535" reaches v = 6553 with d = 5, and
// 6553 is not above 65530 / 10, so it passes; "65536" has d = 6, and 6553 is above 65529 / 10 =
// 6552, so it is refused.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    T d = static_cast<T>(c - '0');
    if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    v = static_cast<T>(v * 10 + d);
  }
  return v;
}

// A variable that is set but empty counts as unset.
std::optional<std::string> non_empty(const EnvGetter& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Decodes UTF-8, replacing each invalid byte with U+FFFD.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t c;
    std::size_t n = qel_platform::decode_utf8(s, c);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // Steps over the one bad byte; a step of 0 would loop forever.
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

// Compares byte for byte, so it finds a name only if the headers hold it in lower case. The view
// points into the headers and must not outlive them.
std::optional<std::string_view> first_header(const qel_platform::HttpHeaders& h,
                                             std::string_view lower_name) {
  for (const auto& [n, v] : h)
    if (n == lower_name) return std::string_view(v);
  return std::nullopt;
}

// Reads at most `max` bytes of the body; `truncated` tells whether more followed.
asio::awaitable<std::expected<std::string, qel_platform::HttpError>> read_body(
    qel_platform::HttpResponse& r, std::size_t max, bool& truncated) {
  std::string body;
  truncated = false;
  for (;;) {
    auto c = co_await r.next_chunk();
    if (!c) co_return std::unexpected(std::move(c.error()));
    if (!*c) break;
    auto v = (*c)->view();
    // A body of exactly max bytes is not truncated. With max = 10, 8 bytes read and a chunk of 5,
    // two more bytes are taken, truncated is set and the rest of the response is cancelled.
    if (body.size() + v.size() > max) {
      body.append(v.substr(0, max - body.size()));
      truncated = true;
      r.cancel();
      break;
    }
    body.append(v);
  }
  co_return body;
}

}  // namespace

std::string_view to_string(AddrFamily f) {
  switch (f) {
    case AddrFamily::DualStack:
      return "dual-stack";
    case AddrFamily::V6:
      return "v6";
    case AddrFamily::V4:
      return "v4";
  }
  return "";
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::InvalidParam:
      return fmt::format("Invalid param: {}, source: {}", text_, source_.value_or("None"));
    case Kind::HttpClient:
      return fmt::format("HTTP client error: {}", text_);
    case Kind::Message:
      return fmt::format("Message: {}", text_);
    case Kind::NoEndpoint:
      return "No endpoint";
  }
  return text_;
}

EnvGetter process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Result<std::string> consul_addr_from(const EnvGetter& env) {
  std::string host = "127.0.0.1";
  // The first non-empty value decides: if it is no IP literal (a host name, say), the result is an
  // error and the later names are not tried.
  for (std::string_view name : {"CONSUL_HTTP_HOST", "MY_HOST_IP", "JEX_HOST_IP", "MY_HOST_IPV6"}) {
    if (auto v = non_empty(env, name)) {
      host = std::move(*v);
      break;
    }
  }
  std::uint16_t port = kDefaultPort;
  // An empty, malformed or too large port silently becomes the default, unlike a bad host; "0" is
  // taken as it is.
  if (auto p = env("CONSUL_HTTP_PORT"))
    port = parse_unsigned<std::uint16_t>(*p).value_or(kDefaultPort);
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec)
    return std::unexpected(
        Error::invalid_param(fmt::format("consul agent host {} is not an IP address", host),
                             fmt::format("AddrParseError(\"{}\")", host)));
  // The brackets keep the address's colons apart from the port: "::1" gives "[::1]:2280".
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), port);
  return fmt::format("{}:{}", addr.to_string(), port);
}

std::chrono::milliseconds consul_timeout_from(const EnvGetter& env) {
  auto v = env("CONSUL_HTTP_TIMEOUT");
  if (!v) return kDefaultTimeout;
  auto ms = parse_unsigned<std::uint64_t>(*v);
  if (!ms) return kDefaultTimeout;
  if (*ms == 0) return std::chrono::milliseconds(1);
  // 2^40 ms is about 1.1e18 ns, which still fits the signed 64-bit limit of about 9.2e18 when the
  // time-out is converted to nanoseconds.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 40;  // far beyond any useful time-out
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*ms, kMax)));
}

// Later changes of the environment have no effect, and an error is kept just like an address.
const Result<std::string>& CONSUL_ADDR() {
  static const Result<std::string> addr = consul_addr_from(process_env());
  return addr;
}

Result<std::shared_ptr<qel_platform::HttpClient>> HTTP_CLIENT() {
  // Rebuilt in a forked child, whose copy of the parent's client has no driver thread.
  struct Slot {
    pid_t pid;
    Result<std::shared_ptr<qel_platform::HttpClient>> client;
  };
  static std::mutex mu;
  static Slot* slot = nullptr;  // never freed: see the header
  std::lock_guard lk(mu);
  // The pid tells a forked child from its parent. The child replaces the slot without deleting the
  // inherited one.
  if (!slot || slot->pid != ::getpid()) {
    qel_platform::HttpSettings s;
    s.request_timeout = consul_timeout_from(process_env());
    // Connecting is part of the request, so its limit is not left above that of the whole request.
    s.connect_timeout = std::min(s.connect_timeout, s.request_timeout);
    s.max_idle_connections = 8;
    auto c = qel_platform::HttpClient::create(std::move(s));
    // A failure to create the client is stored too: later calls in this process get the same error
    // without another attempt.
    Result<std::shared_ptr<qel_platform::HttpClient>> r =
        c ? Result<std::shared_ptr<qel_platform::HttpClient>>(std::move(*c))
          : std::unexpected(Error::http_client(c.error().message));
    slot = new Slot{::getpid(), std::move(r)};
  }
  return slot->client;
}

namespace consul {

namespace json = qel_platform::json;

json::Status read_json(json::Reader& r, Data& out) {
  return r.read_record(
      "Data", {json::field("Host", out.host).required(), json::field("Port", out.port).required(),
               json::field("Tags", out.tags).required()});
}

// "0" is a valid weight and is kept, so AddrAllocator will not pick that endpoint while it has
// that weight; "2.5" does not parse and gives 10.
std::uint32_t weight_of(const std::map<std::string, std::string>& tags) {
  auto it = tags.find("weight");
  if (it == tags.end()) return 10;
  return parse_unsigned<std::uint32_t>(it->second).value_or(10);
}

// With neither variable set, family stays empty and the query carries no "addr-family".
Builder Builder::create(std::string name, const EnvGetter& env) {
  Builder b;
  b.name = std::move(name);
  const bool v4 = non_empty(env, "MORV_HOST_IP").has_value();
  const bool v6 = non_empty(env, "MORV_HOST_IPV6").has_value();
  if (v4 && v6) {
    b.family = AddrFamily::DualStack;
    b.unique = AddrFamily::V6;
  } else if (v6) {
    b.family = AddrFamily::V6;
  } else if (v4) {
    b.family = AddrFamily::V4;
  }
  return b;
}

std::vector<std::pair<std::string, std::string>> Builder::query() const {
  std::vector<std::pair<std::string, std::string>> q;
  // A name that already contains ".service." is sent unchanged and idc is then ignored; otherwise
  // "a.b" with idc "x" becomes "a.b.service.x".
  if (name.find(".service.") != std::string::npos || !idc)
    q.emplace_back("name", name);
  else
    q.emplace_back("name", name + ".service." + *idc);
  if (family) q.emplace_back("addr-family", std::string(to_string(*family)));
  // create() may have set unique before a caller changed family to a single one; the test keeps
  // that leftover out of the query.
  if (family == AddrFamily::DualStack && unique)
    q.emplace_back("unique", std::string(to_string(*unique)));
  if (cluster) q.emplace_back("cluster", *cluster);
  if (limit) q.emplace_back("limit", std::to_string(*limit));
  return q;
}

Client Builder::build() const { return build_with(CONSUL_ADDR(), HTTP_CLIENT()); }

// An agent error leaves the URL empty. That is harmless to lookup(), which returns the stored
// error before it uses the URL.
Client Builder::build_with(Result<std::string> agent,
                           Result<std::shared_ptr<qel_platform::HttpClient>> http,
                           Clock clock) const {
  Client c;
  c.request_.query = query();
  c.request_.timeout = timeout;
  if (agent) {
    std::string url = fmt::format("http://{}/v1/lookup/name", *agent);
    char sep = '?';
    for (const auto& [k, v] : c.request_.query) {
      url.push_back(sep);
      sep = '&';
      url += qel_platform::form_encode(k) + "=" + qel_platform::form_encode(v);
    }
    c.request_.url = std::move(url);
  }
  c.agent_error_ = std::move(agent);
  c.http_ = std::move(http);
  c.ttl_ = ttl;
  c.clock_ = std::move(clock);
  return c;
}

// False before the first good answer; the expiry instant itself still counts as fresh.
bool Client::fresh() const { return last_ && expiry_ && *expiry_ >= now(); }

void Client::update_ttl() { expiry_ = now() + ttl_; }

// Each error path returns before last_ and expiry_ are touched, so after a failure last() still
// gives the previous answer and the next call asks the agent again.
asio::awaitable<Result<std::shared_ptr<const Response>>> Client::lookup() {
  if (fresh()) co_return last_;
  if (!agent_error_) co_return std::unexpected(agent_error_.error());
  if (!http_) co_return std::unexpected(http_.error());

  qel_platform::HttpRequest rq(qel_platform::HttpMethod::Get, request_.url);
  // Sent only with an answer in hand, because a 304 carries no endpoints and can only confirm
  // last_.
  if (last_) rq.headers.emplace_back("X-Consul-Result-Hash", last_->hash);
  std::expected<qel_platform::HttpResponse, qel_platform::HttpError> sent;
  // A time-out set on the builder races the send against a timer; the body is read after the race.
  // Without one, the limits set on the HTTP client remain.
  if (request_.timeout) {
    auto send = (*http_)->send(std::move(rq));
    auto timer = qel_platform::sleep(*request_.timeout);
    auto won = co_await qel_platform::race(std::move(send), std::move(timer));
    if (won.index() == 0)
      sent = std::move(std::get<0>(won));
    else
      sent = std::unexpected(
          qel_platform::HttpError{qel_platform::HttpErrorKind::Timeout, "request timed out"});
  } else {
    sent = co_await (*http_)->send(std::move(rq));
  }
  if (!sent) co_return std::unexpected(Error::http_client(sent.error().message));
  auto& resp = *sent;
  const int status = resp.status();

  if (status == 304) {
    if (!last_)
      co_return std::unexpected(
          Error::message("consul returned 304 to a lookup without an earlier answer"));
    // The same Response object is handed out again with a new expiry.
    update_ttl();
    co_return last_;
  }
  bool truncated = false;
  if (status < 200 || status > 299) {
    auto body = co_await read_body(resp, kMaxErrorTextBytes, truncated);
    if (!body) co_return std::unexpected(Error::http_client(body.error().message));
    co_return std::unexpected(
        Error::message(fmt::format("consul returned {:03}: {}", status, utf8_lossy(*body))));
  }
  auto hash_header = first_header(resp.headers(), "x-consul-result-hash");
  // Copied into a string because the view belongs to the response headers.
  std::string hash = hash_header ? std::string(*hash_header) : std::string();
  auto body = co_await read_body(resp, kMaxAnswerBytes, truncated);
  if (!body) co_return std::unexpected(Error::http_client(body.error().message));
  // Cut-off JSON is refused here, so a partial list cannot pass for the full set of instances.
  if (truncated)
    co_return std::unexpected(Error::http_client(
        fmt::format("error decoding response body: answer larger than {} bytes", kMaxAnswerBytes)));
  auto data = json::read_document<std::vector<Data>>(*body);
  if (!data)
    co_return std::unexpected(
        Error::http_client(fmt::format("error decoding response body: {}", data.error().message)));
  // A hash that is missing (or was not visible ASCII) cannot revalidate the answer later.
  if (hash.empty())
    co_return std::unexpected(Error::message("consul answer without X-Consul-Result-Hash"));

  // Built aside and assigned to last_ at the end, since one unparsable host rejects the whole
  // answer. An empty list is a good answer and is cached like the others.
  auto answer = std::make_shared<Response>();
  answer->hash = std::move(hash);
  answer->endpoints.reserve(data->size());
  for (auto& d : *data) {
    asio::error_code ec;
    auto addr = asio::ip::make_address(d.host, ec);
    if (ec)
      co_return std::unexpected(Error::invalid_param(
          "failed to parse as IpAddr", fmt::format("AddrParseError(\"{}\")", d.host)));
    auto ep = std::make_shared<Endpoint>();
    ep->address = asio::ip::tcp::endpoint(addr, d.port);
    // Reads the tags, so it has to run before they are moved into the endpoint.
    ep->weight = weight_of(d.tags);
    ep->tags = std::move(d.tags);
    answer->endpoints.push_back(std::move(ep));
  }
  last_ = std::move(answer);
  update_ttl();
  co_return last_;
}

}  // namespace consul
}  // namespace morv_sd
