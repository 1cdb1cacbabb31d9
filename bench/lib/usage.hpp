// CPU time and context switches of the whole process (every thread) between two points, for the
// benchmark programs' figures: `cpu_s=` and `ctxsw=` are read by bench/lib/rounds.py. The split of
// them over the process's threads by layer (`cpu_us_<layer>=`, `cs_<layer>=`) is read by
// bench/python/run_many.sh, as bench/python/many_objects.py prints it.
#pragma once

#include <dirent.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace bench {

struct Usage {
  double cpu_s = 0;  // user + system seconds
  long ctxsw = 0;    // voluntary + involuntary context switches
  double peak_rss_mib = 0;

  static Usage now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {secs(ru.ru_utime) + secs(ru.ru_stime), ru.ru_nvcsw + ru.ru_nivcsw,
            static_cast<double>(ru.ru_maxrss) / 1024.0};
  }
};

// " cpu_s=... ctxsw=... peak_rss_MiB=..." of what happened between `before` and now.
inline void print_usage_since(const Usage& before) {
  const Usage after = Usage::now();
  std::printf(" cpu_s=%.3f ctxsw=%ld peak_rss_MiB=%.1f", after.cpu_s - before.cpu_s,
              after.ctxsw - before.ctxsw, after.peak_rss_mib);
}

// Per thread of this process, by thread id: its name, nanoseconds on a CPU and context switches.
struct ThreadTimes {
  std::string name;
  unsigned long long ns = 0;
  long cs = 0;
};
inline std::map<long, ThreadTimes> thread_times() {
  std::map<long, ThreadTimes> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    ThreadTimes t;
    std::ifstream comm(base + "/comm"), sched(base + "/schedstat"), status(base + "/status");
    if (!std::getline(comm, t.name) || !(sched >> t.ns)) continue;  // gone meanwhile
    for (std::string line; std::getline(status, line);)
      if (line.find("ctxt_switches") != std::string::npos)
        t.cs += std::atol(line.c_str() + line.find(':') + 1);
    out[std::atol(e->d_name)] = t;
  }
  closedir(dir);
  return out;
}

// " cpu_us_caller=... cs_caller=... ..." per unit (`units`, objects) between `before` and now,
// over the layers: the HTTP engine's drivers (qel-http) and the threads the runtime's workers
// started; the workers (the first thread of each qel-rt-N name); a bridge runtime's threads
// (qel-bridge); and the program's own threads (caller). Threads that ended meanwhile are left out.
inline void print_thread_split_since(const std::map<long, ThreadTimes>& before, long units) {
  const auto after = thread_times();
  std::map<std::string, long> first;  // the lowest thread id of each name
  for (const auto& [tid, t] : after) first.emplace(t.name, tid);
  const char* layers[] = {"caller", "bridge", "runtime", "engine"};
  double ns[4] = {}, cs[4] = {};
  for (const auto& [tid, t] : after) {
    const auto was = before.find(tid);
    const ThreadTimes zero{t.name, 0, 0};
    const ThreadTimes& b = was != before.end() ? was->second : zero;
    int layer = 0;
    if (t.name.rfind("qel-bridge", 0) == 0)
      layer = 1;
    else if (t.name.rfind("qel-http", 0) == 0)
      layer = 3;
    else if (t.name.rfind("qel-", 0) == 0)
      layer = first[t.name] == tid ? 2 : 3;
    ns[layer] += static_cast<double>(t.ns - b.ns);
    cs[layer] += static_cast<double>(t.cs - b.cs);
  }
  const double n = units > 0 ? static_cast<double>(units) : 1.0;
  for (int i = 0; i < 4; ++i)
    std::printf(" cpu_us_%s=%.1f cs_%s=%.2f", layers[i], ns[i] / 1e3 / n, layers[i], cs[i] / n);
}

}  // namespace bench
