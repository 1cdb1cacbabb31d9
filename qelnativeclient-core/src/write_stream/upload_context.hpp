// The upload state a write stream shares with its background tasks (UploadContext), the
// bookkeeping of uploaded parts (MultipartUploadMeta), the one-shot decision of how the first
// part travels (MultipartUploadContext) and the bounded queue of filled parts (Dispatcher).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel_platform/channel.hpp"
#include "qel_platform/sync.hpp"
#include "qelnativeclient_core/write_stream.hpp"
#include "write_stream/store.hpp"

namespace qelnativeclient_core {

// A shared value replaced in one step; readers get a view that stays valid.
template <class T>
class SwapCell {
 public:
  explicit SwapCell(std::shared_ptr<const T> v) : v_(std::move(v)) {}
  std::shared_ptr<const T> load() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  void store(std::shared_ptr<const T> v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }
  std::shared_ptr<const T> exchange(std::shared_ptr<const T> v) {
    std::lock_guard lk(mu_);
    return std::exchange(v_, std::move(v));
  }
  // Stores `desired` only when the cell still holds `expected` itself (identity).
  bool compare_exchange(const std::shared_ptr<const T>& expected,
                        std::shared_ptr<const T> desired) {
    std::lock_guard lk(mu_);
    if (v_ != expected) return false;
    v_ = std::move(desired);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> v_;
};

// What a stream writes: target, options, and how the existing object is read.
struct WriteParam {
  std::string bucket;
  std::string key;
  WriteParameters write_parameters;
  std::optional<MetaParameters> meta_parameters;
  std::optional<SSEType> read_sse;
};

// Bounded queue of filled parts between the writer and the dispatch task.
class Dispatcher {
 public:
  explicit Dispatcher(std::size_t capacity);
  // Nothing when the part was queued; the part back when the dispatcher is closed.
  asio::awaitable<std::optional<Part>> push(Part part);
  asio::awaitable<std::optional<Part>> pull();
  std::optional<Part> try_pull();
  void close();
  std::uint64_t count() const { return count_.load(); }
  std::size_t capacity() const { return capacity_; }
  // Parts queued right now.
  std::size_t queued() const { return sender_.size(); }

 private:
  qel_platform::Sender<Part> sender_;
  qel_platform::Receiver<Part> receiver_;
  std::size_t capacity_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<bool> closed_{false};
};

class MultipartUploadMeta {
 public:
  explicit MultipartUploadMeta(std::optional<UploadedParts> parts);
  void add_object_part(std::int64_t part_number, UploadedPart part);
  // (part number, etag) in map order and the total size; takes the map out.
  std::pair<std::vector<CompletedPart>, std::int64_t> get_uploaded_parts();
  // The records by ascending part number and the total size; takes the map out.
  std::pair<std::vector<UploadedPart>, std::int64_t> get_sorted_object_parts();
  // Part numbers 1, 2, ... up to the first gap; none when part 1 is missing.
  std::optional<UploadedParts> get_sequential_object_parts() const;
  const std::optional<UploadedParts>& parts() const { return parts_; }

 private:
  std::optional<UploadedParts> parts_;
  std::size_t capacity_;
};

// Kick-off states.
inline constexpr std::int8_t kKickOffMultipart = 1;
inline constexpr std::int8_t kKickOffClosed = 2;

class MultipartUploadContext {
 public:
  void kick_off(std::int8_t state);
  void mark_finished();
  std::int8_t state() const { return kick_off_state_.load(); }
  bool finished() const { return finished_.load(); }
  qel_platform::Notify kick_off_notify;
  qel_platform::Notify finished_notify;

 private:
  std::atomic<std::int8_t> kick_off_state_{0};
  std::atomic<bool> finished_{false};
};

class UploadContext : public std::enable_shared_from_this<UploadContext> {
 public:
  struct Init {
    bool created = false;
    bool use_append = false;
    std::int64_t size = 0;
    std::string etag;
    std::uint64_t crc64 = 0;
    std::shared_ptr<const WriteParam> write_param;
    bool part_crc = false;
    bool enable_crc = false;
    std::shared_ptr<MClient> metrics;
    std::shared_ptr<QelClient> client;
    std::shared_ptr<std::atomic<std::int32_t>> request_count;
    std::shared_ptr<std::atomic<std::uint64_t>> request_cost;
    std::optional<std::string> upload_id;
    std::optional<UploadedParts> uploaded_parts;
    std::shared_ptr<qel_platform::Notify> abort_notify;
    std::optional<qel_platform::WatchSender<CheckpointValue>> checkpoint_sender;
  };
  explicit UploadContext(Init init);

  // Shared access to the checkpoint sender (none when the stream has no checkpoints).
  struct SenderView {
    qel_platform::RwLockGuard guard;
    qel_platform::WatchSender<CheckpointValue>* sender = nullptr;
  };
  asio::awaitable<SenderView> get_checkpoint_sender();
  static void send_if_changed(const SenderView& view, UploadedInfo info);

  bool is_aborted() const { return !abort_reason->load()->empty(); }
  std::string check_aborted() const { return *abort_reason->load(); }
  // What the stream reports once the upload is aborted (none before): the reason as message, in
  // the service's error that caused it when there is one (status, code, ec, request id kept),
  // else a client error.
  std::optional<QelError> aborted_error() const;
  bool is_use_append() const { return use_append_.load(); }
  void set_use_append() { use_append_.store(true); }
  bool enable_crc() const { return enable_crc_.load(); }
  void disable_crc() { enable_crc_.store(false); }
  std::string upload_id() const { return *upload_id_.load(); }
  void set_upload_id(std::string id) {
    upload_id_.store(std::make_shared<const std::string>(std::move(id)));
  }
  WriteObjectInfo object_info() const { return *object_info_.load(); }
  void set_object_info(bool created, std::int64_t size, std::uint64_t crc64, std::string etag);
  std::string etag() const { return object_info_.load()->etag; }
  std::int64_t size() const { return object_info_.load()->size; }

  // A request in flight that the abort stops: its cancellation is emitted on `ex`, the strand
  // the request runs on.
  struct AbortLink {
    explicit AbortLink(asio::any_io_executor e) : ex(std::move(e)) {}
    asio::any_io_executor ex;
    asio::cancellation_signal signal;  // touched on `ex` only
    std::atomic<bool> fired{false};    // the abort reached the request
  };
  // Puts `link` within the abort's reach until `unlink`; false, and nothing linked, when the
  // upload is aborted already.
  bool link(std::shared_ptr<AbortLink> l);
  void unlink(const AbortLink* l) noexcept;
  // Records `reason` with the error that caused it unless a reason is recorded already; only the
  // call that recorded it (true) wakes every waiter and cancels every linked request.
  bool raise_abort(std::shared_ptr<const std::string> reason,
                   std::optional<QelError> cause = std::nullopt);

  // Records the first reason (empty: "user cancel") with the error that caused it, wakes every
  // waiter, reports the error to a checkpoint watcher and aborts an open multipart upload on the
  // service.
  asio::awaitable<void> cancel(std::string reason, std::optional<QelError> cause = std::nullopt);
  asio::awaitable<void> abort(std::string reason) { return cancel(std::move(reason)); }
  // Ends the checkpoint channel.
  asio::awaitable<void> close();
  // Aborts the open multipart upload, if any, on the service (whoever takes the id sends it).
  asio::awaitable<void> abort_open_upload();

  asio::awaitable<QelResult<void>> complete_multipart_upload();
  asio::awaitable<QelResult<void>> put_empty_object();
  asio::awaitable<void> emit_crc_mismatch_metric();

  // One staged part sent as a part of the current multipart upload.
  asio::awaitable<void> upload_part(StoreItem item);
  // One staged part that is the whole object, sent in one put.
  asio::awaitable<void> put_whole(StoreItem item);
  // One staged part appended at the object's end (append mode), chaining its CRC-64.
  asio::awaitable<void> append_item(StoreItem item);
  void count_request(std::chrono::steady_clock::time_point start);

  const std::string& bucket() const { return write_param->bucket; }
  const std::string& key() const { return write_param->key; }

  const bool has_checkpoint_sender;
  const std::shared_ptr<const std::string> empty_reason;
  const std::shared_ptr<SwapCell<std::string>> abort_reason;
  const std::shared_ptr<qel_platform::Notify> abort_notify;
  const std::shared_ptr<const WriteParam> write_param;
  const std::shared_ptr<MClient> metrics;
  const std::shared_ptr<QelClient> client;
  const std::shared_ptr<std::atomic<std::int32_t>> request_count;
  const std::shared_ptr<std::atomic<std::uint64_t>> request_cost;
  const bool part_crc;
  qel_platform::RwLock meta_lock;
  MultipartUploadMeta meta;  // under meta_lock

 private:
  // Pairs the winning reason with its cause: a reader never sees one without the other.
  mutable std::mutex abort_mu_;
  std::optional<QelError> abort_cause_;  // under abort_mu_
  // The requests in flight (see link); few at a time, so the vector keeps its room.
  std::mutex links_mu_;
  std::vector<std::shared_ptr<AbortLink>> links_;  // under links_mu_
  qel_platform::RwLock checkpoint_lock_;
  std::optional<qel_platform::WatchSender<CheckpointValue>> checkpoint_sender_;  // under its lock
  SwapCell<WriteObjectInfo> object_info_;
  SwapCell<std::string> upload_id_;
  std::atomic<bool> enable_crc_;
  std::atomic<bool> use_append_;
};

// Per-stream and client-wide permits of part uploads.
struct UploadPermits {
  std::shared_ptr<TokenAcquirer> own;
  std::shared_ptr<TokenAcquirer> shared;  // null: none
};

// A permit from either source, raced against the upload's abort; none when the abort won or a
// source is closed.
asio::awaitable<std::optional<OwnedPermit>> acquire_upload_permit(
    UploadPermits permits, std::shared_ptr<UploadContext> ctx);

// The task of one staged item outside append mode. `permit` is absent for the first part of an
// undecided upload, which takes one only after the decision.
asio::awaitable<void> run_async_upload_task(StoreItem item, std::shared_ptr<UploadContext> ctx,
                                            std::shared_ptr<Dispatcher> dispatcher,
                                            std::shared_ptr<Store> store,
                                            std::shared_ptr<MultipartUploadContext> mctx,
                                            UploadPermits permits,
                                            std::optional<OwnedPermit> permit);

}  // namespace qelnativeclient_core
