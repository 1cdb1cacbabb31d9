// CPU profiling on request: samples the process's threads with a CPU-time interval timer and
// writes the collected stacks as a flame graph (an HTML page holding an SVG image).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qelnativeclient_core {

// Profiles for `seconds` seconds on a thread of its own and writes the flame graph to
// `file_path` (".html" appended unless it ends so; "cpu_profile.html" when empty), `image_width`
// pixels wide (1200 when 0). Returns at once; failures are logged on the common target. Only a
// profiling thread that cannot be started is returned: "failed to spawn thread".
std::expected<void, std::string> async_write_profile(std::int64_t seconds,
                                                     std::string_view file_path,
                                                     std::uint64_t image_width);

// The output path chosen for a requested path.
std::string profile_output_path(std::string_view file_path);

// One distinct stack of a profile, outermost frame first, and how often it was sampled.
struct ProfileStack {
  std::vector<std::string> frames;
  std::uint64_t count = 0;
};

struct ProfileReport {
  std::vector<ProfileStack> stacks;
  std::uint64_t samples = 0;
  std::uint64_t dropped = 0;  // samples lost because the collector fell behind
};

// The sampling profiler. At most one runs in a process; starting a second one fails. The
// signal handler allocates nothing and takes no lock: it writes raw stacks into a fixed ring
// that the owner drains. Destruction (or stop) disarms the timer and restores the previous
// signal disposition.
class CpuProfiler {
 public:
  static std::expected<std::unique_ptr<CpuProfiler>, std::string> start(int frequency_hz);
  ~CpuProfiler();
  CpuProfiler(const CpuProfiler&) = delete;
  CpuProfiler& operator=(const CpuProfiler&) = delete;

  // Moves the samples taken so far out of the ring; call it regularly while profiling.
  void collect();
  // Collected stacks with symbol names.
  std::expected<ProfileReport, std::string> report();
  void stop() noexcept;
  // True while a profiler is sampling in this process.
  static bool running() noexcept;

 private:
  CpuProfiler() = default;
  struct State;
  std::unique_ptr<State> state_;
  bool stopped_ = false;
};

// Renders `report` as a flame graph page, `width` pixels wide.
std::expected<void, std::string> write_flame_graph(std::ostream& out, const ProfileReport& report,
                                                   std::uint64_t width);

}  // namespace qelnativeclient_core
