// One exchange of the HTTP engine.
//
// Two sides share an HttpTransfer. The driver side (the libcurl callbacks,
// head parsing, the response chunk being gathered, time accounting) is only
// touched on the connection driver thread. The shared side (the head handed
// to the caller, the response and request byte queues, pause flags, the end
// and its error) is guarded by `mu`. Wake-ups cross from the driver to the
// caller's coroutines through WakeSignals.
#pragma once

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chunk_pool.hpp"
#include "http_alloc.hpp"
#include "http_signal.hpp"
#include "http_support.hpp"
#include "http_tls.hpp"
#include "qel_platform/crc64.hpp"
#include "qel_platform/runtime.hpp"

namespace qel_platform {

class HttpDriver;

namespace http_internal {
using detail::WakeSignal;

// The give-back of idle memory, called by the driver threads at least twice a second with their
// client's pool: the pool lets go of its spare buffers once it has been idle for the grace, and
// then the process's trim runs (give_back_idle_memory); at most twice a second, from one of the
// threads, the idle give-back runs (set_idle_give_back). A few atomic loads otherwise.
void give_back_when_idle(ChunkPool* pool, std::chrono::steady_clock::time_point now) noexcept;

// The buffer for the body bytes after `received` when the request's lender lends one there (see
// BodyBufferLender), else null with `want` cut to end where its next one would start. `origin`:
// the body's place in its resource, when known.
inline std::unique_ptr<LentStorage> lend_body_buffer(BodyBufferLender* lender,
                                                     std::optional<uint64_t> origin,
                                                     uint64_t received, uint64_t rest,
                                                     uint64_t& want) {
  if (lender == nullptr || !origin) return nullptr;
  uint64_t next = 0;
  auto lent = lender->lend(*origin + received, rest, next);
  if (!lent && next != 0) want = std::min(want, next);
  return lent;
}
}  // namespace http_internal

using namespace http_internal;

// Easy handles kept for reuse, with the client's options still set: the next
// exchange sets only the options that change per request (see make_transfer),
// so short requests do not set every option again (libcurl still takes its
// receive buffer anew for each transfer: http_alloc.hpp keeps those blocks
// warm). A handle remembers the scheme its proxy was
// set for, and whether its last exchange was a plain GET (then the next plain
// GET leaves its method and connection options as they are).
struct EasyPool {
  enum class Setup { Fresh, Http, Https };  // client options: none yet, or set for a scheme
  // A handle comes with its libcurl error buffer (CURLOPT_ERRORBUFFER): written
  // and read on the driver thread while the handle runs one exchange, it
  // stays with the handle instead of taking room in every exchange (and is
  // set on the handle once, when the handle is made).
  struct Kept {
    CURL* easy = nullptr;
    Setup setup = Setup::Fresh;
    std::unique_ptr<char[]> errbuf;
    bool plain_get = false;
    long buffer_size = 0;  // CURLOPT_BUFFERSIZE as last set (0: the client's, on a fresh handle)
  };
  explicit EasyPool(size_t cap) : cap(cap) {}
  ~EasyPool() {
    if (made_before_fork(generation)) return;  // a parent's handles: leave them alone
    for (auto& k : free) curl_easy_cleanup(k.easy);
  }
  const uint64_t generation = fork_generation();
  // A kept handle, preferring one set up for `want`; else a fresh one.
  Kept take(Setup want) {
    {
      std::lock_guard lk(mu);
      if (!free.empty()) {
        auto it = std::find_if(free.rbegin(), free.rend(),
                               [&](const Kept& k) { return k.setup == want; });
        if (it == free.rend()) it = free.rbegin();
        Kept k = std::move(*it);
        free.erase(std::next(it).base());
        k.errbuf[0] = '\0';
        return k;
      }
    }
    return Kept{curl_easy_init(), Setup::Fresh, std::make_unique<char[]>(CURL_ERROR_SIZE)};
  }
  // `had_resolve`: the exchange handed the handle resolve entries.
  void give(CURL* e, Setup setup, std::unique_ptr<char[]> errbuf, bool plain_get, long buffer_size,
            bool had_resolve) {
    // The lists of the ended exchange go now: libcurl reads them when the next
    // exchange starts. Its data pointers are set again before the handle runs.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (had_resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr));
    {
      std::lock_guard lk(mu);
      if (free.size() < cap) {
        free.push_back({e, setup, std::move(errbuf), plain_get, buffer_size});
        return;
      }
    }
    curl_easy_cleanup(e);
  }
  std::mutex mu;
  std::vector<Kept> free;
  size_t cap;
};

// A FIFO of chunks that allocates nothing until the first push (a GET never
// queues request chunks) and then reuses its room: a std::deque would take
// two allocations for each of an exchange's two queues at once.
class ChunkQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  Bytes& front() { return items_[head_]; }
  void push_back(Bytes b) {
    if (head_ > 0 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    items_.push_back(std::move(b));
  }
  // Room for `n` chunks, taken now (on the thread that will most likely free it).
  void reserve(size_t n) { items_.reserve(n); }
  void pop_front() {
    items_[head_] = Bytes();
    if (++head_ == items_.size()) clear();
  }
  // Drops every chunk; the room is kept.
  void clear() {
    items_.clear();
    head_ = 0;
  }

 private:
  std::vector<Bytes> items_;
  size_t head_ = 0;
};

// One origin's exchanges in flight and open connections on one driver. A new
// exchange can need a new connection (and so the resolver's answer for it)
// only when the exchanges in flight outnumber the connections: otherwise an
// idle one is reused. Sockets are counted by the driver's socket open and
// close callbacks.
struct OriginLoad {
  std::atomic<int64_t> in_flight{0};
  std::atomic<int64_t> sockets{0};
};

// An exchange's place among its origin's exchanges in flight: taken before
// the exchange is made, left when it ends (or when the slot is dropped).
class OriginSlot {
 public:
  OriginSlot() = default;
  explicit OriginSlot(std::shared_ptr<OriginLoad> load) : load_(std::move(load)) {
    load_->in_flight.fetch_add(1, std::memory_order_relaxed);
  }
  OriginSlot(OriginSlot&& o) noexcept : load_(std::move(o.load_)) {}
  OriginSlot& operator=(OriginSlot&& o) noexcept {
    if (this != &o) {
      leave();
      load_ = std::move(o.load_);
    }
    return *this;
  }
  ~OriginSlot() { leave(); }
  void leave() {
    if (auto l = std::exchange(load_, nullptr))
      l->in_flight.fetch_sub(1, std::memory_order_relaxed);
  }
  const std::shared_ptr<OriginLoad>& load() const { return load_; }

 private:
  std::shared_ptr<OriginLoad> load_;
};

struct ClientConfig {
  HttpSettings settings;
  std::shared_ptr<ChunkPool> chunks;
  std::vector<std::string> static_resolve;
  std::shared_ptr<TlsMaterial> tls;
  std::shared_ptr<EasyPool> easy_pool;
  // TLS roots from libcurl's default bundle file only (see bundle_only),
  // parsed once for all the client's connections; null otherwise.
  std::unique_ptr<SharedRoots> roots;
  // TLS connections read ahead (see set_up_tls_context): not where a proxy may speak TLS.
  bool tls_read_ahead = false;
};

class HttpTransfer : public std::enable_shared_from_this<HttpTransfer> {
 public:
  ~HttpTransfer() {
    // In a forked child the easy handle may hold the parent's connection.
    if (made_before_fork(generation)) return;
    if (easy) curl_easy_cleanup(easy);
    release_lists();
    if (config) config->chunks->remove_user();
  }

  const uint64_t generation = fork_generation();

  void release_lists() {
    if (resolve_list) curl_slist_free_all(resolve_list);
    header_list = resolve_list = nullptr;
  }

  std::weak_ptr<HttpDriver> driver;
  std::shared_ptr<const ClientConfig> config;
  CURL* easy = nullptr;
  EasyPool::Setup easy_setup = EasyPool::Setup::Fresh;  // what `easy` has set (for the pool)
  bool easy_plain_get = false;  // `easy` has the options of a plain GET (EasyPool::Kept)
  long easy_buffer = 0;         // libcurl's receive buffer size set on `easy` (EasyPool::Kept)
  // The request's header lines: one block holding the list's nodes, then the
  // lines they point at; owned here (not by curl_slist_append), so never freed
  // with curl_slist_free_all.
  curl_slist* header_list = nullptr;
  std::unique_ptr<curl_slist[]> header_block;
  curl_slist* resolve_list = nullptr;
  std::vector<std::string> resolve;  // this exchange's addresses of its host (the resolver's)
  // Counts the exchange in flight for its origin (a host name with a resolver),
  // and among its driver's exchanges (HttpDriver::load).
  OriginSlot origin_slot;
  OriginSlot driver_slot;
  void leave_slots() {
    origin_slot.leave();
    driver_slot.leave();
  }
  // libcurl's error text (CURL_ERROR_SIZE bytes), kept with `easy` (EasyPool::Kept).
  std::unique_ptr<char[]> errbuf;
  bool follow_redirects = false;
  size_t down_limit = 0;
  size_t up_limit = 0;

  // Time limits (see HttpDriver::check_time_limits); driver thread only.
  std::chrono::milliseconds request_timeout{0};
  std::chrono::milliseconds stall_limit{0};
  std::chrono::steady_clock::time_point started, last_progress, pause_began;
  std::chrono::steady_clock::duration paused_total{};
  bool drv_paused = false;
  // Stamped with the driver round's clock (set before libcurl runs the
  // transfer's callbacks), as on_write does: a head of ten lines read no
  // clock ten times.
  void note_progress() {
    last_progress = round_clock ? *round_clock : std::chrono::steady_clock::now();
  }
  void note_pause() {
    if (drv_paused) return;
    drv_paused = true;
    pause_began = std::chrono::steady_clock::now();
  }

  // Driver thread only: the owning driver, response bytes being gathered
  // into one chunk, the request chunk being sent, and wake-ups to deliver at
  // the end of the driver round.
  HttpDriver* drv = nullptr;
  size_t live_at = SIZE_MAX;  // its place among the driver's registered transfers
  // Why the last socket opened for this exchange could not be made (an errno; 0: it was made).
  int socket_errno = 0;
  // The time the driver's current round began (set by the driver).
  const std::chrono::steady_clock::time_point* round_clock = nullptr;
  Bytes up_cur;  // taken from up_q; its first up_cur_off bytes are sent
  size_t up_cur_off = 0;
  uint64_t up_sent = 0;
  // The buffer being filled (a pool buffer, or one of a short end's size);
  // its bytes not handed out yet make the chunk being gathered.
  BytesFiller assembly;
  size_t assembly_end = 0;      // the fill at which the buffer is full (a chunk boundary)
  bool with_crc64 = false;      // chunks carry their CRC-64 (HttpSettings::response_crc64)
  uint64_t assembly_crc64 = 0;  // of the bytes gathered
  // Bytes the buffer takes before it is full.
  size_t assembly_room() const {
    return assembly.filled() < assembly_end ? assembly_end - assembly.filled() : 0;
  }
  std::chrono::steady_clock::time_point assembly_since;  // first byte gathered
  std::chrono::steady_clock::time_point head_since;      // the final head was complete
  // Whether the wake-up for the head may wait for the rest of the body
  // (see HttpDriver::flush_dirty): the exchange still runs and is not
  // paused, its whole body goes out as one chunk, and the head has waited
  // less than `cap`.
  bool holds_head(std::chrono::steady_clock::time_point now,
                  std::chrono::steady_clock::duration cap) const {
    return easy && !drv_paused && declared_length && received < *declared_length &&
           *declared_length <= config->chunks->chunk_bytes() && now - head_since < cap;
  }
  uint64_t received = 0;
  std::optional<uint64_t> declared_length;  // of the final head
  // The body's place in its resource (0 for a whole one, the start of the Content-Range of a
  // partial one), when known.
  std::optional<uint64_t> body_origin;
  BodyLenderPtr body_lender;  // the request's (HttpRequest::body_lender)
  // The body length the request asks for (its Range of one closed range), when it names one.
  std::optional<uint64_t> asked_length;
  unsigned pending = 0;
  bool in_dirty = false;
  static constexpr unsigned kHead = 1, kPump = 4;
  void mark(unsigned what);

  // Bytes gathered and not yet queued.
  size_t assembled() const { return assembly.has_storage() ? assembly.pending() : 0; }

  // Driver thread: drops the bytes gathered (the exchange was cancelled).
  void drop_assembly() {
    assembly.reset();
    assembly_end = 0;
    assembly_crc64 = 0;
  }

  // Hands the gathered bytes to the consumer queue; true when there were
  // any. A buffer handed out before it is full stays here and goes on
  // filling after the slice handed out: the next chunk continues the same
  // buffer, and a consumer can join the two without copying. The consumer
  // waits only on an empty queue, so only a chunk that makes the queue
  // non-empty wakes it, at once: a consumer that keeps up is woken once per
  // chunk, one that lags behind not at all. A head still waiting for the end
  // of the round goes with the first chunk: libcurl reads on as long as the
  // socket has bytes, and a round can take in a whole long body, which the
  // consumer would otherwise begin to take only once it had all arrived.
  bool push_assembly() {
    size_t n = assembled();
    if (n == 0) return false;
    std::optional<uint64_t> crc;
    if (with_crc64) crc = std::exchange(assembly_crc64, 0);
    Bytes b = assembly.hand_out(crc);
    if (assembly_room() == 0) {
      assembly.reset();
      assembly_end = 0;
    }
    bool was_empty;
    {
      std::lock_guard lk(mu);
      was_empty = down_q.empty();
      down_q.push_back(std::move(b));
      down_bytes += n;
    }
    if (pending & kHead) {
      pending &= ~kHead;
      head_sig->notify();
    }
    if (was_empty) data_sig->notify();
    return true;
  }

  // Head parsing state, driver thread only (`block` has its room taken with
  // the transfer, on the caller's thread).
  HeadLines block;
  int block_status = 0;
  bool block_open = false;
  bool block_has_location = false;

  std::atomic<bool> head_seen{false};  // head_done, readable without the lock
  std::mutex mu;  // guards everything below (down_bytes is also read without it)
  bool head_done = false;
  uint16_t status = 0;
  HeadLines headers;
  std::optional<uint64_t> content_length;
  std::optional<asio::ip::tcp::endpoint> peer;
  std::optional<std::pair<int, HeadLines>> last_head;  // last complete head seen

  ChunkQueue down_q;
  std::atomic<size_t> down_bytes{0};  // written under mu
  bool recv_paused = false;
  bool resume_posted = false;

  bool has_body = false;
  std::optional<uint64_t> up_length;
  ChunkQueue up_q;
  // Request bytes queued and not yet sent (up_q and the rest of up_cur).
  // Added to by the pump under the lock, taken away by the driver without it.
  std::atomic<size_t> up_bytes{0};
  bool up_eof = false;
  std::optional<std::string> up_error;
  std::atomic<bool> up_failed{false};  // up_error is set; readable without the lock
  bool send_paused = false;
  // Under the lock: the request body failed with `why`.
  void fail_body(std::string why) {
    up_error = std::move(why);
    up_failed.store(true, std::memory_order_release);
  }

  bool added = false;
  bool done = false;
  std::optional<HttpError> error;

  // Wake the consumer: for the head in send(), and for body chunks and the
  // end in next_chunk(). Two signals: a body chunk that comes with the head
  // must not wake the send() that the head already woke.
  std::shared_ptr<WakeSignal> head_sig = WakeSignal::make();
  std::shared_ptr<WakeSignal> data_sig = WakeSignal::make();
  // Wakes the request body pump; made only for an exchange with a body.
  std::shared_ptr<WakeSignal> pump_sig;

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
    if (pump_sig) pump_sig->notify();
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
    block_open = false;
    bool had_location = block_has_location;
    block_has_location = false;
    if (st >= 100 && st < 200) {  // interim answer
      block.clear();
      return;
    }
    HeadLines hs = std::move(block);
    block.clear();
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
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || !ip || !*ip)
      return std::nullopt;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port) != CURLE_OK || port < 0 ||
        port > 65535)
      return std::nullopt;
    asio::error_code ec;
    auto addr = asio::ip::make_address(ip, ec);
    if (ec) return std::nullopt;
    return asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(port));
  }

  void complete_head(int st, HeadLines hs) {
    auto from = connection_peer();
    {
      std::lock_guard lk(mu);
      if (head_done) return;
      head_done = true;
      peer = from;
      head_seen.store(true, std::memory_order_release);
      status = static_cast<uint16_t>(st);
      content_length.reset();
      body_origin.reset();
      if (st == 200) body_origin = 0;
      hs.each([&](std::string_view n, std::string_view v) {
        if (n == "content-length") content_length = parse_length(v);
        if (st == 206 && n == "content-range") body_origin = range_start(v);
      });
      declared_length = content_length;
      head_since = round_clock ? *round_clock : std::chrono::steady_clock::now();
      headers = std::move(hs);
      last_head.reset();
    }
    mark(kHead);
  }

  static size_t on_header(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<HttpTransfer*>(ud);
    size_t total = size * n;
    t->note_progress();
    std::string_view line(buf, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (t->head_seen.load(std::memory_order_acquire)) return total;  // trailers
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
      std::string last(t->block.last_value());  // folded continuation line
      std::string_view more = trim_ows(line);
      if (!last.empty() || !more.empty()) last = fmt::format("{} {}", last, more);
      if (!printable_value(last)) last.clear();
      t->block.set_last_value(last);
      return total;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return total;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim_ows(line.substr(colon + 1));
    if (iequals(name, "location")) t->block_has_location = true;
    t->block.add(name, printable_value(value) ? value : std::string_view());
    return total;
  }

  static size_t on_write(char* ptr, size_t size, size_t n, void* ud) {
    auto* t = static_cast<HttpTransfer*>(ud);
    size_t total = size * n;
    if (!t->head_seen.load(std::memory_order_acquire)) {
      // Body bytes always follow a complete head; take the one we have.
      if (t->block_open) t->finish_block();
      std::optional<std::pair<int, HeadLines>> last;
      {
        std::lock_guard lk(t->mu);
        if (!t->head_done) last = std::move(t->last_head);
      }
      if (last) t->complete_head(last->first, std::move(last->second));
    }
    // Only this thread adds to down_bytes; the consumer only takes away, so
    // a queue seen with room here has room. Pausing is decided under the lock,
    // where the consumer decides to resume.
    if (t->down_bytes.load(std::memory_order_acquire) + t->assembled() >= t->down_limit) {
      std::lock_guard lk(t->mu);
      if (t->down_bytes.load() + t->assembled() >= t->down_limit) {
        t->recv_paused = true;
        t->note_pause();
        t->mark(0);  // the end of the round hands a partial chunk on if nothing is queued
        return CURL_WRITEFUNC_PAUSE;
      }
    }
    // Bytes go straight into pool buffers of the chunk size (the rest of a
    // shorter declared body gets a buffer of its own size); a full buffer is
    // handed over at once. Buffers, and so chunks, end at multiples of the
    // chunk size from the start of the body (or where a lender's buffer ends
    // or starts): a partial chunk handed over early leaves its buffer filling
    // up to the same boundary, so consumers that cut chunks into aligned
    // slices keep them aligned.
    // The driver's clock of this round: no clock read per callback.
    auto now = t->round_clock ? *t->round_clock : std::chrono::steady_clock::now();
    const char* p = ptr;
    size_t left = total;
    while (left > 0) {
      if (t->assembly_room() == 0) {
        t->push_assembly();
        size_t chunk = t->config->chunks->chunk_bytes();
        uint64_t want = chunk - t->received % chunk;
        uint64_t rest = UINT64_MAX;
        if (t->declared_length && *t->declared_length > t->received)
          rest = *t->declared_length - t->received;
        want = std::min<uint64_t>(want, rest);
        // Bytes a lender takes go into its buffer, filled whole (it stands in for one of the
        // pool's, so the pool keeps one less). A short chunk (the end of the body, the rest up
        // to the next boundary when that is under half a chunk, or up to where the lender's
        // next buffer starts) gets a buffer of its own size: a pool buffer would pin a whole
        // chunk's memory for it.
        auto& pool = *t->config->chunks;
        const uint64_t to_boundary = want;
        if (auto lent = http_internal::lend_body_buffer(t->body_lender.get(), t->body_origin,
                                                        t->received, rest, want)) {
          t->assembly_end = lent->capacity;
          t->assembly = BytesFiller(std::move(lent));
          pool.drop_spare();
        } else {
          // A body of no declared length gets a buffer no longer than the rest of what the
          // request asked for (a small range, a small buffer); beyond that, as any other.
          if (!t->declared_length && t->asked_length && *t->asked_length > t->received)
            want = std::min<uint64_t>(want, *t->asked_length - t->received);
          if (want < chunk / 2 || rest < chunk || want < to_boundary) {
            t->assembly = pool.fill(pool.take_at_least(static_cast<size_t>(want)));
          } else {
            t->assembly = pool.fill(pool.take());
          }
          t->assembly_end = static_cast<size_t>(want);
        }
      }
      if (t->assembly.pending() == 0) t->assembly_since = now;
      size_t n = std::min(left, t->assembly_room());
      t->assembly.append(std::string_view(p, n));
      // Folded from the copy just written: still in this core's cache.
      if (t->with_crc64)
        t->assembly_crc64 = crc64_update(t->assembly_crc64,
                                         t->assembly.pending_data() + t->assembly.pending() - n, n);
      p += n;
      left -= n;
      t->received += n;
    }
    if (t->assembly_room() == 0) t->push_assembly();
    t->last_progress = now;
    // A partial chunk waits for the end of the driver round (or a little longer).
    if (t->assembled() > 0) t->mark(0);
    return total;
  }

  // Copies request bytes straight from the body's chunks into libcurl's
  // buffer. The lock is taken only to move to the next chunk or to pause.
  static size_t on_read(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<HttpTransfer*>(ud);
    if (!t->has_body) return 0;
    if (t->up_failed.load(std::memory_order_acquire)) return CURL_READFUNC_ABORT;
    size_t room = size * n;
    size_t copied = 0;
    uint64_t remaining = t->up_length ? *t->up_length - t->up_sent : UINT64_MAX;
    bool paused = false;
    while (copied < room && remaining > 0) {
      if (t->up_cur_off == t->up_cur.size()) {
        std::lock_guard lk(t->mu);
        if (t->up_q.empty()) {
          if (copied > 0) break;
          if (t->up_error) return CURL_READFUNC_ABORT;
          if (t->up_eof) {
            if (t->up_length) {
              t->fail_body(fmt::format("request body ended early, expected {} bytes, got {}",
                                       *t->up_length, t->up_sent));
              return CURL_READFUNC_ABORT;
            }
            return 0;
          }
          // Decided under the lock, where the pump looks before asking to resume.
          t->send_paused = true;
          paused = true;
          break;
        }
        t->up_cur = std::move(t->up_q.front());
        t->up_q.pop_front();
        t->up_cur_off = 0;
        continue;
      }
      size_t take =
          std::min<uint64_t>({t->up_cur.size() - t->up_cur_off, room - copied, remaining});
      std::memcpy(buf + copied, t->up_cur.data() + t->up_cur_off, take);
      t->up_cur_off += take;
      copied += take;
      remaining -= take;
    }
    if (t->up_cur_off == t->up_cur.size()) {
      t->up_cur = Bytes();  // the source's buffer goes back at once
      t->up_cur_off = 0;
    }
    if (paused) {
      t->note_pause();
      return CURL_READFUNC_PAUSE;
    }
    if (copied == 0) return 0;  // declared length reached: the rest is cut
    t->up_sent += copied;
    t->note_progress();
    // The pump waits only while the queue is at its limit: wake it when this
    // read made room, not on every read.
    size_t before = t->up_bytes.fetch_sub(copied, std::memory_order_acq_rel);
    if (before >= t->up_limit && before - copied < t->up_limit) t->mark(kPump);
    return copied;
  }
};

}  // namespace qel_platform
