// The client's basic operations (one measured back-end call each) and its close.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "qel_platform/race.hpp"
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/listing.hpp"
#include "qelnativeclient_core/logging.hpp"
#include "qelnativeclient_core/qel_client.hpp"

namespace qelnativeclient_core {
namespace {

using Key = std::optional<std::string_view>;

// The response facts of a success value (a ResponseInfo alone, or paired with a record).
const ResponseInfo& info_of(const ResponseInfo& info) { return info; }
template <class T>
const ResponseInfo& info_of(const std::pair<T, ResponseInfo>& value) {
  return value.second;
}
const ResponseInfo& info_of(const GetObjectOutput& value) { return value.info; }

// False when recording would do nothing: the sink discards every emission and no audit line is
// wanted. The request then spends no coroutine frames on it.
bool recorded(const std::shared_ptr<MClient>& sink) {
  if (!sink || !discards_metrics(*sink)) return true;
  const spdlog::logger* audit = audit_logger();
  return audit != nullptr && audit->should_log(spdlog::level::debug);
}

template <class T>
asio::awaitable<void> record(const std::shared_ptr<MClient>& sink, std::string_view action,
                             std::string_view bucket, Key key, std::int64_t start,
                             const QelResult<T>& outcome) {
  if (outcome) {
    co_await record_by_qel_error(sink, action, bucket, key, start, &info_of(*outcome), nullptr);
  } else {
    co_await record_by_qel_error(sink, action, bucket, key, start, nullptr, &outcome.error());
  }
}

template <class T>
asio::awaitable<void> record_sized(const std::shared_ptr<MClient>& sink, std::string_view action,
                                   std::string_view bucket, Key key, std::int64_t start,
                                   std::int64_t size, const QelResult<T>& outcome) {
  if (outcome) {
    co_await record_by_size_and_qel_error(sink, action, bucket, key, start, size, true,
                                          &info_of(*outcome), nullptr);
  } else {
    co_await record_by_size_and_qel_error(sink, action, bucket, key, start, size, true, nullptr,
                                          &outcome.error());
  }
}

}  // namespace

// ------------------------------------------------------------------ reads, listings, buckets

asio::awaitable<QelResult<std::pair<QelObject, ResponseInfo>>> QelClient::async_head_object(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<SSEType> sse) {
  const auto start = now_millis();
  auto outcome =
      co_await uni_client->head_object(bucket, key, std::move(version_id), std::move(sse));
  if (recorded(metrics_client))
    co_await record(metrics_client, "head_object", bucket, key, start, outcome);
  co_return outcome;
}

namespace {
// A read whose outcome is recorded: the back end's read (not started yet) and then the record.
asio::awaitable<QelResult<GetObjectOutput>> recorded_get_object(
    std::shared_ptr<MClient> sink, asio::awaitable<QelResult<GetObjectOutput>> read,
    std::string bucket, std::string key) {
  const auto start = now_millis();
  auto outcome = co_await std::move(read);
  if (recorded(sink)) co_await record(sink, "get_object", bucket, key, start, outcome);
  co_return outcome;
}
}  // namespace

// Not a coroutine of its own: a read that records nothing (the default) is the back end's read
// itself, without a frame (and a resumption) in between; streams make one per object.
asio::awaitable<QelResult<GetObjectOutput>> QelClient::async_get_object_directly(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<std::string> if_match, std::optional<std::string> range,
    std::optional<SSEType> sse, qel_platform::BodyLenderPtr body_lender) {
  if (!recorded(metrics_client)) {
    return uni_client->get_object_into(std::move(bucket), std::move(key), std::move(version_id),
                                       std::move(if_match), std::move(range), rate_limiter,
                                       std::move(sse), std::move(body_lender));
  }
  auto read = uni_client->get_object_into(bucket, key, std::move(version_id), std::move(if_match),
                                          std::move(range), rate_limiter, std::move(sse),
                                          std::move(body_lender));
  return recorded_get_object(metrics_client, std::move(read), std::move(bucket), std::move(key));
}

asio::awaitable<QelResult<std::pair<FileStatus, ResponseInfo>>> QelClient::async_get_file_status(
    std::string bucket, std::string key) {
  const auto start = now_millis();
  auto outcome = co_await uni_client->get_file_status(bucket, key);
  if (recorded(metrics_client))
    co_await record(metrics_client, "get_file_status", bucket, key, start, outcome);
  co_return outcome;
}

asio::awaitable<QelResult<std::pair<orb_qel_sdk::enumeration::BucketType, ResponseInfo>>>
QelClient::async_get_bucket_type(std::string bucket) {
  const auto start = now_millis();
  auto outcome = co_await uni_client->get_bucket_type(bucket);
  if (recorded(metrics_client))
    co_await record(metrics_client, "head_bucket", bucket, std::nullopt, start, outcome);
  co_return outcome;
}

asio::awaitable<QelResult<std::pair<ObjectList, ResponseInfo>>>
QelClient::async_list_objects_no_stream(std::string bucket, std::string prefix,
                                        std::string delimiter, std::string continuation_token,
                                        std::string start_after, std::int64_t max_keys) {
  const auto start = now_millis();
  auto outcome = co_await uni_client->list_objects(
      bucket, prefix, max_keys, delimiter, std::move(continuation_token), std::move(start_after));
  // Every page of every back end passes here: one that names an entry outside the prefix fails,
  // so that no listing, walk or folder operation ever acts on it.
  if (outcome) {
    if (auto stray = check_listed_page(bucket, prefix, delimiter, outcome->first))
      outcome = std::unexpected(std::move(*stray));
  }
  if (recorded(metrics_client))
    co_await record(metrics_client, "list_objects", bucket, std::nullopt, start, outcome);
  co_return outcome;
}

asio::awaitable<QelResult<ResponseInfo>> QelClient::async_delete_object(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<std::string> if_match, bool recursive) {
  const auto start = now_millis();
  auto outcome = co_await uni_client->delete_object(bucket, key, std::move(version_id),
                                                    std::move(if_match), recursive);
  if (recorded(metrics_client))
    co_await record(metrics_client, "delete_object", bucket, key, start, outcome);
  co_return outcome;
}

asio::awaitable<QelResult<std::pair<QelBucket, ResponseInfo>>> QelClient::async_head_bucket(
    std::string bucket) {
  const auto start = now_millis();
  auto outcome = co_await uni_client->head_bucket(bucket);
  if (recorded(metrics_client))
    co_await record(metrics_client, "head_bucket", bucket, std::nullopt, start, outcome);
  co_return outcome;
}

asio::awaitable<QelResult<std::pair<std::vector<QelBucket>, ResponseInfo>>>
QelClient::async_list_buckets(std::optional<std::string> project_name,
                              std::optional<std::string> bucket_type) {
  const auto start = now_millis();
  auto outcome = co_await uni_client->list_buckets(std::move(project_name), std::move(bucket_type));
  if (recorded(metrics_client))
    co_await record(metrics_client, "list_buckets", "", std::nullopt, start, outcome);
  co_return outcome;
}

asio::awaitable<QelResult<ResponseInfo>> QelClient::async_create_bucket(std::string bucket,
                                                                        std::string bucket_type) {
  const auto start = now_millis();
  auto outcome = co_await uni_client->create_bucket(bucket, std::move(bucket_type));
  if (recorded(metrics_client))
    co_await record(metrics_client, "create_bucket", bucket, std::nullopt, start, outcome);
  co_return outcome;
}

asio::awaitable<QelResult<ResponseInfo>> QelClient::async_delete_bucket(std::string bucket) {
  const auto start = now_millis();
  auto outcome = co_await uni_client->delete_bucket(bucket);
  if (recorded(metrics_client))
    co_await record(metrics_client, "delete_bucket", bucket, std::nullopt, start, outcome);
  co_return outcome;
}

QelResult<std::pair<QelObject, ResponseInfo>> QelClient::head_object(std::string bucket,
                                                                     std::string key,
                                                                     std::optional<SSEType> sse) {
  return block(async_head_object(std::move(bucket), std::move(key), std::nullopt, std::move(sse)));
}

QelResult<ResponseInfo> QelClient::delete_object(std::string bucket, std::string key,
                                                 bool recursive) {
  return block(async_delete_object(std::move(bucket), std::move(key), std::nullopt, std::nullopt,
                                   recursive));
}

QelResult<std::pair<orb_qel_sdk::enumeration::BucketType, ResponseInfo>> QelClient::get_bucket_type(
    std::string bucket) {
  return block(async_get_bucket_type(std::move(bucket)));
}

QelResult<std::pair<QelBucket, ResponseInfo>> QelClient::head_bucket(std::string bucket) {
  return block(async_head_bucket(std::move(bucket)));
}

QelResult<std::pair<std::vector<QelBucket>, ResponseInfo>> QelClient::list_buckets(
    std::optional<std::string> project_name, std::optional<std::string> bucket_type) {
  return block(async_list_buckets(std::move(project_name), std::move(bucket_type)));
}

QelResult<ResponseInfo> QelClient::create_bucket(std::string bucket, std::string bucket_type) {
  return block(async_create_bucket(std::move(bucket), std::move(bucket_type)));
}

QelResult<ResponseInfo> QelClient::delete_bucket(std::string bucket) {
  return block(async_delete_bucket(std::move(bucket)));
}

// ------------------------------------------------------------------ writes, copies, multipart

asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>>
QelClient::async_put_object_from_buffer(std::string bucket, std::string key,
                                        ByteChunkSourcePtr content, std::int64_t content_length,
                                        WriteParameters write_parameters,
                                        std::optional<MetaParameters> meta_parameters) {
  const auto start = now_millis();
  auto outcome = co_await uni_client->put_object_from_buffer(
      bucket, key, std::move(content), content_length, std::move(write_parameters),
      std::move(meta_parameters), rate_limiter);
  if (recorded(metrics_client))
    co_await record_sized(metrics_client, "put_object", bucket, key, start, content_length,
                          outcome);
  co_return outcome;
}

QelResult<std::pair<PutResult, ResponseInfo>> QelClient::put_object_from_buffer(
    std::string bucket, std::string key, ByteChunkSourcePtr content, std::int64_t content_length,
    WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters) {
  return block(async_put_object_from_buffer(std::move(bucket), std::move(key), std::move(content),
                                            content_length, std::move(write_parameters),
                                            std::move(meta_parameters)));
}

asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>>
QelClient::async_put_object_from_file(std::string bucket, std::string key, std::string file_path,
                                      std::int64_t content_length,
                                      std::optional<std::string> content_md5,
                                      WriteParameters write_parameters,
                                      std::optional<MetaParameters> meta_parameters) {
  const auto start = now_millis();
  auto outcome = co_await uni_client->put_object_from_file(
      bucket, key, std::move(file_path), content_length, std::move(content_md5),
      std::move(write_parameters), std::move(meta_parameters), rate_limiter);
  if (recorded(metrics_client))
    co_await record_sized(metrics_client, "put_object", bucket, key, start, content_length,
                          outcome);
  co_return outcome;
}

asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>>
QelClient::async_upload_part_from_buffer(std::string bucket, std::string key, std::string upload_id,
                                         std::int64_t part_number, ByteChunkSourcePtr content,
                                         std::int64_t content_length, std::optional<SSEType> sse) {
  const auto start = now_millis();
  auto outcome = co_await uni_client->upload_part_from_buffer(
      bucket, key, std::move(upload_id), part_number, std::move(content), content_length,
      rate_limiter, std::move(sse));
  if (recorded(metrics_client))
    co_await record_sized(metrics_client, "upload_part", bucket, key, start, content_length,
                          outcome);
  co_return outcome;
}

asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>>
QelClient::async_upload_part_from_file(std::string bucket, std::string key, std::string upload_id,
                                       std::int64_t part_number, std::string file_path,
                                       std::int64_t content_length,
                                       std::optional<std::string> content_md5,
                                       std::optional<SSEType> sse) {
  const auto start = now_millis();
  auto outcome = co_await uni_client->upload_part_from_file(
      bucket, key, std::move(upload_id), part_number, std::move(file_path), content_length,
      std::move(content_md5), rate_limiter, std::move(sse));
  if (recorded(metrics_client))
    co_await record_sized(metrics_client, "upload_part", bucket, key, start, content_length,
                          outcome);
  co_return outcome;
}

asio::awaitable<QelResult<std::pair<AppendResult, ResponseInfo>>>
QelClient::async_append_object_from_file(std::string bucket, std::string key, std::string file_path,
                                         std::int64_t content_length,
                                         std::optional<std::int64_t> offset,
                                         std::optional<std::uint64_t> pre_hash_crc64,
                                         WriteParameters write_parameters) {
  const auto start = now_millis();
  auto outcome = co_await uni_client->append_object_from_file(
      bucket, key, std::move(file_path), content_length, offset, pre_hash_crc64,
      std::move(write_parameters), rate_limiter);
  if (recorded(metrics_client))
    co_await record_sized(metrics_client, "append_object", bucket, key, start, content_length,
                          outcome);
  co_return outcome;
}

asio::awaitable<QelResult<std::pair<AppendResult, ResponseInfo>>>
QelClient::async_append_object_from_buffer(std::string bucket, std::string key,
                                           ByteChunkSourcePtr content, std::int64_t content_length,
                                           std::optional<std::int64_t> offset,
                                           std::optional<std::uint64_t> pre_hash_crc64,
                                           WriteParameters write_parameters) {
  const auto start = now_millis();
  auto outcome = co_await uni_client->append_object_from_buffer(
      bucket, key, std::move(content), content_length, offset, pre_hash_crc64,
      std::move(write_parameters), rate_limiter);
  if (recorded(metrics_client))
    co_await record_sized(metrics_client, "append_object", bucket, key, start, content_length,
                          outcome);
  co_return outcome;
}

asio::awaitable<QelResult<std::pair<std::string, ResponseInfo>>>
QelClient::async_create_multipart_upload(std::string bucket, std::string key,
                                         WriteParameters write_parameters,
                                         std::optional<MetaParameters> meta_parameters) {
  const auto start = now_millis();
  auto outcome = co_await uni_client->create_multipart_upload(
      bucket, key, std::move(write_parameters), std::move(meta_parameters));
  // Every later request of the upload names it by its id: a success answer without one gives the
  // caller nothing to upload into, complete or abort.
  if (outcome && outcome->first.empty()) {
    orb_qel_sdk::error::QelServerError e;
    e.message = "the create multipart upload answer carries no upload id";
    e.status_code = outcome->second.status_code;
    e.request_id = std::move(outcome->second.request_id);
    e.header = std::move(outcome->second.header);
    outcome = std::unexpected(orb_qel_sdk::error::QelError(std::move(e)));
  }
  if (recorded(metrics_client))
    co_await record(metrics_client, "create_multipart_upload", bucket, key, start, outcome);
  co_return outcome;
}

asio::awaitable<QelResult<std::pair<CompleteUploadResult, ResponseInfo>>>
QelClient::async_complete_multipart_upload(std::string bucket, std::string key,
                                           std::string upload_id, std::vector<CompletedPart> parts,
                                           bool forbid_overwrite,
                                           std::optional<std::string> if_match) {
  const auto start = now_millis();
  auto outcome = co_await uni_client->complete_multipart_upload(
      bucket, key, std::move(upload_id), std::move(parts), forbid_overwrite, std::move(if_match));
  if (recorded(metrics_client))
    co_await record(metrics_client, "complete_multipart_upload", bucket, key, start, outcome);
  co_return outcome;
}

asio::awaitable<QelResult<ResponseInfo>> QelClient::async_abort_multipart_upload(
    std::string bucket, std::string key, std::string upload_id) {
  const auto start = now_millis();
  auto outcome = co_await uni_client->abort_multipart_upload(bucket, key, std::move(upload_id));
  if (recorded(metrics_client))
    co_await record(metrics_client, "abort_multipart_upload", bucket, key, start, outcome);
  co_return outcome;
}

asio::awaitable<QelResult<std::pair<UploadPartCopyResult, ResponseInfo>>>
QelClient::async_upload_part_copy(std::string bucket, std::string key, std::string src_bucket,
                                  std::string src_key, std::string upload_id,
                                  std::int64_t part_number,
                                  std::optional<std::string> copy_source_range,
                                  std::optional<std::string> copy_source_if_match,
                                  std::optional<SSEType> sse, std::optional<SSEType> src_sse) {
  const auto start = now_millis();
  auto outcome = co_await uni_client->upload_part_copy(
      bucket, key, std::move(src_bucket), std::move(src_key), std::move(upload_id), part_number,
      std::move(copy_source_range), std::move(copy_source_if_match), std::move(sse),
      std::move(src_sse));
  if (recorded(metrics_client))
    co_await record(metrics_client, "upload_part_copy", bucket, key, start, outcome);
  co_return outcome;
}

asio::awaitable<QelResult<std::pair<CopyResult, ResponseInfo>>>
QelClient::async_copy_object_directly(std::string bucket, std::string key, std::string src_bucket,
                                      std::string src_key,
                                      std::optional<std::string> copy_source_if_match,
                                      std::optional<std::string> meta_directive,
                                      WriteParameters write_parameters,
                                      std::optional<MetaParameters> meta_parameters,
                                      std::optional<SSEType> src_sse) {
  const auto start = now_millis();
  auto outcome = co_await uni_client->copy_object(
      bucket, key, std::move(src_bucket), std::move(src_key), std::move(copy_source_if_match),
      std::move(meta_directive), std::move(write_parameters), std::move(meta_parameters),
      std::move(src_sse));
  if (recorded(metrics_client))
    co_await record(metrics_client, "copy_object", bucket, key, start, outcome);
  co_return outcome;
}

asio::awaitable<QelResult<ResponseInfo>> QelClient::async_rename_object_directly(
    std::string bucket, std::string src_key, std::string dst_key, bool recursive_mkdir,
    bool forbid_overwrite) {
  const auto start = now_millis();
  auto outcome = co_await uni_client->rename_object(bucket, src_key, std::move(dst_key),
                                                    recursive_mkdir, forbid_overwrite);
  if (recorded(metrics_client))
    co_await record(metrics_client, "rename_object", bucket, src_key, start, outcome);
  co_return outcome;
}

asio::awaitable<QelResult<ResponseInfo>> QelClient::async_rename_folder_directly(
    std::string bucket, std::string src_key, std::string dst_key, bool recursive_mkdir,
    bool forbid_overwrite) {
  const auto start = now_millis();
  auto outcome = co_await uni_client->rename_folder(bucket, src_key, std::move(dst_key),
                                                    recursive_mkdir, forbid_overwrite);
  if (recorded(metrics_client))
    co_await record(metrics_client, "rename_folder", bucket, src_key, start, outcome);
  co_return outcome;
}

asio::awaitable<QelResult<ResponseInfo>> QelClient::async_delete_multi_objects(
    std::string bucket, std::vector<std::string> keys) {
  const auto start = now_millis();
  auto outcome = co_await uni_client->delete_multi_objects(bucket, std::move(keys));
  if (recorded(metrics_client))
    co_await record(metrics_client, "delete_multi_objects", bucket, std::nullopt, start, outcome);
  co_return outcome;
}

// ------------------------------------------------------------------ close

namespace {

// Removes a folder and everything under it; a missing folder is an error.
std::error_code remove_tree(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    return ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
  }
  std::filesystem::remove_all(path, ec);
  return ec;
}

}  // namespace

void QelClient::close(bool clean_folders) {
  auto done = runtime->block_on(async_close(std::nullopt, clean_folders));
  if (!done) {
    if (auto* log = common_logger())
      log->warn("close qel client failed: {}", blocking_call_error(done.error()));
  }
}

asio::awaitable<void> QelClient::shutdown_steps(std::shared_ptr<RandomWriteStreamContext> context,
                                                bool clean_folders) {
  if (context) co_await context->async_close();
  co_await uni_client->shutdown();
  std::optional<qel_platform::JoinHandle<void>> task;
  {
    auto guard = co_await background_task_lock.lock();
    task = std::move(background_task);
    background_task.reset();
  }
  if (task && task->valid()) (void)co_await task->join();
  if (clean_folders) {
    std::optional<std::string> cache_folder;
    if (disk_block_cache && !disk_block_cache->folder().empty())
      cache_folder = disk_block_cache->folder();
    auto removal = [cache_folder, temp_folder = temp_file_folder] {
      if (cache_folder) {
        if (auto ec = remove_tree(*cache_folder)) {
          if (auto* log = common_logger()) {
            log->warn("clean cache file folder failed: {}",
                      new_qel_error_with_string(ec.message()));
          }
        }
      }
      if (temp_folder) {
        if (auto ec = remove_tree(*temp_folder)) {
          if (auto* log = common_logger())
            log->warn("clean temp file folder failed: {}", ec.message());
        }
      }
    };
    if (cache_folder || temp_file_folder) {
      auto handle = runtime->spawn_blocking(std::move(removal));
      (void)co_await handle.join();
    }
  }
}

asio::awaitable<void> QelClient::async_close(std::optional<std::int64_t> timeout_seconds,
                                             bool clean_folders) {
  bool expected = false;
  if (!closed->compare_exchange_strong(expected, true)) co_return;

  std::shared_ptr<RandomWriteStreamContext> context;
  {
    auto guard = co_await random_write_stream_context_lock.read();
    context = random_write_stream_context;
  }
  std::optional<std::pair<qel_platform::JoinHandle<void>, qel_platform::CancellationToken>>
      reporter;
  {
    std::lock_guard lock(metrics_reporter_lock);
    reporter = std::move(metrics_reporter);
    metrics_reporter.reset();
  }
  if (reporter) {
    reporter->second.cancel();
    (void)co_await reporter->first.join();
  }

  const std::int64_t seconds = timeout_seconds.value_or(kDefaultCloseTimeoutSeconds);
  // Saturated, as the other long waits are: converted to the clock's
  // nanoseconds, a time-out from about 9.2e9 s on would wrap negative.
  constexpr std::int64_t kLongestSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max() / 4).count();
  const auto wait = std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, kLongestSeconds));
  auto won = co_await qel_platform::race(qel_platform::sleep(wait),
                                         shutdown_steps(std::move(context), clean_folders));
  if (auto* log = common_logger()) {
    if (won.index() == 1) {
      log->info("close qel client succeed");
    } else {
      log->warn("close qel client timeout after {} seconds", seconds);
    }
  }
}

}  // namespace qelnativeclient_core
