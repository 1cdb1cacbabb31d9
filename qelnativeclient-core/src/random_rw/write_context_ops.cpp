// The write context's status changes, permits, write conditions and remote calls of a flush.
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/folder_ops.hpp"
#include "qelnativeclient_core/logging.hpp"
#include "random_rw/random_write_stream.hpp"

namespace qelnativeclient_core::random_rw {

// With shared permits present, the permit comes from either source, whichever
// acquire_either_permit obtains; otherwise only the context's own permits are awaited. The result
// may be empty, so callers must check it.
asio::awaitable<std::optional<OwnedPermit>> WriteContext::get_permit() {
  if (!shared_permits) co_return co_await permits->acquire();
  EitherPermit won = co_await acquire_either_permit(shared_permits, permits);
  co_return std::move(won.permit);
}

// Replaces the status only if it still matches expected, by pointer or by value. The exchange then
// compares against the pointer just loaded, so an equal copy is enough as expected, yet a
// replacement by another thread in between still makes it return false.
bool WriteContext::change_status(const WriteStreamStatusPtr& expected, WriteStreamStatus next) {
  WriteStreamStatusPtr current = status.load();
  if (current != expected && !(current && expected && *current == *expected)) return false;
  auto replacement = std::make_shared<const WriteStreamStatus>(std::move(next));
  return status.compare_exchange_strong(current, replacement);
}

namespace {

// Only a normal or attached status can be replaced, so the first reason stands: after an abort
// with reason "a", marking invalid with "b" changes nothing.
void mark(WriteContext& ctx, WriteStreamStatus next) {
  WriteStreamStatusPtr current = ctx.load_status();
  if (!current || !(current->is_normal() || current->is_attached())) return;
  auto expected = std::make_shared<const WriteStreamStatus>(*current);
  if (!ctx.change_status(expected, std::move(next))) return;
  // Reached only by the call that made the change, after the new status is stored. The listener
  // runs on the caller's thread, within whatever locks the caller holds.
  if (ctx.status_listener)
    ctx.status_listener(ctx.param.bucket, ctx.key(), ctx.listener_token, ctx.stream_id);
}

}  // namespace

void WriteContext::mark_aborted(std::string reason) {
  mark(*this, WriteStreamStatus{WriteStreamStatus::Aborted{std::move(reason)}});
}

void WriteContext::mark_invalid(std::string reason) {
  mark(*this, WriteStreamStatus{WriteStreamStatus::Invalid{std::move(reason)}});
}

// Answers for one snapshot; the status may change right after. Detached needs its own message
// because reason() is empty for it.
QelResult<void> WriteContext::check_status_valid() const {
  WriteStreamStatusPtr s = load_status();
  if (s->is_normal() || s->is_attached()) return {};
  if (s->is_detached())
    return std::unexpected(
        new_qel_error("write stream detached from context, please reload from context"));
  return std::unexpected(new_qel_error(s->reason()));
}

// Returns (forbid_overwrite, if_match), at most one of them set. A conditional write with no known
// object must create it: {true, ""}. With a known etag "abc" it must replace exactly that version:
// {false, "abc"}.
std::pair<bool, std::string> WriteContext::check_write_policy() const {
  if (!conditional_write) return {false, std::string()};
  auto info = load_object_info();
  if (!info) return {true, std::string()};
  return {false, info->etag};
}

WriteParameters WriteContext::build_write_parameters(bool forbid_overwrite,
                                                     const std::string& if_match) const {
  WriteParameters w;
  w.content_type = param.content_type;
  w.storage_class = param.storage_class;
  // An empty etag means no condition, so the field stays unset rather than holding an empty
  // string.
  if (!if_match.empty()) w.if_match = if_match;
  w.sse = param.sse;
  w.forbid_overwrite = forbid_overwrite;
  return w;
}

asio::awaitable<QelResult<void>> WriteContext::create_multipart_upload(std::string if_match,
                                                                       bool forbid_overwrite) {
  if (!load_upload_id().empty()) co_return QelResult<void>{};
  auto guard = co_await create_lock.lock();
  // Looked at again under the lock: parts flushed concurrently may all pass the first check, and
  // those that waited here must reuse the id the first one stored instead of starting another
  // upload.
  if (!load_upload_id().empty()) co_return QelResult<void>{};
  const std::string k = key();
  auto r = co_await client->async_create_multipart_upload(
      param.bucket, k, build_write_parameters(forbid_overwrite, if_match), std::nullopt);
  if (!r) {
    log_error(fmt::format(
        "[random_read_write_stream] create multipart upload in bucket {} with key {} failed, {}",
        param.bucket, key(), r.error().error()));
    co_return std::unexpected(std::move(r.error()));
  }
  // Stored while the lock is still held, so the next waiter sees it. After a failure the id stays
  // empty and a later call tries again.
  store_upload_id(std::move(r->first));
  co_return QelResult<void>{};
}

asio::awaitable<QelResult<std::tuple<std::string, std::string, std::uint64_t>>>
WriteContext::complete_multipart_upload(std::vector<CompletedPart> parts, bool forbid_overwrite,
                                        std::string if_match) {
  const std::string id = load_upload_id();
  // Unlike the abort, completing without an upload is an error.
  if (id.empty()) co_return std::unexpected(new_qel_error("upload_id is empty"));
  const std::string k = key();
  std::optional<std::string> condition;
  if (!if_match.empty()) condition = if_match;
  auto r = co_await client->async_complete_multipart_upload(param.bucket, k, id, std::move(parts),
                                                            forbid_overwrite, std::move(condition));
  if (!r) {
    log_error(
        fmt::format("[random_read_write_stream] complete multipart upload {} in bucket {} with key "
                    "{} failed, {}",
                    id, param.bucket, key(), r.error().error()));
    co_return std::unexpected(std::move(r.error()));
  }
  // Cleared only on success: a later abort then has nothing to do and a later create starts a new
  // upload. On failure the id is kept, so the upload can still be aborted.
  store_upload_id(std::string());
  // Returns the key copied before the request, so the caller learns which key was written even if
  // the context's key changed during the await.
  co_return std::tuple{k, std::move(r->first.etag), r->first.crc64};
}

// Without an upload id this succeeds at once, so calling it again after a success is harmless. A
// failed abort keeps the id for another attempt.
asio::awaitable<QelResult<void>> WriteContext::abort_multipart_upload() {
  const std::string id = load_upload_id();
  if (id.empty()) co_return QelResult<void>{};
  const std::string k = key();
  auto r = co_await client->async_abort_multipart_upload(param.bucket, k, id);
  if (!r) {
    log_error(fmt::format(
        "[random_read_write_stream] abort multipart upload {} in bucket {} with key {} failed, {}",
        id, param.bucket, key(), r.error().error()));
    co_return std::unexpected(std::move(r.error()));
  }
  store_upload_id(std::string());
  co_return QelResult<void>{};
}

// Copies within the bucket onto the current key and returns that key with the new etag. The etag
// condition goes out twice, as its own argument and inside the write parameters; condition is a
// separate copy, so moving it leaves if_match intact for the latter.
asio::awaitable<QelResult<std::pair<std::string, std::string>>> WriteContext::copy_object(
    std::string if_match, std::string src_key) {
  const std::string k = key();
  std::optional<std::string> condition;
  if (!if_match.empty()) condition = if_match;
  auto r = co_await client->async_copy_object_directly(
      param.bucket, k, param.bucket, std::move(src_key), std::move(condition), std::nullopt,
      build_write_parameters(false, if_match), param.meta_parameters, param.src_sse);
  if (!r) {
    log_error(
        fmt::format("[random_read_write_stream] copy object in bucket {} with key {} failed, {}",
                    param.bucket, key(), r.error().error()));
    co_return std::unexpected(std::move(r.error()));
  }
  co_return std::pair{k, std::move(r->first.etag)};
}

// Writes a zero-length object from a source with no chunks, returning (key, etag, crc64) like
// complete_multipart_upload.
asio::awaitable<QelResult<std::tuple<std::string, std::string, std::uint64_t>>>
WriteContext::put_empty_object(std::string if_match, bool forbid_overwrite) {
  const std::string k = key();
  auto r = co_await client->async_put_object_from_buffer(
      param.bucket, k, make_chunk_source(std::vector<ByteChunk>{}), 0,
      build_write_parameters(forbid_overwrite, if_match), param.meta_parameters);
  if (!r) {
    log_error(
        fmt::format("[random_read_write_stream] put object in bucket {} with key {} failed, {}",
                    param.bucket, key(), r.error().error()));
    co_return std::unexpected(std::move(r.error()));
  }
  co_return std::tuple{k, std::move(r->first.etag), r->first.crc64};
}

// start is an offset in the source object. The range's end is inclusive: start 8 and length 4 give
// "bytes=8-11". length must be at least 1, since 0 would put the end before the start. The upload
// id comes from the caller, not from the context.
asio::awaitable<QelResult<std::pair<std::string, std::string>>> WriteContext::upload_part_copy(
    std::string if_match, std::string upload_id, std::string src_key, std::int64_t length,
    std::int64_t part_number, std::int64_t start) {
  const std::string k = key();
  std::optional<std::string> condition;
  if (!if_match.empty()) condition = if_match;
  auto r = co_await client->async_upload_part_copy(
      param.bucket, k, param.bucket, std::move(src_key), upload_id, part_number,
      fmt::format("bytes={}-{}", start, start + length - 1), std::move(condition), param.sse,
      param.src_sse);
  if (!r) {
    log_error(
        fmt::format("[random_read_write_stream] upload part copy in bucket {} with key {} failed, "
                    "upload id {}, "
                    "part number {}, {}",
                    param.bucket, key(), upload_id, part_number, r.error().error()));
    co_return std::unexpected(std::move(r.error()));
  }
  co_return std::pair{k, std::move(r->first.etag)};
}

}  // namespace qelnativeclient_core::random_rw
