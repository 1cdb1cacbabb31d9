#include "async_bridge.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "process_exit.hpp"
#include "qel_platform/process.hpp"
#include "result_set.hpp"

namespace qelnativeclient {
namespace bridge {

// The completion queue of one event loop. The queue and its flags are guarded by `mu`; the
// Python side (the loop's weak reference, the reader registration) by the interpreter lock.
class Channel {
 public:
  Channel(int fd, PyObject* loop_ref) noexcept : fd_(fd), loop_ref_(loop_ref) {}
  ~Channel() {
    if (fd_ >= 0) ::close(fd_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues one completed call; false when the channel is closed (the caller keeps the call).
  bool push(std::shared_ptr<PendingCall>& call) {
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      queue_.push_back(std::move(call));
      wake = std::exchange(wake_pending_, true) == false;
    }
    if (wake) signal();
    return true;
  }

  // Queues a future for the loop's thread to release (the owned reference); false when the
  // channel is closed (the caller keeps it).
  bool push_release(PyObject* future) {
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      releases_.push_back(future);
      wake = std::exchange(wake_pending_, true) == false;
    }
    if (wake) signal();
    return true;
  }

  using Item = std::shared_ptr<PendingCall>;
  struct Taken {
    std::vector<Item> items;
    std::vector<PyObject*> releases;  // owned references
  };

  // Consumes the wake-up of the descriptor (the loop's reader runs).
  void consume_wakeup() {
    std::uint64_t count;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }

  // Swaps what was queued into `t` (empty, its vectors' room goes back to the queue). The loop is
  // awake from its wake-up until a take finds nothing: pushes meanwhile only queue, and the
  // reader takes them before it returns. The empty take lets the next push wake the loop again.
  void take(Taken& t) {
    std::lock_guard lk(mu_);
    t.items.swap(queue_);
    t.releases.swap(releases_);
    if (t.items.empty() && t.releases.empty()) wake_pending_ = false;
  }

  // Closes the channel and hands back what was queued.
  Taken close() {
    Taken t;
    std::lock_guard lk(mu_);
    closed_ = true;
    t.items.swap(queue_);
    t.releases.swap(releases_);
    return t;
  }

  int fd() const noexcept { return fd_; }
  PyObject* loop_ref() const noexcept { return loop_ref_; }

 private:
  void signal() {
    const std::uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(fd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }

  std::mutex mu_;
  std::vector<Item> queue_;
  std::vector<PyObject*> releases_;
  bool wake_pending_ = false;
  bool closed_ = false;
  int fd_;
  PyObject* loop_ref_;  // weak reference to the loop (owned; released with the lock held)
};

namespace {

struct BridgeState {
  std::shared_ptr<qel_platform::Runtime> runtime;
  ProcessTag process = 0;
  bool exiting = false;
  // Under the interpreter lock.
  std::unordered_map<PyObject*, std::shared_ptr<Channel>> channels;  // by loop
  std::uint64_t channels_generation = 0;
  // Calls whose future may still be cancelled, by future (under `calls_mu`).
  std::mutex calls_mu;
  std::unordered_map<PyObject*, std::weak_ptr<PendingCall>> calls;
  // Futures to release whose loop's channel was closed (owned; under `calls_mu`): released by
  // the next call that holds the lock.
  std::vector<PyObject*> orphans;
};

BridgeState& state() {
  static auto* s = new BridgeState();  // outlives every thread that may still look at it
  return *s;
}

PyObject* g_get_running_loop = nullptr;  // asyncio.events._get_running_loop
PyObject* g_on_done = nullptr;           // the done callback of every cancellable future
PyObject* g_str_set_result = nullptr;
PyObject* g_str_set_exception = nullptr;
PyObject* g_str_remove_done_callback = nullptr;
PyObject* g_str_add_done_callback = nullptr;
PyObject* g_str_cancelled = nullptr;
PyObject* g_str_create_future = nullptr;
PyObject* g_str_running_loop_key = nullptr;  // asyncio's entry in a thread's state dictionary
PyMethodDef g_on_done_def;
PyMethodDef g_drain_def;
PyMethodDef g_loop_gone_def;

// The pending exception as an instance (new reference), the error indicator cleared.
PyObject* fetch_exception() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}

std::shared_ptr<PendingCall> forget_call(PyObject* future) {
  auto& s = state();
  std::lock_guard lk(s.calls_mu);
  auto it = s.calls.find(future);
  if (it == s.calls.end()) return nullptr;
  auto call = it->second.lock();
  s.calls.erase(it);
  return call;
}

// Completes one future on its loop's thread (lock held).
void deliver(PendingCall& call) {
  PyRef future = PyRef::steal(call.take_future());
  if (!future) return;
  if (!call.cancelled()) {
    forget_call(future.get());
    // Our done callback has nothing left to do: no handle is scheduled for it.
    PyRef removed = PyRef::steal(
        PyObject_CallMethodOneArg(future.get(), g_str_remove_done_callback, g_on_done));
    if (!removed) PyErr_Clear();
  }
  if (call.cancelled()) return;
  bool ok = true;
  PyRef value = PyRef::steal(call.build(ok));
  if (!value) {
    ok = false;
    value = PyRef::steal(fetch_exception());
    if (!value) return;
  }
  PyRef r = PyRef::steal(PyObject_CallMethodOneArg(
      future.get(), ok ? g_str_set_result : g_str_set_exception, value.get()));
  if (!r) PyErr_Clear();  // the future was completed or cancelled meanwhile
}

// The loop's reader of a channel: completes everything queued.
PyObject* drain(PyObject* capsule, PyObject*) {
  auto* weak = static_cast<std::weak_ptr<Channel>*>(
      PyCapsule_GetPointer(capsule, "qelnativeclient.channel"));
  if (weak == nullptr) return nullptr;
  auto channel = weak->lock();
  if (!channel) Py_RETURN_NONE;
  channel->consume_wakeup();
  // The results delivered by the batch before are mostly consumed by now: free them for the
  // claims of the reads that end meanwhile.
  refresh_result_bytes(true);
  Channel::Taken taken;
  for (;;) {
    channel->take(taken);
    if (taken.items.empty() && taken.releases.empty()) break;
    for (auto& item : taken.items) deliver(*item);
    for (PyObject* future : taken.releases) Py_DECREF(future);
    taken.items.clear();
    taken.releases.clear();
  }
  Py_RETURN_NONE;
}

void channel_capsule_destructor(PyObject* capsule) {
  delete static_cast<std::weak_ptr<Channel>*>(
      PyCapsule_GetPointer(capsule, "qelnativeclient.channel"));
}

// Drops what a channel of a closed or vanished loop still holds (lock held).
void close_channel(const std::shared_ptr<Channel>& channel, bool report) {
  auto taken = channel->close();
  if (report && !taken.items.empty()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "Event loop is closed: results of qelnativeclient calls were dropped");
    PyErr_WriteUnraisable(nullptr);
  }
  taken.items.clear();
  for (PyObject* future : taken.releases) Py_DECREF(future);
}

// Weak-reference callback: the loop is gone.
PyObject* loop_gone(PyObject*, PyObject* ref) {
  auto& s = state();
  for (auto it = s.channels.begin(); it != s.channels.end(); ++it) {
    if (it->second->loop_ref() != ref) continue;
    auto channel = std::move(it->second);
    s.channels.erase(it);
    close_channel(channel, true);
    Py_DECREF(ref);
    break;
  }
  Py_RETURN_NONE;
}

// Takes a loop's channel out of the table when it is still the one filed under the loop, and
// drops what it holds (lock held).
void drop_channel(PyObject* loop, const std::shared_ptr<Channel>& channel) {
  auto& s = state();
  auto it = s.channels.find(loop);
  if (it == s.channels.end() || it->second != channel) return;
  s.channels.erase(it);
  Py_DECREF(channel->loop_ref());
  close_channel(channel, true);
}

// What the weak reference `ref` names (a new reference), or None once it is gone (lock held).
// CPython 3.13 deprecates the borrowing lookup for the one that gives a reference of its own.
PyRef referent(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* o = nullptr;
  if (PyWeakref_GetRef(ref, &o) < 0) return PyRef();
  return o != nullptr ? PyRef::steal(o) : PyRef::borrow(Py_None);
#else
  return PyRef::borrow(PyWeakref_GetObject(ref));
#endif
}

// Closes the channels of loops that were closed (lock held); run when a new loop appears. Asking
// a loop runs Python code, and so can dropping a channel (the report, the futures it releases):
// meanwhile other threads add and drop channels, and collected loops drop theirs. So the sweep
// walks a copy of the table and looks each entry up again before touching it.
void sweep_closed_loops() {
  auto& s = state();
  const std::vector<std::pair<PyObject*, std::shared_ptr<Channel>>> seen(s.channels.begin(),
                                                                         s.channels.end());
  for (const auto& [key, channel] : seen) {
    auto it = s.channels.find(key);
    if (it == s.channels.end() || it->second != channel) continue;  // dropped meanwhile
    PyRef loop = referent(channel->loop_ref());
    bool closed = loop.get() == Py_None;
    if (!closed) {
      PyRef r = PyRef::steal(PyObject_CallMethod(loop.get(), "is_closed", nullptr));
      closed = r && PyObject_IsTrue(r.get()) == 1;
      if (!r) PyErr_Clear();
    }
    if (closed) drop_channel(key, channel);
  }
}

// The channel of `loop`, made on first use (lock held); null with an exception set.
std::shared_ptr<Channel> channel_of(PyObject* loop) {
  auto& s = state();
  if (s.channels_generation != qel_platform::fork_generation()) {
    // A parent's channels: their descriptors and loops are not ours to touch.
    new std::unordered_map<PyObject*, std::shared_ptr<Channel>>(std::move(s.channels));
    s.channels.clear();
    s.channels_generation = qel_platform::fork_generation();
  }
  if (auto it = s.channels.find(loop); it != s.channels.end()) return it->second;
  sweep_closed_loops();
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    return nullptr;
  }
  PyRef gone = PyRef::steal(PyCFunction_NewEx(&g_loop_gone_def, nullptr, nullptr));
  PyObject* ref = gone ? PyWeakref_NewRef(loop, gone.get()) : nullptr;
  if (ref == nullptr) {
    ::close(fd);
    return nullptr;
  }
  auto channel = std::make_shared<Channel>(fd, ref);
  auto* weak = new std::weak_ptr<Channel>(channel);
  PyRef capsule =
      PyRef::steal(PyCapsule_New(weak, "qelnativeclient.channel", channel_capsule_destructor));
  if (!capsule) {
    delete weak;
    Py_DECREF(ref);
    return nullptr;
  }
  PyRef reader = PyRef::steal(PyCFunction_NewEx(&g_drain_def, capsule.get(), nullptr));
  PyRef fd_obj = PyRef::steal(PyLong_FromLong(fd));
  PyRef r =
      reader && fd_obj
          ? PyRef::steal(PyObject_CallMethod(loop, "add_reader", "OO", fd_obj.get(), reader.get()))
          : PyRef();
  if (!r) {
    Py_DECREF(ref);
    return nullptr;
  }
  s.channels.emplace(loop, channel);
  return channel;
}

// Done callback of a future: a cancelled future cancels its operation.
PyObject* on_future_done(PyObject*, PyObject* future) {
  auto call = forget_call(future);
  if (!call) Py_RETURN_NONE;
  PyRef cancelled = PyRef::steal(PyObject_CallMethodNoArgs(future, g_str_cancelled));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True) call->cancel();
  Py_RETURN_NONE;
}

PyObject* intern(const char* s) { return PyUnicode_InternFromString(s); }

bool init_python_side() {
  if (g_get_running_loop != nullptr) return true;
  PyRef events = PyRef::steal(PyImport_ImportModule("asyncio.events"));
  if (!events) return false;
  PyRef fn = PyRef::steal(PyObject_GetAttrString(events.get(), "_get_running_loop"));
  if (!fn) return false;
  g_on_done_def = PyMethodDef{"_qel_call_done", on_future_done, METH_O, nullptr};
  g_drain_def = PyMethodDef{"_qel_drain_completions", drain, METH_NOARGS, nullptr};
  g_loop_gone_def = PyMethodDef{"_qel_loop_gone", loop_gone, METH_O, nullptr};
  PyObject* on_done = PyCFunction_NewEx(&g_on_done_def, nullptr, nullptr);
  if (on_done == nullptr) return false;
  g_str_set_result = intern("set_result");
  g_str_set_exception = intern("set_exception");
  g_str_remove_done_callback = intern("remove_done_callback");
  g_str_add_done_callback = intern("add_done_callback");
  g_str_cancelled = intern("cancelled");
  g_str_create_future = intern("create_future");
  g_str_running_loop_key = intern("__asyncio_running_event_loop__");
  if (!g_str_running_loop_key || !g_str_set_result || !g_str_set_exception ||
      !g_str_remove_done_callback || !g_str_add_done_callback || !g_str_cancelled ||
      !g_str_create_future) {
    Py_DECREF(on_done);
    return false;
  }
  g_on_done = on_done;
  g_get_running_loop = fn.release();
  return true;
}

// Releases a future of `channel`'s loop: at once when this thread holds the lock, else by the
// loop's thread (or the next call, when the loop is closed), so that no other thread waits for
// the lock. Left alone once the interpreter is finalizing: the object goes with it.
void release_future(Channel& channel, PyObject* future) {
  if (interpreter_finalizing()) return;
  if (PyGILState_Check()) {
    Py_DECREF(future);
    return;
  }
  if (channel.push_release(future)) return;
  auto& s = state();
  std::lock_guard lk(s.calls_mu);
  s.orphans.push_back(future);
}

// Releases the orphans (lock held).
void release_orphans() {
  auto& s = state();
  std::vector<PyObject*> orphans;
  {
    std::lock_guard lk(s.calls_mu);
    if (s.orphans.empty()) return;
    orphans.swap(s.orphans);
  }
  for (PyObject* future : orphans) Py_DECREF(future);
}

// The last running loop looked up, with the entry of the thread's state dictionary that recorded
// it (lock held). asyncio records the running loop of a thread there as a new object each time it
// is set or cleared; on CPython 3.11 that record also carries the process id, which
// `_get_running_loop` compares with getpid() on every call: a system call per call of ours. While
// the same record is in the same thread's dictionary, in the same process, the loop it named then
// is still the running one. Both references are strong, so neither address can be reused by
// another object (the last loop looked up, closed or not, stays alive until the next lookup).
// CPython 3.12 records the loop itself (or None) under the same key, which the same comparison
// serves; 3.13 keeps it in the thread state, out of reach, and asks no system call: there the
// entry is not looked up and every lookup asks asyncio.
struct LoopCache {
  std::uint64_t thread_id = 0;
  PyObject* record = nullptr;
  PyObject* loop = nullptr;
  std::uint64_t generation = 0;
};
LoopCache g_loop_cache;

// The thread's current running-loop record (borrowed), or null when there is none to compare.
PyObject* running_loop_record() {
#if PY_VERSION_HEX >= 0x030D0000
  return nullptr;
#else
  PyObject* dict = PyThreadState_GetDict();
  if (dict == nullptr) return nullptr;
  PyObject* record = PyDict_GetItemWithError(dict, g_str_running_loop_key);
  if (record == nullptr) PyErr_Clear();
  return record;
#endif
}

}  // namespace

PyObject* dropped_exception() {
  return exception_of(map_string_to_error("the operation was dropped: its runtime stopped"));
}

PyObject* exception_of(ErrorRecord&& record) {
  raise_error(std::move(record));
  return fetch_exception();
}

PendingCall::~PendingCall() {
  if (future_ == nullptr) return;
  if (!cancelled()) forget_call(future_);
  release_future(*channel_, future_);
}

void complete(std::shared_ptr<PendingCall> call) {
  Channel& channel = call->channel();
  // A closed loop: the outcome is dropped here, and the future with the call.
  (void)channel.push(call);
}

void complete_dropped(std::shared_ptr<PendingCall> call) {
  if (call->cancelled()) return;
  complete(std::move(call));
}

void PendingCall::cancel() noexcept {
  cancelled_.store(true, std::memory_order_release);
  handle.abort();
}

bool accepting() {
  if (!state().exiting) return true;
  PyErr_SetString(PyExc_RuntimeError, "the interpreter is exiting");
  return false;
}

std::shared_ptr<qel_platform::Runtime> runtime() {
  auto& s = state();
  if (!accepting()) return nullptr;
  ProcessTag now = this_process();
  if (s.runtime && s.process == now) return s.runtime;
  if (s.runtime)
    new std::shared_ptr<qel_platform::Runtime>(std::move(s.runtime));  // a parent's, after fork
  qel_platform::RuntimeOptions options;
  options.thread_name = "qel-bridge";
  // The operations mostly wait for the client runtimes' work: two threads keep up, and a busy
  // one takes the next operation without a wake-up of an idle sibling.
  options.worker_threads = 2;
  auto rt = without_gil([&] { return qel_platform::Runtime::create(options); });
  if (!rt) {
    PyErr_Format(PyExc_RuntimeError, "cannot start the asyncio bridge runtime: %s",
                 rt.error().message().c_str());
    return nullptr;
  }
  s.runtime = std::move(*rt);
  s.process = now;
  if (!register_exit_hook()) return nullptr;
  return s.runtime;
}

PyObject* running_loop() {
  if (!init_python_side()) return nullptr;
  const std::uint64_t thread_id = PyThreadState_GetID(PyThreadState_Get());
  PyObject* record = running_loop_record();
  LoopCache& c = g_loop_cache;
  if (record != nullptr && record == c.record && thread_id == c.thread_id &&
      c.generation == qel_platform::fork_generation()) {
    return Py_NewRef(c.loop);
  }
  PyObject* loop = PyObject_CallNoArgs(g_get_running_loop);
  if (loop == nullptr) return nullptr;
  if (loop == Py_None) {
    Py_DECREF(loop);
    PyErr_SetString(PyExc_RuntimeError, "no running event loop");
    return nullptr;
  }
  // The lookup may have run code that changed the record: take it again for the cache.
  record = running_loop_record();
  if (record != nullptr) {
    PyObject* old_record = std::exchange(c.record, Py_NewRef(record));
    PyObject* old_loop = std::exchange(c.loop, Py_NewRef(loop));
    c.thread_id = thread_id;
    c.generation = qel_platform::fork_generation();
    // Last: dropping the old loop may run code that looks the loop up again.
    Py_XDECREF(old_record);
    Py_XDECREF(old_loop);
  }
  return loop;
}

PyObject* resolved_future(PyObject* loop, PyObject* value, bool ok) {
  PyRef v = PyRef::steal(value);
  if (!v) {
    ok = false;
    v = PyRef::steal(fetch_exception());
    if (!v) return nullptr;
  }
  PyRef future = PyRef::steal(PyObject_CallMethodNoArgs(loop, g_str_create_future));
  if (!future) return nullptr;
  PyRef r = PyRef::steal(PyObject_CallMethodOneArg(
      future.get(), ok ? g_str_set_result : g_str_set_exception, v.get()));
  if (!r) return nullptr;
  return future.release();
}

bool prepare(PyObject* given_loop, Prepared& out) {
  release_orphans();
  PyRef loop = given_loop ? PyRef::borrow(given_loop) : PyRef::steal(running_loop());
  if (!loop) return false;
  auto channel = channel_of(loop.get());
  if (!channel) return false;
  PyRef future = PyRef::steal(PyObject_CallMethodNoArgs(loop.get(), g_str_create_future));
  if (!future) return false;
  out.channel = std::move(channel);
  out.future = future.release();
  return true;
}

PyObject* finish(const std::shared_ptr<PendingCall>& call, bool shielded) {
  PyObject* future = call->future();
  if (!shielded) {
    {
      auto& s = state();
      std::lock_guard lk(s.calls_mu);
      s.calls[future] = call;
    }
    PyRef r = PyRef::steal(PyObject_CallMethodOneArg(future, g_str_add_done_callback, g_on_done));
    if (!r) {
      forget_call(future);
      call->cancel();
      return nullptr;
    }
  }
  Py_INCREF(future);
  return future;
}

void shut_down_for_exit() {
  auto& s = state();
  s.exiting = true;
  std::shared_ptr<qel_platform::Runtime> rt = s.process == this_process() ? s.runtime : nullptr;
  if (!rt) return;
  GilRelease release;
  rt->shutdown();
}

}  // namespace bridge
}  // namespace qelnativeclient
