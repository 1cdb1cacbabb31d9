// OrbinelQelClient: object reads and status, puts and appends, copy, rename, metadata, deletes
// and tags.
#include "backends/qel/uni_client_qel.hpp"
#include "backends/range_answer.hpp"
#include "orb_qel_sdk/asynchronous/object_ops.hpp"
#include "orb_qel_sdk/copy_records.hpp"
#include "orb_qel_sdk/tagging_records.hpp"
#include "qelnativeclient_core/error.hpp"

namespace qelnativeclient_core {

namespace ops = orb_qel_sdk::asynchronous::ops;
namespace obj = orb_qel_sdk::object;

namespace {

// The body of a GET as the core's body stream: the SDK answer itself, read in order.
class QelGetBody final : public ByteChunkStream {
 public:
  explicit QelGetBody(ops::GetObjectOutput output) : output_(std::move(output)) {}
  // The SDK answer's own read, without a frame of this stream's in between.
  asio::awaitable<qel_platform::ChunkResult<std::string>> next() override { return output_.next(); }

 private:
  ops::GetObjectOutput output_;
};

std::vector<ByteChunk> drain(ByteChunkSourcePtr& source) {
  std::vector<ByteChunk> chunks;
  while (auto c = source->next()) chunks.push_back(std::move(*c));
  return chunks;
}

}  // namespace

// GetResult of a GET answer (whole object, range or uploaded part) and the body behind it; an
// error when the answer is not the range asked for (`range`, empty when none) or not of the
// version its If-Match condition named (`if_match`, empty when none).
QelResult<GetObjectOutput> qel_get_output_of(ops::GetObjectOutput out, std::string_view range,
                                             std::string_view if_match) {
  auto& head = out.head_output;
  GetObjectOutput answer;
  answer.result = GetResult{std::move(out.content_range), std::move(head.etag), head.hash_crc64ecma,
                            head.content_length};
  // The answer's facts move over: the body reader behind them needs none of them.
  answer.info = ResponseInfo{std::move(head.request_info.request_id),
                             std::move(head.request_info.header), head.request_info.status_code};
  answer.body = std::make_unique<QelGetBody>(std::move(out));
  return range_checked(range, std::move(answer), if_match);
}

// ---------------------------------------------------------------- reads and status

asio::awaitable<QelResult<GetObjectOutput>> OrbinelQelClient::get_object(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<std::string> if_match, std::optional<std::string> range, RateLimiter rate_limiter,
    std::optional<SSEType> sse) {
  return get_object_into(std::move(bucket), std::move(key), std::move(version_id),
                         std::move(if_match), std::move(range), std::move(rate_limiter),
                         std::move(sse), nullptr);
}

asio::awaitable<QelResult<GetObjectOutput>> OrbinelQelClient::get_object_into(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<std::string> if_match, std::optional<std::string> range, RateLimiter rate_limiter,
    std::optional<SSEType> sse, qel_platform::BodyLenderPtr body_lender) {
  auto client = read_client;
  auto in = obj::GetObjectInput::new_input(bucket, key);
  in.body_lender = std::move(body_lender);
  if (version_id) in.version_id = std::move(*version_id);
  if (if_match) in.if_match = std::move(*if_match);
  if (range) in.range = std::move(*range);
  in.rate_limiter = qel_rate_limiter(rate_limiter);
  set_customer_key(in, sse);
  auto out = co_await ops::get_object(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return qel_get_output_of(std::move(*out), in.range, in.if_match);
}

asio::awaitable<QelResult<std::pair<QelObject, ResponseInfo>>> OrbinelQelClient::head_object(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<SSEType> sse) {
  auto client = read_client;
  auto in = obj::HeadObjectInput::new_input(bucket, key);
  if (version_id) in.version_id = std::move(*version_id);
  set_customer_key(in, sse);
  auto out = co_await ops::head_object(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  QelObject o;
  o.bucket = std::move(bucket);
  o.key = std::move(key);
  o.etag = out->etag;
  o.object_type = out->object_type;
  o.website_redirect_location = out->website_redirect_location;
  o.meta.cache_control = out->cache_control;
  o.meta.content_disposition = out->content_disposition;
  o.meta.content_encoding = out->content_encoding;
  o.meta.content_language = out->content_language;
  o.meta.content_type = out->content_type;
  o.meta.user_meta = std::map<std::string, std::string>(out->meta.begin(), out->meta.end());
  o.meta.expires = out->expires;
  o.size = out->content_length;
  o.crc64 = out->hash_crc64ecma;
  o.last_modified = out->last_modified;
  o.storage_class = storage_class_code(out->storage_class);
  co_return std::pair{std::move(o), response_info_of(out->request_info)};
}

asio::awaitable<QelResult<std::pair<FileStatus, ResponseInfo>>> OrbinelQelClient::get_file_status(
    std::string bucket, std::string key) {
  auto client = read_client;
  obj::GetFileStatusInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  auto out = co_await ops::get_file_status(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  FileStatus s;
  s.key = out->key;
  s.crc32 = out->crc32;
  s.crc64 = out->crc64;
  s.etag = out->etag;
  s.file_type = out->file_type;
  s.size = out->size;
  s.last_modified = out->last_modified;
  co_return std::pair{std::move(s), response_info_of(out->request_info)};
}

// ---------------------------------------------------------------- puts and appends

namespace {

PutResult put_result_of(const obj::PutObjectOutput& out) {
  return PutResult{out.etag, out.hash_crc64ecma};
}

template <class In>
void apply_put(In& in, std::int64_t content_length, const WriteParameters& wp,
               std::optional<MetaParameters> meta, const RateLimiter& rate_limiter) {
  in.basic_input.content_length = content_length;
  apply_write_options(in.basic_input, wp, std::move(meta));
  in.basic_input.rate_limiter = qel_rate_limiter(rate_limiter);
}

// Storage class, content type, if-match and redirect of an append; forbid-overwrite is not used.
void apply_append(obj::AppendObjectBasicInput& in, std::int64_t content_length,
                  std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_hash_crc64,
                  const WriteParameters& wp, const RateLimiter& rate_limiter) {
  in.content_length = content_length;
  if (offset) in.offset = *offset;
  if (pre_hash_crc64) in.pre_hash_crc64ecma = *pre_hash_crc64;
  if (auto sc = qel_storage_class(wp.storage_class)) in.storage_class = *sc;
  if (wp.content_type) in.content_type = *wp.content_type;
  if (wp.if_match) in.if_match = *wp.if_match;
  if (wp.website_redirect_location) in.website_redirect_location = *wp.website_redirect_location;
  in.rate_limiter = qel_rate_limiter(rate_limiter);
}

std::pair<AppendResult, ResponseInfo> append_result_of(const obj::AppendObjectOutput& out) {
  return {AppendResult{out.next_append_offset, out.hash_crc64ecma},
          response_info_of(out.request_info)};
}

}  // namespace

asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>>
OrbinelQelClient::put_object_from_buffer(std::string bucket, std::string key,
                                         ByteChunkSourcePtr content, std::int64_t content_length,
                                         WriteParameters write_parameters,
                                         std::optional<MetaParameters> meta_parameters,
                                         RateLimiter rate_limiter) {
  auto client = write_client;
  auto in = obj::PutObjectFromBufferInput::new_input(bucket, key);
  if (content) {
    in.content_crc64 = content->crc64();
    in.set_content_with_bytes_list(drain(content));
  }
  apply_put(in, content_length, write_parameters, std::move(meta_parameters), rate_limiter);
  auto out = co_await ops::put_object_from_buffer(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return std::pair{put_result_of(*out), response_info_of(out->request_info)};
}

asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>>
OrbinelQelClient::put_object_from_stream(std::string bucket, std::string key,
                                         ByteChunkStreamPtr content, std::int64_t content_length,
                                         WriteParameters write_parameters,
                                         std::optional<MetaParameters> meta_parameters,
                                         RateLimiter rate_limiter) {
  auto client = write_client;
  auto in = obj::PutObjectInput::new_input(bucket, key);
  if (content) in.set_content(std::shared_ptr<ByteChunkStream>(std::move(content)));
  apply_put(in, content_length, write_parameters, std::move(meta_parameters), rate_limiter);
  auto out = co_await ops::put_object(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return std::pair{put_result_of(*out), response_info_of(out->request_info)};
}

asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>>
OrbinelQelClient::put_object_from_file(std::string bucket, std::string key, std::string file_path,
                                       std::int64_t content_length,
                                       std::optional<std::string> content_md5,
                                       WriteParameters write_parameters,
                                       std::optional<MetaParameters> meta_parameters,
                                       RateLimiter rate_limiter) {
  auto client = write_client;
  auto in = obj::PutObjectFromFileInput::new_input(bucket, key);
  in.file_path = std::move(file_path);
  if (content_md5) in.basic_input.content_md5 = std::move(*content_md5);
  apply_put(in, content_length, write_parameters, std::move(meta_parameters), rate_limiter);
  auto out = co_await ops::put_object_from_file(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return std::pair{put_result_of(*out), response_info_of(out->request_info)};
}

asio::awaitable<QelResult<std::pair<AppendResult, ResponseInfo>>>
OrbinelQelClient::append_object_from_file(std::string bucket, std::string key,
                                          std::string file_path, std::int64_t content_length,
                                          std::optional<std::int64_t> offset,
                                          std::optional<std::uint64_t> pre_hash_crc64,
                                          WriteParameters write_parameters,
                                          RateLimiter rate_limiter) {
  if (write_parameters.sse) {
    co_return std::unexpected(
        new_qel_error("append_object_from_file::sse is not supported for qel client"));
  }
  auto client = write_client;
  auto in = obj::AppendObjectFromFileInput::new_input(bucket, key);
  in.file_path = std::move(file_path);
  apply_append(in.basic_input, content_length, offset, pre_hash_crc64, write_parameters,
               rate_limiter);
  auto out = co_await ops::append_object_from_file(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return append_result_of(*out);
}

asio::awaitable<QelResult<std::pair<AppendResult, ResponseInfo>>>
OrbinelQelClient::append_object_from_buffer(std::string bucket, std::string key,
                                            ByteChunkSourcePtr content, std::int64_t content_length,
                                            std::optional<std::int64_t> offset,
                                            std::optional<std::uint64_t> pre_hash_crc64,
                                            WriteParameters write_parameters,
                                            RateLimiter rate_limiter) {
  if (write_parameters.sse) {
    co_return std::unexpected(
        new_qel_error("append_object_from_buffer::sse is not supported for qel client"));
  }
  auto client = write_client;
  auto in = obj::AppendObjectFromBufferInput::new_input(bucket, key);
  if (content) {
    in.content_crc64 = content->crc64();
    in.set_content_with_bytes_list(drain(content));
  }
  apply_append(in.basic_input, content_length, offset, pre_hash_crc64, write_parameters,
               rate_limiter);
  auto out = co_await ops::append_object_from_buffer(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return append_result_of(*out);
}

// ---------------------------------------------------------------- copy, rename, metadata, delete

asio::awaitable<QelResult<std::pair<CopyResult, ResponseInfo>>> OrbinelQelClient::copy_object(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::optional<std::string> copy_source_if_match, std::optional<std::string> meta_directive,
    WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters,
    std::optional<SSEType> src_sse) {
  auto client = write_client;
  auto in = obj::CopyObjectInput::new_input(std::move(bucket), std::move(key),
                                            std::move(src_bucket), std::move(src_key));
  in.metadata_directive = qel_metadata_directive(meta_directive);
  if (copy_source_if_match) in.copy_source_if_match = std::move(*copy_source_if_match);
  apply_write_options(in, write_parameters, std::move(meta_parameters));
  SseFields source = sse_for_customer_key(src_sse);
  in.copy_source_ssec_algorithm = std::move(source.ssec_algorithm);
  in.copy_source_ssec_key = std::move(source.ssec_key);
  in.copy_source_ssec_key_md5 = std::move(source.ssec_key_md5);
  auto out = co_await ops::copy_object(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return std::pair{CopyResult{out->etag}, response_info_of(out->request_info)};
}

asio::awaitable<QelResult<ResponseInfo>> OrbinelQelClient::rename_object(std::string bucket,
                                                                         std::string src_key,
                                                                         std::string dst_key,
                                                                         bool recursive_mkdir,
                                                                         bool forbid_overwrite) {
  auto client = write_client;
  obj::RenameObjectInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(src_key);
  in.new_key = std::move(dst_key);
  in.recursive_mkdir = recursive_mkdir;
  in.forbid_overwrite = forbid_overwrite;
  auto out = co_await ops::rename_object(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return response_info_of(out->request_info);
}

asio::awaitable<QelResult<ResponseInfo>> OrbinelQelClient::rename_folder(std::string bucket,
                                                                         std::string src_key,
                                                                         std::string dst_key,
                                                                         bool recursive_mkdir,
                                                                         bool forbid_overwrite) {
  co_return co_await rename_object(std::move(bucket), std::move(src_key), std::move(dst_key),
                                   recursive_mkdir, forbid_overwrite);
}

asio::awaitable<QelResult<ResponseInfo>> OrbinelQelClient::set_object_meta(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    MetaParameters meta_parameters) {
  auto client = write_client;
  auto in = obj::SetObjectMetaInput::new_input(std::move(bucket), std::move(key));
  if (version_id) in.version_id = std::move(*version_id);
  in.cache_control = std::move(meta_parameters.cache_control);
  in.content_disposition = std::move(meta_parameters.content_disposition);
  in.content_encoding = std::move(meta_parameters.content_encoding);
  in.content_language = std::move(meta_parameters.content_language);
  in.content_type = std::move(meta_parameters.content_type);
  in.meta = qel_meta_map(std::move(meta_parameters.user_meta));
  if (meta_parameters.expires) in.expires = *meta_parameters.expires;
  if (meta_parameters.metadata_directive) {
    in.metadata_directive = static_cast<orb_qel_sdk::enumeration::MetadataDirectiveType>(
        *meta_parameters.metadata_directive);
  }
  auto out = co_await ops::set_object_meta(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return response_info_of(out->request_info);
}

asio::awaitable<QelResult<ResponseInfo>> OrbinelQelClient::delete_object(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<std::string> if_match, bool recursive) {
  auto client = write_client;
  obj::DeleteObjectInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  if (version_id) in.version_id = std::move(*version_id);
  if (if_match) in.if_match = std::move(*if_match);
  in.recursive = recursive;
  in.skip_trash = false;
  auto out = co_await ops::delete_object(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return response_info_of(out->request_info);
}

asio::awaitable<QelResult<DeleteMultiOutput>> OrbinelQelClient::delete_multi_objects_detailed(
    std::string bucket, std::vector<std::string> keys) {
  auto client = write_client;
  obj::DeleteMultiObjectsInput in;
  in.bucket = std::move(bucket);
  in.objects.reserve(keys.size());
  for (auto& k : keys) in.objects.push_back(obj::ObjectTobeDeleted{std::move(k), std::string()});
  auto out = co_await ops::delete_multi_objects(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  DeleteMultiOutput result;
  result.info = response_info_of(out->request_info);
  result.errors.reserve(out->error.size());
  for (auto& e : out->error) {
    result.errors.push_back(DeleteKeyError{std::move(e.key), std::move(e.version_id),
                                           std::move(e.code), std::move(e.message)});
  }
  co_return result;
}

asio::awaitable<QelResult<ResponseInfo>> OrbinelQelClient::delete_multi_objects(
    std::string bucket, std::vector<std::string> keys) {
  auto out = co_await delete_multi_objects_detailed(std::move(bucket), std::move(keys));
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return std::move(out->info);
}

// ---------------------------------------------------------------- tags

asio::awaitable<QelResult<ResponseInfo>> OrbinelQelClient::put_object_tags(
    std::string bucket, std::string key, std::map<std::string, std::string> tags) {
  auto client = write_client;
  obj::PutObjectTaggingInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  in.tag_set.tags.reserve(tags.size());
  for (auto it = tags.begin(); it != tags.end();) {
    auto node = tags.extract(it++);
    in.tag_set.tags.push_back(
        orb_qel_sdk::common::Tag{std::move(node.key()), std::move(node.mapped())});
  }
  auto out = co_await ops::put_object_tagging(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return response_info_of(out->request_info);
}

asio::awaitable<QelResult<std::pair<std::map<std::string, std::string>, ResponseInfo>>>
OrbinelQelClient::get_object_tags(std::string bucket, std::string key) {
  auto client = read_client;
  obj::GetObjectTaggingInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  auto out = co_await ops::get_object_tagging(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  std::map<std::string, std::string> tags;
  for (const auto& t : out->tag_set.tags) tags.insert_or_assign(t.key, t.value);
  co_return std::pair{std::move(tags), response_info_of(out->request_info)};
}

asio::awaitable<QelResult<ResponseInfo>> OrbinelQelClient::delete_object_tags(std::string bucket,
                                                                              std::string key) {
  auto client = write_client;
  obj::DeleteObjectTaggingInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  auto out = co_await ops::delete_object_tagging(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return response_info_of(out->request_info);
}

}  // namespace qelnativeclient_core
