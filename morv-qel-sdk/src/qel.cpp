/*
 * Carries out the client operations by handing each typed input to `do_request`, with the output
 * type as template argument. The builder wires up the state those calls share: one transport, one
 * config holder, an optional runtime, and the credentials with the signer made from them.
 * `refresh_credentials` swaps that last pair while the client stays in use. Header assembly, retry
 * waits, copy source text and outcome logging are helpers around a request. `list_objects_type2`
 * is the one operation here that may send several requests, merging their pages into one answer.
 */
#include "morv_qel_sdk/qel.hpp"

#include <algorithm>

namespace morv_qel_sdk::qel {

namespace {
// Upper bound in seconds, so one hour. It also keeps the multiplication by 1000 in `retry_wait`
// far from overflow.
constexpr std::int64_t kMaxRetryAfterSeconds = 3600;

// Folds ASCII letters only, independent of locale. The size check must come first, because
// `std::equal` is given no end for `b` and would read past a shorter one.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Sets a header without creating a second entry that differs only in case. A match keeps its
// position but takes the new spelling and value: setting `X-A` over `x-a` leaves one entry, named
// `X-A`.
void put_header(qel_platform::HttpHeaders& list, const std::string& name,
                const std::string& value) {
  for (auto& [n, v] : list) {
    if (iequals(n, name)) {
      n = name;
      v = value;
      return;
    }
  }
  list.emplace_back(name, value);
}
}  // namespace

// The wait is the larger of an exponential step and the requested delay. The step is 100 ms for
// count 0, 200 for 1, 6400 for 6, and 10000 from 7 on.
std::chrono::milliseconds retry_wait(std::uint32_t retry_count, std::int64_t retry_after_seconds) {
  std::int64_t base = 100;
  // Counts from 7 up skip the shift. 100 << 7 is 12800 and over the cap anyway, and a count of 64
  // or more would make the shift undefined.
  if (retry_count > 0)
    base = retry_count >= 7 ? 10000 : std::min<std::int64_t>(100LL << retry_count, 10000);
  // Negative delays become 0 and so leave the step in charge; huge ones stop at 3600 seconds, or
  // 3600000 ms.
  const std::int64_t after =
      std::clamp<std::int64_t>(retry_after_seconds, 0, kMaxRetryAfterSeconds) * 1000;
  // With count 3 and a delay of 2 seconds this compares 800 with 2000 and waits 2000 ms. A short
  // delay never undercuts the step.
  return std::chrono::milliseconds(std::max(base, after));
}

// Encodes in two passes. The key is encoded first with its slashes kept, then the assembled text
// is encoded again with no character exempted, so the key goes through the encoder twice and the
// bucket and version id once. Bucket `b`, key `k` and version `v` give `/b/k?versionId=v` before
// the second pass.
std::string copy_source_value(std::string_view bucket, std::string_view key,
                              std::string_view version_id) {
  std::string text = "/";
  text.append(bucket);
  text.push_back('/');
  text += common::url_encode_with_safe(key, "/");
  // An empty version id adds no query part at all, rather than an empty `versionId`.
  if (!version_id.empty()) {
    text += "?versionId=";
    text.append(version_id);
  }
  return common::url_encode_with_safe(text, "");
}

// Transport and client receive the same const config holder, so both read the same settings. The
// builder is const and its own fields are passed on without being moved, so it can build again.
std::shared_ptr<QelClientImpl> QelClientBuilder::build(
    std::shared_ptr<qel_platform::HttpClient> http,
    std::shared_ptr<transport::AddressSource> addresses) const {
  auto cfg = std::make_shared<const config::ConfigHolder>(config);
  auto t = std::make_shared<transport::QelTransport>(std::move(http), cfg, std::move(addresses));
  return std::make_shared<QelClientImpl>(bucket_name, std::move(t), cfg, runtime, credentials);
}

// `credentials` is read by two initializers, so it is copied and not moved: members initialize in
// declaration order, and a move in one could leave the other with an emptied value.
QelClientImpl::QelClientImpl(std::string bucket, std::shared_ptr<transport::QelTransport> transport,
                             std::shared_ptr<const config::ConfigHolder> config,
                             std::shared_ptr<AsyncRuntime> runtime,
                             credential::Credentials credentials)
    : bucket_(std::move(bucket)),
      transport_(std::move(transport)),
      config_(std::move(config)),
      runtime_(std::move(runtime)),
      credentials_(std::make_shared<const credential::Credentials>(credentials)),
      signer_(signer::create_signer(credentials)) {}

// Replaces the secrets but keeps the kind of credentials the client was created with. The new
// objects are complete before they are stored, so a concurrent `load` gets either the old or the
// new one, not a half-written value.
bool QelClientImpl::refresh_credentials(std::string access_key, std::string secret_key,
                                        std::string security_token) {
  auto current = credentials_.load();
  credential::Credentials next;
  // Static credentials have no place for a token, so `security_token` is ignored in this case.
  if (std::holds_alternative<credential::StaticCredentials>(*current))
    next = credential::StaticCredentials{std::move(access_key), std::move(secret_key)};
  else
    next = credential::TokenCredentials{std::move(access_key), std::move(secret_key),
                                        std::move(security_token)};
  // The signer has to be created before the next line moves `next` away.
  auto s = signer::create_signer(next);
  credentials_.store(std::make_shared<const credential::Credentials>(std::move(next)));
  signer_.store(std::move(s));
  return true;
}

// Uses the runtime given to the builder when there is one, and the platform timer otherwise; a
// null `runtime_` is therefore valid.
asio::awaitable<void> QelClientImpl::sleep_for_retry(std::uint32_t retry_count,
                                                     std::int64_t retry_after_seconds) {
  const auto wait = retry_wait(retry_count, retry_after_seconds);
  if (runtime_)
    co_await runtime_->sleep(wait);
  else
    co_await reader::timer_sleep(wait);
}

// Merges headers in a fixed order: `header`, then `meta`, then the remote kaf value. A later
// source replaces an earlier one of the same name, ignoring case. The first invalid entry ends the
// merge with an error, so no partial list is returned.
Result<QelClientImpl::Headers> QelClientImpl::build_headers(
    const common::TextMap& header, const std::optional<common::TextMap>& meta) const {
  Headers out;
  auto add = [&out](const std::string& name, const std::string& value,
                    bool length_rule) -> Result<void> {
    // The body length travels beside the headers: the HTTP engine frames the
    // body itself and refuses framing headers from its callers.
    if (length_rule && iequals(name, "Content-Length")) {
      // Text that does not parse and negative numbers are both refused here, before a request is
      // sent.
      auto n = common::parse_decimal<std::int64_t>(value);
      if (!n || *n < 0)
        return std::unexpected(
            QelError::client_error(fmt::format("invalid Content-Length: {}", value)));
      // The length is kept only in `declared`; returning here keeps it out of `out.list`.
      out.declared = *n;
      return {};
    }
    // The message names the header but leaves out its value, so the value does not reach error
    // text.
    if (!qel_platform::validate_header(name, value))
      return std::unexpected(
          QelError::client_error(fmt::format("invalid request header: {}", name)));
    put_header(out.list, name, value);
    return {};
  };
  // The length rule applies to this map only. Entries of `meta` are passed with `false` and go
  // straight to validation.
  for (const auto& [n, v] : header)
    if (auto r = add(n, v, true); !r) return std::unexpected(std::move(r.error()));
  if (meta)
    for (const auto& [n, v] : *meta)
      if (auto r = add(n, v, false); !r) return std::unexpected(std::move(r.error()));
  // A value that fails validation is left out without failing the request. Being set last, a valid
  // one overrides a header of the same name from the caller.
  if (qel_platform::validate_header("x-qel-remote-kaf", config_->remote_kaf))
    put_header(out.list, "x-qel-remote-kaf", config_->remote_kaf);
  return out;
}

// A null `error` means success, and `info` must then be non-null because it is dereferenced. With
// an error, `info` is not read.
void QelClientImpl::log_outcome(std::string_view operation,
                                std::chrono::steady_clock::time_point start, const QelError* error,
                                const RequestInfo* info) const {
  auto l = log::target_logger("morv_qel_sdk::qel");
  if (!l) return;
  const auto cost =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  if (!error) {
    if (l->should_log(spdlog::level::info))
      l->info("[morv_qel_sdk::qel] do {} succeed, http status: {}, request id: {}, cost: {} ms",
              operation, info->status_code, info->request_id, cost);
    return;
  }
  // Client errors carry no server answer, so only the operation and its cost can be logged. The
  // return also guards the dereference of `server()` below.
  if (error->client()) {
    if (l->should_log(spdlog::level::warn))
      l->warn("[morv_qel_sdk::qel] do {} failed, cost: {} ms", operation, cost);
    return;
  }
  const auto& s = *error->server();
  const auto level = s.status_code >= 500 ? spdlog::level::info : spdlog::level::warn;
  if (l->should_log(level))
    l->log(
        level,
        "[morv_qel_sdk::qel] do {} finished, http status: {}, request id: {}, ec: {}, cost: {} ms",
        operation, s.status_code, s.request_id, s.ec, cost);
}

// ------------------------------------------------------------------ objects --

asio::awaitable<Result<object::PutObjectOutput>> QelClientImpl::put_object(
    const object::PutObjectInput& in) {
  // The coroutine keeps only a reference to `in`, so the input must stay alive until the awaitable
  // has finished. The same holds for the other operations.
  co_return co_await do_request<object::PutObjectOutput>(in);
}
// Buffer and file variants differ from the plain call only in input type; the shared output type
// is named explicitly because it cannot be deduced from the argument.
asio::awaitable<Result<object::PutObjectOutput>> QelClientImpl::put_object_from_buffer(
    const object::PutObjectFromBufferInput& in) {
  co_return co_await do_request<object::PutObjectOutput>(in);
}
asio::awaitable<Result<object::PutObjectOutput>> QelClientImpl::put_object_from_file(
    const object::PutObjectFromFileInput& in) {
  co_return co_await do_request<object::PutObjectOutput>(in);
}
asio::awaitable<Result<object::GetObjectOutput>> QelClientImpl::get_object(
    const object::GetObjectInput& in) {
  co_return co_await do_request<object::GetObjectOutput>(in);
}
asio::awaitable<Result<object::GetFileStatusOutput>> QelClientImpl::get_file_status(
    const object::GetFileStatusInput& in) {
  co_return co_await do_request<object::GetFileStatusOutput>(in);
}
asio::awaitable<Result<object::DeleteObjectOutput>> QelClientImpl::delete_object(
    const object::DeleteObjectInput& in) {
  co_return co_await do_request<object::DeleteObjectOutput>(in);
}
asio::awaitable<Result<object::HeadObjectOutput>> QelClientImpl::head_object(
    const object::HeadObjectInput& in) {
  co_return co_await do_request<object::HeadObjectOutput>(in);
}
asio::awaitable<Result<object::CopyObjectOutput>> QelClientImpl::copy_object(
    const object::CopyObjectInput& in) {
  co_return co_await do_request<object::CopyObjectOutput>(in);
}
asio::awaitable<Result<object::ListObjectVersionsOutput>> QelClientImpl::list_object_versions(
    const object::ListObjectVersionsInput& in) {
  co_return co_await do_request<object::ListObjectVersionsOutput>(in);
}
asio::awaitable<Result<object::SetObjectMetaOutput>> QelClientImpl::set_object_meta(
    const object::SetObjectMetaInput& in) {
  co_return co_await do_request<object::SetObjectMetaOutput>(in);
}
asio::awaitable<Result<object::AppendObjectOutput>> QelClientImpl::append_object_from_buffer(
    const object::AppendObjectFromBufferInput& in) {
  co_return co_await do_request<object::AppendObjectOutput>(in);
}
asio::awaitable<Result<object::AppendObjectOutput>> QelClientImpl::append_object_from_file(
    const object::AppendObjectFromFileInput& in) {
  co_return co_await do_request<object::AppendObjectOutput>(in);
}

// Unless `single_page` is set, keeps requesting until the listing ends or `max_keys` is reached.
// If the server returns 1000 keys per page, `max_keys` 2500 leads to requests for 2500, 1500 and
// 500.
asio::awaitable<Result<object::ListObjectsType2Output>> QelClientImpl::list_objects_type2(
    const object::ListObjectsType2Input& in) {
  if (in.single_page) co_return co_await do_request<object::ListObjectsType2Output>(in);
  // A working copy is needed because the token and the remaining count change each round while
  // `in` is const.
  object::ListObjectsType2Input work = in;
  // Zero and negative limits are treated as 1000. The single-page path above sends the caller's
  // value unchanged.
  const std::int64_t m = in.max_keys >= 1 ? in.max_keys : 1000;
  work.max_keys = m;
  std::optional<object::ListObjectsType2Output> merged;
  for (;;) {
    auto page = co_await do_request<object::ListObjectsType2Output>(work);
    // An error on a later page drops everything merged so far; the caller gets the error, not a
    // partial list.
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (!merged) {
      // The first page is kept whole, so fields not updated in the other branch keep their
      // first-page values.
      merged = std::move(*page);
    } else {
      merged->key_count += page->key_count;
      merged->is_truncated = page->is_truncated;
      // Taking flag and token from the newest page lets the caller resume after the last merged
      // one.
      merged->next_continuation_token = std::move(page->next_continuation_token);
      for (auto& o : page->objects) merged->objects.push_back(std::move(o));
      if (page->common_prefix) {
        // `common_prefix` stays unset unless some page carried it, which keeps absent distinct
        // from empty.
        if (!merged->common_prefix) merged->common_prefix.emplace();
        for (auto& p : *page->common_prefix) merged->common_prefix->push_back(std::move(p));
      }
    }
    // Counts the entries really received, objects and prefixes together, beside the `key_count`
    // the server reports.
    const auto listed =
        static_cast<std::int64_t>(merged->objects.size()) +
        static_cast<std::int64_t>(merged->common_prefix ? merged->common_prefix->size() : 0);
    // Either count reaching `m` ends the loop. The `key_count` test also guarantees that the next
    // request asks for at least one key. A truncated page without entries does not stop the
    // listing.
    if (!(merged->is_truncated && listed < m && merged->key_count < m))
      co_return std::move(*merged);
    work.continuation_token = merged->next_continuation_token;
    // With `m` 1000 and 400 keys counted so far, the next request asks for 600.
    work.max_keys = m - merged->key_count;
  }
}

// ---------------------------------------------------------------- multipart --

asio::awaitable<Result<multipart::CreateMultipartUploadOutput>>
QelClientImpl::create_multipart_upload(const multipart::CreateMultipartUploadInput& in) {
  co_return co_await do_request<multipart::CreateMultipartUploadOutput>(in);
}
asio::awaitable<Result<multipart::UploadPartOutput>> QelClientImpl::upload_part_from_buffer(
    const multipart::UploadPartFromBufferInput& in) {
  co_return co_await do_request<multipart::UploadPartOutput>(in);
}
asio::awaitable<Result<multipart::UploadPartOutput>> QelClientImpl::upload_part_from_file(
    const multipart::UploadPartFromFileInput& in) {
  co_return co_await do_request<multipart::UploadPartOutput>(in);
}
// Copying a part has an output type of its own, while the buffer and file uploads above share
// `UploadPartOutput`.
asio::awaitable<Result<multipart::UploadPartCopyOutput>> QelClientImpl::upload_part_copy(
    const multipart::UploadPartCopyInput& in) {
  co_return co_await do_request<multipart::UploadPartCopyOutput>(in);
}
asio::awaitable<Result<multipart::CompleteMultipartUploadOutput>>
QelClientImpl::complete_multipart_upload(const multipart::CompleteMultipartUploadInput& in) {
  co_return co_await do_request<multipart::CompleteMultipartUploadOutput>(in);
}
asio::awaitable<Result<multipart::AbortMultipartUploadOutput>>
QelClientImpl::abort_multipart_upload(const multipart::AbortMultipartUploadInput& in) {
  co_return co_await do_request<multipart::AbortMultipartUploadOutput>(in);
}
asio::awaitable<Result<multipart::ListMultipartUploadsOutput>>
QelClientImpl::list_multipart_uploads(const multipart::ListMultipartUploadsInput& in) {
  co_return co_await do_request<multipart::ListMultipartUploadsOutput>(in);
}

}  // namespace morv_qel_sdk::qel
