// Server-side copies of one object (RenameHandler: one copy request, or a multipart upload of
// parallel part copies) and the permit helper of part tasks bounded by two permit sources.
// Object copy and rename, folder copy, folder delete and folder rename are QelClient methods.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <qel_platform/shared_cell.hpp>
#include <string>
#include <utility>

#include "qel_platform/runtime.hpp"
#include "qel_platform/sync.hpp"
#include "qelnativeclient_core/permits.hpp"
#include "qelnativeclient_core/qel_client.hpp"

namespace qelnativeclient_core {

// Which source answered an either-permit request, and its answer (nothing: the source is closed).
struct EitherPermit {
  bool from_shared = false;
  std::optional<OwnedPermit> permit;
};

// One permit from whichever of `shared` and `own` grants one first (random order when both can);
// the other request is withdrawn without taking a permit.
asio::awaitable<EitherPermit> acquire_either_permit(std::shared_ptr<TokenAcquirer> shared,
                                                    std::shared_ptr<TokenAcquirer> own);

// One server-side copy of src_bucket/src_key to bucket/key, run by a detached background task;
// the outcome (the new object's etag, or the error) is stored once and read with get_result.
class RenameHandler : public std::enable_shared_from_this<RenameHandler> {
 public:
  static constexpr std::int64_t kDefaultPartSize = 8388608;
  static constexpr std::int64_t kMaxPartSize = 5368709120;
  static constexpr std::int64_t kMaxParts = 10000;

  RenameHandler(std::string bucket, std::string key, std::string src_bucket, std::string src_key,
                std::string src_etag, std::int64_t src_size, std::uint64_t src_crc64,
                std::shared_ptr<qel_platform::Runtime> runtime, std::shared_ptr<QelClient> client,
                std::shared_ptr<TokenAcquirer> shared_copy_permits, bool enable_crc,
                bool copy_metadata, bool forbid_overwrite, std::optional<SSEType> sse,
                std::optional<SSEType> src_sse);
  RenameHandler(const RenameHandler&) = delete;
  RenameHandler& operator=(const RenameHandler&) = delete;

  // Starts the background copy task (once per handler) and returns at once.
  void copy(std::int64_t part_size, std::int64_t max_copy_tasks);
  // Waits for the outcome; every call gives the same one.
  asio::awaitable<QelResult<std::string>> get_result();
  // Marks the copy aborted and, the first time only, aborts its open multipart upload. Never fails.
  asio::awaitable<void> abort();
  bool is_aborted() const noexcept { return aborted_->load(); }
  // The copy itself; only the background task runs it.
  asio::awaitable<QelResult<std::string>> do_copy(std::int64_t part_size,
                                                  std::int64_t max_copy_tasks);

  const std::string bucket;
  const std::string key;
  const std::string src_bucket;
  const std::string src_key;
  const std::string src_etag;
  const std::optional<SSEType> sse;
  const std::optional<SSEType> src_sse;
  const std::int64_t src_size;
  const std::uint64_t src_crc64;
  const bool enable_crc;
  const bool copy_metadata;
  const bool forbid_overwrite;

  std::string upload_id() const { return *upload_id_.load(); }
  std::int32_t request_count() const noexcept { return request_count_.load(); }

 private:
  struct PartRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t part_number = 0;
  };
  // Nothing: skipped because the copy was aborted.
  using PartOutcome = std::optional<QelResult<UploadPartCopyResult>>;

  asio::awaitable<void> run(std::int64_t part_size, std::int64_t max_copy_tasks);
  asio::awaitable<QelResult<std::string>> complete(std::string upload_id,
                                                   std::vector<CompletedPart> parts);
  asio::awaitable<PartOutcome> upload_part_copy(OwnedPermit permit, PartRange range);
  void count_request(std::int64_t start_ms);
  void set_upload_id(std::string id) {
    upload_id_.store(std::make_shared<const std::string>(std::move(id)));
  }

  std::shared_ptr<qel_platform::Runtime> runtime_;
  std::shared_ptr<QelClient> client_;
  std::shared_ptr<TokenAcquirer> shared_copy_permits_;
  std::shared_ptr<std::atomic<bool>> aborted_ = std::make_shared<std::atomic<bool>>(false);
  qel_platform::AtomicSharedPtr<const std::string> upload_id_{
      std::make_shared<const std::string>()};
  std::mutex result_lock_;
  std::optional<QelResult<std::string>> result_;
  // The failure of the part copy that failed first: the cause of the copy's failure. Parts that
  // fail after it may fail only because the copy aborted its upload (a 404 of the upload).
  std::optional<QelError> first_part_failure_;
  qel_platform::Notify result_notify_;
  std::atomic<std::uint64_t> request_cost_{0};
  std::atomic<std::int32_t> request_count_{0};
};

}  // namespace qelnativeclient_core
