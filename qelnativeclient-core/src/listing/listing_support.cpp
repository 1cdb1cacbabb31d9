// Listing prefetch shared by the listing streams.
#include "listing/listing_support.hpp"

#include "qelnativeclient_core/common.hpp"

namespace qelnativeclient_core {

asio::awaitable<QelResult<std::pair<std::deque<QelObject>, std::vector<ReadStreamPtr>>>>
listing_prefetch(std::shared_ptr<QelClient> client, std::shared_ptr<TokenAcquirer> permits,
                 std::deque<QelObject>& objects, std::optional<std::string> bucket,
                 std::optional<std::int64_t> read_part_size, bool fixed_part_size,
                 bool with_sliding_window) {
  std::deque<QelObject> taken;
  std::vector<ReadStreamPtr> streams;
  auto first = co_await permits->acquire();
  if (!first) {
    // The permits are never closed; should it happen, hand the page out without prefetch.
    taken = std::move(objects);
    objects.clear();
    co_return std::pair{std::move(taken), std::move(streams)};
  }
  co_return co_await split_objects(std::move(*first), std::move(permits), objects,
                                   std::move(client), std::move(bucket), read_part_size,
                                   fixed_part_size, with_sliding_window);
}

}  // namespace qelnativeclient_core
