#include "http_driver.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace qel_platform {

HttpDriver::HttpDriver(size_t max_idle, std::shared_ptr<ChunkPool> chunks)
    : chunks_(std::move(chunks)) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ >= 0 && wake_fd_ >= 0) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = wake_fd_;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &e) != 0) {
      ::close(wake_fd_);
      wake_fd_ = -1;
    }
  }
  multi_ = curl_multi_init();
  if (multi_) {
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(std::max<size_t>(max_idle, 1)));
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &HttpDriver::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &HttpDriver::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  }
}

HttpDriver::~HttpDriver() {
  stop_and_join();
  if (multi_) curl_multi_cleanup(multi_);  // may still name sockets: the set outlives it
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

std::shared_ptr<HttpDriver> HttpDriver::make(size_t max_idle, std::shared_ptr<ChunkPool> chunks) {
  auto* made = new HttpDriver(max_idle, std::move(chunks));
  return std::shared_ptr<HttpDriver>(made, [](HttpDriver* d) {
    if (made_before_fork(d->generation_)) {
      detail::keep_forever(d);
      return;
    }
    delete d;
  });
}

std::expected<void, HttpError> HttpDriver::start() {
  try {
    thread_ = std::thread([this] {
      // Named for profiles and thread listings; a name over 15 bytes would be refused.
      pthread_setname_np(pthread_self(), "qel-http");
      run();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(make_error(HttpErrorKind::Build,
                                      fmt::format("cannot start a driver thread: {}", e.what())));
  }
  return {};
}

void HttpDriver::process_shutdown() {
  if (made_before_fork(generation_)) return;
  stop_and_join();
}

void HttpDriver::hold_for_fork() {
  if (made_before_fork(generation_)) return;
  std::unique_lock lk(mu_);
  if (stop_ || !running_) return;
  fork_hold_ = ForkHold::Asked;
  lk.unlock();
  idle_cv_.notify_all();  // a parked driver thread
  wake();                 // the wait of the driver thread, or of a caller running the rounds
  lk.lock();
  // The loop reaches its top within one round; a round never waits for a
  // caller, so the bound is only a safety net.
  fork_cv_.wait_for(lk, std::chrono::seconds(2),
                    [&] { return fork_hold_ == ForkHold::Held || !running_; });
}

void HttpDriver::release_after_fork() {
  if (made_before_fork(generation_)) return;
  {
    std::lock_guard lk(mu_);
    fork_hold_ = ForkHold::None;
  }
  fork_cv_.notify_all();
}

void HttpDriver::stop_and_join() {
  std::lock_guard stop_lk(stop_mu_);
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  fork_cv_.notify_all();
  idle_cv_.notify_all();
  if (valid()) wake();
  // The thread waits out a caller running the rounds (it sees the stop and gives them back)
  // before it ends: after the join, nobody runs them any more.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // dropped from its own thread: it ends on its own
    else
      thread_.join();
  }
  for (auto& t : live_) close_transfer(t, true);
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

bool HttpDriver::post(Op op, std::shared_ptr<HttpTransfer> t) {
  if (made_before_fork(generation_)) return false;
  bool wake = false;
  bool unpark = false;
  bool offer = false;
  {
    std::lock_guard lk(mu_);
    if (stop_) return false;
    cmds_.push_back({op, std::move(t)});
    if (parked_ && !guest_) {
      // A new exchange queued by a caller about to wait for it: the caller may run the rounds
      // itself (assist) rather than wake the driver thread.
      offer = op == Op::Add;
      unpark = !offer;
    } else {
      // A driver (or caller) that is not asleep looks at the queue before it sleeps again; one
      // asleep is woken once.
      wake = std::exchange(sleeping_, false);
    }
  }
  if (offer && !detail::offer_caller_assist(shared_from_this())) unpark = true;
  if (unpark) idle_cv_.notify_all();
  if (wake) this->wake();
  return true;
}

bool HttpDriver::assist(const std::atomic<std::uint32_t>& word, std::uint32_t seen,
                        std::chrono::steady_clock::time_point until) {
  {
    std::lock_guard lk(mu_);
    if (!parked_ || guest_ || stop_ || fork_hold_ != ForkHold::None) return false;
    guest_ = true;
  }
  auto called = [&] { return word.load(std::memory_order_acquire) != seen; };
  std::vector<Command> cmds;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stop_ || fork_hold_ != ForkHold::None) break;
      cmds.swap(cmds_);
    }
    auto wait = round(cmds);
    if (called()) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(until - now));
    if (!poll(wait, &word, seen) || called()) break;
  }
  bool hand_over = false;
  {
    std::lock_guard lk(mu_);
    guest_ = false;
    hand_over = !idle_locked();
  }
  if (hand_over) idle_cv_.notify_all();
  return true;
}

void HttpDriver::interrupt() {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    wake = std::exchange(sleeping_, false);
  }
  if (wake) this->wake();
}

void HttpDriver::decline() {
  bool unpark = false;
  {
    std::lock_guard lk(mu_);
    unpark = parked_ && !guest_ && !cmds_.empty();
  }
  if (unpark) idle_cv_.notify_all();
}

void HttpDriver::close_transfer(const std::shared_ptr<HttpTransfer>& t, bool in_multi) {
  t->leave_slots();
  if (in_multi && t->easy) curl_multi_remove_handle(multi_, t->easy);
  if (t->easy) {
    easy_socks_.erase(t->easy);
    curl_easy_cleanup(t->easy);
  }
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

void HttpDriver::run() {
  std::vector<Command> cmds;
  {
    std::lock_guard lk(mu_);
    running_ = true;
  }
  for (;;) {
    {
      std::unique_lock lk(mu_);
      // Parked while there is nothing to do, and while a caller runs the rounds. Still looks
      // at the chunk pool now and then.
      while (guest_ || idle_locked()) {
        parked_ = true;
        if (idle_cv_.wait_for(lk, std::chrono::milliseconds(500)) == std::cv_status::timeout &&
            !guest_) {
          // Giving memory back may take a while: requests queue meanwhile.
          lk.unlock();
          const auto now = std::chrono::steady_clock::now();
          http_internal::give_back_when_idle(chunks_.get(), now);
          lk.lock();
        }
      }
      parked_ = false;
      if (fork_hold_ == ForkHold::Asked) {
        fork_hold_ = ForkHold::Held;
        fork_cv_.notify_all();
        fork_cv_.wait(lk, [&] { return fork_hold_ != ForkHold::Held || stop_; });
      }
      if (stop_) {
        running_ = false;
        fork_cv_.notify_all();
        return;
      }
      cmds.swap(cmds_);
    }
    auto wait = round(cmds);
    {
      // Nothing left to run: park now. A poll would sleep up to its wait, and every exchange
      // queued meanwhile would wake this thread instead of being offered to its caller, so a
      // caller that read one object after another would never get the rounds back.
      std::lock_guard lk(mu_);
      if (idle_locked()) continue;
    }
    if (!poll(wait)) {
      // Do not spin on a broken poll: wait for the next command instead.
      std::unique_lock lk(mu_);
      idle_cv_.wait_for(lk, std::chrono::milliseconds(50), [&] { return stop_ || !cmds_.empty(); });
    }
  }
}

std::chrono::milliseconds HttpDriver::round(std::vector<Command>& cmds) {
  round_began_ = std::chrono::steady_clock::now();
  for (auto& c : cmds) handle(c);
  cmds.clear();
  drive_sockets();
  if (!pending_resolved_.empty()) commit_resolved();  // before finish() drops transfers
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
    if (msg->msg == CURLMSG_DONE) {
      char* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      if (t) finish(reinterpret_cast<HttpTransfer*>(t), msg->data.result);
    }
  auto now = std::chrono::steady_clock::now();
  auto wait = std::min(check_time_limits(now), flush_dirty(now));
  if (curl_due_ != std::chrono::steady_clock::time_point::max())
    wait = std::min(wait, std::max(std::chrono::milliseconds(0),
                                   std::chrono::ceil<std::chrono::milliseconds>(curl_due_ - now)));
  // Bytes left in a connection's TLS buffer after the kicks (see kick_buffered).
  if (buffered_wait_) wait = std::min(wait, *buffered_wait_);
  http_internal::give_back_when_idle(chunks_.get(), round_began_);
  return wait;
}

void HttpDriver::act(curl_socket_t fd, int bits) {
  int running = 0;
  CURLMcode mc = curl_multi_socket_action(multi_, fd, bits, &running);
  if (mc != CURLM_OK)
    fail_all(fmt::format("curl_multi_socket_action failed: {}", curl_multi_strerror(mc)));
}

void HttpDriver::drive_sockets() {
  const int ready = std::exchange(ready_, 0);
  for (int i = 0; i < ready; ++i) {
    const epoll_event& e = events_[static_cast<size_t>(i)];
    const int fd = e.data.fd;
    if (fd == wake_fd_) {
      std::uint64_t n;
      while (::read(wake_fd_, &n, sizeof n) < 0 && errno == EINTR) {
      }
      continue;
    }
    // An earlier action of this round may have let go of the socket, or closed it (and opened
    // another under its number): libcurl takes a stray event for a socket it watches in stride,
    // and one for a closed number is passed over (close_socket forgot it).
    const auto at = static_cast<size_t>(fd);
    const std::uint8_t w = at < watch_.size() ? watch_[at] : 0;
    // A connection attempt's registration has fired, and is off until armed again.
    if ((w & (kWatched | kRead)) == kWatched) watch_[at] = static_cast<std::uint8_t>(w & ~kArmed);
    if (!(w & kWanted)) {
      // A connection libcurl let go of: out of the set (see watch_). An attempt is never asked
      // about: its number may have been closed behind the callback's back.
      if ((w & (kWatched | kRead)) == (kWatched | kRead)) {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        watch_[at] = 0;
      }
      continue;
    }
    int bits = 0;
    if (e.events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) bits |= CURL_CSELECT_IN;
    if (e.events & EPOLLOUT) bits |= CURL_CSELECT_OUT;
    if (e.events & EPOLLERR) bits |= CURL_CSELECT_ERR;
    act(fd, bits);
    // Still an attempt libcurl waits on, not named anew by the action: armed again (libcurl
    // only ever waits to write to one).
    if (at < watch_.size() && (watch_[at] & (kWanted | kRead | kArmed)) == kWanted) {
      if (watch(fd, EPOLLOUT | EPOLLONESHOT, watch_[at]))
        watch_[at] |= kArmed;
      else
        fail_all(fmt::format("watching a socket failed: {}", std::strerror(errno)));
    }
  }
  // Timers: a new transfer, a resumed one, connection and protocol time limits. An action may
  // set the timer to run out at once again; a few turns here, then the next wait returns at once.
  for (int turns = 0; turns < 4; ++turns) {
    if (curl_due_ > std::chrono::steady_clock::now()) break;
    curl_due_ = std::chrono::steady_clock::time_point::max();
    act(CURL_SOCKET_TIMEOUT, 0);
  }
  buffered_wait_ = kick_buffered();
}

namespace {
// The OpenSSL connection of a receiving transfer when it holds bytes libcurl has not taken
// (whole records, or the start of one whose rest is still on the way).
SSL* buffered_tls(const HttpTransfer& t) {
  // A paused transfer takes nothing; its resume comes back here.
  if (!t.easy || t.recv_paused) return nullptr;
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
      info->backend != CURLSSLBACKEND_OPENSSL || !info->internals)
    return nullptr;
  auto* ssl = static_cast<SSL*>(info->internals);
  return SSL_has_pending(ssl) ? ssl : nullptr;
}

// Response bytes (head and body) libcurl has taken for the transfer so far.
std::uint64_t taken(const HttpTransfer& t) {
  if (!t.easy) return 0;
  curl_off_t body = 0;
  long head = 0;
  curl_easy_getinfo(t.easy, CURLINFO_SIZE_DOWNLOAD_T, &body);
  curl_easy_getinfo(t.easy, CURLINFO_HEADER_SIZE, &head);
  return static_cast<std::uint64_t>(body) + static_cast<std::uint64_t>(head);
}
}  // namespace

std::optional<std::chrono::milliseconds> HttpDriver::kick_buffered() {
  // Each kick has libcurl read what it reads on a socket event: a record per connection (its
  // receive loop stops when the socket has nothing more), and whatever else it runs then (a
  // transfer whose timer is due reads too). So every turn looks at every transfer again, while
  // kicks move bytes; a buffer of kTlsReadAhead holds a few records. What a connection still
  // holds after a kick that moved none is mostly the start of a record whose rest the socket
  // brings, but now and then a whole record libcurl did not read on that kick: it is left for
  // the next round, which comes after at most a millisecond (sooner on a socket event).
  constexpr int kTurns = 16;
  auto& fds = kick_fds_;
  stuck_.clear();
  auto sock_of = [&](CURL* easy) {
    auto it = easy_socks_.find(easy);
    return it == easy_socks_.end() ? CURL_SOCKET_BAD : it->second;
  };
  for (int turn = 0; turn < kTurns; ++turn) {
    fds.clear();
    kicking_.clear();
    bool blind = false;
    for (const auto& t : live_) {
      if (std::find(stuck_.begin(), stuck_.end(), t.get()) != stuck_.end()) continue;
      SSL* ssl = buffered_tls(*t);
      if (!ssl) continue;
      curl_socket_t fd = sock_of(t->easy);
      // Streams sharing a connection: libcurl names the socket to one of them.
      for (size_t i = 0; fd == CURL_SOCKET_BAD && i < live_.size(); ++i) {
        const auto& o = *live_[i];
        curl_tlssessioninfo* info = nullptr;
        if (o.easy && curl_easy_getinfo(o.easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info &&
            info->internals == ssl)
          fd = sock_of(o.easy);
      }
      if (fd == CURL_SOCKET_BAD)
        blind = true;
      else if (std::find(fds.begin(), fds.end(), fd) == fds.end())
        fds.push_back(fd);
      kicking_.emplace_back(t, taken(*t));
    }
    if (kicking_.empty()) break;
    // No socket known for one of them: every socket libcurl waits on gets the read event (one
    // with nothing to read costs libcurl a read that finds nothing).
    if (blind)
      for (size_t fd = 0; fd < watch_.size(); ++fd)
        if ((watch_[fd] & kWanted) &&
            std::find(fds.begin(), fds.end(), static_cast<curl_socket_t>(fd)) == fds.end())
          fds.push_back(static_cast<curl_socket_t>(fd));
    for (curl_socket_t fd : fds) act(fd, CURL_CSELECT_IN);
    for (const auto& [t, before] : kicking_)
      if (taken(*t) == before) stuck_.push_back(t.get());
    if (turn + 1 == kTurns) {
      kicking_.clear();
      return std::chrono::milliseconds(0);  // kicks still moved bytes: more may be there
    }
  }
  kicking_.clear();
  if (!stuck_.empty()) return std::chrono::milliseconds(1);
  return std::nullopt;
}

int HttpDriver::on_socket(CURL* easy, curl_socket_t fd, int what, void* driver, void*) {
  auto* d = static_cast<HttpDriver*>(driver);
  if (fd < 0) return 0;
  // The socket a transfer reads from, for kick_buffered: libcurl names it while the transfer
  // waits on it (its own getinfo tells it only once the transfer has ended).
  if (easy && what != CURL_POLL_REMOVE) d->easy_socks_[easy] = fd;
  if (static_cast<size_t>(fd) >= d->watch_.size()) d->watch_.resize(static_cast<size_t>(fd) + 1);
  std::uint8_t& w = d->watch_[static_cast<size_t>(fd)];
  if (what == CURL_POLL_REMOVE) {
    w &= static_cast<std::uint8_t>(~kWanted);
    return 0;
  }
  // Waiting to read means the connection is up; until then, one event at a time (see watch_).
  const std::uint8_t read = (what & CURL_POLL_IN) ? kRead : (w & kRead);
  const std::uint32_t events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) |
                               ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u) |
                               (read ? 0u : static_cast<std::uint32_t>(EPOLLONESHOT));
  const bool ok = d->watch(fd, events, w);
  w = ok ? static_cast<std::uint8_t>(kWatched | kWanted | kArmed | read) : 0;
  return ok ? 0 : -1;
}

bool HttpDriver::watch(curl_socket_t fd, std::uint32_t events, std::uint8_t w) {
  epoll_event e{};
  e.events = events;
  e.data.fd = fd;
  // libcurl names a socket anew for a new connection as well as for a new interest. A number
  // libcurl closes is forgotten then (close_socket); should the set still hold it, or not hold
  // one it is thought to, the other operation is tried.
  return (w & kWatched)
             ? ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &e) == 0 ||
                   (errno == ENOENT && ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &e) == 0)
             : ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &e) == 0 ||
                   (errno == EEXIST && ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &e) == 0);
}

int HttpDriver::on_timer(CURLM*, long timeout_ms, void* driver) {
  auto* d = static_cast<HttpDriver*>(driver);
  d->curl_due_ = timeout_ms < 0
                     ? std::chrono::steady_clock::time_point::max()
                     : std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  return 0;
}

void HttpDriver::wake() {
  const std::uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool HttpDriver::poll(std::chrono::milliseconds wait, const std::atomic<std::uint32_t>* called,
                      std::uint32_t seen) {
  {
    std::lock_guard lk(mu_);
    // A caller's wake-up moves its word before it looks at sleeping_ under this lock: seen here
    // (or it finds sleeping_ set and wakes the poll).
    if (!cmds_.empty() || stop_ || fork_hold_ == ForkHold::Asked ||
        (called && called->load(std::memory_order_relaxed) != seen))
      wait = std::chrono::milliseconds(0);
    else
      sleeping_ = true;
  }
  int n = ::epoll_wait(epoll_fd_, events_.data(), kMaxEvents, static_cast<int>(wait.count()));
  const int err = errno;
  {
    std::lock_guard lk(mu_);
    sleeping_ = false;
  }
  if (n >= 0 || err == EINTR) {
    ready_ = std::max(n, 0);
    return true;
  }
  fail_all(fmt::format("waiting for socket events failed: {}", std::strerror(err)));
  return false;
}

std::chrono::milliseconds HttpDriver::check_time_limits(std::chrono::steady_clock::time_point now) {
  using namespace std::chrono;
  milliseconds wait(1000);
  // Why `t` has run out of time, or nothing (then `wait` is cut to its next limit).
  auto expired_because = [&](HttpTransfer& t) -> std::optional<std::string> {
    if (t.drv_paused) return std::nullopt;
    // Compared in milliseconds: a limit of any size (up to "no practical limit") would overflow
    // in the clock's nanoseconds.
    if (t.request_timeout.count() > 0) {
      auto active = duration_cast<milliseconds>(now - t.started - t.paused_total);
      if (active >= t.request_timeout)
        return fmt::format("request timed out after {} ms", t.request_timeout.count());
      wait = std::min(wait - milliseconds(1), t.request_timeout - active) + milliseconds(1);
    }
    if (t.stall_limit.count() > 0) {
      auto idle = duration_cast<milliseconds>(now - t.last_progress);
      if (idle >= t.stall_limit)
        return fmt::format("no data moved for {} ms", t.stall_limit.count());
      wait = std::min(wait - milliseconds(1), t.stall_limit - idle) + milliseconds(1);
    }
    return std::nullopt;
  };
  std::vector<std::pair<std::shared_ptr<HttpTransfer>, std::string>> expired;
  for (auto& t : live_)
    if (auto why = expired_because(*t)) expired.emplace_back(t, std::move(*why));
  for (auto& [t, why] : expired) {
    if (!is_live(*t)) continue;
    std::snprintf(t->errbuf.get(), CURL_ERROR_SIZE, "%s", why.c_str());
    finish(t.get(), CURLE_OPERATION_TIMEDOUT);
  }
  return std::max(wait, milliseconds(0));
}

void HttpDriver::fail_all(const std::string& why) {
  auto live = std::move(live_);
  live_.clear();
  for (auto& t : live) t->live_at = SIZE_MAX;
  active_.store(0);
  auto fail = [&](const std::shared_ptr<HttpTransfer>& t, bool in_multi) {
    {
      std::lock_guard lk(t->mu);
      if (!t->error) t->error = make_error(HttpErrorKind::Transport, why);
    }
    close_transfer(t, in_multi);
  };
  for (auto& t : live) fail(t, true);
}

std::chrono::milliseconds HttpDriver::flush_dirty(std::chrono::steady_clock::time_point now) {
  // The list is swapped with a kept one: neither loses its room.
  auto& list = flushing_;
  list.swap(dirty_);
  std::chrono::milliseconds wait(1000);
  auto wait_until = [&](std::chrono::steady_clock::time_point since) {
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(kHoldCap - (now - since)));
  };
  for (auto& t : list) {
    t->in_dirty = false;
    bool again = false;
    if (t->assembled() > 0) {
      if (t->drv_paused) {
        // The consumer resumes the transfer once it has taken enough of the
        // queue; a queue with nothing to take gets the partial chunk.
        if (t->down_bytes.load(std::memory_order_acquire) == 0) t->push_assembly();
      } else if (now - t->assembly_since >= kHoldCap) {
        t->push_assembly();
      } else {
        again = true;
        wait_until(t->assembly_since);
      }
    }
    unsigned p = std::exchange(t->pending, 0u);
    if (p & HttpTransfer::kHead) {
      if (t->holds_head(now, kHoldCap)) {
        t->pending |= HttpTransfer::kHead;
        again = true;
        wait_until(t->head_since);
      } else {
        t->head_sig->notify();
      }
    }
    if ((p & HttpTransfer::kPump) && t->pump_sig) t->pump_sig->notify();
    t->in_dirty = again;
    if (again) dirty_.push_back(t);
  }
  list.clear();
  return std::max(wait, std::chrono::milliseconds(0));
}

void HttpDriver::handle(Command& c) {
  auto& t = c.t;
  switch (c.op) {
    case Op::Add: {
      {
        std::lock_guard lk(t->mu);
        if (t->done) return;  // cancelled before it started
        t->added = true;
      }
      t->drv = this;
      t->round_clock = &round_began_;
      // A transfer that cannot start ends here with its error.
      auto fail = [&t](HttpErrorKind kind, const char* why) {
        t->leave_slots();
        {
          std::lock_guard lk(t->mu);
          t->done = true;
          t->error = make_error(kind, why);
        }
        t->notify_all();
        t->stop_pump();
      };
      if (!apply_resolve(*t)) return fail(HttpErrorKind::Build, "out of memory");
      // A kept handle still points at its last exchange and driver.
      curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(t.get()));
      curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
      t->started = t->last_progress = std::chrono::steady_clock::now();
      if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK)
        return fail(HttpErrorKind::Transport, "cannot register transfer");
      add_live(t);
      return;
    }
    case Op::Cancel: {
      // Left before its connection closes: the two counts move together for
      // a request that looks at them meanwhile.
      t->leave_slots();
      if (is_live(*t)) {
        curl_multi_remove_handle(multi_, t->easy);
        remove_live(*t);
      }
      if (t->easy) {
        easy_socks_.erase(t->easy);
        curl_easy_cleanup(t->easy);
      }
      t->easy = nullptr;
      update_active();
      {
        std::lock_guard lk(t->mu);
        if (!t->done) {
          t->done = true;
          t->error = make_error(HttpErrorKind::Cancelled, "request cancelled");
        }
        // Release buffered bytes at once.
        t->drop_assembly();
        t->down_q.clear();
        t->down_bytes = 0;
        t->up_q.clear();
        t->up_cur = Bytes();
        t->up_cur_off = 0;
        t->up_bytes = 0;
      }
      t->notify_all();
      t->stop_pump();
      return;
    }
    case Op::Resume: {
      if (!t->easy || !is_live(*t)) return;
      int mask = 0;
      {
        std::lock_guard lk(t->mu);
        t->resume_posted = false;
        if (t->recv_paused && t->down_bytes < t->down_limit) t->recv_paused = false;
        if (t->send_paused && (t->up_bytes > 0 || t->up_eof || t->up_error)) t->send_paused = false;
        if (t->recv_paused) mask |= CURLPAUSE_RECV;
        if (t->send_paused) mask |= CURLPAUSE_SEND;
      }
      if (mask == 0 && t->drv_paused) {
        auto now = std::chrono::steady_clock::now();
        t->paused_total += now - t->pause_began;
        t->last_progress = now;
        t->drv_paused = false;
      }
      if (CURLcode rc = curl_easy_pause(t->easy, mask); rc != CURLE_OK) {
        std::snprintf(t->errbuf.get(), CURL_ERROR_SIZE, "cannot resume the transfer");
        finish(t.get(), rc);
      }
      return;
    }
  }
}

namespace {
// The "host:port:" an entry ("host:port:addresses", the host holding no colon) is for.
std::string_view resolve_key(std::string_view entry) {
  size_t first = entry.find(':');
  size_t second = first == std::string_view::npos ? first : entry.find(':', first + 1);
  return second == std::string_view::npos ? entry : entry.substr(0, second + 1);
}
}  // namespace

bool HttpDriver::apply_resolve(HttpTransfer& t) {
  auto hand_over = [&](const std::string& entry) {
    if (std::find(resolved_.begin(), resolved_.end(), entry) != resolved_.end()) return true;
    curl_slist* next = curl_slist_append(t.resolve_list, entry.c_str());
    if (!next) return false;
    t.resolve_list = next;
    pending_resolved_.emplace_back(t.shared_from_this(), entry);
    return true;
  };
  for (auto& r : t.config->static_resolve)
    if (!hand_over(r)) return false;
  for (auto& r : t.resolve)
    if (!hand_over(r)) return false;
  if (t.resolve_list) curl_easy_setopt(t.easy, CURLOPT_RESOLVE, t.resolve_list);
  return true;
}

void HttpDriver::commit_resolved() {
  for (auto& [t, entry] : pending_resolved_) {
    // Loaded when the transfer started, in the round's first perform; one
    // removed before that never loaded its entries.
    if (!is_live(*t)) continue;
    auto key = resolve_key(entry);
    auto same = std::find_if(resolved_.begin(), resolved_.end(),
                             [&](const std::string& r) { return resolve_key(r) == key; });
    if (same != resolved_.end()) {
      *same = std::move(entry);
    } else {
      if (resolved_.size() >= 256) resolved_.clear();  // handed over again when next needed
      resolved_.push_back(std::move(entry));
    }
  }
  pending_resolved_.clear();
}

curl_socket_t HttpDriver::open_socket(void* transfer, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<HttpTransfer*>(transfer);
  curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  t->socket_errno = fd == CURL_SOCKET_BAD ? errno : 0;
  if (fd == CURL_SOCKET_BAD || !t->drv) return fd;
  const auto& load = t->origin_slot.load();
  auto [it, fresh] = t->drv->sockets_.try_emplace(fd, load);
  if (!fresh) {
    // A number closed behind the callback's back and given out again.
    if (it->second) it->second->sockets.fetch_sub(1, std::memory_order_relaxed);
    it->second = load;
  }
  if (load) load->sockets.fetch_add(1, std::memory_order_relaxed);
  // A new socket under the number: nothing read from it yet, whatever the last one under it was.
  auto& watch = t->drv->watch_;
  if (static_cast<size_t>(fd) < watch.size())
    watch[static_cast<size_t>(fd)] &= static_cast<std::uint8_t>(~kRead);
  return fd;
}

int HttpDriver::close_socket(void* driver, curl_socket_t fd) {
  auto* d = static_cast<HttpDriver*>(driver);
  if (!d) return ::close(fd);
  if (auto it = d->sockets_.find(fd); it != d->sockets_.end()) {
    if (it->second) it->second->sockets.fetch_sub(1, std::memory_order_relaxed);
    d->sockets_.erase(it);
  }
  // Out of the epoll set before the number goes: it may be handed to another driver's socket
  // at once, and a copy of the socket left in a forked child would keep its events coming. An
  // event of this round's wait still naming the number is passed over (watch_ says nothing).
  if (fd >= 0 && static_cast<size_t>(fd) < d->watch_.size()) {
    if (d->watch_[static_cast<size_t>(fd)] & kWatched)
      ::epoll_ctl(d->epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    d->watch_[static_cast<size_t>(fd)] = 0;
  }
  return ::close(fd);
}

void HttpDriver::add_live(const std::shared_ptr<HttpTransfer>& t) {
  t->live_at = live_.size();
  live_.push_back(t);
  update_active();
}

std::shared_ptr<HttpTransfer> HttpDriver::remove_live(HttpTransfer& t) {
  size_t at = std::exchange(t.live_at, SIZE_MAX);
  auto out = std::move(live_[at]);
  if (at + 1 != live_.size()) {
    live_[at] = std::move(live_.back());
    live_[at]->live_at = at;
  }
  live_.pop_back();
  update_active();
  return out;
}

namespace {

// libcurl builds a request's line and headers in a buffer of at most this many bytes.
constexpr std::size_t kMaxRequestHead = 1024 * 1024;

// What libcurl calls "Out of memory" before a response head is complete, when it wrote no text
// of its own: a buffer of its request or response head that reached its bound. Which one, from
// whether any request byte went out.
std::string head_too_long(CURL* easy) {
  long sent = 0;
  (void)curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent);
  if (sent <= 0) {
    char* url = nullptr;
    (void)curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    return fmt::format(
        "request head too long: its request line and headers pass the {} bytes libcurl sends "
        "(the URL alone has {} bytes)",
        kMaxRequestHead, url ? std::strlen(url) : 0);
  }
  return fmt::format(
      "response header line too long: no end of line within the {} bytes libcurl reads of one "
      "header line",
      CURL_MAX_HTTP_HEADER);
}

}  // namespace

void HttpDriver::finish(HttpTransfer* done, CURLcode result) {
  if (!is_live(*done)) return;
  auto t = remove_live(*done);
  curl_multi_remove_handle(multi_, t->easy);
  easy_socks_.erase(t->easy);
  // Its connection is back in the pool (or closed): the next exchange may take it.
  t->leave_slots();
  std::optional<std::pair<int, HeadLines>> last;
  {
    std::lock_guard lk(t->mu);
    if (result == CURLE_OK && !t->head_done) last = std::move(t->last_head);
  }
  if (last) t->complete_head(last->first, std::move(last->second));
  t->push_assembly();
  t->drop_assembly();  // a buffer not filled up: its slices alone keep it now
  {
    std::lock_guard lk(t->mu);
    if (result != CURLE_OK && !t->error) {
      std::string detail = t->errbuf[0]
                               ? fmt::format("{}: {}", curl_easy_strerror(result), t->errbuf.get())
                               : std::string(curl_easy_strerror(result));
      HttpErrorKind kind = HttpErrorKind::Transport;
      if (result == CURLE_OUT_OF_MEMORY && !t->errbuf[0] && !t->head_done) {
        detail = head_too_long(t->easy);
      } else if (t->up_error &&
                 (result == CURLE_ABORTED_BY_CALLBACK || result == CURLE_READ_ERROR)) {
        kind = HttpErrorKind::Body;
        detail = *t->up_error;
      } else if (result == CURLE_OPERATION_TIMEDOUT) {
        kind = HttpErrorKind::Timeout;
      } else if (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST ||
                 result == CURLE_COULDNT_RESOLVE_PROXY) {
        kind = HttpErrorKind::Connect;
        // No socket to connect with (the process is out of descriptors, most often): libcurl
        // tells it as a connection that failed.
        if (result == CURLE_COULDNT_CONNECT && t->socket_errno != 0)
          detail = fmt::format("cannot open a socket: {}", std::strerror(t->socket_errno));
      }
      t->error = make_error(kind, std::move(detail));
    } else if (result == CURLE_OK && !t->head_done && !t->error) {
      t->error = make_error(HttpErrorKind::Transport, "no response head received");
    }
    t->done = true;
  }
  t->up_cur = Bytes();  // a body longer than declared: its rest goes back now
  t->up_cur_off = 0;
  t->config->easy_pool->give(t->easy, t->easy_setup, std::move(t->errbuf), t->easy_plain_get,
                             t->easy_buffer, t->resolve_list != nullptr);
  t->easy = nullptr;
  t->notify_all();
  t->stop_pump();
}
}  // namespace qel_platform
