// The write context record and the default remote reader of the part preparation.
#include "qel_platform/uuid.hpp"
#include "qelnativeclient_core/error.hpp"
#include "random_rw/random_rw.hpp"

namespace qelnativeclient_core::random_rw {

// Only Aborted and Invalid carry a text; any other status answers an empty string, so callers word
// those cases themselves.
std::string WriteStreamStatus::reason() const {
  if (auto* a = std::get_if<Aborted>(&value)) return a->reason;
  if (auto* i = std::get_if<Invalid>(&value)) return i->reason;
  return {};
}

namespace {

// The context's own pool comes first, then the client's, then one built from zero sizes and a zero
// quota. It reads m.client, so the constructor must not have moved that pointer away.
BufferPool pool_of(WriteContextMembers& m) {
  if (m.buffer_pool) return *m.buffer_pool;
  if (m.client && m.client->buffer_pool) return *m.client->buffer_pool;
  return BufferPool(0, 0, QuotaLimiter::create(0));
}

WriteParam without_key(WriteParam p) {
  p.key.clear();  // the current key is the context's swappable one
  return p;
}

}  // namespace

// Members are initialised in their declaration order, not in the order of this list. That is why
// m.client and m.param are copied rather than moved: the quota and pool fallbacks still read the
// client, and key_ still takes the key from m.param, whose copy in param has it cleared. An empty
// stream_id gets a fresh UUID, and absent permits become an acquirer created with 1.
WriteContext::WriteContext(WriteContextMembers m)
    : status_listener(std::move(m.status_listener)),
      client(m.client),
      status(std::make_shared<const WriteStreamStatus>(std::move(m.status))),
      upload_id(std::make_shared<const std::string>(std::move(m.upload_id))),
      param(without_key(m.param)),
      object_info(std::make_shared<const std::optional<ObjectInfo>>(std::move(m.object_info))),
      temp_file_folder(std::move(m.temp_file_folder)),
      temp_file_quota(m.temp_file_quota                         ? m.temp_file_quota
                      : (m.client && m.client->temp_file_quota) ? m.client->temp_file_quota
                                                                : QuotaLimiter::create(0)),
      buffer_pool(pool_of(m)),
      permits(m.permits ? m.permits : TokenAcquirer::create(1)),
      shared_permits(std::move(m.shared_permits)),
      stream_id(m.stream_id.empty() ? qel_platform::uuid_v7() : std::move(m.stream_id)),
      gc_notify(m.gc_notify ? m.gc_notify : std::make_shared<qel_platform::Notify>()),
      file_slots(m.file_slots ? m.file_slots
                              : std::make_shared<FileSlotRegistry>(m.file_slot_capacity)),
      listener_token(m.listener_token),
      part_size(m.part_size),
      size(m.size),
      quota_wait_seconds(m.quota_wait_seconds),
      conditional_write(m.conditional_write),
      closing(m.closing),
      dirty(m.dirty),
      remote_reader_factory(m.remote_reader_factory ? std::move(m.remote_reader_factory)
                                                    : client_remote_reader_factory()),
      shared_cell(m.shared_cell ? std::move(m.shared_cell)
                                : std::make_shared<std::atomic<std::int64_t>>(0)),
      key_(std::make_shared<const std::string>(std::move(m.param.key))) {}

// Does nothing without a client or its metrics client. name is only a view, so its characters must
// outlive the awaited call.
asio::awaitable<void> WriteContext::count_failure(std::string_view name) const {
  if (!client || !client->metrics_client) co_return;
  const MetricTag tags[] = {{"bucket", param.bucket}};
  co_await client->metrics_client->emit_counter(name, 1, MetricTags(tags));
}

namespace {

// Forwards to a read stream that must not be null. The class has no destructor of its own that
// closes the stream, so the owner awaits close().
class ClientRemoteReader final : public PartRemoteReader {
 public:
  explicit ClientRemoteReader(ReadStreamPtr s) : stream_(std::move(s)) {}
  asio::awaitable<QelResult<std::optional<qel_platform::Bytes>>> read(
      std::int64_t offset, std::int64_t length) override {
    co_return co_await stream_->async_read(offset, length, true);
  }
  asio::awaitable<void> close() override { co_await stream_->async_close(); }

 private:
  ReadStreamPtr stream_;
};

// A reader whose stream could not be made: every read answers the reason.
class UnavailableReader final : public PartRemoteReader {
 public:
  explicit UnavailableReader(QelError e) : error_(std::move(e)) {}
  asio::awaitable<QelResult<std::optional<qel_platform::Bytes>>> read(std::int64_t,
                                                                      std::int64_t) override {
    // The stored error is copied, not moved, so a second read reports the same reason as the
    // first.
    co_return std::unexpected(error_);
  }
  asio::awaitable<void> close() override { co_return; }

 private:
  QelError error_;
};

}  // namespace

// The factory reports no error itself: a failed open yields a reader whose reads fail, so callers
// handle one error path and get a non-null reader. The lambda captures nothing, and ctx and info
// are by-value parameters, so they live in the coroutine frame across the await.
PartRemoteReaderFactory client_remote_reader_factory() {
  return [](std::shared_ptr<WriteContext> ctx, ObjectInfo info,
            std::int64_t length) -> asio::awaitable<std::unique_ptr<PartRemoteReader>> {
    if (!ctx->client)
      co_return std::make_unique<UnavailableReader>(new_qel_error("read stream is not available"));
    std::optional<std::int64_t> part_size;
    // A length below 1 leaves the part size unset instead of passing zero or a negative number.
    if (length >= 1) part_size = length;
    // Opens the object described by info, with its own key, etag and size, and not the context's
    // current key, which can be swapped meanwhile.
    auto made = co_await ctx->client->async_get_object_with_read_cache(
        ctx->param.bucket, info.key, info.etag, info.size, info.crc64, false, true, false,
        part_size, ctx->param.src_sse, nullptr);
    if (!made) co_return std::make_unique<UnavailableReader>(std::move(made.error()));
    // Success can still carry a null stream; turning it into an error here keeps
    // ClientRemoteReader from dereferencing null.
    if (!*made)
      co_return std::make_unique<UnavailableReader>(new_qel_error("read stream is not available"));
    co_return std::make_unique<ClientRemoteReader>(std::move(*made));
  };
}

}  // namespace qelnativeclient_core::random_rw
