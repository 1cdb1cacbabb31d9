/*
 * Tests the rolling log file writer, the spdlog sink on top of it and the parsing of log
 * directives. The writer names its files prefix.date.index.log, picks the file to continue when it
 * is built, and on a write moves to another file when the size limit or, if asked, the UTC date
 * calls for it. Most tests give it a temporary folder and a clock moved by hand, then judge it by
 * the files left on disk. The directive tests need no files, but one of them sets a target that is
 * shared by the whole process.
 */
#include "orb_qel_sdk/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>

namespace fs = std::filesystem;
using namespace orb_qel_sdk::log;
using namespace std::chrono;

namespace {

// A folder path of the test's own, unique through the process id and a counter. The folder itself
// is not created, so tests that put files there first must make it, and the others show that the
// writer does.
struct TempDir {
  fs::path path;
  TempDir() {
    static std::atomic<int> n{0};
    path = fs::temp_directory_path() /
           ("orb_log_test_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    // Process ids are reused, so an earlier run may have left a folder with this name.
    fs::remove_all(path);
  }
  ~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A clock the test moves by hand.
struct FakeClock {
  // Shared and not a plain value, so that a closure already handed to a writer sees each later
  // change of the time.
  std::shared_ptr<system_clock::time_point> now =
      std::make_shared<system_clock::time_point>(sys_days{2024y / 5 / 1} + 10h);
  LogClock fn() const {
    auto p = now;
    return [p] { return *p; };
  }
};

// The stream is a temporary: it closes at the end of the statement, so the data is in the file
// before the next step reads it.
void write_file(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Cleanup goes by modification time, and files written in quick succession could have equal or
// misleading times, so tests set them outright.
void set_mtime(const fs::path& p, int seconds_since_epoch) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(
                             system_clock::time_point(std::chrono::seconds(seconds_since_epoch))));
}

}  // namespace

TEST(DualRollingWriter, BuildStartsAtZeroAndCreatesFolder) {
  TempDir d;
  FakeClock clk;
  auto cfg = DualRollingConfig::create(d.path / "a" / "b", "app");
  auto w = std::move(cfg).build(clk.fn());
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->current_date(), "2024-05-01");
  EXPECT_EQ(w->current_index(), 0u);
  ASSERT_TRUE(w->write_all("hello\n"));
  EXPECT_EQ(read_file(d.path / "a" / "b" / "app.2024-05-01.0.log"), "hello\n");
}

TEST(DualRollingWriter, BuildContinuesHighestIndexOfToday) {
  TempDir d;
  fs::create_directories(d.path);
  write_file(d.path / "app.2024-05-01.0.log", "x");
  write_file(d.path / "app.2024-05-01.3.log", "abc");
  write_file(d.path / "app.2024-04-30.9.log", "old day");
  write_file(d.path / "app.2024-05-01.x7.log", "not a number");
  write_file(d.path / "app.2024-05-01.99999999999.log", "beyond u32");
  FakeClock clk;
  auto w = DualRollingConfig::create(d.path, "app").build(clk.fn());
  ASSERT_TRUE(w.has_value());
  // Index 3 wins although 1 and 2 are missing. The 9 belongs to another day, "x7" is no number and
  // 99999999999 does not fit in 32 bits, so none of these count.
  EXPECT_EQ(w->current_index(), 3u);
  // The size starts from what the file already holds, here 3 bytes; starting from zero would let a
  // continued file grow past its limit.
  EXPECT_EQ(w->current_size(), 3u);
  ASSERT_TRUE(w->write_all("def"));
  EXPECT_EQ(read_file(d.path / "app.2024-05-01.3.log"), "abcdef");
}

TEST(DualRollingWriter, RollsBySize) {
  TempDir d;
  fs::create_directories(d.path);
  write_file(d.path / "app.2024-05-01.0.log", std::string(90, 'a'));
  FakeClock clk;
  auto cfg = DualRollingConfig::create(d.path, "app");
  cfg.max_file_size = 100;
  auto w = std::move(cfg).build(clk.fn());
  ASSERT_TRUE(w.has_value());
  // The limit is inclusive: 90 + 10 = 100 still fits.
  ASSERT_TRUE(w->write_all(std::string(10, 'b')));  // exactly 100: stays
  EXPECT_EQ(w->current_index(), 0u);
  // 100 + 20 = 120 is over the limit, so the roll comes before the write and all 20 bytes go to
  // the new file; a write is not split between two.
  ASSERT_TRUE(w->write_all(std::string(20, 'c')));  // would exceed: next file
  EXPECT_EQ(w->current_index(), 1u);
  EXPECT_EQ(read_file(d.path / "app.2024-05-01.0.log").size(), 100u);
  EXPECT_EQ(read_file(d.path / "app.2024-05-01.1.log"), std::string(20, 'c'));
}

TEST(DualRollingWriter, RollsAtUtcMidnightOnlyWhenAsked) {
  for (bool by_date : {true, false}) {
    TempDir d;
    FakeClock clk;
    auto cfg = DualRollingConfig::create(d.path, "app");
    cfg.rotate_by_date = by_date;
    auto w = std::move(cfg).build(clk.fn());
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->write_all("a"));
    *clk.now = sys_days{2024y / 5 / 1} + 23h + 59min + 59s;
    // One second before midnight, still the same day, so both variants append to the first file.
    ASSERT_TRUE(w->write_all("b"));
    *clk.now = sys_days{2024y / 5 / 2} + 1s;
    ASSERT_TRUE(w->write_all("c"));
    if (by_date) {
      EXPECT_EQ(w->current_date(), "2024-05-02");
      EXPECT_EQ(w->current_index(), 0u);
      EXPECT_EQ(read_file(d.path / "app.2024-05-01.0.log"), "ab");
      EXPECT_EQ(read_file(d.path / "app.2024-05-02.0.log"), "c");
    } else {
      // Without rotation by date the writer keeps the date it was built with, even though the
      // clock has moved to the next day.
      EXPECT_EQ(w->current_date(), "2024-05-01");
      EXPECT_EQ(read_file(d.path / "app.2024-05-01.0.log"), "abc");
    }
  }
}

TEST(DualRollingWriter, CleanupKeepsNewestOwnFilesOnly) {
  TempDir d;
  fs::create_directories(d.path);
  const char* own[] = {"app.2024-04-26.0.log", "app.2024-04-27.0.log", "app.2024-04-28.0.log",
                       "app.2024-04-29.0.log", "app.2024-04-30.0.log"};
  for (int i = 0; i < 5; ++i) {
    write_file(d.path / own[i], "x");
    // Times run from 1000 to 1004 in the order of the names, so own[0] is the oldest.
    set_mtime(d.path / own[i], 1000 + i);
  }
  // Files that share the prefix but were not made by this writer survive,
  // however old they are.
  const char* foreign[] = {"app.audit.log", "app.backup.log", "app.2024-04-01.tmp.log",
                           "app.x.2024-04-01.0.log", "application.2024-04-01.0.log"};
  for (auto* f : foreign) {
    write_file(d.path / f, "keep");
    // Older than all of the writer's own files, so a cleanup that matched on the prefix alone
    // would delete these first.
    set_mtime(d.path / f, 10);
  }
  FakeClock clk;
  auto cfg = DualRollingConfig::create(d.path, "app");
  // The limit counts the file just opened: of six, the new one and the two latest others stay, and
  // own[0] to own[2] go.
  cfg.max_files = 3;
  auto w = std::move(cfg).build(clk.fn());  // opens app.2024-05-01.0.log: six own files
  ASSERT_TRUE(w.has_value());
  auto names = names_in(d.path);
  EXPECT_FALSE(names.contains(own[0]));
  EXPECT_FALSE(names.contains(own[1]));
  EXPECT_FALSE(names.contains(own[2]));
  EXPECT_TRUE(names.contains(own[3]));
  EXPECT_TRUE(names.contains(own[4]));
  EXPECT_TRUE(names.contains("app.2024-05-01.0.log"));
  for (auto* f : foreign) EXPECT_TRUE(names.contains(f)) << f;
}

TEST(DualRollingWriter, CleanupWithZeroKeepsEverything) {
  TempDir d;
  fs::create_directories(d.path);
  for (int i = 0; i < 5; ++i)
    write_file(d.path / ("app.2024-04-2" + std::to_string(i) + ".0.log"), "x");
  FakeClock clk;
  // create leaves max_files at zero, which means no limit: the five old files and the new one make
  // six.
  auto w = DualRollingConfig::create(d.path, "app").build(clk.fn());
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(names_in(d.path).size(), 6u);
}

// Cleanup deletes only names that pass this check, so it has to be strict: the prefix, a date with
// two-digit month and day, an index of digits alone that fits in 32 bits, and nothing after
// ".log". 4294967295 is the largest index accepted.
TEST(DualRollingWriter, OwnFileNames) {
  struct Case {
    const char* name;
    bool own;
  } cases[] = {
      {"app.2024-05-01.0.log", true},           {"app.2024-05-01.4294967295.log", true},
      {"app.2024-05-01.4294967296.log", false}, {"app.2024-05-01..log", false},
      {"app.2024-5-01.0.log", false},           {"app.2024-05-01.0.log.gz", false},
      {"app.2024-05-01.-1.log", false},         {"app2024-05-01.0.log", false},
      {"app.2024-05-01.0x1.log", false},        {"app.audit.log", false},
  };
  for (auto& c : cases) EXPECT_EQ(is_own_log_file_name(c.name, "app"), c.own) << c.name;
}

TEST(DualRollingWriter, FailedRotationLeavesNoFileUntilNextRoll) {
  TempDir d;
  FakeClock clk;
  auto cfg = DualRollingConfig::create(d.path, "app");
  cfg.max_file_size = 4;
  auto w = std::move(cfg).build(clk.fn());
  ASSERT_TRUE(w.has_value());
  // Block the next file name with a folder so opening it fails.
  fs::create_directories(d.path / "app.2024-05-01.1.log");
  // Exactly four bytes, so the file is full but not yet rolled; the next byte forces the move to
  // index 1, where the folder stands.
  ASSERT_TRUE(w->write_all("1234"));
  auto r = w->write_all("5");
  ASSERT_FALSE(r.has_value());
  // The writer has let go of the old file by the time opening the new one fails, so it is left
  // with none.
  EXPECT_FALSE(w->has_file());
  *clk.now += 24h;  // a date change opens a file again
  // The new day starts again at index 0 under another date, a name the folder does not block.
  ASSERT_TRUE(w->write_all("6"));
  EXPECT_EQ(read_file(d.path / "app.2024-05-02.0.log"), "6");
}

TEST(DualRollingWriter, BuildFailsWhenFolderCannotBeCreated) {
  TempDir d;
  fs::create_directories(d.path);
  write_file(d.path / "file", "x");
  // The parent of "sub" is a regular file, so no folder can be made below it, and build reports
  // that as an error.
  auto w = DualRollingConfig::create(d.path / "file" / "sub", "app").build();
  EXPECT_FALSE(w.has_value());
}

TEST(DualRollingSink, WritesFormattedLines) {
  TempDir d;
  FakeClock clk;
  auto w = DualRollingConfig::create(d.path, "common").build(clk.fn());
  ASSERT_TRUE(w.has_value());
  auto sink = std::make_shared<DualRollingSink>(std::move(*w));
  // The pattern is the bare message, which leaves only the line ending for spdlog to add.
  sink->set_pattern("%v");
  spdlog::logger logger("common", sink);
  logger.warn("[sdk] line {}", 1);
  // Read while the sink is still open and without a flush call, so a line must reach the file as
  // it is logged.
  EXPECT_EQ(read_file(d.path / "common.2024-05-01.0.log"), "[sdk] line 1\n");
  EXPECT_FALSE(sink->last_error().has_value());
}

// The text is split at the first "=", so "a=b=c" gives the target "a" and the level "b=c"; the
// level is not checked here. Both sides are trimmed, and if either is empty there is no directive.
// A text without "=" is a level for the target "common".
TEST(LogDirectives, ParseSingleDirective) {
  using P = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* text;
    P want;
  } cases[] = {
      {"info", P{{"common", "info"}}}, {"  my_target = debug  ", P{{"my_target", "debug"}}},
      {"a=b=c", P{{"a", "b=c"}}},      {"=info", std::nullopt},
      {"target=", std::nullopt},       {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(parse_single_log_directive(c.text), c.want) << c.text;
}

TEST(LogDirectives, TargetFilter) {
  auto f = build_target_filter("audit", "debug");
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->enabled("audit", spdlog::level::debug));
  EXPECT_TRUE(f->enabled("audit", spdlog::level::err));
  // A target covers its children after "::", but not names that merely begin with the same
  // letters, such as "auditx".
  EXPECT_TRUE(f->enabled("audit::sub", spdlog::level::info));
  EXPECT_FALSE(f->enabled("audit", spdlog::level::trace));
  EXPECT_FALSE(f->enabled("common", spdlog::level::err));
  EXPECT_FALSE(f->enabled("auditx", spdlog::level::err));

  // Level names are accepted in capitals too.
  auto warn = build_target_filter("common", "WARN");
  ASSERT_TRUE(warn.has_value());
  EXPECT_FALSE(warn->enabled("common", spdlog::level::info));
  EXPECT_TRUE(warn->enabled("common", spdlog::level::warn));

  auto off = build_target_filter("common", "off");
  ASSERT_TRUE(off.has_value());
  // "off" shuts out even the highest level.
  EXPECT_FALSE(off->enabled("common", spdlog::level::critical));

  auto bad = build_target_filter("common", "loud");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("invalid tracing log directive: ")) << bad.error();
}

TEST(LogDirectives, CommonTargetIsSetOnce) {
  // This is the only test in the binary that stores the common target.
  EXPECT_EQ(get_common_log_target(), "common");
  EXPECT_TRUE(set_common_log_target("my_common"));
  EXPECT_FALSE(set_common_log_target("other"));
  EXPECT_EQ(get_common_log_target(), "my_common");
}

TEST(DualRollingWriter, CleanupNeverDeletesTheOpenFile) {
  TempDir d;
  fs::create_directories(d.path);
  // Today's file is the one the writer continues, though it looks oldest.
  write_file(d.path / "app.2024-05-01.0.log", "current");
  // By time alone this file would be the first to go. The limit of 2 is met by keeping it because
  // it is open, plus the latest of the others (300), so the file with time 200 is deleted.
  set_mtime(d.path / "app.2024-05-01.0.log", 100);
  write_file(d.path / "app.2024-04-29.0.log", "x");
  set_mtime(d.path / "app.2024-04-29.0.log", 200);
  write_file(d.path / "app.2024-04-30.0.log", "y");
  set_mtime(d.path / "app.2024-04-30.0.log", 300);
  FakeClock clk;
  auto cfg = DualRollingConfig::create(d.path, "app");
  cfg.max_files = 2;
  auto w = std::move(cfg).build(clk.fn());
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(names_in(d.path),
            (std::set<std::string>{"app.2024-05-01.0.log", "app.2024-04-30.0.log"}));
  ASSERT_TRUE(w->write_all("!"));
  EXPECT_EQ(read_file(d.path / "app.2024-05-01.0.log"), "current!");
}

namespace {

// lstat reports on a link itself and not on its target. The mask drops the file type bits, and -1
// for a missing path equals none of the expected modes.
int mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The umask belongs to the whole process, so the old one must come back at the end of the scope or
// later tests would create files under the wrong mask.
struct UmaskScope {
  explicit UmaskScope(mode_t mask) : old(::umask(mask)) {}
  ~UmaskScope() { ::umask(old); }
  mode_t old;
};

}  // namespace

// Log lines are the owner's alone whatever the umask: folders the writer makes get 0700 and its
// files 0600, on building and on rolling over; a folder or file that exists keeps its mode.
TEST(DualRollingWriter, WhatItMakesIsTheOwnersAloneWhatItFindsKeepsItsMode) {
  // With a mask of 0 nothing is taken away from the requested mode, so 0700 and 0600 can only come
  // from the writer itself.
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    UmaskScope umask(mask);
    TempDir d;
    fs::create_directories(d.path / "kept");
    // Set outright because permissions() ignores the umask, whereas the mode at creation depends
    // on it and would differ between the two rounds.
    fs::permissions(d.path / "kept", fs::perms(0755));
    write_file(d.path / "kept" / "app.2024-05-01.0.log", "x");
    fs::permissions(d.path / "kept" / "app.2024-05-01.0.log", fs::perms(0640));
    FakeClock clk;
    auto made = DualRollingConfig::create(d.path / "a" / "b", "app");
    made.max_file_size = 4;
    auto w = std::move(made).build(clk.fn());
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->write_all("1234"));
    ASSERT_TRUE(w->write_all("5"));  // rolls over to index 1
    auto kept = DualRollingConfig::create(d.path / "kept", "app").build(clk.fn());
    ASSERT_TRUE(kept.has_value());
    ASSERT_TRUE(kept->write_all("y"));
    const struct {
      fs::path path;
      int mode;
    } expected[] = {
        {d.path / "a", 0700},
        {d.path / "a" / "b", 0700},
        {d.path / "a" / "b" / "app.2024-05-01.0.log", 0600},
        {d.path / "a" / "b" / "app.2024-05-01.1.log", 0600},
        {d.path / "kept", 0755},
        {d.path / "kept" / "app.2024-05-01.0.log", 0640},
    };
    for (const auto& e : expected) EXPECT_EQ(mode_of(e.path), e.mode) << e.path;
    EXPECT_EQ(read_file(d.path / "kept" / "app.2024-05-01.0.log"), "xy");
  }
}

// A link planted at a log file's name is refused, dangling or not, at build and on rolling over:
// nothing reaches what it points to.
TEST(DualRollingWriter, LinkAtALogFileNameIsRefused) {
  TempDir d;
  fs::create_directories(d.path);
  const fs::path target = d.path / "target";
  write_file(target, "theirs");
  fs::create_symlink(target, d.path / "app.2024-05-01.0.log");
  // Opening this for creation would normally follow the link and create "nowhere"; the check after
  // the loop shows that it didn't.
  fs::create_symlink(d.path / "nowhere", d.path / "dangling.2024-05-01.0.log");
  FakeClock clk;
  for (const char* prefix : {"app", "dangling"}) {
    auto w = DualRollingConfig::create(d.path, prefix).build(clk.fn());
    ASSERT_FALSE(w.has_value()) << prefix;
    // ELOOP is what POSIX open reports for a link at the last part of the path when told not to
    // follow it.
    EXPECT_EQ(w.error().code, std::error_code(ELOOP, std::system_category())) << prefix;
  }
  EXPECT_FALSE(fs::exists(d.path / "nowhere"));

  auto cfg = DualRollingConfig::create(d.path, "roll");
  cfg.max_file_size = 4;
  auto w = std::move(cfg).build(clk.fn());
  ASSERT_TRUE(w.has_value());
  // Planted after the build, so that it is the roll to index 1 that meets the link.
  fs::create_symlink(target, d.path / "roll.2024-05-01.1.log");
  ASSERT_TRUE(w->write_all("1234"));
  EXPECT_FALSE(w->write_all("5").has_value());
  EXPECT_EQ(read_file(target), "theirs");
}
