// Listing streams: a bucket's objects under a prefix listed page by page in the background
// (ListStream), objects named by the lines of local files (IteratorStream), and a walk over a
// listing prefix by prefix (WalkStream).
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <qel_platform/shared_cell.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "qel_platform/runtime.hpp"
#include "qelnativeclient_core/client_factories.hpp"

namespace qelnativeclient_core {

// A listing stream over the client's runtime; nothing is listed before the first next. Options
// the stream cannot work with (a distributed_info modulus of 0 or a negative count, a negative
// list_background_buffer_count) make every next fail with a client error naming the option.
ListStreamPtr new_list_stream(ListStreamArgs args);

// A key-file listing stream; its background task starts at once. Options are checked as for
// new_list_stream.
IteratorStreamPtr new_iterator_stream(IteratorStreamArgs args);

// The option error of a listing (see new_list_stream), or nothing when the options are usable.
std::optional<QelError> check_list_stream_options(const ListStreamOptions& options);

// The error of a listing page of `prefix` in `bucket` that names an entry the listing cannot hold:
// a key that does not start with the prefix, or a common prefix that is not the prefix followed by
// more text (with a delimiter: text that holds the delimiter only at its end, one folder level
// below the prefix). Nothing when every entry belongs there. Folder operations act on what a
// listing names, and a walk lists every common prefix it is given: such an entry would make them
// touch keys outside their folder, or list one prefix again and again.
std::optional<QelError> check_listed_page(std::string_view bucket, std::string_view prefix,
                                          std::string_view delimiter, const ObjectList& page);

// Selection counters of distributed listing: objects seen, objects past the first test, common
// prefixes seen, common prefixes past the first test.
using SelectionCounters = std::array<std::int64_t, 4>;

// The entries of one page this lister keeps. With (a, b, c, d) an entry is kept when its index
// among the entries of its kind seen so far, modulo a, is b, and its index among those that passed
// that test, modulo c, is d; objects and common prefixes count apart. Without the information every
// entry is kept. The prefix list is absent when the page had no common prefixes.
std::pair<std::deque<QelObject>, std::optional<std::vector<std::string>>>
pick_objects_by_distributed_info(std::vector<QelObject> objects,
                                 std::vector<QelCommonPrefix> common_prefixes,
                                 const std::optional<DistributedInfo>& distributed_info,
                                 SelectionCounters& counters);

// The object a key-file line names: "qel://bucket/key" or "bucket/key", white space around it
// ignored. With `head` the object is headed through the client; otherwise its size is -1.
asio::awaitable<QelResult<QelObject>> parse_qel_url(std::string line,
                                                    std::shared_ptr<QelClient> client, bool head);

// One step of a walk: the prefix a page was listed under, its objects without folder markers (keys
// ending in "/"), and its common prefixes.
struct WalkStep {
  std::string prefix;
  std::deque<QelObject> objects;
  std::optional<std::vector<std::string>> common_prefixes;
};

// A walk over a listing that descends into common prefixes, ending once more than `max_depth`
// prefixes have been met.
class WalkStream {
 public:
  WalkStream(ListStreamPtr list_stream, std::shared_ptr<qel_platform::Runtime> runtime,
             std::int64_t max_depth);
  WalkStream(const WalkStream&) = delete;
  WalkStream& operator=(const WalkStream&) = delete;

  // The next step; nothing once the walk has ended. List stream errors are returned unchanged.
  asio::awaitable<QelResult<std::optional<WalkStep>>> async_next();
  QelResult<std::optional<WalkStep>> next();
  asio::awaitable<void> async_close();
  void close();

 private:
  ListStreamPtr list_stream_;
  std::shared_ptr<qel_platform::Runtime> runtime_;
  const std::int64_t max_depth_;
  std::atomic<std::int64_t> depth_{0};
  qel_platform::AtomicSharedPtr<const std::string> current_prefix_;
};

// A walk of the client's bucket below `prefix` (delimiter "/", descending into every common
// prefix, pages of `max_keys`, no prefetch); `max_depth` when given and above 0, else no limit.
std::unique_ptr<WalkStream> new_walk_stream(std::shared_ptr<QelClient> client, std::string bucket,
                                            std::string prefix, std::int64_t max_keys,
                                            std::optional<std::int64_t> max_depth);

}  // namespace qelnativeclient_core
