// Process logging set-up of the core: log files written by background threads, filtered per
// target. Only the first successful set-up in a process takes effect.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelnativeclient_core {

// Rolling of the per-target log files of init_tracing_logs.
struct RollingSettings {
  std::uint64_t max_file_size = 31457280;
  std::uint64_t max_files = 30;
  bool rotate_by_date = true;
};

// One daily rolling file "{directory}/{file_name_prefix}.YYYY-MM-DD" filtered by one directive
// ("target=level", or a bare level for the target "common"). An empty directory sets nothing up.
// The error text names the failed step followed by the underlying error.
std::expected<void, std::string> init_tracing_log(std::string_view directives,
                                                  std::string_view directory,
                                                  std::string_view file_name_prefix);

// One rolling sink per target, each with its own level: the common sink (name "common" and level
// "warn" when empty), the audit sink when both its name and level are given, then `extra_logs`.
std::expected<void, std::string> init_tracing_logs(
    std::string_view directory, std::string_view common_log, std::string_view common_level,
    std::string_view audit_log, std::string_view audit_level,
    std::vector<std::pair<std::string, std::string>> extra_logs = {},
    std::optional<RollingSettings> rolling_settings = std::nullopt);

// Target names of the core's ordinary and audit lines: "common" and "audit" until a set-up.
std::string_view get_common_log() noexcept;
std::string_view get_audit_log() noexcept;

// Logger of a target, or null when no set-up installed one (lines then go nowhere).
std::shared_ptr<spdlog::logger> target_logger(std::string_view target);
// The loggers of get_common_log() and get_audit_log(); null before a set-up. Lock-free.
spdlog::logger* common_logger() noexcept;
spdlog::logger* audit_logger() noexcept;

// Lines of the core's components to the common target ("[component] text"), formatted only when
// a set-up installed its logger and its level lets them through. The one-argument forms take a
// line already made.
template <class... A>
void log_error(fmt::format_string<A...> f, A&&... a) {
  if (auto* log = common_logger(); log && log->should_log(spdlog::level::err))
    log->error(f, std::forward<A>(a)...);
}
template <class... A>
void log_warn(fmt::format_string<A...> f, A&&... a) {
  if (auto* log = common_logger(); log && log->should_log(spdlog::level::warn))
    log->warn(f, std::forward<A>(a)...);
}
template <class... A>
void log_info(fmt::format_string<A...> f, A&&... a) {
  if (auto* log = common_logger(); log && log->should_log(spdlog::level::info))
    log->info(f, std::forward<A>(a)...);
}
template <class... A>
void log_debug(fmt::format_string<A...> f, A&&... a) {
  if (auto* log = common_logger(); log && log->should_log(spdlog::level::debug))
    log->debug(f, std::forward<A>(a)...);
}
inline void log_error(std::string_view line) { log_error("{}", line); }
inline void log_warn(std::string_view line) { log_warn("{}", line); }
inline void log_info(std::string_view line) { log_info("{}", line); }

}  // namespace qelnativeclient_core
