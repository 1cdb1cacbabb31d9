// Process lifetime of the platform: exit and fork.
//
// Exit. Every Runtime and every HttpClient connection driver of the process
// is registered with the process. shutdown_process() closes them all: the
// connection drivers end their exchanges with HttpErrorKind::Closed and join
// their threads, then every runtime cancels its tasks, waits its grace period
// and joins its worker and blocking threads, and the DNS lookup threads are
// stopped. It is installed as an exit handler (std::atexit) when the first
// runtime or HTTP client is made, after OpenSSL has registered its own, so
// that no thread of ours runs while OpenSSL and static objects are torn
// down. Code that exits in its own way (the Python module, before the
// interpreter finalizes) calls it itself. It is idempotent; afterwards
// Runtime::create and HttpClient::create fail, Runtime::global() returns the
// shut-down runtime (whose spawns fail with AsyncErrc::shut_down) and sends
// fail with HttpErrorKind::Closed.
//
// Fork. Threads do not survive fork(). In a child process the first use of
// Runtime::global() builds a fresh process-wide runtime, and DNS lookups get
// fresh threads. Anything made by the parent (a Runtime, an HttpClient, an
// HttpResponse) fails at once when used in the child: spawns with
// AsyncErrc::forked, sends and body reads with HttpErrorKind::Closed. The
// child never closes, frees or writes to what the parent's objects hold
// (connections, epoll and event descriptors, locks): dropping such an object
// in the child leaks it on purpose.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel_platform {

// Shuts down and joins the runtimes, HTTP connection drivers and DNS lookup
// threads of this process (see above). Call it from one thread, with no
// other thread of ours waiting on its own runtime's work (it may take up to
// the runtimes' shutdown grace periods).
void shutdown_process();

// True once shutdown_process() has run in this process.
bool process_shut_down();

// Counts the fork() calls between the first process of this program and the
// calling process; objects remember the value they were made under.
std::uint64_t fork_generation() noexcept;

// The CPUs the calling thread may run on: the count of its affinity mask (taskset, a
// container's cpuset), capped by a CPU quota of its control group and of the groups above it
// (cgroup v2 cpu.max, rounded up). Falls back to std::thread::hardware_concurrency() when the
// mask cannot be read; 0 when the system cannot tell at all. Thread counts sized "by the CPUs"
// use this, so that a process held to 4 CPUs does not start a worker per CPU of the host.
std::size_t available_parallelism() noexcept;

}  // namespace qel_platform
