#include "orb_qel_sdk/retry.hpp"

#include <charconv>
#include <optional>
#include <string>

namespace orb_qel_sdk::internal {
namespace {

bool transient_failure_retryable(std::string_view operation) {
  if (constant::contains(constant::NO_IDEMPOTENT_OPERATIONS, operation)) return false;
  return !constant::contains(constant::STREAM_UPLOAD_OPERATIONS, operation);
}

// A signed 64-bit decimal: optional single sign, then digits only.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes a leading '-' but not '+': parse the signed text
  // without the plus so that INT64_MIN stays reachable.
  std::string_view text = negative ? s : digits;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::int64_t read_retry_after(const common::ResponseHeaderMap& header) {
  auto it = header.find("Retry-After");
  if (it == header.end()) it = header.find("retry-after");
  if (it == header.end()) return 0;
  return parse_i64(it->second).value_or(0);
}

}  // namespace

bool server_error_retryable(std::string_view operation) {
  return !constant::contains(constant::STREAM_UPLOAD_OPERATIONS, operation);
}

std::pair<std::int64_t, bool> check_need_retry(const QelError& error, std::int64_t attempt,
                                               std::int64_t max_retry_count, std::string_view operation) {
  if (attempt >= max_retry_count) return {0, false};
  if (const auto* ce = error.as_client_error()) {
    if (!ce->cause) return {0, false};
    const auto kind = ce->cause->kind();
    if (kind == GenericError::Kind::IoError || kind == GenericError::Kind::HttpRequestError)
      return {0, transient_failure_retryable(operation)};
    return {0, false};
  }
  const auto* se = error.as_server_error();
  if (se == nullptr) return {0, false};
  const std::int64_t status = se->status_code;
  if (status == 408) return {0, transient_failure_retryable(operation)};
  if (status == 429 || status == 503) return {read_retry_after(se->header), server_error_retryable(operation)};
  if (status >= 500) return {0, server_error_retryable(operation)};
  return {0, false};
}

bool exceed_high_latency_log_threshold(std::int64_t threshold, unsigned __int128 elapsed_ms,
                                       std::int64_t content_length, std::string_view operation) {
  if (threshold <= 0) return false;
  if (elapsed_ms <= 500) return false;
  if (content_length <= 0) return false;
  if (content_length / 1024 >= threshold) return false;
  if (operation == "GetObjectToFile") return true;
  return constant::contains(constant::ALL_UPLOAD_OPERATIONS, operation);
}

std::chrono::milliseconds retry_after_duration(std::int64_t retry_after_seconds) {
  if (retry_after_seconds <= 0) return std::chrono::milliseconds(0);
  constexpr std::int64_t longest_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max() / 4).count();
  return std::chrono::seconds(std::min(retry_after_seconds, longest_seconds));
}

}  // namespace orb_qel_sdk::internal
