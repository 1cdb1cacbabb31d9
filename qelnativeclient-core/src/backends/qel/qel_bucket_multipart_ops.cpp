// OrbinelQelClient: bucket operations, listings (one page per call) and multipart uploads.
#include "backends/qel/uni_client_qel.hpp"
#include "orb_qel_sdk/asynchronous/bucket_ops.hpp"
#include "orb_qel_sdk/asynchronous/multipart_ops.hpp"
#include "orb_qel_sdk/asynchronous/object_ops.hpp"
#include "orb_qel_sdk/listing_records.hpp"
#include "orb_qel_sdk/multipart_records.hpp"
#include "orb_qel_sdk/version_records.hpp"
#include "qelnativeclient_core/error.hpp"

namespace qelnativeclient_core {

namespace ops = orb_qel_sdk::asynchronous::ops;
namespace obj = orb_qel_sdk::object;
namespace mp = orb_qel_sdk::multipart;
namespace bk = orb_qel_sdk::bucket;
namespace enumeration = orb_qel_sdk::enumeration;

namespace {

std::string bucket_type_text(const std::optional<enumeration::BucketType>& type) {
  return std::string(enumeration::as_str(type.value_or(enumeration::BucketType::Fns)));
}

UploadPartResult part_result_of(const mp::UploadPartOutput& out) {
  return UploadPartResult{out.part_number, out.etag, out.hash_crc64ecma};
}

}  // namespace

// ---------------------------------------------------------------- buckets

asio::awaitable<QelResult<ResponseInfo>> OrbinelQelClient::create_bucket(std::string bucket,
                                                                         std::string bucket_type) {
  auto client = write_client;
  bk::CreateBucketInput in;
  in.bucket = std::move(bucket);
  if (bucket_type == "hns") in.bucket_type = enumeration::BucketType::Hns;
  auto out = co_await ops::create_bucket(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return response_info_of(out->request_info);
}

asio::awaitable<QelResult<ResponseInfo>> OrbinelQelClient::delete_bucket(std::string bucket) {
  auto client = write_client;
  bk::DeleteBucketInput in;
  in.bucket = std::move(bucket);
  auto out = co_await ops::delete_bucket(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return response_info_of(out->request_info);
}

asio::awaitable<QelResult<std::pair<QelBucket, ResponseInfo>>> OrbinelQelClient::head_bucket(
    std::string bucket) {
  auto client = read_client;
  bk::HeadBucketInput in;
  in.bucket = bucket;
  auto out = co_await ops::head_bucket(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  QelBucket b;
  b.name = std::move(bucket);
  b.az_redundancy = std::string(
      enumeration::as_str(out->az_redundancy.value_or(enumeration::AzRedundancyType::SingleAz)));
  b.bucket_type = bucket_type_text(out->bucket_type);
  b.project_name = out->project_name;
  co_return std::pair{std::move(b), response_info_of(out->request_info)};
}

asio::awaitable<QelResult<std::pair<enumeration::BucketType, ResponseInfo>>>
OrbinelQelClient::get_bucket_type(std::string bucket) {
  auto client = read_client;
  bk::GetBucketTypeInput in;
  in.bucket = std::move(bucket);
  auto out = co_await ops::get_bucket_type(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return std::pair{out->bucket_type.value_or(enumeration::BucketType::Fns),
                      response_info_of(out->request_info)};
}

asio::awaitable<QelResult<BucketQuota>> OrbinelQelClient::get_bucket_quota(std::string) {
  co_return std::unexpected(new_qel_error("get_bucket_quota not supported for qel client"));
}

asio::awaitable<QelResult<std::pair<std::vector<QelBucket>, ResponseInfo>>>
OrbinelQelClient::list_buckets(std::optional<std::string> project_name,
                               std::optional<std::string> bucket_type) {
  auto client = read_client;
  bk::ListBucketsInput in;
  if (project_name) in.project_name = std::move(*project_name);
  if (bucket_type == "fns") {
    in.bucket_type = enumeration::BucketType::Fns;
  } else if (bucket_type == "hns") {
    in.bucket_type = enumeration::BucketType::Hns;
  }
  auto out = co_await ops::list_buckets(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  std::vector<QelBucket> buckets;
  buckets.reserve(out->buckets.size());
  for (const auto& listed : out->buckets) {
    buckets.push_back(QelBucket{listed.name, listed.creation_date, std::string(),
                                std::string(enumeration::as_str(listed.bucket_type)),
                                listed.project_name});
  }
  co_return std::pair{std::move(buckets), response_info_of(out->request_info)};
}

asio::awaitable<QelResult<NamespaceList>> OrbinelQelClient::list_namespaces(
    std::string, std::int64_t, std::string, std::string, std::string) {
  co_return std::unexpected(new_qel_error("list_namespaces not supported for qel client"));
}

// ---------------------------------------------------------------- listings

asio::awaitable<QelResult<std::pair<ObjectList, ResponseInfo>>> OrbinelQelClient::list_objects(
    std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
    std::string continuation_token, std::string start_after) {
  auto client = read_client;
  obj::ListObjectsType2Input in;
  in.bucket = bucket;
  in.prefix = std::move(prefix);
  in.delimiter = std::move(delimiter);
  in.continuation_token = std::move(continuation_token);
  in.start_after = std::move(start_after);
  in.max_keys = max_keys;
  in.fetch_owner = true;
  in.fetch_meta = true;
  // One page per call: paging belongs to the caller.
  in.list_only_once = true;
  auto out = co_await ops::list_objects_type2(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  ObjectList page;
  page.objects.reserve(out->contents.size());
  for (const auto& listed : out->contents)
    page.objects.push_back(qel_object_of_listed(bucket, listed));
  page.common_prefixes.reserve(out->common_prefixes.size());
  for (const auto& p : out->common_prefixes)
    page.common_prefixes.push_back(qel_common_prefix_of_listed(p));
  page.next_continuation_token = out->next_continuation_token;
  page.is_truncated = out->is_truncated;
  co_return std::pair{std::move(page), response_info_of(out->request_info)};
}

asio::awaitable<QelResult<std::pair<VersionList, ResponseInfo>>> OrbinelQelClient::list_versions(
    std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
    std::string key_marker, std::string version_id_marker) {
  auto client = read_client;
  obj::ListObjectVersionsInput in;
  in.bucket = bucket;
  in.prefix = std::move(prefix);
  in.delimiter = std::move(delimiter);
  in.key_marker = std::move(key_marker);
  in.version_id_marker = std::move(version_id_marker);
  in.max_keys = max_keys;
  auto out = co_await ops::list_object_versions(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  VersionList page;
  page.versions.reserve(out->versions.size());
  for (const auto& v : out->versions) page.versions.push_back(qel_version_of_listed(bucket, v));
  page.delete_markers.reserve(out->delete_markers.size());
  for (const auto& m : out->delete_markers)
    page.delete_markers.push_back(qel_delete_marker_of_listed(bucket, m));
  page.common_prefixes.reserve(out->common_prefixes.size());
  for (const auto& p : out->common_prefixes)
    page.common_prefixes.push_back(qel_common_prefix_of_listed(p));
  page.next_key_marker = out->next_key_marker;
  page.next_version_id_marker = out->next_version_id_marker;
  page.is_truncated = out->is_truncated;
  co_return std::pair{std::move(page), response_info_of(out->request_info)};
}

asio::awaitable<QelResult<std::pair<MultipartUploadList, ResponseInfo>>>
OrbinelQelClient::list_multipart_uploads(std::string bucket, std::string prefix,
                                         std::string key_marker, std::string upload_id_marker,
                                         std::int64_t max_uploads) {
  auto client = read_client;
  mp::ListMultipartUploadsInput in;
  in.bucket = std::move(bucket);
  in.prefix = std::move(prefix);
  in.key_marker = std::move(key_marker);
  in.upload_id_marker = std::move(upload_id_marker);
  in.max_uploads = max_uploads;
  auto out = co_await ops::list_multipart_uploads(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  MultipartUploadList page;
  page.uploads.reserve(out->uploads.size());
  for (const auto& u : out->uploads) page.uploads.push_back(QelMultipartUpload{u.key, u.upload_id});
  page.next_key_marker = out->next_key_marker;
  page.next_upload_id_marker = out->next_upload_id_marker;
  page.is_truncated = out->is_truncated;
  co_return std::pair{std::move(page), response_info_of(out->request_info)};
}

// ---------------------------------------------------------------- multipart

asio::awaitable<QelResult<std::pair<std::string, ResponseInfo>>>
OrbinelQelClient::create_multipart_upload(std::string bucket, std::string key,
                                          WriteParameters write_parameters,
                                          std::optional<MetaParameters> meta_parameters) {
  auto client = write_client;
  auto in = mp::CreateMultipartUploadInput::new_input(std::move(bucket), std::move(key));
  apply_write_options(in, write_parameters, std::move(meta_parameters));
  auto out = co_await ops::create_multipart_upload(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return std::pair{out->upload_id, response_info_of(out->request_info)};
}

asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>>
OrbinelQelClient::upload_part_from_buffer(std::string bucket, std::string key,
                                          std::string upload_id, std::int64_t part_number,
                                          ByteChunkSourcePtr content, std::int64_t content_length,
                                          RateLimiter rate_limiter, std::optional<SSEType> sse) {
  auto client = write_client;
  auto in = mp::UploadPartFromBufferInput::new_input(std::move(bucket), std::move(key),
                                                     std::move(upload_id));
  if (content) {
    in.content_crc64 = content->crc64();
    std::vector<ByteChunk> chunks;
    while (auto c = content->next()) chunks.push_back(std::move(*c));
    in.set_content_with_bytes_list(std::move(chunks));
  }
  in.content_length = content_length;
  in.basic_input.part_number = part_number;
  in.basic_input.rate_limiter = qel_rate_limiter(rate_limiter);
  set_customer_key(in.basic_input, sse);
  auto out = co_await ops::upload_part_from_buffer(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return std::pair{part_result_of(*out), response_info_of(out->request_info)};
}

asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>>
OrbinelQelClient::upload_part_from_stream(std::string bucket, std::string key,
                                          std::string upload_id, std::int64_t part_number,
                                          ByteChunkStreamPtr content, std::int64_t content_length,
                                          RateLimiter rate_limiter, std::optional<SSEType> sse) {
  auto client = write_client;
  auto in = mp::UploadPartInput::new_with_part_number(std::move(bucket), std::move(key),
                                                      std::move(upload_id), part_number);
  if (content) in.set_content(std::shared_ptr<ByteChunkStream>(std::move(content)));
  in.content_length = content_length;
  in.basic_input.rate_limiter = qel_rate_limiter(rate_limiter);
  set_customer_key(in.basic_input, sse);
  auto out = co_await ops::upload_part(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return std::pair{part_result_of(*out), response_info_of(out->request_info)};
}

asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>>
OrbinelQelClient::upload_part_from_file(std::string bucket, std::string key, std::string upload_id,
                                        std::int64_t part_number, std::string file_path,
                                        std::int64_t content_length,
                                        std::optional<std::string> content_md5,
                                        RateLimiter rate_limiter, std::optional<SSEType> sse) {
  auto client = write_client;
  auto in = mp::UploadPartFromFileInput::new_input(std::move(bucket), std::move(key),
                                                   std::move(upload_id));
  in.file_path = std::move(file_path);
  in.basic_input.part_number = part_number;
  in.part_size = content_length;
  if (content_md5) in.basic_input.content_md5 = std::move(*content_md5);
  in.basic_input.rate_limiter = qel_rate_limiter(rate_limiter);
  set_customer_key(in.basic_input, sse);
  auto out = co_await ops::upload_part_from_file(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return std::pair{part_result_of(*out), response_info_of(out->request_info)};
}

asio::awaitable<QelResult<std::pair<UploadPartCopyResult, ResponseInfo>>>
OrbinelQelClient::upload_part_copy(std::string bucket, std::string key, std::string src_bucket,
                                   std::string src_key, std::string upload_id,
                                   std::int64_t part_number,
                                   std::optional<std::string> copy_source_range,
                                   std::optional<std::string> copy_source_if_match,
                                   std::optional<SSEType> sse, std::optional<SSEType> src_sse) {
  auto client = write_client;
  auto in =
      mp::UploadPartCopyInput::new_input(std::move(bucket), std::move(key), std::move(src_bucket),
                                         std::move(src_key), std::move(upload_id));
  in.part_number = part_number;
  if (copy_source_range) in.copy_source_range = std::move(*copy_source_range);
  if (copy_source_if_match) in.copy_source_if_match = std::move(*copy_source_if_match);
  set_customer_key(in, sse);
  SseFields source = sse_for_customer_key(src_sse);
  in.copy_source_ssec_algorithm = std::move(source.ssec_algorithm);
  in.copy_source_ssec_key = std::move(source.ssec_key);
  in.copy_source_ssec_key_md5 = std::move(source.ssec_key_md5);
  auto out = co_await ops::upload_part_copy(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return std::pair{UploadPartCopyResult{out->part_number, out->etag},
                      response_info_of(out->request_info)};
}

asio::awaitable<QelResult<GetObjectOutput>> OrbinelQelClient::do_get_uploaded_part(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::optional<std::string> range, RateLimiter rate_limiter, std::optional<SSEType> sse) {
  auto client = read_client;
  auto in = obj::GetObjectInput::new_input(bucket, key);
  in.upload_id = std::move(upload_id);
  in.part_number = part_number;
  if (range) in.range = std::move(*range);
  in.rate_limiter = qel_rate_limiter(rate_limiter);
  set_customer_key(in, sse);
  auto out = co_await ops::get_object(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return qel_get_output_of(std::move(*out), in.range, {});
}

asio::awaitable<QelResult<std::pair<CompleteUploadResult, ResponseInfo>>>
OrbinelQelClient::complete_multipart_upload(std::string bucket, std::string key,
                                            std::string upload_id, std::vector<CompletedPart> parts,
                                            bool forbid_overwrite,
                                            std::optional<std::string> if_match) {
  auto client = write_client;
  auto in = mp::CompleteMultipartUploadInput::new_input(std::move(bucket), std::move(key),
                                                        std::move(upload_id));
  in.parts.reserve(parts.size());
  for (auto& [number, etag] : parts) {
    mp::UploadedPart p;
    p.part_number = number;
    p.etag = std::move(etag);
    in.parts.push_back(std::move(p));
  }
  in.forbid_overwrite = forbid_overwrite;
  if (if_match) in.if_match = std::move(*if_match);
  auto out = co_await ops::complete_multipart_upload(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return std::pair{CompleteUploadResult{out->etag, out->hash_crc64ecma},
                      response_info_of(out->request_info)};
}

asio::awaitable<QelResult<ResponseInfo>> OrbinelQelClient::abort_multipart_upload(
    std::string bucket, std::string key, std::string upload_id) {
  auto client = write_client;
  mp::AbortMultipartUploadInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  in.upload_id = std::move(upload_id);
  auto out = co_await ops::abort_multipart_upload(*client, in);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return response_info_of(out->request_info);
}

}  // namespace qelnativeclient_core
