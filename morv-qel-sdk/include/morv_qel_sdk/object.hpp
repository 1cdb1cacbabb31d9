// Records of the single-object operations and the two listings: inputs with their translation
// into requests, and outputs with their readers of the service's answers.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <qel_platform/time.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "morv_qel_sdk/common.hpp"
#include "morv_qel_sdk/config.hpp"
#include "morv_qel_sdk/http.hpp"
#include "morv_qel_sdk/internal.hpp"
#include "morv_qel_sdk/reader.hpp"

namespace morv_qel_sdk::object {

using common::TextMap;
using http::HttpRequest;
using internal::UserMeta;
using qel_platform::UtcDateTime;
using reader::Bytes;
using MetaMap = std::map<std::string, std::string>;
using Limiter = std::shared_ptr<common::RateLimiter>;

// Body kinds of requests.
using VecRequest = HttpRequest<reader::VecReader>;              // no body, or one buffer
using BytesListRequest = HttpRequest<reader::BytesListReader>;  // shared chunks
using FileRequest = HttpRequest<reader::FileReader>;            // a local file
using StreamRequest = HttpRequest<reader::BoxStream>;           // the caller's stream

// A shared cell that hands its stream out once.
class StreamCell {
 public:
  StreamCell() = default;
  explicit StreamCell(reader::BoxStream s) : stream_(std::move(s)) {}
  reader::BoxStream take() {
    std::lock_guard lk(mu_);
    return std::move(stream_);
  }
  bool empty() const {
    std::lock_guard lk(mu_);
    return stream_ == nullptr;
  }

 private:
  mutable std::mutex mu_;
  reader::BoxStream stream_;
};

// ---------------------------------------------------------------------- inputs --

struct GetObjectInput {
  std::string key;
  Limiter rate_limiter;
  std::string range;
  std::int64_t range_start = -1;
  std::int64_t range_end = -1;
  std::string if_match;
  TextMap request_header;
  std::string version_id;
  std::string upload_id;
  std::int64_t part_number = -1;
  TextMap request_query;
  // Where the body's bytes may land (the engine's request's; null: the engine's own buffers).
  qel_platform::BodyLenderPtr body_lender;

  Result<VecRequest> trans() const;
};

struct HeadObjectInput {
  std::string key;
  std::string version_id;
  TextMap request_header;
  Result<VecRequest> trans() const;
};

struct DeleteObjectInput {
  std::string key;
  std::string if_match;
  TextMap request_header;
  std::string version_id;
  Result<VecRequest> trans() const;
};

struct GetFileStatusInput {
  std::string key;
  Result<VecRequest> trans() const;
};

struct SetObjectMetaInput {
  std::string key;
  std::int64_t content_length = -1;
  std::string cache_control;
  std::string content_type;
  std::string content_language;
  std::string content_encoding;
  std::string content_disposition;
  std::optional<UtcDateTime> expires;
  TextMap request_header;
  MetaMap meta;
  std::string version_id;
  Result<VecRequest> trans() const;
};

struct CopyObjectInput {
  std::string key;
  TextMap request_header;
  std::string content_type;
  std::string content_disposition;
  bool forbid_overwrite = false;
  std::string if_match;
  std::string copy_source_if_match;
  std::string metadata_directive;
  MetaMap meta;
  std::string tagging;
  std::string src_key;
  std::string src_version_id;
  Result<VecRequest> trans() const;
};

struct PutObjectBasicInput {
  std::string key;
  Limiter rate_limiter;
  std::int64_t content_length = -1;
  std::string content_type;
  std::string content_disposition;
  std::string user_data;
  std::string tagging;
  std::string content_md5;
  std::string if_match;
  bool forbid_overwrite = false;
  MetaMap meta;
  TextMap request_header;
};

struct PutObjectInput : PutObjectBasicInput {
  std::shared_ptr<StreamCell> content = std::make_shared<StreamCell>();
  // The first translation takes the stream; later ones have no body.
  Result<StreamRequest> trans() const;
};

struct PutObjectFromBufferInput : PutObjectBasicInput {
  std::optional<Bytes> content;
  std::optional<std::vector<Bytes>> content_bytes_list;  // preferred over `content`
  Result<BytesListRequest> trans() const;
};

struct PutObjectFromFileInput : PutObjectBasicInput {
  std::string file_path;
  // Opens the file anew; `config.blocking_file_read` picks the reading mode.
  asio::awaitable<Result<FileRequest>> trans(const config::ConfigHolder& config) const;
};

struct AppendObjectBasicInput {
  std::string key;
  std::int64_t offset = 0;
  Limiter rate_limiter;
  std::uint64_t pre_hash_crc64ecma = 0;
  TextMap request_header;
  std::string content_type;
  std::string if_match;
  std::int64_t content_length = -1;
};

struct AppendObjectFromBufferInput : AppendObjectBasicInput {
  std::optional<Bytes> content;
  std::optional<std::vector<Bytes>> content_bytes_list;
  Result<BytesListRequest> trans() const;
};

struct AppendObjectFromFileInput : AppendObjectBasicInput {
  std::string file_path;
  asio::awaitable<Result<FileRequest>> trans(const config::ConfigHolder& config) const;
};

struct ListObjectsType2Input {
  std::string prefix;
  std::string delimiter;
  std::string start_after;
  std::string continuation_token;
  std::int64_t max_keys = -1;
  bool single_page = false;
  bool fetch_meta = false;
  static ListObjectsType2Input make() { return {}; }
  Result<VecRequest> trans() const;
};

struct ListObjectVersionsInput {
  std::string prefix;
  std::string delimiter;
  std::string key_marker;
  std::string version_id_marker;
  std::int64_t max_keys = -1;
  bool fetch_meta = false;
  static ListObjectVersionsInput make() { return {}; }
  Result<VecRequest> trans() const;
};

// --------------------------------------------------------------------- outputs --

struct HeadObjectOutput {
  RequestInfo request_info;
  std::string etag;
  std::optional<UtcDateTime> last_modified;
  bool delete_marker = false;
  std::string version_id;
  std::int64_t content_length = -1;
  std::string content_type;
  UserMeta meta;

  static Result<HeadObjectOutput> parse_by_header(const http::Response& response, RequestInfo info,
                                                  UserMeta meta);
};

// The head fields and the answer body; itself a stream of the body's chunks.
struct GetObjectOutput : HeadObjectOutput {
  std::shared_ptr<reader::MultifunctionalReader<reader::BoxStream>> content;
  asio::awaitable<reader::ChunkResult> next();
};

struct PutObjectOutput {
  RequestInfo request_info;
  std::string etag;
  std::string version_id;
  std::uint64_t hash_crc64ecma = 0;
};

struct AppendObjectOutput {
  RequestInfo request_info;
  std::int64_t next_append_offset = 0;
  std::uint64_t hash_crc64ecma = 0;
};

struct CopyObjectOutput {
  RequestInfo request_info;
  std::string version_id;
};

struct DeleteObjectOutput {
  RequestInfo request_info;
  std::string version_id;
  bool delete_marker = false;
};

struct SetObjectMetaOutput {
  RequestInfo request_info;
};

struct GetFileStatusOutput {
  RequestInfo request_info;
  std::string key;
  std::int64_t size = 0;
  std::optional<UtcDateTime> last_modified;
  std::string crc32;
  std::string crc64;
  std::string etag;
  std::string file_type;
};

// One user metadata pair of a listing ("Key"/"key", "Value"/"value").
struct MetaItem {
  std::string key;
  std::string value;
};

// Decoded listed metadata: the "x-qel-meta-" prefix dropped, names and values percent-decoded,
// names lower-cased; items that do not decode are skipped.
UserMeta decode_meta_items(std::optional<std::vector<MetaItem>> items);

// An unsigned decimal CRC-64 text; 0 when it does not read.
std::uint64_t parse_crc64_text(std::string_view text) noexcept;

struct ListedObject {
  std::string key;
  std::optional<std::string> last_modified;
  std::string etag;
  std::int64_t size = 0;
  std::optional<std::string> storage_class;
  std::string hash_crc64ecma_text;
  std::optional<std::vector<MetaItem>> user_meta;
  UserMeta meta;
  std::uint64_t hash_crc64ecma() const noexcept { return parse_crc64_text(hash_crc64ecma_text); }
};

struct ListObjectsType2Output {
  RequestInfo request_info;
  bool is_truncated = false;
  std::string start_after;
  std::int64_t key_count = 0;
  std::string next_continuation_token;
  std::optional<std::vector<std::string>> common_prefix;
  std::vector<ListedObject> objects;
};

struct ListObjectsType2OutputResponse {
  std::int32_t success = 0;
  ListObjectsType2Output payload;
};

struct ListedObjectVersion {
  std::string key;
  std::optional<std::string> last_modified;
  std::string etag;
  bool is_latest = false;
  std::int64_t size = 0;
  std::optional<std::string> storage_class;
  std::string version_id;
  std::optional<bool> delete_marker;
  std::string hash_crc64ecma_text;
  std::optional<std::vector<MetaItem>> user_meta;
  UserMeta meta;
  std::uint64_t hash_crc64ecma() const noexcept { return parse_crc64_text(hash_crc64ecma_text); }
};

struct ListedDeleteMarker {
  std::string key;
  std::optional<std::string> last_modified;
  bool is_latest = false;
  std::string version_id;
  common::Owner owner;
};

struct ListObjectVersionsOutput {
  RequestInfo request_info;
  std::string start_after;
  std::string start_after_version_id;
  std::vector<std::string> common_prefix;
  std::vector<ListedObjectVersion> objects;
  std::string delimiter;
  std::string encoding_type;
  bool is_truncated = false;
  std::string key_marker;
  std::int32_t max_keys = 0;
  std::string next_key_marker;
  std::string next_version_id_marker;
  std::string prefix;
  std::string version_id_marker;
  std::vector<ListedDeleteMarker> delete_markers;
};

struct ListObjectVersionsOutputResponse {
  std::int32_t success = 0;
  ListObjectVersionsOutput payload;
};

// The file-status document as read ("LastModified" still text).
struct FileStatusDocument {
  std::string key;
  std::int64_t size = 0;
  std::optional<std::string> last_modified;
  std::string crc32;
  std::string crc64;
  std::string etag;
  std::string file_type;
};

using JsonStatus = std::expected<void, qel_platform::json::Error>;
JsonStatus read_json(qel_platform::json::Reader& r, MetaItem& out);
JsonStatus read_json(qel_platform::json::Reader& r, ListedObject& out);
JsonStatus read_json(qel_platform::json::Reader& r, ListObjectsType2Output& out);
JsonStatus read_json(qel_platform::json::Reader& r, ListObjectsType2OutputResponse& out);
JsonStatus read_json(qel_platform::json::Reader& r, ListedObjectVersion& out);
JsonStatus read_json(qel_platform::json::Reader& r, ListedDeleteMarker& out);
JsonStatus read_json(qel_platform::json::Reader& r, ListObjectVersionsOutput& out);
JsonStatus read_json(qel_platform::json::Reader& r, ListObjectVersionsOutputResponse& out);
JsonStatus read_json(qel_platform::json::Reader& r, FileStatusDocument& out);

// ------------------------------------------------------------- answer readers --
// Non-template parts of the output parsers.

// The CRC-64 check of put and append: the service's value against the sent body's.
Result<std::uint64_t> checked_crc64(const http::Response& response,
                                    const std::optional<http::RequestContext>& ctx);
Result<PutObjectOutput> parse_put(const http::Response& response,
                                  const std::optional<http::RequestContext>& ctx, RequestInfo info);
Result<AppendObjectOutput> parse_append(const http::Response& response,
                                        const std::optional<http::RequestContext>& ctx,
                                        RequestInfo info);
Result<GetObjectOutput> parse_get(http::Response response,
                                  const std::optional<http::RequestContext>& ctx, RequestInfo info,
                                  UserMeta meta);
asio::awaitable<Result<GetFileStatusOutput>> parse_file_status(http::Response response,
                                                               RequestInfo info);
// A copy's success status stands unless its body says otherwise: the service may answer a copy
// with the V1 error document ({"Success": n, "error": {...}}, "Success" an integer or a boolean).
// A document whose "Success" is 0 or less (false), or that has an "error" and no "Success", is
// the server error it describes (message and ec of the detail, code the status as text, the
// message "the copy answer reports no success" when the detail has none). An empty body, or any
// other, gives the output.
asio::awaitable<Result<CopyObjectOutput>> parse_copy(http::Response response, RequestInfo info);
asio::awaitable<Result<ListObjectsType2Output>> parse_list_objects(http::Response response,
                                                                   RequestInfo info);
asio::awaitable<Result<ListObjectVersionsOutput>> parse_list_versions(http::Response response,
                                                                      RequestInfo info);

}  // namespace morv_qel_sdk::object

// ------------------------------------------------- checks and parser contracts --

namespace morv_qel_sdk::internal {

#define MORV_KEYED_INPUT(Type, Name)                                                         \
  template <>                                                                                \
  struct InputDescriptor<Type> {                                                             \
    static constexpr std::string_view operation = Name;                                      \
    static Result<std::string_view> key(const Type& in) { return std::string_view(in.key); } \
  };
#define MORV_KEYLESS_INPUT(Type, Name)                  \
  template <>                                           \
  struct InputDescriptor<Type> : KeylessInput {         \
    static constexpr std::string_view operation = Name; \
  };

MORV_KEYED_INPUT(object::GetObjectInput, "GetObject")
MORV_KEYED_INPUT(object::PutObjectInput, "PutObject")
MORV_KEYED_INPUT(object::PutObjectFromBufferInput, "PutObjectFromBuffer")
MORV_KEYED_INPUT(object::PutObjectFromFileInput, "PutObjectFromFile")
MORV_KEYED_INPUT(object::AppendObjectFromBufferInput, "AppendObjectFromBuffer")
MORV_KEYED_INPUT(object::AppendObjectFromFileInput, "AppendObjectFromFile")
MORV_KEYED_INPUT(object::CopyObjectInput, "CopyObject")
MORV_KEYED_INPUT(object::HeadObjectInput, "HeadObject")
MORV_KEYED_INPUT(object::DeleteObjectInput, "DeleteObject")
MORV_KEYED_INPUT(object::GetFileStatusInput, "GetFileStatus")
MORV_KEYED_INPUT(object::SetObjectMetaInput, "SetObjectMeta")
MORV_KEYLESS_INPUT(object::ListObjectsType2Input, "ListObjectsType2")
MORV_KEYLESS_INPUT(object::ListObjectVersionsInput, "ListObjectVersions")

template <>
struct OutputParser<object::HeadObjectOutput> {
  template <class Req>
  static asio::awaitable<Result<object::HeadObjectOutput>> parse(Req, http::Response response,
                                                                 RequestInfo info, UserMeta meta,
                                                                 std::uint8_t) {
    co_return object::HeadObjectOutput::parse_by_header(response, std::move(info), std::move(meta));
  }
};

template <>
struct OutputParser<object::GetObjectOutput> {
  template <class Req>
  static asio::awaitable<Result<object::GetObjectOutput>> parse(Req request,
                                                                http::Response response,
                                                                RequestInfo info, UserMeta meta,
                                                                std::uint8_t) {
    co_return object::parse_get(std::move(response), request.request_context, std::move(info),
                                std::move(meta));
  }
};

template <>
struct OutputParser<object::PutObjectOutput> {
  template <class Req>
  static asio::awaitable<Result<object::PutObjectOutput>> parse(Req request,
                                                                http::Response response,
                                                                RequestInfo info, UserMeta,
                                                                std::uint8_t) {
    co_return object::parse_put(response, request.request_context, std::move(info));
  }
};

template <>
struct OutputParser<object::AppendObjectOutput> {
  template <class Req>
  static asio::awaitable<Result<object::AppendObjectOutput>> parse(Req request,
                                                                   http::Response response,
                                                                   RequestInfo info, UserMeta,
                                                                   std::uint8_t) {
    co_return object::parse_append(response, request.request_context, std::move(info));
  }
};

template <>
struct OutputParser<object::CopyObjectOutput> {
  template <class Req>
  static asio::awaitable<Result<object::CopyObjectOutput>> parse(Req, http::Response response,
                                                                 RequestInfo info, UserMeta,
                                                                 std::uint8_t) {
    co_return co_await object::parse_copy(std::move(response), std::move(info));
  }
};

template <>
struct OutputParser<object::DeleteObjectOutput> {
  template <class Req>
  static asio::awaitable<Result<object::DeleteObjectOutput>> parse(Req, http::Response response,
                                                                   RequestInfo info, UserMeta,
                                                                   std::uint8_t) {
    object::DeleteObjectOutput out;
    out.request_info = std::move(info);
    out.version_id = common::get_header_value(response.headers(), "x-qel-version-id");
    out.delete_marker =
        common::get_header_value(response.headers(), "x-qel-delete-marker") == "true";
    co_return out;
  }
};

template <>
struct OutputParser<object::SetObjectMetaOutput> {
  template <class Req>
  static asio::awaitable<Result<object::SetObjectMetaOutput>> parse(Req, http::Response,
                                                                    RequestInfo info, UserMeta,
                                                                    std::uint8_t) {
    object::SetObjectMetaOutput out;
    out.request_info = std::move(info);
    co_return out;
  }
};

template <>
struct OutputParser<object::GetFileStatusOutput> {
  template <class Req>
  static asio::awaitable<Result<object::GetFileStatusOutput>> parse(Req, http::Response response,
                                                                    RequestInfo info, UserMeta,
                                                                    std::uint8_t) {
    co_return co_await object::parse_file_status(std::move(response), std::move(info));
  }
};

template <>
struct OutputParser<object::ListObjectsType2Output> {
  template <class Req>
  static asio::awaitable<Result<object::ListObjectsType2Output>> parse(Req, http::Response response,
                                                                       RequestInfo info, UserMeta,
                                                                       std::uint8_t) {
    co_return co_await object::parse_list_objects(std::move(response), std::move(info));
  }
};

template <>
struct OutputParser<object::ListObjectVersionsOutput> {
  template <class Req>
  static asio::awaitable<Result<object::ListObjectVersionsOutput>> parse(Req,
                                                                         http::Response response,
                                                                         RequestInfo info, UserMeta,
                                                                         std::uint8_t) {
    co_return co_await object::parse_list_versions(std::move(response), std::move(info));
  }
};

}  // namespace morv_qel_sdk::internal
