// Fixed sets of operation names used by the retry decision and the request pipeline.
#pragma once

#include <string_view>
#include <unordered_set>

namespace morv_qel_sdk::constant {

using NameSet = std::unordered_set<std::string_view>;

// Operations whose body is a one-shot stream: never retried.
const NameSet& STREAM_UPLOAD_OPERATIONS();
// Operations that are not idempotent: not retried on 408 or transport failures.
const NameSet& NO_IDEMPOTENT_OPERATIONS();
// Every upload operation: bodies wrapped for CRC-64 and pacing.
const NameSet& ALL_UPLOAD_OPERATIONS();

}  // namespace morv_qel_sdk::constant
