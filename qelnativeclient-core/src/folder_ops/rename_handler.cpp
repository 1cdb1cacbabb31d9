// Server-side copy of one object: one copy request, or a multipart upload whose parts are
// server-side copies of byte ranges run as bounded parallel tasks.
#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <variant>
#include <vector>

#include "qel_platform/race.hpp"
#include "qel_platform/uuid.hpp"
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/folder_ops.hpp"
#include "qelnativeclient_core/logging.hpp"
#include "qelnativeclient_core/metrics.hpp"

namespace qelnativeclient_core {

asio::awaitable<EitherPermit> acquire_either_permit(std::shared_ptr<TokenAcquirer> shared,
                                                    std::shared_ptr<TokenAcquirer> own) {
  // race() starts the two requests in a fresh random order and withdraws the loser before it
  // returns, so the losing source keeps its permit.
  auto won = co_await qel_platform::race(shared->acquire(), own->acquire());
  EitherPermit out;
  out.from_shared = won.index() == 0;
  out.permit = won.index() == 0 ? std::move(std::get<0>(won)) : std::move(std::get<1>(won));
  co_return out;
}

RenameHandler::RenameHandler(std::string bucket_, std::string key_, std::string src_bucket_,
                             std::string src_key_, std::string src_etag_, std::int64_t src_size_,
                             std::uint64_t src_crc64_,
                             std::shared_ptr<qel_platform::Runtime> runtime,
                             std::shared_ptr<QelClient> client,
                             std::shared_ptr<TokenAcquirer> shared_copy_permits, bool enable_crc_,
                             bool copy_metadata_, bool forbid_overwrite_,
                             std::optional<SSEType> sse_, std::optional<SSEType> src_sse_)
    : bucket(std::move(bucket_)),
      key(std::move(key_)),
      src_bucket(std::move(src_bucket_)),
      src_key(std::move(src_key_)),
      src_etag(std::move(src_etag_)),
      sse(std::move(sse_)),
      src_sse(std::move(src_sse_)),
      src_size(src_size_),
      src_crc64(src_crc64_),
      enable_crc(enable_crc_),
      copy_metadata(copy_metadata_),
      forbid_overwrite(forbid_overwrite_),
      runtime_(std::move(runtime)),
      client_(std::move(client)),
      shared_copy_permits_(std::move(shared_copy_permits)) {}

void RenameHandler::count_request(std::int64_t start_ms) {
  request_count_.fetch_add(1);
  const auto d = now_millis() - start_ms;
  request_cost_.fetch_add(d > 0 ? static_cast<std::uint64_t>(d) : 0);
}

void RenameHandler::copy(std::int64_t part_size, std::int64_t max_copy_tasks) {
  runtime_->spawn(shared_from_this()->run(part_size, max_copy_tasks)).detach();
}

asio::awaitable<void> RenameHandler::run(std::int64_t part_size, std::int64_t max_copy_tasks) {
  auto self = shared_from_this();
  const auto started = std::chrono::steady_clock::now();
  const std::string id = qel_platform::uuid_v4();
  if (auto* log = audit_logger()) {
    log->info(
        "[rename_handler] background copy started, bucket: {}, key: {}, src_bucket: {}, "
        "src_key: {}, id: {}",
        bucket, key, src_bucket, src_key, id);
  }
  auto outcome = co_await do_copy(part_size, max_copy_tasks);
  std::lock_guard lock(result_lock_);
  result_.emplace(std::move(outcome));
  result_notify_.notify_waiters();
  if (auto* log = audit_logger()) {
    const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
    log->info(
        "[rename_handler] background copy finished, bucket: {}, key: {}, src_bucket: {}, "
        "src_key: {}, request count: {}, request_cost: {} ms, total cost: {} ms, id: {}",
        bucket, key, src_bucket, src_key, request_count_.load(), request_cost_.load(), total, id);
  }
}

asio::awaitable<QelResult<std::string>> RenameHandler::get_result() {
  auto self = shared_from_this();
  for (;;) {
    auto waiter = result_notify_.register_waiter();
    {
      std::lock_guard lock(result_lock_);
      if (result_) co_return *result_;
    }
    co_await waiter.wait();
  }
}

asio::awaitable<void> RenameHandler::abort() {
  auto self = shared_from_this();
  bool expected = false;
  if (!aborted_->compare_exchange_strong(expected, true)) co_return;
  const std::string id = upload_id();
  if (id.empty()) co_return;
  const auto start = now_millis();
  auto r = co_await client_->async_abort_multipart_upload(bucket, key, id);
  count_request(start);
  if (r) {
    set_upload_id({});
    co_return;
  }
  if (auto* log = common_logger()) {
    const auto* server = r.error().as_server_error();
    const auto level =
        server && server->status_code == 404 ? spdlog::level::info : spdlog::level::warn;
    log->log(level,
             "[rename_handler] abort multipart upload in bucket {} with key {} failed, upload id "
             "{}, {}",
             bucket, key, id, r.error().message());
  }
}

asio::awaitable<QelResult<std::string>> RenameHandler::do_copy(std::int64_t part_size,
                                                               std::int64_t max_copy_tasks) {
  auto self = shared_from_this();
  std::optional<QelObject> source;
  if (copy_metadata) {
    std::optional<std::string> no_version;
    auto head =
        co_await client_->async_head_object(src_bucket, src_key, std::move(no_version), src_sse);
    if (!head) co_return std::unexpected(std::move(head.error()));
    source = std::move(head->first);
  }
  WriteParameters wp;
  if (source) {
    if (auto name = storage_class_name(source->storage_class))
      wp.storage_class = std::string(*name);
    if (!source->website_redirect_location.empty())
      wp.website_redirect_location = source->website_redirect_location;
  }
  wp.sse = sse;
  wp.forbid_overwrite = forbid_overwrite;
  const std::optional<std::string> match =
      src_etag.empty() ? std::nullopt : std::optional<std::string>(src_etag);

  std::int64_t ps = part_size > 0 ? part_size : kDefaultPartSize;
  if (src_size <= ps) {
    const auto start = now_millis();
    std::optional<std::string> directive = std::string("COPY");
    std::optional<MetaParameters> no_meta;
    auto r = co_await client_->async_copy_object_directly(bucket, key, src_bucket, src_key, match,
                                                          std::move(directive), wp,
                                                          std::move(no_meta), src_sse);
    count_request(start);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::move(r->first.etag);
  }

  std::int64_t n = src_size / ps;
  if (n >= kMaxParts) {
    ps = (src_size + kMaxParts - 1) / kMaxParts;
    n = src_size / ps;
  }
  if (src_size % ps != 0) ++n;
  if (ps > kMaxPartSize) {
    co_return std::unexpected(new_qel_error_with_string(
        fmt::format("The source key [{}] in bucket [{}] is too large", src_key, src_bucket)));
  }
  std::deque<PartRange> queue;
  for (std::int64_t i = 0; i < n; ++i) {
    queue.push_back(PartRange{ps * i, std::min(ps * (i + 1), src_size) - 1, i + 1});
  }

  std::optional<MetaParameters> meta;
  if (source) meta = source->meta;
  {
    const auto start = now_millis();
    auto created = co_await client_->async_create_multipart_upload(bucket, key, wp, meta);
    count_request(start);
    if (!created) co_return std::unexpected(std::move(created.error()));
    set_upload_id(std::move(created->first));
  }

  auto own =
      TokenAcquirer::create(max_copy_tasks > 0 ? static_cast<std::uint64_t>(max_copy_tasks) : 3u);
  std::vector<qel_platform::JoinHandle<PartOutcome>> tasks;
  while (!queue.empty()) {
    PartRange range = queue.front();
    queue.pop_front();
    if (is_aborted()) break;
    std::optional<OwnedPermit> permit;
    if (shared_copy_permits_) {
      permit = std::move((co_await acquire_either_permit(shared_copy_permits_, own)).permit);
    } else {
      permit = co_await own->acquire();
    }
    if (!permit) {
      // A closed permit source: stop dispatching; the missing parts fail the copy below.
      break;
    }
    tasks.push_back(runtime_->spawn(upload_part_copy(std::move(*permit), range)));
  }

  // Every task ends before the outcomes are walked: a failed part does not cancel the others.
  std::vector<qel_platform::JoinHandle<PartOutcome>::Result> outcomes;
  outcomes.reserve(tasks.size());
  for (auto& t : tasks) outcomes.push_back(co_await t.join());
  std::vector<CompletedPart> parts;
  for (auto& o : outcomes) {
    if (!o) {
      co_await abort();
      co_return std::unexpected(new_qel_error_with_string(o.error().message()));
    }
    if (!*o) continue;
    if (!**o) {
      std::lock_guard lock(result_lock_);
      co_return std::unexpected(first_part_failure_ ? *first_part_failure_ : (*o)->error());
    }
    parts.emplace_back((*o)->value().part_number, std::move((*o)->value().etag));
  }
  if (static_cast<std::int64_t>(parts.size()) == n) {
    co_return co_await complete(upload_id(), std::move(parts));
  }
  if (is_aborted()) co_return std::unexpected(new_qel_error("copy request is aborted"));
  co_await abort();
  co_return std::unexpected(new_qel_error("no enough uploaded parts"));
}

asio::awaitable<QelResult<std::string>> RenameHandler::complete(std::string id,
                                                                std::vector<CompletedPart> parts) {
  const std::optional<std::uint64_t> expected =
      enable_crc ? std::optional<std::uint64_t>(src_crc64) : std::nullopt;
  const auto start = now_millis();
  std::optional<std::string> no_match;
  auto r = co_await client_->async_complete_multipart_upload(bucket, key, id, std::move(parts),
                                                             forbid_overwrite, std::move(no_match));
  count_request(start);
  if (!r) {
    if (auto* log = common_logger()) {
      log->error(
          "[rename_handler] complete multipart upload in bucket {} with key {} failed, upload id "
          "{}, {}",
          bucket, key, id, r.error());
    }
    co_await abort();
    co_return std::unexpected(std::move(r.error()));
  }
  set_upload_id({});
  if (expected && *expected != 0 && *expected != r->first.crc64) {
    auto text = fmt::format(
        "[rename_handler] mismatched crc64, expected {}, actual {}, bucket {} with key {}, upload "
        "id {}",
        *expected, r->first.crc64, bucket, key, id);
    if (auto* log = common_logger()) log->error("{}", text);
    co_return std::unexpected(new_qel_error_with_string(std::move(text)));
  }
  co_return std::move(r->first.etag);
}

asio::awaitable<RenameHandler::PartOutcome> RenameHandler::upload_part_copy(OwnedPermit permit,
                                                                            PartRange range) {
  auto self = shared_from_this();
  // The permit bounds the part copies in flight: this task holds it until it ends, whatever the
  // outcome (the abort of a failed copy included).
  const OwnedPermit held = std::move(permit);
  if (is_aborted()) co_return std::nullopt;
  const std::string id = upload_id();
  const auto start = now_millis();
  // Arguments are named values: temporaries converted inside a co_await argument list are not
  // destroyed reliably by every compiler.
  std::optional<std::string> range_text = fmt::format("bytes={}-{}", range.start, range.end);
  std::optional<std::string> match;
  if (!src_etag.empty()) match = src_etag;
  auto r = co_await client_->async_upload_part_copy(bucket, key, src_bucket, src_key, id,
                                                    range.part_number, std::move(range_text),
                                                    std::move(match), sse, src_sse);
  count_request(start);
  if (r) co_return PartOutcome(std::move(r->first));
  if (auto* log = common_logger()) {
    log->error(
        "[rename_handler] upload part copy in bucket {} with key {} failed, upload id {}, part "
        "number {}, {}",
        bucket, key, id, range.part_number, r.error());
  }
  {
    std::lock_guard lock(result_lock_);
    if (!first_part_failure_) first_part_failure_ = r.error();
  }
  co_await abort();
  co_return PartOutcome(std::unexpected(std::move(r.error())));
}

}  // namespace qelnativeclient_core
