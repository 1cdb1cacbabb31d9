// Listing prefetch shared by the listing streams.
#include "listing/listing_support.hpp"

namespace qelnativeclient_core {

asio::awaitable<std::pair<std::deque<QelObject>, std::vector<ReadStreamPtr>>> listing_prefetch(
    std::shared_ptr<QelClient> client, std::shared_ptr<TokenAcquirer> permits,
    std::deque<QelObject>& objects, std::optional<std::string> bucket,
    std::optional<std::int64_t> read_part_size, bool fixed_part_size, bool with_sliding_window) {
  std::deque<QelObject> taken;
  std::vector<ReadStreamPtr> streams;
  auto first = co_await permits->acquire();
  if (!first) {
    // The permits are never closed; should it happen, hand the page out without prefetch.
    taken = std::move(objects);
    objects.clear();
    co_return std::pair{std::move(taken), std::move(streams)};
  }
  std::deque<OwnedPermit> held;
  held.push_back(std::move(*first));
  while (held.size() < objects.size()) {
    auto more = permits->try_acquire();
    if (!more) break;
    held.push_back(std::move(*more));
  }
  while (!held.empty() && !objects.empty()) {
    QelObject object = std::move(objects.front());
    objects.pop_front();
    std::optional<std::string> etag;
    std::optional<std::int64_t> size;
    std::optional<std::uint64_t> crc64;
    if (object.size >= 0) {
      etag = object.etag;
      size = object.size;
      crc64 = object.crc64;
    }
    auto stream = co_await client->async_get_object(
        bucket ? *bucket : object.bucket, object.key, std::move(etag), size, crc64, false,
        fixed_part_size, with_sliding_window, read_part_size, std::nullopt);
    OwnedPermit permit = std::move(held.front());
    held.pop_front();
    if (stream) {
      co_await stream->trigger_first_fetch_task(
          FirstFetchPermit(std::in_place, std::shared_ptr<TokenAcquirer>(),
                           std::optional<OwnedPermit>(std::move(permit))));
    }
    streams.push_back(std::move(stream));
    taken.push_back(std::move(object));
  }
  co_return std::pair{std::move(taken), std::move(streams)};
}

}  // namespace qelnativeclient_core
