#include "http_driver.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace qel_platform {

HttpDriver::HttpDriver(size_t max_idle, std::shared_ptr<ChunkPool> chunks)
    : chunks_(std::move(chunks)) {
  multi_ = curl_multi_init();
  if (multi_)
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(std::max<size_t>(max_idle, 1)));
}

HttpDriver::~HttpDriver() {
  stop_and_join();
  if (multi_) curl_multi_cleanup(multi_);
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
  idle_cv_.notify_all();      // a parked driver thread
  curl_multi_wakeup(multi_);  // the poll of the driver thread, or of a caller running the rounds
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
  if (multi_) curl_multi_wakeup(multi_);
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
  if (wake) curl_multi_wakeup(multi_);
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
  if (wake) curl_multi_wakeup(multi_);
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
        if (idle_cv_.wait_for(lk, std::chrono::seconds(1)) == std::cv_status::timeout && !guest_ &&
            chunks_)
          chunks_->trim_if_idle(std::chrono::steady_clock::now());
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
  int running = 0;
  CURLMcode mc = curl_multi_perform(multi_, &running);
  if (!pending_resolved_.empty()) commit_resolved();  // before finish() drops transfers
  if (mc != CURLM_OK)
    fail_all(fmt::format("curl_multi_perform failed: {}", curl_multi_strerror(mc)));
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
    if (msg->msg == CURLMSG_DONE) {
      char* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      if (t) finish(reinterpret_cast<HttpTransfer*>(t), msg->data.result);
    }
  auto now = std::chrono::steady_clock::now();
  auto wait = std::min(check_time_limits(now), flush_dirty(now));
  if (chunks_) chunks_->trim_if_idle(round_began_);
  return wait;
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
  CURLMcode mc = curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  {
    std::lock_guard lk(mu_);
    sleeping_ = false;
  }
  if (mc == CURLM_OK) return true;
  fail_all(fmt::format("curl_multi_poll failed: {}", curl_multi_strerror(mc)));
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
      if (t->config->settings.resolver) {
        // A kept handle still points at its last exchange and driver.
        curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(t.get()));
        curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
      }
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
      if (t->easy) curl_easy_cleanup(t->easy);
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
  if (fd == CURL_SOCKET_BAD || !t->drv) return fd;
  const auto& load = t->origin_slot.load();
  auto [it, fresh] = t->drv->sockets_.try_emplace(fd, load);
  if (!fresh) {
    // A number closed behind the callback's back and given out again.
    if (it->second) it->second->sockets.fetch_sub(1, std::memory_order_relaxed);
    it->second = load;
  }
  if (load) load->sockets.fetch_add(1, std::memory_order_relaxed);
  return fd;
}

int HttpDriver::close_socket(void* driver, curl_socket_t fd) {
  auto* d = static_cast<HttpDriver*>(driver);
  if (auto it = d->sockets_.find(fd); it != d->sockets_.end()) {
    if (it->second) it->second->sockets.fetch_sub(1, std::memory_order_relaxed);
    d->sockets_.erase(it);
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

void HttpDriver::finish(HttpTransfer* done, CURLcode result) {
  if (!is_live(*done)) return;
  auto t = remove_live(*done);
  curl_multi_remove_handle(multi_, t->easy);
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
  t->config->easy_pool->give(t->easy, t->easy_setup, std::move(t->errbuf), t->easy_plain_get,
                             t->resolve_list != nullptr);
  t->easy = nullptr;
  t->notify_all();
  t->stop_pump();
}
}  // namespace qel_platform
