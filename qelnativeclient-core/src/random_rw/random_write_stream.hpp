// The remote side of the random read-write stream: part write streams with their statuses and
// front flush, the stream with its part table, flush, abort and close-and-invalidate, and the
// registry of a client's streams that the client's close brings to an end.
#pragma once

#include <map>
#include <shared_mutex>
#include <tuple>

#include "random_rw/random_rw.hpp"

namespace qelnativeclient_core::random_rw {

// ---------------------------------------------------------------- part write stream

struct PartUploadRecord {
  std::string key;
  std::string upload_id;  // empty in single-object mode
  std::string etag;
  std::int64_t size = 0;
  std::chrono::system_clock::time_point uploaded_at;
};

using ModifiedAt = std::optional<std::chrono::system_clock::time_point>;

struct PartWriteStreamStatus {
  struct Invalid {
    std::string reason;
    PartDataPtr part_data;
  };
  struct Opened {
    PartDataPtr part_data;
  };
  struct Dirty {
    ModifiedAt modified_at;
    PartDataPtr part_data;
  };
  struct Staged {
    ModifiedAt modified_at;
    PartDataPtr part_data;
  };
  struct Uploaded {
    PartUploadRecord record;
    ModifiedAt modified_at;
    PartDataPtr part_data;
  };
  std::variant<Invalid, Opened, Dirty, Staged, Uploaded> value;

  const PartDataPtr& part_data() const {
    return std::visit([](const auto& s) -> const PartDataPtr& { return s.part_data; }, value);
  }
  static PartWriteStreamStatus opened() { return {Opened{std::make_shared<PartData>()}}; }
};

// Marks the write context aborted when dropped armed: the guarded step was abandoned midway.
class CancelSafetyGuard {
 public:
  CancelSafetyGuard(std::shared_ptr<WriteContext> write_context, const char* action)
      : write_context_(std::move(write_context)), action_(action) {}
  CancelSafetyGuard(const CancelSafetyGuard&) = delete;
  CancelSafetyGuard& operator=(const CancelSafetyGuard&) = delete;
  ~CancelSafetyGuard();
  void disarm() noexcept { disarmed_ = true; }

 private:
  std::shared_ptr<WriteContext> write_context_;
  const char* action_;
  bool disarmed_ = false;
};

// One part of a stream and its status.
class PartWriteStream : public std::enable_shared_from_this<PartWriteStream> {
 public:
  using StatusSlot = std::optional<PartWriteStreamStatus>;

  PartWriteStream(std::shared_ptr<WriteContext> write_context, std::int64_t part_number);

  // Makes the remote side match the part's status (length: the part's bytes in the object).
  asio::awaitable<InternalResult<void>> front_flush(std::int64_t length);
  // The flush on a slot already locked for writing.
  asio::awaitable<InternalResult<void>> do_front_flush(StatusSlot& status, std::int64_t length);
  // (upload id, etag, part number, size) of an uploaded part.
  asio::awaitable<QelResult<std::tuple<std::string, std::string, std::int64_t, std::int64_t>>>
  get_uploaded_part();
  // Gives the staged storage back; an uploaded part becomes Opened with fresh part data.
  asio::awaitable<QelResult<void>> front_recycle();

  static void set_uploaded_status(StatusSlot& status, PartDataPtr part_data, ModifiedAt modified_at,
                                  std::string key, const std::string& upload_id, std::string etag,
                                  std::int64_t size);
  static void set_invalid_status(StatusSlot& status, PartDataPtr part_data,
                                 const InternalQelError& error);
  static InternalQelError handle_error_after_status_take(StatusSlot& status,
                                                         PartWriteStreamStatus taken_status,
                                                         InternalQelError error);

  const std::shared_ptr<WriteContext> write_context;
  const std::int64_t part_number;
  const std::int64_t start_offset;
  const std::int64_t end_offset;  // inclusive
  qel_platform::RwLock status_lock;
  StatusSlot status;  // under status_lock; empty only after an abandoned flush
};
using PartWriteStreamPtr = std::shared_ptr<PartWriteStream>;

// ---------------------------------------------------------------- stream

class RandomReadWriteStream {
 public:
  virtual ~RandomReadWriteStream() = default;
  // Abandons the unflushed data and any multipart upload.
  virtual asio::awaitable<QelResult<void>> async_abort() = 0;
};

class RandomReadWriteStreamInner {
 public:
  virtual ~RandomReadWriteStreamInner() = default;
  // Marks the stream aborted without waiting; true when it is attached or detached.
  virtual bool fast_abort(std::string reason) = 0;
  // Flushes a valid stream, then invalidates it and recycles its parts.
  virtual asio::awaitable<QelResult<void>> async_close_and_invalid() = 0;
};

class RandomWriteStream final : public RandomReadWriteStream,
                                public RandomReadWriteStreamInner,
                                public std::enable_shared_from_this<RandomWriteStream> {
  struct Private {};

 public:
  RandomWriteStream(Private, std::shared_ptr<WriteContext> write_context);
  ~RandomWriteStream() override;
  static std::shared_ptr<RandomWriteStream> create(std::shared_ptr<WriteContext> write_context);

  // Part numbers 1..needed (creating missing ones), and the parts beyond the size taken out of the
  // map. With `create`, parts 1..up_to are made to exist first.
  std::pair<std::vector<PartWriteStreamPtr>, std::vector<PartWriteStreamPtr>>
  ensure_valid_part_write_streams(bool create, std::int64_t up_to);
  asio::awaitable<void> recycle_invalid_part_write_streams(std::vector<PartWriteStreamPtr> parts);
  // The caller holds the stream lock for writing.
  asio::awaitable<InternalResult<std::pair<std::string, std::int64_t>>> do_async_flush(
      const qel_platform::RwLockGuard& stream_lock_held);
  asio::awaitable<InternalResult<std::pair<std::string, std::int64_t>>>
  do_async_multipart_flush_common(std::vector<PartWriteStreamPtr> valid, bool forbid_overwrite,
                                  std::string if_match);
  asio::awaitable<QelResult<void>> do_async_abort(std::string reason, bool background);

  asio::awaitable<QelResult<void>> async_abort() override;
  bool fast_abort(std::string reason) override;
  asio::awaitable<QelResult<void>> async_close_and_invalid() override;

  // Copies of the part references, in part order.
  std::vector<PartWriteStreamPtr> part_write_streams_snapshot();
  std::int64_t part_count();

  const std::shared_ptr<WriteContext> write_context;
  const std::shared_ptr<std::atomic<std::int64_t>> shared_cell;

 private:
  std::shared_mutex parts_lock_;
  std::map<std::int64_t, PartWriteStreamPtr> parts_;  // under parts_lock_
  std::int64_t part_count_ = 0;                       // under parts_lock_
};

// Runs every task concurrently on `runtime` and waits for all of them; tasks still running when
// the waiter is cancelled are cancelled too.
asio::awaitable<void> join_all(const std::shared_ptr<qel_platform::Runtime>& runtime,
                               std::vector<asio::awaitable<void>> tasks);

// ---------------------------------------------------------------- registry

// The streams a client tracks: those of abort_on_close_streams are aborted at close, those of
// flush_on_close_streams flushed and invalidated.
template <class S>
class RandomWriteStreamContext final : public qelnativeclient_core::RandomWriteStreamContext {
  struct Private {};

 public:
  struct AbortEntry {
    std::string first;
    std::string second;
    std::shared_ptr<S> stream;
  };

  RandomWriteStreamContext(Private, std::string folder, std::shared_ptr<qel_platform::Runtime> rt)
      : temp_file_folder(std::move(folder)), runtime_(std::move(rt)) {}
  static std::shared_ptr<RandomWriteStreamContext> create(
      std::string temp_file_folder, std::shared_ptr<qel_platform::Runtime> runtime) {
    return std::make_shared<RandomWriteStreamContext>(Private{}, std::move(temp_file_folder),
                                                      std::move(runtime));
  }

  void insert_abort_on_close(std::string key, std::string first, std::string second,
                             std::shared_ptr<S> stream) {
    std::unique_lock lk(*abort_on_close_streams.first);
    abort_on_close_streams.second[std::move(key)] =
        AbortEntry{std::move(first), std::move(second), std::move(stream)};
  }
  void insert_flush_on_close(std::string key, std::shared_ptr<S> stream) {
    std::unique_lock lk(*flush_on_close_streams.first);
    flush_on_close_streams.second[std::move(key)] = std::move(stream);
  }
  std::size_t tracked() {
    std::shared_lock a(*abort_on_close_streams.first);
    std::shared_lock f(*flush_on_close_streams.first);
    return abort_on_close_streams.second.size() + flush_on_close_streams.second.size();
  }

  // The client's close runs async_close(false).
  asio::awaitable<void> async_close() override { co_await async_close(false); }
  asio::awaitable<void> async_close(bool remove_temp_folder);

  const std::string temp_file_folder;
  std::pair<std::shared_ptr<std::shared_mutex>, std::map<std::string, AbortEntry>>
      abort_on_close_streams{std::make_shared<std::shared_mutex>(), {}};
  std::pair<std::shared_ptr<std::shared_mutex>, std::map<std::string, std::shared_ptr<S>>>
      flush_on_close_streams{std::make_shared<std::shared_mutex>(), {}};
  qel_platform::CancellationToken cancellation_token;
  std::mutex background_lock;
  std::optional<qel_platform::JoinHandle<void>> first_background_task;   // under background_lock
  std::optional<qel_platform::JoinHandle<void>> second_background_task;  // under background_lock
  std::atomic<bool> closed{false};

 private:
  std::shared_ptr<qel_platform::Runtime> runtime_;
};

// Installs `context` as the client's registry (under the client's lock).
asio::awaitable<void> install_random_write_stream_context(
    std::shared_ptr<QelClient> client,
    std::shared_ptr<qelnativeclient_core::RandomWriteStreamContext> context);

// The per-stream steps of the registry's close; failures are logged, never returned.
asio::awaitable<void> abort_step_of_stream(std::shared_ptr<RandomWriteStream> stream);
asio::awaitable<void> close_step_of_stream(std::shared_ptr<RandomWriteStream> stream);
// Removes `folder` recursively on the runtime's blocking pool; logs a failure.
asio::awaitable<void> remove_temp_folder_logged(std::shared_ptr<qel_platform::Runtime> runtime,
                                                std::string folder);

template <class S>
asio::awaitable<void> RandomWriteStreamContext<S>::async_close(bool remove_temp_folder) {
  bool expected = false;
  if (!closed.compare_exchange_strong(expected, true)) co_return;
  cancellation_token.cancel();

  std::vector<std::shared_ptr<S>> aborting;
  {
    std::unique_lock lk(*abort_on_close_streams.first);
    for (auto& [k, entry] : abort_on_close_streams.second)
      aborting.push_back(std::move(entry.stream));
    abort_on_close_streams.second.clear();
  }
  std::vector<asio::awaitable<void>> steps;
  for (auto& s : aborting) steps.push_back(abort_step_of_stream(std::move(s)));
  aborting.clear();
  co_await join_all(runtime_, std::move(steps));

  std::vector<std::shared_ptr<S>> flushing;
  {
    std::unique_lock lk(*flush_on_close_streams.first);
    for (auto& [k, s] : flush_on_close_streams.second) flushing.push_back(std::move(s));
    flush_on_close_streams.second.clear();
  }
  steps.clear();
  for (auto& s : flushing) steps.push_back(close_step_of_stream(std::move(s)));
  flushing.clear();
  co_await join_all(runtime_, std::move(steps));

  for (auto* slot : {&first_background_task, &second_background_task}) {
    std::optional<qel_platform::JoinHandle<void>> task;
    {
      std::lock_guard lk(background_lock);
      task = std::exchange(*slot, std::nullopt);
    }
    if (task && task->valid()) (void)co_await task->join();
  }
  if (remove_temp_folder) co_await remove_temp_folder_logged(runtime_, temp_file_folder);
}

}  // namespace qelnativeclient_core::random_rw
