/*
 * Supplies bodies as streams of chunks, from memory or from a file, and does the accounting for a
 * stream being pulled. A `ChunkResult` holds a chunk, an empty optional for the end, or an
 * `IoError`. `MultiState` splits one pull into steps: `before_pull` may end the stream early,
 * `take_chunk` trims and counts what the source gave, `pace` waits for the rate limiter, and
 * `after_end` handles the end of the source. `FileReader` runs its system calls through
 * `run_blocking`, so that on a runtime they do not stall the coroutine's thread.
 */
#include "morv_qel_sdk/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <qel_platform/runtime.hpp>

namespace morv_qel_sdk::reader {

// The size is read before the move, since the moved-from buffer can no longer be relied on for it.
VecReader new_vec_reader(Bytes buffer) {
  const auto n = buffer.size();
  return VecReader(StreamVec(std::move(buffer)), n);
}

BytesListReader new_bytes_list_reader(Bytes buffer) {
  const auto n = buffer.size();
  std::deque<Bytes> q;
  q.push_back(std::move(buffer));
  return BytesListReader(StreamBytesList(std::move(q)), n);
}

// The sum of the chunk sizes becomes the reader's length, so empty chunks are harmless to it.
BytesListReader new_with_bytes_list(const std::vector<Bytes>& chunks) {
  std::uint64_t total = 0;
  for (const auto& c : chunks) total += c.size();
  return BytesListReader(StreamBytesList(std::deque<Bytes>(chunks.begin(), chunks.end())), total);
}

asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) { co_await qel_platform::sleep(d); }

// ------------------------------------------------------------------ MultiState --

MultiState::MultiState(CrcCell cell, std::int64_t expected_length, bool limit_to_length,
                       Sleeper sleeper)
    : cell_(std::move(cell)), limit_(limit_to_length), sleeper_(std::move(sleeper)) {
  // A negative length means unknown: `expected_` stays unset and none of the length checks apply.
  if (expected_length >= 0) expected_ = static_cast<std::uint64_t>(expected_length);
  // Without a cell there is nowhere to publish a checksum, so none is computed.
  if (cell_) digest_ = 0;
}

// `nullopt` tells the caller to pull from the source; a value is the final answer and the source
// is left alone.
std::optional<ChunkResult> MultiState::before_pull() {
  if (limit_ && finished_) return ChunkResult(std::optional<Bytes>{});
  // Also covers an expected length of 0, where 0 >= 0 ends the stream before any chunk is seen and
  // the checksum still has to be published.
  if (limit_ && expected_ && consumed_ >= *expected_) {
    set_crc64();
    finished_ = true;
    return ChunkResult(std::optional<Bytes>{});
  }
  return std::nullopt;
}

// With the limit on, a source that ends early is an error: 10 expected and 7 consumed reports both
// numbers and publishes no checksum. With it off, any end is accepted.
ChunkResult MultiState::after_end() {
  if (limit_ && expected_ && consumed_ < *expected_)
    return std::unexpected(
        IoError{IoError::Kind::UnexpectedEof,
                fmt::format("premature end, expected {}, actual {}", *expected_, consumed_)});
  set_crc64();
  finished_ = true;
  return std::optional<Bytes>{};
}

// Cuts the chunk to the room left and returns whether it completes the expected length. With 10
// expected and 8 consumed, a chunk of 5 is cut to 2 and the result is true.
bool MultiState::take_chunk(Bytes& chunk) {
  if (limit_ && expected_ && consumed_ + chunk.size() > *expected_) {
    // The comparison prevents the unsigned subtraction from wrapping once `consumed_` has passed
    // the expected length.
    const std::uint64_t room = consumed_ >= *expected_ ? 0 : *expected_ - consumed_;
    chunk = chunk.slice(0, static_cast<std::size_t>(room));
  }
  consumed_ += chunk.size();
  bool last = false;
  if (!chunk.empty()) {
    // Runs after the cut, so the checksum covers exactly the bytes handed on.
    if (digest_) digest_ = qel_platform::crc64_update(*digest_, chunk.data(), chunk.size());
    if (expected_ && consumed_ == *expected_) {
      last = true;
      // Publishing with the last chunk means a consumer that stops after the expected bytes,
      // without pulling the end, still finds the checksum.
      set_crc64();
    }
  }
  return last;
}

// `last` is the result of `take_chunk` for this chunk. `finished_` is set only once the limiter
// has let it through.
asio::awaitable<ChunkResult> MultiState::pace(Bytes chunk, bool last) {
  if (limiter_) {
    for (;;) {
      auto a = limiter_->acquire(static_cast<std::int64_t>(chunk.size()));
      if (a.granted) {
        waits_ = 0;
        break;
      }
      // Counts refusals in a row, as a grant resets it. `MAX_ACQUIRE_TIMES` waits are allowed; the
      // refusal after them fails the stream.
      if (++waits_ > MAX_ACQUIRE_TIMES)
        co_return std::unexpected(IoError{IoError::Kind::Other, "exceeded max acquire times"});
      if (sleeper_)
        co_await sleeper_(a.wait);
      else
        co_await timer_sleep(a.wait);
    }
  }
  if (last) finished_ = true;
  co_return std::optional<Bytes>(std::move(chunk));
}

// Zero in the cell means not yet set. The exchange succeeds only from zero, so later calls, such
// as `after_end` following `take_chunk`, cannot overwrite a published value.
void MultiState::set_crc64() {
  if (!digest_ || !cell_) return;
  std::uint64_t value = *digest_;
  // Joins the checksum of preceding data with this stream's, which needs the number of bytes the
  // second one covers.
  if (init_crc64_) value = common::combine_crc64(*init_crc64_, *digest_, consumed_);
  std::uint64_t expected = 0;
  cell_->compare_exchange_strong(expected, value);
}

// ------------------------------------------------------------------ FileReader --

struct FileReader::File {
  // The descriptor closes with the last shared owner. A read job holds its own reference, so
  // dropping the reader cannot close the file under a running read.
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Runs `fn` on the blocking pool of the runtime this coroutine runs on (in place on none).
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<std::expected<R, std::string>> run_blocking(F fn) {
  auto rt = qel_platform::Runtime::current();
  if (!rt) co_return std::expected<R, std::string>(std::in_place, fn());
  auto handle = rt->spawn_blocking(std::move(fn));
  auto joined = co_await handle.join();
  // Only a failed task ends up here as text. Failures of `fn` itself stay inside `R`, so callers
  // have two levels to check.
  if (!joined) co_return std::unexpected(joined.error().message());
  co_return std::move(*joined);
}

// `limit` is the byte count from the offset to the end, and is unset when the size is unknown.
struct Opened {
  std::shared_ptr<FileReader::File> file;
  std::optional<std::uint64_t> limit;
};

Result<Opened> open_blocking(const std::string& path, std::optional<std::int64_t> offset) {
  auto file = std::make_shared<FileReader::File>();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0)
    return std::unexpected(QelError::client_error_with_cause(
        "open file error", GenericError::io_error(errno_text(errno))));
  std::optional<std::uint64_t> size;
  struct stat st{};
  // Only regular files have a meaningful size. For a pipe or device it stays unset and the size
  // checks are skipped.
  if (::fstat(file->fd, &st) == 0 && S_ISREG(st.st_mode))
    size = static_cast<std::uint64_t>(st.st_size);
  const std::int64_t off = offset.value_or(0);
  if (off < 0) return std::unexpected(QelError::client_error("invalid offset for file stream"));
  // An offset equal to the size is accepted and gives a limit of 0, an empty stream.
  if (size && *size < static_cast<std::uint64_t>(off))
    return std::unexpected(QelError::client_error("offset exceeds file size"));
  // Offset 0 needs no seek, which lets sources that cannot seek be opened.
  if (off > 0 && ::lseek(file->fd, off, SEEK_SET) < 0)
    return std::unexpected(QelError::client_error_with_cause(
        "seek file error", GenericError::io_error(errno_text(errno))));
  Opened o;
  o.file = std::move(file);
  // A file of 100 bytes opened at offset 30 has a limit of 70.
  if (size) o.limit = *size - static_cast<std::uint64_t>(off);
  return o;
}

// Empty `bytes` without an `error` means the end of the file.
struct ReadOutcome {
  Bytes bytes;
  std::optional<std::string> error;
};

// Fills a buffer of `want` bytes unless the file ends first (repeats after interruptions).
ReadOutcome read_blocking(const std::shared_ptr<FileReader::File>& file, std::size_t want) {
  std::vector<std::uint8_t> buf(want);
  std::size_t got = 0;
  while (got < want) {
    // A read may return less than asked, so the loop continues behind the bytes already there.
    ssize_t n = ::read(file->fd, buf.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {Bytes(), errno_text(errno)};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  return {Bytes(std::move(buf)), std::nullopt};
}

}  // namespace

// `blocking` selects the error wording here and, in `next`, whether reads stop at the size seen on
// opening.
asio::awaitable<Result<FileReader>> FileReader::open(std::string path,
                                                     std::optional<std::int64_t> offset,
                                                     bool blocking) {
  auto job = [path = std::move(path), offset] { return open_blocking(path, offset); };
  auto opened = co_await run_blocking(std::move(job));
  if (!opened) {
    if (blocking)
      co_return std::unexpected(QelError::client_error_with_cause(
          "open file task join error",
          GenericError(GenericError::Kind::DefaultError, opened.error())));
    co_return std::unexpected(QelError::client_error_with_cause(
        "open file error", GenericError::io_error("background task failed")));
  }
  // The task ran but opening failed; its own error is passed on unchanged.
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  co_return FileReader(std::move((*opened)->file), (*opened)->limit, blocking);
}

asio::awaitable<Result<FileReader>> FileReader::new_with_mode(std::string path, bool blocking) {
  co_return co_await open(std::move(path), std::nullopt, blocking);
}

asio::awaitable<Result<FileReader>> FileReader::new_with_offset_and_mode(std::string path,
                                                                         std::int64_t offset,
                                                                         bool blocking) {
  co_return co_await open(std::move(path), offset, blocking);
}

// The end and every failure release `file_`, so calls after either one return the end.
asio::awaitable<ChunkResult> FileReader::next() {
  if (!file_) co_return std::optional<Bytes>{};
  std::size_t want = CHUNK_SIZE;
  // Only blocking mode stops at the recorded size. The other mode reads until the file ends, so it
  // also returns bytes appended meanwhile.
  if (blocking_ && limit_) {
    if (read_ >= *limit_) {
      file_.reset();
      co_return std::optional<Bytes>{};
    }
    want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_SIZE, *limit_ - read_));
  }
  auto job = [file = file_, want] { return read_blocking(file, want); };
  auto r = co_await run_blocking(std::move(job));
  if (!r) {
    file_.reset();
    co_return std::unexpected(IoError{IoError::Kind::Other, r.error()});
  }
  if (r->error) {
    file_.reset();
    co_return std::unexpected(IoError{IoError::Kind::Other, *r->error});
  }
  // `want` is above zero here, so no bytes means the file has ended. Ending short of the limit, as
  // when the file shrank after opening, is an error in both modes.
  if (r->bytes.empty()) {
    file_.reset();
    if (limit_ && read_ < *limit_)
      co_return std::unexpected(
          IoError{IoError::Kind::UnexpectedEof,
                  fmt::format("premature end, expected {}, actual {}", *limit_, read_)});
    co_return std::optional<Bytes>{};
  }
  read_ += r->bytes.size();
  co_return std::optional<Bytes>(std::move(r->bytes));
}

}  // namespace morv_qel_sdk::reader
