// Token-bucket rate limiter shared by transfer bodies, and the progress
// events a body reports while it is transferred.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <qel_platform/channel.hpp>
#include <string>
#include <utility>

namespace orb_qel_sdk::common {

// Counts bytes: `capacity` tokens at most, `rate` tokens added per second.
class RateLimiter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // capacity = max(capacity, rate); the bucket starts empty.
  RateLimiter(std::int64_t capacity, std::int64_t rate, Clock clock = {});

  static std::shared_ptr<RateLimiter> create(std::int64_t capacity, std::int64_t rate,
                                             Clock clock = {}) {
    return std::make_shared<RateLimiter>(capacity, rate, std::move(clock));
  }

  // Takes `n` tokens when they are there; otherwise keeps what is there and
  // answers how long to wait before asking again for the same `n`.
  // Never locks or changes anything for n <= 0 or capacity <= 0.
  std::optional<std::chrono::milliseconds> acquire(std::int64_t n);

  std::int64_t capacity() const { return capacity_; }
  std::int64_t rate() const { return rate_; }
  std::int64_t tokens() const {
    std::lock_guard lock(mu_);
    return tokens_;
  }

 private:
  Clock clock_;
  mutable std::mutex mu_;
  std::int64_t tokens_ = 0;
  std::chrono::system_clock::time_point last_refill_;
  std::int64_t capacity_;
  std::int64_t rate_;
};

enum class DataTransferType : std::uint8_t {
  Started = 0,
  Progress = 1,
  Succeeded = 2,
  Failed = 3,
};

// One progress event of a body transfer.
struct DataTransferStatus {
  std::string operation;
  std::string bucket;
  std::string key;
  std::int64_t consumed_bytes = -1;
  std::int64_t total_bytes = -1;
  std::int64_t chunk_bytes = -1;
  std::int64_t retry_count = 0;
  DataTransferType transfer_type = DataTransferType::Started;

  DataTransferStatus() = default;
  DataTransferStatus(DataTransferType type, std::int64_t retry)
      : retry_count(retry), transfer_type(type) {}

  friend bool operator==(const DataTransferStatus&, const DataTransferStatus&) = default;
};

// Sending side of a blocking progress channel. A request context may carry
// one; the body readers never send to it.
class DataTransferSender {
 public:
  virtual ~DataTransferSender() = default;
  // Blocks until the event is queued; false when the receiver is gone.
  virtual bool send(DataTransferStatus status) = 0;
};

// Sending side of an asynchronous multi-producer progress channel. Several
// bodies may share one sender; every send goes through a clone of the
// channel's sender, released when the send ends.
class AsyncDataTransferSender {
 public:
  explicit AsyncDataTransferSender(qel_platform::Sender<DataTransferStatus> sender)
      : sender_(std::move(sender)) {}

  // A bounded channel of progress events: the shared sender for request
  // contexts and readers, and the receiving end.
  static std::pair<std::shared_ptr<AsyncDataTransferSender>,
                   qel_platform::Receiver<DataTransferStatus>>
  channel(std::size_t capacity);

  // Waits for room in the channel. When the receiving side is gone the event
  // is dropped and false is returned; this is not a failure of the body.
  asio::awaitable<bool> send(DataTransferStatus status) const;

  // Closes the channel for every holder.
  void close() { sender_.close(); }

 private:
  qel_platform::Sender<DataTransferStatus> sender_;
};

}  // namespace orb_qel_sdk::common
