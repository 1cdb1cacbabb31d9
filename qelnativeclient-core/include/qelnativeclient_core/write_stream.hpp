// The object write stream: sequential writes cut into parts from the client's buffer pool,
// staged in memory or in temporary files and uploaded in the background by one put, by
// append requests or by a multipart upload. This header is what the extension module wraps.
//
// Entry points (every fallible one answers a QelError):
//   write(data) / async_write(data)          bytes at the stream's end; answers the bytes taken
//   async_write_offset(offset, data)         the same at an explicit offset (must be the end)
//   flush(to_remote) / async_flush(to_remote) false: checks the stream; true: makes everything
//                                             written so far a complete remote object and lets
//                                             writing go on
//   close() / async_close()                  finishes the object (single put, multipart
//                                             completion with CRC-64 check, or an empty put);
//                                             a second close does nothing
//   abort() / async_abort()                  cancels the upload ("user abort"), aborts an open
//                                             multipart upload and releases everything
//   async_give_up(reason)                    the same with the caller's reason, also after a
//                                             close that was cancelled part-way
//   is_closed(), offset(), object_info()     lock-free queries
//   checkpoint_receiver()                    upload progress, when asked for at construction
// The blocking forms park the calling thread on the client runtime and must not be called
// from one of its worker threads. Dropping an unclosed stream aborts its upload in the
// background.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "qel_platform/channel.hpp"
#include "qel_platform/runtime.hpp"
#include "qelnativeclient_core/qel_client.hpp"

namespace qelnativeclient_core {

// One part the service acknowledged.
struct UploadedPart {
  std::string etag;
  std::int64_t part_number = 0;
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::uint64_t crc64 = 0;  // 0 for a part copied on the server
  bool operator==(const UploadedPart&) const = default;
};

// By part number; completion lists the parts in this (ascending) order.
using UploadedParts = std::map<std::int64_t, UploadedPart>;

// A checkpoint: the parts uploaded so far, or (etag set) the finished object.
struct UploadedInfo {
  std::optional<std::string> upload_id;
  std::optional<std::string> etag;
  std::int64_t size = 0;
  std::uint64_t crc64 = 0;
  std::optional<UploadedParts> uploaded_parts;
  bool operator==(const UploadedInfo&) const = default;
};

// The value of the checkpoint channel: progress (none before the first), or the abort error.
using CheckpointValue = QelResult<std::optional<UploadedInfo>>;
using CheckpointReceiver = qel_platform::WatchReceiver<CheckpointValue>;

// An unfinished multipart upload to continue.
struct CheckpointInfo {
  std::string upload_id;
  std::optional<UploadedParts> uploaded_parts;
};

// What the remote object is as far as the stream knows.
struct WriteObjectInfo {
  bool created = false;
  std::int64_t size = 0;
  std::uint64_t crc64 = 0;
  std::string etag;
};

// Everything a new stream is built from.
struct WriteStreamInputs {
  WriteParameters write_parameters;
  std::string bucket;
  std::string key;
  std::optional<MetaParameters> meta_parameters;
  std::optional<EtagSize> etag_size;  // the existing object an append continues
  std::optional<std::string> temp_file_folder;
  std::optional<CheckpointInfo> checkpoint_info;
  std::optional<SSEType> read_sse;  // to read the existing object
  std::shared_ptr<QelClient> client;
  std::shared_ptr<qel_platform::Runtime> runtime;
  std::shared_ptr<TokenAcquirer> shared_token_acquirer;  // null: no client-wide permits
  BufferPool buffer_pool;
  std::shared_ptr<QuotaLimiter> temp_file_quota;
  std::shared_ptr<MClient> metrics;
  std::int64_t part_size = 0;
  std::int64_t max_upload_part_tasks = 0;
  bool enable_crc = false;
  bool enable_checkpoint = false;
};

class ObjectWriter;

class WriteStream final : public WriteStreamApi {
  struct Private {};

 public:
  using Ptr = std::unique_ptr<WriteStream>;

  // Builds the stream and starts its background tasks. Makes at most a bucket-type and a head
  // request (to decide how an existing object is continued).
  static asio::awaitable<QelResult<Ptr>> create(WriteStreamInputs inputs);
  // The client factory's form (the default stream builder's).
  static asio::awaitable<QelResult<WriteStreamPtr>> from_args(WriteStreamArgs args);
  // The same made on the calling thread when that needs no request: a new object (no
  // etag_size). None, with `args` untouched, otherwise.
  static std::optional<QelResult<WriteStreamPtr>> from_args_now(WriteStreamArgs& args);

  WriteStream(Private, std::shared_ptr<ObjectWriter> writer, std::string bucket, std::string key,
              std::shared_ptr<qel_platform::Runtime> runtime);
  WriteStream(const WriteStream&) = delete;
  WriteStream& operator=(const WriteStream&) = delete;
  ~WriteStream() override;

  // The bytes must stay valid until the operation completes.
  asio::awaitable<QelResult<std::int64_t>> async_write(std::span<const std::uint8_t> data) override;
  asio::awaitable<QelResult<std::int64_t>> async_write_offset(std::int64_t offset,
                                                              std::span<const std::uint8_t> data);
  asio::awaitable<QelResult<void>> async_flush(bool flush_to_remote) override;
  asio::awaitable<QelResult<void>> async_close() override;
  asio::awaitable<QelResult<void>> async_abort() override;
  // Gives the upload up as a failed stream's is, for a caller that stops waiting (an interrupted
  // blocking call, the process exiting): records `reason` at the call unless a reason is
  // recorded (writes, flushes and closes started later fail with it), then stops the background
  // tasks and aborts the open multipart upload. A stream whose close was cancelled part-way ends
  // as a dropped one does; nothing happens after a finished close.
  asio::awaitable<void> async_give_up(std::string reason) override;

  QelResult<std::int64_t> write(std::span<const std::uint8_t> data) override;
  QelResult<void> flush(bool flush_to_remote) override;
  QelResult<void> close() override;
  QelResult<void> abort() override;

  bool is_closed() const override;
  std::int64_t offset() const;
  WriteObjectInfo object_info() const;
  // Present when the stream was built with enable_checkpoint.
  std::optional<CheckpointReceiver> checkpoint_receiver() const;

  const std::string& bucket() const { return bucket_; }
  const std::string& key() const { return key_; }

 private:
  template <class T>
  QelResult<T> block(asio::awaitable<QelResult<T>> op);

  std::shared_ptr<ObjectWriter> writer_;
  std::string bucket_;
  std::string key_;
  std::shared_ptr<qel_platform::Runtime> runtime_;
};

// The part size a stream uses for a requested one: 8 MiB for 0 or less, at most 5 GiB.
std::int64_t normalize_write_part_size(std::int64_t part_size) noexcept;

}  // namespace qelnativeclient_core
