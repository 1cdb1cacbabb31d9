// WalkStream: a listing that descends into common prefixes, handed out prefix by prefix without
// folder markers, up to a number of prefixes.
#include <limits>

#include "listing/listing_support.hpp"
#include "qelnativeclient_core/listing.hpp"

namespace qelnativeclient_core {

// Turns a recursive listing into steps, one for each page of the list stream until the limit is
// passed. async_next() fetches a page, asks the stream which prefix it belongs to and counts
// whenever that prefix differs from the last one seen. That count, kept in depth_, is held against
// max_depth_; the nesting level plays no part. next() hands the same coroutine to block_listing(),
// and new_walk_stream() builds the list stream underneath.
WalkStream::WalkStream(ListStreamPtr list_stream, std::shared_ptr<qel_platform::Runtime> runtime,
                       std::int64_t max_depth)
    : list_stream_(std::move(list_stream)),
      runtime_(std::move(runtime)),
      max_depth_(max_depth),
      current_prefix_(std::make_shared<const std::string>()) {}

asio::awaitable<QelResult<std::optional<WalkStep>>> WalkStream::async_next() {
  const std::int64_t d0 = depth_.load();
  // Once passed, the limit stays passed, so later calls end here without touching the closed list
  // stream.
  if (d0 > max_depth_) co_return std::optional<WalkStep>{};
  auto page = co_await list_stream_->async_next();
  if (!page) co_return std::unexpected(std::move(page.error()));
  if (!*page) co_return std::optional<WalkStep>{};
  std::string prefix = (co_await list_stream_->async_current_prefix()).value_or("");
  auto current = current_prefix_.load();
  // The test for 0 counts a first prefix that is empty and so equals the initial value. With
  // max_depth_ 1 the first page raises the count to 1 and is handed out, as are further pages of
  // that prefix; the first page of another prefix raises it to 2, is dropped and ends the walk.
  if (d0 == 0 || prefix != *current) {
    current_prefix_.store(std::make_shared<const std::string>(prefix));
    const std::int64_t depth = depth_.fetch_add(1) + 1;
    if (depth > max_depth_) {
      co_await list_stream_->async_close();
      co_return std::optional<WalkStep>{};
    }
  }
  WalkStep step;
  step.prefix = *current_prefix_.load();
  for (auto& o : (*page)->objects) {
    if (!o.key.empty() && o.key.back() == '/') continue;
    step.objects.push_back(std::move(o));
  }
  step.common_prefixes = std::move((*page)->common_prefixes);
  // Read streams of a prefetching listing are dropped here.
  co_return std::optional<WalkStep>(std::move(step));
}

QelResult<std::optional<WalkStep>> WalkStream::next() {
  return block_listing(runtime_, async_next());
}

asio::awaitable<void> WalkStream::async_close() { co_await list_stream_->async_close(); }

void WalkStream::close() { list_stream_->close(); }

std::unique_ptr<WalkStream> new_walk_stream(std::shared_ptr<QelClient> client, std::string bucket,
                                            std::string prefix, std::int64_t max_keys,
                                            std::optional<std::int64_t> max_depth) {
  auto runtime = client->runtime;
  ListStreamOptions options;
  auto list = new_list_stream(ListStreamArgs{runtime,
                                             std::move(client),
                                             std::move(bucket),
                                             std::move(prefix),
                                             {"/", true},
                                             max_keys,
                                             "",
                                             "",
                                             options});
  // An absent, zero or negative max_depth means no limit.
  const std::int64_t depth =
      max_depth && *max_depth > 0 ? *max_depth : std::numeric_limits<std::int64_t>::max();
  return std::make_unique<WalkStream>(std::move(list), std::move(runtime), depth);
}

}  // namespace qelnativeclient_core
