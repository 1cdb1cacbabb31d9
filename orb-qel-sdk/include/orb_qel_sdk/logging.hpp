// SDK logging pieces: the daily/size rolling log-file writer, per-target level
// filters, the directive parser and the name of the common log target.
#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace orb_qel_sdk::log {

// An I/O failure of the log writer: the operating system's error code, or a
// plain text (code empty) for the writer's own refusals.
struct LogIoError {
  std::error_code code;
  std::string message;

  std::string text() const { return code ? code.message() : message; }
};

// Clock the writer reads to detect a date change; tests inject their own.
using LogClock = std::function<std::chrono::system_clock::time_point()>;

class DualRollingWriter;

struct DualRollingConfig {
  std::filesystem::path directory = "./logs";
  std::string file_name_prefix = "app";
  std::uint64_t max_file_size = 31457280;
  std::uint64_t max_files = 0;  // 0 keeps every file
  bool rotate_by_date = true;

  static DualRollingConfig default_config() { return {}; }
  static DualRollingConfig create(std::filesystem::path directory, std::string file_name_prefix);

  // Creates the folder (mode 0700 for what it makes), continues the
  // highest-numbered file of today (or starts at index 0) and removes files
  // beyond `max_files`. Log files are made with mode 0600 and never opened
  // through a symbolic link: a file name that is one fails the build.
  std::expected<DualRollingWriter, LogIoError> build(LogClock clock = {}) &&;
};

class DualRollingWriter {
 public:
  DualRollingWriter(DualRollingWriter&&) noexcept;
  DualRollingWriter& operator=(DualRollingWriter&&) noexcept;
  DualRollingWriter(const DualRollingWriter&) = delete;
  DualRollingWriter& operator=(const DualRollingWriter&) = delete;
  ~DualRollingWriter();

  // Writes whole log lines, moving to the next file first when the date
  // changed or the current file would grow beyond `max_file_size`.
  std::expected<void, LogIoError> write_all(std::string_view bytes);
  std::expected<void, LogIoError> open_new_file();
  std::expected<void, LogIoError> rotate(std::uint64_t incoming);
  // Deletes this writer's oldest files (prefix.YYYY-MM-DD.N.log) beyond `max_files`.
  void cleanup_old_files();

  const std::string& current_date() const { return current_date_; }
  std::uint32_t current_index() const { return current_index_; }
  std::uint64_t current_size() const { return current_size_; }
  bool has_file() const { return fd_ >= 0; }
  std::filesystem::path current_path() const;
  const DualRollingConfig& config() const { return config_; }

 private:
  friend struct DualRollingConfig;
  DualRollingWriter(DualRollingConfig config, LogClock clock, std::string date,
                    std::uint32_t index);
  std::string today() const;
  void close_file();

  DualRollingConfig config_;
  LogClock clock_;
  std::string current_date_;
  std::uint32_t current_index_ = 0;
  int fd_ = -1;
  std::uint64_t current_size_ = 0;
};

// True when `name` is exactly `prefix` "." YYYY-MM-DD "." N ".log" with N an
// unsigned 32-bit decimal number: the files one writer of that prefix makes.
bool is_own_log_file_name(std::string_view name, std::string_view prefix);

// spdlog sink writing formatted lines through a DualRollingWriter. Put it
// behind spdlog's asynchronous logger for a background writer thread.
class DualRollingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit DualRollingSink(DualRollingWriter writer) : writer_(std::move(writer)) {}
  // The failure of the last write, if it failed.
  std::optional<LogIoError> last_error();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  DualRollingWriter writer_;
  std::optional<LogIoError> last_error_;
};

// Lets through the records of one target (and its "::" children) at the
// given level or a more severe one.
struct TargetFilter {
  std::string target;
  spdlog::level::level_enum level = spdlog::level::off;

  bool enabled(std::string_view record_target, spdlog::level::level_enum record_level) const;
};

// Parses the directive target=level; error text "invalid tracing log directive: {}".
std::expected<TargetFilter, std::string> build_target_filter(std::string_view target,
                                                             std::string_view level);

// "target=level" or a bare "level" (target "common"); none when a side is empty.
std::optional<std::pair<std::string, std::string>> parse_single_log_directive(
    std::string_view text);

// The common log target: the first name stored, else "common".
std::string get_common_log_target();
// Stores the common target name once; later stores are ignored. Returns
// true when this call stored it.
bool set_common_log_target(std::string target);

// The logger of the common target, or null while no logging set-up has
// registered one: the SDK then writes nothing (never to spdlog's default
// logger, which would print to the user's console).
std::shared_ptr<spdlog::logger> common_logger();

}  // namespace orb_qel_sdk::log
