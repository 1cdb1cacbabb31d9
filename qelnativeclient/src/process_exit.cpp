#include "process_exit.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "async_bridge.hpp"
#include "qel_platform/process.hpp"
#include "qelnativeclient_core/logging.hpp"

namespace qelnativeclient {

namespace {

namespace core = qelnativeclient_core;

constexpr std::chrono::milliseconds kExitGiveUpWait{2000};

struct Tracked {
  std::weak_ptr<core::WriteStreamApi> stream;
  std::weak_ptr<qel_platform::Runtime> runtime;
};

struct StreamRegistry {
  std::mutex mu;
  std::vector<Tracked> streams;
  std::size_t purge_at = 16;
  std::uint64_t generation = 0;  // the fork generation the entries belong to
};

// Never destroyed: streams may go during static destruction.
StreamRegistry& registry() {
  static auto* r = new StreamRegistry();
  return *r;
}

// Counts the give-ups still running; the exit hook waits on it.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};

// Part of a give-up task's frame: counts the task done however the frame goes.
class DoneMark {
 public:
  explicit DoneMark(std::shared_ptr<Pending> p) noexcept : p_(std::move(p)) {}
  DoneMark(DoneMark&& o) noexcept : p_(std::move(o.p_)) {}
  DoneMark(const DoneMark&) = delete;
  DoneMark& operator=(const DoneMark&) = delete;
  DoneMark& operator=(DoneMark&&) = delete;
  ~DoneMark() {
    if (!p_) return;
    {
      std::lock_guard lk(p_->mu);
      --p_->running;
    }
    p_->cv.notify_all();
  }

 private:
  std::shared_ptr<Pending> p_;
};

// `give_up` is made by the caller: the stream records its reason at once.
asio::awaitable<void> give_up_body(asio::awaitable<void> give_up, DoneMark) {
  co_await std::move(give_up);
}

// The open streams of this process, taken out of the registry.
std::vector<
    std::pair<std::shared_ptr<core::WriteStreamApi>, std::shared_ptr<qel_platform::Runtime>>>
take_open_streams() {
  auto& r = registry();
  std::vector<Tracked> tracked;
  {
    std::lock_guard lk(r.mu);
    if (r.generation != qel_platform::fork_generation()) return {};
    tracked.swap(r.streams);
  }
  std::vector<
      std::pair<std::shared_ptr<core::WriteStreamApi>, std::shared_ptr<qel_platform::Runtime>>>
      open;
  for (auto& t : tracked) {
    auto stream = t.stream.lock();
    auto runtime = t.runtime.lock();
    if (stream && runtime && !runtime->is_shut_down()) open.emplace_back(stream, runtime);
  }
  return open;
}

void warn(const std::string& text) {
  if (auto* log = core::common_logger()) {
    log->warn("{}", text);
    log->flush();
  } else {
    std::fprintf(stderr, "qelnativeclient: %s\n", text.c_str());
  }
}

// Gives every open stream up; the count of give-ups still running, or null when none is.
std::shared_ptr<Pending> start_giving_up_open_streams() {
  auto open = take_open_streams();
  if (open.empty()) return nullptr;
  auto pending = std::make_shared<Pending>();
  pending->running = open.size();
  for (auto& [stream, runtime] : open)
    runtime->spawn(give_up_body(stream->async_give_up("dropped by user"), DoneMark(pending)))
        .detach();
  return pending;
}

// Waits for the give-ups (the lock released), at most kExitGiveUpWait from their start.
void wait_for_give_ups(const std::shared_ptr<Pending>& pending,
                       std::chrono::steady_clock::time_point started) {
  if (!pending) return;
  std::unique_lock lk(pending->mu);
  if (pending->cv.wait_until(lk, started + kExitGiveUpWait, [&] { return pending->running == 0; }))
    return;
  warn("[write_stream] " + std::to_string(pending->running) +
       " write stream(s) left open at exit: their uploads could not be aborted within 2 s");
}

// The atexit function. The aborts start first, so that they reach the service while the asyncio
// bridge winds down.
PyObject* at_exit(PyObject*, PyObject*) {
  auto started = std::chrono::steady_clock::now();
  std::shared_ptr<Pending> pending;
  {
    GilRelease release;
    pending = start_giving_up_open_streams();
  }
  bridge::shut_down_for_exit();
  {
    GilRelease release;
    wait_for_give_ups(pending, started);
    qel_platform::shutdown_process();
  }
  Py_RETURN_NONE;
}

PyMethodDef g_exit_def{"_shutdown_at_exit", at_exit, METH_NOARGS, nullptr};

}  // namespace

bool register_exit_hook() {
  static bool done = false;
  if (done) return true;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef fn = PyRef::steal(PyCFunction_NewEx(&g_exit_def, nullptr, nullptr));
  if (!fn) return false;
  PyRef r = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  if (!r) return false;
  done = true;
  return true;
}

void track_write_stream(const std::shared_ptr<core::WriteStreamApi>& stream,
                        const std::shared_ptr<qel_platform::Runtime>& runtime) {
  if (!stream || !runtime) return;
  if (!register_exit_hook()) {
    PyErr_WriteUnraisable(nullptr);  // the stream works all the same
  }
  auto& r = registry();
  std::lock_guard lk(r.mu);
  if (r.generation != qel_platform::fork_generation()) {
    // The parent's streams: their runtimes do not run here. Left alone.
    new std::vector<Tracked>(std::move(r.streams));
    r.streams.clear();
    r.generation = qel_platform::fork_generation();
  }
  if (r.streams.size() >= r.purge_at) {
    std::erase_if(r.streams, [](const Tracked& t) { return t.stream.expired(); });
    r.purge_at = 2 * r.streams.size() + 16;
  }
  r.streams.push_back(Tracked{stream, runtime});
}

void give_up_in_background(const std::shared_ptr<core::WriteStreamApi>& stream,
                           const std::shared_ptr<qel_platform::Runtime>& runtime,
                           const char* reason) {
  if (!stream || !runtime) return;
  runtime->spawn(give_up_body(stream->async_give_up(reason), DoneMark(nullptr))).detach();
}

}  // namespace qelnativeclient
