#include <qel_platform/runtime.hpp>

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace qel_platform {

namespace detail {

namespace {
thread_local RuntimeCore* tl_core = nullptr;  // runtime whose worker this is
thread_local const void* tl_pool = nullptr;   // blocking pool whose thread this is

void name_thread(const std::string& prefix, std::size_t index) {
  std::string name = prefix.substr(0, 10) + "-" + std::to_string(index);
  name.resize(std::min<std::size_t>(name.size(), 15));
  pthread_setname_np(pthread_self(), name.c_str());
}

std::size_t default_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 16 : n;
}
}  // namespace

struct TaskRegistry {
  std::mutex mu;
  std::condition_variable cv;
  std::list<std::weak_ptr<JoinStateBase>> tasks;
  bool closed = false;
};

// Threads started on demand up to `max`; each takes jobs in FIFO order.
class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
 public:
  BlockingPool(std::size_t max, std::string name) : max_(max), name_(std::move(name)) {}

  bool submit(std::move_only_function<void()> job) {
    std::unique_lock lk(mu_);
    if (stopped_) return false;
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    // Every queued job needs an idle thread to take it; start one if not.
    if (jobs_.size() > idle_ && threads_ < max_) {
      std::size_t index = started_++;
      try {
        std::thread([self = shared_from_this(), index] { self->run(index); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        // The job stays queued; a running thread will take it.
        if (threads_ == 0) {
          auto j = std::move(jobs_.back());
          jobs_.pop_back();
          lk.unlock();
          return false;
        }
      }
    }
    return true;
  }

  void stop() {
    std::deque<std::move_only_function<void()>> dropped;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      dropped.swap(jobs_);
    }
    cv_.notify_all();
    // Dropping the queued jobs completes their handles with `cancelled`.
  }

  // Waits until the pool threads (other than the caller) have exited.
  bool wait_exit(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    std::size_t self = tl_pool == this ? 1 : 0;
    return exit_cv_.wait_until(lk, deadline, [&] { return threads_ <= self; });
  }

  std::size_t max() const { return max_; }

 private:
  void run(std::size_t index) {
    tl_pool = this;
    name_thread(name_ + "-b", index);
    std::unique_lock lk(mu_);
    for (;;) {
      while (jobs_.empty() && !stopped_) {
        ++idle_;
        cv_.wait(lk);
        --idle_;
      }
      if (stopped_) break;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      job = nullptr;
      lk.lock();
    }
    --threads_;
    tl_pool = nullptr;
    exit_cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable exit_cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t started_ = 0;
  std::size_t idle_ = 0;
  bool stopped_ = false;
  const std::size_t max_;
  const std::string name_;
};

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  explicit RuntimeCore(const RuntimeOptions& o)
      : workers(o.worker_threads ? o.worker_threads : default_threads()),
        io(static_cast<int>(workers)),
        registry(std::make_shared<TaskRegistry>()),
        pool(std::make_shared<BlockingPool>(o.blocking_threads ? o.blocking_threads : workers, o.thread_name)),
        name(o.thread_name),
        grace(o.shutdown_grace) {}

  std::error_code start() {
    work.emplace(asio::make_work_guard(io));
    for (std::size_t i = 0; i < workers; ++i) {
      try {
        std::thread([self = shared_from_this(), i] { self->run_worker(i); }).detach();
        std::lock_guard lk(mu);
        ++running;
      } catch (const std::system_error& e) {
        shutdown();
        return e.code();
      }
    }
    return {};
  }

  void run_worker(std::size_t index) {
    tl_core = this;
    name_thread(name, index);
    for (;;) {
      try {
        io.run();
        break;
      } catch (...) {
        // A handler threw; keep serving the others.
      }
    }
    tl_core = nullptr;
    std::lock_guard lk(mu);
    --running;
    cv.notify_all();
  }

  void shutdown() {
    if (stopping.exchange(true)) return;
    if (tl_core == this) {
      // Never join from one of our own workers: finish from a helper thread.
      try {
        std::thread([self = shared_from_this()] { self->finish_shutdown(); }).detach();
        return;
      } catch (const std::system_error&) {
      }
      work.reset();
      io.stop();
      pool->stop();
      return;
    }
    finish_shutdown();
  }

  void finish_shutdown() {
    auto deadline = std::chrono::steady_clock::now() + grace;
    std::vector<std::shared_ptr<JoinStateBase>> live;
    {
      std::lock_guard lk(registry->mu);
      registry->closed = true;
      for (auto& w : registry->tasks)
        if (auto t = w.lock()) live.push_back(std::move(t));
    }
    for (auto& t : live) t->request_abort(t);
    live.clear();
    {
      std::unique_lock lk(registry->mu);
      registry->cv.wait_until(lk, deadline, [&] { return registry->tasks.empty(); });
    }
    work.reset();
    io.stop();
    pool->stop();
    auto stop_deadline = std::max(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    {
      std::unique_lock lk(mu);
      cv.wait_until(lk, stop_deadline, [&] { return running == (tl_core == this ? 1u : 0u); });
    }
    pool->wait_exit(stop_deadline);
    stopped.store(true);
  }

  bool is_stopping() const { return stopping.load(); }

  const std::size_t workers;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::shared_ptr<TaskRegistry> registry;
  std::shared_ptr<BlockingPool> pool;
  const std::string name;
  const std::chrono::milliseconds grace;
  std::weak_ptr<Runtime> owner;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
  std::atomic<bool> stopping{false};
  std::atomic<bool> stopped{false};
};

void JoinStateBase::request_abort(std::shared_ptr<JoinStateBase> self) {
  abort_requested.store(true);
  std::optional<asio::strand<asio::io_context::executor_type>> s;
  {
    std::lock_guard lk(mu);
    if (done || !strand) return;
    s = strand;
  }
  asio::post(*s, [self = std::move(self)] {
    {
      std::lock_guard lk(self->mu);
      if (self->done) return;
    }
    // On the task's strand and before it finished: the task is suspended,
    // so its cancellation slot is live.
    self->signal.emit(asio::cancellation_type::terminal);
  });
}

void JoinStateBase::unregister() {
  auto reg = registry.lock();
  if (!reg) return;
  std::lock_guard lk(reg->mu);
  reg->tasks.erase(registry_pos);
  registry.reset();
  if (reg->tasks.empty()) reg->cv.notify_all();
}

bool JoinStateBase::wait_blocking(const std::shared_ptr<RuntimeCore>& rt) {
  std::unique_lock lk(mu);
  for (;;) {
    if (done) return true;
    if (!rt) {
      cv.wait(lk);
      continue;
    }
    cv.wait_for(lk, std::chrono::milliseconds(100));
    if (!done && rt->stopped.load()) return false;
  }
}

asio::awaitable<void> JoinStateBase::wait_done(std::shared_ptr<JoinStateBase> self) {
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lk(mu);
    if (done) co_return;
    enqueue(joiners, w);
  }
  co_await park(self, w);
}

std::error_code classify_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    if (se.code() == asio::error::operation_aborted) return make_error_code(AsyncErrc::cancelled);
  } catch (...) {
  }
  return make_error_code(AsyncErrc::task_failed);
}

}  // namespace detail

std::expected<std::shared_ptr<Runtime>, std::error_code> Runtime::create(RuntimeOptions options) {
  std::shared_ptr<detail::RuntimeCore> core;
  try {
    core = std::make_shared<detail::RuntimeCore>(options);
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  if (auto ec = core->start()) return std::unexpected(ec);
  std::shared_ptr<Runtime> rt(new Runtime(core));
  core->owner = rt;
  return rt;
}

std::shared_ptr<Runtime> Runtime::global() {
  // Filled once, never emptied or destroyed: the runtime lives until the
  // process ends. A failed build leaves the cell empty for a later call.
  static std::mutex mu;
  static std::shared_ptr<Runtime>* cell = nullptr;
  std::lock_guard lk(mu);
  if (!cell) {
    RuntimeOptions o;
    o.blocking_threads = 512;
    o.thread_name = "qel-global";
    auto rt = create(o);
    if (!rt) return nullptr;
    cell = new std::shared_ptr<Runtime>(std::move(*rt));
  }
  return *cell;
}

std::shared_ptr<Runtime> Runtime::current() {
  auto* c = detail::tl_core;
  return c ? c->owner.lock() : nullptr;
}

bool Runtime::on_worker_thread() { return detail::tl_core != nullptr; }

Runtime::~Runtime() { core_->shutdown(); }

asio::any_io_executor Runtime::executor() const { return core_->io.get_executor(); }
asio::io_context& Runtime::io_context() const { return core_->io; }
std::size_t Runtime::worker_threads() const { return core_->workers; }
std::size_t Runtime::blocking_threads() const { return core_->pool->max(); }
bool Runtime::in_worker_thread() const { return detail::tl_core == core_.get(); }
bool Runtime::is_shut_down() const { return core_->is_stopping(); }
void Runtime::shutdown() { core_->shutdown(); }

bool Runtime::register_task(const std::shared_ptr<detail::JoinStateBase>& st) {
  auto& reg = core_->registry;
  std::lock_guard lk(reg->mu);
  if (reg->closed || core_->is_stopping()) return false;
  st->registry_pos = reg->tasks.insert(reg->tasks.end(), st);
  st->registry = reg;
  return true;
}

bool Runtime::submit_blocking(std::move_only_function<void()> job) {
  if (core_->is_stopping()) return false;
  return core_->pool->submit(std::move(job));
}

// ---------------------------------------------------------------------------
// Timers

asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point tp) {
  asio::steady_timer t(co_await asio::this_coro::executor, tp);
  co_await t.async_wait(asio::use_awaitable);
}

Interval::Interval(asio::any_io_executor ex, clock::duration period)
    : Interval(std::move(ex), clock::now(), period) {}

Interval::Interval(asio::any_io_executor ex, clock::time_point start, clock::duration period)
    : timer_(std::move(ex)), next_(start), period_(period > clock::duration::zero() ? period : clock::duration(1)) {}

asio::awaitable<Interval::clock::time_point> Interval::tick() {
  auto deadline = next_;
  if (clock::now() < deadline) {
    timer_.expires_at(deadline);
    co_await timer_.async_wait(asio::use_awaitable);
  }
  auto now = clock::now();
  // A tick taken more than a moment late pushes the schedule back.
  next_ = now > deadline + std::chrono::milliseconds(5) ? now + period_ : deadline + period_;
  co_return deadline;
}

void Interval::reset() { next_ = clock::now() + period_; }

}  // namespace qel_platform
