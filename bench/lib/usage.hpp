// CPU time and context switches of the whole process (every thread) between two points, for the
// benchmark programs' figures: `cpu_s=` and `ctxsw=` are read by bench/lib/rounds.py.
#pragma once

#include <sys/resource.h>

#include <cstdio>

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

}  // namespace bench
