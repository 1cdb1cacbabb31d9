// The connection driver: one thread that owns a libcurl multi handle, its
// connection pool and every easy handle registered with it. Callers talk to
// it through a command queue and a wake-up; pausing and resuming a transfer,
// and its time limits, happen only in its rounds. The rounds run on this
// thread, or, while it is parked with nothing to do, on the thread of a
// caller blocked on the exchange it just queued (assist): one at a time,
// handed over under the driver's lock.
//
// libcurl is driven by socket events: the driver watches the sockets libcurl
// names in an epoll set of its own and tells libcurl which of them are ready.
// That lets a TLS connection read ahead: OpenSSL takes as many records as its
// buffer holds in one socket read, instead of two reads per record (header,
// then body). libcurl asks OpenSSL only for decrypted bytes still pending
// (SSL_pending), never for records read ahead and not yet decrypted, and
// would wait for a socket event that never comes for them; the driver looks
// at every receiving TLS connection after each round and hands libcurl a
// read event for those whose OpenSSL buffer still holds bytes (kick_buffered).
// (Where a proxy may speak TLS, no connection reads ahead: the proxy's records
// would be out of the driver's sight.)
// libcurl's zero-timeout polls stay: its receive loop asks after every read
// whether more bytes are pending (once per record), and the curl tool makes
// the same calls.
#pragma once

#include <curl/curl.h>
#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http_transfer.hpp"
#include "process_internal.hpp"

namespace qel_platform {

class HttpDriver : public std::enable_shared_from_this<HttpDriver>,
                   public detail::ProcessMember,
                   public detail::CallerAssist {
 public:
  // `chunks`: the client's chunk pool, trimmed from this driver's loop once
  // it has been idle a while (may be null).
  HttpDriver(size_t max_idle, std::shared_ptr<ChunkPool> chunks);

  ~HttpDriver() override;

  // Made through this: in a forked child a parent's driver is never torn
  // down (its thread is gone, and tearing down its multi handle would close
  // or write to the parent's connections).
  static std::shared_ptr<HttpDriver> make(size_t max_idle, std::shared_ptr<ChunkPool> chunks);

  bool valid() const { return multi_ != nullptr && epoll_fd_ >= 0 && wake_fd_ >= 0; }

  std::expected<void, HttpError> start();

  void process_shutdown() override;

  // Holds the driver thread at the top of its loop (no transfer in progress
  // on it) while the process forks.
  void hold_for_fork() override;
  void release_after_fork() override;

  // Stops the driver thread and ends every exchange with HttpErrorKind::Closed.
  void stop_and_join();

  enum class Op { Add, Cancel, Resume };

  // False when the driver no longer takes commands (stopped, or made by
  // the parent of this forked process).
  bool post(Op op, std::shared_ptr<HttpTransfer> t);

  size_t active() const { return active_.load(); }

  // The exchanges given to this driver and not ended yet, counted from the
  // moment a request picks the driver (before its transfer reaches the
  // driver thread): requests go to the driver with the fewest, so that each
  // driver's peak, and with it the connections its pool opens, stays near
  // its share of the exchanges in flight.
  const std::shared_ptr<OriginLoad>& load() const { return load_; }

  void mark_dirty(HttpTransfer* t) { dirty_.push_back(t->shared_from_this()); }

  // A caller blocked in block_on whose exchange was queued while this driver's thread was parked
  // (nothing registered, nothing queued) runs the rounds itself, on its own thread, until a job
  // comes for it: a small exchange then costs no wake-up of the driver thread and none of the
  // caller, as with a client that performs its transfers itself. What is still registered when
  // the caller leaves goes back to the driver thread. Rounds never overlap: the thread stays
  // parked while a caller runs them, and a caller starts only while it is parked.
  bool assist(const std::atomic<std::uint32_t>& word, std::uint32_t seen,
              std::chrono::steady_clock::time_point until) override;
  void interrupt() override;
  void decline() override;

 private:
  struct Command {
    Op op;
    std::shared_ptr<HttpTransfer> t;
  };

  void close_transfer(const std::shared_ptr<HttpTransfer>& t, bool in_multi);

  void run();

  // One round, by whoever runs them (the driver thread, or a caller in assist()): the queued
  // commands, libcurl's work, the ended exchanges and the wake-ups gathered. Returns how long the
  // poll after it may sleep.
  std::chrono::milliseconds round(std::vector<Command>& cmds);
  // Waits for socket events for at most `wait` (none when a command, a stop or a fork hold is
  // waiting, or when `called` says the caller running the rounds is wanted); the events are
  // handed to libcurl in the next round. False when the wait failed (every exchange has ended
  // then).
  bool poll(std::chrono::milliseconds wait, const std::atomic<std::uint32_t>* called = nullptr,
            std::uint32_t seen = 0);
  // Nothing registered, nothing to hand on, nothing queued, no stop or fork hold asked for (under
  // mu_, by the driver thread while no caller runs the rounds).
  bool idle_locked() const {
    return live_.empty() && dirty_.empty() && cmds_.empty() && !stop_ &&
           fork_hold_ == ForkHold::None;
  }

  // Ends the exchanges whose time limits passed; returns how long the next
  // poll may sleep. Time spent paused (the consumer has not taken the
  // response, or the body source has not produced the request) is not
  // counted: only a peer that stalls while we are ready fails.
  std::chrono::milliseconds check_time_limits(std::chrono::steady_clock::time_point now);

  // Ends every exchange with a transport error (the multi handle failed).
  void fail_all(const std::string& why);

  // Delivers the wake-ups gathered during a round, one per signal.
  // Response bytes are handed over in whole chunks; a partial chunk waits at
  // most kHoldCap for more (so a slow trickle is not held back); while the
  // transfer is paused it waits for the resume, unless the consumer has
  // nothing left to take (then it goes at once). The head of a body that
  // fits in one chunk waits at most kHoldCap for the body's end, so that
  // the consumer of a small object is woken once for head and body, not
  // once for each. Returns how long the next poll may sleep.
  static constexpr std::chrono::milliseconds kHoldCap{2};
  std::chrono::milliseconds flush_dirty(std::chrono::steady_clock::time_point now);

  void handle(Command& c);

  // libcurl's socket and timer callbacks (rounds only).
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* driver, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* driver);
  // Hands libcurl an event for socket `fd` (CURL_SOCKET_TIMEOUT: its timer); a failure of the
  // multi handle ends every exchange.
  void act(curl_socket_t fd, int bits);
  // Hands the events of the last wait to libcurl, then its expired timers, then the read
  // events of TLS connections holding buffered bytes (kick_buffered).
  void drive_sockets();
  // Puts socket `fd` in the epoll set for `events`, or changes what it is watched for; `w` is
  // what watch_ says of the number. False when the set refuses it.
  bool watch(curl_socket_t fd, std::uint32_t events, std::uint8_t w);
  // Hands libcurl a read event for every receiving TLS connection whose OpenSSL buffer holds
  // bytes it has not taken (records read ahead: no socket event comes for them), a few turns
  // over. Returns how long the next wait may sleep at most when some are left after that.
  std::optional<std::chrono::milliseconds> kick_buffered();
  // Wakes the thread waiting for socket events (the driver's, or a caller's in assist()).
  void wake();

  // Hands the transfer's resolve entries (the client's and its own) to
  // libcurl, leaving out those this driver has handed over before: libcurl
  // keeps them in the multi handle's DNS cache for good (entries without a
  // '+' prefix never time out), and loading one again for every exchange
  // cost allocations and a parse each. An entry whose addresses changed is
  // handed over again and replaces the old one. False when out of memory.
  bool apply_resolve(HttpTransfer& t);
  // After a perform: the entries handed over with transfers that started in
  // it are in the DNS cache now.
  void commit_resolved();

  // Ends a registered exchange (one not registered, or ended already, is left alone).
  void finish(HttpTransfer* t, CURLcode result);

  // The transfers registered with the multi handle sit in live_; each knows
  // its place there (HttpTransfer::live_at), so that adding and removing one
  // costs no lookup and no allocation.
  bool is_live(const HttpTransfer& t) const {
    return t.live_at < live_.size() && live_[t.live_at].get() == &t;
  }
  void add_live(const std::shared_ptr<HttpTransfer>& t);
  std::shared_ptr<HttpTransfer> remove_live(HttpTransfer& t);

 public:
  // The socket callbacks: for a client with a resolver they count each
  // origin's open connections (OriginLoad::sockets); open notes why a socket
  // could not be made (HttpTransfer::socket_errno). Open takes the transfer,
  // close the driver whose pool holds the connection.
  static curl_socket_t open_socket(void* transfer, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket(void* driver, curl_socket_t socket);

 private:
  void update_active() { active_.store(live_.size()); }

  const uint64_t generation_ = fork_generation();
  // When the current round of the loop began (rounds only); the
  // transfers' callbacks take their time from here.
  std::chrono::steady_clock::time_point round_began_ = std::chrono::steady_clock::now();
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex stop_mu_;
  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::condition_variable fork_cv_;
  std::vector<Command> cmds_;
  bool stop_ = false;
  bool running_ = false;  // the driver thread is in its loop
  // The thread running the rounds is about to wait for socket events, or
  // waits there, and nobody has woken it yet: only then does a command need
  // wake() (the wake-up stays pending until the wait sees it).
  bool sleeping_ = false;
  // The driver thread waits on idle_cv_ with nothing to do (not for socket events); and a caller
  // runs the rounds meanwhile (assist), which the thread waits out.
  bool parked_ = false;
  bool guest_ = false;
  enum class ForkHold { None, Asked, Held } fork_hold_ = ForkHold::None;
  std::vector<std::shared_ptr<HttpTransfer>> live_;      // rounds only
  std::vector<std::shared_ptr<HttpTransfer>> dirty_;     // rounds only
  std::vector<std::shared_ptr<HttpTransfer>> flushing_;  // rounds only
  // Resolve entries loaded into the DNS cache, and those handed over with
  // transfers not started yet (rounds only).
  std::vector<std::string> resolved_;
  std::vector<std::pair<std::shared_ptr<HttpTransfer>, std::string>> pending_resolved_;
  std::atomic<size_t> active_{0};
  const std::shared_ptr<OriginLoad> load_ = std::make_shared<OriginLoad>();
  const std::shared_ptr<ChunkPool> chunks_;
  // The origin each counted socket was opened for (rounds only).
  std::unordered_map<curl_socket_t, std::shared_ptr<OriginLoad>> sockets_;
  // The sockets libcurl named, in an epoll set; an eventfd in the same set wakes the wait.
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  // Per socket number (rounds only): kWatched while the number is in the epoll set, kWanted
  // while libcurl waits for an event on it, kRead once libcurl has waited to read from it (its
  // connection is up), kArmed while the set may still report a socket not read from.
  //
  // A socket libcurl has read from and lets go of stays in the set, since the next exchange on
  // its connection wants it again; it leaves the set when an event comes for it meanwhile (a peer
  // closing an idle connection, bytes for a paused transfer). libcurl closes those through
  // close_socket, which takes the number out of the set first.
  //
  // A connection attempt, though, libcurl may close without the close callback when its
  // exchange is dropped, and tells of it only afterwards, when the number may be another file's:
  // the set is asked about such a number only while libcurl waits on it. It is in the set for
  // one event at a time (EPOLLONESHOT), armed again after each while libcurl still waits on it,
  // so that a copy of the socket that outlives it (in a child forked meanwhile) reports at most
  // one event more.
  static constexpr std::uint8_t kWatched = 1, kWanted = 2, kRead = 4, kArmed = 8;
  std::vector<std::uint8_t> watch_;
  // Events of the last wait, not yet handed to libcurl (rounds only).
  static constexpr int kMaxEvents = 64;
  std::array<epoll_event, kMaxEvents> events_{};
  int ready_ = 0;
  // When libcurl's timer runs out (time_point::max(): not set; rounds only).
  std::chrono::steady_clock::time_point curl_due_ = std::chrono::steady_clock::time_point::max();
  // The socket libcurl last named for each easy handle in the multi handle (rounds only).
  std::unordered_map<CURL*, curl_socket_t> easy_socks_;
  // How long the wait after this round may sleep at most, TLS connections still holding
  // bytes after the round's kicks (rounds only).
  std::optional<std::chrono::milliseconds> buffered_wait_;
  // The transfers kick_buffered kicks in a turn, with the bytes libcurl had taken for them
  // before it, and those a kick of the round moved nothing for (rounds only; kept for their
  // room).
  std::vector<std::pair<std::shared_ptr<HttpTransfer>, std::uint64_t>> kicking_;
  std::vector<const HttpTransfer*> stuck_;
  std::vector<curl_socket_t> kick_fds_;  // the sockets a turn kicks
};

}  // namespace qel_platform
