/*
 * Drives the upload side of a write stream: parts pass through a bounded channel, and staged items
 * are then sent as multipart parts, as appends or as one whole object. The tasks of a new object's
 * items settle between them whether a multipart upload is needed: part 1 decides, later parts wait
 * for its result. Buffer and file requests run raced against an abort, which keeps the first
 * reason given, cancels linked requests and closes the open multipart upload. Successful results
 * go to the part records or the object info, and to a checkpoint watcher if there is one. Locks
 * are taken in the order meta_lock, then the checkpoint lock.
 */
#include "write_stream/upload_context.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <string_view>
#include <type_traits>

#include "qel_platform/race.hpp"
#include "qelnativeclient_core/crc.hpp"
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/logging.hpp"

namespace qelnativeclient_core {

namespace {

using Clock = std::chrono::steady_clock;

// Each call makes a separate string object, so an empty text made here is not the same pointer as
// the one the constructor keeps in empty_reason.
std::shared_ptr<const std::string> empty_text() { return std::make_shared<const std::string>(); }

// Logs `text` as an error and aborts the upload with it as the reason, keeping the back end's
// error that caused it.
asio::awaitable<void> fail_upload(UploadContext& ctx, std::string text,
                                  std::optional<QelError> cause = std::nullopt) {
  // Logged even when the upload is already aborted; cancel then keeps the earlier reason and this
  // text survives only in the log.
  if (auto* log = common_logger()) log->error("{}", text);
  co_await ctx.cancel(std::move(text), std::move(cause));
}

// Reports a whole object written to a checkpoint watcher, then records it as the stream's object.
asio::awaitable<void> record_written(UploadContext& ctx, UploadedInfo info) {
  // Copied out first because info is moved into the checkpoint value below, while the object info
  // still needs these fields. A missing etag is recorded as an empty string.
  const std::int64_t size = info.size;
  const std::uint64_t crc64 = info.crc64;
  std::string etag = info.etag.value_or("");
  {
    // The view holds the checkpoint read lock, so this scope ends it before the object info is
    // replaced.
    UploadContext::SenderView view = co_await ctx.get_checkpoint_sender();
    UploadContext::send_if_changed(view, std::move(info));
  }
  ctx.set_object_info(true, size, crc64, std::move(etag));
}

}  // namespace

// ------------------------------------------------------------------ Dispatcher

Dispatcher::Dispatcher(std::size_t capacity) : capacity_(capacity) {
  auto [tx, rx] = qel_platform::channel<Part>(capacity);
  sender_ = std::move(tx);
  receiver_ = std::move(rx);
}

// Answers none when the part was queued. A failed send hands the same part back, so its buffers
// still have an owner, and only queued parts are counted. That count is what run_async_upload_task
// later reads to recognise a one-part object.
asio::awaitable<std::optional<Part>> Dispatcher::push(Part part) {
  auto sent = co_await sender_.send(std::move(part));
  if (!sent) co_return std::optional<Part>(std::move(sent.error()));
  count_.fetch_add(1);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Part>> Dispatcher::pull() {
  auto part = co_await receiver_.recv();
  co_return part;
}

// Never waits. A failed receive becomes none, whatever its cause, so the caller cannot read from
// it why there was no part.
std::optional<Part> Dispatcher::try_pull() {
  auto part = receiver_.try_recv();
  if (!part) return std::nullopt;
  return std::move(*part);
}

// The exchange lets just one caller close the sender, so repeated or concurrent calls are
// harmless.
void Dispatcher::close() {
  bool expected = false;
  if (closed_.compare_exchange_strong(expected, true)) sender_.close();
}

// ------------------------------------------------------------------ bookkeeping

MultipartUploadMeta::MultipartUploadMeta(std::optional<UploadedParts> parts)
    : parts_(std::move(parts)), capacity_(parts_ ? parts_->size() : 16) {}

// A part number recorded twice keeps the later entry, so a part counts once in the totals. Callers
// here hold meta_lock for writing.
void MultipartUploadMeta::add_object_part(std::int64_t part_number, UploadedPart part) {
  if (!parts_) {
    parts_.emplace();
  }
  (*parts_)[part_number] = std::move(part);
}

// Takes the parts out of the record: a second call gives an empty list and a total of 0. The list
// follows the map's own order, and the total is the sum of the part sizes in bytes.
std::pair<std::vector<CompletedPart>, std::int64_t> MultipartUploadMeta::get_uploaded_parts() {
  std::vector<CompletedPart> out;
  std::int64_t total = 0;
  if (auto parts = std::exchange(parts_, std::nullopt)) {
    out.reserve(parts->size());
    for (auto& [_, p] : *parts) {
      out.emplace_back(p.part_number, p.etag);
      total += p.size;
    }
  }
  return {std::move(out), total};
}

// Like get_uploaded_parts it empties the record, but it orders the parts by number, since
// combining their CRC-64 values gives the object's value only when done in byte order.
std::pair<std::vector<UploadedPart>, std::int64_t> MultipartUploadMeta::get_sorted_object_parts() {
  std::vector<UploadedPart> out;
  std::int64_t total = 0;
  if (auto parts = std::exchange(parts_, std::nullopt)) {
    out.reserve(parts->size());
    for (auto& [_, p] : *parts) {
      total += p.size;
      out.push_back(std::move(p));
    }
    std::stable_sort(out.begin(), out.end(), [](const UploadedPart& a, const UploadedPart& b) {
      return a.part_number < b.part_number;
    });
  }
  return {std::move(out), total};
}

// Gives the unbroken run of parts from number 1, leaving the record as it is. With parts 1, 2 and
// 4 the loop finds 1 and 2, misses 3 and stops, so the answer is {1, 2}. With only 2 and 3 it
// stops at once and answers none.
std::optional<UploadedParts> MultipartUploadMeta::get_sequential_object_parts() const {
  if (!parts_) return std::nullopt;
  UploadedParts out;
  for (std::int64_t i = 1; i <= static_cast<std::int64_t>(parts_->size()); ++i) {
    auto it = parts_->find(i);
    if (it == parts_->end()) break;
    out.emplace(i, it->second);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The first positive state wins and later ones are ignored: once part 2 has asked for multipart, a
// later close signal cannot turn the decision back. The state is stored before the wake-up, so a
// task that registers first and then tests the state cannot miss it.
void MultipartUploadContext::kick_off(std::int8_t state) {
  if (state <= 0) return;
  std::int8_t expected = 0;
  if (kick_off_state_.compare_exchange_strong(expected, state)) kick_off_notify.notify_waiters();
}

// Tells the waiting parts that the first part is done deciding, whether it succeeded or gave up.
// It does not mean success: a woken task must still look at the abort state and the upload id.
void MultipartUploadContext::mark_finished() {
  bool expected = false;
  if (finished_.compare_exchange_strong(expected, true)) finished_notify.notify_waiters();
}

// ------------------------------------------------------------------ UploadContext

UploadContext::UploadContext(Init init)
    : has_checkpoint_sender(init.checkpoint_sender.has_value()),
      empty_reason(empty_text()),
      abort_reason(std::make_shared<SwapCell<std::string>>(empty_reason)),
      abort_notify(std::move(init.abort_notify)),
      write_param(std::move(init.write_param)),
      metrics(std::move(init.metrics)),
      client(std::move(init.client)),
      request_count(std::move(init.request_count)),
      request_cost(std::move(init.request_cost)),
      part_crc(init.part_crc),
      meta(std::move(init.uploaded_parts)),
      checkpoint_sender_(std::move(init.checkpoint_sender)),
      object_info_(std::make_shared<const WriteObjectInfo>(
          WriteObjectInfo{init.created, init.size, init.crc64, std::move(init.etag)})),
      upload_id_(std::make_shared<const std::string>(init.upload_id.value_or(""))),
      enable_crc_(init.enable_crc),
      use_append_(init.use_append) {}

void UploadContext::set_object_info(bool created, std::int64_t size, std::uint64_t crc64,
                                    std::string etag) {
  // Size, CRC-64 and etag are swapped in as one new immutable object, so a reader never sees the
  // size of one write with the checksum of another.
  object_info_.store(std::make_shared<const WriteObjectInfo>(
      WriteObjectInfo{created, size, crc64, std::move(etag)}));
}

void UploadContext::count_request(Clock::time_point start) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Adds the request and its duration in whole milliseconds, rounded down: 1.9 ms adds 1. The
  // clamp to 0 keeps the conversion to unsigned from ever wrapping.
  request_count->fetch_add(1);
  request_cost->fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)));
}

// The view keeps the read lock for as long as it lives, which keeps its raw sender pointer valid,
// because close needs the write lock to destroy the sender. Its sender is null when there was no
// watcher or it was closed. Keep a view short-lived and never call close while holding one.
asio::awaitable<UploadContext::SenderView> UploadContext::get_checkpoint_sender() {
  SenderView view;
  // Without a watcher the lock is skipped altogether; this flag is set at construction and stays
  // true even after close.
  if (!has_checkpoint_sender) co_return view;
  view.guard = co_await checkpoint_lock_.read();
  if (checkpoint_sender_) view.sender = &*checkpoint_sender_;
  co_return view;
}

// Replaces the checkpoint value only when there is news. An info with an etag describes a written
// object and passes unless an abort is stored; part progress passes when the number of sequential
// parts differs.
void UploadContext::send_if_changed(const SenderView& view, UploadedInfo info) {
  if (view.sender == nullptr) return;
  view.sender->send_if_modified([&info](CheckpointValue& current) {
    if (!current) return false;  // an abort stays the last word
    bool change = info.etag.has_value() || !current->has_value() || !(*current)->uploaded_parts;
    if (!change) {
      // Comparing counts is enough because the sequential run starts at part 1. If 1 and 2 are
      // published and part 4 arrives, the run is still 2 long and nothing is sent; when part 3
      // arrives it becomes 4 and is sent.
      const std::size_t now = (*current)->uploaded_parts->size();
      const std::size_t next = info.uploaded_parts ? info.uploaded_parts->size() : 0;
      change = now != next;
    }
    if (change) current = CheckpointValue(std::optional<UploadedInfo>(std::move(info)));
    return change;
  });
}

// The error an aborted upload shows to its user, or none while the reason is empty. Taking
// abort_mu_ keeps reason and cause together, as raise_abort writes both under it.
std::optional<QelError> UploadContext::aborted_error() const {
  std::lock_guard lk(abort_mu_);
  auto reason = abort_reason->load();
  if (reason->empty()) return std::nullopt;
  // A server error is copied so that its status and other details survive, with only the message
  // replaced by the abort reason. Other causes are reduced to the reason text.
  if (abort_cause_ && abort_cause_->is_server_error()) {
    QelError e = *abort_cause_;
    e.as_server_error()->message = *reason;
    return e;
  }
  return new_qel_error_with_string(*reason);
}

// Registers a running request for cancellation. False means the abort came first and the request
// must not be started, as nothing would cancel it.
bool UploadContext::link(std::shared_ptr<AbortLink> l) {
  std::lock_guard lk(links_mu_);
  // Looked at under the lock that raise_abort takes after recording the reason: either the
  // abort is seen here or the link there.
  if (is_aborted()) return false;
  links_.push_back(std::move(l));
  return true;
}

// Fills the gap with the last link instead of shifting the rest, so the order of links is not
// kept. A link that is not found changes nothing.
void UploadContext::unlink(const AbortLink* l) noexcept {
  std::lock_guard lk(links_mu_);
  for (auto& x : links_) {
    if (x.get() != l) continue;
    x = std::move(links_.back());
    links_.pop_back();
    return;
  }
}

bool UploadContext::raise_abort(std::shared_ptr<const std::string> reason,
                                std::optional<QelError> cause) {
  {
    std::lock_guard lk(abort_mu_);
    // Succeeds only while the cell still holds the initial empty_reason, so the first abort wins
    // and later reasons and causes are dropped. This is why the constructor puts that same pointer
    // in both places.
    if (!abort_reason->compare_exchange(empty_reason, std::move(reason))) return false;
    abort_cause_ = std::move(cause);
  }
  // Wakes tasks waiting for a permit or a decision; running requests are reached through their
  // links below.
  abort_notify->notify_waiters();
  std::lock_guard lk(links_mu_);
  for (const auto& l : links_) {
    // The signal is emitted on the request's own strand, because a cancellation signal must not be
    // used while the request runs on another thread. Posting instead of dispatching also keeps the
    // request from unwinding inside this loop, where its unlink would need links_mu_, which is
    // held here. The captured link stays alive even if the request ends first.
    asio::post(l->ex, [l] {
      l->fired.store(true);
      l->signal.emit(asio::cancellation_type::terminal);
    });
  }
  return true;
}

asio::awaitable<void> UploadContext::cancel(std::string reason, std::optional<QelError> cause) {
  // An empty reason would read as "not aborted" everywhere, so it gets a default text.
  if (reason.empty()) reason = "user cancel";
  // Only the caller whose reason was taken goes on to log, tell the watcher and close the upload.
  if (!raise_abort(std::make_shared<const std::string>(reason), std::move(cause))) co_return;
  if (auto* log = common_logger())
    log->warn("[write_stream] abort due to {}, bucket {}, key {}", reason, bucket(), key());
  {
    // The scope gives the checkpoint lock back before the network request below. Once this error
    // is stored, send_if_changed lets no later progress replace it.
    SenderView view = co_await get_checkpoint_sender();
    if (view.sender) view.sender->send(CheckpointValue(std::unexpected(new_qel_error(reason))));
  }
  co_await abort_open_upload();
}

asio::awaitable<void> UploadContext::abort_open_upload() {
  // Taking the id out in one step means that of two concurrent callers only one sends the abort
  // request. It also makes upload_part calls that start later see an empty id and just release
  // their item.
  auto id = upload_id_.exchange(empty_text());
  if (id->empty()) co_return;
  auto done = co_await client->async_abort_multipart_upload(bucket(), key(), *id);
  if (done) co_return;
  const QelError& e = done.error();
  const auto* server = e.as_server_error();
  if (auto* log = common_logger()) {
    // A 404 means the service no longer knows the upload, which is the wanted end state, so it is
    // logged at a lower level.
    const auto level =
        server && server->status_code == 404 ? spdlog::level::info : spdlog::level::warn;
    log->log(
        level,
        "[write_stream] abort multipart upload in bucket {} with key {} failed, upload id {}, {}",
        bucket(), key(), *id, e.message());
  }
  // The upload stays known (unless a new one was recorded meanwhile).
  auto current = upload_id_.load();
  if (current->empty()) upload_id_.compare_exchange(current, id);
}

// Waits for every live view to end, then drops the sender. Later views have a null sender, so
// publishing turns into nothing.
asio::awaitable<void> UploadContext::close() {
  if (!has_checkpoint_sender) co_return;
  auto guard = co_await checkpoint_lock_.write();
  checkpoint_sender_.reset();
}

asio::awaitable<void> UploadContext::emit_crc_mismatch_metric() {
  if (!metrics) co_return;
  const std::array<MetricTag, 1> tags{MetricTag{"bucket", bucket()}};
  co_await metrics->emit_counter("qelclient.write.mismatch.crc", 1, tags);
}

// Needs all parts recorded, since it takes them out of meta and sends them as the final list. With
// no open upload it succeeds without a request. Holding meta_lock throughout keeps a late
// upload_part from changing the list meanwhile.
asio::awaitable<QelResult<void>> UploadContext::complete_multipart_upload() {
  const std::string id = upload_id();
  if (id.empty()) co_return QelResult<void>{};
  auto guard = co_await meta_lock.write();
  std::optional<UploadedParts> snapshot;
  if (has_checkpoint_sender) {
    {
      SenderView view = co_await get_checkpoint_sender();
    }
    // Copied before the getters below, which empty the record, so that the watcher still gets the
    // full part map with the finished object.
    snapshot = meta.parts();
  }
  std::vector<CompletedPart> parts;
  std::int64_t total = 0;
  std::optional<std::uint64_t> expected;
  if (enable_crc()) {
    auto [sorted, size] = meta.get_sorted_object_parts();
    std::uint64_t crc = 0;
    for (const UploadedPart& p : sorted) {
      // Folds the part checksums into that of the whole object without reading the bytes again.
      // From 0, the value for no bytes, a 5 MiB part and then a 1 MiB part give combine(combine(0,
      // c1, 5242880), c2, 1048576); each length is that of the part being added.
      crc = combine_crc64(crc, p.crc64, static_cast<std::uint64_t>(p.size));
      parts.emplace_back(p.part_number, p.etag);
    }
    total = size;
    expected = crc;
  } else {
    auto [list, size] = meta.get_uploaded_parts();
    parts = std::move(list);
    total = size;
  }
  const auto start = Clock::now();
  const WriteParameters& wp = write_param->write_parameters;
  auto done = co_await client->async_complete_multipart_upload(
      bucket(), key(), id, std::move(parts), wp.forbid_overwrite, wp.if_match);
  count_request(start);
  if (!done) {
    std::string text = fmt::format(
        "[write_stream] complete multipart upload in bucket {} with key {} failed, upload id {}, "
        "{}",
        bucket(), key(), id, done.error());
    // The error is copied as the abort cause because it is also returned to the caller. The upload
    // id is still set here, so the cancel also closes the open upload.
    co_await fail_upload(*this, std::move(text), done.error());
    co_return std::unexpected(std::move(done.error()));
  }
  // The service has turned the upload into an object, so the id is cleared; a later cancel then
  // finds no upload to abort.
  set_upload_id("");
  const CompleteUploadResult& result = done->first;
  // There is an expected value only when CRC checking is on. A mismatch goes back to the caller as
  // an error, and the object is not recorded as written.
  if (expected && *expected != result.crc64) {
    co_await emit_crc_mismatch_metric();
    std::string text = fmt::format(
        "[write_stream] mismatched crc64, expected {}, actual {}, bucket {} with key {}, upload id "
        "{}",
        *expected, result.crc64, bucket(), key(), id);
    if (auto* log = common_logger()) log->error("{}", text);
    co_return std::unexpected(new_qel_error_with_string(std::move(text)));
  }
  UploadedInfo written{id, result.etag, total, result.crc64, std::move(snapshot)};
  co_await record_written(*this, std::move(written));
  co_return QelResult<void>{};
}

// Covers a stream that ends without any bytes, sending an empty source with length 0. A failure is
// returned to the caller and does not abort the upload.
asio::awaitable<QelResult<void>> UploadContext::put_empty_object() {
  auto done = co_await client->async_put_object_from_buffer(
      bucket(), key(), make_chunk_source(std::vector<ByteChunk>{}), 0,
      write_param->write_parameters, write_param->meta_parameters);
  if (!done) {
    if (auto* log = common_logger()) {
      log->error("[write_stream] put empty object in bucket {} with key {} failed, {}", bucket(),
                 key(), done.error());
    }
    co_return std::unexpected(std::move(done.error()));
  }
  UploadedInfo written{std::nullopt, done->first.etag, 0, done->first.crc64, std::nullopt};
  co_await record_written(*this, std::move(written));
  co_return QelResult<void>{};
}

// ------------------------------------------------------------------ requests raced against abort

namespace {

// The outcome of `op`, or nothing when the upload was (or gets) aborted first: the request is then
// cancelled, and this waits until it has unwound. The request runs as a child on this task's
// strand (a strand made for it elsewhere), linked to the abort for as long as it runs; the
// caller's own cancellation reaches it too.
template <class T>
asio::awaitable<std::optional<T>> unless_aborted(std::shared_ptr<UploadContext> ctx,
                                                 asio::awaitable<T> op) {
  // An early check that avoids setting up a strand and a link for an upload already aborted; link
  // repeats it under its lock, which closes the gap between the two.
  if (ctx->is_aborted()) co_return std::nullopt;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Both cancellation paths emit on link->ex, so it must run one handler at a time; a plain pool
  // executor would let an emit overlap the request.
  if (!qel_platform::detail::runs_on_strand(ex)) ex = asio::make_strand(ex);
  auto link = std::make_shared<UploadContext::AbortLink>(std::move(ex));
  if (!ctx->link(link)) co_return std::nullopt;
  struct Unlink {
    UploadContext& ctx;
    const UploadContext::AbortLink* link;
    // A destructor removes the link on every way out, including an exception or this coroutine
    // being destroyed while suspended.
    ~Unlink() { ctx.unlink(link); }
  } unlink{*ctx, link.get()};
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot parent = state.slot();
  if (parent.is_connected()) {
    parent.assign([link](asio::cancellation_type t) {
      if (t == asio::cancellation_type::none) return;
      // The parent's cancellation may be raised on another thread, so it is carried over to the
      // request's strand before the signal is emitted.
      asio::dispatch(link->ex, [link, t] { link->signal.emit(t); });
    });
  }
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    value.emplace(co_await asio::co_spawn(
        link->ex, std::move(op),
        asio::bind_cancellation_slot(link->signal.slot(), asio::use_awaitable)));
  } catch (...) {
    // Kept rather than thrown on, so that the parent slot is cleared first and an exception caused
    // by the abort can be told from a real failure.
    failure = std::current_exception();
  }
  // The handler holds the link and would otherwise stay installed in the caller's slot after the
  // request has ended.
  if (parent.is_connected()) parent.clear();
  // Whatever a request the abort reached ended with is dropped.
  if (link->fired.load()) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return value;
}

// The frozen buffers of a memory item as a request body, with the CRC-64 folded while the writer
// filled them: the back end need not fold the bytes again as they are sent.
class FilledChunkSource final : public ByteChunkSource {
 public:
  // With a known checksum crc64() can answer before any chunk is read. The source is read once:
  // next moves each chunk out.
  FilledChunkSource(std::vector<ByteChunk> chunks, std::optional<std::uint64_t> crc)
      : chunks_(std::move(chunks)), crc_(crc) {}
  std::optional<ByteChunk> next() override {
    if (next_ == chunks_.size()) return std::nullopt;
    return std::move(chunks_[next_++]);
  }
  std::optional<std::uint64_t> crc64() const override { return crc_; }

 private:
  std::vector<ByteChunk> chunks_;
  std::size_t next_ = 0;
  std::optional<std::uint64_t> crc_;
};

// Buffers of a memory item frozen for a request; given back to their pool afterwards.
struct FrozenBuffers {
  std::vector<ByteChunk> chunks;
  std::optional<BufferPool> pool;
  std::int64_t size = 0;
};

// Turns the writable buffers into shareable read-only chunks without copying, and adds up the
// bytes really filled, as the last buffer may be only partly full. The item's list is cleared so
// the same buffers are not given back twice.
FrozenBuffers freeze(MemoryContent& m) {
  FrozenBuffers f;
  f.pool = m.pool;
  for (Chunk& c : m.buffers) {
    f.size += static_cast<std::int64_t>(c.size());
    f.chunks.push_back(std::move(c).freeze());
  }
  m.buffers.clear();
  return f;
}

// Each chunk goes back to the pool when this is its last holder; otherwise only its share of
// the memory quota is given back.
asio::awaitable<void> give_back(FrozenBuffers& f) {
  // Emptying the list first makes a second call do nothing.
  auto chunks = std::exchange(f.chunks, {});
  if (!f.pool) co_return;
  for (ByteChunk& c : chunks) {
    if (auto mut = c.try_reclaim()) {
      co_await f.pool->deallocate(std::move(*mut));
    } else if (f.pool->quota()) {
      // The quota is held per whole chunk, so chunk_size() is given back however few bytes were
      // filled; a chunk with 10 bytes still frees the full amount.
      f.pool->quota()->release(static_cast<std::uint64_t>(f.pool->chunk_size()));
    }
  }
}

// A staged memory or file content sent in one request.
template <class T>
struct SentContent {
  std::optional<T> outcome;  // none when the upload was aborted first
  std::optional<std::uint64_t> local_crc;
  std::int64_t size = 0;
};

// Sends a memory content (its buffers frozen) through `from_buffer(source, size)` or a file
// content through `from_file(file)`, raced against abort; the request is counted when it ran.
// The item is released afterwards: frozen buffers go back to their pool, a file content back to
// the item.
template <class FromBuffer, class FromFile,
          class T = typename std::invoke_result_t<FromFile&, FileContent&>::value_type>
asio::awaitable<SentContent<T>> send_content(std::shared_ptr<UploadContext> ctx, StoreItem& item,
                                             StoreItemContent content, FromBuffer from_buffer,
                                             FromFile from_file) {
  SentContent<T> sent;
  if (auto* m = std::get_if<MemoryContent>(&content)) {
    sent.local_crc = m->crc64;
    FrozenBuffers frozen = freeze(*m);
    sent.size = frozen.size;
    const auto start = Clock::now();
    auto op =
        from_buffer(std::make_unique<FilledChunkSource>(frozen.chunks, m->crc64), frozen.size);
    sent.outcome = co_await unless_aborted(ctx, std::move(op));
    if (sent.outcome) ctx->count_request(start);
    co_await item.release();
    co_await give_back(frozen);
  } else {
    auto& f = std::get<FileContent>(content);
    sent.local_crc = f.crc64;
    sent.size = f.size;
    const auto start = Clock::now();
    auto op = from_file(f);
    sent.outcome = co_await unless_aborted(ctx, std::move(op));
    if (sent.outcome) ctx->count_request(start);
    // The file may only go once the request has ended or unwound, so its content is handed back to
    // the item here, and the release then removes the file and returns the quota.
    item.set_content(std::move(content));
    co_await item.release();
  }
  co_return sent;
}

}  // namespace

asio::awaitable<std::optional<OwnedPermit>> acquire_upload_permit(
    UploadPermits permits, std::shared_ptr<UploadContext> ctx) {
  // Registered before the abort test: an abort falling between the two is then seen by the test or
  // by the wait, never lost.
  qel_platform::Notified reg = ctx->abort_notify->register_waiter();
  if (ctx->is_aborted()) co_return std::nullopt;
  // A free permit is taken at once, the sources tried first in turn (neither is preferred); only
  // a wait races the abort.
  if (permits.shared) {
    // Flips on each call of the thread, so successive calls start with the shared and the own
    // permits in turn.
    thread_local bool shared_first = false;
    shared_first = !shared_first;
    const auto& first = shared_first ? permits.shared : permits.own;
    const auto& second = shared_first ? permits.own : permits.shared;
    if (auto permit = first->try_acquire()) co_return permit;
    if (auto permit = second->try_acquire()) co_return permit;
  } else if (auto permit = permits.own->try_acquire()) {
    co_return permit;
  }
  if (permits.shared) {
    // Index 0 is a shared permit, 1 an own one and 2 the abort. An acquire may itself come back
    // empty, so a caller getting none must test is_aborted to learn which happened.
    auto won =
        co_await qel_platform::race(permits.shared->acquire(), permits.own->acquire(), reg.wait());
    if (won.index() == 0) co_return std::move(std::get<0>(won));
    if (won.index() == 1) co_return std::move(std::get<1>(won));
    co_return std::nullopt;
  }
  auto won = co_await qel_platform::race(permits.own->acquire(), reg.wait());
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  co_return std::nullopt;
}

// Sends one item as a part of the open upload and records it. Failures are not returned: they
// abort the whole upload, so the caller has to look at the abort state.
asio::awaitable<void> UploadContext::upload_part(StoreItem item) {
  const std::string id = upload_id();
  // An empty id means the upload was aborted or completed meanwhile; the item's buffers or file
  // are still freed.
  if (id.empty()) {
    co_await item.release();
    co_return;
  }
  if (!item.content) co_return;
  // Taken out of the item so that send_content decides when the resources go back; the item keeps
  // only its numbers.
  StoreItemContent content = std::move(*item.content);
  item.content.reset();
  auto self = shared_from_this();
  const std::int64_t number = item.part_number;
  const std::optional<SSEType>& sse = write_param->write_parameters.sse;

  bool aborted = false;
  std::optional<QelError> error;
  std::string etag;
  std::optional<std::uint64_t> local_crc;
  std::uint64_t remote_crc = 0;
  std::int64_t size = 0;
  std::int64_t offset = item.offset;
  const bool is_copy = std::holds_alternative<CopyPartContext>(content);

  if (!is_copy) {
    auto sent = co_await send_content(
        self, item, std::move(content),
        [&](ByteChunkSourcePtr source, std::int64_t length) {
          return client->async_upload_part_from_buffer(bucket(), key(), id, number,
                                                       std::move(source), length, sse);
        },
        [&](const FileContent& f) {
          return client->async_upload_part_from_file(bucket(), key(), id, number, f.path, f.size,
                                                     std::nullopt, sse);
        });
    local_crc = sent.local_crc;
    size = sent.size;
    if (!sent.outcome) {
      aborted = true;
    } else if (*sent.outcome) {
      etag = (*sent.outcome)->first.etag;
      remote_crc = (*sent.outcome)->first.crc64;
    } else {
      error = std::move(sent.outcome->error());
    }
  } else {
    auto& c = std::get<CopyPartContext>(content);
    // Both ends of the range are included: first 0 and last 4095 make 4096 bytes, asked for as
    // "bytes=0-4095".
    size = c.last - c.first + 1;
    offset = c.first;
    const auto start = Clock::now();
    auto op = client->async_upload_part_copy(bucket(), key(), c.bucket, c.key, id, number,
                                             fmt::format("bytes={}-{}", c.first, c.last), c.etag,
                                             sse, write_param->read_sse);
    auto outcome = co_await unless_aborted(self, std::move(op));
    if (!outcome) {
      aborted = true;
    } else {
      count_request(start);
      if (*outcome) {
        etag = (*outcome)->first.etag;
      } else {
        error = std::move(outcome->error());
      }
    }
  }

  const std::string_view what = is_copy ? "upload part copy" : "upload part";
  // An aborted request is only logged, because the cancel that stopped it has already set the
  // reason and told the watcher.
  if (aborted) {
    if (auto* log = common_logger()) {
      log->info("[write_stream] {} in bucket {} with key {} aborted, upload id {}, part number {}",
                what, bucket(), key(), id, number);
    }
    co_return;
  }
  if (error) {
    std::string text = fmt::format(
        "[write_stream] {} in bucket {} with key {} failed, upload id {}, part number {}, {}", what,
        bucket(), key(), id, number, *error);
    co_await fail_upload(*this, std::move(text), std::move(error));
    co_return;
  }
  // Copies are left out, as their bytes never passed through here and there is no local checksum
  // to compare.
  if (!is_copy && local_crc && *local_crc != remote_crc) {
    std::string text = fmt::format(
        "[write_stream] upload part encounter mismatch crc64, expected {}, actual {}, bucket {}, "
        "key {}, upload id {}, part number {}",
        *local_crc, remote_crc, bucket(), key(), id, number);
    co_await emit_crc_mismatch_metric();
    co_await fail_upload(*this, std::move(text));
    co_return;
  }
  // Held until the progress is sent: with two parts finishing together, the one recorded second
  // also publishes second, so a shorter run cannot replace a longer one.
  auto guard = co_await meta_lock.write();
  meta.add_object_part(number, UploadedPart{etag, number, offset, size, is_copy ? 0 : remote_crc});
  SenderView view = co_await get_checkpoint_sender();
  if (view.sender)
    send_if_changed(view, UploadedInfo{id, std::nullopt, 0, 0, meta.get_sequential_object_parts()});
}

// Appends must run one after another. Each takes its offset and running CRC-64 from the object
// info the previous one recorded; two at once would use the same offset.
asio::awaitable<void> UploadContext::append_item(StoreItem item) {
  if (!item.content) co_return;
  StoreItemContent content = std::move(*item.content);
  item.content.reset();
  if (std::holds_alternative<CopyPartContext>(content)) co_return;
  auto self = shared_from_this();
  const WriteObjectInfo info = object_info();
  // For an object of 100 bytes, a 50-byte item goes to offset 100, and its checksum is folded onto
  // the previous one with length 50. The next offset the service answers becomes the size the
  // following item starts from.
  const std::int64_t offset = info.size;
  const std::uint64_t previous = info.crc64;
  const WriteParameters& wp = write_param->write_parameters;
  auto sent = co_await send_content(
      self, item, std::move(content),
      [&](ByteChunkSourcePtr source, std::int64_t length) {
        return client->async_append_object_from_buffer(bucket(), key(), std::move(source), length,
                                                       offset, previous, wp);
      },
      [&](const FileContent& f) {
        return client->async_append_object_from_file(bucket(), key(), f.path, f.size, offset,
                                                     previous, wp);
      });
  const std::optional<std::uint64_t>& local_crc = sent.local_crc;
  const std::int64_t size = sent.size;
  auto& outcome = sent.outcome;
  if (!outcome) {
    if (auto* log = common_logger()) {
      log->info("[write_stream] append object in bucket {} with key {} aborted", bucket(), key());
    }
    co_return;
  }
  if (!*outcome) {
    std::string text =
        fmt::format("[write_stream] append object in bucket {} with key {} failed, {}", bucket(),
                    key(), outcome->error());
    co_await fail_upload(*this, std::move(text), std::move(outcome->error()));
    co_return;
  }
  const AppendResult& result = (*outcome)->first;
  if (local_crc) {
    const std::uint64_t expected =
        combine_crc64(previous, *local_crc, static_cast<std::uint64_t>(size));
    if (expected != result.crc64) {
      std::string text = fmt::format(
          "[write_stream] append object encounter mismatch crc64, expected {}, actual {}, bucket "
          "{}, key {}",
          expected, result.crc64, bucket(), key());
      co_await fail_upload(*this, std::move(text));
      co_return;
    }
  }
  // The etag is an empty string rather than none on purpose: having a value marks this as a
  // written object, so send_if_changed publishes it even though there are no parts.
  UploadedInfo written{std::nullopt, std::string(), result.next_append_offset, result.crc64,
                       std::nullopt};
  co_await record_written(*this, std::move(written));
}

// ------------------------------------------------------------------ the task of one item

namespace {

// Waits until `ready` holds or the upload is aborted; false when aborted.
template <class Ready>
asio::awaitable<bool> wait_unless_aborted(qel_platform::Notify& notify,
                                          std::shared_ptr<UploadContext> ctx, Ready ready) {
  for (;;) {
    // Both registrations come before both tests, so a wake-up arriving in between is not lost.
    // Each round registers anew and tests again, as being woken does not prove the condition.
    qel_platform::Notified reg = notify.register_waiter();
    qel_platform::Notified abort_reg = ctx->abort_notify->register_waiter();
    // Readiness is tested before the abort, so true can be answered for an aborted upload; callers
    // test is_aborted again.
    if (ready()) co_return true;
    if (ctx->is_aborted()) co_return false;
    (void)co_await qel_platform::race(reg.wait(), abort_reg.wait());
  }
}

}  // namespace

// The whole object in one request.
asio::awaitable<void> UploadContext::put_whole(StoreItem item) {
  auto ctx = shared_from_this();
  if (!item.content) co_return;
  StoreItemContent content = std::move(*item.content);
  item.content.reset();
  if (std::holds_alternative<CopyPartContext>(content)) co_return;
  const WriteParam& wp = *ctx->write_param;
  auto sent = co_await send_content(
      ctx, item, std::move(content),
      [&](ByteChunkSourcePtr source, std::int64_t length) {
        return ctx->client->async_put_object_from_buffer(
            wp.bucket, wp.key, std::move(source), length, wp.write_parameters, wp.meta_parameters);
      },
      [&](const FileContent& f) {
        return ctx->client->async_put_object_from_file(wp.bucket, wp.key, f.path, f.size,
                                                       std::nullopt, wp.write_parameters,
                                                       wp.meta_parameters);
      });
  if (!sent.outcome) {
    if (auto* log = common_logger()) {
      log->info("[write_stream] put object in bucket {} with key {} aborted", wp.bucket, wp.key);
    }
    co_return;
  }
  if (!*sent.outcome) {
    std::string text = fmt::format("[write_stream] put object in bucket {} with key {} failed, {}",
                                   wp.bucket, wp.key, sent.outcome->error());
    co_await fail_upload(*ctx, std::move(text), std::move(sent.outcome->error()));
    co_return;
  }
  const PutResult& result = (*sent.outcome)->first;
  // Compared only when the writer kept a checksum. On a mismatch the upload is aborted and the
  // object is not recorded as written.
  if (sent.local_crc && *sent.local_crc != result.crc64) {
    std::string text = fmt::format(
        "[write_stream] put object encounter mismatch crc64, expected {}, actual {}, bucket {}, "
        "key {}",
        *sent.local_crc, result.crc64, wp.bucket, wp.key);
    co_await ctx->emit_crc_mismatch_metric();
    co_await fail_upload(*ctx, std::move(text));
    co_return;
  }
  UploadedInfo written{std::nullopt, result.etag, sent.size, result.crc64, std::nullopt};
  co_await record_written(*ctx, std::move(written));
}

namespace {

// Releases the item of a task that gives up, waking the tasks waiting for the first part.
asio::awaitable<void> give_up(StoreItem item, MultipartUploadContext& mctx) {
  // Without this, parts 2 and up would keep waiting for a first part that has given up, unless an
  // abort woke them.
  mctx.mark_finished();
  co_await item.release();
}

}  // namespace

// Runs one staged item to its end. With an upload id known it sends the part at once; otherwise
// part 2 or later asks for multipart and waits, while part 1 picks between a single put and
// creating the upload. Each path passes the item on or releases it, and the permit is held until
// the task ends.
asio::awaitable<void> run_async_upload_task(StoreItem item, std::shared_ptr<UploadContext> ctx,
                                            std::shared_ptr<Dispatcher> dispatcher,
                                            std::shared_ptr<Store> store,
                                            std::shared_ptr<MultipartUploadContext> mctx,
                                            UploadPermits permits,
                                            std::optional<OwnedPermit> permit) {
  if (ctx->is_aborted()) {
    co_await give_up(std::move(item), *mctx);
    co_return;
  }
  const WriteParam& wp = *ctx->write_param;

  // A permit is taken only once the multipart decision is behind the task, so that waiting for
  // it never holds one.
  auto ensure_permit = [&]() -> asio::awaitable<bool> {
    // A permit handed in by the caller is used as it is. If none could be had without an abort,
    // the upload is cancelled, as this item could never be sent.
    if (permit) co_return true;
    permit = co_await acquire_upload_permit(permits, ctx);
    if (permit) co_return true;
    if (!ctx->is_aborted()) co_await ctx->cancel("acquire upload permit failed");
    co_return false;
  };

  if (!ctx->upload_id().empty()) {
    if (!co_await ensure_permit()) {
      co_await give_up(std::move(item), *mctx);
      co_return;
    }
    co_await ctx->upload_part(std::move(item));
    co_return;
  }

  if (item.part_number >= 2) {
    // A second part proves that one request will not do, so it settles the decision for part 1,
    // which may be waiting for it.
    mctx->kick_off(kKickOffMultipart);
    const bool ready =
        co_await wait_unless_aborted(mctx->finished_notify, ctx, [&] { return mctx->finished(); });
    if (!ready || ctx->is_aborted() || !co_await ensure_permit()) {
      co_await give_up(std::move(item), *mctx);
      co_return;
    }
    co_await ctx->upload_part(std::move(item));
    co_return;
  }

  // The first part decides.
  const bool decided =
      co_await wait_unless_aborted(mctx->kick_off_notify, ctx, [&] { return mctx->state() > 0; });
  if (!decided || ctx->is_aborted()) {
    co_await give_up(std::move(item), *mctx);
    co_return;
  }
  // One request is enough only if the stream was closed after a single part: one part dispatched,
  // and the next number is 2 because just part 1 was staged. With two staged parts the next number
  // would be 3 and a multipart upload is created.
  if (mctx->state() == kKickOffClosed && dispatcher->count() == 1 &&
      store->next_part_number() == 2) {
    mctx->mark_finished();
    if (!co_await ensure_permit()) {
      co_await item.release();
      co_return;
    }
    co_await ctx->put_whole(std::move(item));
    co_return;
  }

  const auto start = Clock::now();
  auto created = co_await ctx->client->async_create_multipart_upload(
      wp.bucket, wp.key, wp.write_parameters, std::nullopt);
  ctx->count_request(start);
  if (!created) {
    std::string text =
        fmt::format("[write_stream] init multipart upload in bucket {} with key {} failed, {}",
                    wp.bucket, wp.key, created.error());
    co_await fail_upload(*ctx, std::move(text), std::move(created.error()));
    co_await give_up(std::move(item), *mctx);
    co_return;
  }
  // Stored before mark_finished, because the tasks that call wakes read the id straight away and
  // would drop their items if it were empty.
  ctx->set_upload_id(std::move(created->first));
  // Cancel sets the reason and then takes the id, while this stores the id and then tests the
  // reason, so at least one side sees the other and closes the upload.
  if (ctx->is_aborted()) {
    // The abort came while the upload was being created: it must not stay open.
    co_await ctx->abort_open_upload();
    co_await give_up(std::move(item), *mctx);
    co_return;
  }
  mctx->mark_finished();
  if (!co_await ensure_permit()) {
    // A plain release is enough here, since the waiting parts were already woken by mark_finished
    // above.
    co_await item.release();
    co_return;
  }
  co_await ctx->upload_part(std::move(item));
}

}  // namespace qelnativeclient_core
