// OrbinelPavClient: file reads and status, whole-file writes, deletes, renames, metadata changes
// and server-side copies.
#include <fmt/format.h>

#include "backends/pav/pav_support.hpp"
#include "backends/range_answer.hpp"
#include "qel_platform/time.hpp"
#include "qelnativeclient_core/common.hpp"
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/logging.hpp"

namespace qelnativeclient_core {

namespace pav = orb_pav_sdk;

// ---------------------------------------------------------------- reads and status

namespace {

// The road of both reads once their own fields are set: path, range and limiter, then one read.
asio::awaitable<QelResult<GetObjectOutput>> read_file(std::shared_ptr<PavSdkClient> client,
                                                      pav::GetFileInput in, std::string key,
                                                      std::optional<std::string> range,
                                                      const RateLimiter& rate_limiter) {
  in.file_path = std::move(key);
  in.range = range;
  in.rate_limiter = pav_rate_limiter_of(rate_limiter);
  const std::string if_match = in.if_match.value_or(std::string());
  auto out = co_await client->get_file(std::move(in));
  if (!out) co_return std::unexpected(trans_pav_error(std::move(out.error())));
  co_return range_checked(range.value_or(std::string()), pav_get_output_of(std::move(*out)),
                          if_match);
}

// The status of one file, the road of both status calls.
asio::awaitable<QelResult<pav::HeadFileOutput>> head_file(std::shared_ptr<PavSdkClient> client,
                                                          const std::string& bucket,
                                                          std::string key) {
  auto in = pav_input_in<pav::HeadFileInput>(bucket);
  if (!in) co_return std::unexpected(std::move(in.error()));
  in->file_path = std::move(key);
  auto out = co_await client->head_file(std::move(*in));
  if (!out) co_return std::unexpected(trans_pav_error(std::move(out.error())));
  co_return std::move(*out);
}

}  // namespace

asio::awaitable<QelResult<GetObjectOutput>> OrbinelPavClient::get_object(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<std::string> if_match, std::optional<std::string> range, RateLimiter rate_limiter,
    std::optional<SSEType> sse) {
  return get_object_into(std::move(bucket), std::move(key), std::move(version_id),
                         std::move(if_match), std::move(range), std::move(rate_limiter),
                         std::move(sse), nullptr);
}

asio::awaitable<QelResult<GetObjectOutput>> OrbinelPavClient::get_object_into(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<std::string> if_match, std::optional<std::string> range, RateLimiter rate_limiter,
    std::optional<SSEType> sse, qel_platform::BodyLenderPtr body_lender) {
  auto client = read_client;
  if (version_id || sse) co_return std::unexpected(pav_refusal("get_object", "version_id|sse"));
  auto in = pav_input_in<pav::GetFileInput>(bucket);
  if (!in) co_return std::unexpected(std::move(in.error()));
  in->if_match = std::move(if_match);
  in->body_lender = std::move(body_lender);
  co_return co_await read_file(std::move(client), std::move(*in), std::move(key), std::move(range),
                               rate_limiter);
}

asio::awaitable<QelResult<GetObjectOutput>> OrbinelPavClient::do_get_uploaded_part(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::optional<std::string> range, RateLimiter rate_limiter, std::optional<SSEType> sse) {
  auto client = read_client;
  if (sse) co_return std::unexpected(pav_refusal("get_uploaded_part", "sse"));
  auto in = pav_input_in<pav::GetFileInput>(bucket);
  if (!in) co_return std::unexpected(std::move(in.error()));
  auto number = pav_part_number(part_number, "get_uploaded_part");
  if (!number) co_return std::unexpected(std::move(number.error()));
  in->upload_id = std::move(upload_id);
  in->part_number = *number;
  co_return co_await read_file(std::move(client), std::move(*in), std::move(key), std::move(range),
                               rate_limiter);
}

asio::awaitable<QelResult<std::pair<QelObject, ResponseInfo>>> OrbinelPavClient::head_object(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<SSEType> sse) {
  auto client = read_client;
  if (version_id || sse) co_return std::unexpected(pav_refusal("head_object", "version_id|sse"));
  auto out = co_await head_file(std::move(client), bucket, key);
  if (!out) co_return std::unexpected(std::move(out.error()));
  const pav::ResponseInfo& info = out->response_info;
  QelObject o;
  const std::string expires = pav_header_or_empty(info, "expires");
  if (!expires.empty()) {
    auto parsed = qel_platform::parse_rfc2822(expires);
    if (!parsed) {
      co_return std::unexpected(
          new_qel_error_with_string("parse date time error with input " + expires));
    }
    o.meta.expires = DateTime{std::chrono::nanoseconds{parsed->unix_nanos()}};
  }
  o.bucket = std::move(bucket);
  o.key = std::move(key);
  o.etag = std::move(out->etag);
  o.object_type = std::move(out->file_type);
  o.meta.cache_control = pav_header_or_empty(info, "cache-control");
  o.meta.content_disposition = pav_header_or_empty(info, "content-disposition");
  o.meta.content_encoding = pav_header_or_empty(info, "content-encoding");
  o.meta.content_language = pav_header_or_empty(info, "content-language");
  o.meta.content_type = std::move(out->content_type);
  o.meta.user_meta = std::move(out->meta);
  o.size = out->size;
  o.crc64 = out->hash_crc64_ecma;
  o.last_modified = pav_time_from_millis(out->updated_at);
  o.storage_class = trans_storage_class(std::move(out->storage_class));
  co_return std::pair{std::move(o), pav_response_info(info)};
}

asio::awaitable<QelResult<std::pair<FileStatus, ResponseInfo>>> OrbinelPavClient::get_file_status(
    std::string bucket, std::string key) {
  auto client = read_client;
  auto out = co_await head_file(std::move(client), bucket, key);
  if (!out) co_return std::unexpected(std::move(out.error()));
  FileStatus status;
  status.key = std::move(key);
  status.crc64 = std::to_string(out->hash_crc64_ecma);
  status.etag = std::move(out->etag);
  status.file_type = std::move(out->file_type);
  status.size = out->size;
  status.last_modified = pav_time_from_millis(out->updated_at);
  co_return std::pair{std::move(status), pav_response_info(out->response_info)};
}

// ---------------------------------------------------------------- whole-file writes

namespace {

// The road of the three puts: write-option refusals, the namespace split, the metadata refusal,
// content type and user metadata, then one put on the write client.
asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>> put_whole_file(
    std::shared_ptr<PavSdkClient> client, std::string_view op, std::string bucket, std::string key,
    pav::Body body, std::int64_t content_length, std::optional<std::string> content_md5,
    WriteParameters wp, std::optional<MetaParameters> meta, RateLimiter rate_limiter) {
  if (auto refused = pav_refused_write_options(op, wp))
    co_return std::unexpected(std::move(*refused));
  if (content_md5) {
    if (auto* log = common_logger()) {
      log->warn("{}::content_md5 is ignored for pav client, bucket: {}, key: {}", op, bucket, key);
    }
  }
  auto addressed = pav_input_in<pav::PutFileInput>(bucket);
  if (!addressed) co_return std::unexpected(std::move(addressed.error()));
  if (auto refused = pav_refused_meta_options(op, meta))
    co_return std::unexpected(std::move(*refused));
  PavContent content = pav_content_of(wp, std::move(meta));
  pav::PutFileInput in = std::move(*addressed);
  if (content_length >= 0) in.content_length = static_cast<std::uint64_t>(content_length);
  in.body = std::move(body);
  in.file_path = std::move(key);
  in.content_type = std::move(content.content_type);
  if (content.user_meta) in.meta = std::move(*content.user_meta);
  if (auto limiter = pav_rate_limiter_of(rate_limiter)) {
    in = pav::PutFileInput::with_rate_limiter(std::move(in), std::move(limiter));
  }
  auto out = co_await client->put_file(std::move(in));
  if (!out) co_return std::unexpected(trans_pav_error(std::move(out.error())));
  PutResult result;
  result.etag = std::move(out->etag);
  result.crc64 = out->hash_crc64_ecma;
  co_return std::pair{std::move(result), pav_response_info(out->response_info)};
}

}  // namespace

asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>>
OrbinelPavClient::put_object_from_buffer(std::string bucket, std::string key,
                                         ByteChunkSourcePtr content, std::int64_t content_length,
                                         WriteParameters write_parameters,
                                         std::optional<MetaParameters> meta_parameters,
                                         RateLimiter rate_limiter) {
  auto client = write_client;
  pav::Body body = pav_body_of_chunks(std::move(content));
  co_return co_await put_whole_file(std::move(client), "put_object_from_buffer", std::move(bucket),
                                    std::move(key), std::move(body), content_length, std::nullopt,
                                    std::move(write_parameters), std::move(meta_parameters),
                                    std::move(rate_limiter));
}

asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>>
OrbinelPavClient::put_object_from_stream(std::string bucket, std::string key,
                                         ByteChunkStreamPtr content, std::int64_t content_length,
                                         WriteParameters write_parameters,
                                         std::optional<MetaParameters> meta_parameters,
                                         RateLimiter rate_limiter) {
  auto client = write_client;
  pav::Body body = pav_body_of_stream(std::move(content));
  co_return co_await put_whole_file(std::move(client), "put_object_from_stream", std::move(bucket),
                                    std::move(key), std::move(body), content_length, std::nullopt,
                                    std::move(write_parameters), std::move(meta_parameters),
                                    std::move(rate_limiter));
}

asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>>
OrbinelPavClient::put_object_from_file(std::string bucket, std::string key, std::string file_path,
                                       std::int64_t content_length,
                                       std::optional<std::string> content_md5,
                                       WriteParameters write_parameters,
                                       std::optional<MetaParameters> meta_parameters,
                                       RateLimiter rate_limiter) {
  auto client = write_client;
  pav::Body body = pav::Body::file(std::move(file_path));
  co_return co_await put_whole_file(std::move(client), "put_object_from_file", std::move(bucket),
                                    std::move(key), std::move(body), content_length,
                                    std::move(content_md5), std::move(write_parameters),
                                    std::move(meta_parameters), std::move(rate_limiter));
}

// ---------------------------------------------------------------- deletes

asio::awaitable<QelResult<ResponseInfo>> OrbinelPavClient::delete_object(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<std::string> if_match, bool recursive) {
  auto client = write_client;
  if (version_id) co_return std::unexpected(pav_refusal("delete_object", "version_id"));
  auto in = pav_input_in<pav::DeleteFileInput>(bucket);
  if (!in) co_return std::unexpected(std::move(in.error()));
  if (recursive) {
    // A folder delete takes no condition.
    co_return pav_response_of(co_await client->delete_folder(
        std::move(in->instance_id), std::move(in->space_id), std::move(key)));
  }
  in->file_path = std::move(key);
  in->if_match = std::move(if_match);
  auto out = co_await client->delete_file(std::move(*in));
  if (!out) co_return std::unexpected(trans_pav_error(std::move(out.error())));
  co_return pav_response_info(*out);
}

asio::awaitable<QelResult<ResponseInfo>> OrbinelPavClient::delete_multi_objects(
    std::string bucket, std::vector<std::string> keys) {
  // One file delete at a time, stopping at the first failure; the first answer is the result.
  std::optional<ResponseInfo> first;
  for (auto& key : keys) {
    auto done = co_await delete_object(bucket, std::move(key), std::nullopt, std::nullopt, false);
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (!first) first = std::move(*done);
  }
  co_return first.value_or(ResponseInfo{});
}

// ---------------------------------------------------------------- renames and metadata

asio::awaitable<QelResult<ResponseInfo>> OrbinelPavClient::rename_object(std::string bucket,
                                                                         std::string src_key,
                                                                         std::string dst_key,
                                                                         bool recursive_mkdir,
                                                                         bool forbid_overwrite) {
  auto client = write_client;
  if (recursive_mkdir) co_return std::unexpected(pav_refusal("rename_object", "recursive_mkdir"));
  auto in = pav_input_in<pav::RenameFileInput>(bucket);
  if (!in) co_return std::unexpected(std::move(in.error()));
  in->file_path = std::move(src_key);
  in->new_file_path = std::move(dst_key);
  in->forbid_overwrite = forbid_overwrite;
  co_return pav_response_of(co_await client->rename_file(std::move(*in)));
}

asio::awaitable<QelResult<ResponseInfo>> OrbinelPavClient::rename_folder(std::string bucket,
                                                                         std::string src_key,
                                                                         std::string dst_key,
                                                                         bool recursive_mkdir,
                                                                         bool forbid_overwrite) {
  auto client = write_client;
  if (recursive_mkdir) co_return std::unexpected(pav_refusal("rename_folder", "recursive_mkdir"));
  auto in = pav_input_in<pav::RenameFolderInput>(bucket);
  if (!in) co_return std::unexpected(std::move(in.error()));
  in->folder_path = std::move(src_key);
  in->new_folder_path = std::move(dst_key);
  in->forbid_overwrite = forbid_overwrite;
  co_return pav_response_of(co_await client->rename_folder(std::move(*in)));
}

asio::awaitable<QelResult<ResponseInfo>> OrbinelPavClient::set_object_meta(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    MetaParameters meta_parameters) {
  auto client = write_client;
  if (version_id) co_return std::unexpected(pav_refusal("set_object_meta", "version_id"));
  const MetaParameters& m = meta_parameters;
  if (!m.cache_control.empty() || !m.content_disposition.empty() || !m.content_encoding.empty() ||
      !m.content_language.empty() || m.expires || m.metadata_directive) {
    co_return std::unexpected(pav_refusal("set_object_meta",
                                          "cache_control|content_disposition|content_encoding|"
                                          "content_language|expires|metadata_directive"));
  }
  auto in = pav_input_in<pav::SetMetaInput>(bucket);
  if (!in) co_return std::unexpected(std::move(in.error()));
  in->file_path = std::move(key);
  in->content_type = std::move(meta_parameters.content_type);
  in->meta = std::move(meta_parameters.user_meta);
  co_return pav_response_of(co_await client->set_meta(std::move(*in)));
}

// ---------------------------------------------------------------- server-side copies

asio::awaitable<QelResult<std::pair<CopyResult, ResponseInfo>>> OrbinelPavClient::copy_object(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::optional<std::string> copy_source_if_match, std::optional<std::string> meta_directive,
    WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters,
    std::optional<SSEType> src_sse) {
  auto client = write_client;
  const WriteParameters& wp = write_parameters;
  if (wp.storage_class && *wp.storage_class != "STANDARD")
    co_return std::unexpected(pav_refusal("copy_object", "storage_class"));
  if (meta_directive && *meta_directive != "COPY")
    co_return std::unexpected(pav_refusal("copy_object", "meta_directive"));
  if (wp.content_type || wp.forbid_overwrite || wp.if_match || wp.sse || src_sse) {
    co_return std::unexpected(
        pav_refusal("copy_object", "content_type|forbid_overwrite|if_match|sse|src_sse"));
  }
  if (meta_parameters) co_return std::unexpected(pav_refusal("copy_object", "meta_parameters"));
  auto target = split_instance_space(bucket);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto source = split_instance_space(src_bucket);
  if (!source) co_return std::unexpected(std::move(source.error()));
  if (target->first != source->first) {
    co_return std::unexpected(
        new_qel_error("copy_object::src_instance_id must be same as instance_id"));
  }
  pav::CopyFileInput in;
  in.instance_id = std::move(source->first);
  in.space_id = std::move(source->second);
  in.file_path = std::move(src_key);
  in.copy_to_space_id = std::move(target->second);
  in.copy_to_path = std::move(key);
  in.copy_source_if_match = std::move(copy_source_if_match);
  in.auto_rename = false;
  auto out = co_await client->copy_file(std::move(in));
  if (!out) co_return std::unexpected(trans_pav_error(std::move(out.error())));
  co_return std::pair{CopyResult{}, pav_response_info(out->response_info)};
}

asio::awaitable<QelResult<std::pair<UploadPartCopyResult, ResponseInfo>>>
OrbinelPavClient::upload_part_copy(std::string bucket, std::string key, std::string src_bucket,
                                   std::string src_key, std::string upload_id,
                                   std::int64_t part_number,
                                   std::optional<std::string> copy_source_range,
                                   std::optional<std::string> copy_source_if_match,
                                   std::optional<SSEType> sse, std::optional<SSEType> src_sse) {
  auto client = write_client;
  if (src_bucket != bucket) {
    co_return std::unexpected(
        new_qel_error("upload_part_copy::src_bucket must be same as bucket for pav client"));
  }
  if (sse || src_sse) co_return std::unexpected(pav_refusal("upload_part_copy", "sse|src_sse"));
  auto in = pav_input_in<pav::UploadPartCopyInput>(bucket);
  if (!in) co_return std::unexpected(std::move(in.error()));
  auto number = pav_part_number(part_number, "upload_part_copy");
  if (!number) co_return std::unexpected(std::move(number.error()));
  in->file_path = std::move(key);
  in->upload_id = std::move(upload_id);
  in->from_path = std::move(src_key);
  in->range = std::move(copy_source_range);
  in->copy_source_if_match = std::move(copy_source_if_match);
  in->part_number = *number;
  auto out = co_await client->upload_part_copy(std::move(*in));
  if (!out) co_return std::unexpected(trans_pav_error(std::move(out.error())));
  UploadPartCopyResult result;
  result.part_number = out->part_number;
  result.etag = std::move(out->etag);
  co_return std::pair{std::move(result), pav_response_info(out->response_info)};
}

}  // namespace qelnativeclient_core
