// Fetch tasks: the producer that fills a task's queue and the reader's side of it.
#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>

#include "cache/disk_block_cache.hpp"
#include "qel_platform/crc64.hpp"
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/logging.hpp"
#include "read_stream/read_stream_impl.hpp"

namespace qelnativeclient_core::read_stream {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The first task of a stream that could not learn the object: nothing is known, and no reader
// may wait for it any longer.
void publish_unknown(FetchTaskContext& ctx, const std::shared_ptr<FetchTaskSize>& size_handle,
                     std::optional<QelError> error) {
  if (!size_handle) return;
  ctx.object_info->set_etag_size("", -1, 0, std::move(error));
  size_handle->set_remaining_total(-1);
}

// Errors reach the producers' coroutines boxed (see ErrorBox): one made in a frame would take
// its room there for every fetch.
asio::awaitable<void> push_error(FetchTaskContext& ctx, ErrorBox error) {
  // A chunk given back (queue closed or stream aborted) is dropped.
  (void)co_await ctx.chunk_queue->push(Chunk::err(std::move(*error)));
}
asio::awaitable<void> push_error(FetchTaskContext& ctx, QelError error) {
  co_await push_error(ctx, std::make_unique<QelError>(std::move(error)));
}
[[gnu::noinline]] ErrorBox error_box(std::string text) {
  return std::make_unique<QelError>(new_qel_error_with_string(std::move(text)));
}
// A failed answer to a task's GET: recorded as the object's identity when this producer was to
// learn it, logged, and boxed for the reader.
[[gnu::noinline]] ErrorBox get_failed(FetchTaskContext& ctx, const ProducerInputs& in, bool learn,
                                      QelError& error) {
  publish_unknown(ctx, learn ? in.size_handle : nullptr, error);
  log_error("[read_stream] get object in bucket {} with key {} failed, {}", ctx.object_info->bucket,
            ctx.object_info->key, error.error());
  return std::make_unique<QelError>(std::move(error));
}

// The object's size as an answer states it: its Content-Range's total, or without a Content-Range
// the size the back end reports with it; none when it states none ("*").
std::optional<std::int64_t> answered_size(const GetObjectOutput& out) {
  if (out.result.content_range.empty()) return out.result.size;
  return parse_content_range_size(out.result.content_range);
}

// An answer that states another size of the object than the `size` the stream reads: its ranges
// would end elsewhere, and the object would be read cut short or run over. Nothing when they
// agree (or either is unknown).
[[gnu::noinline]] std::optional<std::string> size_contradicted(const GetObjectOutput& out,
                                                               std::optional<std::int64_t> size) {
  const auto stated = answered_size(out);
  if (!size || *size < 0 || !stated || *stated == *size) return std::nullopt;
  return fmt::format("the answer states object size {} but the stream reads size {}", *stated,
                     *size);
}

bool range_not_satisfiable(const QelError& error) {
  const auto* server = error.as_server_error();
  return server && server->status_code == 416;
}

// What a first task's head request learned of the object.
enum class Headed {
  aborted,  // the stream was aborted meanwhile: the identity is recorded as unknown
  failed,   // the head failed: recorded and pushed as the task's error
  empty,    // recorded; the task's range holds no bytes
  bytes,    // recorded; the task's range holds bytes
};

// Heads the object for a first task and records what it learns (its identity and the task's
// remaining total). Only with `watch_abort` is an abort that came meanwhile told apart.
asio::awaitable<Headed> head_and_record(FetchTaskContext& ctx, const ProducerInputs& in,
                                        bool watch_abort) {
  const auto& info = *ctx.object_info;
  const auto started = Clock::now();
  auto head =
      co_await ctx.client->async_head_object(info.bucket, info.key, info.version_id, in.sse);
  if (watch_abort && in.abort->is_set()) {
    publish_unknown(ctx, in.size_handle, std::nullopt);
    co_return Headed::aborted;
  }
  ctx.requests->count.fetch_add(1);
  ctx.requests->cost_ms.fetch_add(elapsed_ms(started));
  if (!head) {
    QelError error = std::move(head.error());
    publish_unknown(ctx, in.size_handle, error);
    log_error("[read_stream] head object in bucket {} with key {} failed, {}", info.bucket,
              info.key, error.error());
    co_await push_error(ctx, std::move(error));
    co_return Headed::failed;
  }
  const QelObject& o = head->first;
  ctx.object_info->set_etag_size(o.etag, o.size, o.crc64, std::nullopt);
  const std::int64_t total =
      std::min(ctx.length, std::max<std::int64_t>(o.size - ctx.start_offset, 0));
  in.size_handle->set_remaining_total(total);
  co_return total > 0 ? Headed::bytes : Headed::empty;
}

// The fetch of a task's range from the service (true when it ended). Its requests and body
// pieces are awaited directly: the stream's abort cancels the producer's task, which unwinds from
// whichever of them it waits for, and every answer is looked at only while the stream is not
// aborted.
asio::awaitable<bool> fetch_from_server(FetchTaskContext& ctx, const ProducerInputs& in) {
  const auto& info = *ctx.object_info;
  const std::int64_t first = ctx.start_offset;
  const std::int64_t last = ctx.start_offset + ctx.length - 1;
  int retries = kBodyRetries;
  // This producer records the object's identity from its first answer.
  bool learn = in.size_handle != nullptr;
  for (;;) {
    if (ctx.chunk_queue->is_closed() || in.abort->is_set()) {
      publish_unknown(ctx, learn ? in.size_handle : nullptr, std::nullopt);
      co_return true;
    }
    const auto started = Clock::now();
    std::optional<std::string> etag = info.try_get_etag();
    auto answer = co_await ctx.client->async_get_object_directly(
        info.bucket, info.key, info.version_id, std::move(etag), range_text(first, last), in.sse,
        ctx.body_lender);
    if (in.abort->is_set()) {
      log_debug("[read_stream] get object in bucket {} with key {} aborted", info.bucket, info.key);
      publish_unknown(ctx, learn ? in.size_handle : nullptr, std::nullopt);
      co_return true;
    }
    ctx.requests->count.fetch_add(1);
    ctx.requests->cost_ms.fetch_add(elapsed_ms(started));
    if (!answer && learn && range_not_satisfiable(answer.error())) {
      // A first range that starts at or beyond the end (an empty object, most often): the
      // object's identity comes from one head request, only now.
      const Headed known = co_await head_and_record(ctx, in, true);
      if (known == Headed::aborted) co_return true;
      learn = false;
      // The range has bytes after all: fetch it as any later task.
      if (known == Headed::bytes) continue;
      if (in.crc64_cell) in.crc64_cell->store(0);
      co_return true;
    }
    if (!answer) {
      // (No conditional temporaries in an awaiting statement: the compiler mishandles them.)
      co_await push_error(ctx, get_failed(ctx, in, learn, answer.error()));
      co_return true;
    }
    GetObjectOutput& out = *answer;
    std::int64_t total = 0;
    if (learn) {
      std::optional<std::int64_t> object_size =
          out.result.content_range.empty() ? std::optional<std::int64_t>(out.result.size)
                                           : parse_content_range_size(out.result.content_range);
      if (!object_size || *object_size < 0) {
        ErrorBox error = error_box(fmt::format(
            "parse content range for object [{}] in bucket [{}] failed", info.key, info.bucket));
        publish_unknown(ctx, in.size_handle, *error);
        log_error("[read_stream] parse content range in bucket {} with key {} failed", info.bucket,
                  info.key);
        co_await push_error(ctx, std::move(error));
        co_return true;
      }
      // Only the body is read from the answer after this.
      ctx.object_info->set_etag_size(std::move(out.result.etag), *object_size, out.result.crc64,
                                     std::nullopt);
      total = std::min(ctx.length, std::max<std::int64_t>(*object_size - ctx.start_offset, 0));
      in.size_handle->set_remaining_total(total);
      learn = false;
    } else {
      if (auto why = size_contradicted(out, info.try_get_size())) {
        log_error("[read_stream] get object in bucket {} with key {} failed, {}", info.bucket,
                  info.key, *why);
        co_await push_error(ctx, error_box(fmt::format("read object [{}] in bucket [{}] failed, {}",
                                                       info.key, info.bucket, *why)));
        co_return true;
      }
      total = co_await ctx.fetch_task_size->total();
    }

    std::int64_t received = 0;
    std::atomic<std::int64_t> offset{ctx.start_offset};
    bool retry_allowed = true;
    std::uint64_t crc = 0;
    // The part of a lent result received so far (lends_results): it goes on when it is full.
    Bytes gathered;
    auto store_crc = [&] {
      if (in.crc64_cell) in.crc64_cell->store(crc);
    };
    if (total <= 0) {
      store_crc();
      co_return true;
    }
    bool again = false;
    for (;;) {
      if (ctx.chunk_queue->is_closed() || in.abort->is_set()) co_return true;
      const auto piece_started = Clock::now();
      const std::int64_t wall_start = now_millis();
      std::optional<qel_platform::ChunkResult<std::string>> piece;
      if (out.body) {
        piece.emplace(co_await out.body->next());
      } else {
        piece.emplace(std::optional<Bytes>());  // no body: an empty one
      }
      if (in.abort->is_set()) {
        log_debug("[read_stream] read data in bucket {} with key {} aborted", info.bucket,
                  info.key);
        co_return true;
      }
      ctx.requests->cost_ms.fetch_add(elapsed_ms(piece_started));
      if (!*piece) {
        const std::string& why = piece->error();
        log_error("[read_stream] read object in bucket {} with key {} failed, {}", info.bucket,
                  info.key, why);
        if (retries > 0 && retry_allowed) {
          --retries;
          again = true;
          break;
        }
        co_await push_error(ctx, error_box(fmt::format("read object [{}] in bucket [{}] failed, {}",
                                                       info.key, info.bucket, why)));
        co_return true;
      }
      if (!piece->value()) {
        // The body ended. A body shorter than the range is an error for the reader, never a
        // short clean read.
        if (received < total) {
          co_await push_error(
              ctx, error_box(fmt::format(
                       "read object [{}] in bucket [{}] failed, body ended after {} of {} bytes",
                       info.key, info.bucket, received, total)));
          co_return true;
        }
        store_crc();
        co_return true;
      }
      Bytes bytes = std::move(*piece->value());
      if (bytes.empty()) continue;
      if (!discards_metrics(*ctx.metrics)) {
        co_await record_by_size(ctx.metrics, "get_object", info.bucket, wall_start,
                                static_cast<std::int64_t>(bytes.size()), false, true);
      }
      retry_allowed = false;
      received += static_cast<std::int64_t>(bytes.size());
      if (received > total) {
        // Never hand out bytes beyond the task's range.
        bytes = bytes.slice(0, bytes.size() - static_cast<std::size_t>(received - total));
        received = total;
      }
      if (in.crc64_cell) {
        // The HTTP engine may have folded the piece's CRC-64 already, as it received it.
        // (A zero register appended to gives the piece's value back: no combination needed.)
        if (auto known = bytes.crc64())
          crc = crc == 0 ? *known : qel_platform::crc64_combine(crc, *known, bytes.size());
        else
          crc = qel_platform::crc64_update(crc, bytes.data(), bytes.size());
      }
      if (ctx.lends_results) {
        // A piece of a lent result joins the part received before it; a piece of another
        // buffer sends that part on first. A result not full yet waits for the rest.
        if (!gathered.try_join(bytes)) {
          Bytes before = std::exchange(gathered, std::move(bytes));
          if (!co_await consume_data(ctx, offset, in.abort, std::move(before))) {
            store_crc();
            co_return true;
          }
        }
        const auto place = gathered.lent_place();
        if (received < total && place && place->second > 0) continue;
        bytes = std::exchange(gathered, Bytes());
      }
      if (received >= total) {
        store_crc();
        (void)co_await consume_data(ctx, offset, in.abort, std::move(bytes));
        co_return true;
      }
      if (!co_await consume_data(ctx, offset, in.abort, std::move(bytes))) {
        store_crc();
        co_return true;
      }
    }
    if (!again) co_return true;
  }
}

// Block-wise fetch of a task's range through the disk block cache: the blocks are looked up in
// order and delivered from the cache; from the first one the cache cannot supply, the rest come
// from the service by ranged gets of up to 50 MiB, and every block received is written back.
class CacheFetch {
 public:
  CacheFetch(FetchTaskContext& ctx, const ProducerInputs& in,
             std::shared_ptr<cache::DiskBlockCache> cache)
      : ctx_(ctx),
        in_(in),
        cache_(std::move(cache)),
        info_(*ctx.object_info),
        block_(cache_->block_size()) {}

  asio::awaitable<void> run() {
    // The object's identity is recorded before any task gets here (at creation, by the first
    // task's head request, or before later tasks are made).
    const ObjectInfo::Recorded recorded = co_await ctx_.object_info->wait();
    if (recorded.size < 0) co_return;
    size_ = recorded.size;
    // A first task made before the size was known may reach past the object's end.
    const std::int64_t n =
        std::min(ctx_.length, std::max<std::int64_t>(size_ - ctx_.start_offset, 0));
    if (n <= 0) {
      store_crc();
      co_return;
    }
    const std::int64_t s = ctx_.start_offset;
    const std::int64_t e = s + n - 1;
    first_ = s / block_;
    last_ = e / block_;
    s0_ = s % block_;
    e0_ = e % block_ + 1;
    offset_.store(s);
    key_ =
        cache::CacheKey::make(info_.bucket, info_.key, recorded.etag, cache::CacheTime::no_time());

    std::int64_t i = first_;
    while (i <= last_) {
      if (stopped()) co_return;
      auto got = co_await cache_->get_block(key_, i, i * block_);
      if (!got) {
        if (got.error().message() == "path not found") {
          log_debug("get block in bucket {} with key {} failed", info_.bucket, info_.key);
        } else {
          log_error("get block in bucket {} with key {} failed", info_.bucket, info_.key);
        }
        break;
      }
      // A cached block of another length than the object's block (or too short for the range's
      // start) is fetched again.
      if (static_cast<std::int64_t>(got->data.size()) != block_len(i)) break;
      const auto [from, to] = part_of(i, static_cast<std::int64_t>(got->data.size()));
      if (!co_await deliver(
              got->data.slice(static_cast<std::size_t>(from), static_cast<std::size_t>(to))))
        co_return;
      if (i == last_) {
        store_crc();
        co_return;
      }
      ++i;
    }
    co_await from_service(i);
  }

 private:
  bool stopped() const { return ctx_.chunk_queue->is_closed() || in_.abort->is_set(); }
  // Bytes of block i within the object.
  std::int64_t block_len(std::int64_t i) const { return std::min(block_, size_ - i * block_); }
  // The delivered part [from, to) of block i holding len bytes.
  std::pair<std::int64_t, std::int64_t> part_of(std::int64_t i, std::int64_t len) const {
    return {i == first_ ? s0_ : 0, i == last_ ? std::min(e0_, len) : len};
  }
  void store_crc() {
    if (in_.crc64_cell) in_.crc64_cell->store(crc_);
  }
  asio::awaitable<bool> deliver(Bytes piece) {
    if (in_.crc64_cell) crc_ = qel_platform::crc64_update(crc_, piece.data(), piece.size());
    co_return co_await consume_data(ctx_, offset_, in_.abort, std::move(piece));
  }

  asio::awaitable<void> from_service(std::int64_t i) {
    const std::int64_t per_get = std::max<std::int64_t>(52428800 / block_, 1);
    int retries = kBodyRetries;
    buf_ = qel_platform::BytesMut::with_capacity(static_cast<std::size_t>(block_));
    while (i <= last_) {
      if (stopped()) co_return;
      const std::int64_t j = std::min(i + per_get - 1, last_);
      const auto started = Clock::now();
      auto answer = co_await ctx_.client->async_get_object_directly(
          info_.bucket, info_.key, info_.version_id, info_.try_get_etag(),
          range_text(i * block_, (j + 1) * block_ - 1), in_.sse);
      if (in_.abort->is_set()) {
        log_debug("[read_stream] get object in bucket {} with key {} aborted", info_.bucket,
                  info_.key);
        co_return;
      }
      ctx_.requests->count.fetch_add(1);
      ctx_.requests->cost_ms.fetch_add(elapsed_ms(started));
      if (!answer) {
        QelError error = std::move(answer.error());
        log_error("[read_stream] get object in bucket {} with key {} failed, {}", info_.bucket,
                  info_.key, error.error());
        co_await push_error(ctx_, std::move(error));
        co_return;
      }
      GetObjectOutput out = std::move(*answer);
      if (auto why = size_contradicted(out, size_)) {
        log_error("[read_stream] get object in bucket {} with key {} failed, {}", info_.bucket,
                  info_.key, *why);
        co_await push_error(ctx_, new_qel_error_with_string(
                                      fmt::format("read object [{}] failed, {}", info_.key, *why)));
        co_return;
      }
      // The bytes this get must bring: its blocks, the last one cut at the object's end. A body
      // that ends earlier is a read failure, never a shorter block.
      const std::int64_t expected = std::min((j + 1) * block_, size_) - i * block_;
      std::int64_t received = 0;
      std::int64_t b = i;
      buf_.clear();
      std::optional<std::string> failure;
      for (;;) {
        if (in_.abort->is_set()) co_return;
        const auto piece_started = Clock::now();
        const std::int64_t wall_start = now_millis();
        std::optional<qel_platform::ChunkResult<std::string>> piece;
        if (out.body) {
          piece.emplace(co_await out.body->next());
        } else {
          piece.emplace(std::optional<Bytes>());
        }
        if (in_.abort->is_set()) {
          log_debug("[read_stream] read data in bucket {} with key {} aborted", info_.bucket,
                    info_.key);
          co_return;
        }
        ctx_.requests->cost_ms.fetch_add(elapsed_ms(piece_started));
        if (!*piece) {
          failure = piece->error();
          break;
        }
        if (!piece->value()) {
          if (received < expected) {
            failure = fmt::format("body ended after {} of {} bytes", received, expected);
            break;
          }
          if (!buf_.empty() && !co_await complete(b, true)) co_return;
          break;
        }
        Bytes bytes = std::move(*piece->value());
        if (bytes.empty()) continue;
        if (!discards_metrics(*ctx_.metrics)) {
          co_await record_by_size(ctx_.metrics, "get_object", info_.bucket, wall_start,
                                  static_cast<std::int64_t>(bytes.size()), false, true);
        }
        // Bytes beyond the asked range are not the object's blocks.
        const auto room = static_cast<std::size_t>(expected - received);
        if (bytes.size() > room) bytes = bytes.slice(0, room);
        received += static_cast<std::int64_t>(bytes.size());
        std::size_t at = 0;
        while (at < bytes.size()) {
          if (static_cast<std::int64_t>(buf_.size()) == block_) {
            if (!co_await complete(b, false)) co_return;
            ++b;
          }
          const std::size_t n =
              std::min(bytes.size() - at, static_cast<std::size_t>(block_) - buf_.size());
          buf_.append(bytes.span().subspan(at, n));
          at += n;
        }
      }
      if (failure) {
        log_error("[read_stream] read object in bucket {} with key {} failed, {}", info_.bucket,
                  info_.key, *failure);
        if (retries > 0 && received == 0) {
          --retries;
          continue;  // the same blocks again
        }
        co_await push_error(ctx_, new_qel_error_with_string(fmt::format(
                                      "read object [{}] failed, {}", info_.key, *failure)));
        co_return;
      }
      i = j + 1;
      retries = kBodyRetries;
    }
    if (delivering_) store_crc();
  }

  // Writes the gathered block b back to the cache and delivers its part of the range; false when
  // the fetch must stop.
  asio::awaitable<bool> complete(std::int64_t b, bool final_block) {
    Bytes d = std::move(buf_).freeze();
    const auto len = static_cast<std::int64_t>(d.size());
    auto put = co_await cache_->put_block(key_, d, b, b * block_);
    if (!put) {
      if (final_block) {
        log_error("[read_stream] write block in bucket {} with key {} failed, {}", info_.bucket,
                  info_.key, put.error().error());
      } else {
        log_warn("[read_stream] write block for object {} in bucket {} failed, {}", info_.key,
                 info_.bucket, put.error().error());
      }
    }
    if (delivering_) {
      const auto [from, to] = part_of(b, len);
      if (final_block && to < from) {
        const std::string msg = fmt::format(
            "[read_stream] encounter eof and start_offset {} is larger than end_offset {}", from,
            to);
        log_error("{}", msg);
        co_await push_error(ctx_, new_qel_error_with_string(msg));
        co_return false;
      }
      if (!co_await deliver(
              d.slice(static_cast<std::size_t>(from), static_cast<std::size_t>(to)))) {
        // The rest of this get is still read and written to the cache, but not delivered.
        delivering_ = false;
      }
    }
    if (auto back = d.try_reclaim()) {
      buf_ = std::move(*back);
    } else {
      buf_ = qel_platform::BytesMut::with_capacity(static_cast<std::size_t>(block_));
    }
    co_return true;
  }

  FetchTaskContext& ctx_;
  const ProducerInputs& in_;
  std::shared_ptr<cache::DiskBlockCache> cache_;
  const ObjectInfo& info_;
  const std::int64_t block_;
  std::int64_t size_ = 0;
  std::int64_t first_ = 0;
  std::int64_t last_ = 0;
  std::int64_t s0_ = 0;
  std::int64_t e0_ = 0;
  cache::CacheKey key_;
  std::atomic<std::int64_t> offset_{0};
  std::uint64_t crc_ = 0;
  bool delivering_ = true;
  qel_platform::BytesMut buf_;
};

asio::awaitable<void> fetch_from_cache(FetchTaskContext& ctx, const ProducerInputs& in) {
  auto disk_cache = std::dynamic_pointer_cast<cache::DiskBlockCache>(in.cache);
  if (!disk_cache) {
    // A cache of another kind has no blocks to give.
    (void)co_await fetch_from_server(ctx, in);
    co_return;
  }
  CacheFetch fetch(ctx, in, std::move(disk_cache));
  co_await fetch.run();
}

}  // namespace

std::string range_text(std::int64_t first, std::int64_t last) {
  // Written in place: a task's range text fits the string's own room, and a format call costs
  // more than the text.
  char text[48] = "bytes=";
  char* const end = text + sizeof text;
  // The first number leaves room for the '-' (both numbers and the dash take 41 at most).
  char* p = std::to_chars(text + 6, end - 1, first).ptr;
  *p++ = '-';
  p = std::to_chars(p, end, last).ptr;
  return std::string(text, p);
}

std::optional<std::int64_t> parse_content_range_size(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos)
    return std::nullopt;
  std::string_view num = text.substr(slash + 1);
  bool negative = false;
  if (!num.empty() && (num.front() == '+' || num.front() == '-')) {
    negative = num.front() == '-';
    num.remove_prefix(1);
  }
  if (num.empty()) return std::nullopt;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  // Parsed with the sign so that the most negative value still fits.
  std::string signed_text(negative ? "-" : "");
  signed_text.append(num);
  auto [p, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
  if (ec != std::errc() || p != signed_text.data() + signed_text.size()) return std::nullopt;
  return v;
}

namespace {

asio::awaitable<bool> answered(bool value) { co_return value; }

// The next chunk of at most chunk_size bytes cut from the front of `data`; a whole lent result
// (lends_results) goes as it is.
Bytes next_slice(const FetchTaskContext& ctx, Bytes& data) {
  if (ctx.lends_results) {
    const auto place = data.lent_place();
    if (place && place->first == 0 && place->second == 0) return std::exchange(data, Bytes());
  }
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(
      std::max<std::int64_t>(ctx.chunk_size, 1), static_cast<std::int64_t>(data.size())));
  return n == data.size() ? std::exchange(data, Bytes()) : data.split_to(n);
}

// Counts a chunk the queue took (or gives a refused one back) and folds its outcome in.
void count_pushed(FetchTaskContext& ctx, std::pair<std::optional<Chunk>, bool>& pushed,
                  std::int64_t len, bool& result) {
  if (pushed.second) {
    ctx.queued_bytes->fetch_add(len);
  } else if (pushed.first) {
    pushed.first->release();
  }
  result = result && pushed.second;
}

// The road of consume_data that never waits: while the task is the one being read and its queue
// has room, the chunks of `data` are made and queued at once. The outcome, or nothing when a chunk
// has to wait: for quota (`data` holds the rest), or for room in the queue (`waiting` holds the
// chunk, already counted in `offset`).
std::optional<bool> consume_at_once(FetchTaskContext& ctx, std::atomic<std::int64_t>& offset,
                                    Bytes& data, bool& result, std::optional<Chunk>& waiting) {
  auto& queue = ctx.chunk_queue;
  while (!data.empty()) {
    if (queue->is_closed()) return false;
    if (!ctx.is_current->load()) return std::nullopt;
    const ChunkKey key(ctx.object_info, &ctx.object_info->key);
    Bytes slice = next_slice(ctx, data);
    Chunk chunk = Chunk::create_current(key, std::move(slice), ctx.buffer_pool, ctx.is_current,
                                        offset.load());
    const std::int64_t len = chunk.size();
    offset.fetch_add(len);
    std::optional<std::pair<std::optional<Chunk>, bool>> pushed = queue->try_push(chunk);
    if (!pushed) {
      waiting.emplace(std::move(chunk));
      return std::nullopt;
    }
    count_pushed(ctx, *pushed, len, result);
  }
  return result;
}

// The rest of consume_data from a chunk that has to wait. A coroutine frame of its own: the
// one of bytes queued at once stays small enough for the frames asio recycles.
asio::awaitable<bool> consume_waiting(FetchTaskContext& ctx, std::atomic<std::int64_t>& offset,
                                      const std::shared_ptr<AbortSignal>& abort, Bytes data,
                                      bool result, std::optional<Chunk> waiting) {
  auto& queue = ctx.chunk_queue;
  const ChunkKey key(ctx.object_info, &ctx.object_info->key);
  for (;;) {
    if (waiting) {
      const std::int64_t len = waiting->size();
      std::pair<std::optional<Chunk>, bool> pushed = co_await queue->push(std::move(*waiting));
      waiting.reset();
      count_pushed(ctx, pushed, len, result);
    }
    if (data.empty()) co_return result;
    if (queue->is_closed()) co_return false;
    Bytes slice = next_slice(ctx, data);
    const std::int64_t at = offset.load();
    std::optional<Chunk> chunk;
    if (ctx.is_current->load()) {
      // The task being read never waits for quota: its chunks are made and queued at once.
      chunk.emplace(
          Chunk::create_current(key, std::move(slice), ctx.buffer_pool, ctx.is_current, at));
    } else {
      if (!ctx.abort_hook) {
        // Made for the first wait: what ends a wait for quota.
        std::shared_ptr<qel_platform::Notify> aborted(abort, &abort->notify());
        std::shared_ptr<qel_platform::Notify> closed(queue, &queue->closed_notify());
        ctx.abort_hook = AbortHook{
            {std::move(aborted), std::move(closed)},
            [queue = ctx.chunk_queue, abort] { return queue->is_closed() || abort->is_set(); }};
      }
      chunk = co_await Chunk::create(key, *ctx.abort_hook, std::move(slice), ctx.buffer_pool,
                                     ctx.is_current, at);
    }
    if (!chunk) co_return false;
    const std::int64_t len = chunk->size();
    offset.fetch_add(len);
    std::optional<std::pair<std::optional<Chunk>, bool>> pushed = queue->try_push(*chunk);
    if (!pushed) {
      waiting = std::move(chunk);
      continue;
    }
    count_pushed(ctx, *pushed, len, result);
  }
}

}  // namespace

// Not a coroutine of its own: bytes whose chunks are all queued at once (a small object's whole
// body, as a rule) costs no frame but the answer's; the waits go to consume_waiting.
asio::awaitable<bool> consume_data(FetchTaskContext& ctx, std::atomic<std::int64_t>& offset,
                                   const std::shared_ptr<AbortSignal>& abort, Bytes data) {
  bool result = true;
  std::optional<Chunk> waiting;
  if (auto done = consume_at_once(ctx, offset, data, result, waiting)) return answered(*done);
  return consume_waiting(ctx, offset, abort, std::move(data), result, std::move(waiting));
}

asio::awaitable<void> run_fetch_task(FetchTaskContext ctx, ProducerInputs in) {
  std::optional<OwnedPermit> permit;
  // From here the stream's abort cancels this task; an abort raised before is seen by the first
  // look at the flag.
  if (in.link) in.abort->enter(*in.link);
  std::exception_ptr failure;
  try {
    bool may_fetch = true;
    if (in.permit) {
      if (in.permit->second) {
        permit = std::move(in.permit->second);
      } else if (in.permit->first) {
        auto source = in.permit->first;
        auto got = co_await source->acquire();
        // Aborted, or the permit source was closed: nothing is fetched.
        if (in.abort->is_set() || !got)
          may_fetch = false;
        else
          permit = std::move(*got);
      }
      in.permit.reset();
    }
    if (!may_fetch) {
      publish_unknown(ctx, in.size_handle, std::nullopt);
    } else if (!in.cache) {
      (void)co_await fetch_from_server(ctx, in);
    } else {
      // Read through the cache, a stream's first task learns the object by a head request first.
      if (in.size_handle) may_fetch = co_await head_and_record(ctx, in, false) != Headed::failed;
      if (may_fetch) co_await fetch_from_cache(ctx, in);
    }
  } catch (...) {
    // Cancelled by the abort, the producer unwinds from any wait; anything else fails the task.
    if (!in.abort->is_set()) failure = std::current_exception();
  }
  if (in.link) in.abort->leave(*in.link);
  if (failure) std::rethrow_exception(failure);
  if (in.abort->is_set()) {
    // A first task stopped by the abort leaves its readers nothing to wait for.
    log_debug("[read_stream] fetch in bucket {} with key {} aborted", ctx.object_info->bucket,
              ctx.object_info->key);
    publish_unknown(ctx, in.size_handle, std::nullopt);
  }
  // Every end closes the queue, so that no reader waits on it any longer, then gives the permit
  // back.
  ctx.chunk_queue->close();
  permit.reset();
}

// ---------------------------------------------------------------- the stream's abort

bool AbortSignal::fire() {
  bool expected = false;
  if (!aborted.compare_exchange_strong(expected, true)) return false;
  qel_platform::Notify* waiters = nullptr;
  {
    std::lock_guard lk(mu_);
    waiters = notify_.get();
    for (ProducerLink* l = running_; l; l = l->next) {
      if (l->task) l->task->abort();
    }
  }
  if (waiters) waiters->notify_waiters();
  return true;
}

qel_platform::Notify& AbortSignal::notify() {
  std::lock_guard lk(mu_);
  return notify_.make();
}

void AbortSignal::enter(ProducerLink& l) {
  std::lock_guard lk(mu_);
  l.running = true;
  l.prev = nullptr;
  l.next = running_;
  if (running_) running_->prev = &l;
  running_ = &l;
}

void AbortSignal::leave(ProducerLink& l) {
  std::lock_guard lk(mu_);
  if (!l.running) return;
  l.running = false;
  if (l.prev)
    l.prev->next = l.next;
  else
    running_ = l.next;
  if (l.next) l.next->prev = l.prev;
  l.prev = l.next = nullptr;
}

void AbortSignal::attach(ProducerLink& l, const qel_platform::JoinHandle<void>* task) {
  std::lock_guard lk(mu_);
  l.task = task;
  // A producer that started, saw no abort and was then passed over by fire() is cancelled now.
  if (task && l.running && is_set()) task->abort();
}

// ---------------------------------------------------------------- the reader's side

asio::awaitable<std::optional<Chunk>> FetchTask::read(std::int64_t length) {
  std::optional<Chunk> c = std::exchange(holder, std::nullopt);
  if (!c) {
    c = co_await chunk_queue->recv();
    if (!c) co_return std::nullopt;
  }
  const std::int64_t size = c->size();
  if (size <= length) {
    if (!fetch_task_size->try_add_remaining(-size)) co_await fetch_task_size->add_remaining(-size);
    co_return c;
  }
  auto piece = c->split(length);
  if (c->size() > 0) holder = std::move(c);
  if (!piece) co_return std::nullopt;
  const std::int64_t taken = piece->size();
  if (!fetch_task_size->try_add_remaining(-taken)) co_await fetch_task_size->add_remaining(-taken);
  co_return piece;
}

std::optional<Chunk> FetchTask::try_read(std::int64_t length) {
  if (!fetch_task_size->try_get()) return std::nullopt;
  std::optional<Chunk> c = std::exchange(holder, std::nullopt);
  if (!c) c = chunk_queue->try_recv();
  if (!c) return std::nullopt;
  // The size is known from here on: the counts are taken as read takes them, without a wait.
  const std::int64_t size = c->size();
  if (size <= length) {
    fetch_task_size->try_add_remaining(-size);
    return c;
  }
  auto piece = c->split(length);
  if (!piece) {
    // read's answer is the end here: it gives it.
    holder = std::move(c);
    return std::nullopt;
  }
  if (c->size() > 0) holder = std::move(c);
  fetch_task_size->try_add_remaining(-piece->size());
  return piece;
}

asio::awaitable<std::int64_t> FetchTask::end_offset() {
  const std::int64_t total = co_await fetch_task_size->total();
  co_return start_offset + total;
}

void FetchTask::detach_producer() {
  if (producer_link) abort_signal->attach(*producer_link, nullptr);
}

FetchTask::~FetchTask() {
  detach_producer();
  if (chunk_queue) chunk_queue->close();
  if (shared) {
    shared = false;
    shared_task_count->fetch_sub(1);
    shared_prefetch_context->release_shared_prefetch_task();
  }
}

namespace {
// Everything of a drain but the wait for the producer.
void release_task(FetchTask& t) {
  t.chunk_queue->close();
  for (auto& c : t.chunk_queue->drain_closed()) c.release();
  if (t.holder) {
    t.holder->release();
    t.holder.reset();
  }
  if (t.shared) {
    // A task gives its client-wide slot back once, however often it is drained.
    t.shared = false;
    t.shared_task_count->fetch_sub(1);
    t.shared_prefetch_context->release_shared_prefetch_task();
  }
}
}  // namespace

bool FetchTask::drain_now() {
  if (join_handle && !join_handle->is_finished()) return false;
  release_task(*this);
  detach_producer();
  join_handle.reset();
  return true;
}

asio::awaitable<void> FetchTask::drain() {
  release_task(*this);
  if (join_handle) {
    detach_producer();
    auto handle = std::move(*join_handle);
    join_handle.reset();
    (void)co_await handle.join();
  }
}

void FetchTask::mark_current(const BufferPool& pool) {
  bool expected = false;
  if (is_current->compare_exchange_strong(expected, true)) {
    // Producers waiting for room under half the quota look again: this one may now use it all.
    pool.quota()->notify_below_half();
  }
}

}  // namespace qelnativeclient_core::read_stream
