// Part uploads from local part data, the part write stream's statuses, its front flush and its
// recycling.
#include <cstring>

#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/logging.hpp"
#include "random_rw/random_write_stream.hpp"

namespace qelnativeclient_core::random_rw {

namespace {

// Adds one finished request to the stream's totals. Elapsed time is cut to whole milliseconds, so
// a request of 0.9 ms raises the count by 1 and the cost by 0.
void count_request(WriteContext& ctx, std::chrono::steady_clock::time_point start) {
  ctx.request_count.fetch_add(1);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  ctx.request_cost.fetch_add(ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
}

// The first `length` bytes of a memory part; bytes past the buffer's end read as zeros.
ByteChunkSourcePtr memory_body(const InnerData::Memory& m, std::int64_t length) {
  // The body owns a zero-filled copy, so it doesn't depend on the pool chunk once built. With
  // length 10 and a 6-byte buffer, bytes 0 to 5 are copied and 6 to 9 stay zero. `length` must not
  // be negative, as the cast would turn it into a huge size.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length), 0);
  const std::size_t have = std::min(bytes.size(), m.buffer.size());
  // memcpy must not be given a null pointer even for zero bytes, so an empty copy is skipped.
  if (have > 0) std::memcpy(bytes.data(), m.buffer.data(), have);
  return make_chunk_source(std::vector<ByteChunk>{ByteChunk(std::move(bytes))});
}

// The staged part's checks before an upload; its storage when they pass.
QelResult<const InnerData*> checked_storage(const PartData& part, const WriteContext& ctx,
                                            std::int64_t length, const char* what) {
  // The caller must hold a guard of the part. The pointer returned at the end points into
  // part.inner and is good only while that guard lives.
  if (!part.inner) {
    const std::string message =
        fmt::format("{} requires part inner data, length {}, bucket {}, key {}", what, length,
                    ctx.param.bucket, ctx.key());
    log_error("[part_data] " + message);
    return std::unexpected(new_qel_error(message));
  }
  if (auto ok = part.inner->ensure_size(length, ctx); !ok) return std::unexpected(ok.error());
  // ensure_size accepts ranges that are merely marked as zero, so a part can pass it and still
  // have no storage to send from.
  if (!part.inner->inner_data) {
    const std::string message =
        fmt::format("{} requires local inner storage, length {}, bucket {}, key {}", what, length,
                    ctx.param.bucket, ctx.key());
    log_error("[part_data] " + message);
    return std::unexpected(new_qel_error(message));
  }
  return &*part.inner->inner_data;
}

}  // namespace

// ---------------------------------------------------------------- uploads from part data

asio::awaitable<InternalResult<std::tuple<std::string, std::string, std::uint64_t>>>
PartData::put_object(const PartWriteStream& part_write_stream, std::int64_t length,
                     std::string if_match, bool forbid_overwrite) {
  // A shared reference of its own keeps the context alive across the awaits below.
  auto ctx = part_write_stream.write_context;
  // An empty object needs no staged content, so this path takes no lock and skips the storage
  // checks.
  if (length == 0) {
    auto r = co_await ctx->put_empty_object(std::move(if_match), forbid_overwrite);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::move(*r);
  }
  // Held until the coroutine ends: writers stay out and the storage pointer and file path stay
  // valid while the request runs. Its release wakes the waiters of `notify`.
  Guard guard = co_await read();
  auto storage = checked_storage(*this, *ctx, length, "put object");
  if (!storage) co_return std::unexpected(std::move(storage.error()));
  // One snapshot of the key serves both the request and the result, so a set_key during the upload
  // can't make the returned key differ from the one written.
  const std::string k = ctx->key();
  WriteParameters wp = ctx->build_write_parameters(forbid_overwrite, if_match);
  std::optional<MetaParameters> meta = ctx->param.meta_parameters;
  const auto start = std::chrono::steady_clock::now();
  QelResult<std::pair<PutResult, ResponseInfo>> r;
  if (const auto* m = (*storage)->memory()) {
    r = co_await ctx->client->async_put_object_from_buffer(
        ctx->param.bucket, k, memory_body(*m, length), length, std::move(wp), std::move(meta));
  } else {
    r = co_await ctx->client->async_put_object_from_file(
        ctx->param.bucket, k, (*storage)->file()->path, length, std::nullopt, std::move(wp),
        std::move(meta));
  }
  // Counted ahead of the error check, so failed requests enter the totals too.
  count_request(*ctx, start);
  if (!r) {
    log_error(
        fmt::format("[random_read_write_stream] put object in bucket {} with key {} failed, {}",
                    ctx->param.bucket, ctx->key(), r.error().error()));
    co_return std::unexpected(std::move(r.error()));
  }
  co_return std::tuple{k, std::move(r->first.etag), r->first.crc64};
}

asio::awaitable<InternalResult<
    std::optional<std::tuple<std::string, std::string, std::int64_t, std::uint64_t>>>>
PartData::upload_part(const PartWriteStream& part_write_stream, std::string upload_id,
                      std::int64_t part_number, std::int64_t length, bool stop_if_closing) {
  auto ctx = part_write_stream.write_context;
  using Out = std::optional<std::tuple<std::string, std::string, std::int64_t, std::uint64_t>>;
  // Looked at once, before waiting for the lock. If closing begins later, the upload still runs to
  // its end.
  if (stop_if_closing && ctx->closing.load()) co_return Out();
  Guard guard = co_await read();
  // Stays null only for a part of no bytes, which is how the empty body is chosen below; a longer
  // part without storage has already returned an error.
  const InnerData* storage = nullptr;
  if (length > 0) {
    auto checked = checked_storage(*this, *ctx, length, "upload part");
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    storage = *checked;
  }
  const std::string k = ctx->key();
  const auto start = std::chrono::steady_clock::now();
  QelResult<std::pair<UploadPartResult, ResponseInfo>> r;
  if (storage == nullptr) {
    // A part of no bytes (an empty object with a multipart upload left over) is an empty part.
    r = co_await ctx->client->async_upload_part_from_buffer(
        ctx->param.bucket, k, upload_id, part_number, make_chunk_source(std::vector<ByteChunk>{}),
        0, ctx->param.sse);
  } else if (const auto* m = storage->memory()) {
    r = co_await ctx->client->async_upload_part_from_buffer(ctx->param.bucket, k, upload_id,
                                                            part_number, memory_body(*m, length),
                                                            length, ctx->param.sse);
  } else {
    r = co_await ctx->client->async_upload_part_from_file(ctx->param.bucket, k, upload_id,
                                                          part_number, storage->file()->path,
                                                          length, std::nullopt, ctx->param.sse);
  }
  count_request(*ctx, start);
  if (!r) {
    log_error(
        fmt::format("[random_read_write_stream] upload part in bucket {} with key {} failed, "
                    "upload id {}, part "
                    "number {}, {}",
                    ctx->param.bucket, ctx->key(), upload_id, part_number, r.error().error()));
    co_return std::unexpected(std::move(r.error()));
  }
  // The size reported is the requested length, which the Uploaded record keeps and a later flush
  // compares with its own length.
  co_return Out(std::tuple{k, std::move(r->first.etag), length, r->first.crc64});
}

// ---------------------------------------------------------------- statuses

CancelSafetyGuard::~CancelSafetyGuard() {
  // Runs when an operation's frame is destroyed before disarm was reached, be it by a dropped
  // await or an exception. The part may then be half changed, so the whole stream is aborted.
  if (!disarmed_ && write_context_)
    write_context_->mark_aborted(
        fmt::format("cancel-safety: {} was cancelled or panicked", action_));
}

// Parts count from 1 and end_offset is inclusive: with a part size of 8388608, part 2 covers
// 8388608 to 16777215. The offsets read the member write_context because `ctx` has been moved from
// by then, so that member must be declared before them.
PartWriteStream::PartWriteStream(std::shared_ptr<WriteContext> ctx, std::int64_t number)
    : write_context(std::move(ctx)),
      part_number(number),
      start_offset((number - 1) * write_context->part_size),
      end_offset(number * write_context->part_size - 1),
      status(PartWriteStreamStatus::opened()) {}

// Records a finished upload. An empty upload_id marks a part that was written as the whole object.
// part_data is taken by value, so emptying the slot can't drop the last reference to it.
void PartWriteStream::set_uploaded_status(StatusSlot& status, PartDataPtr part_data,
                                          ModifiedAt modified_at, std::string key,
                                          const std::string& upload_id, std::string etag,
                                          std::int64_t size) {
  PartUploadRecord record{std::move(key), upload_id, std::move(etag), size,
                          std::chrono::system_clock::now()};
  status.reset();
  status.emplace(PartWriteStreamStatus{
      PartWriteStreamStatus::Uploaded{std::move(record), modified_at, std::move(part_data)}});
}

// Keeps the part data next to the error's text, so front_recycle can still release the staged
// content of a failed part.
void PartWriteStream::set_invalid_status(StatusSlot& status, PartDataPtr part_data,
                                         const InternalQelError& error) {
  std::string reason = error.to_string();
  status.reset();
  status.emplace(PartWriteStreamStatus{
      PartWriteStreamStatus::Invalid{std::move(reason), std::move(part_data)}});
}

// Refills the slot that do_front_flush emptied. A yield puts the old status back, so a retry
// starts from the same state; another error makes the part Invalid. The error is handed back for
// the caller to return.
InternalQelError PartWriteStream::handle_error_after_status_take(StatusSlot& status,
                                                                 PartWriteStreamStatus taken_status,
                                                                 InternalQelError error) {
  if (error.is_yield()) {
    status.emplace(std::move(taken_status));
  } else {
    set_invalid_status(status, taken_status.part_data(), error);
  }
  return error;
}

// ---------------------------------------------------------------- front flush

asio::awaitable<InternalResult<void>> PartWriteStream::front_flush(std::int64_t length) {
  // A bad length is refused before anything is touched, so neither the part nor the stream changes
  // status.
  if (length < 0 || length > write_context->part_size) {
    co_return std::unexpected(
        new_qel_error(fmt::format("part {} flush length {} is outside 0..{}", part_number, length,
                                  write_context->part_size)));
  }
  if (auto valid = write_context->check_status_valid(); !valid)
    co_return std::unexpected(std::move(valid.error()));
  // A flush dropped at any later await unwinds through this guard, which aborts the stream.
  CancelSafetyGuard guard(write_context, "front_flush");
  // The guard is already armed here, so being dropped while waiting for the lock aborts the stream
  // as well.
  auto lock = co_await status_lock.write();
  InternalResult<void> r = co_await do_front_flush(status, length);
  // From here the flush has an ordinary result, and the stream's status follows from the error
  // below instead of from the guard.
  guard.disarm();
  if (!r) {
    // A yield carries no core error, so the stream keeps its status and the flush can be tried
    // again.
    if (const QelError* e = r.error().qel_error()) {
      const auto* server = e->as_server_error();
      // HTTP 412 means the write's precondition did not hold against the remote object. That makes
      // the stream invalid, while other errors abort it.
      if (server && server->status_code == 412) {
        write_context->mark_invalid(e->error());
      } else {
        write_context->mark_aborted(e->error());
      }
    }
  }
  co_return r;
}

asio::awaitable<InternalResult<void>> PartWriteStream::do_front_flush(StatusSlot& slot,
                                                                      std::int64_t length) {
  auto& ctx = write_context;
  // The caller holds the status lock for writing. An empty slot here means an earlier flush took
  // the status and was dropped before putting one back.
  if (!slot) {
    ctx->mark_aborted("do_front_flush: status is None, likely cancelled");
    co_return std::unexpected(
        new_qel_error("PartWriteStream status is None, operation cannot proceed"));
  }
  const std::string upload_id = ctx->load_upload_id();
  // Without an upload id the part is sent as the whole object, which can only be the one starting
  // at offset 0.
  if (upload_id.empty() && part_number != 1) {
    co_return std::unexpected(new_qel_error(
        fmt::format("part {} cannot be flushed without a multipart upload", part_number)));
  }
  const std::optional<ObjectInfo> object_info = ctx->load_object_info();
  const auto policy = ctx->check_write_policy();
  const bool forbid_overwrite = policy.first;
  const std::string if_match = policy.second;

  // The status is out of the slot while requests run, so each exit below must put one back. A
  // flush dropped at an await leaves the slot empty, which the check above detects next time.
  PartWriteStreamStatus taken = std::move(*slot);
  // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
  slot.reset();
  PartDataPtr pd = taken.part_data();
  const auto now = std::chrono::system_clock::now();

  if (auto* inv = std::get_if<PartWriteStreamStatus::Invalid>(&taken.value)) {
    // Copied first, since `inv` points into the status that is moved back on the next line.
    std::string reason = inv->reason;
    slot.emplace(std::move(taken));
    co_return std::unexpected(new_qel_error(reason));
  }
  const bool opened = std::holds_alternative<PartWriteStreamStatus::Opened>(taken.value);
  // A part without a change time of its own counts as modified now; the other statuses pass theirs
  // on to the Uploaded status.
  ModifiedAt modified_at = now;
  if (auto* d = std::get_if<PartWriteStreamStatus::Dirty>(&taken.value))
    modified_at = d->modified_at;
  if (auto* s = std::get_if<PartWriteStreamStatus::Staged>(&taken.value))
    modified_at = s->modified_at;
  if (auto* u = std::get_if<PartWriteStreamStatus::Uploaded>(&taken.value))
    modified_at = u->modified_at;

  if (!upload_id.empty()) {
    if (auto* u = std::get_if<PartWriteStreamStatus::Uploaded>(&taken.value)) {
      // The same upload and length need no new request. A part uploaded with 100 bytes is done for
      // a flush of 100, but one of 120 sends it again.
      if (u->record.upload_id == upload_id && u->record.size == length) {
        slot.emplace(std::move(taken));
        co_return InternalResult<void>{};
      }
    }
    // Nothing is staged and the remote object covers the range, so the server copies it. With
    // start_offset and length both 8388608, an object of 16777216 bytes qualifies; one byte less
    // goes through the preparation below.
    if (opened && length > 0 && object_info && object_info->size >= start_offset + length) {
      auto copied = co_await ctx->upload_part_copy(if_match, upload_id, object_info->key, length,
                                                   part_number, start_offset);
      if (!copied) {
        InternalQelError err(std::move(copied.error()));
        // The copy reports core errors only, never a yield, so the old status need not be
        // restored.
        set_invalid_status(slot, pd, err);
        co_return std::unexpected(std::move(err));
      }
      set_uploaded_status(slot, pd, now, std::move(copied->first), upload_id,
                          std::move(copied->second), length);
      co_return InternalResult<void>{};
    }
    // Fills the gaps in [0, length) from the remote object and zeros, so that the upload finds
    // complete storage. It can yield, in which case the taken status is restored.
    auto prepared =
        co_await pd->prepare_for_flush(ctx, object_info, start_offset, part_number, length);
    if (!prepared)
      co_return std::unexpected(
          handle_error_after_status_take(slot, std::move(taken), std::move(prepared.error())));
    auto up = co_await pd->upload_part(*this, upload_id, part_number, length, false);
    if (!up)
      co_return std::unexpected(
          handle_error_after_status_take(slot, std::move(taken), std::move(up.error())));
    // Stopping on close was not asked for, so an empty result counts as an error here and makes
    // the part Invalid.
    if (!*up) {
      co_return std::unexpected(handle_error_after_status_take(
          slot, std::move(taken),
          new_qel_error("upload part gave up while the stream is closing")));
    }
    set_uploaded_status(slot, pd, modified_at, std::get<0>(**up), upload_id, std::get<1>(**up),
                        std::get<2>(**up));
    co_return InternalResult<void>{};
  }

  // Single-object mode: the part is the whole object.
  if (auto* u = std::get_if<PartWriteStreamStatus::Uploaded>(&taken.value)) {
    // The key is compared because set_key can change it after an upload. A record with an upload
    // id belongs to a multipart upload and does not count as the whole object.
    if (u->record.key == ctx->key() && u->record.upload_id.empty() && u->record.size == length) {
      slot.emplace(std::move(taken));
      co_return InternalResult<void>{};
    }
  }
  std::string key, etag;
  std::optional<std::uint64_t> crc64;
  if (opened && length == 0) {
    auto put = co_await ctx->put_empty_object(if_match, forbid_overwrite);
    if (!put)
      co_return std::unexpected(
          handle_error_after_status_take(slot, std::move(taken), std::move(put.error())));
    std::tie(key, etag, crc64) = std::move(*put);
  } else if (opened && object_info && object_info->size == length) {
    // This copies the entire source object, hence the exact size match, where the multipart copy
    // accepts a larger object.
    auto copied = co_await ctx->copy_object(if_match, object_info->key);
    if (!copied)
      co_return std::unexpected(
          handle_error_after_status_take(slot, std::move(taken), std::move(copied.error())));
    key = std::move(copied->first);
    etag = std::move(copied->second);
    // The copy returns only key and etag; the bytes are the same, so the source's checksum carries
    // over.
    crc64 = object_info->crc64;
  } else {
    auto prepared =
        co_await pd->prepare_for_flush(ctx, object_info, start_offset, part_number, length);
    if (!prepared)
      co_return std::unexpected(
          handle_error_after_status_take(slot, std::move(taken), std::move(prepared.error())));
    auto put = co_await pd->put_object(*this, length, if_match, forbid_overwrite);
    if (!put)
      co_return std::unexpected(
          handle_error_after_status_take(slot, std::move(taken), std::move(put.error())));
    std::tie(key, etag, crc64) = std::move(*put);
  }
  // key and etag are copied here because the object info below takes them by move.
  set_uploaded_status(slot, pd, opened ? ModifiedAt(now) : modified_at, key, std::string(), etag,
                      length);
  // Later flushes read this etag and size to decide between copying, filling gaps and uploading.
  ctx->store_object_info(ObjectInfo{std::move(key), std::move(etag), length, crc64});
  co_return InternalResult<void>{};
}

asio::awaitable<QelResult<std::tuple<std::string, std::string, std::int64_t, std::int64_t>>>
PartWriteStream::get_uploaded_part() {
  auto lock = co_await status_lock.read();
  // The read lock waits for a running flush, so an empty slot means a dropped one, not one in
  // progress.
  if (!status) {
    write_context->mark_aborted("get_uploaded_part: status is None, likely cancelled");
    co_return std::unexpected(
        new_qel_error("PartWriteStream status is None, operation cannot proceed"));
  }
  const auto* u = std::get_if<PartWriteStreamStatus::Uploaded>(&status->value);
  // An ordinary error: the stream's status is left alone.
  if (!u) co_return std::unexpected(new_qel_error("status is not uploaded"));
  co_return std::tuple{u->record.upload_id, u->record.etag, part_number, u->record.size};
}

asio::awaitable<QelResult<void>> PartWriteStream::front_recycle() {
  auto lock = co_await status_lock.write();
  if (!status) {
    write_context->mark_aborted("front_recycle: status is None, likely cancelled");
    co_return std::unexpected(
        new_qel_error("PartWriteStream status is None, operation cannot proceed"));
  }
  // Keeps the part data alive across the await, independently of the status.
  PartDataPtr pd = status->part_data();
  if (pd) co_await pd->recycle(write_context);
  // An uploaded part starts over as opened, so a later flush can take its bytes from the remote
  // object. An Invalid part keeps its reason and goes on failing with it.
  if (std::holds_alternative<PartWriteStreamStatus::Uploaded>(status->value))
    status = PartWriteStreamStatus::opened();
  co_return QelResult<void>{};
}

}  // namespace qelnativeclient_core::random_rw
