// The internal SDK client of one bucket: the request pipeline (input check, attempts with signing,
// body wrapping, sending, answer checking, logging, retries with back-off), credential refresh,
// and the object and multipart operations.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <qel_platform/http.hpp>
#include <qel_platform/shared_cell.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "morv_qel_sdk/config.hpp"
#include "morv_qel_sdk/constant.hpp"
#include "morv_qel_sdk/credential.hpp"
#include "morv_qel_sdk/error.hpp"
#include "morv_qel_sdk/http.hpp"
#include "morv_qel_sdk/internal.hpp"
#include "morv_qel_sdk/log.hpp"
#include "morv_qel_sdk/multipart.hpp"
#include "morv_qel_sdk/object.hpp"
#include "morv_qel_sdk/reader.hpp"
#include "morv_qel_sdk/signer.hpp"
#include "morv_qel_sdk/transport.hpp"

namespace morv_qel_sdk::qel {

// The host's runtime as the client sees it: only its timer is used, for the back-off.
class AsyncRuntime {
 public:
  virtual ~AsyncRuntime() = default;
  virtual asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

// The back-off before retry `retry_count`: 100 ms x 2^n capped at 10 s, at least the Retry-After
// seconds. A Retry-After beyond one hour counts as one hour; a negative one adds nothing.
std::chrono::milliseconds retry_wait(std::uint32_t retry_count, std::int64_t retry_after_seconds);

// The copy-source header value of a copy within `bucket`.
std::string copy_source_value(std::string_view bucket, std::string_view key,
                              std::string_view version_id);

class QelClientImpl;

struct QelClientBuilder {
  std::string bucket_name;
  config::ConfigHolder config;
  credential::Credentials credentials = credential::AnonymousCredentials{};
  std::shared_ptr<AsyncRuntime> runtime;

  QelClientBuilder& bucket(std::string b) {
    bucket_name = std::move(b);
    return *this;
  }
  QelClientBuilder& set_https(bool https) {
    config.scheme = https ? "https" : "http";
    return *this;
  }
  // The client with its transport (a fixed endpoint, or `addresses` when given).
  std::shared_ptr<QelClientImpl> build(
      std::shared_ptr<qel_platform::HttpClient> http,
      std::shared_ptr<transport::AddressSource> addresses = nullptr) const;
};

class QelClientImpl {
 public:
  QelClientImpl(std::string bucket, std::shared_ptr<transport::QelTransport> transport,
                std::shared_ptr<const config::ConfigHolder> config,
                std::shared_ptr<AsyncRuntime> runtime, credential::Credentials credentials);

  const std::string& bucket() const { return bucket_; }
  const std::shared_ptr<const config::ConfigHolder>& config() const { return config_; }
  std::shared_ptr<const signer::SignerImpl> signer() const { return signer_.load(); }
  std::shared_ptr<const credential::Credentials> credentials() const { return credentials_.load(); }

  // Replaces credentials and signer; attempts already running keep the signer they loaded.
  bool refresh_credentials(std::string access_key, std::string secret_key,
                           std::string security_token);

  // Objects.
  asio::awaitable<Result<object::PutObjectOutput>> put_object(const object::PutObjectInput& in);
  asio::awaitable<Result<object::PutObjectOutput>> put_object_from_buffer(
      const object::PutObjectFromBufferInput& in);
  asio::awaitable<Result<object::PutObjectOutput>> put_object_from_file(
      const object::PutObjectFromFileInput& in);
  asio::awaitable<Result<object::GetObjectOutput>> get_object(const object::GetObjectInput& in);
  asio::awaitable<Result<object::GetFileStatusOutput>> get_file_status(
      const object::GetFileStatusInput& in);
  asio::awaitable<Result<object::DeleteObjectOutput>> delete_object(
      const object::DeleteObjectInput& in);
  asio::awaitable<Result<object::HeadObjectOutput>> head_object(const object::HeadObjectInput& in);
  asio::awaitable<Result<object::ListObjectsType2Output>> list_objects_type2(
      const object::ListObjectsType2Input& in);
  asio::awaitable<Result<object::CopyObjectOutput>> copy_object(const object::CopyObjectInput& in);
  asio::awaitable<Result<object::ListObjectVersionsOutput>> list_object_versions(
      const object::ListObjectVersionsInput& in);
  asio::awaitable<Result<object::SetObjectMetaOutput>> set_object_meta(
      const object::SetObjectMetaInput& in);
  asio::awaitable<Result<object::AppendObjectOutput>> append_object_from_buffer(
      const object::AppendObjectFromBufferInput& in);
  asio::awaitable<Result<object::AppendObjectOutput>> append_object_from_file(
      const object::AppendObjectFromFileInput& in);

  // Multipart.
  asio::awaitable<Result<multipart::CreateMultipartUploadOutput>> create_multipart_upload(
      const multipart::CreateMultipartUploadInput& in);
  asio::awaitable<Result<multipart::UploadPartOutput>> upload_part_from_buffer(
      const multipart::UploadPartFromBufferInput& in);
  asio::awaitable<Result<multipart::UploadPartOutput>> upload_part_from_file(
      const multipart::UploadPartFromFileInput& in);
  asio::awaitable<Result<multipart::UploadPartCopyOutput>> upload_part_copy(
      const multipart::UploadPartCopyInput& in);
  asio::awaitable<Result<multipart::CompleteMultipartUploadOutput>> complete_multipart_upload(
      const multipart::CompleteMultipartUploadInput& in);
  asio::awaitable<Result<multipart::AbortMultipartUploadOutput>> abort_multipart_upload(
      const multipart::AbortMultipartUploadInput& in);
  asio::awaitable<Result<multipart::ListMultipartUploadsOutput>> list_multipart_uploads(
      const multipart::ListMultipartUploadsInput& in);

  // One attempt's send half: signs the request (copy source included), builds its headers,
  // wraps an upload body and sends it. Answers the response of any status. A caller's stream
  // body (the stream part upload) is sent through the `BoxStream` instance.
  template <class B>
  asio::awaitable<Result<http::Response>> do_request_by_client(
      http::HttpRequest<B>& request, std::shared_ptr<const signer::SignerImpl> signer,
      std::optional<B> body);

  // The pipeline: the input check once, then attempts until one succeeds or the retry decision
  // says stop.
  template <class Out, class In>
  asio::awaitable<Result<Out>> do_request(const In& input);

  asio::awaitable<void> sleep_for_retry(std::uint32_t retry_count,
                                        std::int64_t retry_after_seconds);

 private:
  struct Headers {
    qel_platform::HttpHeaders list;
    std::int64_t declared = -1;
  };
  // The header list sent: request headers, then metadata, then "x-qel-remote-kaf"; a header that
  // cannot be sent fails the attempt (named, value never shown).
  Result<Headers> build_headers(const common::TextMap& header,
                                const std::optional<common::TextMap>& meta) const;
  void log_outcome(std::string_view operation, std::chrono::steady_clock::time_point start,
                   const QelError* error, const RequestInfo* info) const;

  std::string bucket_;
  std::shared_ptr<transport::QelTransport> transport_;
  std::shared_ptr<const config::ConfigHolder> config_;
  std::shared_ptr<AsyncRuntime> runtime_;
  qel_platform::AtomicSharedPtr<const credential::Credentials> credentials_;
  qel_platform::AtomicSharedPtr<const signer::SignerImpl> signer_;
};

// ------------------------------------------------------------------ templates --

namespace detail {
template <class In>
concept AsyncInput = requires(const In& in, const config::ConfigHolder& c) { in.trans(c); };

template <class T>
struct AwaitValue;
template <class T>
struct AwaitValue<asio::awaitable<T>> {
  using type = T;
};

template <class In>
struct RequestOf {
  using type =
      typename std::remove_cvref_t<decltype(std::declval<const In&>().trans())>::value_type;
};
template <AsyncInput In>
struct RequestOf<In> {
  using type = typename AwaitValue<std::remove_cvref_t<decltype(std::declval<const In&>().trans(
      std::declval<const config::ConfigHolder&>()))>>::type::value_type;
};

template <class B>
std::shared_ptr<reader::BodyStream> as_stream(B body) {
  if constexpr (std::is_same_v<B, reader::BoxStream>) {
    return body;
  } else {
    return std::make_shared<B>(std::move(body));
  }
}
}  // namespace detail

template <class B>
asio::awaitable<Result<http::Response>> QelClientImpl::do_request_by_client(
    http::HttpRequest<B>& request, std::shared_ptr<const signer::SignerImpl> signer,
    std::optional<B> body) {
  const auto& cfg = *config_;
  if (request.copy_source_key) {
    std::string value = copy_source_value(request.bucket, *request.copy_source_key,
                                          request.copy_source_version_id.value_or(""));
    if (auto s = signer->sign_copy(request, cfg, value); !s)
      co_return std::unexpected(std::move(s.error()));
    request.header.insert("x-qel-copy-source", std::move(value));
  }
  if (auto s = signer->sign_header(request, cfg); !s)
    co_return std::unexpected(std::move(s.error()));
  auto headers = build_headers(request.header, request.meta);
  if (!headers) co_return std::unexpected(std::move(headers.error()));

  const bool upload = constant::ALL_UPLOAD_OPERATIONS().contains(request.operation);
  const bool crc_on = cfg.enable_crc && upload;
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  if (body && upload && headers->declared >= 0) {
    if (!request.request_context) request.request_context.emplace();
    request.request_context->limit_to_length = true;
  }
  std::shared_ptr<reader::BodyStream> sent;
  if (body) {
    const auto& ctx = request.request_context;
    if (crc_on) {
      auto r =
          std::make_shared<reader::MultifunctionalReader<B>>(reader::MultifunctionalReader<B>::make(
              std::move(*body), cell, headers->declared, request));
      if (ctx) {
        r->set_init_crc64(ctx->init_crc64);
        if (ctx->rate_limiter) r->set_rate_limiter(ctx->rate_limiter);
      }
      sent = std::move(r);
    } else if (upload && ctx) {
      auto r =
          std::make_shared<reader::MultifunctionalReader<B>>(reader::MultifunctionalReader<B>::make(
              std::move(*body), nullptr, headers->declared, request));
      if (ctx->rate_limiter) r->set_rate_limiter(ctx->rate_limiter);
      sent = std::move(r);
    } else {
      sent = detail::as_stream(std::move(*body));
    }
  }
  std::optional<std::uint64_t> length;
  if (headers->declared >= 0) length = static_cast<std::uint64_t>(headers->declared);
  auto response = co_await transport_->execute(
      request.method, std::move(headers->list), std::move(sent), length, request.bucket,
      request.key, request.query, constant::NO_IDEMPOTENT_OPERATIONS().contains(request.operation),
      request.body_lender);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (crc_on) {
    if (!request.request_context) request.request_context.emplace();
    request.request_context->body_crc64 = cell->load();
  }
  co_return std::move(*response);
}

template <class Out, class In>
asio::awaitable<Result<Out>> QelClientImpl::do_request(const In& input) {
  using Req = typename detail::RequestOf<In>::type;
  auto checked = internal::check_bucket_and_key(input, bucket_);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const std::string_view operation = *checked;
  const std::int64_t limit = config_->max_retry_count;
  std::uint32_t retry_count = 0;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    auto signer = signer_.load();
    Result<Out> outcome = std::unexpected(QelError::client_error(""));
    Result<Req> request = std::unexpected(QelError::client_error(""));
    if constexpr (detail::AsyncInput<In>) {
      request = co_await input.trans(*config_);
    } else {
      request = input.trans();
    }
    if (!request) {
      outcome = std::unexpected(std::move(request.error()));
    } else {
      request->bucket = bucket_;
      request->retry_count = retry_count;
      auto body = std::move(request->body);
      request->body.reset();
      auto response = co_await do_request_by_client(*request, signer, std::move(body));
      if (!response) {
        outcome = std::unexpected(std::move(response.error()));
      } else {
        outcome = co_await internal::check_and_parse<Out>(std::move(*request), std::move(*response),
                                                          signer->dialect());
      }
    }
    if (outcome) {
      log_outcome(operation, start, nullptr, &outcome->request_info);
      co_return outcome;
    }
    log_outcome(operation, start, &outcome.error(), nullptr);
    auto decision = internal::check_need_retry(outcome.error(), retry_count, limit, operation);
    if (!decision.retry) co_return outcome;
    co_await sleep_for_retry(retry_count, decision.wait_seconds);
    ++retry_count;
  }
}

}  // namespace morv_qel_sdk::qel
