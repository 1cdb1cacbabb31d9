// Part storage (a buffer-pool chunk or a part file), its writes, its release, and the preparation
// that completes a part from the remote object and zeros before upload.
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>

#include "qel_platform/uuid.hpp"
#include "qelnativeclient_core/common.hpp"
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/logging.hpp"
#include "random_rw/random_rw.hpp"

namespace qelnativeclient_core::random_rw {

std::span<const std::uint8_t> all_zero_buffer() noexcept {
  static const std::array<std::uint8_t, 8192> zeros{};
  return {zeros.data(), zeros.size()};
}

// ---------------------------------------------------------------- InnerData

InnerData& InnerData::operator=(InnerData&& o) noexcept {
  // The storage held so far is given back before the new one moves in. The source is left as
  // monostate, so its destructor does not return the same quota or unlink the same file again.
  if (this != &o) {
    give_back_now();
    v_ = std::exchange(o.v_, std::monostate{});
  }
  return *this;
}

InnerData::~InnerData() { give_back_now(); }

// Synchronous fallback for storage that did not go through release_inner_data, since a destructor
// cannot await. A memory chunk is freed rather than returned to the pool's spares. Ending in
// monostate makes a second call do nothing.
void InnerData::give_back_now() noexcept {
  if (auto* m = std::get_if<Memory>(&v_)) {
    // Storage dropped without release (an abandoned flush): its chunk's quota goes back.
    if (m->buffer.capacity() == static_cast<std::size_t>(m->pool.chunk_size()))
      m->pool.quota()->release(static_cast<std::uint64_t>(m->pool.chunk_size()));
  } else if (auto* f = std::get_if<File>(&v_)) {
    // Handles are let go before the file is unlinked. The result of unlink is ignored, as there is
    // nobody to report it to here.
    if (f->read_pool) f->read_pool->close();
    f->slot.reset();
    if (f->reserved_bytes > 0 && f->quota)
      f->quota->release(static_cast<std::uint64_t>(f->reserved_bytes));
    if (!f->path.empty()) ::unlink(f->path.c_str());
  }
  v_ = std::monostate{};
}

// Writes data at a part-relative offset, into the chunk or the file. The reserve argument is the
// number of bytes to charge to the temp file quota; it matters for files only, because a chunk was
// charged in full when it was allocated. An error is either YieldForGC, when no quota was
// obtained, or a real failure.
asio::awaitable<InternalResult<std::int64_t>> InnerData::write(std::span<const std::uint8_t> data,
                                                               std::int64_t offset,
                                                               std::int64_t reserve,
                                                               std::shared_ptr<WriteContext> ctx) {
  const auto len = static_cast<std::int64_t>(data.size());
  if (auto* m = memory()) {
    const auto end = static_cast<std::size_t>(offset + len);
    if (end > static_cast<std::size_t>(m->pool.chunk_size()))
      co_return std::unexpected(
          new_qel_error(fmt::format("memory part write of {} bytes at {} passes the chunk size {}",
                                    len, offset, m->pool.chunk_size())));
    // Grows only, so a write before the current end keeps what follows it. Writing 10 bytes at 100
    // into an empty buffer resizes it to 110, with the first 100 zeroed.
    if (m->buffer.size() < end) m->buffer.resize(end);
    if (len > 0) std::memcpy(m->buffer.data() + offset, data.data(), data.size());
    co_return len;
  }
  File* f = file();
  if (!f) co_return std::unexpected(new_qel_error("part storage was released"));

  if (reserve != 0) {
    std::weak_ptr<WriteContext> weak = ctx;
    // A full quota does not block without end: the limiter wakes gc_notify, after lingering if
    // wait seconds are set, and reports a yield. The callback makes it give up at once, without
    // that wake-up, when the context is closing or gone.
    qelnativeclient_core::NotifyTarget target{ctx->gc_notify, ctx->quota_wait_seconds, [weak] {
                                                auto c = weak.lock();
                                                return !c || c->closing.load();
                                              }};
    const bool reserved = co_await ctx->temp_file_quota->must_reserve_with_notify_yieldable(
        static_cast<std::uint64_t>(reserve), std::move(target));
    if (!reserved) co_return std::unexpected(YieldForGC{});
    // Recorded before the write is attempted, so that the bytes go back with the storage even if
    // the write fails.
    f->reserved_bytes += reserve;
    if (!f->quota) f->quota = ctx->temp_file_quota;
  }

  // Own copies, so the slot and path stay valid across the awaits below.
  std::shared_ptr<FileSlot> slot = f->slot;
  const std::string path = f->path;
  // Held until the function returns: it keeps seek and write together and stops try_evict from
  // closing the handle in between.
  auto guard = co_await slot->lock_state();
  FileSlotState& state = slot->state();

  // The registry may have closed this file since the last write, so the handle is checked under
  // the lock each time.
  auto opened = co_await slot->ensure_open(state);
  if (!opened) {
    co_await ctx->count_failure("qelclient.write.file.failed");
    co_return std::unexpected(std::move(opened.error()));
  }
  slot->touch_lru();
  auto sought = co_await slot->seek_if_needed(state, offset);
  if (!sought) {
    co_await ctx->count_failure("qelclient.write.file.failed");
    log_error(fmt::format(
        "[inner_data] try to seek file_path {} to {} for write failed, bucket {}, key {}, {}", path,
        offset, ctx->param.bucket, ctx->key(), sought.error().error()));
    co_return std::unexpected(std::move(sought.error()));
  }
  if (!state.file) {
    co_await ctx->count_failure("qelclient.write.file.failed");
    log_error(fmt::format(
        "[inner_data] try to get file handle to write failed, file_path {}, bucket {}, key {}",
        path, ctx->param.bucket, ctx->key()));
    state.position = -1;
    co_return std::unexpected(new_qel_error("try to get file handle to write failed"));
  }
  auto written = co_await state.file->write_all(data);
  if (!written) {
    co_await ctx->count_failure("qelclient.write.file.failed");
    log_error(fmt::format("[inner_data] try to write file_path {} failed, bucket {}, key {}, {}",
                          path, ctx->param.bucket, ctx->key(), written.error()));
    // After a failed write the real offset is unknown; -1 makes the next write seek first.
    state.position = -1;
    co_return std::unexpected(new_qel_error(written.error()));
  }
  // Nothing may remain buffered once the lock is released, because an eviction closes the handle
  // without flushing.
  auto flushed = co_await state.file->flush();
  if (!flushed) {
    co_await ctx->count_failure("qelclient.write.file.failed");
    log_error(fmt::format("[inner_data] try to flush file_path {} failed, bucket {}, key {}, {}",
                          path, ctx->param.bucket, ctx->key(), flushed.error()));
    state.position = -1;
    co_return std::unexpected(new_qel_error(flushed.error()));
  }
  state.position += len;
  co_return len;
}

// ---------------------------------------------------------------- PartInnerData

QelResult<void> PartInnerData::ensure_size(std::int64_t expected_size,
                                           const WriteContext& ctx) const {
  std::int64_t end = 0;
  for (const auto& r : local_ranges) end = std::max(end, r.second);
  for (const auto& r : zero_ranges) end = std::max(end, r.second);
  if (end >= expected_size) return {};
  const std::string message = fmt::format(
      "part inner data max covered end {} is less than expected size {}, bucket {}, key {}", end,
      expected_size, ctx.param.bucket, ctx.key());
  log_error("[part_data] " + message);
  return std::unexpected(new_qel_error(message));
}

// ---------------------------------------------------------------- storage

asio::awaitable<QelResult<InnerData>> PartData::make_inner_data(std::shared_ptr<WriteContext> ctx,
                                                                std::int64_t start_offset,
                                                                std::int64_t part_number) {
  BufferPool pool = ctx->buffer_pool;
  if (ctx->part_size <= pool.chunk_size()) {
    // The flag holds false on purpose: a null flag would count as primary in the limiter and be
    // measured against the primary limit.
    auto chunk =
        co_await pool.try_allocate_with_primary(std::make_shared<std::atomic<bool>>(false));
    if (chunk) co_return InnerData(InnerData::Memory{std::move(*chunk), pool});
  }
  if (ctx->temp_file_folder.empty())
    co_return std::unexpected(
        new_qel_error("temp_file_folder is empty, part file cannot be created"));
  auto folder = co_await get_base_path(ctx->temp_file_folder, ctx->param.bucket, ctx->key());
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  std::string path =
      fmt::format("{}/{}_{}_{}.temp", *folder, part_number, start_offset, qel_platform::uuid_v7());
  // Opened as a new file, so a name that already exists is an error instead of being overwritten.
  auto handle = co_await PartFileHandle::open(path, true, true);
  if (!handle) {
    co_await ctx->count_failure("qelclient.create.file.failed");
    co_return std::unexpected(new_qel_error(handle.error()));
  }
  (*handle)->set_buffer_limit(PartFileHandle::kWriterBufferLimit);
  auto slot = FileSlot::new_writer(path, ctx->file_slots, std::move(*handle));
  // Registers the fresh handle, which may close the least recently used part file to make room.
  slot->touch_lru();
  auto read_pool = std::make_shared<DiskReadPool>(path, ctx->file_slots);
  // The file starts with no reserved bytes; InnerData::write charges the quota as content arrives.
  co_return InnerData(InnerData::File{std::move(path), std::move(read_pool), std::move(slot), 0,
                                      ctx->temp_file_quota});
}

// The awaitable counterpart of give_back_now: a chunk can return to the pool's spares, and the
// file is removed on a blocking thread. Removal failures are counted and logged but not returned,
// so callers cannot react to them.
asio::awaitable<void> PartData::release_inner_data(InnerData inner_data,
                                                   std::shared_ptr<WriteContext> ctx) {
  // What is taken out is a plain variant whose destruction returns no quota, so the steps below
  // are the only ones that do.
  auto taken = inner_data.take();
  if (auto* m = std::get_if<InnerData::Memory>(&taken)) {
    BufferPool pool = m->pool;
    co_await pool.deallocate(std::move(m->buffer));
    co_return;
  }
  auto* f = std::get_if<InnerData::File>(&taken);
  if (!f) co_return;
  if (f->read_pool) f->read_pool->close();
  f->slot.reset();
  if (f->reserved_bytes > 0) {
    auto quota = f->quota ? f->quota : ctx->temp_file_quota;
    quota->release(static_cast<std::uint64_t>(f->reserved_bytes));
  }
  std::string path = std::move(f->path);
  BlockingJob job = [path]() -> std::expected<void, std::string> {
    std::error_code ec;
    // remove reports a missing file as false without an error code; it is turned into an error
    // here so that it gets logged as well.
    if (!std::filesystem::remove(path, ec) && !ec)
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) return std::unexpected(ec.message());
    return {};
  };
  auto removed = co_await run_blocking_io(std::move(job));
  if (!removed) {
    co_await ctx->count_failure("qelclient.delete.file.failed");
    log_error(fmt::format("[part_data] try to remove file_path {} failed, bucket {}, key {}, {}",
                          path, ctx->param.bucket, ctx->key(), removed.error()));
  }
}

asio::awaitable<void> PartData::recycle(std::shared_ptr<WriteContext> ctx) {
  // The write lock is kept through the release, so nobody can start filling the part again before
  // its old storage is gone.
  Guard guard = co_await write();
  std::optional<PartInnerData> taken = std::exchange(inner, std::nullopt);
  if (taken && taken->inner_data) co_await release_inner_data(std::move(*taken->inner_data), ctx);
  guard.unlock();
}

// ---------------------------------------------------------------- preparation

asio::awaitable<InternalResult<void>> PartData::prepare_for_flush(
    std::shared_ptr<WriteContext> ctx, std::optional<ObjectInfo> object_info,
    std::int64_t start_offset, std::int64_t part_number, std::int64_t length) {
  co_return co_await prepare_part(std::move(ctx), std::move(object_info), start_offset, part_number,
                                  length, true);
}

namespace {

// Bytes of [p, p + n) the ranges do not cover.
std::int64_t uncovered_bytes(const RangeList& ranges, std::int64_t p, std::int64_t n) {
  std::int64_t covered = 0;
  const std::int64_t end = p + n;
  for (const auto& [s, e] : ranges) {
    const std::int64_t a = std::max(s, p), b = std::min(e, end);
    if (a < b) covered += b - a;
  }
  return n - covered;
}

// query_ranges yields a value when something in [0, length) is missing. With materialize_zero,
// local bytes alone must cover the part; otherwise ranges merely recorded as zero count too.
bool complete(const PartInnerData& d, std::int64_t length, bool materialize_zero) {
  return materialize_zero ? !PartData::query_ranges(d.local_ranges, 0, length)
                          : PartData::has_full_coverage(d.local_ranges, d.zero_ranges, 0, length);
}

// What a failed step does to the part's staged content.
enum class OnFailure { PutBack, Release, Discard };

}  // namespace

// Completes [0, length) of the part: local bytes stay, missing ones come from the remote object or
// become zeros. The content is worked on outside inner while the write lock is held, then put
// back, released or dropped depending on how the work ended. Offsets in the ranges are relative to
// the part; start_offset is added only for remote reads.
asio::awaitable<InternalResult<void>> PartData::prepare_part(std::shared_ptr<WriteContext> ctx,
                                                             std::optional<ObjectInfo> object_info,
                                                             std::int64_t start_offset,
                                                             std::int64_t part_number,
                                                             std::int64_t length,
                                                             bool materialize_zero) {
  Guard wguard;
  for (;;) {
    {
      // A complete part returns under the shared lock, without needing the exclusive one. The
      // guard ends with this block, otherwise it would make the try_write below fail.
      Guard rguard = co_await read();
      if (inner && complete(*inner, length, materialize_zero)) co_return InternalResult<void>{};
    }
    // Registered before the attempt, so that a release in between is not lost.
    qel_platform::Notified reg = notify.register_waiter();
    auto attempt = try_write();
    if (attempt) {
      wguard = std::move(*attempt);
      break;
    }
    co_await reg.wait();
  }

  if (!inner) {
    // With no content, no remote object and no zeros to write there is nothing to prepare; the
    // part stays empty and this is a success.
    if (!object_info && !materialize_zero) co_return InternalResult<void>{};
    // The state is checked again here, as another task may have completed the part between the
    // read lock and the write lock.
    inner.emplace();
  } else if (complete(*inner, length, materialize_zero)) {
    co_return InternalResult<void>{};
  }

  // Taken out for the work; an abandoned preparation drops it (its storage gives itself back).
  PartInnerData pid = std::move(*inner);
  // Moving from an optional leaves it engaged, so it has to be reset for the part to read as
  // empty.
  inner.reset();
  const PartReadPlan plan =
      build_part_read_plan(pid.local_ranges, pid.zero_ranges, length, start_offset, object_info);

  std::unique_ptr<PartRemoteReader> reader;
  // Relies on the plan asking for remote data only when object_info is set, as it is dereferenced
  // here.
  if (plan.needs_remote) reader = co_await ctx->remote_reader_factory(ctx, *object_info, length);

  struct Failure {
    InternalQelError error;
    OnFailure action;
  };
  std::optional<Failure> failure;

  // Stores `data` at part position p, making the storage first when there is none.
  auto stage = [&](std::span<const std::uint8_t> data,
                   std::int64_t p) -> asio::awaitable<std::optional<Failure>> {
    if (!pid.inner_data) {
      auto made = co_await make_inner_data(ctx, start_offset, part_number);
      if (!made) co_return Failure{std::move(made.error()), OnFailure::Discard};
      pid.inner_data.emplace(std::move(*made));
    }
    // Charges only bytes not yet in local_ranges, so overwriting staged content does not reserve
    // quota for it again.
    const std::int64_t fresh =
        uncovered_bytes(pid.local_ranges, p, static_cast<std::int64_t>(data.size()));
    auto w = co_await pid.inner_data->write(data, p, fresh, ctx);
    if (!w) {
      // A yield means the quota had no room and nothing was written, so the content is kept for a
      // later attempt. Any other write error leaves the storage in doubt, and it is released.
      const bool yield = w.error().is_yield();
      co_return Failure{std::move(w.error()), yield ? OnFailure::PutBack : OnFailure::Release};
    }
    co_return std::nullopt;
  };
  auto zero_fill = [&](std::int64_t p, std::int64_t e) -> asio::awaitable<std::optional<Failure>> {
    const auto zeros = all_zero_buffer();
    while (p < e) {
      // Works in steps of the shared zero buffer: 20000 bytes are staged as 8192, 8192 and 3616.
      const std::int64_t n = std::min<std::int64_t>(e - p, static_cast<std::int64_t>(zeros.size()));
      if (auto f = co_await stage(zeros.first(static_cast<std::size_t>(n)), p)) co_return f;
      p += n;
    }
    co_return std::nullopt;
  };
  auto refuse = [&](std::string message) {
    log_error("[random_read_write_stream] " + message);
    failure = Failure{new_qel_error(message), OnFailure::PutBack};
  };

  for (const ReadSegment& seg : plan.segments) {
    if (seg.kind == SegmentKind::Local) continue;
    if (seg.kind == SegmentKind::Zero) {
      if (!materialize_zero) {
        // Zeros are only noted here, so a part that is just being read costs no storage for them.
        insert_and_merge(pid.zero_ranges, seg.start, seg.end);
        continue;
      }
      if ((failure = co_await zero_fill(seg.start, seg.end))) break;
      // The zeros are real bytes now, so the range moves from zero to local; leaving it in both
      // would describe it twice.
      insert_and_merge(pid.local_ranges, seg.start, seg.end);
      remove_range(pid.zero_ranges, seg.start, seg.end);
      continue;
    }
    std::int64_t pos = seg.start;
    bool ended_early = false;
    while (pos < seg.end) {
      // The reader is addressed by object offset: part position 100 with a start_offset of 1000
      // reads from 1100. It may return less than asked, hence the loop.
      auto got = co_await reader->read(start_offset + pos, seg.end - pos);
      if (!got) {
        failure = Failure{std::move(got.error()), OnFailure::PutBack};
        break;
      }
      if (!*got) {
        // An early end is an error when zeros are not to be written, since the rest would be
        // covered by neither list. Otherwise the rest of the segment is filled with zeros.
        if (!materialize_zero) {
          refuse(fmt::format(
              "remote object ended before the read plan at pos {}, stream_id={}, seg=[{}, {}), "
              "bucket={}, key={}",
              pos, ctx->stream_id, seg.start, seg.end, ctx->param.bucket, ctx->key()));
          break;
        }
        failure = co_await zero_fill(pos, seg.end);
        ended_early = true;
        break;
      }
      qel_platform::Bytes bytes = std::move(**got);
      // Cut to the segment, so that an oversized chunk cannot overwrite the local bytes that may
      // follow it.
      const std::int64_t n =
          std::min<std::int64_t>(static_cast<std::int64_t>(bytes.size()), seg.end - pos);
      // An empty chunk would not advance pos, and the loop would not end.
      if (n <= 0) {
        refuse(
            fmt::format("remote read returned empty chunk at pos {}, stream_id={}, seg=[{}, {}), "
                        "bucket={}, key={}",
                        pos, ctx->stream_id, seg.start, seg.end, ctx->param.bucket, ctx->key()));
        break;
      }
      if ((failure = co_await stage(bytes.span().first(static_cast<std::size_t>(n)), pos))) break;
      pos += n;
    }
    (void)ended_early;
    // Leaves before the segment is recorded: a half-filled one must still count as missing, so
    // that the next attempt fetches it whole.
    if (failure) break;
    insert_and_merge(pid.local_ranges, seg.start, seg.end);
  }

  // Reached after a failure as well, because the loops above leave by break and not by return.
  if (reader) co_await reader->close();

  // Last check before success: a gap here means the plan did not cover the part, and it must not
  // be passed on as complete.
  if (!failure && materialize_zero && length >= 1 && query_ranges(pid.local_ranges, 0, length)) {
    refuse(
        fmt::format("failed to materialize full local coverage for length {}, stream_id={}, "
                    "bucket={}, key={}",
                    length, ctx->stream_id, ctx->param.bucket, ctx->key()));
  }

  if (!failure) {
    inner = std::move(pid);
    co_return InternalResult<void>{};
  }
  // In the Release and Discard cases inner stays empty, so the staged content is lost and the next
  // caller starts afresh. Discard follows a failure to create storage, so there is none to
  // release.
  switch (failure->action) {
    case OnFailure::PutBack:
      inner = std::move(pid);
      break;
    case OnFailure::Release:
      if (pid.inner_data) co_await release_inner_data(std::move(*pid.inner_data), ctx);
      break;
    case OnFailure::Discard:
      break;
  }
  co_return std::unexpected(std::move(failure->error));
}

}  // namespace qelnativeclient_core::random_rw
