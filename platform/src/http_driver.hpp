// The connection driver: one thread that owns a libcurl multi handle, its
// connection pool and every easy handle registered with it. Callers talk to
// it through a command queue and curl_multi_wakeup; pausing and resuming a
// transfer, and its time limits, happen only on this thread.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http_transfer.hpp"
#include "process_internal.hpp"

namespace qel_platform {

class HttpDriver : public std::enable_shared_from_this<HttpDriver>, public detail::ProcessMember {
 public:
  explicit HttpDriver(size_t max_idle);

  ~HttpDriver() override;

  // Made through this: in a forked child a parent's driver is never torn
  // down (its thread is gone, and tearing down its multi handle would close
  // or write to the parent's connections).
  static std::shared_ptr<HttpDriver> make(size_t max_idle);

  bool valid() const { return multi_ != nullptr; }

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

  void mark_dirty(HttpTransfer* t) { dirty_.push_back(t->shared_from_this()); }
  void ask_direct(HttpTransfer* t) { direct_asked_.push_back(t->shared_from_this()); }

 private:
  struct Command {
    Op op;
    std::shared_ptr<HttpTransfer> t;
  };

  void close_transfer(const std::shared_ptr<HttpTransfer>& t, bool in_multi);

  void run();

  // Ends the exchanges whose time limits passed; returns how long the next
  // poll may sleep. Time spent paused (the consumer has not taken the
  // response, or the body source has not produced the request) is not
  // counted: only a peer that stalls while we are ready fails.
  std::chrono::milliseconds check_time_limits();

  // Ends every exchange with a transport error (the multi handle failed).
  void fail_all(const std::string& why);

  // Delivers the wake-ups gathered during a round, one per signal.
  // Response bytes are handed over in whole chunks; a partial chunk waits at
  // most kHoldCap for more (so a slow trickle is not held back), and goes at
  // once when the transfer pauses. Returns how long the next poll may sleep.
  static constexpr std::chrono::milliseconds kHoldCap{2};
  std::chrono::milliseconds flush_dirty();

  void handle(Command& c);

  void finish(CURL* easy, CURLcode result);

  // Direct body reading. Once libcurl has handed over every body byte it
  // read, a long identity body of plain HTTP/1.x is read by the driver
  // straight from the socket into response chunks (no copy out of libcurl's
  // buffer, one receive per chunk): the socket is duplicated, the exchange
  // leaves libcurl (whose connection closes: it is never reused), and the
  // driver polls the socket with libcurl's own. The queue bound, pausing,
  // time limits and cancellation work as for the exchanges libcurl runs.
  void take_over_bodies();
  // Reads what the socket has for `t` (until the queue is full or the body
  // complete); false when the exchange ended.
  bool read_direct(const std::shared_ptr<HttpTransfer>& t);
  // Ends a directly read exchange: the bytes gathered go to the queue, the
  // socket is closed, `error` (if any) is its end.
  void finish_direct(const std::shared_ptr<HttpTransfer>& t, std::optional<HttpError> error);
  void update_active() { active_.store(live_.size() + direct_.size()); }

  const uint64_t generation_ = fork_generation();
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex stop_mu_;
  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::condition_variable fork_cv_;
  std::vector<Command> cmds_;
  bool stop_ = false;
  bool running_ = false;  // the driver thread is in its loop
  enum class ForkHold { None, Asked, Held } fork_hold_ = ForkHold::None;
  std::unordered_map<CURL*, std::shared_ptr<HttpTransfer>> live_;  // driver thread only
  std::vector<std::shared_ptr<HttpTransfer>> dirty_;               // driver thread only
  std::vector<std::shared_ptr<HttpTransfer>> direct_asked_;        // driver thread only
  std::vector<std::shared_ptr<HttpTransfer>> direct_;       // driver thread only: read directly
  std::vector<curl_waitfd> poll_fds_;                       // driver thread only
  std::vector<std::shared_ptr<HttpTransfer>> poll_owners_;  // of poll_fds_
  std::atomic<size_t> active_{0};
};

}  // namespace qel_platform
