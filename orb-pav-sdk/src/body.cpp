/*
 * Turns a Body, be it a buffer, a list of buffers, a file or a one-time stream, into a source the
 * HTTP engine can pull from. The source is a chain of ChunkStreams: the data cut to the given
 * length, then an optional CRC-64, then the rate limiter, then an adapter to the engine's
 * interface. Pulling on the outer end drives the whole chain one chunk at a time. File calls run
 * on the runtime's blocking pool, so coroutines wait without blocking their thread. The running
 * CRC reaches the caller through a shared Crc64Cell.
 */
#include "orb_pav_sdk/body.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <qel_platform/crc64.hpp>

namespace orb_pav_sdk {

namespace qp = qel_platform;

namespace {

// Stands for "no length given": the largest value lets the same min and compare steps serve
// bounded and unbounded bodies.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kChunk = 65536;

// Takes the error number as an argument so that the caller captures errno before later calls can
// change it.
IoError errno_error(int err, std::string_view what) {
  IoErrorKind kind = err == ENOENT                     ? IoErrorKind::NotFound
                     : (err == EACCES || err == EPERM) ? IoErrorKind::PermissionDenied
                                                       : IoErrorKind::Other;
  return IoError{kind, fmt::format("{}: {} (os error {})", what, std::strerror(err), err)};
}

// Runs `fn` on the blocking pool; a failed task gives "blocking {label} task failed: {}".
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> spawn_blocking_io(std::shared_ptr<qp::Runtime> rt, std::string label, F fn) {
  // `label` is a by-value string, so it lives in the coroutine frame and is still valid for the
  // message after the wait. R has to be a std::expected with IoError, because a failed task is
  // reported through it.
  auto handle = rt->spawn_blocking(std::move(fn));
  auto r = co_await handle.join();
  if (!r)
    co_return R(
        std::unexpected(IoError{IoErrorKind::Other, fmt::format("blocking {} task failed: {}",
                                                                label, r.error().message())}));
  co_return std::move(*r);
}

// Owns an open descriptor and closes it on destruction. It is held by shared_ptr, so the close
// happens when the last of the stream and its running read lets go.
class FdHolder {
 public:
  explicit FdHolder(int fd) : fd_(fd) {}
  ~FdHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// `remaining` is the budget left after the read. No chunk means the end, which is not the same as
// an error.
struct ReadResult {
  std::uint64_t remaining = 0;
  std::optional<qp::Bytes> chunk;
};

// One blocking read of up to min(chunk_size, remaining) bytes.
std::expected<ReadResult, IoError> read_blocking_file_chunk(int fd, std::uint64_t remaining,
                                                            std::size_t chunk_size) {
  // With 70000 bytes left and a chunk size of 65536, the first call reads 65536 and leaves 4464;
  // the second reads 4464 and leaves 0.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, remaining));
  if (n == 0) return ReadResult{0, std::nullopt};
  std::vector<std::uint8_t> buf(n);
  std::size_t filled = 0;
  // read() may return fewer bytes than asked for, so the loop goes on until the chunk is full or
  // the file ends. A signal that interrupts it causes a retry, not an error.
  while (filled < n) {
    ssize_t got = ::read(fd, buf.data() + filled, n - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno, "read upload file"));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // The file ended before the budget was used up; reporting 0 remaining with no chunk ends the
  // stream.
  if (filled == 0) return ReadResult{0, std::nullopt};
  // Drops the unfilled tail of a last short chunk, which would otherwise be sent as zero bytes.
  buf.resize(filled);
  return ReadResult{remaining - filled, qp::Bytes(std::move(buf))};
}

class BlockingFileStream final : public ChunkStream {
 public:
  BlockingFileStream(std::shared_ptr<FdHolder> fd, std::uint64_t limit,
                     std::shared_ptr<qp::Runtime> rt)
      : fd_(std::move(fd)), remaining_(limit), rt_(std::move(rt)) {}
  asio::awaitable<ChunkItem> next() override {
    // Once the stream has ended or failed, further calls report the end; an error is therefore
    // delivered a single time.
    if (done_ || !fd_) co_return std::optional<qp::Bytes>();
    // Ends at the limit without another trip to the blocking pool and releases the descriptor at
    // once, even if the stream object lives on.
    if (remaining_ == 0) {
      done_ = true;
      fd_.reset();
      co_return std::optional<qp::Bytes>();
    }
    // The read owns a reference to the file, so a dropped stream never closes
    // a descriptor a running read still uses.
    auto job = rt_->spawn_blocking([fd = fd_, remaining = remaining_] {
      return read_blocking_file_chunk(fd->fd(), remaining, kChunk);
    });
    auto joined = co_await job.join();
    if (!joined) {
      done_ = true;
      fd_.reset();
      co_return std::unexpected(
          IoError{IoErrorKind::Other,
                  fmt::format("blocking file read task failed: {}", joined.error().message())});
    }
    auto r = std::move(*joined);
    if (!r) {
      done_ = true;
      fd_.reset();
      co_return std::unexpected(std::move(r.error()));
    }
    if (!r->chunk) {
      done_ = true;
      fd_.reset();
      co_return std::optional<qp::Bytes>();
    }
    // The job worked on a copy of the count, so the member is updated here, after the read has
    // succeeded.
    remaining_ = r->remaining;
    co_return std::move(r->chunk);
  }

 private:
  std::shared_ptr<FdHolder> fd_;
  std::uint64_t remaining_;
  std::shared_ptr<qp::Runtime> rt_;
  bool done_ = false;
};

// Hands out prepared items in order, errors included, and reports the end when the queue is empty.
class VectorStream final : public ChunkStream {
 public:
  explicit VectorStream(std::deque<ChunkItem> items) : items_(std::move(items)) {}
  asio::awaitable<ChunkItem> next() override {
    if (items_.empty()) co_return std::optional<qp::Bytes>();
    auto it = std::move(items_.front());
    items_.pop_front();
    co_return it;
  }

 private:
  std::deque<ChunkItem> items_;
};

// Feeds every chunk into a running CRC-64 and stores the value in the cell.
class CrcStream final : public ChunkStream {
 public:
  CrcStream(std::unique_ptr<ChunkStream> inner, std::shared_ptr<Crc64Cell> cell)
      : inner_(std::move(inner)), cell_(std::move(cell)) {}
  asio::awaitable<ChunkItem> next() override {
    auto item = co_await inner_->next();
    // Errors and the end marker pass through untouched. The cell is updated after each chunk, so
    // it holds the checksum of the whole body once the end has been reached.
    if (item && *item && cell_) {
      crc_ = qp::crc64_update(crc_, (*item)->data(), (*item)->size());
      cell_->value.store(crc_);
    }
    co_return item;
  }

 private:
  std::unique_ptr<ChunkStream> inner_;
  std::shared_ptr<Crc64Cell> cell_;
  std::uint64_t crc_ = 0;
};

// Cuts a stream at `limit` bytes and drains the rest of it.
class CutStream final : public ChunkStream {
 public:
  CutStream(std::unique_ptr<ChunkStream> inner, std::uint64_t limit)
      : inner_(std::move(inner)), left_(limit) {}
  asio::awaitable<ChunkItem> next() override {
    for (;;) {
      auto item = co_await inner_->next();
      if (!item) {
        if (left_ == 0) continue;  // past the limit: errors are drained too
        co_return item;
      }
      if (!*item) co_return item;
      // The limit is used up, but reading goes on until the inner stream reports its end, so the
      // source is consumed completely.
      if (left_ == 0) continue;
      auto chunk = std::move(**item);
      // With a limit of 10 and chunks of 6 and 8 bytes, the first passes whole and leaves 4; the
      // second is cut to 4 and leaves 0.
      if (chunk.size() > left_) chunk = chunk.slice(0, static_cast<std::size_t>(left_));
      left_ -= chunk.size();
      co_return std::optional<qp::Bytes>(std::move(chunk));
    }
  }

 private:
  std::unique_ptr<ChunkStream> inner_;
  std::uint64_t left_;
};

class StreamBodySource final : public qp::HttpBodySource {
 public:
  explicit StreamBodySource(std::unique_ptr<ChunkStream> s) : s_(std::move(s)) {}
  asio::awaitable<qp::ChunkResult<std::string>> next() override {
    auto item = co_await s_->next();
    // The engine's interface carries errors as text, so the message is passed on and the
    // IoErrorKind is lost here.
    if (!item) co_return std::unexpected(item.error().message);
    co_return std::move(*item);
  }

 private:
  std::unique_ptr<ChunkStream> s_;
};

std::unique_ptr<ChunkStream> limited(std::unique_ptr<ChunkStream> s,
                                     std::shared_ptr<RateLimiter> limiter) {
  return std::make_unique<RateLimitedStream>(std::move(s), std::move(limiter));
}

}  // namespace

// Takes ownership of the stream; the returned source reads it once and cannot rewind it.
std::shared_ptr<qp::HttpBodySource> stream_body_source(std::unique_ptr<ChunkStream> s) {
  return std::make_shared<StreamBodySource>(std::move(s));
}

std::unique_ptr<ChunkStream> chunks_stream(std::vector<ChunkItem> items) {
  return std::make_unique<VectorStream>(std::deque<ChunkItem>(
      std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())));
}

asio::awaitable<std::optional<std::uint64_t>> Body::content_length(
    std::shared_ptr<qp::Runtime> rt) const {
  // A buffer's length is known at once. A list is summed, a file is asked for its size on the
  // blocking pool, and a stream yields none.
  if (auto* b = std::get_if<qp::Bytes>(&v_)) co_return b->size();
  if (auto* l = std::get_if<std::vector<qp::Bytes>>(&v_)) {
    std::uint64_t n = 0;
    for (const auto& b : *l) n += b.size();
    co_return n;
  }
  if (auto* f = std::get_if<File>(&v_)) {
    // Named first: g++ 12 destroys a capturing lambda written inside co_await twice.
    auto stat_file = [path = f->path]() -> std::expected<std::uint64_t, IoError> {
      struct stat st{};
      if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(errno_error(errno, "file metadata"));
      return static_cast<std::uint64_t>(st.st_size);
    };
    auto r = co_await spawn_blocking_io(rt, "file metadata", std::move(stat_file));
    // A failed stat gives "length unknown" rather than an error; opening the file later is where a
    // missing file is reported.
    if (!r) co_return std::nullopt;
    co_return *r;
  }
  co_return std::nullopt;
}

asio::awaitable<std::expected<std::unique_ptr<ChunkStream>, IoError>> open_file_upload_stream(
    std::string path, std::uint64_t limit, bool async_file_read, std::shared_ptr<qp::Runtime> rt) {
  // Both modes read on the blocking pool in 65536-byte chunks; the runtime
  // has no file type of its own.
  auto open_file = [path]() -> std::expected<std::shared_ptr<FdHolder>, IoError> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_error(errno, path));
    return std::make_shared<FdHolder>(fd);
  };
  // The mode changes nothing but the label used in the message of a failed task.
  auto opened = co_await spawn_blocking_io(rt, async_file_read ? "open file" : "open upload file",
                                           std::move(open_file));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::make_unique<BlockingFileStream>(std::move(*opened), limit, rt);
}

namespace {

// Shared by both public entry points. `v` is a reference, so its owner must stay alive until this
// coroutine finishes; `taken_stream` is used for a stream body and must not be null then.
asio::awaitable<std::expected<std::shared_ptr<qp::HttpBodySource>, IoError>> make_body(
    const Body::Value& v, std::unique_ptr<ChunkStream> taken_stream,
    std::optional<std::uint64_t> content_length, std::shared_ptr<RateLimiter> limiter,
    std::shared_ptr<Crc64Cell> crc64, bool async_file_read, std::shared_ptr<qp::Runtime> rt) {
  // Clears the result of an earlier attempt, so a cell reused for a retry starts from 0, also when
  // the new body turns out empty.
  if (crc64) crc64->value.store(0);
  const std::uint64_t limit = content_length.value_or(kNoLimit);
  using R = std::expected<std::shared_ptr<qp::HttpBodySource>, IoError>;
  if (auto* b = std::get_if<qp::Bytes>(&v)) {
    // A length above the body's size changes nothing: the body is cut to fit but not padded.
    qp::Bytes cut = b->size() > limit ? b->slice(0, static_cast<std::size_t>(limit)) : *b;
    // With neither a checksum nor a limiter there is nothing to do per chunk, so the buffer goes
    // to the engine directly.
    if (!crc64 && !limiter)
      co_return R(std::make_shared<qp::BufferBodySource>(std::vector<qp::Bytes>{cut}));
    std::vector<ChunkItem> one;
    one.emplace_back(std::optional<qp::Bytes>(cut));
    std::unique_ptr<ChunkStream> s = chunks_stream(std::move(one));
    // The checksum sits inside the limiter, so it sees the cut data in its original chunks, before
    // the limiter splits them into smaller pieces.
    if (crc64) s = std::make_unique<CrcStream>(std::move(s), crc64);
    co_return R(stream_body_source(limited(std::move(s), limiter)));
  }
  if (auto* l = std::get_if<std::vector<qp::Bytes>>(&v)) {
    std::vector<ChunkItem> items;
    std::uint64_t left = limit;
    for (const auto& b : *l) {
      // Buffers past the limit are left out. With a limit of 10 and buffers of 6, 8 and 3 bytes,
      // the result is 6 and 4, and the third is not added.
      if (left == 0) break;
      qp::Bytes piece = b.size() > left ? b.slice(0, static_cast<std::size_t>(left)) : b;
      left -= piece.size();
      items.emplace_back(std::optional<qp::Bytes>(std::move(piece)));
    }
    std::unique_ptr<ChunkStream> s = chunks_stream(std::move(items));
    if (crc64) s = std::make_unique<CrcStream>(std::move(s), crc64);
    co_return R(stream_body_source(limited(std::move(s), limiter)));
  }
  if (auto* f = std::get_if<Body::File>(&v)) {
    // Opens the file anew, so each attempt reads from the start. A file that cannot be opened is
    // reported here, before a source exists.
    auto s = co_await open_file_upload_stream(f->path, limit, async_file_read, rt);
    if (!s) co_return std::unexpected(std::move(s.error()));
    std::unique_ptr<ChunkStream> st = std::move(*s);
    if (crc64) st = std::make_unique<CrcStream>(std::move(st), crc64);
    co_return R(stream_body_source(limited(std::move(st), limiter)));
  }
  // Just the stream kind is left at this point. The cut goes under the CRC, so drained bytes past
  // the limit do not count towards the checksum.
  std::unique_ptr<ChunkStream> st = std::make_unique<CutStream>(std::move(taken_stream), limit);
  if (crc64) st = std::make_unique<CrcStream>(std::move(st), crc64);
  co_return R(stream_body_source(limited(std::move(st), limiter)));
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<qp::HttpBodySource>, IoError>> to_http_body(
    const Body& body, std::optional<std::uint64_t> content_length,
    std::shared_ptr<RateLimiter> limiter, std::shared_ptr<Crc64Cell> crc64, bool async_file_read,
    std::shared_ptr<qp::Runtime> rt) {
  // The body is borrowed as const and may be sent again after a failure, which a stream read to
  // its end would not allow.
  if (body.is_stream())
    co_return std::unexpected(IoError{IoErrorKind::Other, "a stream body can be sent only once"});
  co_return co_await make_body(body.value(), nullptr, content_length, std::move(limiter),
                               std::move(crc64), async_file_read, std::move(rt));
}

asio::awaitable<std::expected<std::shared_ptr<qp::HttpBodySource>, IoError>> into_http_body(
    Body body, std::optional<std::uint64_t> content_length, std::shared_ptr<RateLimiter> limiter,
    std::shared_ptr<Crc64Cell> crc64, std::shared_ptr<qp::Runtime> rt) {
  // Stays null for the other kinds, where make_body does not touch it.
  std::unique_ptr<ChunkStream> taken;
  if (auto* s = std::get_if<Body::Stream>(&body.value())) {
    taken = std::move(*s);
    // A Body whose stream pointer is null is sent as an empty body, so CutStream does not get a
    // null inner stream.
    if (!taken) taken = chunks_stream({});
  }
  // `body` lives in this coroutine's frame, so the reference passed to make_body stays valid
  // across the wait.
  co_return co_await make_body(body.value(), std::move(taken), content_length, std::move(limiter),
                               std::move(crc64), true, std::move(rt));
}

}  // namespace orb_pav_sdk
