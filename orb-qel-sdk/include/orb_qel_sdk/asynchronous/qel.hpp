// The asynchronous object-storage client: construction, the request
// pipeline (retry loop with back-off around single attempts), credentials,
// pre-signed URLs, shutdown, and the pre-check of appends to hierarchical
// buckets.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qel_platform/http.hpp>
#include <qel_platform/shared_cell.hpp>
#include <qel_platform/sync.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orb_qel_sdk/asynchronous/common.hpp"
#include "orb_qel_sdk/asynchronous/dns.hpp"
#include "orb_qel_sdk/asynchronous/file.hpp"
#include "orb_qel_sdk/asynchronous/internal.hpp"
#include "orb_qel_sdk/bucket_records.hpp"
#include "orb_qel_sdk/config.hpp"
#include "orb_qel_sdk/object_records.hpp"
#include "orb_qel_sdk/presign.hpp"
#include "orb_qel_sdk/record_support.hpp"

namespace orb_qel_sdk::asynchronous::qel {

using common::AsyncRuntime;
using common::Credentials;
using common::CredentialsProvider;
using common::TaskHandle;
using internal::HttpResponse;
using orb_qel_sdk::internal::Request;
using orb_qel_sdk::internal::RequestBody;
using orb_qel_sdk::internal::Result;

// Back-off of retry n: min(100 ms x 2^n, 10 s), at least the Retry-After
// seconds when those are positive.
std::chrono::milliseconds retry_delay(std::uint32_t retry_count, std::int64_t retry_after_seconds);

// What one attempt shares with the retry loop and the signer; reset for
// every attempt.
struct AttemptInfo {
  std::optional<std::string> request_url;
  const orb_qel_sdk::common::GenericInput* generic_input = nullptr;
  std::int64_t body_length = -1;  // the declared length once sent
  std::optional<DateTime> request_date;
  bool is_control_operation = false;
};

// What an attempt's send keeps for when its response is in.
struct SendState {
  std::int64_t body_length = -1;                         // declared by the request's Content-Length
  bool with_crc = false;                                 // an upload whose CRC-64 is checked
  std::shared_ptr<std::atomic<std::uint64_t>> crc_cell;  // folded as the body goes out
  std::optional<std::uint64_t> known_crc;                // of a body the caller summed
};

struct CredentialsCache {
  qel_platform::RwLock lock;
  std::optional<Credentials> value;  // under `lock`
};

// Bucket types learnt by the bucket-type lookup, each with its expiry.
struct BucketTypeCache {
  qel_platform::RwLock lock;
  std::unordered_map<std::string, bucket::GetBucketTypeOutput> entries;  // under `lock`
};

class QelClientImpl;

class QelClientBuilder {
 public:
  config::ConfigHolder config = config::ConfigHolder::default_config();
  std::string ak;
  std::string sk;
  std::string security_token;
  std::string region;
  std::string endpoint;
  std::string control_endpoint;
  std::shared_ptr<CredentialsProvider> credentials_provider;
  std::shared_ptr<AsyncRuntime> runtime;
  // Lookup of the caching resolver; the system resolver when empty.
  dns::LookupFn dns_lookup;

  // Validates the settings and builds the client with its HTTP client,
  // caching resolver and background tasks.
  Result<std::shared_ptr<QelClientImpl>> build();
};

class QelClientImpl {
 public:
  QelClientImpl() = default;
  QelClientImpl(const QelClientImpl&) = delete;
  QelClientImpl& operator=(const QelClientImpl&) = delete;
  // Ends the background tasks (they are not awaited).
  ~QelClientImpl();

  std::shared_ptr<const config::ConfigHolder> config_snapshot() const { return config.load(); }

  // Swaps in new keys for every later request; false (nothing changed) for
  // a client built with a credentials provider.
  bool refresh_credentials(std::string access_key, std::string secret_key,
                           std::string security_token);

  // The cached credentials, else the provider's ("load credentials error").
  asio::awaitable<Result<Credentials>> load_credentials() const;
  // The same when they are at hand without waiting (cached, or fixed).
  std::optional<Credentials> ready_credentials() const;

  // Signs a URL locally with the current credentials.
  asio::awaitable<Result<auth::PreSignedURLOutput>> pre_signed_url(
      const auth::PreSignedURLInput& input) const;

  // Stops the background tasks and waits for them; requests keep working.
  asio::awaitable<void> shutdown();

  // One attempt: credentials, signing, headers, body, send. Gives the
  // response with its status unexamined.
  asio::awaitable<Result<HttpResponse>> do_request_by_client(RequestBody body, Request& request,
                                                             AttemptInfo& info) const;
  // The parts of an attempt around the send, which do not wait: the signed
  // request as the HTTP engine takes it, and the outcome of the send.
  Result<qel_platform::HttpRequest> prepare_send(const config::ConfigHolder& cfg, RequestBody body,
                                                 Request& request, AttemptInfo& info,
                                                 const Credentials& creds, SendState& state) const;
  Result<HttpResponse> finish_send(
      std::expected<qel_platform::HttpResponse, qel_platform::HttpError> sent, Request& request,
      AttemptInfo& info, const SendState& state) const;

  // How an append to a hierarchical bucket starts: (etag, not_found).
  // (empty, false): modify at the offset without a condition; (empty, true):
  // the object is absent, put it; (etag, false): the object exists and is
  // empty, modify it on that etag.
  asio::awaitable<Result<std::pair<std::string, bool>>> check_object_status(
      std::string_view bucket, std::string_view key, std::int64_t offset,
      std::int64_t content_length, const orb_qel_sdk::common::GenericInput& generic_input) const;

  // The put that creates an absent object from an append's common fields.
  static object::PutObjectBasicInput trans_append_object_input(
      const object::AppendObjectBasicInput& append);

  std::shared_ptr<qel_platform::HttpClient> http_client;
  std::shared_ptr<AsyncRuntime> runtime;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  qel_platform::CancellationToken shutdown_signal;
  std::shared_ptr<CredentialsCache> credentials_cache = std::make_shared<CredentialsCache>();
  qel_platform::AtomicSharedPtr<const config::ConfigHolder> config;
  qel_platform::AtomicSharedPtr<CredentialsProvider> credentials_provider;
  // The fixed credentials of a client built without a provider (those of its provider, kept
  // apart so that a request reads them without going through the provider).
  qel_platform::AtomicSharedPtr<const config::CommonCredentials> static_keys;
  std::shared_ptr<BucketTypeCache> bucket_type_cache = std::make_shared<BucketTypeCache>();
  qel_platform::Mutex background_tasks_lock;
  std::optional<std::vector<std::optional<TaskHandle>>> background_tasks;  // under the lock
  bool static_credentials = true;
  std::shared_ptr<dns::InternalDnsResolver> dns_resolver;  // with a positive dns_cache_time
};

// ------------------------------------------------------------ the pipeline

namespace detail {

// What a successful attempt's log line names.
struct SuccessFacts {
  std::int64_t status = 0;
  std::string_view request_id;
};

template <class Out>
SuccessFacts success_facts(const Out& out) {
  if constexpr (requires { out.request_info; }) {
    return {out.request_info.status_code, out.request_info.request_id};
  } else if constexpr (requires { out.head_output.request_info; }) {
    return {out.head_output.request_info.status_code, out.head_output.request_info.request_id};
  } else {
    return {};
  }
}

// An operation's facts for all its attempts.
struct PipelineStart {
  std::shared_ptr<const config::ConfigHolder> snapshot;
  orb_qel_sdk::internal::CheckedNames names;
  std::string operation;
};

// Checks bucket and key once and takes the configuration the attempts use.
Result<PipelineStart> begin_pipeline(const QelClientImpl& client,
                                     const orb_qel_sdk::internal::InputDescriptor& descriptor);

// Logs an attempt's outcome and says whether to try again: the back-off
// before the next attempt, or none (then a failure carries the request URL).
std::optional<std::chrono::milliseconds> end_attempt(const PipelineStart& pipeline,
                                                     std::chrono::steady_clock::time_point start,
                                                     const AttemptInfo& info,
                                                     const SuccessFacts* facts,
                                                     error::QelError* failure,
                                                     std::int64_t retry_count);

// end_attempt for a record read: logs the success.
template <class Out>
void end_successful_attempt(const PipelineStart& pipeline,
                            std::chrono::steady_clock::time_point start, const AttemptInfo& info,
                            const Out& out, std::int64_t retry_count) {
  const SuccessFacts facts = success_facts(out);
  (void)end_attempt(pipeline, start, info, &facts, nullptr, retry_count);
}

template <class In>
const orb_qel_sdk::common::GenericInput* generic_input_of(const In& in) {
  if constexpr (requires { in.basic_input.generic_input; }) {
    return &in.basic_input.generic_input;
  } else if constexpr (requires { in.generic_input; }) {
    return &in.generic_input;
  } else {
    return nullptr;
  }
}

}  // namespace detail

// Runs an operation: checks bucket and key once, then attempts (translate
// anew, send, check the response, parse) until one succeeds or the retry
// rule says stop. `parse` reads the record from a successful response, at
// once or asynchronously:
//   Result<Out> or asio::awaitable<Result<Out>>(Request, HttpResponse, RequestInfo, UserMeta)
// The retry loop and an attempt's waits are this one coroutine; what does not
// wait is done by plain functions, so that a request costs few frames.
template <class Out, class In, class Parse>
asio::awaitable<Result<Out>> do_request_common(const QelClientImpl& client, const In& input,
                                               Parse parse) {
  using ParseResult = std::invoke_result_t<Parse&, Request, HttpResponse,
                                           orb_qel_sdk::common::RequestInfo, internal::UserMeta>;
  const auto descriptor = orb_qel_sdk::internal::describe(input);
  auto pipeline = detail::begin_pipeline(client, descriptor);
  if (!pipeline) co_return std::unexpected(std::move(pipeline.error()));
  const orb_qel_sdk::common::GenericInput* generic_input = detail::generic_input_of(input);
  for (std::int64_t retry_count = 0;; ++retry_count) {
    const auto start = std::chrono::steady_clock::now();
    AttemptInfo info;
    // A record read returns at once; a failure is kept here for the retry rule. Each is made
    // where it is known: no placeholder error is built and dropped on every attempt.
    std::optional<error::QelError> failure;
    std::optional<Result<Request>> request;
    if constexpr (requires { file::async_trans(input, *pipeline->snapshot); }) {
      request.emplace(co_await file::async_trans(input, *pipeline->snapshot));
    } else {
      request.emplace(input.trans(*pipeline->snapshot));
    }
    if (!*request) {
      failure.emplace(std::move(request->error()));
    } else {
      Request& rq = **request;
      info.generic_input = generic_input;
      info.request_date = generic_input ? generic_input->request_date : std::nullopt;
      rq.retry_count = retry_count;
      RequestBody body = rq.body ? std::move(*rq.body) : nullptr;
      rq.body.reset();
      std::optional<Credentials> creds = client.ready_credentials();
      std::optional<error::QelError> load_error;
      if (!creds) {
        auto loaded = co_await client.load_credentials();
        if (loaded)
          creds = std::move(*loaded);
        else
          load_error.emplace(std::move(loaded.error()));
      }
      SendState state;
      Result<qel_platform::HttpRequest> out =
          creds ? client.prepare_send(*pipeline->snapshot, std::move(body), rq, info, *creds, state)
                : Result<qel_platform::HttpRequest>(std::unexpected(std::move(*load_error)));
      std::optional<Result<HttpResponse>> response;
      if (out) {
        response.emplace(client.finish_send(co_await client.http_client->send(std::move(*out)), rq,
                                            info, state));
      } else {
        response.emplace(std::unexpected(std::move(out.error())));
      }
      if (!*response) {
        failure.emplace(std::move(response->error()));
      } else {
        internal::ResponseFacts facts = internal::collect_response_facts(**response);
        if ((*response)->status() > 299) {
          failure.emplace(co_await internal::failure_from_response(rq, std::move(**response),
                                                                   std::move(facts)));
        } else if constexpr (std::is_same_v<ParseResult, Result<Out>>) {
          // A record read is made in place and moved once, into what this coroutine returns.
          Result<Out> parsed = parse(std::move(rq), std::move(**response),
                                     std::move(facts.request_info), std::move(facts.meta));
          if (parsed) {
            detail::end_successful_attempt(*pipeline, start, info, *parsed, retry_count);
            co_return std::move(parsed);
          }
          failure.emplace(std::move(parsed.error()));
        } else {
          Result<Out> parsed = co_await parse(std::move(rq), std::move(**response),
                                              std::move(facts.request_info), std::move(facts.meta));
          if (parsed) {
            detail::end_successful_attempt(*pipeline, start, info, *parsed, retry_count);
            co_return std::move(parsed);
          }
          failure.emplace(std::move(parsed.error()));
        }
      }
    }
    auto delay = detail::end_attempt(*pipeline, start, info, nullptr, &*failure, retry_count);
    if (!delay) co_return std::unexpected(std::move(*failure));
    co_await client.runtime->sleep(*delay);
  }
}

// The same with the record's own parser, internal::OutputParser<Out>.
template <class Out, class In>
asio::awaitable<Result<Out>> do_request_common(const QelClientImpl& client, const In& input) {
  return do_request_common<Out>(client, input,
                                [](Request rq, HttpResponse rs,
                                   orb_qel_sdk::common::RequestInfo info, internal::UserMeta meta) {
                                  return internal::OutputParser<Out>::parse(
                                      std::move(rq), std::move(rs), std::move(info),
                                      std::move(meta));
                                });
}

}  // namespace orb_qel_sdk::asynchronous::qel
