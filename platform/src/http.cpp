// HTTP client over libcurl's multi interface: one driver thread per client.
//
// Threads: the driver thread owns the multi handle and every easy handle that
// is registered with it; callers talk to it through a command queue and
// curl_multi_wakeup. Pausing and resuming a transfer happens only there.
// Results cross back through WakeSignal, which resumes the waiting coroutine
// on its own executor.
#include "qel_platform/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "http_signal.hpp"
#include "process_internal.hpp"
#include "qel_platform/runtime.hpp"

namespace qel_platform {

using detail::WakeSignal;

asio::awaitable<ChunkResult<std::string>> BufferBodySource::next() {
  if (next_ >= chunks_.size()) co_return std::optional<Bytes>{};
  co_return std::optional<Bytes>{std::move(chunks_[next_++])};
}

std::string_view to_string(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Delete: return "DELETE";
    case HttpMethod::Head: return "HEAD";
  }
  return "GET";
}

// ------------------------------------------------------------ validation --

namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool has_line_breaks(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

HttpError make_error(HttpErrorKind kind, std::string message) { return HttpError{kind, std::move(message)}; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

// A plain decimal length, with an optional leading '+'.
std::optional<uint64_t> parse_length(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

bool printable_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

void global_init() { detail::install_process_hooks(); }

using detail::made_before_fork;

HttpError forked_error() {
  return make_error(HttpErrorKind::Closed,
                    "http client made by the parent process before fork() cannot be used in the child; make a new "
                    "client in the child");
}

struct UrlParts {
  std::string scheme, host;
  uint16_t port = 0;
};

std::expected<UrlParts, HttpError> parse_url(const std::string& url) {
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::unexpected(make_error(HttpErrorKind::InvalidRequest, "invalid url"));
  }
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

std::string resolve_entry(std::string_view host, uint16_t port, const std::vector<asio::ip::address>& addrs) {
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

// TLS material given in the settings, parsed once.
struct TlsMaterial {
  X509* extra_root = nullptr;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::vector<X509*> chain;
  // The identity re-encoded for libcurl: certificate chain, then key.
  std::string cert_pem, key_pem;

  ~TlsMaterial() {
    if (extra_root) X509_free(extra_root);
    if (cert) X509_free(cert);
    if (key) EVP_PKEY_free(key);
    for (X509* c : chain) X509_free(c);
  }
  bool any() const { return extra_root || cert; }
};

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

CURLcode ssl_ctx_callback(CURL*, void* ssl_ctx, void* user) {
  auto* tls = static_cast<const TlsMaterial*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (tls->extra_root) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (X509_STORE_add_cert(store, tls->extra_root) != 1) ERR_clear_error();  // already present
  }
  return CURLE_OK;
}

}  // namespace

std::expected<void, HttpError> validate_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); }))
    return std::unexpected(make_error(HttpErrorKind::InvalidRequest, "invalid header name"));
  if (has_line_breaks(value))
    return std::unexpected(make_error(HttpErrorKind::InvalidRequest, fmt::format("invalid value of header {}", name)));
  return {};
}

// -------------------------------------------------------------- transfer --

// Easy handles kept for reuse: a reset handle keeps its transfer buffer, so
// short requests do not allocate one each time.
struct EasyPool {
  explicit EasyPool(size_t cap) : cap(cap) {}
  ~EasyPool() {
    if (made_before_fork(generation)) return;  // a parent's handles: leave them alone
    for (CURL* e : free) curl_easy_cleanup(e);
  }
  const uint64_t generation = fork_generation();
  CURL* take() {
    {
      std::lock_guard lk(mu);
      if (!free.empty()) {
        CURL* e = free.back();
        free.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* e) {
    curl_easy_reset(e);
    {
      std::lock_guard lk(mu);
      if (free.size() < cap) {
        free.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }
  std::mutex mu;
  std::vector<CURL*> free;
  size_t cap;
};

struct ClientConfig {
  HttpSettings settings;
  std::vector<std::string> static_resolve;
  std::shared_ptr<TlsMaterial> tls;
  std::shared_ptr<EasyPool> easy_pool;
};

class HttpTransfer : public std::enable_shared_from_this<HttpTransfer> {
 public:
  ~HttpTransfer() {
    // In a forked child the easy handle may hold the parent's connection.
    if (made_before_fork(generation)) return;
    if (easy) curl_easy_cleanup(easy);
    release_lists();
  }

  const uint64_t generation = fork_generation();

  void release_lists() {
    if (header_list) curl_slist_free_all(header_list);
    if (resolve_list) curl_slist_free_all(resolve_list);
    header_list = resolve_list = nullptr;
  }

  std::weak_ptr<HttpDriver> driver;
  std::shared_ptr<const ClientConfig> config;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool follow_redirects = false;
  size_t down_limit = 0;
  size_t up_limit = 0;

  // Driver thread only: the owning driver, response bytes being gathered
  // into one chunk, and wake-ups to deliver at the end of the driver round.
  HttpDriver* drv = nullptr;
  BytesMut assembly;
  uint64_t received = 0;
  unsigned pending = 0;
  bool in_dirty = false;
  static constexpr unsigned kHead = 1, kData = 2, kPump = 4;
  static constexpr size_t kChunk = 64u << 10;
  void mark(unsigned what);

  // Hands the gathered bytes to the consumer queue.
  void push_assembly() {
    if (assembly.empty()) return;
    size_t n = assembly.size();
    Bytes b = std::move(assembly).freeze();
    assembly = BytesMut();
    std::lock_guard lk(mu);
    down_q.push_back(std::move(b));
    down_bytes += n;
  }

  // Head parsing state, driver thread only.
  HttpHeaders block;
  int block_status = 0;
  bool block_open = false;
  bool block_has_location = false;

  std::mutex mu;  // guards everything below
  bool head_done = false;
  uint16_t status = 0;
  HttpHeaders headers;
  std::optional<uint64_t> content_length;
  std::optional<asio::ip::tcp::endpoint> peer;
  std::optional<std::pair<int, HttpHeaders>> last_head;  // last complete head seen

  std::deque<Bytes> down_q;
  size_t down_bytes = 0;
  bool recv_paused = false;
  bool resume_posted = false;

  bool has_body = false;
  std::optional<uint64_t> up_length;
  uint64_t up_sent = 0;
  std::deque<Bytes> up_q;
  size_t up_off = 0;  // bytes of up_q.front() already sent
  size_t up_bytes = 0;
  bool up_eof = false;
  std::optional<std::string> up_error;
  bool send_paused = false;

  bool added = false;
  bool done = false;
  std::optional<HttpError> error;

  std::shared_ptr<WakeSignal> head_sig = WakeSignal::make();
  std::shared_ptr<WakeSignal> data_sig = WakeSignal::make();
  std::shared_ptr<WakeSignal> pump_sig = WakeSignal::make();

  // The body pump's strand and cancellation. Owned by the pump coroutine, so
  // nothing bound to the caller's executor outlives the pump; the transfer
  // only reaches it while the pump runs.
  struct PumpControl {
    explicit PumpControl(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal cancel;
    bool running = true;  // touched on strand only
  };
  std::weak_ptr<PumpControl> pump;
  // The body pump when it runs as a task of the caller's runtime.
  JoinHandle<void> pump_task;

  void notify_all() {
    head_sig->notify();
    data_sig->notify();
    pump_sig->notify();
  }

  // Interrupts a body pump that waits on its source.
  // Posting under the lock: the pump clears `pump` under the same lock
  // before it ends, so the strand is still served when this is queued.
  void stop_pump() {
    std::unique_lock lk(mu);
    if (pump_task) {
      auto h = std::move(pump_task);
      lk.unlock();
      h.abort();
      return;
    }
    auto c = pump.lock();
    if (!c) return;
    auto* raw = c.get();
    asio::post(raw->strand, [c = std::move(c)] {
      if (c->running) c->cancel.emit(asio::cancellation_type::terminal);
    });
  }

  // Driver thread: a whole head block has arrived.
  void finish_block() {
    int st = block_status;
    HttpHeaders hs = std::move(block);
    block.clear();
    block_open = false;
    bool had_location = block_has_location;
    block_has_location = false;
    if (st >= 100 && st < 200) return;  // interim answer
    if (follow_redirects && st >= 300 && st < 400 && st != 304 && had_location) {
      // libcurl follows it; keep it only in case it is the last one.
      std::lock_guard lk(mu);
      last_head.emplace(st, std::move(hs));
      return;
    }
    complete_head(st, std::move(hs));
  }

  // Driver thread: the address and port of the connection that answered.
  std::optional<asio::ip::tcp::endpoint> connection_peer() const {
    if (!easy) return std::nullopt;
    char* ip = nullptr;
    long port = -1;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || !ip || !*ip) return std::nullopt;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port) != CURLE_OK || port < 0 || port > 65535)
      return std::nullopt;
    asio::error_code ec;
    auto addr = asio::ip::make_address(ip, ec);
    if (ec) return std::nullopt;
    return asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(port));
  }

  void complete_head(int st, HttpHeaders hs) {
    auto from = connection_peer();
    {
      std::lock_guard lk(mu);
      if (head_done) return;
      head_done = true;
      peer = from;
      status = static_cast<uint16_t>(st);
      content_length.reset();
      for (auto& [n, v] : hs)
        if (n == "content-length") content_length = parse_length(v);
      headers = std::move(hs);
      last_head.reset();
    }
    mark(kHead);
  }

  static size_t on_header(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<HttpTransfer*>(ud);
    size_t total = size * n;
    std::string_view line(buf, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    {
      std::lock_guard lk(t->mu);
      if (t->head_done) return total;  // trailers
    }
    if (line.starts_with("HTTP/")) {
      t->block.clear();
      t->block_open = true;
      t->block_has_location = false;
      t->block_status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto code = line.substr(sp + 1, 3);
        int v = 0;
        for (char c : code) v = (c >= '0' && c <= '9') ? v * 10 + (c - '0') : v;
        t->block_status = v;
      }
      return total;
    }
    if (!t->block_open) return total;
    if (line.empty()) {
      t->finish_block();
      return total;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->block.empty()) {
      auto& last = t->block.back().second;  // folded continuation line
      std::string_view more = trim_ows(line);
      if (!last.empty() || !more.empty()) last = fmt::format("{} {}", last, more);
      if (!printable_value(last)) last.clear();
      return total;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return total;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    std::string_view value = trim_ows(line.substr(colon + 1));
    if (name == "location") t->block_has_location = true;
    t->block.emplace_back(std::move(name), printable_value(value) ? std::string(value) : std::string());
    return total;
  }

  static size_t on_write(char* ptr, size_t size, size_t n, void* ud) {
    auto* t = static_cast<HttpTransfer*>(ud);
    size_t total = size * n;
    bool need_head = false;
    {
      std::lock_guard lk(t->mu);
      need_head = !t->head_done;
    }
    if (need_head) {
      // Body bytes always follow a complete head; take the one we have.
      if (t->block_open) t->finish_block();
      std::optional<std::pair<int, HttpHeaders>> last;
      {
        std::lock_guard lk(t->mu);
        if (!t->head_done) last = std::move(t->last_head);
      }
      if (last) t->complete_head(last->first, std::move(last->second));
    }
    std::optional<uint64_t> declared;
    {
      std::lock_guard lk(t->mu);
      if (t->down_bytes + t->assembly.size() >= t->down_limit) {
        t->recv_paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      declared = t->content_length;
    }
    if (t->assembly.remaining_capacity() < total) {
      t->push_assembly();
      // Small bodies get a buffer of their own size, large ones big chunks.
      size_t want = kChunk;
      if (declared && *declared > t->received) want = std::min<uint64_t>(want, *declared - t->received);
      t->assembly = BytesMut::with_capacity(std::max(want, total));
    }
    t->assembly.append(std::string_view(ptr, total));
    t->received += total;
    t->mark(kData);
    return total;
  }

  static size_t on_read(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<HttpTransfer*>(ud);
    size_t room = size * n;
    size_t copied = 0;
    {
      std::lock_guard lk(t->mu);
      if (!t->has_body) return 0;
      if (t->up_error) return CURL_READFUNC_ABORT;
      uint64_t remaining = t->up_length ? *t->up_length - t->up_sent : UINT64_MAX;
      while (copied < room && remaining > 0 && !t->up_q.empty()) {
        Bytes& front = t->up_q.front();
        size_t avail = front.size() - t->up_off;
        size_t take = std::min<uint64_t>({avail, room - copied, remaining});
        std::memcpy(buf + copied, front.data() + t->up_off, take);
        copied += take;
        remaining -= take;
        t->up_off += take;
        t->up_bytes -= take;
        if (t->up_off == front.size()) {
          t->up_q.pop_front();
          t->up_off = 0;
        }
      }
      t->up_sent += copied;
      if (copied == 0) {
        if (remaining == 0) return 0;  // declared length reached: the rest is cut
        if (t->up_eof) {
          if (t->up_length) {
            t->up_error = fmt::format("request body ended early, expected {} bytes, got {}", *t->up_length,
                                      t->up_sent);
            return CURL_READFUNC_ABORT;
          }
          return 0;
        }
        t->send_paused = true;
      }
    }
    t->mark(kPump);
    return copied == 0 ? CURL_READFUNC_PAUSE : copied;
  }
};

// ---------------------------------------------------------------- driver --

class HttpDriver : public std::enable_shared_from_this<HttpDriver>, public detail::ProcessMember {
 public:
  explicit HttpDriver(size_t max_idle) {
    multi_ = curl_multi_init();
    if (multi_) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max<size_t>(max_idle, 1)));
  }

  ~HttpDriver() override {
    stop_and_join();
    if (multi_) curl_multi_cleanup(multi_);
  }

  // Made through this: in a forked child a parent's driver is never torn
  // down (its thread is gone, and tearing down its multi handle would close
  // or write to the parent's connections).
  static std::shared_ptr<HttpDriver> make(size_t max_idle) {
    return std::shared_ptr<HttpDriver>(new HttpDriver(max_idle), [](HttpDriver* d) {
      if (made_before_fork(d->generation_)) {
        detail::keep_forever(d);
        return;
      }
      delete d;
    });
  }

  bool valid() const { return multi_ != nullptr; }

  std::expected<void, HttpError> start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return std::unexpected(make_error(HttpErrorKind::Build, fmt::format("cannot start a driver thread: {}", e.what())));
    }
    return {};
  }

  void process_shutdown() override {
    if (made_before_fork(generation_)) return;
    stop_and_join();
  }

  // Stops the driver thread and ends every exchange with HttpErrorKind::Closed.
  void stop_and_join() {
    std::lock_guard stop_lk(stop_mu_);
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    if (multi_) curl_multi_wakeup(multi_);
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();  // dropped from its own thread: it ends on its own
      else
        thread_.join();
    }
    for (auto& [easy, t] : live_) close_transfer(t, true);
    live_.clear();
    active_.store(0);
    std::vector<Command> cmds;
    {
      std::lock_guard lk(mu_);
      cmds.swap(cmds_);
    }
    for (auto& c : cmds)
      if (c.op == Op::Add) close_transfer(c.t, false);
  }

  enum class Op { Add, Cancel, Resume };

  // False when the driver no longer takes commands (stopped, or made by
  // the parent of this forked process).
  bool post(Op op, std::shared_ptr<HttpTransfer> t) {
    if (made_before_fork(generation_)) return false;
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      if (stop_) return false;
      wake = cmds_.empty();  // otherwise a wake-up is already on its way
      cmds_.push_back({op, std::move(t)});
    }
    if (wake) curl_multi_wakeup(multi_);
    return true;
  }

  size_t active() const { return active_.load(); }

  void mark_dirty(HttpTransfer* t) { dirty_.push_back(t->shared_from_this()); }

 private:
  struct Command {
    Op op;
    std::shared_ptr<HttpTransfer> t;
  };

  void close_transfer(const std::shared_ptr<HttpTransfer>& t, bool in_multi) {
    if (in_multi && t->easy) curl_multi_remove_handle(multi_, t->easy);
    if (t->easy) curl_easy_cleanup(t->easy);
    t->easy = nullptr;
    {
      std::lock_guard lk(t->mu);
      if (!t->done) {
        t->done = true;
        if (!t->error) t->error = make_error(HttpErrorKind::Closed, "http client closed");
      }
    }
    t->notify_all();
    t->stop_pump();
  }

  void run() {
    std::vector<Command> cmds;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stop_) return;
        cmds.swap(cmds_);
      }
      for (auto& c : cmds) handle(c);
      cmds.clear();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      flush_dirty();
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // Delivers the wake-ups gathered during a round, one per signal.
  void flush_dirty() {
    std::vector<std::shared_ptr<HttpTransfer>> list;
    list.swap(dirty_);
    for (auto& t : list) {
      t->in_dirty = false;
      t->push_assembly();
      unsigned p = std::exchange(t->pending, 0u);
      if (p & HttpTransfer::kHead) t->head_sig->notify();
      if (p & HttpTransfer::kData) t->data_sig->notify();
      if (p & HttpTransfer::kPump) t->pump_sig->notify();
    }
  }

  void handle(Command& c) {
    auto& t = c.t;
    switch (c.op) {
      case Op::Add: {
        {
          std::lock_guard lk(t->mu);
          if (t->done) return;  // cancelled before it started
          t->added = true;
        }
        t->drv = this;
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          {
            std::lock_guard lk(t->mu);
            t->done = true;
            t->error = make_error(HttpErrorKind::Transport, "cannot register transfer");
          }
          t->notify_all();
          t->stop_pump();
          return;
        }
        live_[t->easy] = t;
        active_.store(live_.size());
        return;
      }
      case Op::Cancel: {
        auto it = t->easy ? live_.find(t->easy) : live_.end();
        if (it != live_.end()) {
          curl_multi_remove_handle(multi_, t->easy);
          live_.erase(it);
          active_.store(live_.size());
        }
        if (t->easy) curl_easy_cleanup(t->easy);
        t->easy = nullptr;
        {
          std::lock_guard lk(t->mu);
          if (!t->done) {
            t->done = true;
            t->error = make_error(HttpErrorKind::Cancelled, "request cancelled");
          }
          // Release buffered bytes at once.
          t->assembly = BytesMut();
          t->down_q.clear();
          t->down_bytes = 0;
          t->up_q.clear();
          t->up_bytes = 0;
        }
        t->notify_all();
        t->stop_pump();
        return;
      }
      case Op::Resume: {
        if (!t->easy || !live_.contains(t->easy)) return;
        int mask = 0;
        {
          std::lock_guard lk(t->mu);
          t->resume_posted = false;
          if (t->recv_paused && t->down_bytes < t->down_limit) t->recv_paused = false;
          if (t->send_paused && (t->up_bytes > 0 || t->up_eof || t->up_error)) t->send_paused = false;
          if (t->recv_paused) mask |= CURLPAUSE_RECV;
          if (t->send_paused) mask |= CURLPAUSE_SEND;
        }
        curl_easy_pause(t->easy, mask);
        return;
      }
    }
  }

  void finish(CURL* easy, CURLcode result) {
    auto it = live_.find(easy);
    if (it == live_.end()) return;
    auto t = it->second;
    live_.erase(it);
    active_.store(live_.size());
    curl_multi_remove_handle(multi_, easy);
    std::optional<std::pair<int, HttpHeaders>> last;
    {
      std::lock_guard lk(t->mu);
      if (result == CURLE_OK && !t->head_done) last = std::move(t->last_head);
    }
    if (last) t->complete_head(last->first, std::move(last->second));
    t->push_assembly();
    {
      std::lock_guard lk(t->mu);
      if (result != CURLE_OK && !t->error) {
        std::string detail = t->errbuf[0] ? fmt::format("{}: {}", curl_easy_strerror(result), t->errbuf)
                                          : std::string(curl_easy_strerror(result));
        HttpErrorKind kind = HttpErrorKind::Transport;
        if (t->up_error && (result == CURLE_ABORTED_BY_CALLBACK || result == CURLE_READ_ERROR)) {
          kind = HttpErrorKind::Body;
          detail = *t->up_error;
        } else if (result == CURLE_OPERATION_TIMEDOUT) {
          kind = HttpErrorKind::Timeout;
        } else if (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST ||
                   result == CURLE_COULDNT_RESOLVE_PROXY) {
          kind = HttpErrorKind::Connect;
        }
        t->error = make_error(kind, std::move(detail));
      } else if (result == CURLE_OK && !t->head_done && !t->error) {
        t->error = make_error(HttpErrorKind::Transport, "no response head received");
      }
      t->done = true;
    }
    t->config->easy_pool->give(t->easy);
    t->easy = nullptr;
    t->notify_all();
    t->stop_pump();
  }

  const uint64_t generation_ = fork_generation();
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex stop_mu_;
  std::mutex mu_;
  std::vector<Command> cmds_;
  bool stop_ = false;
  std::unordered_map<CURL*, std::shared_ptr<HttpTransfer>> live_;  // driver thread only
  std::vector<std::shared_ptr<HttpTransfer>> dirty_;               // driver thread only
  std::atomic<size_t> active_{0};
};

void HttpTransfer::mark(unsigned what) {
  pending |= what;
  if (!in_dirty && drv) {
    in_dirty = true;
    drv->mark_dirty(this);
  }
}

// -------------------------------------------------------------- response --

HttpResponse::HttpResponse(std::shared_ptr<HttpTransfer> transfer) : transfer_(std::move(transfer)) {
  std::lock_guard lk(transfer_->mu);
  status_ = transfer_->status;
  headers_ = transfer_->headers;
  content_length_ = transfer_->content_length;
  peer_ = transfer_->peer;
}

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    cancel();
    transfer_ = std::move(other.transfer_);
    cancelled_ = other.cancelled_;
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    content_length_ = other.content_length_;
    peer_ = other.peer_;
  }
  return *this;
}

HttpResponse::~HttpResponse() { cancel(); }

void HttpResponse::cancel() {
  auto t = std::move(transfer_);
  if (!t) return;
  cancelled_ = true;
  if (made_before_fork(t->generation)) return;  // the parent's exchange: not ours to end
  {
    std::lock_guard lk(t->mu);
    if (t->done) return;
  }
  if (auto d = t->driver.lock()) d->post(HttpDriver::Op::Cancel, t);
}

std::optional<std::string_view> HttpResponse::header(std::string_view lower_name) const {
  std::optional<std::string_view> out;
  for (auto& [n, v] : headers_)
    if (n == lower_name) out = v;
  return out;
}

size_t HttpResponse::buffered_bytes() const {
  if (!transfer_) return 0;
  std::lock_guard lk(transfer_->mu);
  return transfer_->down_bytes;
}

asio::awaitable<ChunkResult<HttpError>> HttpResponse::next_chunk() {
  auto t = transfer_;
  if (!t) {
    // A cancelled body must not read as a complete one.
    if (cancelled_) co_return std::unexpected(make_error(HttpErrorKind::Cancelled, "request cancelled"));
    co_return std::optional<Bytes>{};
  }
  if (made_before_fork(t->generation)) co_return std::unexpected(forked_error());
  for (;;) {
    std::optional<Bytes> chunk;
    bool resume = false;
    {
      std::lock_guard lk(t->mu);
      if (!t->down_q.empty()) {
        chunk = std::move(t->down_q.front());
        t->down_q.pop_front();
        t->down_bytes -= chunk->size();
        if (t->recv_paused && !t->resume_posted && t->down_bytes <= t->down_limit / 2) {
          t->resume_posted = true;
          resume = true;
        }
      } else if (t->done) {
        if (t->error) co_return std::unexpected(*t->error);
        co_return std::optional<Bytes>{};
      }
    }
    if (chunk) {
      if (resume)
        if (auto d = t->driver.lock()) d->post(HttpDriver::Op::Resume, t);
      co_return chunk;
    }
    if (!co_await t->data_sig->wait())
      co_return std::unexpected(make_error(HttpErrorKind::Cancelled, "body read cancelled"));
  }
}

// ---------------------------------------------------------------- client --

struct HttpClient::Private {
  std::shared_ptr<const ClientConfig> config;
  std::vector<std::shared_ptr<HttpDriver>> drivers;
  std::atomic<size_t> next_driver{0};
  const uint64_t generation = fork_generation();
};

HttpClient::HttpClient(std::unique_ptr<Private> p) : p_(std::move(p)) {}
HttpClient::~HttpClient() = default;

size_t HttpClient::active_transfers() const {
  size_t n = 0;
  for (auto& d : p_->drivers) n += d->active();
  return n;
}

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(HttpSettings settings) {
  global_init();
  auto build_error = [](std::string m) { return std::unexpected(make_error(HttpErrorKind::Build, std::move(m))); };
  if (has_line_breaks(settings.user_agent)) return build_error("invalid user agent");
  for (auto* proxy : {&settings.http_proxy, &settings.https_proxy}) {
    if (proxy->empty()) continue;
    auto parts = parse_url(*proxy);
    if (!parts) return build_error(fmt::format("invalid proxy url {}", *proxy));
  }
  settings.buffer_size = std::clamp<size_t>(settings.buffer_size, 512u << 10, CURL_MAX_READ_SIZE);
  settings.response_queue_bytes = std::max<size_t>(settings.response_queue_bytes, 1);
  settings.request_queue_bytes = std::max<size_t>(settings.request_queue_bytes, 1);

  auto config = std::make_shared<ClientConfig>();
  auto tls = std::make_shared<TlsMaterial>();
  if (!settings.extra_root_der.empty()) {
    auto* p = reinterpret_cast<const unsigned char*>(settings.extra_root_der.data());
    tls->extra_root = d2i_X509(nullptr, &p, static_cast<long>(settings.extra_root_der.size()));
    if (!tls->extra_root) return build_error(fmt::format("invalid DER certificate: {}", openssl_error_text()));
  }
  if (!settings.client_identity_pem.empty()) {
    const auto& pem = settings.client_identity_pem;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    tls->key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (!tls->cert)
        tls->cert = c;
      else
        tls->chain.push_back(c);
    }
    BIO_free(bio);
    ERR_clear_error();
    if (!tls->key || !tls->cert) return build_error("invalid PEM identity: a private key and a certificate are needed");
    if (X509_check_private_key(tls->cert, tls->key) != 1)
      return build_error("invalid PEM identity: the key does not match the certificate");
    auto to_text = [](auto write) {
      BIO* out = BIO_new(BIO_s_mem());
      write(out);
      char* p = nullptr;
      long n = BIO_get_mem_data(out, &p);
      std::string text(p, static_cast<size_t>(n));
      BIO_free(out);
      return text;
    };
    tls->cert_pem = to_text([&](BIO* out) {
      PEM_write_bio_X509(out, tls->cert);
      for (X509* c : tls->chain) PEM_write_bio_X509(out, c);
    });
    tls->key_pem = to_text([&](BIO* out) { PEM_write_bio_PrivateKey(out, tls->key, nullptr, nullptr, 0, nullptr, nullptr); });
  }
  if (tls->any()) config->tls = std::move(tls);
  for (auto& h : settings.resolved_hosts) {
    if (h.host.empty() || h.addresses.empty() || has_line_breaks(h.host) || h.host.find(':') != std::string::npos)
      return build_error(fmt::format("invalid resolved host entry {}", h.host));
    config->static_resolve.push_back(resolve_entry(h.host, h.port, h.addresses));
  }
  size_t max_idle = settings.max_idle_connections;
  config->easy_pool = std::make_shared<EasyPool>(std::clamp<size_t>(max_idle, 4, 256));
  config->settings = std::move(settings);

  auto p = std::make_unique<Private>();
  p->config = std::move(config);
  size_t drivers = std::clamp<size_t>(p->config->settings.driver_threads, 1, 64);
  for (size_t i = 0; i < drivers; ++i) {
    auto d = HttpDriver::make(max_idle);
    if (!d->valid()) return build_error("cannot create a connection pool (curl_multi_init failed)");
    if (!detail::register_member(detail::ProcessMember::Rank::Engine, d))
      return std::unexpected(make_error(HttpErrorKind::Closed, "the process is shutting down"));
    if (auto st = d->start(); !st) return std::unexpected(st.error());
    p->drivers.push_back(std::move(d));
  }
  return std::make_shared<HttpClient>(std::move(p));
}

namespace {

// Makes the easy handle of one exchange.
std::expected<std::shared_ptr<HttpTransfer>, HttpError> make_transfer(
    const std::shared_ptr<const ClientConfig>& config, const HttpRequest& req, const UrlParts& url,
    std::vector<std::string> resolve) {
  const HttpSettings& s = config->settings;
  auto t = std::make_shared<HttpTransfer>();
  t->config = config;
  t->easy = config->easy_pool->take();
  if (!t->easy) return std::unexpected(make_error(HttpErrorKind::Build, "cannot create transfer"));
  CURL* e = t->easy;
  t->follow_redirects = s.max_redirects > 0;
  t->down_limit = s.response_queue_bytes;
  t->up_limit = s.request_queue_bytes;

  // Headers exactly as given; suppress libcurl's own where the caller gave none.
  bool has_accept = false, has_expect = false, has_content_type = false, has_length_header = false;
  std::optional<uint64_t> header_length;
  for (auto& [name, value] : req.headers) {
    if (iequals(name, "accept")) has_accept = true;
    if (iequals(name, "expect")) has_expect = true;
    if (iequals(name, "content-type")) has_content_type = true;
    if (iequals(name, "content-length")) {
      has_length_header = true;
      if (auto n = parse_length(value)) header_length = n;
    }
    std::string line = value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  if (!has_accept) t->header_list = curl_slist_append(t->header_list, "Accept:");
  if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");
  if (!has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  (void)has_length_header;

  for (auto& r : config->static_resolve) t->resolve_list = curl_slist_append(t->resolve_list, r.c_str());
  for (auto& r : resolve) t->resolve_list = curl_slist_append(t->resolve_list, r.c_str());

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpTransfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &HttpTransfer::on_read);
  curl_easy_setopt(e, CURLOPT_READDATA, t.get());
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(s.buffer_size));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(s.connect_timeout.count(), 1)));
  if (s.request_timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(s.request_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, s.tcp_nodelay ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, s.tcp_keepalive ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<int64_t>((s.idle_connection_time.count() + 999) / 1000, 1)));
  if (t->follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(s.max_redirects));
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // An empty proxy disables proxies, those of the environment included.
  const std::string& proxy = url.scheme == "https" ? s.https_proxy : s.http_proxy;
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!s.verify_tls) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  if (config->tls && config->tls->extra_root) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &ssl_ctx_callback);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, config->tls.get());
  }
  if (config->tls && config->tls->cert) {
    // libcurl copies blobs when they are set.
    curl_blob cert{config->tls->cert_pem.data(), config->tls->cert_pem.size(), CURL_BLOB_COPY};
    curl_blob key{config->tls->key_pem.data(), config->tls->key_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (!s.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, s.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  if (t->resolve_list) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);

  // Method and body framing.
  t->has_body = req.body != nullptr && req.method != HttpMethod::Head;
  t->up_length = req.body_length ? req.body_length : header_length;
  bool upload = t->has_body || req.method == HttpMethod::Put || req.method == HttpMethod::Post;
  if (upload) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(to_string(req.method)).c_str());
    curl_off_t size = !t->has_body ? 0 : t->up_length ? static_cast<curl_off_t>(*t->up_length) : -1;
    if (!t->has_body) t->up_length = 0;
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(std::min<size_t>(s.buffer_size, 2u << 20)));
  } else if (req.method == HttpMethod::Head) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == HttpMethod::Delete) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  return t;
}

// Pulls the request body into the transfer's queue until the body ends, the
// transfer ends or the pump is cancelled. A pump that stops before the end
// of the body fails the exchange.
asio::awaitable<void> pump_body(std::shared_ptr<HttpTransfer> t, std::shared_ptr<HttpBodySource> source,
                                HttpTransfer::PumpControl* control) {
  bool stopped = false;
  try {
    for (;;) {
      bool wait = false;
      {
        std::lock_guard lk(t->mu);
        if (t->done || t->up_eof || t->up_error) break;
        wait = t->up_bytes >= t->up_limit;
      }
      if (wait) {
        if (!co_await t->pump_sig->wait()) {
          stopped = true;
          break;
        }
        continue;
      }
      ChunkResult<std::string> r;
      try {
        r = co_await source->next();
      } catch (const asio::system_error& ex) {
        if (ex.code() == asio::error::operation_aborted) throw;
        r = std::unexpected(std::string(ex.what()));
      } catch (const std::exception& ex) {
        r = std::unexpected(std::string(ex.what()));
      }
      bool resume = false;
      {
        std::lock_guard lk(t->mu);
        if (t->done) break;
        if (!r)
          t->up_error = std::move(r.error());
        else if (!*r)
          t->up_eof = true;
        else if (!(*r)->empty()) {
          t->up_bytes += (*r)->size();
          t->up_q.push_back(std::move(**r));
        }
        resume = t->send_paused;
      }
      if (resume)
        if (auto d = t->driver.lock()) d->post(HttpDriver::Op::Resume, t);
    }
  } catch (...) {
    stopped = true;  // cancelled (the transfer ended, or the runtime shut down)
  }
  bool resume = false;
  {
    std::lock_guard lk(t->mu);
    t->pump.reset();
    if (stopped && !t->done && !t->up_eof && !t->up_error) {
      t->up_error = std::string("request body stopped: its task was cancelled");
      resume = true;
    }
  }
  if (resume)
    if (auto d = t->driver.lock()) d->post(HttpDriver::Op::Resume, t);
  if (control) control->running = false;
  source.reset();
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

namespace {

// The exchange itself: holds the client's state, never the client object,
// so that dropping the client while it runs is safe.
asio::awaitable<std::expected<HttpResponse, HttpError>> send_request(std::shared_ptr<HttpClient::Private> p,
                                                                      HttpRequest req) {
  if (made_before_fork(p->generation)) co_return std::unexpected(forked_error());
  auto config = p->config;
  auto driver = p->drivers[p->next_driver++ % p->drivers.size()];
  auto url = parse_url(req.url);
  if (!url) co_return std::unexpected(url.error());
  for (auto& [name, value] : req.headers)
    if (auto v = validate_header(name, value); !v) co_return std::unexpected(v.error());

  std::vector<std::string> resolve;
  if (config->settings.resolver && !is_ip_literal(url->host)) {
    auto addrs = co_await config->settings.resolver(url->host);
    if (!addrs) co_return std::unexpected(make_error(HttpErrorKind::Connect, addrs.error()));
    if (addrs->empty())
      co_return std::unexpected(make_error(HttpErrorKind::Connect, fmt::format("no address for {}", url->host)));
    resolve.push_back(resolve_entry(url->host, url->port, *addrs));
  }

  auto made = make_transfer(config, req, *url, std::move(resolve));
  if (!made) co_return std::unexpected(made.error());
  auto t = std::move(*made);
  t->driver = driver;

  auto ex = co_await asio::this_coro::executor;
  if (t->has_body) {
    if (auto rt = Runtime::of_executor(ex)) {
      // On a runtime the pump is one of its tasks: cancelled when the
      // transfer ends or the runtime shuts down, never outliving it.
      auto task = rt->spawn(pump_body(t, std::move(req.body), nullptr));
      if (task.is_finished()) {
        auto r = task.join_blocking();
        if (!r) co_return std::unexpected(make_error(HttpErrorKind::Closed, r.error().message()));
      }
      std::lock_guard lk(t->mu);
      t->pump_task = std::move(task);
    } else {
      // The completion handler owns the control block and lets it go on the
      // strand once the spawned coroutine has been torn down.
      auto control = std::make_shared<HttpTransfer::PumpControl>(ex);
      t->pump = control;
      auto* raw = control.get();
      asio::co_spawn(raw->strand, pump_body(t, std::move(req.body), raw),
                     asio::bind_cancellation_slot(raw->cancel.slot(), [control](std::exception_ptr) mutable {
                       auto* c = control.get();
                       asio::post(c->strand, [last = std::move(control)] {});
                     }));
    }
  }
  req.body.reset();
  if (!driver->post(HttpDriver::Op::Add, t)) {
    t->stop_pump();
    co_return std::unexpected(make_error(HttpErrorKind::Closed, "http client closed"));
  }
  CancelOnExit guard{t};

  for (;;) {
    {
      std::lock_guard lk(t->mu);
      if (t->head_done) break;
      if (t->done) {
        guard.t.reset();
        co_return std::unexpected(t->error.value_or(make_error(HttpErrorKind::Transport, "no response")));
      }
    }
    if (!co_await t->head_sig->wait())
      co_return std::unexpected(make_error(HttpErrorKind::Cancelled, "request cancelled"));
  }
  guard.t.reset();
  co_return HttpResponse(std::move(t));
}

}  // namespace

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) {
  return send_request(p_, std::move(request));
}

}  // namespace qel_platform
