// OrbinelPavClient: listings of files and spaces, the quota of a space, and multipart uploads.
#include "backends/pav/pav_support.hpp"
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/logging.hpp"

namespace qelnativeclient_core {

namespace pav = orb_pav_sdk;

// ---------------------------------------------------------------- listings and spaces

asio::awaitable<QelResult<std::pair<ObjectList, ResponseInfo>>> OrbinelPavClient::list_objects(
    std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
    std::string continuation_token, std::string start_after) {
  auto client = read_client;
  if (!start_after.empty()) co_return std::unexpected(pav_refusal("list_objects", "start_after"));
  auto in = pav_input_in<pav::ListFilesInput>(bucket);
  if (!in) co_return std::unexpected(std::move(in.error()));
  in->prefix = std::move(prefix);
  in->delimiter = std::move(delimiter);
  in->marker = std::move(continuation_token);
  // A page size: the low 32 bits, as the service's signed field.
  in->limit = static_cast<std::int32_t>(static_cast<std::uint32_t>(max_keys));
  auto out = co_await client->list_files(std::move(*in));
  if (!out) co_return std::unexpected(trans_pav_error(std::move(out.error())));
  ObjectList page;
  page.objects.reserve(out->files.size());
  for (auto& file : out->files)
    page.objects.push_back(pav_object_of_listed(bucket, std::move(file)));
  page.common_prefixes.reserve(out->folders.size());
  for (auto& folder : out->folders) {
    page.common_prefixes.push_back(
        QelCommonPrefix{std::move(folder.folder), pav_time_from_millis(folder.updated_at)});
  }
  page.next_continuation_token = std::move(out->next_marker);
  page.is_truncated = out->is_truncated;
  co_return std::pair{std::move(page), pav_response_info(out->response_info)};
}

asio::awaitable<QelResult<NamespaceList>> OrbinelPavClient::list_namespaces(std::string instance,
                                                                            std::int64_t page_size,
                                                                            std::string marker,
                                                                            std::string owner_type,
                                                                            std::string owner_id) {
  auto client = read_client;
  pav::ListSpacesInput in;
  in.instance_id = std::move(instance);
  if (page_size > 0) in.limit = static_cast<std::int32_t>(static_cast<std::uint32_t>(page_size));
  if (!marker.empty()) in.marker = std::move(marker);
  if (!owner_type.empty()) in.owner_type = std::move(owner_type);
  if (!owner_id.empty()) in.owner_id = std::move(owner_id);
  auto out = co_await client->list_spaces(std::move(in));
  if (!out) co_return std::unexpected(trans_pav_error(std::move(out.error())));
  NamespaceList list;
  list.namespaces.reserve(out->spaces.size());
  for (auto& space : out->spaces) {
    NamespaceInfo info;
    info.instance_id = std::move(space.instance_id);
    info.namespace_id = std::move(space.space_id);
    info.name = std::move(space.name);
    info.owner_type = std::move(space.owner_type);
    info.owner_id = std::move(space.owner_id);
    info.meta = std::move(space.meta);
    list.namespaces.push_back(std::move(info));
  }
  list.next_marker = std::move(out->next_marker);
  list.is_truncated = out->is_truncated;
  list.info = pav_response_info(out->response_info);
  co_return list;
}

asio::awaitable<QelResult<BucketQuota>> OrbinelPavClient::get_bucket_quota(std::string bucket) {
  auto client = read_client;
  auto ns = split_instance_space(bucket);
  if (!ns) co_return std::unexpected(std::move(ns.error()));
  auto out = co_await client->get_space(std::move(ns->first), std::move(ns->second));
  if (!out) co_return std::unexpected(trans_pav_error(std::move(out.error())));
  BucketQuota quota;
  if (out->space.quota) {
    quota.quota = std::pair{std::move(out->space.quota->quota),
                            std::move(out->space.quota->storage_size_quota)};
  }
  if (out->space.usage) quota.storage_size_used = std::move(out->space.usage->storage_size_used);
  quota.info = pav_response_info(out->response_info);
  co_return quota;
}

// ---------------------------------------------------------------- multipart uploads

asio::awaitable<QelResult<std::pair<std::string, ResponseInfo>>>
OrbinelPavClient::create_multipart_upload(std::string bucket, std::string key,
                                          WriteParameters write_parameters,
                                          std::optional<MetaParameters> meta_parameters) {
  auto client = write_client;
  if (auto refused = pav_refused_write_options("create_multipart_upload", write_parameters))
    co_return std::unexpected(std::move(*refused));
  auto in = pav_input_in<pav::InitiateMultipartUploadInput>(bucket);
  if (!in) co_return std::unexpected(std::move(in.error()));
  if (auto refused = pav_refused_meta_options("create_multipart_upload", meta_parameters))
    co_return std::unexpected(std::move(*refused));
  PavContent content = pav_content_of(write_parameters, std::move(meta_parameters));
  in->file_path = std::move(key);
  in->content_type = std::move(content.content_type);
  in->meta = std::move(content.user_meta);
  auto out = co_await client->initiate_multipart_upload(std::move(*in));
  if (!out) co_return std::unexpected(trans_pav_error(std::move(out.error())));
  co_return std::pair{std::move(out->upload_id), pav_response_info(out->response_info)};
}

namespace {

// The road of the three part uploads after their encryption refusal (and the file form's
// warning): the namespace split, the part number, then one part upload on the write client.
asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>> upload_one_part(
    std::shared_ptr<PavSdkClient> client, std::string_view op, std::string bucket, std::string key,
    std::string upload_id, std::int64_t part_number, pav::Body body, std::int64_t content_length,
    RateLimiter rate_limiter) {
  auto in = pav_input_in<pav::UploadPartInput>(bucket);
  if (!in) co_return std::unexpected(std::move(in.error()));
  auto number = pav_part_number(part_number, op);
  if (!number) co_return std::unexpected(std::move(number.error()));
  if (content_length >= 0) in->content_length = static_cast<std::uint64_t>(content_length);
  in->body = std::move(body);
  in->file_path = std::move(key);
  in->upload_id = std::move(upload_id);
  in->rate_limiter = pav_rate_limiter_of(rate_limiter);
  in->part_number = *number;
  auto out = co_await client->upload_part(std::move(*in));
  if (!out) co_return std::unexpected(trans_pav_error(std::move(out.error())));
  UploadPartResult result;
  result.part_number = out->part_number;
  result.etag = std::move(out->etag);
  result.crc64 = out->hash_crc64_ecma;
  co_return std::pair{std::move(result), pav_response_info(out->response_info)};
}

}  // namespace

asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>>
OrbinelPavClient::upload_part_from_buffer(std::string bucket, std::string key,
                                          std::string upload_id, std::int64_t part_number,
                                          ByteChunkSourcePtr content, std::int64_t content_length,
                                          RateLimiter rate_limiter, std::optional<SSEType> sse) {
  auto client = write_client;
  if (sse) co_return std::unexpected(pav_refusal("upload_part_from_buffer", "sse"));
  pav::Body body = pav_body_of_chunks(std::move(content));
  co_return co_await upload_one_part(
      std::move(client), "upload_part_from_buffer", std::move(bucket), std::move(key),
      std::move(upload_id), part_number, std::move(body), content_length, std::move(rate_limiter));
}

asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>>
OrbinelPavClient::upload_part_from_stream(std::string bucket, std::string key,
                                          std::string upload_id, std::int64_t part_number,
                                          ByteChunkStreamPtr content, std::int64_t content_length,
                                          RateLimiter rate_limiter, std::optional<SSEType> sse) {
  auto client = write_client;
  if (sse) co_return std::unexpected(pav_refusal("upload_part_from_stream", "sse"));
  pav::Body body = pav_body_of_stream(std::move(content));
  co_return co_await upload_one_part(
      std::move(client), "upload_part_from_stream", std::move(bucket), std::move(key),
      std::move(upload_id), part_number, std::move(body), content_length, std::move(rate_limiter));
}

asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>>
OrbinelPavClient::upload_part_from_file(std::string bucket, std::string key, std::string upload_id,
                                        std::int64_t part_number, std::string file_path,
                                        std::int64_t content_length,
                                        std::optional<std::string> content_md5,
                                        RateLimiter rate_limiter, std::optional<SSEType> sse) {
  auto client = write_client;
  if (sse) co_return std::unexpected(pav_refusal("upload_part_from_file", "sse"));
  if (content_md5) {
    if (auto* log = common_logger()) {
      log->warn("upload_part_from_file::content_md5 is ignored for pav client, bucket: {}, key: {}",
                bucket, key);
    }
  }
  pav::Body body = pav::Body::file(std::move(file_path));
  co_return co_await upload_one_part(std::move(client), "upload_part_from_file", std::move(bucket),
                                     std::move(key), std::move(upload_id), part_number,
                                     std::move(body), content_length, std::move(rate_limiter));
}

asio::awaitable<QelResult<std::pair<CompleteUploadResult, ResponseInfo>>>
OrbinelPavClient::complete_multipart_upload(std::string bucket, std::string key,
                                            std::string upload_id, std::vector<CompletedPart> parts,
                                            bool forbid_overwrite,
                                            std::optional<std::string> if_match) {
  auto client = write_client;
  if (forbid_overwrite || if_match) {
    co_return std::unexpected(
        pav_refusal("complete_multipart_upload", "forbid_overwrite|if_match"));
  }
  auto in = pav_input_in<pav::CompleteMultipartUploadInput>(bucket);
  if (!in) co_return std::unexpected(std::move(in.error()));
  in->parts.reserve(parts.size());
  // In the caller's order: no sorting, duplicates kept.
  for (auto& [number, etag] : parts) {
    auto n = pav_part_number(number, "complete_multipart_upload");
    if (!n) co_return std::unexpected(std::move(n.error()));
    pav::CompletedPart part;
    part.part_number = *n;
    part.etag = std::move(etag);
    in->parts.push_back(std::move(part));
  }
  in->file_path = std::move(key);
  in->upload_id = std::move(upload_id);
  auto out = co_await client->complete_multipart_upload(std::move(*in));
  if (!out) co_return std::unexpected(trans_pav_error(std::move(out.error())));
  CompleteUploadResult result;
  result.etag = std::move(out->etag);
  result.crc64 = out->hash_crc64_ecma;
  co_return std::pair{std::move(result), pav_response_info(out->response_info)};
}

asio::awaitable<QelResult<ResponseInfo>> OrbinelPavClient::abort_multipart_upload(
    std::string bucket, std::string key, std::string upload_id) {
  auto client = write_client;
  auto in = pav_input_in<pav::AbortMultipartUploadInput>(bucket);
  if (!in) co_return std::unexpected(std::move(in.error()));
  in->file_path = std::move(key);
  in->upload_id = std::move(upload_id);
  co_return pav_response_of(co_await client->abort_multipart_upload(std::move(*in)));
}

}  // namespace qelnativeclient_core
