#include "orb_qel_sdk/logging.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "file_modes.hpp"
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/logging.hpp"
#include "qelnativeclient_core/metrics.hpp"

namespace qelnativeclient_core {
namespace {

namespace fs = std::filesystem;

// Logging set-up is once per process: every case runs in a child process of its own.
#define CHILD_CHECK(cond)                                                  \
  do {                                                                     \
    if (!(cond)) {                                                         \
      std::fprintf(stderr, "check failed line %d: %s\n", __LINE__, #cond); \
      std::fflush(stderr);                                                 \
      _exit(1);                                                            \
    }                                                                      \
  } while (0)

fs::path fresh_dir(const char* tag) {
  auto p = fs::temp_directory_path() /
           (std::string("qel_core_log_") + tag + "_" + std::to_string(::getpid()));
  fs::remove_all(p);
  return p;
}

// Concatenated content of the files in `dir` whose name starts with `prefix`.
std::string read_files(const fs::path& dir, const std::string& prefix, int* count = nullptr) {
  std::string all;
  int n = 0;
  if (!fs::exists(dir)) return all;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.path().filename().string().starts_with(prefix)) continue;
    ++n;
    std::ifstream f(e.path());
    std::stringstream ss;
    ss << f.rdbuf();
    all += ss.str();
  }
  if (count) *count = n;
  return all;
}

class LoggingSetup : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LoggingSetup, SingleFileDirectiveFiltersByTarget) {
  EXPECT_EXIT(
      {
        CHILD_CHECK(get_common_log() == "common");
        CHILD_CHECK(get_audit_log() == "audit");
        CHILD_CHECK(common_logger() == nullptr);
        // An empty directory sets nothing up and leaves room for a later set-up.
        CHILD_CHECK(init_tracing_log("info", "", "x").has_value());
        CHILD_CHECK(common_logger() == nullptr);
        const auto dir = fresh_dir("single");
        CHILD_CHECK(init_tracing_log("info", dir.string(), "run").has_value());
        CHILD_CHECK(common_logger() != nullptr);
        CHILD_CHECK(orb_qel_sdk::log::get_common_log_target() == "common");
        common_logger()->info("[test] info line");
        common_logger()->debug("[test] debug line");
        if (auto a = target_logger("audit")) a->error("[test] audit line");
        // A second set-up of either kind does nothing.
        CHILD_CHECK(init_tracing_logs((dir / "other").string(), "", "", "", "").has_value());
        CHILD_CHECK(!fs::exists(dir / "other"));
        common_logger()->flush();
        int files = 0;
        const auto text = read_files(dir, "run.", &files);
        CHILD_CHECK(files == 1);
        CHILD_CHECK(text.find("[test] info line") != std::string::npos);
        CHILD_CHECK(text.find("debug line") == std::string::npos);
        CHILD_CHECK(text.find("audit line") == std::string::npos);
        fs::remove_all(dir);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggingSetup, SingleFileOtherTargetAndBadDirective) {
  EXPECT_EXIT(
      {
        const auto dir = fresh_dir("single_bad");
        auto r = init_tracing_log("=", dir.string(), "run");
        CHILD_CHECK(!r.has_value() && r.error().starts_with("invalid tracing log directive"));
        r = init_tracing_log("sdk=loud", dir.string(), "run");
        CHILD_CHECK(!r.has_value() && r.error().starts_with("invalid tracing log directive"));
        CHILD_CHECK(common_logger() == nullptr);
        // Only the directive's target reaches the file; the core's common lines do not.
        CHILD_CHECK(init_tracing_log(" sdk = debug ", dir.string(), "run").has_value());
        CHILD_CHECK(orb_qel_sdk::log::get_common_log_target() == "sdk");
        CHILD_CHECK(common_logger() == nullptr);
        auto sdk = target_logger("sdk");
        CHILD_CHECK(sdk != nullptr);
        sdk->debug("sdk debug line");
        sdk->flush();
        const auto text = read_files(dir, "run.");
        CHILD_CHECK(text.find("sdk debug line") != std::string::npos);
        fs::remove_all(dir);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggingSetup, PerTargetSinksWithDefaults) {
  EXPECT_EXIT(
      {
        const auto dir = fresh_dir("multi_default");
        CHILD_CHECK(init_tracing_logs(dir.string(), "", "", "", "debug").has_value());
        CHILD_CHECK(get_common_log() == "common");
        CHILD_CHECK(get_audit_log() == "");  // no audit sink without a name
        CHILD_CHECK(audit_logger() == nullptr);
        common_logger()->warn("[test] warn line");
        common_logger()->info("[test] info line");
        common_logger()->flush();
        int files = 0;
        const auto text = read_files(dir, "common.", &files);
        CHILD_CHECK(files == 1);
        CHILD_CHECK(fs::directory_iterator(dir)->path().filename().string().ends_with(".0.log"));
        CHILD_CHECK(text.find("warn line") != std::string::npos);
        CHILD_CHECK(text.find("info line") == std::string::npos);
        fs::remove_all(dir);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggingSetup, PerTargetSinksSeparateFiles) {
  EXPECT_EXIT(
      {
        const auto dir = fresh_dir("multi");
        CHILD_CHECK(init_tracing_logs(dir.string(), "core", "info", "aud", "debug",
                                      {{"extra", "error"}, {"", "info"}})
                        .has_value());
        CHILD_CHECK(get_common_log() == "core" && get_audit_log() == "aud");
        CHILD_CHECK(orb_qel_sdk::log::get_common_log_target() == "core");
        common_logger()->info("common info");
        audit_logger()->debug("audit debug");
        target_logger("extra")->error("extra error");
        target_logger("extra")->warn("extra warn");
        target_logger("core")->flush();
        target_logger("aud")->flush();
        target_logger("extra")->flush();
        const auto core = read_files(dir, "core.");
        const auto aud = read_files(dir, "aud.");
        const auto extra = read_files(dir, "extra.");
        CHILD_CHECK(core.find("common info") != std::string::npos);
        CHILD_CHECK(core.find("audit debug") == std::string::npos);
        CHILD_CHECK(aud.find("audit debug") != std::string::npos);
        CHILD_CHECK(aud.find("common info") == std::string::npos);
        CHILD_CHECK(extra.find("extra error") != std::string::npos);
        CHILD_CHECK(extra.find("extra warn") == std::string::npos);
        fs::remove_all(dir);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggingSetup, FailedSetupLeavesNothingBehind) {
  EXPECT_EXIT(
      {
        const auto dir = fresh_dir("fail");
        auto r = init_tracing_logs(dir.string(), "mine", "info", "aud", "verbose");
        CHILD_CHECK(!r.has_value() && r.error().starts_with("invalid tracing log directive"));
        // Neither the core's names nor the SDK's target were taken over by the failed set-up.
        CHILD_CHECK(get_common_log() == "common" && get_audit_log() == "audit");
        CHILD_CHECK(orb_qel_sdk::log::get_common_log_target() == "common");
        CHILD_CHECK(common_logger() == nullptr);
        CHILD_CHECK(init_tracing_logs(dir.string(), "later", "info", "", "").has_value());
        CHILD_CHECK(get_common_log() == "later");
        CHILD_CHECK(orb_qel_sdk::log::get_common_log_target() == "later");
        fs::remove_all(dir);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggingSetup, AuditLinesOnlyWithResponseInformation) {
  const auto body = [] {
    const auto dir = fresh_dir("audit");
    CHILD_CHECK(init_tracing_logs(dir.string(), "", "", "aud", "debug").has_value());
    auto sink = std::make_shared<MockMClient>();
    const ResponseInfo info{"rid-7", {{"x-qel-request-id", "rid-7"}}, 200};
    const auto err = new_qel_error("boom");
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await record_by_qel_error(sink, "head_object", "bkt", "obj", now_millis(), &info,
                                       nullptr);
          co_await record_by_qel_error(sink, "delete_object", "bkt", "gone", now_millis(), nullptr,
                                       &err);
          co_await record_by_size_and_qel_error(sink, "list_objects", "bkt", std::nullopt,
                                                now_millis(), 3, false, &info, nullptr);
        },
        asio::detached);
    io.run();
    audit_logger()->flush();
    const auto text = read_files(dir, "aud.");
    CHILD_CHECK(text.find("head_object for bucket bkt with key obj, request_id rid-7, headers "
                          "{\"x-qel-request-id\": \"rid-7\"}") != std::string::npos);
    CHILD_CHECK(text.find("list_objects for bucket bkt, request_id rid-7") != std::string::npos);
    CHILD_CHECK(text.find("delete_object") == std::string::npos);
    fs::remove_all(dir);
    _exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// Today's date as the single-file set-up names its file (local time) and as the per-target sinks
// name theirs (UTC).
std::string date_text(bool utc) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  if (utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Both set-ups make their folder 0700 and their files 0600 whatever the umask.
TEST_F(LoggingSetup, FoldersAndFilesAreTheOwnersAlone) {
  for (const bool single : {true, false}) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
      EXPECT_EXIT(
          {
            testing::UmaskScope umask(mask);
            const auto dir = fresh_dir("modes") / "logs";
            if (single) {
              CHILD_CHECK(init_tracing_log("info", dir.string(), "run").has_value());
            } else {
              CHILD_CHECK(init_tracing_logs(dir.string(), "", "", "aud", "debug").has_value());
            }
            const fs::path file = single ? dir / ("run." + date_text(false))
                                         : dir / ("common." + date_text(true) + ".0.log");
            CHILD_CHECK(testing::mode_of(dir.parent_path()) == 0700);
            CHILD_CHECK(testing::mode_of(dir) == 0700);
            CHILD_CHECK(testing::mode_of(file) == 0600);
            if (!single)
              CHILD_CHECK(testing::mode_of(dir / ("aud." + date_text(true) + ".0.log")) == 0600);
            fs::remove_all(dir.parent_path());
            _exit(0);
          },
          ::testing::ExitedWithCode(0), "")
          << (single ? "single file, umask " : "per target, umask ") << mask;
    }
  }
}

// A link planted at the name of today's log file fails either set-up, which then sets nothing up
// (as a folder that cannot be made does); nothing reaches the link's target.
TEST_F(LoggingSetup, LinkAtALogFileNameIsRefused) {
  for (const bool single : {true, false}) {
    EXPECT_EXIT(
        {
          const auto dir = fresh_dir("link");
          fs::create_directories(dir);
          const fs::path target = dir / "target";
          std::ofstream(target) << "theirs";
          const fs::path link = single ? dir / ("run." + date_text(false))
                                       : dir / ("common." + date_text(true) + ".0.log");
          fs::create_symlink(target, link);
          const auto r = single ? init_tracing_log("info", dir.string(), "run")
                                : init_tracing_logs(dir.string(), "", "", "", "");
          const std::string refused = std::system_category().message(ELOOP);
          CHILD_CHECK(!r.has_value() && r.error().find(refused) != std::string::npos);
          CHILD_CHECK(!single ||
                      r.error().starts_with("initializing rolling file appender failed"));
          CHILD_CHECK(common_logger() == nullptr);
          CHILD_CHECK(get_common_log() == "common");
          std::ifstream in(target);
          std::stringstream ss;
          ss << in.rdbuf();
          CHILD_CHECK(ss.str() == "theirs");
          fs::remove_all(dir);
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << (single ? "single file" : "per target");
  }
}

}  // namespace
}  // namespace qelnativeclient_core
