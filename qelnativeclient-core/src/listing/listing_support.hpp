// What the listing streams share: the blocking form of their operations and the listing prefetch
// that turns the front of a page into read streams whose first fetch already runs.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <qel_platform/shared_cell.hpp>
#include <string>
#include <utility>
#include <vector>

#include "qelnativeclient_core/permits.hpp"
#include "qelnativeclient_core/qel_client.hpp"

namespace qelnativeclient_core {

// A value one thread may replace while others read it (a listing stream's state seen by the
// callers of its blocking and async forms); each load gives a copy.
template <class T>
class Cell {
 public:
  explicit Cell(T value) : value_(std::make_shared<const T>(std::move(value))) {}
  T load() const { return *value_.load(); }
  void store(T value) { value_.store(std::make_shared<const T>(std::move(value))); }

 private:
  qel_platform::AtomicSharedPtr<const T> value_;
};

// Runs `op` to completion on `runtime`, blocking the calling thread (not one of its workers).
template <class T>
QelResult<T> block_listing(const std::shared_ptr<qel_platform::Runtime>& runtime,
                           asio::awaitable<QelResult<T>> op) {
  auto r = runtime->block_on(std::move(op));
  if (!r) return std::unexpected(blocking_call_error(r.error()));
  return std::move(*r);
}

// Waits for one prefetch permit, takes further permits that are free right now (never more than
// objects remain), and moves that many objects off the front of `objects`, each with a read
// stream of the client whose first fetch holds one permit. Gives the objects taken, in order, and
// their streams. `bucket` replaces the objects' own bucket when given. When the client builds no
// read stream, its error is the result (the streams made so far are dropped).
asio::awaitable<QelResult<std::pair<std::deque<QelObject>, std::vector<ReadStreamPtr>>>>
listing_prefetch(std::shared_ptr<QelClient> client, std::shared_ptr<TokenAcquirer> permits,
                 std::deque<QelObject>& objects, std::optional<std::string> bucket,
                 std::optional<std::int64_t> read_part_size, bool fixed_part_size,
                 bool with_sliding_window);

}  // namespace qelnativeclient_core
