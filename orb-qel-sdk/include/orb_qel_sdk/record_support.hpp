// Shared plumbing of the operation records: the descriptor view that lets
// the request checks read a record's operation, bucket and key, the body a
// translated request carries, and the small single-take body slot of the
// streaming inputs.
//
// Records are plain structures (aggregates) whose fields carry the names of
// the protocol (`bucket`, `key`, ...). Each record offers `operation()` and
// `trans(config)`; `internal::describe(input)` gives the `InputDescriptor`
// view the bucket and key checks take.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orb_qel_sdk/body_reader.hpp"
#include "orb_qel_sdk/config.hpp"
#include "orb_qel_sdk/error.hpp"
#include "orb_qel_sdk/inputs.hpp"
#include "orb_qel_sdk/request.hpp"

namespace orb_qel_sdk::internal {

// The body kind of every request a record translates into: a chunk source
// (a sized reader over in-memory chunks or a JSON document, or the caller's
// stream).
using RequestBody = std::shared_ptr<reader::BodySource>;
using Request = http::HttpRequest<RequestBody>;

// The empty request of an operation with its method (see new_request<B>).
inline Request new_request(std::string_view operation, http::HttpMethod method,
                           std::string_view bucket, std::string_view key = {}) {
  Request r = new_request<RequestBody>(operation, bucket, key);
  r.method = method;
  return r;
}

// A shared cell holding at most one value that can be taken once.
template <class T>
class TakeOnceCell {
 public:
  TakeOnceCell() = default;
  explicit TakeOnceCell(T value) : value_(std::move(value)) {}

  // The value, leaving the cell empty; none when already taken or never set.
  std::optional<T> take() {
    std::lock_guard lock(mu_);
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }
  bool has_value() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

template <class In>
concept HasBasicInput = requires(const In& in) { in.basic_input; };

template <class In>
concept HasBucketField = requires(const In& in) {
  { in.bucket } -> std::convertible_to<std::string_view>;
};

template <class In>
concept HasKeyField = requires(const In& in) {
  { in.key } -> std::convertible_to<std::string_view>;
};

// The `InputDescriptor` view of a record: its operation name, its bucket
// (records without one answer "unsupported") and its key (records without
// one keep the descriptor's default failure). The record must outlive it.
template <class In>
class DescriptorOf final : public InputDescriptor {
 public:
  explicit DescriptorOf(const In& in) : in_(in) {}

  std::string_view operation() const override { return in_.operation(); }

  Result<std::string_view> bucket() const override {
    if constexpr (HasBasicInput<In>) {
      return std::string_view(in_.basic_input.bucket);
    } else if constexpr (HasBucketField<In>) {
      return std::string_view(in_.bucket);
    } else {
      return std::unexpected(error::QelError::client_error("unsupported"));
    }
  }

  Result<std::string_view> key() const override {
    if constexpr (HasBasicInput<In>) {
      return std::string_view(in_.basic_input.key);
    } else if constexpr (HasKeyField<In>) {
      return std::string_view(in_.key);
    } else {
      return InputDescriptor::key();
    }
  }

 private:
  const In& in_;
};

template <class In>
DescriptorOf<In> describe(const In& in) {
  return DescriptorOf<In>(in);
}

// The progress listeners and rate limiter an input shares into its request.
struct TransferExtras {
  std::shared_ptr<common::RateLimiter> rate_limiter;
  std::shared_ptr<common::DataTransferSender> data_transfer_listener;
  std::shared_ptr<common::AsyncDataTransferSender> async_data_transfer_listener;
  std::uint64_t pre_data_crc64 = 0;  // 0: none
};

// The request context of an input: the rate limiter, the blocking listener
// or else the asynchronous one, and a preceding CRC-64 other than 0. None
// when the input carries none of them.
std::optional<http::RequestContext> make_request_context(const TransferExtras& extras);

// A small in-memory body (a JSON document) as the request body, with
// "Content-Length" and, when asked, "Content-MD5" (base64 of its MD5).
void attach_json_body(Request& request, std::string body, bool with_content_md5);

// A sized reader over a copy of `content` that shares its chunks' bytes.
RequestBody multi_bytes_body(const reader::MultiBytes& content);

// Base64 (standard, padded) of the MD5 digest of `data`.
std::string content_md5(std::string_view data);

// Refuses the first header whose value holds CR, LF or NUL, so a caller's
// text can never add or split a header line.
Result<void> check_header_texts(const http::HeaderMap& header);

}  // namespace orb_qel_sdk::internal
