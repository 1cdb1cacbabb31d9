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
#include <qel_platform/sync.hpp>
#include <string>
#include <string_view>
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

  // Signs a URL locally with the current credentials.
  asio::awaitable<Result<auth::PreSignedURLOutput>> pre_signed_url(
      const auth::PreSignedURLInput& input) const;

  // Stops the background tasks and waits for them; requests keep working.
  asio::awaitable<void> shutdown();

  // One attempt: credentials, signing, headers, body, send. Gives the
  // response with its status unexamined.
  asio::awaitable<Result<HttpResponse>> do_request_by_client(RequestBody body, Request& request,
                                                             AttemptInfo& info) const;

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
  std::atomic<std::shared_ptr<const config::ConfigHolder>> config;
  std::atomic<std::shared_ptr<CredentialsProvider>> credentials_provider;
  std::shared_ptr<BucketTypeCache> bucket_type_cache = std::make_shared<BucketTypeCache>();
  qel_platform::Mutex background_tasks_lock;
  std::optional<std::vector<std::optional<TaskHandle>>> background_tasks;  // under the lock
  bool static_credentials = true;
  std::shared_ptr<dns::InternalDnsResolver> dns_resolver;  // with a positive dns_cache_time
};

// ------------------------------------------------------------ the pipeline

namespace detail {

struct SuccessFacts {
  std::int64_t status = 0;
  std::string request_id;
};

using TranslateFn = std::function<asio::awaitable<Result<Request>>(const config::ConfigHolder&)>;
using ParseFn = std::function<asio::awaitable<Result<SuccessFacts>>(Request, HttpResponse)>;

// The retry loop over attempts, written once for every operation.
asio::awaitable<Result<SuccessFacts>> run_pipeline(
    const QelClientImpl& client, const orb_qel_sdk::internal::InputDescriptor& descriptor,
    const orb_qel_sdk::common::GenericInput* generic_input, const TranslateFn& translate,
    const ParseFn& parse);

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
// rule says stop. `parse` reads the record from a successful response:
//   asio::awaitable<Result<Out>>(Request, HttpResponse, RequestInfo, UserMeta)
template <class Out, class In, class Parse>
asio::awaitable<Result<Out>> do_request_common(const QelClientImpl& client, const In& input,
                                               Parse parse) {
  std::optional<Out> out;
  const auto descriptor = orb_qel_sdk::internal::describe(input);
  detail::TranslateFn translate =
      [&input](const config::ConfigHolder& cfg) -> asio::awaitable<Result<Request>> {
    if constexpr (requires { file::async_trans(input, cfg); }) {
      co_return co_await file::async_trans(input, cfg);
    } else {
      co_return input.trans(cfg);
    }
  };
  // internal::check_and_parse, spelled out here: one coroutine frame (of several KiB) fewer on
  // every request.
  detail::ParseFn parse_step =
      [&out, &parse](Request rq, HttpResponse rs) -> asio::awaitable<Result<detail::SuccessFacts>> {
    internal::ResponseFacts response_facts = internal::collect_response_facts(rs);
    if (rs.status() > 299) {
      auto failure =
          co_await internal::failure_from_response(rq, std::move(rs), std::move(response_facts));
      co_return std::unexpected(std::move(failure));
    }
    Result<Out> r =
        co_await parse(std::move(rq), std::move(rs), std::move(response_facts.request_info),
                       std::move(response_facts.meta));
    if (!r) co_return std::unexpected(std::move(r.error()));
    detail::SuccessFacts facts;
    if constexpr (requires { r->request_info; })
      facts = {r->request_info.status_code, r->request_info.request_id};
    out = std::move(*r);
    co_return facts;
  };
  auto done = co_await detail::run_pipeline(client, descriptor, detail::generic_input_of(input),
                                            translate, parse_step);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*out);
}

// The same with the record's own parser, internal::OutputParser<Out>.
template <class Out, class In>
asio::awaitable<Result<Out>> do_request_common(const QelClientImpl& client, const In& input) {
  co_return co_await do_request_common<Out>(
      client, input,
      [](Request rq, HttpResponse rs, orb_qel_sdk::common::RequestInfo info,
         internal::UserMeta meta) {
        return internal::OutputParser<Out>::parse(std::move(rq), std::move(rs), std::move(info),
                                                  std::move(meta));
      });
}

}  // namespace orb_qel_sdk::asynchronous::qel
