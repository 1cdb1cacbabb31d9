// The stream: its part table, flush (single part or multipart upload completed in part order),
// abort, close-and-invalidate and drop audit line; the registry helpers.
#include "random_rw/random_write_stream.hpp"

#include <filesystem>

#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/logging.hpp"

namespace qelnativeclient_core::random_rw {

namespace {

spdlog::logger* common() { return common_logger(); }

// Resets the stream's closing flag when the operation ends, however it ends.
struct ClosingReset {
  WriteContext* ctx;
  ~ClosingReset() { ctx->closing.store(false); }
};

}  // namespace

asio::awaitable<void> join_all(const std::shared_ptr<qel_platform::Runtime>& runtime,
                               std::vector<asio::awaitable<void>> tasks) {
  std::vector<qel_platform::JoinHandle<void>> handles;
  handles.reserve(tasks.size());
  for (auto& t : tasks) handles.push_back(runtime->spawn(std::move(t)));
  struct AbortRest {
    std::vector<qel_platform::JoinHandle<void>>* handles;
    bool armed = true;
    ~AbortRest() {
      if (armed)
        for (auto& h : *handles) h.abort();
    }
  } abort_rest{&handles};
  for (auto& h : handles) {
    auto joined = h.join();
    (void)co_await std::move(joined);
  }
  abort_rest.armed = false;
}

// ---------------------------------------------------------------- stream

RandomWriteStream::RandomWriteStream(Private, std::shared_ptr<WriteContext> ctx)
    : write_context(std::move(ctx)),
      shared_cell(write_context->shared_cell ? write_context->shared_cell
                                             : std::make_shared<std::atomic<std::int64_t>>(0)) {}

std::shared_ptr<RandomWriteStream> RandomWriteStream::create(std::shared_ptr<WriteContext> ctx) {
  return std::make_shared<RandomWriteStream>(Private{}, std::move(ctx));
}

RandomWriteStream::~RandomWriteStream() {
  if (auto* l = audit_logger()) {
    l->info(
        "[random_read_write_stream] write stream dropped, bucket: {}, key: {}, request count: {}, "
        "request_cost: {} ms, id: {}",
        write_context->param.bucket, write_context->key(),
        static_cast<std::int32_t>(write_context->request_count.load()),
        write_context->request_cost.load(), write_context->stream_id);
  }
}

std::vector<PartWriteStreamPtr> RandomWriteStream::part_write_streams_snapshot() {
  std::unique_lock lk(parts_lock_);
  std::vector<PartWriteStreamPtr> out;
  for (auto& [n, p] : parts_) out.push_back(p);
  return out;
}

std::int64_t RandomWriteStream::part_count() {
  std::shared_lock lk(parts_lock_);
  return part_count_;
}

std::pair<std::vector<PartWriteStreamPtr>, std::vector<PartWriteStreamPtr>>
RandomWriteStream::ensure_valid_part_write_streams(bool create, std::int64_t up_to) {
  const std::int64_t part_size = std::max<std::int64_t>(write_context->part_size, 1);
  const std::int64_t needed = (write_context->size.load() - 1) / part_size + 1;
  std::vector<PartWriteStreamPtr> valid, removed;
  std::unique_lock lk(parts_lock_);
  auto make = [&](std::int64_t n) {
    auto p = std::make_shared<PartWriteStream>(write_context, n);
    parts_[n] = p;
    return p;
  };
  if (create && up_to > 0) {
    for (std::int64_t n = 1; n <= up_to; ++n) {
      if (parts_.contains(n)) continue;
      part_count_ = std::max(part_count_, n);
      make(n);
    }
  }
  // Parts up to what the size needs are made to exist even when the write path did not (a flush
  // must never complete an object that misses its tail).
  const std::int64_t limit = std::max({part_count_, needed, std::int64_t{1}});
  for (std::int64_t n = 1; n <= limit; ++n) {
    auto it = parts_.find(n);
    if (n > needed) {
      if (it != parts_.end()) {
        removed.push_back(std::move(it->second));
        parts_.erase(it);
      }
      continue;
    }
    valid.push_back(it != parts_.end() ? it->second : make(n));
  }
  // Parts past the limit (never expected) leave the map with the others beyond the size.
  for (auto it = parts_.upper_bound(limit); it != parts_.end();) {
    removed.push_back(std::move(it->second));
    it = parts_.erase(it);
  }
  part_count_ = needed;
  return {std::move(valid), std::move(removed)};
}

namespace {

asio::awaitable<void> recycle_step(PartWriteStreamPtr part, bool background, bool close_step) {
  auto ctx = part->write_context;
  if (background && ctx->load_status()->is_normal()) {
    if (auto* l = common())
      l->debug(
          "[random_read_write_stream] do background recycle encounter opened status, skip this "
          "time");
    co_return;
  }
  auto r = co_await part->front_recycle();
  if (!r) {
    if (auto* l = common()) {
      if (close_step) {
        l->error(
            "[random_read_write_stream] try to recycle part write stream failed, bucket {}, key "
            "{}, {}",
            ctx->param.bucket, ctx->key(), r.error().error());
      } else {
        l->error(
            "[random_read_write_stream] try to recycle part write stream failed, bucket {}, key "
            "{}, error {}",
            ctx->param.bucket, ctx->key(), r.error().error());
      }
    }
  }
}

asio::awaitable<void> recycle_all(const std::shared_ptr<qel_platform::Runtime>& rt,
                                  std::vector<PartWriteStreamPtr> parts, bool background,
                                  bool close_step) {
  std::vector<asio::awaitable<void>> steps;
  for (auto& p : parts) steps.push_back(recycle_step(std::move(p), background, close_step));
  co_await join_all(rt, std::move(steps));
}

asio::awaitable<InternalResult<void>> part_flush_task(OwnedPermit permit, PartWriteStreamPtr part,
                                                      std::int64_t length) {
  auto r = co_await part->front_flush(length);
  (void)permit;
  co_return r;
}

QelError permit_error() { return new_qel_error("permit source of the stream is closed"); }

}  // namespace

asio::awaitable<void> RandomWriteStream::recycle_invalid_part_write_streams(
    std::vector<PartWriteStreamPtr> parts) {
  co_await recycle_all(write_context->runtime(), std::move(parts), false, false);
}

asio::awaitable<InternalResult<std::pair<std::string, std::int64_t>>>
RandomWriteStream::do_async_flush(const qel_platform::RwLockGuard& stream_lock_held) {
  auto& ctx = write_context;
  if (!stream_lock_held.owns_lock() || !stream_lock_held.exclusive())
    co_return std::unexpected(new_qel_error("flush requires the stream lock held for writing"));
  if (ctx->part_size <= 0)
    co_return std::unexpected(
        new_qel_error(fmt::format("part size {} is not positive", ctx->part_size)));
  auto parts = ensure_valid_part_write_streams(false, 0);
  std::vector<PartWriteStreamPtr> valid = std::move(parts.first);
  co_await recycle_invalid_part_write_streams(std::move(parts.second));
  if (!ctx->dirty.load()) {
    if (auto info = ctx->load_object_info()) co_return std::pair{info->etag, info->size};
  }
  if (valid.empty())
    co_return std::unexpected(new_qel_error("valid_part_write_streams.len() >= 1"));
  const auto policy = ctx->check_write_policy();
  const bool forbid_overwrite = policy.first;
  std::string if_match = policy.second;
  if (valid.size() > 1) {
    co_return co_await do_async_multipart_flush_common(std::move(valid), forbid_overwrite,
                                                       std::move(if_match));
  }

  auto permit = co_await ctx->get_permit();
  if (!permit) co_return std::unexpected(permit_error());
  auto flushed = co_await valid[0]->front_flush(ctx->size.load());
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  const std::string upload_id = ctx->load_upload_id();
  auto record = co_await valid[0]->get_uploaded_part();
  if (!record) co_return std::unexpected(std::move(record.error()));
  const std::string rec_upload_id = std::get<0>(*record);
  const std::string etag = std::get<1>(*record);
  const std::int64_t number = std::get<2>(*record);
  const std::int64_t size = std::get<3>(*record);
  if (rec_upload_id != upload_id) {
    co_return std::unexpected(new_qel_error(fmt::format(
        "uploaded part's upload id {} differs from the stream's {}", rec_upload_id, upload_id)));
  }
  if (upload_id.empty()) co_return std::pair{etag, size};
  std::vector<CompletedPart> one;
  one.emplace_back(number, etag);
  auto done = co_await ctx->complete_multipart_upload(std::move(one), forbid_overwrite, if_match);
  if (!done) co_return std::unexpected(std::move(done.error()));
  const std::string new_etag = std::get<1>(*done);
  ctx->store_object_info(ObjectInfo{std::get<0>(*done), new_etag, size, std::get<2>(*done)});
  co_return std::pair{new_etag, size};
}

asio::awaitable<InternalResult<std::pair<std::string, std::int64_t>>>
RandomWriteStream::do_async_multipart_flush_common(std::vector<PartWriteStreamPtr> valid,
                                                   bool forbid_overwrite, std::string if_match) {
  auto& ctx = write_context;
  if (ctx->load_upload_id().empty()) {
    auto permit = co_await ctx->get_permit();
    if (!permit) co_return std::unexpected(permit_error());
    auto created = co_await ctx->create_multipart_upload(if_match, forbid_overwrite);
    if (!created) co_return std::unexpected(std::move(created.error()));
  }
  const std::int64_t size = ctx->size.load();
  std::vector<qel_platform::JoinHandle<InternalResult<void>>> tasks;
  for (auto& part : valid) {
    auto permit = co_await ctx->get_permit();
    if (!permit) break;
    const std::int64_t length = std::min(ctx->part_size, size - part->start_offset);
    tasks.push_back(ctx->runtime()->spawn(part_flush_task(std::move(*permit), part, length)));
  }
  std::optional<InternalQelError> first_failure;
  for (auto& t : tasks) {
    auto joined = t.join();
    auto r = co_await std::move(joined);
    if (first_failure) continue;
    if (!r)
      first_failure = InternalQelError(new_qel_error(r.error().message()));
    else if (!*r)
      first_failure = std::move(r->error());
  }
  if (first_failure) co_return std::unexpected(std::move(*first_failure));
  if (tasks.size() < valid.size()) co_return std::unexpected(permit_error());

  const std::string upload_id = ctx->load_upload_id();
  auto permit = co_await ctx->get_permit();
  if (!permit) co_return std::unexpected(permit_error());
  std::vector<CompletedPart> parts;
  std::int64_t total = 0;
  for (auto& part : valid) {
    auto record = co_await part->get_uploaded_part();
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (std::get<0>(*record) != upload_id) {
      co_return std::unexpected(
          new_qel_error(fmt::format("uploaded part's upload id {} differs from the stream's {}",
                                    std::get<0>(*record), upload_id)));
    }
    parts.emplace_back(std::get<2>(*record), std::get<1>(*record));
    total += std::get<3>(*record);
  }
  auto done = co_await ctx->complete_multipart_upload(std::move(parts), forbid_overwrite, if_match);
  if (!done) co_return std::unexpected(std::move(done.error()));
  const std::string etag = std::get<1>(*done);
  ctx->store_object_info(ObjectInfo{std::get<0>(*done), etag, total, std::get<2>(*done)});
  co_return std::pair{etag, total};
}

bool RandomWriteStream::fast_abort(std::string reason) {
  auto s = write_context->load_status();
  if (s->is_attached() || s->is_detached()) return true;
  if (s->is_normal())
    write_context->store_status(WriteStreamStatus{WriteStreamStatus::Aborted{std::move(reason)}});
  return false;
}

asio::awaitable<QelResult<void>> RandomWriteStream::do_async_abort(std::string reason,
                                                                   bool background) {
  auto ctx = write_context;
  const bool already_finished = fast_abort(std::move(reason));
  co_await recycle_all(ctx->runtime(), part_write_streams_snapshot(), background, false);
  if (ctx->load_upload_id().empty() || already_finished) co_return QelResult<void>{};
  if (background) {
    ctx->runtime()
        ->spawn([](std::shared_ptr<WriteContext> c) -> asio::awaitable<void> {
          auto permit = co_await c->get_permit();
          auto r = co_await c->abort_multipart_upload();
          if (!r) {
            if (auto* l = common())
              l->error(
                  "[random_read_write_stream] try to abort multipart upload failed in background, "
                  "bucket {}, key {}, error {}",
                  c->param.bucket, c->key(), r.error().error());
          }
        }(ctx))
        .detach();
    co_return QelResult<void>{};
  }
  auto permit = co_await ctx->get_permit();
  auto r = co_await ctx->abort_multipart_upload();
  if (!r) {
    if (auto* l = common())
      l->error(
          "[random_read_write_stream] try to abort multipart upload failed, bucket {}, key {}, "
          "error {}",
          ctx->param.bucket, ctx->key(), r.error().error());
  }
  co_return QelResult<void>{};
}

asio::awaitable<QelResult<void>> RandomWriteStream::async_abort() {
  auto self = shared_from_this();
  write_context->closing.store(true);
  auto lock = co_await write_context->stream_lock.write();
  write_context->closing.store(true);
  ClosingReset reset{write_context.get()};
  co_return co_await do_async_abort("invoke async_abort", false);
}

asio::awaitable<QelResult<void>> RandomWriteStream::async_close_and_invalid() {
  auto self = shared_from_this();
  auto& ctx = write_context;
  ctx->closing.store(true);
  auto lock = co_await ctx->stream_lock.write();
  ctx->closing.store(true);
  ClosingReset reset{ctx.get()};
  if (ctx->load_status()->is_normal()) {
    auto flushed = co_await do_async_flush(lock);
    if (flushed) {
      ctx->dirty.store(false);
    } else if (auto* l = common()) {
      l->warn("[random_read_write_stream] try to flush failed, bucket: {}, key: {}, {}",
              ctx->param.bucket, ctx->key(), flushed.error().to_string());
    }
  }
  auto s = ctx->load_status();
  if (s->is_normal() || s->is_attached() || s->is_detached())
    ctx->store_status(WriteStreamStatus{
        WriteStreamStatus::Invalid{"invoke async_invalid due to context closed"}});
  co_await recycle_all(ctx->runtime(), part_write_streams_snapshot(), false, true);
  co_return QelResult<void>{};
}

// ---------------------------------------------------------------- registry helpers

asio::awaitable<void> abort_step_of_stream(std::shared_ptr<RandomWriteStream> stream) {
  auto r = co_await stream->async_abort();
  if (!r) {
    if (auto* l = common())
      l->warn("[write_stream_context] async abort failed, bucket: {}, key: {}, {}",
              stream->write_context->param.bucket, stream->write_context->key(), r.error().error());
  }
}

asio::awaitable<void> close_step_of_stream(std::shared_ptr<RandomWriteStream> stream) {
  auto r = co_await stream->async_close_and_invalid();
  if (!r) {
    if (auto* l = common())
      l->warn("[write_stream_context] async close and invalid failed, bucket: {}, key: {}, {}",
              stream->write_context->param.bucket, stream->write_context->key(), r.error().error());
  }
}

asio::awaitable<void> remove_temp_folder_logged(std::shared_ptr<qel_platform::Runtime> runtime,
                                                std::string folder) {
  auto job = runtime->spawn_blocking([folder]() -> std::string {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return ec ? ec.message() : std::string();
  });
  auto joined = co_await job.join();
  std::string error = joined ? *joined : std::string("background task failed");
  if (!error.empty()) {
    if (auto* l = common()) l->warn("clean temp file folder failed: {}", error);
  }
}

asio::awaitable<void> install_random_write_stream_context(
    std::shared_ptr<QelClient> client,
    std::shared_ptr<qelnativeclient_core::RandomWriteStreamContext> context) {
  auto guard = co_await client->random_write_stream_context_lock.write();
  client->random_write_stream_context = std::move(context);
}

}  // namespace qelnativeclient_core::random_rw
