#include "orb_qel_sdk/retry.hpp"

#include <optional>
#include <string>

#include "orb_qel_sdk/response_helpers.hpp"

namespace orb_qel_sdk::internal {
namespace {

bool transient_failure_retryable(std::string_view operation) {
  if (constant::contains(constant::NO_IDEMPOTENT_OPERATIONS, operation)) return false;
  return !constant::contains(constant::STREAM_UPLOAD_OPERATIONS, operation);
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
                                               std::int64_t max_retry_count,
                                               std::string_view operation) {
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
  if (status == 429 || status == 503)
    return {read_retry_after(se->header), server_error_retryable(operation)};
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
