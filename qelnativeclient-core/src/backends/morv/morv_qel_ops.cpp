// MorvQelClient: reads, writes, multipart, listings, copy, rename, deletes and metadata. Each slot
// checks its options, takes the bucket's SDK client from the read or the write pool, awaits one
// SDK operation and maps its output.
#include "backends/morv/uni_client_morv_qel.hpp"
#include "backends/range_answer.hpp"
#include "qelnativeclient_core/common.hpp"
#include "qelnativeclient_core/error.hpp"

namespace qelnativeclient_core {

namespace sdk = morv_qel_sdk;
namespace obj = morv_qel_sdk::object;
namespace mp = morv_qel_sdk::multipart;

namespace {

// Copies the headers and leaves `info` intact, so callers may still read other headers afterwards.
// It has to run before the SDK output that owns `info` is moved away.
ResponseInfo info_of(const sdk::RequestInfo& info) {
  return ResponseInfo{info.request_id, HeaderMap(info.header.begin(), info.header.end()),
                      info.status_code};
}

// The sum is taken in nanoseconds: 2 seconds and 500 nanos become 2,000,000,500 ns since the
// epoch. set_object_meta does the reverse with the same unit.
DateTime date_time_of(const qel_platform::UtcDateTime& t) {
  return DateTime(std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nanos));
}

OptDateTime opt_date_time(const std::optional<qel_platform::UtcDateTime>& t) {
  if (!t) return std::nullopt;
  return date_time_of(*t);
}

// An RFC 2822 text: none when empty; "parse date time error with input {}" when it does not parse.
QelResult<OptDateTime> rfc2822(const std::string& text) {
  if (text.empty()) return OptDateTime{};
  auto t = qel_platform::parse_rfc2822(text);
  if (!t)
    return std::unexpected(new_qel_error(fmt::format("parse date time error with input {}", text)));
  return OptDateTime{date_time_of(*t)};
}

// A missing field and an empty text both end as "no time"; only a non-empty text that does not
// parse is an error.
QelResult<OptDateTime> listed_time(const std::optional<std::string>& text) {
  if (!text) return OptDateTime{};
  return rfc2822(*text);
}

// Shares ownership of the limiter with the caller's choice. NoRateLimiter and the limiters of the
// other back ends answer null. The registration of this back end hands out NoRateLimiter, so a
// limiter arrives here only when a caller passes a MorvQelRateLimiter itself.
std::shared_ptr<sdk::common::RateLimiter> morv_limiter(const RateLimiter& choice) {
  if (const auto* m = std::get_if<MorvQelRateLimiter>(&choice)) return m->limiter;
  return nullptr;
}

// No storage class and exactly "STANDARD" pass. The comparison is literal, so "standard" or an
// empty text counts as another class and gets the write refused.
bool not_standard(const std::optional<std::string>& storage_class) {
  return storage_class && *storage_class != "STANDARD";
}

// Pulls the source until it answers none, which uses it up; the chunks are moved into the list as
// they come, without being joined. `source` must not be null, so the callers test it first.
std::vector<ByteChunk> drain(ByteChunkSourcePtr& source) {
  std::vector<ByteChunk> chunks;
  while (auto c = source->next()) chunks.push_back(std::move(*c));
  return chunks;
}

// A std::map iterates in key order, so the metadata handed out has a stable order whatever
// container the SDK uses.
std::map<std::string, std::string> ordered(const sdk::internal::UserMeta& m) {
  return std::map<std::string, std::string>(m.begin(), m.end());
}

// The body of a GET: the SDK answer itself, read in order; dropping it closes the response.
class MorvGetBody final : public ByteChunkStream {
 public:
  // Takes over the whole SDK output, so the response lives exactly as long as this body.
  explicit MorvGetBody(obj::GetObjectOutput output) : output_(std::move(output)) {}
  asio::awaitable<qel_platform::ChunkResult<std::string>> next() override {
    auto r = co_await output_.next();
    // Only the message text survives, because the error type of ByteChunkStream is a plain string.
    // A successful answer passes through unchanged.
    if (!r) co_return std::unexpected(std::move(r.error().message));
    co_return std::move(*r);
  }

 private:
  obj::GetObjectOutput output_;
};

// The caller's body stream as an SDK body stream.
class CallerStream final : public sdk::reader::BodyStream {
 public:
  // `inner` must not be null, as next() dereferences it unchecked. Both places that build a
  // CallerStream test the content first.
  explicit CallerStream(ByteChunkStreamPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<sdk::reader::ChunkResult> next() override {
    auto r = co_await inner_->next();
    // The caller's error is a bare text without a kind, so it is reported to the SDK as
    // Kind::Other with that text as its message.
    if (!r)
      co_return std::unexpected(sdk::reader::IoError{sdk::reader::IoError::Kind::Other, r.error()});
    co_return std::move(*r);
  }

 private:
  ByteChunkStreamPtr inner_;
};

// The GetResult and body of a GET answer (whole object, range or uploaded part), or the error of
// an answer that is not the range asked for or not of the version its If-Match condition named
// (`if_match`, empty when none) or, after that, of its CRC-64 header (the answer, and with it the
// response, is dropped).
QelResult<GetObjectOutput> get_output_of(obj::GetObjectOutput out, std::string_view range,
                                         std::string_view if_match) {
  // Parsed now because `out` is moved into the body below, but a parse error is held back until
  // the range and version checks have passed. An answer with both a wrong range and an unreadable
  // CRC-64 header therefore reports the range.
  auto crc = morv_crc64_of_header(out.request_info.header);
  GetObjectOutput answer;
  answer.result = GetResult{get_header_value_string(out.request_info.header, "content-range"),
                            out.etag, 0, out.content_length};
  // Last read of `out` before the next statement moves it into the body; anything else needed from
  // the response has to be taken above that move.
  answer.info = info_of(out.request_info);
  answer.body = std::make_unique<MorvGetBody>(std::move(out));
  // An empty `range` or `if_match` means that none was asked for. The answer is moved in and comes
  // back on success, so from here on it is reached through `checked`.
  auto checked = range_checked(range, std::move(answer), if_match);
  if (!checked) return checked;
  if (!crc) return std::unexpected(std::move(crc.error()));
  // The checksum is filled in last, once every check has passed.
  checked->result.crc64 = *crc;
  return checked;
}

// The common put fields: content length, write options and metadata.
void apply_put(obj::PutObjectBasicInput& in, std::int64_t content_length, const WriteParameters& wp,
               std::optional<MetaParameters> meta, const RateLimiter& rate_limiter) {
  // The length is the caller's figure; nothing here measures the content against it.
  in.content_length = content_length;
  if (wp.content_type) in.content_type = *wp.content_type;
  in.forbid_overwrite = wp.forbid_overwrite;
  if (wp.if_match) in.if_match = *wp.if_match;
  if (meta) {
    // The content type of the write options wins and the metadata's is the fallback. With
    // "text/plain" in the options and "image/png" in the metadata, "text/plain" is sent; if the
    // options have none or an empty one, "image/png" is.
    if (in.content_type.empty()) in.content_type = std::move(meta->content_type);
    // Content type, disposition and user entries are what a put forwards of the metadata;
    // set_object_meta forwards the further fields.
    in.content_disposition = std::move(meta->content_disposition);
    in.meta = std::move(meta->user_meta);
  }
  // Null when no limiter of this back end was chosen.
  in.rate_limiter = morv_limiter(rate_limiter);
}

// An append takes no metadata and does not pass forbid_overwrite on, unlike apply_put. Options
// that are absent leave the SDK input's own defaults in place.
void apply_append(obj::AppendObjectBasicInput& in, std::int64_t content_length,
                  std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_hash_crc64,
                  const WriteParameters& wp, const RateLimiter& rate_limiter) {
  in.content_length = content_length;
  if (wp.content_type) in.content_type = *wp.content_type;
  if (wp.if_match) in.if_match = *wp.if_match;
  // Tests for presence, not for a non-zero value: an offset of 0, the start of the object, is set
  // explicitly, and so is a previous CRC-64 of 0 below.
  if (offset) in.offset = *offset;
  if (pre_hash_crc64) in.pre_hash_crc64ecma = *pre_hash_crc64;
  in.rate_limiter = morv_limiter(rate_limiter);
}

// The storage-class and encryption refusals of a write, in that order.
std::optional<QelError> write_refusal(std::string_view slot, const WriteParameters& wp) {
  // The slot name goes into the refusal so that the caller sees which operation was rejected.
  // Callers run this before asking the pool for a client, so a refused write sends no request of
  // its own. If both options are unsupported, only the storage class is reported.
  if (not_standard(wp.storage_class)) return morv_option_refusal(slot, "storage_class");
  if (wp.sse) return morv_option_refusal(slot, "sse");
  return std::nullopt;
}

// Shared by the buffer, stream and file uploads. The part has already been accepted when the
// header is parsed, so an error from here does not mean that the part is missing on the server.
QelResult<std::pair<UploadPartResult, ResponseInfo>> part_result_of(
    const mp::UploadPartOutput& out) {
  auto crc = morv_crc64_of_header(out.request_info.header);
  if (!crc) return std::unexpected(std::move(crc.error()));
  // The part number is the one in the SDK's output, not the one the caller asked for.
  return std::pair{UploadPartResult{out.part_number, out.etag, *crc}, info_of(out.request_info)};
}

// The bucket comes from the caller, who must therefore keep it through the loop over the entries.
// A bad time fails the conversion instead of producing an object without a time.
QelResult<QelObject> object_of_listed(const std::string& bucket, const obj::ListedObject& listed) {
  auto lm = listed_time(listed.last_modified);
  if (!lm) return std::unexpected(std::move(lm.error()));
  QelObject o;
  o.bucket = bucket;
  o.key = listed.key;
  o.etag = listed.etag;
  o.meta.user_meta = ordered(listed.meta);
  o.size = listed.size;
  o.crc64 = listed.hash_crc64ecma();
  o.last_modified = *lm;
  // value_or makes a temporary string that lives until the end of this statement, so the view on
  // it must not be kept. A missing class is translated like an empty text.
  o.storage_class = trans_storage_class(std::string_view(listed.storage_class.value_or("")));
  return o;
}

// Follows object_of_listed and adds the version id and the latest flag. Delete markers do not pass
// through here; list_versions converts them itself.
QelResult<QelVersion> version_of_listed(const std::string& bucket,
                                        const obj::ListedObjectVersion& listed) {
  auto lm = listed_time(listed.last_modified);
  if (!lm) return std::unexpected(std::move(lm.error()));
  QelVersion v;
  v.bucket = bucket;
  v.key = listed.key;
  v.version_id = listed.version_id;
  v.etag = listed.etag;
  v.meta.user_meta = ordered(listed.meta);
  v.size = listed.size;
  v.crc64 = listed.hash_crc64ecma();
  v.last_modified = *lm;
  v.is_latest = listed.is_latest;
  // As for objects, the view is on a temporary that ends with this statement.
  v.storage_class = trans_storage_class(std::string_view(listed.storage_class.value_or("")));
  return v;
}

}  // namespace

// ---------------------------------------------------------------- reads

asio::awaitable<QelResult<GetObjectOutput>> MorvQelClient::get_object(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<std::string> if_match, std::optional<std::string> range, RateLimiter rate_limiter,
    std::optional<SSEType> sse) {
  // Not a coroutine itself: it moves its arguments into the frame of get_object_into and returns
  // that awaitable. The null lender is the only difference between the two slots, so changes to
  // the read belong in get_object_into.
  return get_object_into(std::move(bucket), std::move(key), std::move(version_id),
                         std::move(if_match), std::move(range), std::move(rate_limiter),
                         std::move(sse), nullptr);
}

// Refuses encryption, gets the bucket's client, sends one GET and lets get_output_of check the
// answer. The body is not read here: it is returned as a stream that still holds the response.
asio::awaitable<QelResult<GetObjectOutput>> MorvQelClient::get_object_into(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<std::string> if_match, std::optional<std::string> range, RateLimiter rate_limiter,
    std::optional<SSEType> sse, qel_platform::BodyLenderPtr body_lender) {
  if (sse) co_return std::unexpected(morv_option_refusal("get_object", "sse"));
  // The client belongs to a bucket, which is why the SDK inputs in these methods carry none and
  // `bucket` can be moved here. Reads and listings use read_pool; changes to objects and uploads
  // use write_pool.
  auto client = co_await read_pool.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  obj::GetObjectInput in;
  in.key = std::move(key);
  in.body_lender = std::move(body_lender);
  // An absent option leaves the field at the SDK input's default, here and in the other methods.
  if (version_id) in.version_id = std::move(*version_id);
  if (if_match) in.if_match = std::move(*if_match);
  if (range) in.range = std::move(*range);
  in.rate_limiter = morv_limiter(rate_limiter);
  auto out = co_await (*client)->get_object(in);
  if (!out) co_return std::unexpected(trans_morv_qel_error(std::move(out.error())));
  // The range and condition are read back from `in`, since the parameters were moved from. The
  // views stay valid because get_output_of is an ordinary call that finishes while `in` is alive.
  co_return get_output_of(std::move(*out), in.range, in.if_match);
}

// Builds the object from three sources: the request supplies bucket and key, the SDK output the
// size, etag, type and user metadata, and the raw headers the rest.
asio::awaitable<QelResult<std::pair<QelObject, ResponseInfo>>> MorvQelClient::head_object(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<SSEType> sse) {
  if (sse) co_return std::unexpected(morv_option_refusal("head_object", "sse"));
  // Passed as a copy, like the key below, because both are still needed to fill the answer.
  auto client = co_await read_pool.get_client(bucket);
  if (!client) co_return std::unexpected(std::move(client.error()));
  obj::HeadObjectInput in;
  in.key = key;
  if (version_id) in.version_id = std::move(*version_id);
  auto out = co_await (*client)->head_object(in);
  if (!out) co_return std::unexpected(trans_morv_qel_error(std::move(out.error())));
  const auto& h = out->request_info.header;
  // Checked before the object is built, so an unreadable checksum header fails the whole request.
  auto crc = morv_crc64_of_header(h);
  if (!crc) co_return std::unexpected(std::move(crc.error()));
  QelObject o;
  o.storage_class = trans_storage_class(get_header_value_string(h, "x-qel-storage-class"));
  o.meta.cache_control = get_header_value_string(h, "cache-control");
  o.meta.content_disposition = get_header_value_string(h, "content-disposition");
  o.meta.content_encoding = get_header_value_string(h, "content-encoding");
  o.meta.content_language = get_header_value_string(h, "content-language");
  // A header that is not an RFC 2822 date fails the head request rather than being dropped:
  // "expires: 0" answers "parse date time error with input 0".
  auto expires = rfc2822(get_header_value_string(h, "expires"));
  if (!expires) co_return std::unexpected(std::move(expires.error()));
  o.meta.expires = *expires;
  o.meta.content_type = out->content_type;
  o.meta.user_meta = ordered(out->meta);
  o.bucket = std::move(bucket);
  o.key = std::move(key);
  o.etag = out->etag;
  o.size = out->content_length;
  o.crc64 = *crc;
  // The SDK delivers this time already parsed, so unlike "expires" it cannot fail here.
  o.last_modified = opt_date_time(out->last_modified);
  co_return std::pair{std::move(o), info_of(out->request_info)};
}

// Takes no options and so has nothing to refuse. Both checksums come from fields of the SDK
// output, so no header is parsed and the conversion cannot fail once the request has succeeded.
asio::awaitable<QelResult<std::pair<FileStatus, ResponseInfo>>> MorvQelClient::get_file_status(
    std::string bucket, std::string key) {
  auto client = co_await read_pool.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  obj::GetFileStatusInput in;
  in.key = std::move(key);
  auto out = co_await (*client)->get_file_status(in);
  if (!out) co_return std::unexpected(trans_morv_qel_error(std::move(out.error())));
  FileStatus s;
  s.key = out->key;
  s.crc32 = out->crc32;
  s.crc64 = out->crc64;
  s.etag = out->etag;
  s.file_type = out->file_type;
  s.size = out->size;
  s.last_modified = opt_date_time(out->last_modified);
  co_return std::pair{std::move(s), info_of(out->request_info)};
}

// ---------------------------------------------------------------- puts and appends

asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>>
MorvQelClient::put_object_from_buffer(std::string bucket, std::string key,
                                      ByteChunkSourcePtr content, std::int64_t content_length,
                                      WriteParameters write_parameters,
                                      std::optional<MetaParameters> meta_parameters,
                                      RateLimiter rate_limiter) {
  // The refusal comes first, so a rejected put neither takes a client nor consumes the caller's
  // content.
  if (auto r = write_refusal("put_object_from_buffer", write_parameters))
    co_return std::unexpected(std::move(*r));
  auto client = co_await write_pool.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  obj::PutObjectFromBufferInput in;
  in.key = std::move(key);
  // The SDK input takes a list of chunks, so the source is emptied before the request starts and
  // its chunks are held in memory for the request. A null source leaves the list at its default,
  // while content_length is still sent as given.
  if (content) in.content_bytes_list = drain(content);
  apply_put(in, content_length, write_parameters, std::move(meta_parameters), rate_limiter);
  auto out = co_await (*client)->put_object_from_buffer(in);
  if (!out) co_return std::unexpected(trans_morv_qel_error(std::move(out.error())));
  // For puts the SDK output already carries the checksum as a field, so no header needs parsing
  // here.
  co_return std::pair{PutResult{out->etag, out->hash_crc64ecma}, info_of(out->request_info)};
}

// Unlike the buffer form, the content is not collected first; the SDK pulls it chunk by chunk
// through CallerStream while sending.
asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>>
MorvQelClient::put_object_from_stream(std::string bucket, std::string key,
                                      ByteChunkStreamPtr content, std::int64_t content_length,
                                      WriteParameters write_parameters,
                                      std::optional<MetaParameters> meta_parameters,
                                      RateLimiter rate_limiter) {
  if (auto r = write_refusal("put_object_from_stream", write_parameters))
    co_return std::unexpected(std::move(*r));
  auto client = co_await write_pool.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  obj::PutObjectInput in;
  in.key = std::move(key);
  // CallerStream translates the error type and StreamCell is the holder that the SDK input
  // expects. Null content must skip this, because CallerStream would dereference it.
  if (content)
    in.content =
        std::make_shared<obj::StreamCell>(std::make_shared<CallerStream>(std::move(content)));
  apply_put(in, content_length, write_parameters, std::move(meta_parameters), rate_limiter);
  auto out = co_await (*client)->put_object(in);
  if (!out) co_return std::unexpected(trans_morv_qel_error(std::move(out.error())));
  co_return std::pair{PutResult{out->etag, out->hash_crc64ecma}, info_of(out->request_info)};
}

// The file is not opened or measured here: path, length and MD5 go to the SDK as the caller gave
// them.
asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>> MorvQelClient::put_object_from_file(
    std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
    std::optional<std::string> content_md5, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters, RateLimiter rate_limiter) {
  if (auto r = write_refusal("put_object_from_file", write_parameters))
    co_return std::unexpected(std::move(*r));
  auto client = co_await write_pool.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  obj::PutObjectFromFileInput in;
  in.key = std::move(key);
  in.file_path = std::move(file_path);
  // Of the three puts, this is the one that accepts an MD5 from the caller.
  if (content_md5) in.content_md5 = std::move(*content_md5);
  apply_put(in, content_length, write_parameters, std::move(meta_parameters), rate_limiter);
  auto out = co_await (*client)->put_object_from_file(in);
  if (!out) co_return std::unexpected(trans_morv_qel_error(std::move(out.error())));
  co_return std::pair{PutResult{out->etag, out->hash_crc64ecma}, info_of(out->request_info)};
}

// Appends a file's content. Without an offset or a previous checksum those fields keep the SDK's
// defaults, so a caller who continues a known object has to pass them.
asio::awaitable<QelResult<std::pair<AppendResult, ResponseInfo>>>
MorvQelClient::append_object_from_file(std::string bucket, std::string key, std::string file_path,
                                       std::int64_t content_length,
                                       std::optional<std::int64_t> offset,
                                       std::optional<std::uint64_t> pre_hash_crc64,
                                       WriteParameters write_parameters, RateLimiter rate_limiter) {
  if (auto r = write_refusal("append_object_from_file", write_parameters))
    co_return std::unexpected(std::move(*r));
  auto client = co_await write_pool.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  obj::AppendObjectFromFileInput in;
  in.key = std::move(key);
  in.file_path = std::move(file_path);
  apply_append(in, content_length, offset, pre_hash_crc64, write_parameters, rate_limiter);
  auto out = co_await (*client)->append_object_from_file(in);
  if (!out) co_return std::unexpected(trans_morv_qel_error(std::move(out.error())));
  // The next offset is what the SDK reports, not offset plus length worked out here; the caller
  // should continue from this value.
  co_return std::pair{AppendResult{out->next_append_offset, out->hash_crc64ecma},
                      info_of(out->request_info)};
}

// Same request fields as the file form, through apply_append, but with the content emptied into
// memory first.
asio::awaitable<QelResult<std::pair<AppendResult, ResponseInfo>>>
MorvQelClient::append_object_from_buffer(std::string bucket, std::string key,
                                         ByteChunkSourcePtr content, std::int64_t content_length,
                                         std::optional<std::int64_t> offset,
                                         std::optional<std::uint64_t> pre_hash_crc64,
                                         WriteParameters write_parameters,
                                         RateLimiter rate_limiter) {
  if (auto r = write_refusal("append_object_from_buffer", write_parameters))
    co_return std::unexpected(std::move(*r));
  auto client = co_await write_pool.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  obj::AppendObjectFromBufferInput in;
  in.key = std::move(key);
  // Runs after the refusal and the client lookup, so the source is still untouched when either of
  // them fails.
  if (content) in.content_bytes_list = drain(content);
  apply_append(in, content_length, offset, pre_hash_crc64, write_parameters, rate_limiter);
  auto out = co_await (*client)->append_object_from_buffer(in);
  if (!out) co_return std::unexpected(trans_morv_qel_error(std::move(out.error())));
  co_return std::pair{AppendResult{out->next_append_offset, out->hash_crc64ecma},
                      info_of(out->request_info)};
}

// ---------------------------------------------------------------- multipart

asio::awaitable<QelResult<std::pair<std::string, ResponseInfo>>>
MorvQelClient::create_multipart_upload(std::string bucket, std::string key,
                                       WriteParameters write_parameters,
                                       std::optional<MetaParameters> meta_parameters) {
  // Storage class and encryption are checked when the upload is opened. The calls that send parts
  // can then refuse only encryption, as they take no storage class.
  if (auto r = write_refusal("create_multipart_upload", write_parameters))
    co_return std::unexpected(std::move(*r));
  auto client = co_await write_pool.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto in = mp::CreateMultipartUploadInput::make(std::move(key));
  if (write_parameters.content_type) in.content_type = *write_parameters.content_type;
  in.forbid_overwrite = write_parameters.forbid_overwrite;
  if (write_parameters.if_match) in.if_match = *write_parameters.if_match;
  if (meta_parameters) {
    // The same precedence as in apply_put, written out again because this input is a different
    // type, without a content length or limiter: the write options' type wins and the metadata's
    // fills an empty one.
    if (in.content_type.empty()) in.content_type = std::move(meta_parameters->content_type);
    in.content_disposition = std::move(meta_parameters->content_disposition);
    in.meta = std::move(meta_parameters->user_meta);
  }
  auto out = co_await (*client)->create_multipart_upload(in);
  if (!out) co_return std::unexpected(trans_morv_qel_error(std::move(out.error())));
  // The caller has to keep this id: sending, reading and copying parts, completing and aborting
  // all need it along with the key.
  co_return std::pair{out->upload_id, info_of(out->request_info)};
}

// Sends one part from memory. The source is consumed even if the request then fails, so a caller
// who wants to repeat the part needs a fresh source.
asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>>
MorvQelClient::upload_part_from_buffer(std::string bucket, std::string key, std::string upload_id,
                                       std::int64_t part_number, ByteChunkSourcePtr content,
                                       std::int64_t content_length, RateLimiter rate_limiter,
                                       std::optional<SSEType> sse) {
  if (sse) co_return std::unexpected(morv_option_refusal("upload_part_from_buffer", "sse"));
  auto client = co_await write_pool.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto in = mp::UploadPartFromBufferInput::make(std::move(key), std::move(upload_id), part_number);
  if (content) {
    // The chunks are collected in a local vector and then moved, not copied, into the input
    // through move iterators. The vector holds only moved-from chunks afterwards.
    auto chunks = drain(content);
    in.set_content_with_bytes_list(std::make_move_iterator(chunks.begin()),
                                   std::make_move_iterator(chunks.end()));
  }
  // Assigned after the content, so the caller's length is the one that stands.
  in.content_length = content_length;
  in.basic.part_number = part_number;
  in.basic.rate_limiter = morv_limiter(rate_limiter);
  auto out = co_await (*client)->upload_part_from_buffer(in);
  if (!out) co_return std::unexpected(trans_morv_qel_error(std::move(out.error())));
  // Can still answer an error after a successful request, when the CRC-64 header cannot be parsed.
  co_return part_result_of(*out);
}

// Sends one part from a stream that is read while it is being sent, so the part need not fit in
// memory.
asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>>
MorvQelClient::upload_part_from_stream(std::string bucket, std::string key, std::string upload_id,
                                       std::int64_t part_number, ByteChunkStreamPtr content,
                                       std::int64_t content_length, RateLimiter rate_limiter,
                                       std::optional<SSEType> sse) {
  if (sse) co_return std::unexpected(morv_option_refusal("upload_part_from_stream", "sse"));
  auto client = co_await write_pool.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto in = mp::UploadPartInput::make(std::move(key), std::move(upload_id));
  // Null content leaves the input without a stream, since CallerStream needs a real one.
  if (content) in.set_content(std::make_shared<CallerStream>(std::move(content)));
  in.basic.part_number = part_number;
  in.content_length = content_length;
  in.basic.rate_limiter = morv_limiter(rate_limiter);
  // The SDK's request loop over the streaming attempt: "UploadPart" is a streaming upload, which
  // the retry decision never repeats, so the stream is sent at most once.
  auto out = co_await (*client)->do_request<mp::UploadPartOutput>(in);
  if (!out) co_return std::unexpected(trans_morv_qel_error(std::move(out.error())));
  co_return part_result_of(*out);
}

// Sends one part from a file, whose path is passed on without being opened here.
asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>>
MorvQelClient::upload_part_from_file(std::string bucket, std::string key, std::string upload_id,
                                     std::int64_t part_number, std::string file_path,
                                     std::int64_t content_length,
                                     std::optional<std::string> content_md5,
                                     RateLimiter rate_limiter, std::optional<SSEType> sse) {
  if (sse) co_return std::unexpected(morv_option_refusal("upload_part_from_file", "sse"));
  auto client = co_await write_pool.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto in = mp::UploadPartFromFileInput::make(std::move(key), std::move(upload_id));
  in.file_path = std::move(file_path);
  // This input calls the length part_size, where the buffer and stream forms have content_length.
  in.part_size = content_length;
  in.basic.part_number = part_number;
  if (content_md5) in.basic.content_md5 = std::move(*content_md5);
  in.basic.rate_limiter = morv_limiter(rate_limiter);
  auto out = co_await (*client)->upload_part_from_file(in);
  if (!out) co_return std::unexpected(trans_morv_qel_error(std::move(out.error())));
  co_return part_result_of(*out);
}

// Copies a range of an object in the same bucket into a part. The arguments are checked before a
// client is fetched: bucket, encryption, then presence and form of the range.
asio::awaitable<QelResult<std::pair<UploadPartCopyResult, ResponseInfo>>>
MorvQelClient::upload_part_copy(std::string bucket, std::string key, std::string src_bucket,
                                std::string src_key, std::string upload_id,
                                std::int64_t part_number,
                                std::optional<std::string> copy_source_range,
                                std::optional<std::string> copy_source_if_match,
                                std::optional<SSEType> sse, std::optional<SSEType> src_sse) {
  // The SDK input has a source key but no source bucket, so another bucket could not be expressed.
  // The comparison must precede the move of `bucket` below. An empty src_bucket is refused too
  // unless `bucket` is empty, whereas copy_object accepts it.
  if (src_bucket != bucket)
    co_return std::unexpected(
        new_qel_error("upload_part_copy::src_bucket must be same as bucket for morv_qel client"));
  if (sse || src_sse)
    co_return std::unexpected(morv_option_refusal("upload_part_copy", "sse|src_sse"));
  // The SDK input is built from the two numbers of a range, so there is no form for "the whole
  // object"; the caller has to spell the range out.
  if (!copy_source_range)
    co_return std::unexpected(
        new_qel_error("upload_part_copy::copy_source_range is required for morv_qel client"));
  auto range = morv_parse_copy_range(*copy_source_range);
  if (!range) co_return std::unexpected(std::move(range.error()));
  auto client = co_await write_pool.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto in = mp::UploadPartCopyInput::make(std::move(key), std::move(src_key), std::move(upload_id),
                                          part_number, range->first, range->second);
  if (copy_source_if_match) in.copy_source_if_match = std::move(*copy_source_if_match);
  auto out = co_await (*client)->upload_part_copy(in);
  if (!out) co_return std::unexpected(trans_morv_qel_error(std::move(out.error())));
  // No checksum is filled in for a copied part, which fits UploadedPart, where such parts have a
  // crc64 of 0.
  co_return std::pair{UploadPartCopyResult{out->part_number, out->etag},
                      info_of(out->request_info)};
}

// Reads back a part of an unfinished upload. It is the same SDK GET as for an object, directed at
// the part by upload_id and part_number.
asio::awaitable<QelResult<GetObjectOutput>> MorvQelClient::do_get_uploaded_part(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::optional<std::string> range, RateLimiter rate_limiter, std::optional<SSEType> sse) {
  if (sse) co_return std::unexpected(morv_option_refusal("get_uploaded_part", "sse"));
  auto client = co_await read_pool.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  obj::GetObjectInput in;
  in.key = std::move(key);
  in.upload_id = std::move(upload_id);
  in.part_number = part_number;
  if (range) in.range = std::move(*range);
  in.rate_limiter = morv_limiter(rate_limiter);
  auto out = co_await (*client)->get_object(in);
  if (!out) co_return std::unexpected(trans_morv_qel_error(std::move(out.error())));
  // The request carries no If-Match condition, so the version check gets an empty text. The range
  // check still applies when a range was given.
  co_return get_output_of(std::move(*out), in.range, {});
}

// Turns the uploaded parts into the object. The parts go to the SDK in the order given and nothing
// here sorts them, so the caller must supply the order; iterating an UploadedParts map gives
// ascending part numbers.
asio::awaitable<QelResult<std::pair<CompleteUploadResult, ResponseInfo>>>
MorvQelClient::complete_multipart_upload(std::string bucket, std::string key, std::string upload_id,
                                         std::vector<CompletedPart> parts, bool forbid_overwrite,
                                         std::optional<std::string> if_match) {
  auto client = co_await write_pool.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  mp::CompleteMultipartUploadInput in;
  in.key = std::move(key);
  in.upload_id = std::move(upload_id);
  in.parts = std::move(parts);
  in.forbid_overwrite = forbid_overwrite;
  if (if_match) in.if_match = std::move(*if_match);
  auto out = co_await (*client)->complete_multipart_upload(in);
  if (!out) co_return std::unexpected(trans_morv_qel_error(std::move(out.error())));
  // The service has already completed the upload at this point, so a checksum header that does not
  // parse answers an error although the object exists. A caller must not take such an error as
  // proof that the upload is still open.
  auto crc = morv_crc64_of_header(out->request_info.header);
  if (!crc) co_return std::unexpected(std::move(crc.error()));
  co_return std::pair{
      CompleteUploadResult{get_header_value_string(out->request_info.header, "etag"), *crc},
      info_of(out->request_info)};
}

// Uses the write pool like the other calls on an upload. A failure is passed on, not swallowed, so
// the caller decides whether leftover parts matter.
asio::awaitable<QelResult<ResponseInfo>> MorvQelClient::abort_multipart_upload(
    std::string bucket, std::string key, std::string upload_id) {
  auto client = co_await write_pool.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  // Aggregate initialisation goes by position: key first, then upload id. Both are strings, so
  // swapping them would still compile.
  mp::AbortMultipartUploadInput in{std::move(key), std::move(upload_id)};
  auto out = co_await (*client)->abort_multipart_upload(in);
  if (!out) co_return std::unexpected(trans_morv_qel_error(std::move(out.error())));
  co_return info_of(out->request_info);
}

// Answers one listing from one request. While is_truncated is set, the caller continues by passing
// next_key_marker and next_upload_id_marker back as the two markers.
asio::awaitable<QelResult<std::pair<MultipartUploadList, ResponseInfo>>>
MorvQelClient::list_multipart_uploads(std::string bucket, std::string prefix,
                                      std::string key_marker, std::string upload_id_marker,
                                      std::int64_t max_uploads) {
  auto client = co_await read_pool.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto in = mp::ListMultipartUploadsInput::make();
  in.prefix = std::move(prefix);
  in.key_marker = std::move(key_marker);
  in.upload_id_marker = std::move(upload_id_marker);
  in.max_uploads = max_uploads;
  auto out = co_await (*client)->list_multipart_uploads(in);
  if (!out) co_return std::unexpected(trans_morv_qel_error(std::move(out.error())));
  MultipartUploadList list;
  // Keeps the key and upload id of each upload and nothing else from the entry.
  for (const auto& u : out->uploads) list.uploads.push_back(QelMultipartUpload{u.key, u.upload_id});
  list.next_key_marker = out->next_key_marker;
  list.next_upload_id_marker = out->next_upload_id_marker;
  list.is_truncated = out->is_truncated;
  co_return std::pair{std::move(list), info_of(out->request_info)};
}

// ---------------------------------------------------------------- listings

asio::awaitable<QelResult<std::pair<ObjectList, ResponseInfo>>> MorvQelClient::list_objects(
    std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
    std::string continuation_token, std::string start_after) {
  // `bucket` is copied, not moved, because each listed object is given its name below.
  auto client = co_await read_pool.get_client(bucket);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto in = obj::ListObjectsType2Input::make();
  in.prefix = std::move(prefix);
  in.max_keys = max_keys;
  // One call is one request for a page; the caller goes on by sending next_continuation_token back
  // while is_truncated is set.
  in.single_page = true;
  in.delimiter = std::move(delimiter);
  in.continuation_token = std::move(continuation_token);
  in.start_after = std::move(start_after);
  // Asks for the user metadata along with the listing, which object_of_listed copies into each
  // object.
  in.fetch_meta = true;
  auto out = co_await (*client)->list_objects_type2(in);
  if (!out) co_return std::unexpected(trans_morv_qel_error(std::move(out.error())));
  ObjectList list;
  list.objects.reserve(out->objects.size());
  for (const auto& listed : out->objects) {
    // All or nothing: if the third of ten entries has a time that does not parse, the two already
    // converted are dropped and the call fails.
    auto o = object_of_listed(bucket, listed);
    if (!o) co_return std::unexpected(std::move(o.error()));
    list.objects.push_back(std::move(*o));
  }
  // The prefixes are optional in this output and have to be tested first; in list_versions they
  // are a plain list.
  if (out->common_prefix)
    for (const auto& p : *out->common_prefix)
      list.common_prefixes.push_back(QelCommonPrefix{p, {}});
  list.next_continuation_token = out->next_continuation_token;
  list.is_truncated = out->is_truncated;
  co_return std::pair{std::move(list), info_of(out->request_info)};
}

// Converts versions and delete markers into separate lists, so their order relative to each other
// in the listing is not kept.
asio::awaitable<QelResult<std::pair<VersionList, ResponseInfo>>> MorvQelClient::list_versions(
    std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
    std::string key_marker, std::string version_id_marker) {
  // Copied because both loops below still need the name.
  auto client = co_await read_pool.get_client(bucket);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto in = obj::ListObjectVersionsInput::make();
  in.prefix = std::move(prefix);
  in.max_keys = max_keys;
  in.delimiter = std::move(delimiter);
  in.key_marker = std::move(key_marker);
  in.version_id_marker = std::move(version_id_marker);
  in.fetch_meta = true;
  auto out = co_await (*client)->list_object_versions(in);
  if (!out) co_return std::unexpected(trans_morv_qel_error(std::move(out.error())));
  VersionList list;
  for (const auto& listed : out->objects) {
    auto v = version_of_listed(bucket, listed);
    if (!v) co_return std::unexpected(std::move(v.error()));
    list.versions.push_back(std::move(*v));
  }
  // A marker has no size, checksum or storage class to convert, but its time follows the same
  // rule: one that does not parse fails the whole page.
  for (const auto& listed : out->delete_markers) {
    auto lm = listed_time(listed.last_modified);
    if (!lm) co_return std::unexpected(std::move(lm.error()));
    list.delete_markers.push_back(
        QelDeleteMarker{bucket, listed.key, listed.version_id, *lm, listed.is_latest});
  }
  for (const auto& p : out->common_prefix) list.common_prefixes.push_back(QelCommonPrefix{p, {}});
  // The SDK names the position start_after and start_after_version_id. The caller passes both
  // back, as key_marker and version_id_marker, to get the next page.
  list.next_key_marker = out->start_after;
  list.next_version_id_marker = out->start_after_version_id;
  list.is_truncated = out->is_truncated;
  co_return std::pair{std::move(list), info_of(out->request_info)};
}

// ---------------------------------------------------------------- copy, rename, delete, metadata

asio::awaitable<QelResult<std::pair<CopyResult, ResponseInfo>>> MorvQelClient::copy_object(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::optional<std::string> copy_source_if_match, std::optional<std::string> meta_directive,
    WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters,
    std::optional<SSEType> src_sse) {
  // Written out instead of using write_refusal, because the encryption check here also covers the
  // source and its text names both options.
  if (not_standard(write_parameters.storage_class))
    co_return std::unexpected(morv_option_refusal("copy_object", "storage_class"));
  // No directive and "COPY" are accepted; the match is exact, so "copy" is refused.
  if (meta_directive && *meta_directive != "COPY")
    co_return std::unexpected(morv_option_refusal("copy_object", "meta_directive"));
  if (write_parameters.sse || src_sse)
    co_return std::unexpected(morv_option_refusal("copy_object", "sse|src_sse"));
  // An empty source bucket means the same bucket. The SDK input takes a source key only, so any
  // other bucket is refused. This has to run before `bucket` is moved into the pool call.
  if (!src_bucket.empty() && src_bucket != bucket)
    co_return std::unexpected(new_qel_error("copy_object::src_bucket must be equal to bucket"));
  auto client = co_await write_pool.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  obj::CopyObjectInput in;
  in.key = std::move(key);
  in.src_key = std::move(src_key);
  if (write_parameters.content_type) in.content_type = *write_parameters.content_type;
  in.forbid_overwrite = write_parameters.forbid_overwrite;
  if (copy_source_if_match) in.copy_source_if_match = std::move(*copy_source_if_match);
  if (write_parameters.if_match) in.if_match = *write_parameters.if_match;
  if (meta_parameters) {
    // As in the puts, the metadata's type is used only when the write options gave none.
    if (in.content_type.empty()) in.content_type = std::move(meta_parameters->content_type);
    in.content_disposition = std::move(meta_parameters->content_disposition);
    in.meta = std::move(meta_parameters->user_meta);
  }
  auto out = co_await (*client)->copy_object(in);
  if (!out) co_return std::unexpected(trans_morv_qel_error(std::move(out.error())));
  // The CopyResult is left at its defaults; a caller who needs the new object's etag or checksum
  // has to ask with head_object.
  co_return std::pair{CopyResult{}, info_of(out->request_info)};
}

// Two requests, not one atomic step: copy to the new key, then delete the old one. For a while
// both keys exist, and other readers can see that.
asio::awaitable<QelResult<ResponseInfo>> MorvQelClient::rename_object(std::string bucket,
                                                                      std::string src_key,
                                                                      std::string dst_key,
                                                                      bool recursive_mkdir,
                                                                      bool forbid_overwrite) {
  if (recursive_mkdir)
    co_return std::unexpected(morv_option_refusal("rename_object", "recursive_mkdir"));
  // Copy then delete onto the same key would delete the object.
  if (src_key == dst_key)
    co_return std::unexpected(
        new_qel_error("rename_object::new_key must differ from key for morv_qel client"));
  WriteParameters wp;
  // The copy enforces this. If the target exists and overwriting is forbidden, a refused copy ends
  // the rename before anything is deleted.
  wp.forbid_overwrite = forbid_overwrite;
  // src_key is passed as a copy since the delete needs it. Giving the same bucket twice and no
  // directive meets the checks in copy_object.
  auto copied = co_await copy_object(bucket, std::move(dst_key), bucket, src_key, std::nullopt,
                                     std::nullopt, std::move(wp), std::nullopt, std::nullopt);
  // Must come before the delete: after a failed copy the source may be the only one left.
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  auto deleted = co_await delete_object(std::move(bucket), std::move(src_key), std::nullopt,
                                        std::nullopt, false);
  // The copy is not undone. On this error the new key already exists, and the old one may too.
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  // The response info is that of the copy; the delete's is dropped.
  co_return std::move(copied->second);
}

// Deletes one key, or one version of it when version_id is given. rename_object and
// delete_multi_objects go through here as well, so a change in its checks reaches both.
asio::awaitable<QelResult<ResponseInfo>> MorvQelClient::delete_object(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<std::string> if_match, bool recursive) {
  if (recursive) co_return std::unexpected(morv_option_refusal("delete_object", "recursive"));
  auto client = co_await write_pool.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  obj::DeleteObjectInput in;
  in.key = std::move(key);
  if (version_id) in.version_id = std::move(*version_id);
  if (if_match) in.if_match = std::move(*if_match);
  auto out = co_await (*client)->delete_object(in);
  if (!out) co_return std::unexpected(trans_morv_qel_error(std::move(out.error())));
  co_return info_of(out->request_info);
}

// Sends one delete per key, in order, waiting for each. It stops at the first failure: for keys a,
// b, c with b failing, a is gone, c was not tried, and the error is b's.
asio::awaitable<QelResult<ResponseInfo>> MorvQelClient::delete_multi_objects(
    std::string bucket, std::vector<std::string> keys) {
  std::optional<ResponseInfo> first;
  for (auto& key : keys) {
    auto r = co_await delete_object(bucket, std::move(key), std::nullopt, std::nullopt, false);
    if (!r) co_return std::unexpected(std::move(r.error()));
    // Of several responses the first is kept, so the request id answered belongs to the first key.
    if (!first) first = std::move(*r);
  }
  // With no keys nothing is sent and a default ResponseInfo is answered as success.
  co_return first ? std::move(*first) : ResponseInfo{};
}

// Sends the metadata of an existing object without its content. Only a metadata_directive is
// refused.
asio::awaitable<QelResult<ResponseInfo>> MorvQelClient::set_object_meta(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    MetaParameters meta_parameters) {
  if (meta_parameters.metadata_directive)
    co_return std::unexpected(morv_option_refusal("set_object_meta", "metadata_directive"));
  auto client = co_await write_pool.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  obj::SetObjectMetaInput in;
  in.key = std::move(key);
  if (version_id) in.version_id = std::move(*version_id);
  // These fields are plain strings, not optionals, so they are assigned even when empty. Whether
  // an empty one changes the object is up to the SDK call, not to this method.
  in.cache_control = std::move(meta_parameters.cache_control);
  in.content_disposition = std::move(meta_parameters.content_disposition);
  in.content_encoding = std::move(meta_parameters.content_encoding);
  in.content_language = std::move(meta_parameters.content_language);
  in.content_type = std::move(meta_parameters.content_type);
  in.meta = std::move(meta_parameters.user_meta);
  // count() is passed as nanoseconds, so DateTime has to keep nanosecond ticks: with second ticks,
  // 2 seconds would be sent as 2 ns. Without a value the field stays unset.
  if (meta_parameters.expires)
    in.expires = qel_platform::UtcDateTime::from_unix_nanos(
        meta_parameters.expires->time_since_epoch().count());
  auto out = co_await (*client)->set_object_meta(in);
  if (!out) co_return std::unexpected(trans_morv_qel_error(std::move(out.error())));
  co_return info_of(out->request_info);
}

}  // namespace qelnativeclient_core
