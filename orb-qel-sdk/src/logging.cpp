#include "orb_qel_sdk/logging.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <vector>

#include "orb_qel_sdk/url_encoding.hpp"
#include "qel_platform/files.hpp"

namespace orb_qel_sdk::log {
namespace {

std::string format_utc_date(std::chrono::system_clock::time_point tp) {
  const std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_date_text(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

LogIoError os_error(int err) {
  return LogIoError{std::error_code(err, std::system_category()), {}};
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  const std::string lower = internal::ascii_lower(text);
  if (lower == "off") return spdlog::level::off;
  if (lower == "error") return spdlog::level::err;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "info") return spdlog::level::info;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "trace") return spdlog::level::trace;
  return std::nullopt;
}

// Set at most once; read on every request, so published through an atomic pointer that readers
// load without the lock.
struct CommonTarget {
  std::mutex mu;
  std::optional<std::string> value;                    // under `mu`
  std::atomic<const std::string*> published{nullptr};  // &*value once set
};

CommonTarget& common_target() {
  static CommonTarget cell;
  return cell;
}

}  // namespace

DualRollingConfig DualRollingConfig::create(std::filesystem::path directory,
                                            std::string file_name_prefix) {
  DualRollingConfig c;
  c.directory = std::move(directory);
  c.file_name_prefix = std::move(file_name_prefix);
  return c;
}

std::expected<DualRollingWriter, LogIoError> DualRollingConfig::build(LogClock clock) && {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  // A folder made here is the owner's alone; one that exists keeps its mode.
  if (auto made = qel_platform::make_private_folders(directory.string()); !made)
    return std::unexpected(os_error(made.error()));
  std::error_code ec;

  const std::string today = format_utc_date(clock());
  const std::string base = file_name_prefix + "." + today + ".";
  std::uint32_t start = 0;
  std::filesystem::directory_iterator it(directory, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < base.size() + 4 || !name.starts_with(base) || !name.ends_with(".log"))
      continue;
    auto mid = std::string_view(name).substr(base.size(), name.size() - base.size() - 4);
    if (auto n = parse_u32(mid)) start = std::max(start, *n);
  }

  DualRollingWriter w(std::move(*this), std::move(clock), today, start);
  if (auto r = w.open_new_file(); !r) return std::unexpected(r.error());
  w.cleanup_old_files();
  return w;
}

DualRollingWriter::DualRollingWriter(DualRollingConfig config, LogClock clock, std::string date,
                                     std::uint32_t index)
    : config_(std::move(config)),
      clock_(std::move(clock)),
      current_date_(std::move(date)),
      current_index_(index) {}

DualRollingWriter::DualRollingWriter(DualRollingWriter&& o) noexcept
    : config_(std::move(o.config_)),
      clock_(std::move(o.clock_)),
      current_date_(std::move(o.current_date_)),
      current_index_(o.current_index_),
      fd_(std::exchange(o.fd_, -1)),
      current_size_(o.current_size_) {}

DualRollingWriter& DualRollingWriter::operator=(DualRollingWriter&& o) noexcept {
  if (this != &o) {
    close_file();
    config_ = std::move(o.config_);
    clock_ = std::move(o.clock_);
    current_date_ = std::move(o.current_date_);
    current_index_ = o.current_index_;
    fd_ = std::exchange(o.fd_, -1);
    current_size_ = o.current_size_;
  }
  return *this;
}

DualRollingWriter::~DualRollingWriter() { close_file(); }

void DualRollingWriter::close_file() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::string DualRollingWriter::today() const { return format_utc_date(clock_()); }

std::filesystem::path DualRollingWriter::current_path() const {
  return config_.directory /
         fmt::format("{}.{}.{}.log", config_.file_name_prefix, current_date_, current_index_);
}

std::expected<void, LogIoError> DualRollingWriter::open_new_file() {
  const std::string path = current_path().string();
  // A new file gets mode 0600; a file name that is a symbolic link is refused.
  auto opened = qel_platform::open_private_file(path, O_WRONLY | O_APPEND,
                                                qel_platform::FileCreation::IfMissing);
  if (!opened) return std::unexpected(os_error(opened.error()));
  const int fd = *opened;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  close_file();
  fd_ = fd;
  current_size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

std::expected<void, LogIoError> DualRollingWriter::rotate(std::uint64_t incoming) {
  const std::string now = today();
  if (config_.rotate_by_date && now != current_date_) {
    current_date_ = now;
    current_index_ = 0;
  } else {
    // Saturating sum: a huge write must not wrap around and look small.
    const std::uint64_t total =
        incoming > UINT64_MAX - current_size_ ? UINT64_MAX : current_size_ + incoming;
    if (total <= config_.max_file_size) return {};
    ++current_index_;
  }
  close_file();
  if (auto r = open_new_file(); !r) return r;
  cleanup_old_files();
  return {};
}

std::expected<void, LogIoError> DualRollingWriter::write_all(std::string_view bytes) {
  if (auto r = rotate(bytes.size()); !r) return r;
  if (fd_ < 0) return std::unexpected(LogIoError{{}, "log file not open"});
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0)
      return std::unexpected(
          LogIoError{std::make_error_code(std::errc::io_error), "failed to write whole buffer"});
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  current_size_ += bytes.size();
  return {};
}

bool is_own_log_file_name(std::string_view name, std::string_view prefix) {
  // prefix "." + 10-character date + "." + index + ".log"
  if (name.size() < prefix.size() + 1 + 10 + 1 + 1 + 4) return false;
  if (!name.starts_with(prefix) || !name.ends_with(".log")) return false;
  std::string_view rest = name.substr(prefix.size());
  if (rest[0] != '.') return false;
  rest.remove_prefix(1);
  if (!is_date_text(rest.substr(0, 10)) || rest[10] != '.') return false;
  rest.remove_prefix(11);
  rest.remove_suffix(4);
  return parse_u32(rest).has_value();
}

void DualRollingWriter::cleanup_old_files() {
  if (config_.max_files == 0) return;
  struct Entry {
    std::filesystem::path path;
    std::int64_t sec;
    std::int64_t nsec;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(config_.directory, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_own_log_file_name(name, config_.file_name_prefix)) continue;
    struct stat st{};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    entries.push_back({it->path(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec});
  }
  if (entries.size() <= config_.max_files) return;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.sec != b.sec ? a.sec < b.sec : a.nsec < b.nsec;
  });
  std::size_t remaining = entries.size();
  const std::filesystem::path current = current_path();
  for (const auto& e : entries) {
    if (remaining <= config_.max_files) break;
    // Never delete the file being written, whatever its time stamp says.
    if (fd_ >= 0 && e.path == current) continue;
    std::filesystem::remove(e.path, ec);
    --remaining;
  }
}

std::optional<LogIoError> DualRollingSink::last_error() {
  std::lock_guard lock(mutex_);
  return last_error_;
}

void DualRollingSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  auto r = writer_.write_all(std::string_view(formatted.data(), formatted.size()));
  if (!r)
    last_error_ = r.error();
  else
    last_error_.reset();
}

bool TargetFilter::enabled(std::string_view record_target,
                           spdlog::level::level_enum record_level) const {
  if (level == spdlog::level::off || record_level == spdlog::level::off) return false;
  if (record_level < level) return false;
  if (record_target == target) return true;
  return record_target.size() > target.size() + 1 && record_target.starts_with(target) &&
         record_target.substr(target.size(), 2) == "::";
}

std::expected<TargetFilter, std::string> build_target_filter(std::string_view target,
                                                             std::string_view level) {
  const std::string directive = fmt::format("{}={}", target, level);
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid tracing log directive: {}", why));
  };
  if (target.empty()) return fail(fmt::format("missing target in `{}`", directive));
  for (char c : target) {
    if (c == '=' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == ' ')
      return fail(fmt::format("invalid target in `{}`", directive));
  }
  auto lv = parse_level(level);
  if (!lv) return fail(fmt::format("invalid level `{}` in `{}`", level, directive));
  return TargetFilter{std::string(target), *lv};
}

std::optional<std::pair<std::string, std::string>> parse_single_log_directive(
    std::string_view text) {
  if (auto eq = text.find('='); eq != std::string_view::npos) {
    auto target = trim(text.substr(0, eq));
    auto level = trim(text.substr(eq + 1));
    if (target.empty() || level.empty()) return std::nullopt;
    return std::pair{std::string(target), std::string(level)};
  }
  auto level = trim(text);
  if (level.empty()) return std::nullopt;
  return std::pair{std::string("common"), std::string(level)};
}

// The common target's name where it is kept: the one set, else "common" (read on every request's
// outcome, so never copied).
static const std::string& common_target_name() {
  static const std::string kDefault("common");
  const std::string* target = common_target().published.load(std::memory_order_acquire);
  return target ? *target : kDefault;
}

std::string get_common_log_target() { return common_target_name(); }

std::shared_ptr<spdlog::logger> common_logger() { return spdlog::get(common_target_name()); }

bool set_common_log_target(std::string target) {
  auto& c = common_target();
  std::lock_guard lock(c.mu);
  if (c.value) return false;
  c.value = std::move(target);
  c.published.store(&*c.value, std::memory_order_release);
  return true;
}

}  // namespace orb_qel_sdk::log
