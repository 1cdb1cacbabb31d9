/*
 * Samples the stacks of the running process on a CPU-time timer and writes them as an HTML flame
 * graph. The SIGPROF handler stores raw addresses in a fixed ring of slots, collect() moves full
 * slots into a map, report() turns addresses into names and merges equal stacks, and
 * write_flame_graph() builds a tree from them and draws it. Timer, handler and slots belong to the
 * whole process, so one profiler can run at a time. async_write_profile() starts the sampling and
 * leaves the rest to a detached thread.
 */
#include "qelnativeclient_core/profiler.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spdlog/logger.h>
#include <sys/time.h>
#include <ucontext.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "qel_platform/files.hpp"
#include "qelnativeclient_core/logging.hpp"

namespace qelnativeclient_core {
namespace {

// ---- sampling -------------------------------------------------------------------------------

constexpr int kMaxFrames = 64;
// The ring has to hold only what arrives between two collect() calls. Eight busy threads at 100
// samples per CPU second give up to 800 a second, or 40 in the 50 ms between rounds of
// run_profile().
constexpr std::size_t kSlots = 4096;
// The handler takes a slot from kFree to kWriting and on to kReady, and collect() puts it back to
// kFree. The contents belong to the handler while kWriting and to collect() while kReady.
enum SlotState : int { kFree = 0, kWriting = 1, kReady = 2 };

// One raw stack written by the signal handler. Static storage: nothing is allocated while the
// profiler samples.
struct Slot {
  std::atomic<int> state{kFree};
  int depth = 0;
  void* pcs[kMaxFrames];
};

Slot g_slots[kSlots];
std::atomic<std::uint64_t> g_cursor{0};
std::atomic<std::uint64_t> g_dropped{0};
std::atomic<bool> g_sampling{false};
std::atomic<int> g_in_handler{0};

std::mutex g_owner_mutex;  // guards g_owned and g_previous_action (never used in the handler)
bool g_owned = false;
struct sigaction g_previous_action;

void* interrupted_pc(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return nullptr;
#endif
}

// Async-signal-safe: atomics, a stack array and the (pre-loaded) unwinder only.
void on_sigprof(int, siginfo_t*, void* context) {
  // The interrupted code may be about to read errno, so the handler has to leave it as it found
  // it.
  const int saved_errno = errno;
  g_in_handler.fetch_add(1, std::memory_order_acq_rel);
  if (g_sampling.load(std::memory_order_acquire)) {
    bool stored = false;
    for (int attempt = 0; attempt < 4 && !stored; ++attempt) {
      // Each attempt takes the next slot number, wrapping from 4095 to 0. A slot that is still
      // full or being written is passed over; after four of those the sample counts as dropped.
      Slot& slot = g_slots[g_cursor.fetch_add(1, std::memory_order_relaxed) % kSlots];
      int expected = kFree;
      if (!slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
        continue;
      }
      void* raw[kMaxFrames + 4];
      const int n = ::backtrace(raw, kMaxFrames + 4);
      void* const pc = context ? interrupted_pc(context) : nullptr;
      // Skip the handler and the signal trampoline: start at the interrupted instruction.
      int first = -1;
      for (int i = 0; i < n && i < 6; ++i) {
        if (raw[i] == pc) {
          first = i;
          break;
        }
      }
      int depth = 0;
      // A trace of handler, trampoline, pc, caller gives first = 2 and stores pc and caller. If pc
      // is not among the first six frames, it is stored by itself and the rest is taken from index
      // 2 on.
      if (first < 0) {
        if (pc != nullptr) slot.pcs[depth++] = pc;
        first = 2;
      }
      for (int i = first; i < n && depth < kMaxFrames; ++i) slot.pcs[depth++] = raw[i];
      slot.depth = depth;
      // Release makes depth and pcs visible to the collect() that sees kReady; set any earlier, it
      // would expose a half-written stack.
      slot.state.store(kReady, std::memory_order_release);
      stored = true;
    }
    if (!stored) g_dropped.fetch_add(1, std::memory_order_relaxed);
  }
  g_in_handler.fetch_sub(1, std::memory_order_acq_rel);
  errno = saved_errno;
}

std::string os_error_debug(int code) {
  return fmt::format("Os {{ code: {}, message: \"{}\" }}", code,
                     std::generic_category().message(code));
}

// ---- symbols ----------------------------------------------------------------------------------

std::string symbol_name(void* addr, bool leaf) {
  // A return address points after the call; look up the call instruction itself.
  const auto lookup = reinterpret_cast<std::uintptr_t>(addr) - (leaf ? 0 : 1);
  Dl_info info{};
  // dladdr() finds only names in the dynamic symbol table. Other addresses become file name plus
  // offset: 0x1234 in /usr/lib/libx.so loaded at 0x1000 gives libx.so+0x234. Outside every loaded
  // file the bare address is used.
  if (::dladdr(reinterpret_cast<void*>(lookup), &info) != 0) {
    if (info.dli_sname != nullptr) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      std::string name = (status == 0 && demangled != nullptr) ? demangled : info.dli_sname;
      std::free(demangled);
      return name;
    }
    if (info.dli_fname != nullptr) {
      const std::string_view file = info.dli_fname;
      const auto slash = file.rfind('/');
      return fmt::format("{}+0x{:x}",
                         slash == std::string_view::npos ? file : file.substr(slash + 1),
                         lookup - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
    }
  }
  return fmt::format("0x{:x}", lookup);
}

// ---- flame graph ------------------------------------------------------------------------------

struct Node {
  // Samples in this frame and in whatever it called, so not less than the sum over the children.
  std::uint64_t count = 0;
  std::map<std::string, Node> children;  // ordered by name, like the classic layout
};

// Demangled C++ names are full of angle brackets and ampersands, which would otherwise be read as
// markup.
void append_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Control characters are not allowed in XML text.
        if (static_cast<unsigned char>(c) < 0x20) {
          out.push_back(' ');
        } else {
          out.push_back(c);
        }
    }
  }
}

std::size_t depth_of(const Node& n) {
  std::size_t d = 0;
  for (const auto& [_, c] : n.children) d = std::max(d, 1 + depth_of(c));
  return d;
}

struct Layout {
  double per_sample;
  double xpad;
  double bottom;  // y of the bottom edge of the root row
  std::uint64_t total;
  static constexpr double kRow = 16;
};

std::uint32_t name_hash(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

void draw(std::string& out, const Layout& lay, std::string_view name, const Node& node, double x,
          std::size_t depth) {
  const double w = static_cast<double>(node.count) * lay.per_sample;
  // Too narrow to see. The subtree can go with it, since no child is wider than its parent.
  if (w < 0.1) return;
  // y grows downwards in SVG, so the root sits at the bottom and each level is one row higher.
  const double y = lay.bottom - static_cast<double>(depth + 1) * Layout::kRow;
  const std::uint32_t h = name_hash(name);
  const double pct = lay.total == 0
                         ? 0.0
                         : 100.0 * static_cast<double>(node.count) / static_cast<double>(lay.total);
  out += "<g><title>";
  append_escaped(out, name);
  out += fmt::format(" ({} samples, {:.2f}%)</title>", node.count, pct);
  out += fmt::format(
      "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"15\" fill=\"rgb({},{},{})\" "
      "rx=\"2\" ry=\"2\"/>",
      x, y, w, 205 + h % 50, (h >> 8) % 230, (h >> 16) % 55);
  // Counts 7 px for a character after 6 px of margin: a box of 76 px fits 10. Under 6 px the
  // quotient is still above -1 and truncates to 0, so the conversion to an unsigned type holds.
  const auto fit = static_cast<std::size_t>((w - 6) / 7);
  if (fit >= 3) {
    std::string_view label = name;
    std::string cut;
    if (label.size() > fit) {
      // Two places go to the dots. The loop then steps back while the cut would fall on a UTF-8
      // continuation byte, so that no character is split.
      std::size_t n = fit - 2;
      while (n > 0 && (static_cast<unsigned char>(label[n]) & 0xC0) == 0x80) --n;
      cut = std::string(label.substr(0, n)) + "..";
      label = cut;
    }
    out += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\">", x + 3, y + 11.5);
    append_escaped(out, label);
    out += "</text>";
  }
  out += "</g>\n";
  // Children are placed from the parent's left edge; width left over at the right is time spent in
  // the parent itself.
  double cx = x;
  for (const auto& [child_name, child] : node.children) {
    draw(out, lay, child_name, child, cx, depth + 1);
    cx += static_cast<double>(child.count) * lay.per_sample;
  }
}

}  // namespace

// ---- CpuProfiler --------------------------------------------------------------------------------

struct CpuProfiler::State {
  // Keyed by raw addresses, which keeps collecting cheap while sampling runs; names are looked up
  // only in report().
  std::map<std::vector<void*>, std::uint64_t> raw;  // innermost frame first
  std::uint64_t samples = 0;
  std::uint64_t dropped_at_start = 0;
};

std::expected<std::unique_ptr<CpuProfiler>, std::string> CpuProfiler::start(int frequency_hz) {
  // The upper bound keeps the period at 1 microsecond or more. Beyond it the division below would
  // give 0, and a zero interval switches a timer off.
  if (frequency_hz <= 0 || frequency_hz > 1000000) {
    return std::unexpected(fmt::format("invalid sampling frequency {}", frequency_hz));
  }
  std::lock_guard lk(g_owner_mutex);
  if (g_owned) {
    return std::unexpected(
        std::string("ProfilerError(\"a profile is already running in this process\")"));
  }
  // The first unwind may load the unwinder library: do it here, not in the signal handler.
  void* warm[4];
  (void)::backtrace(warm, 4);

  std::unique_ptr<CpuProfiler> p(new CpuProfiler());
  p->state_ = std::make_unique<State>();
  for (auto& s : g_slots) s.state.store(kFree, std::memory_order_relaxed);
  p->state_->dropped_at_start = g_dropped.load();

  struct sigaction action{};
  action.sa_sigaction = &on_sigprof;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGPROF, &action, &g_previous_action) != 0) {
    return std::unexpected(fmt::format("ProfilerError({})", os_error_debug(errno)));
  }
  // Set when the handler is in place and before the timer is armed, so that the very first signal
  // can be recorded.
  g_sampling.store(true, std::memory_order_release);
  // tv_usec has to stay below 1000000, hence the split: 100 Hz gives 0 s and 10000 us, 1 Hz gives
  // 1 s and 0 us.
  const long usec = 1000000L / frequency_hz;
  itimerval timer{};
  timer.it_interval.tv_sec = usec / 1000000L;
  timer.it_interval.tv_usec = usec % 1000000L;
  timer.it_value = timer.it_interval;
  if (::setitimer(ITIMER_PROF, &timer, nullptr) != 0) {
    const int err = errno;
    g_sampling.store(false, std::memory_order_release);
    ::sigaction(SIGPROF, &g_previous_action, nullptr);
    return std::unexpected(fmt::format("ProfilerError({})", os_error_debug(err)));
  }
  g_owned = true;
  return p;
}

CpuProfiler::~CpuProfiler() { stop(); }

bool CpuProfiler::running() noexcept {
  std::lock_guard lk(g_owner_mutex);
  return g_owned;
}

// May run while signals arrive, as slots change hands through their state. The map has no lock, so
// collect(), report() and stop() must not overlap on one profiler.
void CpuProfiler::collect() {
  if (!state_) return;
  for (auto& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) != kReady) continue;
    // Copied only for a depth the compiler sees positive (g++ 12 misjudges the range otherwise).
    const int depth = slot.depth;
    std::vector<void*> stack;
    if (depth > 0) stack.assign(slot.pcs, slot.pcs + depth);
    slot.state.store(kFree, std::memory_order_release);
    if (stack.empty()) continue;
    ++state_->raw[std::move(stack)];
    ++state_->samples;
  }
}

void CpuProfiler::stop() noexcept {
  if (stopped_) return;
  stopped_ = true;
  itimerval off{};
  ::setitimer(ITIMER_PROF, &off, nullptr);
  g_sampling.store(false, std::memory_order_release);

  // Take away a timer signal still pending for the process, and let handlers in flight finish,
  // before the previous disposition (possibly the default: terminate) comes back.
  sigset_t prof;
  sigemptyset(&prof);
  sigaddset(&prof, SIGPROF);
  sigset_t old_mask;
  // sigtimedwait() needs the signal blocked in the calling thread. Other threads may still receive
  // one during the short sleep; their handler then finds g_sampling false and records nothing.
  pthread_sigmask(SIG_BLOCK, &prof, &old_mask);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const timespec no_wait{0, 0};
  while (::sigtimedwait(&prof, nullptr, &no_wait) == SIGPROF) {
  }
  while (g_in_handler.load(std::memory_order_acquire) != 0) sched_yield();
  {
    // Giving back the handler and the ownership under one lock keeps a start() on another thread
    // from saving on_sigprof as the previous handler.
    std::lock_guard lk(g_owner_mutex);
    ::sigaction(SIGPROF, &g_previous_action, nullptr);
    g_owned = false;
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // An exception from an allocation here would end the process if it left this noexcept function.
  try {
    collect();
  } catch (...) {
  }
}

std::expected<ProfileReport, std::string> CpuProfiler::report() {
  if (!state_) return std::unexpected(std::string("no profile"));
  collect();
  std::unordered_map<void*, std::string> names;
  std::map<std::vector<std::string>, std::uint64_t> merged;
  for (const auto& [pcs, count] : state_->raw) {
    std::vector<std::string> frames;
    frames.reserve(pcs.size());
    // Stacks are kept innermost first, but the graph grows from the outermost frame, so the order
    // is turned round. Index 0 is the leaf, where the address is the interrupted instruction and
    // not a return address.
    for (std::size_t i = pcs.size(); i-- > 0;) {
      auto it = names.find(pcs[i]);
      if (it == names.end()) it = names.emplace(pcs[i], symbol_name(pcs[i], i == 0)).first;
      frames.push_back(it->second);
    }
    // Different addresses in one function share a name, so stacks that differ only there fall
    // together: counts 3 and 2 become one stack of 5.
    merged[std::move(frames)] += count;
  }
  ProfileReport r;
  r.samples = state_->samples;
  r.dropped = g_dropped.load() - state_->dropped_at_start;
  for (auto& [frames, count] : merged) r.stacks.push_back({frames, count});
  return r;
}

// ---- output -------------------------------------------------------------------------------------

std::expected<void, std::string> write_flame_graph(std::ostream& out, const ProfileReport& report,
                                                   std::uint64_t width) {
  if (width == 0) width = 1200;
  Node root;
  for (const auto& s : report.stacks) {
    root.count += s.count;
    Node* n = &root;
    for (const auto& f : s.frames) {
      // Stacks main, f with 3 samples and main, g with 2 give root 5, main 5, f 3 and g 2.
      n = &n->children[f];
      n->count += s.count;
    }
  }
  const std::size_t depth = depth_of(root);
  const double w = static_cast<double>(width);
  // 60 px above for the title and 20 below. Depth 2 means three rows of 16, so the height is 128,
  // the root's lower edge is at 108 and the top row starts at 60.
  const double height = 60 + static_cast<double>(depth + 1) * Layout::kRow + 20;
  // With width 1200 and 590 samples, each sample is 2 px wide between margins of 10. Without
  // samples the scale is 0, which avoids a division by zero.
  Layout lay{root.count == 0 ? 0.0 : (w - 20) / static_cast<double>(root.count), 10, height - 20,
             root.count};

  std::string svg;
  svg += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>CPU profile</title>\n";
  svg += "</head>\n<body>\n";
  svg += fmt::format(
      "<svg version=\"1.1\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" font-family=\"Verdana, sans-serif\" font-size=\"12\">\n",
      width, static_cast<std::uint64_t>(height));
  svg += fmt::format("<rect x=\"0\" y=\"0\" width=\"{}\" height=\"{}\" fill=\"#f8f4ec\"/>\n", width,
                     static_cast<std::uint64_t>(height));
  svg += fmt::format(
      "<text x=\"{:.1f}\" y=\"24\" text-anchor=\"middle\" font-size=\"17\">CPU profile</text>\n",
      w / 2);
  svg += fmt::format("<text x=\"10\" y=\"44\">{} samples, {} dropped</text>\n", report.samples,
                     report.dropped);
  if (root.count > 0) draw(svg, lay, "all", root, lay.xpad, 0);
  svg += "</svg>\n</body>\n</html>\n";
  out.write(svg.data(), static_cast<std::streamsize>(svg.size()));
  out.flush();
  if (!out) return std::unexpected(std::string("Io(\"failed to write the flame graph\")"));
  return {};
}

// Empty gives cpu_profile.html, a.html stays as it is, and a.svg becomes a.svg.html.
std::string profile_output_path(std::string_view file_path) {
  if (file_path.empty()) return "cpu_profile.html";
  if (file_path.ends_with(".html")) return std::string(file_path);
  return std::string(file_path) + ".html";
}

namespace {

void run_profile(std::unique_ptr<CpuProfiler> profiler, std::string path, std::int64_t seconds,
                 std::uint64_t width) {
  // Far beyond any useful profile, and safe from clock overflow.
  constexpr std::int64_t kMaxSeconds = 100LL * 365 * 24 * 3600;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::min(seconds, kMaxSeconds));
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Waking about every 50 ms frees the slots long before the ring would normally fill; the last
    // sleep is cut to the time that remains.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        deadline - now, std::chrono::milliseconds(50)));
    profiler->collect();
  }
  // A new file gets mode 0600 (an existing one keeps its mode); a link at the path is refused.
  auto fd = qel_platform::open_private_file(path, O_WRONLY | O_TRUNC,
                                            qel_platform::FileCreation::IfMissing);
  if (!fd) {
    log_warn(fmt::format("flamegraph error, {}", os_error_debug(fd.error())));
    profiler->stop();
    return;
  }
  __gnu_cxx::stdio_filebuf<char> buffer(*fd, std::ios::out | std::ios::binary);  // closes it
  std::ostream file(&buffer);
  auto report = profiler->report();
  if (!report) {
    profiler->stop();
    return;
  }
  auto written = write_flame_graph(file, *report, width);
  if (!written) log_warn(fmt::format("flamegraph error, {}", written.error()));
  profiler->stop();
}

}  // namespace

// Success means only that the profile was started or skipped. A duration of 0 or less does
// nothing, and trouble with the folder or the profiler is logged, not returned; the one error
// returned is a thread that could not be created.
std::expected<void, std::string> async_write_profile(std::int64_t seconds,
                                                     std::string_view file_path,
                                                     std::uint64_t image_width) {
  if (seconds <= 0) return {};
  std::string path = profile_output_path(file_path);
  const std::filesystem::path p(path);
  if (p.has_parent_path()) {
    // Folders made here get mode 0700; those that exist keep theirs.
    if (auto made = qel_platform::make_private_folders(p.parent_path().string()); !made) {
      log_warn(fmt::format("flamegraph error, {}", os_error_debug(made.error())));
      return {};
    }
  }
  auto profiler = CpuProfiler::start(100);
  if (!profiler) {
    log_warn(fmt::format("flamegraph new error, {}", profiler.error()));
    return {};
  }
  const std::uint64_t width = image_width == 0 ? 1200 : image_width;
  try {
    // The thread owns the profiler and nobody waits for it; if the process ends before the
    // duration is over, no graph is written.
    std::thread(run_profile, std::move(*profiler), std::move(path), seconds, width).detach();
  } catch (const std::system_error&) {
    // The profiler was stopped when its owner went away with the failed thread.
    return std::unexpected(std::string("failed to spawn thread"));
  }
  return {};
}

}  // namespace qelnativeclient_core
