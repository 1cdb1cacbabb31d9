// ListStream: pages of a bucket's listing, produced ahead of the caller by one background lister
// task into a bounded channel; with a delimiter the lister can descend breadth-first into every
// common prefix it meets.
#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <unordered_set>

#include "listing/listing_support.hpp"
#include "qel_platform/channel.hpp"
#include "qel_platform/sync.hpp"
#include "qel_platform/uuid.hpp"
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/listing.hpp"
#include "qelnativeclient_core/logging.hpp"

namespace qelnativeclient_core {

// ---------------------------------------------------------------- options and selection

std::optional<QelError> check_list_stream_options(const ListStreamOptions& options) {
  if (options.list_background_buffer_count < 0) {
    return new_qel_error("list_background_buffer_count must not be negative");
  }
  if (options.distributed_info) {
    const auto& d = *options.distributed_info;
    // A negative modulus acts as its absolute value and a negative remainder matches nothing
    // (truncating remainders of indices that are never negative); 0 cannot divide.
    if (d[0] == 0 || d[2] == 0) return new_qel_error("distributed_info modulus must not be 0");
  }
  return std::nullopt;
}

std::optional<QelError> check_listed_page(std::string_view bucket, std::string_view prefix,
                                          std::string_view delimiter, const ObjectList& page) {
  for (const auto& o : page.objects) {
    if (o.key.starts_with(prefix)) continue;
    return new_qel_error_with_string(
        fmt::format("listing of prefix \"{}\" in bucket {} names the key \"{}\", which is not "
                    "under the prefix",
                    prefix, bucket, o.key));
  }
  for (const auto& p : page.common_prefixes) {
    const std::string_view cp = p.prefix;
    bool below = cp.size() > prefix.size() && cp.starts_with(prefix);
    if (below && !delimiter.empty()) {
      // The service groups the keys at the first delimiter after the prefix.
      const std::string_view rest = cp.substr(prefix.size());
      below =
          rest.size() >= delimiter.size() && rest.find(delimiter) == rest.size() - delimiter.size();
    }
    if (below) continue;
    return new_qel_error_with_string(
        fmt::format("listing of prefix \"{}\" in bucket {} names the common prefix \"{}\", "
                    "which is not a folder directly below the prefix",
                    prefix, bucket, cp));
  }
  return std::nullopt;
}

std::pair<std::deque<QelObject>, std::optional<std::vector<std::string>>>
pick_objects_by_distributed_info(std::vector<QelObject> objects,
                                 std::vector<QelCommonPrefix> common_prefixes,
                                 const std::optional<DistributedInfo>& distributed_info,
                                 SelectionCounters& counters) {
  std::deque<QelObject> picked;
  std::optional<std::vector<std::string>> prefixes;
  if (!common_prefixes.empty()) prefixes.emplace();
  if (!distributed_info) {
    const auto n_objects = static_cast<std::int64_t>(objects.size());
    const auto n_prefixes = static_cast<std::int64_t>(common_prefixes.size());
    counters[0] += n_objects;
    counters[1] += n_objects;
    counters[2] += n_prefixes;
    counters[3] += n_prefixes;
    for (auto& o : objects) picked.push_back(std::move(o));
    for (auto& p : common_prefixes) prefixes->push_back(std::move(p.prefix));
    return {std::move(picked), std::move(prefixes)};
  }
  const auto [a, b, c, d] = *distributed_info;
  // Truncating remainders of indices that are never negative: a negative modulus acts as its
  // absolute value and a negative remainder never matches. A zero modulus is refused before
  // listing.
  auto selected = [&](std::int64_t& first, std::int64_t& second) {
    bool take = false;
    if (a != 0 && first % a == b) {
      take = c != 0 && second % c == d;
      ++second;
    }
    ++first;
    return take;
  };
  for (auto& o : objects) {
    if (selected(counters[0], counters[1])) picked.push_back(std::move(o));
  }
  for (auto& p : common_prefixes) {
    if (selected(counters[2], counters[3])) prefixes->push_back(std::move(p.prefix));
  }
  return {std::move(picked), std::move(prefixes)};
}

namespace {

// The page size of a listing asked for with none (0 or less).
constexpr std::int64_t kDefaultPageSize = 1000;

// ---------------------------------------------------------------- the page channel

struct PagePart {
  std::deque<QelObject> objects;
  std::optional<std::vector<std::string>> common_prefixes;
  std::string page_prefix;
  std::string page_continuation_token;
  std::optional<std::vector<ReadStreamPtr>> read_streams;
};

struct PageMessage {
  bool is_end = false;
  QelResult<PagePart> result;
};

using PageSender = qel_platform::Sender<PageMessage>;
using PageReceiver = qel_platform::Receiver<PageMessage>;

struct Paginator {
  PageReceiver pages;
  Cell<bool> finished{false};
  Cell<std::optional<QelError>> last_error{std::nullopt};
  Cell<std::string> current_prefix;
  Cell<std::string> current_continuation_token;
  std::optional<qel_platform::JoinHandle<void>> lister;

  Paginator(PageReceiver rx, std::string prefix, std::string token,
            qel_platform::JoinHandle<void> task)
      : pages(std::move(rx)),
        current_prefix(std::move(prefix)),
        current_continuation_token(std::move(token)),
        lister(std::move(task)) {}
  Paginator(const Paginator&) = delete;
  Paginator& operator=(const Paginator&) = delete;
  // A stream dropped with its listing under way stops its lister at once rather than letting it
  // finish a request nobody waits for (a close has joined it already).
  ~Paginator() {
    if (lister) lister->abort();
  }

  // The recorded error, else whether pages remain.
  QelResult<bool> has_next() const {
    if (auto e = last_error.load()) return std::unexpected(std::move(*e));
    return !finished.load();
  }
};

// ---------------------------------------------------------------- the lister

struct ListerOptions {
  std::string bucket;
  std::string prefix;
  std::string delimiter;
  bool delimiter_recursive = false;
  std::string continuation_token;
  std::string start_after;
  std::int64_t max_keys = 0;
  std::optional<DistributedInfo> distributed_info;
  bool fixed_part_size = false;
  bool with_sliding_window = false;
  std::optional<std::int64_t> read_part_size;
};

constexpr std::string_view kTruncatedWithoutToken =
    "truncated listing without a new continuation token";

class Lister {
 public:
  Lister(ListerOptions options, std::shared_ptr<QelClient> client, PageSender sender,
         std::shared_ptr<TokenAcquirer> permits)
      : o_(std::move(options)),
        client_(std::move(client)),
        tx_(std::move(sender)),
        permits_(std::move(permits)) {}

  asio::awaitable<void> run() {
    const std::string id = qel_platform::uuid_v4();
    if (auto* log = audit_logger()) {
      log->info("[list_stream] background list started, bucket:{}, prefix: {}, id: {}", o_.bucket,
                o_.prefix, id);
    }
    const auto started = std::chrono::steady_clock::now();
    std::string prefix = o_.prefix;
    std::string token = o_.continuation_token;
    std::string start_after = o_.start_after;
    const bool flat = o_.delimiter.empty();
    bool prefix_exhausted = false;
    std::deque<std::string> queue;
    std::unordered_set<std::string> named_here;  // common prefixes named under `prefix` so far
    while (!done_) {
      const auto t0 = std::chrono::steady_clock::now();
      auto page = co_await client_->async_list_objects_no_stream(o_.bucket, prefix, o_.delimiter,
                                                                 token, start_after, o_.max_keys);
      request_cost_ms_ += elapsed_ms(t0);
      ++request_count_;
      if (!page) {
        if (auto* log = common_logger()) {
          log->error("[list_stream] list objects in bucket {} failed, {}", o_.bucket, page.error());
        }
        done_ = true;
        PageMessage failed{true, std::unexpected(std::move(page.error()))};
        (void)co_await tx_.send(std::move(failed));
        break;
      }
      ObjectList& list = page->first;
      if (list.is_truncated &&
          (list.next_continuation_token.empty() || list.next_continuation_token == token)) {
        // Asking again would bring the same page back for ever.
        if (auto* log = common_logger()) {
          log->error("[list_stream] list objects in bucket {} failed, {}", o_.bucket,
                     kTruncatedWithoutToken);
        }
        done_ = true;
        PageMessage failed{true, std::unexpected(new_qel_error(kTruncatedWithoutToken))};
        (void)co_await tx_.send(std::move(failed));
        break;
      }
      std::string page_prefix = prefix;
      std::string page_token = token;
      if (list.is_truncated) {
        token = list.next_continuation_token;
      } else if (flat) {
        done_ = true;
      } else {
        prefix_exhausted = true;
      }
      if (!flat) {
        // Every common prefix lies one folder level below the prefix listed (the client checks
        // each page), so no two prefixes of a listing name the same one, and none names one
        // listed before; a name repeated within the pages of one prefix is listed once.
        for (const auto& p : list.common_prefixes) {
          if (named_here.insert(p.prefix).second) queue.push_back(p.prefix);
        }
        done_ = prefix_exhausted && (queue.empty() || !o_.delimiter_recursive);
      }
      auto [objects, prefixes] = pick_objects_by_distributed_info(
          std::move(list.objects), std::move(list.common_prefixes), o_.distributed_info, counters_);
      total_count_ += objects.size();
      if (flat) {
        prefixes.reset();
      } else if (prefixes) {
        total_count_ += prefixes->size();
      }
      co_await deliver(std::move(objects), std::move(prefixes), std::move(page_prefix),
                       std::move(page_token));
      if (done_) break;
      if (!flat && prefix_exhausted) {
        prefix = std::move(queue.front());
        queue.pop_front();
        named_here.clear();
        token.clear();
        start_after.clear();
        prefix_exhausted = false;
      }
    }
    if (auto* log = audit_logger()) {
      log->info(
          "[list_stream] background list finished, bucket: {}, prefix: {}, total count: {}, "
          "request count: {}, "
          "request_cost: {} ms, total cost: {} ms, id: {}",
          o_.bucket, o_.prefix, total_count_, request_count_, request_cost_ms_, elapsed_ms(started),
          id);
    }
  }

 private:
  static std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - since)
                                          .count());
  }

  asio::awaitable<void> send(PageMessage message) {
    auto sent = co_await tx_.send(std::move(message));
    if (!sent) {
      if (auto* log = common_logger())
        log->warn("[list_stream] send on closed channel! bucket: {}", o_.bucket);
      done_ = true;
    }
  }

  asio::awaitable<void> deliver(std::deque<QelObject> objects,
                                std::optional<std::vector<std::string>> prefixes,
                                std::string page_prefix, std::string page_token) {
    const bool prefetch = permits_ && (!objects.empty() || prefixes.has_value());
    // Messages are built as named values before they are awaited on (g++ 12 destroys braced
    // temporaries inside co_await expressions twice).
    if (!prefetch) {
      PageMessage message{done_,
                          PagePart{std::move(objects), std::move(prefixes), std::move(page_prefix),
                                   std::move(page_token), std::nullopt}};
      co_await send(std::move(message));
      co_return;
    }
    if (objects.empty()) {
      PageMessage message{done_, PagePart{{},
                                          std::move(prefixes),
                                          std::move(page_prefix),
                                          std::move(page_token),
                                          std::vector<ReadStreamPtr>{}}};
      co_await send(std::move(message));
      co_return;
    }
    const bool end = done_;
    while (!objects.empty()) {
      auto batch = co_await listing_prefetch(
          client_, permits_, objects, std::optional<std::string>(o_.bucket), o_.read_part_size,
          o_.fixed_part_size, o_.with_sliding_window);
      if (!batch) {
        done_ = true;
        PageMessage failed{true, std::unexpected(std::move(batch.error()))};
        co_await send(std::move(failed));
        co_return;
      }
      const bool last = objects.empty();
      PageMessage message{
          last ? end : false,
          PagePart{std::move(batch->first),
                   last ? std::move(prefixes) : std::optional<std::vector<std::string>>{},
                   page_prefix, page_token, std::move(batch->second)}};
      co_await send(std::move(message));
    }
  }

  ListerOptions o_;
  std::shared_ptr<QelClient> client_;
  PageSender tx_;
  std::shared_ptr<TokenAcquirer> permits_;
  SelectionCounters counters_{0, 0, 0, 0};
  bool done_ = false;
  std::uint64_t total_count_ = 0;
  std::int32_t request_count_ = 0;
  std::uint64_t request_cost_ms_ = 0;
};

// ---------------------------------------------------------------- the stream

class ListStream final : public ListStreamApi {
 public:
  explicit ListStream(ListStreamArgs args)
      : a_(std::move(args)), option_error_(check_list_stream_options(a_.options)) {}

  ~ListStream() override = default;

  asio::awaitable<QelResult<std::optional<ListPage>>> async_next() override {
    {
      auto guard = co_await lock_.read();
      if (paginator_) co_return co_await next_page(*paginator_);
    }
    if (closed_.load()) co_return std::unexpected(new_qel_error("ListStream is closed"));
    if (option_error_) co_return std::unexpected(*option_error_);
    auto guard = co_await lock_.write();
    if (!paginator_) paginator_ = list_background();
    co_return co_await next_page(*paginator_);
  }
  QelResult<std::optional<ListPage>> next() override {
    return block_listing(a_.runtime, async_next());
  }

  asio::awaitable<void> async_close() override {
    bool expected = false;
    if (!closed_.compare_exchange_strong(expected, true)) co_return;
    auto guard = co_await lock_.write();
    if (paginator_) {
      paginator_->pages.close();
      if (auto task = std::exchange(paginator_->lister, std::nullopt)) (void)co_await task->join();
    }
  }
  void close() override { (void)a_.runtime->block_on(async_close()); }

  asio::awaitable<std::optional<std::string>> async_current_prefix() override {
    auto guard = co_await lock_.read();
    if (!paginator_) co_return std::nullopt;
    co_return paginator_->current_prefix.load();
  }
  std::optional<std::string> current_prefix() override {
    auto r = a_.runtime->block_on(async_current_prefix());
    return r ? std::move(*r) : std::nullopt;
  }
  std::optional<std::string> current_continuation_token() override {
    auto r =
        a_.runtime->block_on([](ListStream* self) -> asio::awaitable<std::optional<std::string>> {
          auto guard = co_await self->lock_.read();
          if (!self->paginator_) co_return std::nullopt;
          co_return self->paginator_->current_continuation_token.load();
        }(this));
    return r ? std::move(*r) : std::nullopt;
  }

 private:
  std::unique_ptr<Paginator> list_background() {
    const auto& opt = a_.options;
    const std::size_t capacity = opt.list_background_buffer_count == 0
                                     ? 3
                                     : static_cast<std::size_t>(opt.list_background_buffer_count);
    auto [tx, rx] = qel_platform::make_channel_pair<PageMessage>(capacity);
    std::shared_ptr<TokenAcquirer> permits;
    // Prefetch needs read streams; a client built without them lists without prefetch.
    if (opt.prefetch_concurrency > 0 && a_.client->streams) {
      permits = TokenAcquirer::create(static_cast<std::uint64_t>(opt.prefetch_concurrency));
    }
    ListerOptions lo{a_.bucket,
                     a_.prefix,
                     a_.delimiter.first,
                     a_.delimiter.second,
                     a_.continuation_token,
                     a_.start_after,
                     a_.max_keys > 0 ? a_.max_keys : kDefaultPageSize,
                     opt.distributed_info,
                     opt.fixed_part_size,
                     opt.with_sliding_window,
                     opt.read_part_size};
    auto lister =
        std::make_shared<Lister>(std::move(lo), a_.client, std::move(tx), std::move(permits));
    auto task = a_.runtime->spawn(
        [](std::shared_ptr<Lister> l) -> asio::awaitable<void> { co_await l->run(); }(lister));
    return std::make_unique<Paginator>(std::move(rx), a_.prefix, a_.continuation_token,
                                       std::move(task));
  }

  static asio::awaitable<QelResult<std::optional<ListPage>>> next_page(Paginator& p) {
    auto more = p.has_next();
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) co_return std::optional<ListPage>{};
    auto message = co_await p.pages.recv();
    if (!message) {
      p.finished.store(true);
      co_return std::unexpected(new_qel_error("no next page error"));
    }
    if (!message->result) {
      p.last_error.store(message->result.error());
      co_return std::unexpected(std::move(message->result.error()));
    }
    PagePart& part = *message->result;
    p.current_prefix.store(std::move(part.page_prefix));
    p.current_continuation_token.store(std::move(part.page_continuation_token));
    if (message->is_end) p.finished.store(true);
    ListPage page{std::move(part.objects), std::move(part.common_prefixes),
                  std::move(part.read_streams)};
    co_return page;
  }

  ListStreamArgs a_;
  const std::optional<QelError> option_error_;
  qel_platform::RwLock lock_;
  std::unique_ptr<Paginator> paginator_;  // under lock_
  std::atomic<bool> closed_{false};
};

}  // namespace

ListStreamPtr new_list_stream(ListStreamArgs args) {
  return std::make_unique<ListStream>(std::move(args));
}

}  // namespace qelnativeclient_core
