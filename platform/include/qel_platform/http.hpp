// Asynchronous HTTP client over libcurl's multi interface.
//
// One HttpClient owns libcurl multi handles, each driven by its own thread.
// Requests are queued to a driver thread; the response head (status and
// headers) completes before the body, and the body arrives as a stream of
// chunks through a bounded queue: when the consumer falls behind, the
// transfer is paused and resumed once the consumer has taken enough. Request
// bodies are pulled from an asynchronous source, with a declared length (cut
// at that length) or sent chunked. libcurl alone reads and writes the
// connections.
//
// Response chunks (HttpResponse::next_chunk):
//  - Each chunk is a Bytes over a pooled buffer of the client (or over
//    memory its request lent for the body, see BodyBufferLender), filled by the driver
//    thread straight from libcurl's write callback (the only copy after
//    libcurl's receive). The consumer may keep it, slice it or hand it on for
//    as long as it likes, on any thread; it never changes.
//  - Chunks are HttpSettings::response_chunk_bytes long, except the last of
//    a body and one handed over early (the peer paused for more than a
//    couple of milliseconds, or the transfer paused with nothing queued).
//    Chunks end at multiples of the chunk size from the body's start (or at
//    the end of a lent buffer, or where the lender's next one would start):
//    an early chunk leaves its buffer filling, and the chunks after it are
//    the following bytes of the same buffer up to that boundary, so no chunk
//    crosses one, and consecutive chunks of one buffer join into one view
//    without a copy (Bytes::try_join).
//  - When the last Bytes referring to a buffer is dropped, the buffer goes
//    back to the client's pool, its pages still faulted in, and the driver
//    fills it again; the pool keeps at most HttpSettings::response_pool_bytes
//    while exchanges run (the rest are freed), so memory stays bounded by
//    what consumers hold plus the queues plus the pool.
//  - The consumer is woken only when a chunk arrives on an empty queue (or
//    the body ends): one that keeps up is woken once per chunk, one that
//    lags behind is never woken.
//
// Requests carry exactly the headers the caller gives: the engine adds only
// what HTTP framing needs (Host, Content-Length or Transfer-Encoding, and the
// configured User-Agent) and never its own Accept, Expect or Content-Type.
// Header names and values containing CR, LF or NUL are refused, and so are
// the framing headers (Transfer-Encoding, Connection, Upgrade, and a
// Content-Length other than the declared body length, which is dropped):
// the engine alone frames the body, from HttpRequest::body_length.
// Only http and https are spoken, also where a redirect points.
//
// Dropping an HttpResponse, or cancelling a pending send() through the
// coroutine's cancellation slot, removes the transfer and releases its body.
#pragma once

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel_platform/body_lender.hpp"
#include "qel_platform/bytes.hpp"
#include "qel_platform/http_method.hpp"

namespace qel_platform {

enum class HttpErrorKind {
  InvalidRequest,  // bad URL, header name or value, framing header: nothing was sent
  Build,           // the client could not be built from its settings (or libcurl refused one)
  Connect,         // name resolution or connection failed
  Timeout,         // connect time limit, request time limit or stall limit reached
  Transport,       // the exchange failed on the wire
  Body,            // the request body source failed or ended early
  Cancelled,       // the caller cancelled or dropped the exchange
  Closed,          // the client was closed (or the process shut down) while the exchange
                   // ran, or the client was made by the parent of a forked process
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  std::string message;

  const std::string& to_string() const { return message; }
};

// Result of pulling one chunk: a chunk, or std::nullopt at the end.
template <class E>
using ChunkResult = std::expected<std::optional<Bytes>, E>;

// A request body. next() is awaited one call at a time, by a task of the
// runtime of the coroutine that called HttpClient::send() (on the caller's
// executor when that is not a runtime's); an error text fails the exchange
// with HttpErrorKind::Body and that text.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  virtual asio::awaitable<ChunkResult<std::string>> next() = 0;
};

// A body made of chunks known in advance.
class BufferBodySource final : public HttpBodySource {
 public:
  explicit BufferBodySource(std::vector<Bytes> chunks) : chunks_(std::move(chunks)) {}
  asio::awaitable<ChunkResult<std::string>> next() override;

 private:
  std::vector<Bytes> chunks_;
  size_t next_ = 0;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  // Deliberately not an aggregate: g++ 12 destroys brace-initialised
  // aggregate temporaries twice when they appear inside a co_await
  // expression, and requests are typically built right there.
  HttpRequest() = default;
  HttpRequest(HttpMethod m, std::string u, HttpHeaders h = {},
              std::shared_ptr<HttpBodySource> b = nullptr,
              std::optional<uint64_t> length = std::nullopt)
      : method(m),
        url(std::move(u)),
        headers(std::move(h)),
        body(std::move(b)),
        body_length(length) {}

  HttpMethod method = HttpMethod::Get;
  // Sent as given: the path is not normalised ("a/../b" stays as it is).
  std::string url;
  // Sent in this order, names and values unchanged; duplicates are kept.
  HttpHeaders headers;
  std::shared_ptr<HttpBodySource> body;
  // Declared body length, sent as Content-Length; when absent a body is sent
  // chunked. A body longer than its declared length is cut there; a shorter
  // one fails the exchange. Without a body only 0 may be declared (sent as
  // "Content-Length: 0" whatever the method).
  std::optional<uint64_t> body_length;
  // Send on a new connection. libcurl sends a request once more by itself when
  // a kept-alive connection turns out dead before any answer; a request that
  // must not be repeated (not idempotent) sets this so it is sent only once.
  bool fresh_connection = false;
  // Where the response body's bytes may land (BodyBufferLender); null: the client's own pool.
  BodyLenderPtr body_lender;
};

// Addresses for one host name and port, used instead of a lookup.
struct HostAddresses {
  std::string host;
  uint16_t port = 0;
  std::vector<asio::ip::address> addresses;
};

// Looks up a host name (never an IP literal) when a connection is about to be
// made; the answer is handed to the connection as that host's addresses.
using HttpResolver =
    std::function<asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>>(
        std::string host)>;

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{10000};
  // Limit of an exchange (0 = none), head and body alike, not counting the
  // time it is paused because the consumer has not taken the response (or
  // the body source has not produced the request): a slow reader never
  // times out, a peer that stalls while we are ready does.
  std::chrono::milliseconds request_timeout{0};
  // How long idle connections are kept; also, when there is no request
  // time-out, how long an exchange may move no data while not paused.
  std::chrono::milliseconds idle_connection_time{90000};
  size_t max_idle_connections = 64;  // idle connections kept for reuse
  bool tcp_nodelay = true;
  bool tcp_keepalive = false;
  // 0: a redirect response is returned as it is; n > 0: follow at most n.
  int max_redirects = 0;
  // Proxy URLs ("http://user:pass@host:port"); empty = direct. Proxy
  // settings from the environment are not used unless asked for below.
  std::string http_proxy;
  std::string https_proxy;
  // With no proxy URL of the request's scheme configured: take the proxy
  // from the environment (http_proxy, https_proxy, all_proxy, no_proxy) as
  // libcurl reads it, instead of going direct.
  bool proxy_from_environment = false;
  bool verify_tls = true;
  // One DER-encoded X.509 certificate trusted next to the system's roots.
  std::string extra_root_der;
  // PEM bundle holding the private key and the certificate chain.
  std::string client_identity_pem;
  std::string user_agent;  // empty = no User-Agent header
  std::vector<HostAddresses> resolved_hosts;
  HttpResolver resolver;  // optional
  // Response bytes queued for the consumer before the transfer pauses.
  size_t response_queue_bytes = 4u << 20;
  // Size of the response chunks handed to the consumer (16 KiB to 16 MiB).
  size_t response_chunk_bytes = 256u << 10;
  // Response chunk buffers the client keeps for reuse while exchanges run
  // (at least the queue's worth): what its consumers hold at most, so that a
  // buffer they let go of is filled again rather than one freshly faulted in.
  size_t response_pool_bytes = 128u << 20;
  // Request bytes pulled ahead of the connection.
  size_t request_queue_bytes = 1u << 20;
  // libcurl's receive buffer (CURLOPT_BUFFERSIZE): at least 512 KiB, at
  // most libcurl's maximum.
  size_t buffer_size = 512u << 10;
  // Connection driver threads, each with its own connection pool; requests
  // go to the one with the fewest exchanges in flight.
  size_t driver_threads = 1;
  // Response chunks carry the CRC-64 of their bytes (Bytes::crc64), folded
  // by the driver thread as it fills them, while they are still in its cache.
  bool response_crc64 = false;
};

// Settings of a client that carries object bodies: bodies are received (and, over HTTPS,
// decrypted) on the connection driver threads, one per core (at most eight), as one thread
// would cap a stream's parallel ranges, and all the client's streams, at one core; with fewer
// drivers than cores, a machine busy with other work gives the bodies' receiving (the
// client's hot path) the share of fewer threads than it has cores to run on. Chunks of
// 2 MiB: a 1 MiB read takes a slice of one chunk instead of gathering four, and the per-chunk
// hand-off and wake-ups cost a quarter as much per byte. Each chunk carries its CRC-64, folded
// while the bytes are still in the driver's cache, for the ranged reads that check it. Up to
// 1 GiB of chunk buffers kept for reuse while bodies run, and until the client has run none for
// kIdleMemoryGrace: readers hold hundreds of MiB of chunks under their buffer quotas, often return
// them after their last range ended and before the next one starts, and a buffer freed beyond
// the pool's keep comes back as fresh pages that the driver thread faults in (and the kernel
// zeroes) as it fills them.
void set_object_body_settings(HttpSettings& settings);

// Part of the engine's give-back of idle memory, which its threads run once or twice a second
// while any client of the process has them (at most twice a second in all): a keeper of memory
// for reads (a pool of result objects) gives back what no read asked for within
// kIdleMemoryGrace. One per process; null: none.
using IdleGiveBack = void (*)() noexcept;
void set_idle_give_back(IdleGiveBack give_back) noexcept;

// Memory kept for reuse (response chunk buffers, libcurl's buffer slots, a pool of read results) is
// given back once it has not been used for this long.
inline constexpr std::chrono::seconds kIdleMemoryGrace{1};

// The process's one trim of idle memory: libcurl's free buffer slots beyond the few taken first
// and the heap's free memory go back to the system. The engine runs it once its clients have had
// no exchange for kIdleMemoryGrace; a caller that has just let go of much memory (the close of
// the last client) may run it too.
void give_back_idle_memory() noexcept;

// The header lines of one response head as the driver thread parses them:
// each name (lower-cased) and value (trimmed; empty when not printable) in
// one string, each behind its length. A response keeps them so: its readers
// look at the lines in place (HttpResponse::each_header, header), and the
// HttpHeaders of them (lines()) are made only for a reader that asks for that
// list, on the consumer's thread.
class HeadLines {
 public:
  HeadLines() = default;
  HeadLines(HeadLines&& o) noexcept
      : text_(std::move(o.text_)),
        count_(std::exchange(o.count_, 0)),
        last_value_(std::exchange(o.last_value_, 0)) {
    o.text_.clear();
  }
  HeadLines& operator=(HeadLines&& o) noexcept {
    if (this != &o) {
      text_ = std::move(o.text_);
      count_ = std::exchange(o.count_, 0);
      last_value_ = std::exchange(o.last_value_, 0);
      o.text_.clear();
    }
    return *this;
  }

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  void reserve(size_t bytes) { text_.reserve(bytes); }
  // Drops the lines; the room is kept.
  void clear() {
    text_.clear();
    count_ = 0;
    last_value_ = 0;
  }
  // Adds a line; its name is lower-cased here.
  void add(std::string_view name, std::string_view value) {
    size_t at = text_.size() + kLen;
    put(name);
    std::transform(text_.begin() + static_cast<std::ptrdiff_t>(at), text_.end(),
                   text_.begin() + static_cast<std::ptrdiff_t>(at),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    last_value_ = static_cast<uint32_t>(text_.size());
    put(value);
    ++count_;
  }
  // The value of the last line added (none added: empty).
  std::string_view last_value() const {
    return count_ ? std::string_view(text_).substr(last_value_ + kLen, length_at(last_value_))
                  : std::string_view();
  }
  // Replaces the value of the last line added (there is one).
  void set_last_value(std::string_view value) {
    text_.resize(last_value_);
    put(value);
  }
  // Calls f(name, value) for every line, in order.
  template <class F>
  void each(F&& f) const {
    size_t at = 0;
    for (size_t i = 0; i < count_; ++i) {
      std::string_view name = std::string_view(text_).substr(at + kLen, length_at(at));
      at += kLen + name.size();
      std::string_view value = std::string_view(text_).substr(at + kLen, length_at(at));
      at += kLen + value.size();
      f(name, value);
    }
  }
  HttpHeaders lines() const {
    HttpHeaders out;
    out.reserve(count_);
    each([&](std::string_view n, std::string_view v) { out.emplace_back(n, v); });
    return out;
  }

 private:
  static constexpr size_t kLen = sizeof(uint32_t);
  void put(std::string_view v) {
    auto n = static_cast<uint32_t>(v.size());  // a line is far below 4 GiB (libcurl's limit)
    char len[kLen];
    std::memcpy(len, &n, kLen);
    text_.append(len, kLen).append(v);
  }
  size_t length_at(size_t at) const {
    uint32_t n;
    std::memcpy(&n, text_.data() + at, kLen);
    return n;
  }
  std::string text_;
  uint32_t count_ = 0;
  uint32_t last_value_ = 0;  // where the last value's length is
};

class HttpTransfer;
class HttpDriver;

class HttpResponse {
 public:
  HttpResponse() = default;
  explicit HttpResponse(std::shared_ptr<HttpTransfer> transfer);
  HttpResponse(HttpResponse&&) noexcept = default;
  HttpResponse& operator=(HttpResponse&& other) noexcept;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;
  // Dropping a response whose body is not finished cancels the transfer.
  ~HttpResponse();

  uint16_t status() const { return status_; }
  // In arrival order, names lower-cased, duplicates kept; a value holding
  // bytes other than tab and 0x20-0x7E reads as empty. Made on the first
  // call: a reader that only looks at some lines uses each_header() or
  // header(), which read them in place.
  const HttpHeaders& headers() const;
  // Calls f(name, value) for every header line, as headers() lists them,
  // without making a list or a string.
  template <class F>
  void each_header(F&& f) const {
    lines_.each(f);
  }
  size_t header_count() const { return lines_.size(); }
  // The value of the last header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view lower_name) const;
  // Declared body length, when the response declares one.
  std::optional<uint64_t> content_length() const { return content_length_; }
  // Address and port of the peer that answered (the proxy when one is used),
  // when the connection reports it.
  const std::optional<asio::ip::tcp::endpoint>& peer() const { return peer_; }

  // Next body chunk; std::nullopt at the end of the body. Waits honour
  // cancellation (HttpErrorKind::Cancelled; the transfer keeps running).
  asio::awaitable<ChunkResult<HttpError>> next_chunk();
  // Bytes received and not yet taken by next_chunk().
  size_t buffered_bytes() const;
  // Ends the transfer now and releases its buffers; later reads of an
  // unfinished body fail with HttpErrorKind::Cancelled.
  void cancel();

 private:
  std::shared_ptr<HttpTransfer> transfer_;
  bool cancelled_ = false;
  uint16_t status_ = 0;
  HeadLines lines_;
  mutable std::optional<HttpHeaders> headers_;  // made from lines_ when first asked for
  std::optional<uint64_t> content_length_;
  std::optional<asio::ip::tcp::endpoint> peer_;
};

class HttpClient {
 public:
  static std::expected<std::shared_ptr<HttpClient>, HttpError> create(HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and completes once the final response head has
  // arrived (interim 1xx heads and followed redirects are skipped). The
  // exchange keeps what it needs of the client: dropping the client while
  // it runs is safe. A streamed request body is pulled by a task of the
  // caller's runtime when the caller runs on one.
  asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request);

  // Exchanges currently registered with the connection driver.
  size_t active_transfers() const;

  struct Private;
  explicit HttpClient(std::unique_ptr<Private> p);

 private:
  std::shared_ptr<Private> p_;
};

// Checks a header name (an HTTP token) and value (no CR, LF or NUL).
std::expected<void, HttpError> validate_header(std::string_view name, std::string_view value);

}  // namespace qel_platform
