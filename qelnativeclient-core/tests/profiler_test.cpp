/*
 * Tests the CPU profiler from the rules for its output path to the flame graph it writes.
 * async_write_profile() starts sampling and returns, a background thread writes the page later,
 * and wait_profile_done() polls for that end before a test reads the file. The sampler is one per
 * process and uses SIGPROF, so a test must let it finish before the next one starts it. Other
 * tests drive CpuProfiler and write_flame_graph() directly, and the one that inspects log output
 * runs in a child process.
 */
#include "qelnativeclient_core/profiler.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_modes.hpp"
#include "qelnativeclient_core/logging.hpp"

// Exported (the test binary exports its symbols) so that the profile can name it.
extern "C" __attribute__((noinline)) double qel_profiler_test_busy_loop(double seconds) {
  // Burns CPU time instead of sleeping, because the profiling timer advances with the CPU time of
  // the process and an idle thread would give no samples.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The volatile accumulator keeps the compiler from removing the loop as dead work.
  volatile double acc = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 1; i < 20000; ++i) acc = acc + std::sqrt(static_cast<double>(i));
  }
  return acc;
}

namespace qelnativeclient_core {
namespace {

namespace fs = std::filesystem;

// Returns a path at which nothing exists: leftovers are deleted and the folder is not created,
// which lets tests check whether the profiler made it. The process id keeps parallel test runs
// apart.
fs::path fresh_dir(const char* tag) {
  auto p = fs::temp_directory_path() /
           (std::string("qel_core_prof_") + tag + "_" + std::to_string(::getpid()));
  fs::remove_all(p);
  return p;
}

// A file that cannot be opened yields an empty string, so a missing page shows up in the checks on
// its content.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits for the profiling thread to finish (bounded).
bool wait_profile_done(const fs::path& file, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Both conditions matter: a file may exist from the start, as in the tests that prepare one,
    // and then the end of the sampler is the real signal.
    if (!CpuProfiler::running() && fs::exists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Checks that the SVG element is well-formed XML: tags nest, attributes are quoted, and text
// holds no raw '<' or stray '&'.
::testing::AssertionResult well_formed_svg(const std::string& page) {
  const auto begin = page.find("<svg");
  const auto end = page.rfind("</svg>");
  if (begin == std::string::npos || end == std::string::npos) {
    return ::testing::AssertionFailure() << "no svg element";
  }
  // The 6 is the length of "</svg>", so the closing tag is part of the text that is scanned.
  const std::string svg = page.substr(begin, end + 6 - begin);
  // Names of the elements still open, innermost last; a closing tag must match the last one.
  std::vector<std::string> open;
  std::size_t i = 0;
  while (i < svg.size()) {
    if (svg[i] == '&') {
      const auto semi = svg.find(';', i);
      // Takes the text from '&' through the next ';', such as "&amp;". Without a semicolon the
      // piece cannot equal one of the accepted entities, so the function returns before semi + 1
      // is computed from npos.
      const std::string ent = svg.substr(i, semi == std::string::npos ? 8 : semi - i + 1);
      if (ent != "&amp;" && ent != "&lt;" && ent != "&gt;" && ent != "&quot;" && ent != "&apos;") {
        return ::testing::AssertionFailure() << "bad entity at " << i;
      }
      i = semi + 1;
      continue;
    }
    // Stricter than XML, which mostly permits a bare '>' in text; the page is expected to escape
    // it.
    if (svg[i] == '>') return ::testing::AssertionFailure() << "raw '>' in text at " << i;
    if (svg[i] != '<') {
      ++i;
      continue;
    }
    // A tag: scan to its end, skipping quoted attribute values.
    std::size_t j = i + 1;
    bool closing = j < svg.size() && svg[j] == '/';
    if (closing) ++j;
    std::size_t name_end = j;
    while (name_end < svg.size() && (std::isalnum(static_cast<unsigned char>(svg[name_end])))) {
      ++name_end;
    }
    const std::string name = svg.substr(j, name_end - j);
    // Names consist of letters and digits here, so a comment or declaration starting with "<!" is
    // reported as an empty tag.
    if (name.empty()) return ::testing::AssertionFailure() << "empty tag at " << i;
    std::size_t k = name_end;
    while (k < svg.size() && svg[k] != '>') {
      // Jumps to the closing quote, so that a '>' inside an attribute value does not end the tag.
      if (svg[k] == '"') {
        const auto q = svg.find('"', k + 1);
        if (q == std::string::npos) return ::testing::AssertionFailure() << "open quote";
        if (svg.substr(k + 1, q - k - 1).find('<') != std::string::npos) {
          return ::testing::AssertionFailure() << "'<' in attribute";
        }
        k = q;
      } else if (svg[k] == '<') {
        return ::testing::AssertionFailure() << "'<' inside tag at " << k;
      }
      ++k;
    }
    if (k >= svg.size()) return ::testing::AssertionFailure() << "unterminated tag";
    // For "<rect/>" the character before '>' is the slash, and such an element is not pushed
    // because no closing tag follows.
    const bool self_closing = svg[k - 1] == '/';
    if (closing) {
      if (open.empty() || open.back() != name) {
        return ::testing::AssertionFailure() << "mismatched </" << name << ">";
      }
      open.pop_back();
    } else if (!self_closing) {
      open.push_back(name);
    }
    i = k + 1;
  }
  // Names left on the stack are elements that were opened and not closed.
  if (!open.empty()) return ::testing::AssertionFailure() << "unclosed <" << open.back() << ">";
  return ::testing::AssertionSuccess();
}

TEST(Profiler, OutputPathRules) {
  EXPECT_EQ(profile_output_path(""), "cpu_profile.html");
  EXPECT_EQ(profile_output_path("out/run"), "out/run.html");
  EXPECT_EQ(profile_output_path("out/run.html"), "out/run.html");
  // The suffix check is case-sensitive: ".HTML" does not count, so ".html" is added.
  EXPECT_EQ(profile_output_path("run.HTML"), "run.HTML.html");
}

TEST(Profiler, NonPositiveSecondsDoNothing) {
  const auto dir = fresh_dir("none");
  for (std::int64_t s : {0, -5}) {
    // Zero and negative durations report success but start no sampler and create no folder.
    ASSERT_TRUE(async_write_profile(s, (dir / "p").string(), 0).has_value());
    EXPECT_FALSE(CpuProfiler::running());
  }
  EXPECT_FALSE(fs::exists(dir));
}

TEST(Profiler, BusyLoopFlameGraph) {
  const auto dir = fresh_dir("busy");
  fs::create_directories(dir / "out");
  std::ofstream(dir / "out" / "run.html") << "stale content that must go";
  // A mode other than the 0600 of a newly made file, so that the check below can tell a kept mode
  // from a reset one.
  fs::permissions(dir / "out" / "run.html", fs::perms(0640));
  ASSERT_TRUE(async_write_profile(1, (dir / "out" / "run").string(), 0).has_value());
  // Sampling is already active when the call returns, so work done right after it is covered.
  EXPECT_TRUE(CpuProfiler::running());
  // Keeps the CPU busy for longer than the one second profiled, so that samples land in this
  // function.
  qel_profiler_test_busy_loop(1.5);
  ASSERT_TRUE(wait_profile_done(dir / "out" / "run.html", std::chrono::seconds(20)));
  const std::string page = slurp(dir / "out" / "run.html");
  EXPECT_EQ(page.find("stale content"), std::string::npos);
  EXPECT_EQ(testing::mode_of(dir / "out" / "run.html"), 0640)
      << "a file that exists keeps its mode";
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  // A width of 0 selects the default of 1200.
  EXPECT_NE(page.find("width=\"1200\""), std::string::npos);
  EXPECT_TRUE(well_formed_svg(page));
  EXPECT_NE(page.find("<title>qel_profiler_test_busy_loop ("), std::string::npos);
  EXPECT_NE(page.find("<title>all ("), std::string::npos);
  fs::remove_all(dir);
}

TEST(Profiler, MissingFolderIsCreatedAndWidthKept) {
  const auto dir = fresh_dir("mkdir");
  ASSERT_TRUE(async_write_profile(1, (dir / "a" / "b" / "p.html").string(), 640).has_value());
  ASSERT_TRUE(wait_profile_done(dir / "a" / "b" / "p.html", std::chrono::seconds(20)));
  const std::string page = slurp(dir / "a" / "b" / "p.html");
  EXPECT_NE(page.find("width=\"640\""), std::string::npos);
  EXPECT_TRUE(well_formed_svg(page));
  // What it made is the owner's alone.
  EXPECT_EQ(testing::mode_of(dir), 0700);
  EXPECT_EQ(testing::mode_of(dir / "a" / "b"), 0700);
  EXPECT_EQ(testing::mode_of(dir / "a" / "b" / "p.html"), 0600);
  fs::remove_all(dir);
}

TEST(Profiler, LinkAtTheOutputPathIsRefused) {
  const auto dir = fresh_dir("link");
  fs::create_directories(dir);
  std::ofstream(dir / "target") << "theirs";
  fs::create_symlink(dir / "target", dir / "p.html");
  ASSERT_TRUE(async_write_profile(1, (dir / "p.html").string(), 0).has_value());
  // fs::exists() follows the link to the existing target, so this waits for the sampler to stop.
  // The unchanged target then shows that nothing was written through the link.
  ASSERT_TRUE(wait_profile_done(dir / "p.html", std::chrono::seconds(20)));
  EXPECT_EQ(slurp(dir / "target"), "theirs");
  fs::remove_all(dir);
}

TEST(Profiler, PreviousHandlerRestoredAndSecondProfilerRefused) {
  // Static because a signal handler must be a plain function pointer, which a lambda with captures
  // cannot become.
  static std::atomic<int> hits{0};
  struct sigaction mine{}, before{};
  mine.sa_handler = [](int) { hits.fetch_add(1); };
  sigemptyset(&mine.sa_mask);
  // Installs a handler of the test's own and keeps the earlier one in before, to be put back at
  // the end.
  ASSERT_EQ(::sigaction(SIGPROF, &mine, &before), 0);
  {
    auto p = CpuProfiler::start(1000);
    ASSERT_TRUE(p.has_value()) << p.error();
    auto second = CpuProfiler::start(100);
    // One sampler per process: a second start fails while the first is alive, and the first goes
    // on sampling.
    EXPECT_FALSE(second.has_value());
    qel_profiler_test_busy_loop(0.2);
    auto report = (*p)->report();
    ASSERT_TRUE(report.has_value());
    EXPECT_GT(report->samples, 0u);
    EXPECT_EQ(hits.load(), 0);  // our sampler, not the previous handler, saw the signals
  }  // dropped without stop(): the destructor disarms and restores
  EXPECT_FALSE(CpuProfiler::running());
  struct sigaction now{};
  // With a null new action sigaction() just reads the current handler.
  ASSERT_EQ(::sigaction(SIGPROF, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, mine.sa_handler);
  itimerval timer{};
  ::getitimer(ITIMER_PROF, &timer);
  // Neither part is negative, so the sum is 0 exactly when both are, which means the timer no
  // longer repeats.
  EXPECT_EQ(timer.it_interval.tv_sec + timer.it_interval.tv_usec, 0);
  ::sigaction(SIGPROF, &before, nullptr);
  // A profiler can start again once the first is gone.
  auto again = CpuProfiler::start(100);
  EXPECT_TRUE(again.has_value());
}

TEST(Profiler, FlameGraphEscapesAndTruncates) {
  ProfileReport r;
  // Matches the counts of the two stacks below, 2 + 1.
  r.samples = 3;
  r.stacks.push_back({{"main", "std::vector<int, std::allocator<int> >::push_back(int&&)"}, 2});
  r.stacks.push_back({{"main", "a&b\"c'd"}, 1});
  std::ostringstream out;
  // 300 is the page width; the frame of one sample in three is narrow, yet its full name must
  // appear in the title.
  ASSERT_TRUE(write_flame_graph(out, r, 300).has_value());
  const auto page = out.str();
  EXPECT_TRUE(well_formed_svg(page));
  // The name is escaped once, with the quotes included, and the sample count follows it.
  EXPECT_NE(page.find("a&amp;b&quot;c&apos;d (1 samples"), std::string::npos);
  EXPECT_NE(page.find("std::vector&lt;int"), std::string::npos);
}

TEST(ProfilerLog, ConcurrentProfileRefusedAndLogged) {
  // Starts the child by running the test binary anew, which suits a process that has several
  // threads and gives the logger and sampler a clean state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each exit code marks the step that failed; 0 is reached at the end. The calls for refused or
  // unwritable profiles still return success, so the log is where their failure is visible.
  // _exit() runs no destructors, hence the explicit flush before the logs are read.
  EXPECT_EXIT(
      {
        const auto dir = fresh_dir("refused");
        if (!init_tracing_logs((dir / "logs").string(), "", "", "", "").has_value()) _exit(2);
        if (!async_write_profile(1, (dir / "first").string(), 0).has_value()) _exit(3);
        if (!async_write_profile(1, (dir / "second").string(), 0).has_value()) _exit(4);
        // A folder that cannot be made: a file stands in the way.
        std::ofstream(dir / "blocker") << "x";
        if (!async_write_profile(1, (dir / "blocker" / "x").string(), 0).has_value()) _exit(5);
        if (!wait_profile_done(dir / "first.html", std::chrono::seconds(20))) _exit(6);
        // An output path that cannot be opened as a file: logged, and the sampler stops.
        fs::create_directories(dir / "taken.html");
        if (!async_write_profile(1, (dir / "taken.html").string(), 0).has_value()) _exit(10);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (CpuProfiler::running() && std::chrono::steady_clock::now() < end) {
          // Polls with a limit, so that a sampler that does not stop ends in code 11 instead of a
          // hang.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (CpuProfiler::running()) _exit(11);
        common_logger()->flush();
        std::string logs;
        for (const auto& e : fs::directory_iterator(dir / "logs")) logs += slurp(e.path());
        if (logs.find("flamegraph new error, ") == std::string::npos) _exit(7);
        const auto first_error = logs.find("flamegraph error, ");
        if (first_error == std::string::npos) _exit(8);
        if (logs.find("flamegraph error, ", first_error + 1) == std::string::npos) _exit(12);
        if (fs::exists(dir / "second.html")) _exit(9);
        fs::remove_all(dir);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qelnativeclient_core
