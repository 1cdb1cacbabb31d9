// IteratorStream: objects named by the lines of local files, turned into pages by one background
// task (headed one by one, or handed out with prefetched read streams) and taken by the caller
// through a bounded channel.
#include <chrono>

#include "listing/listing_support.hpp"
#include "qel_platform/channel.hpp"
#include "qel_platform/sync.hpp"
#include "qel_platform/uuid.hpp"
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/listing.hpp"
#include "qelnativeclient_core/logging.hpp"

namespace qelnativeclient_core {

namespace {

// Unicode White_Space code points, as UTF-8 byte sequences.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

std::string_view trim_unicode_space(std::string_view s) {
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    for (auto ws : kWhiteSpace) {
      if (s.starts_with(ws)) {
        s.remove_prefix(ws.size());
        changed = true;
      }
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        changed = true;
      }
    }
  }
  return s;
}

}  // namespace

asio::awaitable<QelResult<QelObject>> parse_qel_url(std::string line,
                                                    std::shared_ptr<QelClient> client, bool head) {
  std::string_view text = trim_unicode_space(line);
  if (text.empty()) co_return std::unexpected(new_qel_error("url is empty"));
  if (text.size() >= 6 && text.starts_with("qel://")) {
    if (text.size() == 6) co_return std::unexpected(new_qel_error("bucket is empty"));
    text.remove_prefix(6);
  }
  const auto slash = text.find('/');
  std::string bucket(text.substr(0, slash));
  std::string key(slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1));
  if (bucket.empty()) co_return std::unexpected(new_qel_error("bucket is empty"));
  if (!head) {
    co_return QelObject::create(bucket, key, -1, "", 0, std::nullopt, "", kStorageClassNone);
  }
  auto headed = co_await client->async_head_object(std::move(bucket), std::move(key), std::nullopt,
                                                   std::nullopt);
  if (!headed) co_return std::unexpected(std::move(headed.error()));
  co_return std::move(headed->first);
}

namespace {

struct IterMessage {
  bool last = false;
  QelResult<IteratorPage> result;
};

struct IterTask {
  LineSource lines;
  qel_platform::Sender<IterMessage> tx;
  std::shared_ptr<QelClient> client;
  std::int64_t max_keys = 1000;
  std::shared_ptr<TokenAcquirer> permits;
  bool fixed_part_size = false;
  bool with_sliding_window = false;
  std::optional<std::int64_t> read_part_size;
  std::optional<DistributedInfo> distributed_info;
  std::int64_t first_counter = 0;
  std::int64_t second_counter = 0;

  bool selected() {
    if (!distributed_info) return true;
    const auto [a, b, c, d] = *distributed_info;
    bool take = false;
    if (first_counter % a == b) {
      take = second_counter % c == d;
      ++second_counter;
    }
    ++first_counter;
    return take;
  }

  // False when the receiving end is gone.
  asio::awaitable<bool> send(IterMessage message) {
    auto sent = co_await tx.send(std::move(message));
    if (!sent) {
      if (auto* log = common_logger()) log->warn("[iterator_stream] send on closed channel!");
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> run() {
    const auto started = std::chrono::steady_clock::now();
    const std::string id = qel_platform::uuid_v4();
    if (auto* log = audit_logger())
      log->info("[iterator_stream] background list started, id: {}", id);
    std::uint64_t items = 0;
    bool end = false;
    while (!end) {
      std::deque<QelObject> page;
      while (static_cast<std::int64_t>(page.size()) < max_keys) {
        auto item = co_await lines.recv();
        ++items;
        if (!item) {
          end = true;
          break;
        }
        if (!*item) {
          IterMessage failed{true, std::unexpected(new_qel_error(item->error().message()))};
          (void)co_await send(std::move(failed));
          co_return;
        }
        if (!selected()) continue;
        auto object = co_await parse_qel_url(std::move(**item), client, !permits);
        if (!object) {
          IterMessage failed{true, std::unexpected(std::move(object.error()))};
          (void)co_await send(std::move(failed));
          co_return;
        }
        page.push_back(std::move(*object));
      }
      if (page.empty() || !permits) {
        IterMessage message{end, IteratorPage{std::move(page), std::nullopt}};
        if (!co_await send(std::move(message))) end = true;
      } else {
        bool failed = false;
        while (!page.empty()) {
          auto piece =
              co_await listing_prefetch(client, permits, page, std::nullopt, read_part_size,
                                        fixed_part_size, with_sliding_window);
          if (!piece) {
            IterMessage failed_page{true, std::unexpected(std::move(piece.error()))};
            (void)co_await send(std::move(failed_page));
            co_return;
          }
          const bool last = failed || (page.empty() && end);
          IterMessage message{last,
                              IteratorPage{std::move(piece->first), std::move(piece->second)}};
          if (!co_await send(std::move(message))) {
            failed = true;
            end = true;
          }
        }
      }
    }
    if (auto* log = audit_logger()) {
      log->info(
          "[iterator_stream] background list finished, total count: {}, total cost: {} ms, id: {}",
          items,
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                started)
              .count(),
          id);
    }
  }
};

class IteratorStream final : public IteratorStreamApi {
 public:
  explicit IteratorStream(IteratorStreamArgs args) : runtime_(args.runtime) {
    const auto& opt = args.options;
    if (auto error = check_list_stream_options(opt)) {
      // Nothing is read; every next reports the option error.
      auto [tx, rx] = qel_platform::make_channel_pair<IterMessage>(1);
      (void)tx.try_send(IterMessage{true, std::unexpected(std::move(*error))});
      pages_ = std::move(rx);
      return;
    }
    const std::size_t capacity = opt.list_background_buffer_count == 0
                                     ? 3
                                     : static_cast<std::size_t>(opt.list_background_buffer_count);
    auto [tx, rx] = qel_platform::make_channel_pair<IterMessage>(capacity);
    pages_ = std::move(rx);
    auto task = std::make_shared<IterTask>();
    task->lines = std::move(args.lines);
    task->tx = std::move(tx);
    task->client = args.client;
    task->max_keys = args.max_keys < 1 ? 1000 : args.max_keys;
    if (opt.prefetch_concurrency >= 1 && args.client->streams) {
      task->permits = TokenAcquirer::create(static_cast<std::uint64_t>(opt.prefetch_concurrency));
    }
    task->fixed_part_size = opt.fixed_part_size;
    task->with_sliding_window = opt.with_sliding_window;
    task->read_part_size = opt.read_part_size;
    task->distributed_info = opt.distributed_info;
    task_ = runtime_->spawn(
        [](std::shared_ptr<IterTask> t) -> asio::awaitable<void> { co_await t->run(); }(task));
  }

  asio::awaitable<QelResult<std::optional<IteratorPage>>> async_next() override {
    if (closed_.load()) co_return std::unexpected(new_qel_error("UrlStream is closed"));
    auto guard = co_await lock_.read();
    for (int i = 0; i < 2; ++i) {
      if (auto e = last_error_.load()) co_return std::unexpected(std::move(*e));
      if (finished_.load()) co_return std::optional<IteratorPage>{};
    }
    auto message = co_await pages_.recv();
    if (!message) {
      finished_.store(true);
      co_return std::unexpected(new_qel_error("no next page error"));
    }
    if (!message->result) {
      last_error_.store(message->result.error());
      co_return std::unexpected(std::move(message->result.error()));
    }
    if (message->last) finished_.store(true);
    co_return std::move(*message->result);
  }
  QelResult<std::optional<IteratorPage>> next() override {
    return block_listing(runtime_, async_next());
  }

  asio::awaitable<void> async_close() override {
    bool expected = false;
    if (!closed_.compare_exchange_strong(expected, true)) co_return;
    auto guard = co_await lock_.write();
    pages_.close();
    if (auto task = std::exchange(task_, std::nullopt)) (void)co_await task->join();
  }
  void close() override { (void)runtime_->block_on(async_close()); }

 private:
  std::shared_ptr<qel_platform::Runtime> runtime_;
  qel_platform::Receiver<IterMessage> pages_;
  Cell<bool> finished_{false};
  Cell<std::optional<QelError>> last_error_{std::nullopt};
  std::optional<qel_platform::JoinHandle<void>> task_;
  qel_platform::RwLock lock_;
  std::atomic<bool> closed_{false};
};

}  // namespace

IteratorStreamPtr new_iterator_stream(IteratorStreamArgs args) {
  return std::make_unique<IteratorStream>(std::move(args));
}

}  // namespace qelnativeclient_core
