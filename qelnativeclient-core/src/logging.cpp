/*
 * Routes log records by target to files, each file written by a thread of its own.
 * init_tracing_log() sets up one daily file and init_tracing_logs() a group of rolling ones; both
 * wrap each file in a NonBlockingSink and pass the sinks to install(), which registers the spdlog
 * loggers and publishes a LogGuard. A record passes its logger's level, then each sink's own
 * filter and queue, before a writer thread formats it into the file. After one set-up has
 * succeeded, further calls return success and change nothing. The getters read the published guard
 * without a lock.
 */
#include "qelnativeclient_core/logging.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "orb_qel_sdk/logging.hpp"
#include "qel_platform/files.hpp"

namespace qelnativeclient_core {
namespace {

using orb_qel_sdk::log::TargetFilter;

// Lines waiting for a writer thread; beyond this many, new lines are dropped so that a stuck
// disk never blocks the code that logs.
constexpr std::size_t kMaxQueuedLines = 128 * 1024;

// Filters records by target and level, queues them and writes them on a thread of its own.
class NonBlockingSink final : public spdlog::sinks::sink {
 public:
  // The line format is set on the inner sink because this sink ignores set_pattern() and
  // set_formatter(), so a change made through spdlog does not reach the file. The thread starts
  // last, when everything run() uses is in place.
  NonBlockingSink(std::shared_ptr<spdlog::sinks::sink> inner, TargetFilter filter)
      : inner_(std::move(inner)), filter_(std::move(filter)) {
    inner_->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v", spdlog::pattern_time_type::utc));
    writer_ = std::thread([this] { run(); });
  }
  NonBlockingSink(const NonBlockingSink&) = delete;
  NonBlockingSink& operator=(const NonBlockingSink&) = delete;
  // run() leaves its loop only with an empty queue, so lines still waiting are written before
  // join() returns.
  ~NonBlockingSink() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (writer_.joinable()) writer_.join();
  }

  // True when this sink lets through a record of `target` at `level`.
  bool admits(std::string_view target, spdlog::level::level_enum level) const {
    return filter_.enabled(target, level);
  }

  // The logger's name serves as the target. The record is copied into the queue because a log_msg
  // only refers to text owned by the caller, which may be gone when the writer gets to it.
  void log(const spdlog::details::log_msg& msg) override {
    if (!filter_.enabled(std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                         msg.level)) {
      return;
    }
    {
      std::lock_guard lk(mu_);
      if (queue_.size() >= kMaxQueuedLines) return;
      queue_.emplace_back(msg);
    }
    cv_.notify_one();
  }

  // Waits until every queued line has been handed to the file.
  void flush() override {
    // An empty queue alone is not enough: run() swaps the lines out before it writes them, and
    // writing_ stands for the batch it still has in hand.
    std::unique_lock lk(mu_);
    drained_.wait(lk, [this] { return queue_.empty() && !writing_; });
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  // Takes the whole queue in one swap and writes it without the lock, so log() does not have to
  // wait for the mutex during a disk write.
  void run() {
    std::deque<spdlog::details::log_msg_buffer> batch;
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
      // stop_ alone does not end the loop; lines that are still queued go through one more round
      // first.
      if (queue_.empty() && stop_) break;
      batch.swap(queue_);
      writing_ = true;
      lk.unlock();
      for (const auto& m : batch) {
        try {
          inner_->log(m);
        } catch (...) {
          // A line that cannot be written is lost; logging never fails its caller.
        }
      }
      // An exception that left this thread function would end the process, hence a catch here as
      // well.
      try {
        inner_->flush();
      } catch (...) {
      }
      // The next swap puts this deque in place of the queue, so it must be empty or old lines
      // would be written twice.
      batch.clear();
      lk.lock();
      writing_ = false;
      // More lines may have arrived during the write; flush() is woken only when none are left.
      if (queue_.empty()) drained_.notify_all();
    }
  }

  std::shared_ptr<spdlog::sinks::sink> inner_;
  TargetFilter filter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable drained_;
  std::deque<spdlog::details::log_msg_buffer> queue_;
  bool writing_ = false;
  bool stop_ = false;
  std::thread writer_;
};

// The filled log set-up; never freed, so the writer threads live until the process ends.
struct LogGuard {
  std::vector<std::shared_ptr<NonBlockingSink>> guards;
  std::string common_log;
  std::string audit_log;
  std::shared_ptr<spdlog::logger> common;
  std::shared_ptr<spdlog::logger> audit;
};

// Held for a whole set-up, so two threads cannot register the same loggers at once.
std::mutex g_setup_mutex;
// Null until a set-up has succeeded. It is set once and the object behind it is not changed
// afterwards, so an acquire load is enough for readers.
std::atomic<LogGuard*> g_log_guard{nullptr};

std::string os_error_text(int err) { return std::system_category().message(err); }

// The file of the single-file set-up: "{base}.YYYY-MM-DD" by the local date, a new one from each
// local midnight on. Its folder, when made here, and its files get modes 0700 and 0600; a file
// name that is a symbolic link is refused (at set-up the set-up fails; later the lines of that
// day are lost).
class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens today's file right away, so that a bad path or a missing permission is reported by the
  // set-up and not first met when a line is written.
  static std::expected<std::shared_ptr<DailyFileSink>, std::string> open(std::string base) {
    const std::string folder = std::filesystem::path(base).parent_path().string();
    if (auto made = qel_platform::make_private_folders(folder); !made)
      return std::unexpected(os_error_text(made.error()));
    auto sink = std::shared_ptr<DailyFileSink>(new DailyFileSink(std::move(base)));
    if (int err = sink->open_for(spdlog::log_clock::now()); err != 0)
      return std::unexpected(os_error_text(err));
    return sink;
  }
  DailyFileSink(const DailyFileSink&) = delete;
  DailyFileSink& operator=(const DailyFileSink&) = delete;
  ~DailyFileSink() override { close_file(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The time of the record decides, not the time of writing: a line logged just before midnight
    // and written just after it still goes to the old file. With no file open, each line tries to
    // open one again.
    if (fd_ < 0 || msg.time >= next_rotation_) {
      if (open_for(msg.time) != 0) return;
    }
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const char* p = formatted.data();
    std::size_t left = formatted.size();
    while (left > 0) {
      // write() may take only part of the line: if it accepts 60 of 100 bytes, the loop goes on
      // with the other 40. An interrupted call is repeated; any other failure gives up the rest of
      // the line.
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // Lines are written straight to the file.
  void flush_() override {}

 private:
  explicit DailyFileSink(std::string base) : base_(std::move(base)) {}

  static std::tm local_time(spdlog::log_clock::time_point tp) {
    const std::time_t t = spdlog::log_clock::to_time_t(tp);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
  }

  // Opens the file of the day of `when`; 0 or the errno (the sink then has no file).
  int open_for(spdlog::log_clock::time_point when) {
    close_file();
    std::tm day = local_time(when);
    const std::string name = fmt::format("{}.{:04d}-{:02d}-{:02d}", base_, day.tm_year + 1900,
                                         day.tm_mon + 1, day.tm_mday);
    auto fd = qel_platform::open_private_file(name, O_WRONLY | O_APPEND,
                                              qel_platform::FileCreation::IfMissing);
    if (!fd) return fd.error();
    fd_ = *fd;
    // The next rotation is the start of the following local day. mktime() normalises the date, so
    // 31 January becomes 32 January and then 1 February 00:00. A tm_isdst of -1 makes it work out
    // daylight saving for that moment, which keeps days of 23 or 25 hours right. The file name has
    // to be built before day is changed here.
    day.tm_hour = 0;
    day.tm_min = 0;
    day.tm_sec = 0;
    day.tm_mday += 1;
    day.tm_isdst = -1;
    next_rotation_ = spdlog::log_clock::from_time_t(std::mktime(&day));
    return 0;
  }

  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string base_;
  int fd_ = -1;
  spdlog::log_clock::time_point next_rotation_{};
};

// Registers one logger per target with every sink and fills the guard. Runs after all fallible
// steps but registration itself; on failure nothing stays registered.
std::expected<void, std::string> install(std::vector<std::shared_ptr<NonBlockingSink>> sinks,
                                         std::vector<std::string> targets, std::string common_log,
                                         std::string audit_log, std::string sdk_target) {
  // The configured names may equal the fixed ones. The check for names already seen then skips the
  // second, since register_logger() throws on a name that is taken.
  targets.push_back(common_log);
  targets.push_back(audit_log);
  targets.push_back("common");
  targets.push_back("audit");
  std::vector<std::shared_ptr<spdlog::logger>> made;
  for (const auto& t : targets) {
    if (t.empty()) continue;
    bool seen = false;
    for (const auto& m : made) seen = seen || m->name() == t;
    if (seen) continue;
    // The logger's own level is the lowest level any sink lets through for this target.
    auto level = spdlog::level::off;
    // If one sink admits the target from warn and another from info, the logger gets info, and the
    // first sink still drops the info records by its own filter.
    for (int l = spdlog::level::trace; l < spdlog::level::off; ++l) {
      const auto lv = static_cast<spdlog::level::level_enum>(l);
      bool any = false;
      for (const auto& s : sinks) any = any || s->admits(t, lv);
      if (any) {
        level = lv;
        break;
      }
    }
    // A target that no sink lets through gets no logger here.
    if (level == spdlog::level::off) continue;
    auto logger = std::make_shared<spdlog::logger>(t, sinks.begin(), sinks.end());
    logger->set_level(level);
    logger->flush_on(spdlog::level::trace);
    made.push_back(std::move(logger));
  }
  std::size_t registered = 0;
  try {
    // If the third of four loggers throws, registered is 2 and just the first two are dropped. The
    // clashing name belongs to a logger registered elsewhere, which must stay.
    for (; registered < made.size(); ++registered) spdlog::register_logger(made[registered]);
  } catch (const std::exception& e) {
    for (std::size_t i = 0; i < registered; ++i) spdlog::drop(made[i]->name());
    return std::unexpected(fmt::format("failed to set global default subscriber: {}", e.what()));
  }
  auto* guard = new LogGuard{std::move(sinks), std::move(common_log), std::move(audit_log), {}, {}};
  for (const auto& m : made) {
    // Both pointers stay null when no logger of that name was made.
    if (m->name() == guard->common_log) guard->common = m;
    if (m->name() == guard->audit_log) guard->audit = m;
  }
  // Only now that everything is in place does the SDK log on the common target.
  orb_qel_sdk::log::set_common_log_target(std::move(sdk_target));
  // The release store comes last, so whoever loads the pointer with acquire sees a finished guard.
  g_log_guard.store(guard, std::memory_order_release);
  return {};
}

}  // namespace

// An empty directory counts as success and leaves logging off. The directive supplies one target
// and its level; the SDK's common lines go to that same target.
std::expected<void, std::string> init_tracing_log(std::string_view directives,
                                                  std::string_view directory,
                                                  std::string_view file_name_prefix) {
  if (directory.empty()) return {};
  if (g_log_guard.load(std::memory_order_acquire) != nullptr) return {};
  std::lock_guard lk(g_setup_mutex);
  // Another thread may have finished its set-up while this one waited for the mutex.
  if (g_log_guard.load(std::memory_order_acquire) != nullptr) return {};

  const auto base = std::filesystem::path(directory) / std::string(file_name_prefix);
  auto opened = DailyFileSink::open(base.string());
  if (!opened) {
    return std::unexpected(
        fmt::format("initializing rolling file appender failed: {}", opened.error()));
  }
  std::shared_ptr<spdlog::sinks::sink> file = std::move(*opened);
  const auto directive = orb_qel_sdk::log::parse_single_log_directive(directives);
  if (!directive) return std::unexpected(std::string("invalid tracing log directive"));
  auto filter = orb_qel_sdk::log::build_target_filter(directive->first, directive->second);
  if (!filter) {
    return std::unexpected(fmt::format("invalid tracing log directive: {}", filter.error()));
  }
  std::vector<std::shared_ptr<NonBlockingSink>> sinks;
  sinks.push_back(std::make_shared<NonBlockingSink>(std::move(file), std::move(*filter)));
  return install(std::move(sinks), {directive->first}, "common", "audit", directive->first);
}

// Each wanted log gets its own rolling file, filter and writer thread. If a later one fails, the
// sinks built so far are destroyed on return, which stops and joins their threads.
std::expected<void, std::string> init_tracing_logs(
    std::string_view directory, std::string_view common_log, std::string_view common_level,
    std::string_view audit_log, std::string_view audit_level,
    std::vector<std::pair<std::string, std::string>> extra_logs,
    std::optional<RollingSettings> rolling_settings) {
  if (g_log_guard.load(std::memory_order_acquire) != nullptr) return {};
  std::lock_guard lk(g_setup_mutex);
  if (g_log_guard.load(std::memory_order_acquire) != nullptr) return {};

  const RollingSettings rolling = rolling_settings.value_or(RollingSettings{});
  const std::string common_name = common_log.empty() ? "common" : std::string(common_log);
  const std::string common_lv = common_level.empty() ? "warn" : std::string(common_level);

  std::vector<std::pair<std::string, std::string>> wanted;
  wanted.emplace_back(common_name, common_lv);
  wanted.emplace_back(std::string(audit_log), std::string(audit_level));
  for (auto& e : extra_logs) wanted.push_back(std::move(e));

  std::vector<std::shared_ptr<NonBlockingSink>> sinks;
  std::vector<std::string> targets;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    auto& [name, level] = wanted[i];
    // Entry 0 is the common log; its name and level have defaults, so it is not skipped. The
    // others need both: an audit log with a name but no level produces no file.
    if (i > 0 && (name.empty() || level.empty())) continue;
    auto config = orb_qel_sdk::log::DualRollingConfig::create(std::string(directory), name);
    config.max_file_size = rolling.max_file_size;
    config.max_files = rolling.max_files;
    config.rotate_by_date = rolling.rotate_by_date;
    auto writer = std::move(config).build();
    if (!writer) return std::unexpected(writer.error().text());
    auto filter = orb_qel_sdk::log::build_target_filter(name, level);
    if (!filter) {
      return std::unexpected(fmt::format("invalid tracing log directive: {}", filter.error()));
    }
    auto file = std::make_shared<orb_qel_sdk::log::DualRollingSink>(std::move(*writer));
    sinks.push_back(std::make_shared<NonBlockingSink>(std::move(file), std::move(*filter)));
    targets.push_back(name);
  }
  return install(std::move(sinks), std::move(targets), common_name, std::string(audit_log),
                 common_name);
}

// The view stays valid until the process ends because the guard is not freed. Before a set-up the
// fixed name is returned.
std::string_view get_common_log() noexcept {
  const LogGuard* g = g_log_guard.load(std::memory_order_acquire);
  return g ? std::string_view(g->common_log) : std::string_view("common");
}

std::string_view get_audit_log() noexcept {
  const LogGuard* g = g_log_guard.load(std::memory_order_acquire);
  return g ? std::string_view(g->audit_log) : std::string_view("audit");
}

// Looks the name up in spdlog's registry on each call. Null before a set-up, for an empty target
// and for one without a logger.
std::shared_ptr<spdlog::logger> target_logger(std::string_view target) {
  if (g_log_guard.load(std::memory_order_acquire) == nullptr || target.empty()) return nullptr;
  return spdlog::get(std::string(target));
}

// Returns the pointer kept in the guard, with no registry lookup. It is also null after a set-up
// in which no sink admits the common target.
spdlog::logger* common_logger() noexcept {
  const LogGuard* g = g_log_guard.load(std::memory_order_acquire);
  return g ? g->common.get() : nullptr;
}

spdlog::logger* audit_logger() noexcept {
  const LogGuard* g = g_log_guard.load(std::memory_order_acquire);
  return g ? g->audit.get() : nullptr;
}

}  // namespace qelnativeclient_core
