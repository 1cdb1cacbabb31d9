#include "http_driver.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qel_platform {

HttpDriver::HttpDriver(size_t max_idle) {
  multi_ = curl_multi_init();
  if (multi_)
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(std::max<size_t>(max_idle, 1)));
}

HttpDriver::~HttpDriver() {
  stop_and_join();
  if (multi_) curl_multi_cleanup(multi_);
}

std::shared_ptr<HttpDriver> HttpDriver::make(size_t max_idle) {
  return std::shared_ptr<HttpDriver>(new HttpDriver(max_idle), [](HttpDriver* d) {
    if (made_before_fork(d->generation_)) {
      detail::keep_forever(d);
      return;
    }
    delete d;
  });
}

std::expected<void, HttpError> HttpDriver::start() {
  try {
    thread_ = std::thread([this] { run(); });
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
  curl_multi_wakeup(multi_);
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
  if (multi_) curl_multi_wakeup(multi_);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // dropped from its own thread: it ends on its own
    else
      thread_.join();
  }
  for (auto& [easy, t] : live_) close_transfer(t, true);
  live_.clear();
  for (auto& t : direct_) close_transfer(t, false);
  direct_.clear();
  direct_asked_.clear();
  poll_owners_.clear();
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
  {
    std::lock_guard lk(mu_);
    if (stop_) return false;
    wake = cmds_.empty();  // otherwise a wake-up is already on its way
    cmds_.push_back({op, std::move(t)});
  }
  if (wake) curl_multi_wakeup(multi_);
  return true;
}

void HttpDriver::close_transfer(const std::shared_ptr<HttpTransfer>& t, bool in_multi) {
  if (in_multi && t->easy) curl_multi_remove_handle(multi_, t->easy);
  if (t->easy) curl_easy_cleanup(t->easy);
  t->easy = nullptr;
  if (t->direct_fd >= 0) ::close(std::exchange(t->direct_fd, -1));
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
    for (auto& c : cmds) handle(c);
    cmds.clear();
    // A resumed exchange has just had the bytes libcurl held back: before
    // libcurl reads more, its body may change hands.
    take_over_bodies();
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK)
      fail_all(fmt::format("curl_multi_perform failed: {}", curl_multi_strerror(mc)));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    take_over_bodies();
    auto wait = std::min(check_time_limits(), flush_dirty());
    poll_fds_.clear();
    poll_owners_.clear();
    for (auto& t : direct_) {
      if (t->drv_paused) continue;  // the queue is full: the socket waits
      poll_fds_.push_back(curl_waitfd{t->direct_fd, CURL_WAIT_POLLIN, 0});
      poll_owners_.push_back(t);
    }
    mc = curl_multi_poll(multi_, poll_fds_.data(), static_cast<unsigned>(poll_fds_.size()),
                         static_cast<int>(wait.count()), nullptr);
    if (mc == CURLM_OK) {
      for (size_t i = 0; i < poll_fds_.size(); ++i)
        if (poll_fds_[i].revents != 0) read_direct(poll_owners_[i]);
      poll_owners_.clear();
      flush_dirty();  // chunks filled by these reads go out now, not after the next round
    }
    if (mc != CURLM_OK) {
      fail_all(fmt::format("curl_multi_poll failed: {}", curl_multi_strerror(mc)));
      // Do not spin on a broken poll: wait for the next command instead.
      std::unique_lock lk(mu_);
      idle_cv_.wait_for(lk, std::chrono::milliseconds(50), [&] { return stop_ || !cmds_.empty(); });
    }
  }
}

std::chrono::milliseconds HttpDriver::check_time_limits() {
  using namespace std::chrono;
  auto now = steady_clock::now();
  milliseconds wait(1000);
  // Why `t` has run out of time, or nothing (then `wait` is cut to its next limit).
  auto expired_because = [&](HttpTransfer& t) -> std::optional<std::string> {
    if (t.drv_paused) return std::nullopt;
    if (t.request_timeout.count() > 0) {
      auto active = now - t.started - t.paused_total;
      if (active >= t.request_timeout)
        return fmt::format("request timed out after {} ms", t.request_timeout.count());
      wait =
          std::min(wait, duration_cast<milliseconds>(t.request_timeout - active) + milliseconds(1));
    }
    if (t.stall_limit.count() > 0) {
      auto idle = now - t.last_progress;
      if (idle >= t.stall_limit)
        return fmt::format("no data moved for {} ms", t.stall_limit.count());
      wait = std::min(wait, duration_cast<milliseconds>(t.stall_limit - idle) + milliseconds(1));
    }
    return std::nullopt;
  };
  std::vector<std::pair<CURL*, std::string>> expired;
  for (auto& [easy, t] : live_)
    if (auto why = expired_because(*t)) expired.emplace_back(easy, std::move(*why));
  std::vector<std::pair<std::shared_ptr<HttpTransfer>, std::string>> direct_expired;
  for (auto& t : direct_)
    if (auto why = expired_because(*t)) direct_expired.emplace_back(t, std::move(*why));
  for (auto& [easy, why] : expired) {
    auto it = live_.find(easy);
    if (it == live_.end()) continue;
    std::snprintf(it->second->errbuf, CURL_ERROR_SIZE, "%s", why.c_str());
    finish(easy, CURLE_OPERATION_TIMEDOUT);
  }
  for (auto& [t, why] : direct_expired)
    finish_direct(
        t, make_error(HttpErrorKind::Timeout,
                      fmt::format("{}: {}", curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), why)));
  return std::max(wait, milliseconds(0));
}

void HttpDriver::fail_all(const std::string& why) {
  auto live = std::move(live_);
  live_.clear();
  auto direct = std::move(direct_);
  direct_.clear();
  active_.store(0);
  auto fail = [&](const std::shared_ptr<HttpTransfer>& t, bool in_multi) {
    {
      std::lock_guard lk(t->mu);
      if (!t->error) t->error = make_error(HttpErrorKind::Transport, why);
    }
    close_transfer(t, in_multi);
  };
  for (auto& [easy, t] : live) fail(t, true);
  for (auto& t : direct) fail(t, false);
}

std::chrono::milliseconds HttpDriver::flush_dirty() {
  std::vector<std::shared_ptr<HttpTransfer>> list;
  list.swap(dirty_);
  auto now = std::chrono::steady_clock::now();
  std::chrono::milliseconds wait(1000);
  for (auto& t : list) {
    t->in_dirty = false;
    unsigned p = std::exchange(t->pending, 0u);
    if (t->assembled() > 0) {
      if (t->drv_paused || now - t->assembly_since >= kHoldCap) {
        if (t->push_assembly()) p |= HttpTransfer::kData;
      } else {
        t->in_dirty = true;
        dirty_.push_back(t);
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                  kHoldCap - (now - t->assembly_since)));
      }
    }
    if (p & HttpTransfer::kHead) t->head_sig->notify();
    if (p & HttpTransfer::kData) t->data_sig->notify();
    if (p & HttpTransfer::kPump) t->pump_sig->notify();
  }
  return wait;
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
      t->started = t->last_progress = std::chrono::steady_clock::now();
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
      update_active();
      return;
    }
    case Op::Cancel: {
      auto it = t->easy ? live_.find(t->easy) : live_.end();
      if (it != live_.end()) {
        curl_multi_remove_handle(multi_, t->easy);
        live_.erase(it);
      }
      if (t->easy) curl_easy_cleanup(t->easy);
      t->easy = nullptr;
      if (t->direct_fd >= 0) {
        std::erase(direct_, t);
        ::close(std::exchange(t->direct_fd, -1));
      }
      update_active();
      {
        std::lock_guard lk(t->mu);
        if (!t->done) {
          t->done = true;
          t->error = make_error(HttpErrorKind::Cancelled, "request cancelled");
        }
        // Release buffered bytes at once.
        t->assembly = BytesMut();
        t->direct_fill = 0;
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
      if (t->direct_fd >= 0) {
        // Read directly: polling the socket again is the resume.
        {
          std::lock_guard lk(t->mu);
          t->resume_posted = false;
          if (t->recv_paused && t->down_bytes < t->down_limit) t->recv_paused = false;
          if (t->recv_paused) return;
        }
        if (t->drv_paused) {
          auto now = std::chrono::steady_clock::now();
          t->paused_total += now - t->pause_began;
          t->last_progress = now;
          t->drv_paused = false;
        }
        return;
      }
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
      if (mask == 0 && t->drv_paused) {
        auto now = std::chrono::steady_clock::now();
        t->paused_total += now - t->pause_began;
        t->last_progress = now;
        t->drv_paused = false;
      }
      if (CURLcode rc = curl_easy_pause(t->easy, mask); rc != CURLE_OK) {
        std::snprintf(t->errbuf, CURL_ERROR_SIZE, "cannot resume the transfer");
        finish(t->easy, rc);
      }
      return;
    }
  }
}

void HttpDriver::finish(CURL* easy, CURLcode result) {
  auto it = live_.find(easy);
  if (it == live_.end()) return;
  auto t = it->second;
  live_.erase(it);
  update_active();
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
      std::string detail = t->errbuf[0]
                               ? fmt::format("{}: {}", curl_easy_strerror(result), t->errbuf)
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
  t->up_cur = Bytes();  // a body longer than declared: its rest goes back now
  t->up_cur_off = 0;
  t->config->easy_pool->give(t->easy);
  t->easy = nullptr;
  t->notify_all();
  t->stop_pump();
}
namespace {

// One end of a socket as libcurl prints it (address text, port).
std::optional<std::pair<std::string, long>> socket_end(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    if (!::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) return std::nullopt;
    return std::pair<std::string, long>(text, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    if (!::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) return std::nullopt;
    return std::pair<std::string, long>(text, ntohs(a->sin6_port));
  }
  return std::nullopt;
}

struct ConnectionEnds {
  std::string local_ip, peer_ip;
  long local_port = -1, peer_port = -1;
  bool matches(int fd) const {
    auto local = socket_end(fd, false);
    if (!local || local->second != local_port || local->first != local_ip) return false;
    auto peer = socket_end(fd, true);
    return peer && peer->second == peer_port && peer->first == peer_ip;
  }
};

// A duplicate (close-on-exec) of this process's TCP socket with these ends,
// or -1. libcurl does not name the socket of a transfer in progress; the
// pair of ends names one connection. The duplicate is checked again, so a
// descriptor closed and reused meanwhile is never taken. A process with very
// many descriptors is not searched through (the body stays with libcurl).
int duplicate_connection(const ConnectionEnds& ends) {
  constexpr int kMaxLooked = 4096;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  int skip = ::dirfd(dir);
  int looked = 0;
  while (dirent* e = ::readdir(dir)) {
    if (++looked > kMaxLooked) break;
    char* end = nullptr;
    long n = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || n == skip || n < 0) continue;
    int fd = static_cast<int>(n);
    if (!ends.matches(fd)) continue;
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) continue;
    if (ends.matches(dup)) {
      found = dup;
      break;
    }
    ::close(dup);
  }
  ::closedir(dir);
  return found;
}

}  // namespace

void HttpDriver::take_over_bodies() {
  if (direct_asked_.empty()) return;
  auto asked = std::move(direct_asked_);
  direct_asked_.clear();
  for (auto& t : asked) {
    if (!t->easy || !live_.contains(t->easy)) continue;  // ended meanwhile
    if (t->drv_paused) {
      // libcurl may hold bytes the queue had no room for: ask again once it runs.
      direct_asked_.push_back(t);
      continue;
    }
    CURL* e = t->easy;
    // Only a plain HTTP/1.x body framed by its declared length, on the one
    // connection of an exchange that followed no redirect, and only once
    // every byte libcurl read from it was handed over.
    curl_off_t got = -1, length = -1;
    long version = 0, redirects = -1;
    char* scheme = nullptr;
    char* local_ip = nullptr;
    char* peer_ip = nullptr;
    ConnectionEnds ends;
    if (curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &got) != CURLE_OK || got < 0 ||
        static_cast<uint64_t>(got) != t->received)
      continue;
    if (curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0 || static_cast<uint64_t>(length) != *t->declared_length)
      continue;
    if (curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
        (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1))
      continue;
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_COUNT, &redirects) != CURLE_OK || redirects != 0)
      continue;
    if (curl_easy_getinfo(e, CURLINFO_SCHEME, &scheme) != CURLE_OK || !scheme ||
        !iequals(scheme, "http"))
      continue;
    if (curl_easy_getinfo(e, CURLINFO_LOCAL_IP, &local_ip) != CURLE_OK || !local_ip || !*local_ip)
      continue;
    if (curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &peer_ip) != CURLE_OK || !peer_ip || !*peer_ip)
      continue;
    if (curl_easy_getinfo(e, CURLINFO_LOCAL_PORT, &ends.local_port) != CURLE_OK ||
        ends.local_port <= 0)
      continue;
    if (curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &ends.peer_port) != CURLE_OK ||
        ends.peer_port <= 0)
      continue;
    ends.local_ip = local_ip;
    ends.peer_ip = peer_ip;
    int fd = duplicate_connection(ends);
    if (fd < 0) continue;
    // An exchange removed before its end closes its connection; forbidding
    // reuse makes sure the connection never goes back to the pool.
    if (curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L) != CURLE_OK) {
      ::close(fd);
      continue;
    }
    curl_multi_remove_handle(multi_, e);
    live_.erase(e);
    t->config->easy_pool->give(e);
    t->easy = nullptr;
    t->start_direct(fd);
    direct_.push_back(t);
    update_active();
    direct_bodies.fetch_add(1, std::memory_order_relaxed);
  }
}

bool HttpDriver::read_direct(const std::shared_ptr<HttpTransfer>& t) {
  auto now = std::chrono::steady_clock::now();
  std::optional<HttpError> error;
  for (int reads = 0; reads < 64; ++reads) {
    uint64_t left = *t->declared_length - t->received;
    if (left == 0) break;
    // As in on_write: only this thread adds to down_bytes; pausing is decided
    // under the lock, where the consumer decides to resume.
    size_t queued = t->down_bytes.load(std::memory_order_acquire) + t->direct_fill;
    if (queued >= t->down_limit) {
      std::lock_guard lk(t->mu);
      queued = t->down_bytes.load() + t->direct_fill;
      if (queued >= t->down_limit) {
        t->recv_paused = true;
        t->note_pause();
        break;
      }
    }
    if (t->direct_fill == t->assembly.size()) {  // full, or none yet
      if (t->push_assembly()) t->pending |= HttpTransfer::kData;
      t->next_direct_buffer();
    }
    size_t have = t->direct_fill;
    size_t room = static_cast<size_t>(
        std::min<uint64_t>({t->assembly.size() - have, left, t->down_limit - queued}));
    ssize_t n = ::recv(t->direct_fd, t->assembly.data() + have, room, 0);
    if (n > 0) {
      if (have == 0) t->assembly_since = now;
      t->direct_fill += static_cast<size_t>(n);
      t->received += static_cast<uint64_t>(n);
      t->last_progress = now;
      continue;  // until the socket is drained: fewer, larger hand-overs
    }
    if (n == 0) {
      error = make_error(HttpErrorKind::Transport,
                         fmt::format("connection closed with {} of {} body bytes received",
                                     t->received, *t->declared_length));
      break;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    error = make_error(HttpErrorKind::Transport,
                       fmt::format("receiving the body failed: {}", std::strerror(err)));
    break;
  }
  if (t->direct_fill > 0 && t->direct_fill == t->assembly.size() && t->push_assembly())
    t->pending |= HttpTransfer::kData;
  t->mark(0);
  if (error || t->received == *t->declared_length) {
    finish_direct(t, std::move(error));
    return false;
  }
  return true;
}

void HttpDriver::finish_direct(const std::shared_ptr<HttpTransfer>& transfer,
                               std::optional<HttpError> error) {
  auto t = transfer;  // may be an element of direct_
  std::erase(direct_, t);
  update_active();
  if (t->direct_fd >= 0) ::close(std::exchange(t->direct_fd, -1));
  t->push_assembly();
  {
    std::lock_guard lk(t->mu);
    if (error && !t->error) t->error = std::move(error);
    t->done = true;
  }
  t->notify_all();
  t->stop_pump();
}
}  // namespace qel_platform
