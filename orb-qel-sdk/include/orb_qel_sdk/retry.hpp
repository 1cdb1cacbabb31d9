// Whether a failed attempt is tried again, how long the service asked us to
// wait, and whether a finished request counts as high-latency.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "orb_qel_sdk/error.hpp"

namespace orb_qel_sdk::constant {

// Streaming uploads: never retried.
inline constexpr std::array<std::string_view, 4> STREAM_UPLOAD_OPERATIONS{
    "AppendObject", "PutObject", "UploadPart", "ModifyObject"};

// Not retried after a time-out or an I/O / HTTP-request failure.
inline constexpr std::array<std::string_view, 10> NO_IDEMPOTENT_OPERATIONS{
    "AppendObject",         "ModifyObject",          "CreateBucket",
    "DeleteBucket",         "CreateMultipartUpload", "CompleteMultipartUpload",
    "AbortMultipartUpload", "RenameObject",          "PutFetchTask",
    "RestoreObject"};

// Every operation that uploads object data.
inline constexpr std::array<std::string_view, 12> ALL_UPLOAD_OPERATIONS{
    "AppendObject", "AppendObjectFromBuffer", "AppendObjectFromFile",
    "PutObject",    "PutObjectFromFile",      "PutObjectFromBuffer",
    "UploadPart",   "UploadPartFromFile",     "UploadPartFromBuffer",
    "ModifyObject", "ModifyObjectFromBuffer", "ModifyObjectFromFile"};

// Exact, case-sensitive membership of a whole operation name.
template <std::size_t N>
constexpr bool contains(const std::array<std::string_view, N>& set, std::string_view operation) {
  return std::find(set.begin(), set.end(), operation) != set.end();
}

}  // namespace orb_qel_sdk::constant

namespace orb_qel_sdk::internal {

// (retry-after seconds, retry) for the error of a failed attempt. `attempt`
// is the number of retries already made.
std::pair<std::int64_t, bool> check_need_retry(const QelError& error, std::int64_t attempt,
                                               std::int64_t max_retry_count,
                                               std::string_view operation);

// False for streaming uploads.
bool server_error_retryable(std::string_view operation);

bool exceed_high_latency_log_threshold(std::int64_t threshold, unsigned __int128 elapsed_ms,
                                       std::int64_t content_length, std::string_view operation);

// The wait a retry-after value asks for: negative values ask for none, and
// huge values are capped so that now + wait still fits a nanosecond clock.
std::chrono::milliseconds retry_after_duration(std::int64_t retry_after_seconds);

}  // namespace orb_qel_sdk::internal
