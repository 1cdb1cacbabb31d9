/*
 * Streams local files as request bodies and builds the requests that carry them. Each async_trans
 * overload prepares headers and query, then attach_file opens the file and sets Content-Length
 * when the caller gave none. Opening and reading are blocking system calls, so they go through
 * run_blocking to the runtime's blocking pool. FileReader::next() then hands out one chunk per
 * call, counting the bytes delivered against the number expected at opening.
 */
#include "orb_qel_sdk/asynchronous/file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <qel_platform/bytes.hpp>
#include <qel_platform/runtime.hpp>

namespace orb_qel_sdk::asynchronous::file {

// Sole owner of the descriptor, hence not copyable. It is shared through a shared_ptr, so the
// descriptor closes when the last holder, reader or running read, lets go.
struct FileReader::File {
  int fd = -1;
  explicit File(int f) : fd(f) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

using error::GenericError;
using error::QelError;
using orb_qel_sdk::reader::Chunk;
using orb_qel_sdk::reader::ReadResult;
using FilePtr = std::shared_ptr<FileReader::File>;

std::string errno_text(int err) { return std::strerror(err); }

// Runs `fn` on the blocking pool of the runtime this coroutine runs on (in
// place when it runs on none). Gives fn's result, or the join failure text.
// Not a coroutine itself: the caller keeps `fn` alive until it is moved.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<std::expected<R, std::string>> run_blocking(F& fn) {
  auto rt = qel_platform::Runtime::current();
  if (!rt)
    return [](F& f) -> asio::awaitable<std::expected<R, std::string>> {
      // `R` is often itself an expected, so std::in_place makes clear that f's result is the value
      // even when it holds an error. Callers therefore check two layers: the outer for a failed
      // join, the inner for the operation.
      co_return std::expected<R, std::string>(std::in_place, f());
    }(fn);
  return [](qel_platform::JoinHandle<R>* handle) -> asio::awaitable<std::expected<R, std::string>> {
    // The work was already queued when the handle was created. The handle moves from the heap into
    // this frame before the wait, so the frame owns it from here.
    qel_platform::JoinHandle<R> h = std::move(*handle);
    delete handle;
    auto joined = co_await h.join();
    if (!joined) co_return std::unexpected(joined.error().message());
    co_return std::move(*joined);
  }(new qel_platform::JoinHandle<R>(rt->spawn_blocking(std::move(fn))));
}

// `size` is the length of the whole file, `expected` what is left from the starting offset. For
// 100 bytes opened at offset 30 they are 100 and 70; both are empty when the size could not be
// read.
struct OpenResult {
  FilePtr file;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> expected;
};

Result<OpenResult> open_blocking(const std::string& path) {
  int fd;
  do {
    // A signal can interrupt open() before it finishes, so EINTR is tried again. O_CLOEXEC keeps
    // the descriptor from leaking into programs started by exec.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(QelError::client_error_with_cause(
        "open file error", GenericError::io_error(errno_text(errno))));
  }
  OpenResult out{std::make_shared<FileReader::File>(fd), std::nullopt, std::nullopt};
  struct stat st{};
  // A failing fstat is not an error: the size stays unknown, and the later length checks are
  // skipped.
  if (::fstat(fd, &st) == 0) out.size = static_cast<std::uint64_t>(st.st_size);
  out.expected = out.size;
  return out;
}

Result<OpenResult> open_at_blocking(const std::string& path, std::int64_t offset) {
  auto opened = open_blocking(path);
  if (!opened) return opened;
  // A failed check drops `opened`, which closes the file.
  if (offset < 0) return std::unexpected(QelError::client_error("invalid offset for file stream"));
  // The cast is sound only after the negative check above; -1 would turn into a huge unsigned
  // offset. An offset equal to the size passes and leaves 0 bytes expected.
  const auto off = static_cast<std::uint64_t>(offset);
  if (opened->size && off > *opened->size)
    return std::unexpected(QelError::client_error("offset exceeds file size"));
  if (offset > 0 && ::lseek(opened->file->fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(QelError::client_error_with_cause(
        "seek file error", GenericError::io_error(errno_text(errno))));
  }
  if (opened->size) opened->expected = *opened->size - off;
  return opened;
}

asio::awaitable<Result<FileReader::Opened>> open_reader(std::string path,
                                                        std::optional<std::int64_t> offset,
                                                        bool mode) {
  auto open = [path = std::move(path), offset]() -> Result<OpenResult> {
    // An offset of 0 still takes the checked path; only an absent one opens the file plainly.
    return offset ? open_at_blocking(path, *offset) : open_blocking(path);
  };
  auto joined = co_await run_blocking(open);
  if (!joined) {
    // The mode changes only how a failed join is reported. Errors from the opening itself are
    // passed on unchanged below.
    if (mode) {
      co_return std::unexpected(QelError::client_error_with_cause(
          "open file task join error", GenericError::default_error(joined.error())));
    }
    co_return std::unexpected(QelError::client_error_with_cause(
        "open file error", GenericError::io_error("background task failed")));
  }
  if (!*joined) co_return std::unexpected(std::move(joined->error()));
  OpenResult& o = **joined;
  // The second member is the size of the whole file, not the rest after the offset; attach_file
  // relies on this when it subtracts the offset.
  co_return FileReader::Opened{std::make_shared<FileReader>(std::move(o.file), o.expected, mode),
                               o.size};
}

// One chunk of at most `want` bytes; `fill` reads until the chunk is full or
// the file ends, otherwise a single read is made. An empty string is the end.
std::expected<qel_platform::Bytes, std::string> read_chunk(const FilePtr& file, std::size_t want,
                                                           bool fill) {
  qel_platform::BytesMut buf;
  buf.resize(want);
  std::size_t got = 0;
  // read() may return less than asked. With `want` 10 and reads of 4 and 6 bytes, `fill` yields
  // one chunk of 10; without it the chunk is the first 4.
  while (got < want) {
    const ssize_t n = ::read(file->fd, buf.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (!fill) break;
  }
  // Cuts the buffer to the bytes really read, which leaves it empty when the file ended at once.
  buf.resize(got);
  return std::move(buf).freeze();
}

}  // namespace

asio::awaitable<Result<FileReader::Opened>> FileReader::new_with_mode(std::string path, bool mode) {
  co_return co_await open_reader(std::move(path), std::nullopt, mode);
}

asio::awaitable<Result<FileReader::Opened>> FileReader::new_with_offset_and_mode(
    std::string path, std::int64_t offset, bool mode) {
  co_return co_await open_reader(std::move(path), offset, mode);
}

// Gives the next chunk, an empty optional at the end, or an error. `file_` is reset at the end and
// on any failure, so later calls read no more and only repeat the length check.
asio::awaitable<ReadResult> FileReader::next() {
  auto end_check = [this]() -> ReadResult {
    // Catches a file that shrank after opening: with 100 bytes expected and 60 delivered, the
    // stream ends in an error rather than looking complete.
    if (expected_ && delivered_ < *expected_)
      return std::unexpected(
          fmt::format("premature end, expected {}, actual {}", *expected_, delivered_));
    return std::optional<Chunk>{};
  };
  if (!file_) co_return end_check();
  std::size_t want = FILE_CHUNK_SIZE;
  if (blocking_ && expected_) {
    // The min keeps the unsigned subtraction from wrapping. In blocking mode the reader stops at
    // the expected count, even if the file has grown since.
    const std::uint64_t remaining = *expected_ - std::min(delivered_, *expected_);
    if (remaining == 0) {
      file_.reset();
      co_return std::optional<Chunk>{};
    }
    want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, FILE_CHUNK_SIZE));
  }
  // The closure holds its own reference to the file, so the descriptor stays open for a running
  // read even if the reader is destroyed.
  auto read = [file = file_, want, fill = blocking_] { return read_chunk(file, want, fill); };
  auto joined = co_await run_blocking(read);
  if (!joined) {
    file_.reset();
    co_return std::unexpected(std::move(joined.error()));
  }
  if (!*joined) {
    file_.reset();
    co_return std::unexpected(std::move(joined->error()));
  }
  qel_platform::Bytes& data = **joined;
  if (data.empty()) {
    file_.reset();
    co_return end_check();
  }
  delivered_ += data.size();
  co_return std::optional<Chunk>{std::move(data)};
}

namespace {

void set_length(Request& r, std::int64_t length) {
  r.header.insert_or_assign("Content-Length", std::to_string(length));
}

// Opens the body of `r` from `path` (unless empty) and fills in the length
// when the input gave none.
asio::awaitable<Result<Request>> attach_file(Request r, const std::string& path,
                                             std::optional<std::int64_t> offset, bool given_length,
                                             bool mode) {
  if (path.empty()) co_return r;
  // Only a starting value, since Result needs one; both branches below overwrite it.
  Result<FileReader::Opened> opened = std::unexpected(QelError::client_error(""));
  if (offset) {
    opened = co_await FileReader::new_with_offset_and_mode(path, *offset, mode);
  } else {
    opened = co_await FileReader::new_with_mode(path, mode);
  }
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  r.body = std::move(opened->first);
  // The body runs from the offset to the end of the file, so 100 bytes opened at 30 give a length
  // of 70. With an unknown size no header is added here.
  if (!given_length && opened->second) {
    set_length(r, static_cast<std::int64_t>(*opened->second) - offset.value_or(0));
  }
  co_return r;
}

}  // namespace

asio::awaitable<Result<Request>> async_trans(const object::PutObjectFromFileInput& input,
                                             const config::ConfigHolder& config) {
  const bool mode = config.use_blocking_file_reader;
  // The headers are those of the in-memory put.
  object::PutObjectFromBufferInput twin;
  // Going through the buffer variant keeps one set of header rules for both kinds of put; only the
  // operation name and the body differ. A negative content_length counts as not given.
  twin.basic_input = input.basic_input;
  auto r = twin.trans(config);
  if (!r) co_return r;
  r->operation = std::string(constant::PUT_OBJECT_FROM_FILE);
  co_return co_await attach_file(std::move(*r), input.file_path, std::nullopt,
                                 input.basic_input.content_length >= 0, mode);
}

asio::awaitable<Result<Request>> async_trans(const object::AppendObjectFromFileInput& input,
                                             const config::ConfigHolder& config) {
  const bool mode = config.use_blocking_file_reader;
  // This offset belongs to the append request, not to the file, which is read from its start.
  if (input.basic_input.offset < 0)
    co_return std::unexpected(QelError::client_error("invalid offset for append object"));
  object::AppendObjectFromBufferInput twin;
  twin.basic_input = input.basic_input;
  auto r = twin.trans(config);
  if (!r) co_return r;
  r->operation = std::string(constant::APPEND_OBJECT_FROM_FILE);
  co_return co_await attach_file(std::move(*r), input.file_path, std::nullopt,
                                 input.basic_input.content_length >= 0, mode);
}

asio::awaitable<Result<Request>> async_trans(const object::ModifyObjectFromFileInput& input,
                                             const config::ConfigHolder& config) {
  const bool mode = config.use_blocking_file_reader;
  // There is no buffer twin here: the request is assembled by hand from the parts that
  // inner_trans() yields, which must succeed before anything is opened.
  auto parts = input.inner_trans();
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  Request r = orb_qel_sdk::internal::new_request<orb_qel_sdk::internal::RequestBody>(
      constant::MODIFY_OBJECT_FROM_FILE, input.bucket, input.key);
  r.method = http::HttpMethod::Post;
  r.request_context = std::move(parts->request_context);
  r.header = std::move(parts->header);
  r.query = std::move(parts->query);
  co_return co_await attach_file(std::move(r), input.file_path, std::nullopt,
                                 input.content_length >= 0, mode);
}

asio::awaitable<Result<Request>> async_trans(const multipart::UploadPartFromFileInput& input,
                                             const config::ConfigHolder& config) {
  const bool mode = config.use_blocking_file_reader;
  multipart::UploadPartFromBufferInput twin;
  twin.basic_input = input.basic_input;
  auto r = twin.trans(config);
  if (!r) co_return r;
  r->operation = std::string(constant::UPLOAD_PART_FROM_FILE);
  if (input.offset < 0)
    co_return std::unexpected(QelError::client_error("invalid offset for upload part"));
  // A given part_size replaces any length the twin had set. Without it, attach_file uses the file
  // size minus the offset: 5000 bytes at offset 1000 give 4000.
  if (input.part_size >= 0) set_length(*r, input.part_size);
  co_return co_await attach_file(std::move(*r), input.file_path, input.offset, input.part_size >= 0,
                                 mode);
}

}  // namespace orb_qel_sdk::asynchronous::file
