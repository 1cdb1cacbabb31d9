// The object read stream against an in-memory back end that serves ranged reads and faults.
#include "qelnativeclient_core/read_stream.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "cache/disk_block_cache.hpp"
#include "qel_platform/crc64.hpp"
#include "qelnativeclient_core/qel_client.hpp"
#include "read_stream/read_stream_impl.hpp"
#include "uni_client_fake.hpp"

namespace qelnativeclient_core::read_stream {
namespace {

using qelnativeclient_core::testing::FakeUniClient;
using qelnativeclient_core::testing::RecordingMClient;
constexpr std::int64_t MiB = 1048576;

std::string make_data(std::size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  std::mt19937 g(seed);
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// A body served piece by piece; it may fail or end early. Like the HTTP engine's bodies it keeps
// no hold on a piece it has handed over: a result lent for a read is then held by the reader alone
// once the read has all of it, even while the rest of the body is still being delivered.
class PieceBody final : public qel_platform::HttpBodySource {
 public:
  PieceBody(std::vector<Bytes> pieces, std::optional<std::size_t> fail_at,
            std::function<void()> on_piece)
      : pieces_(std::move(pieces)), fail_at_(fail_at), on_piece_(std::move(on_piece)) {}
  asio::awaitable<qel_platform::ChunkResult<std::string>> next() override {
    if (on_piece_) on_piece_();
    if (stall) co_await qel_platform::sleep(std::chrono::hours(1));  // until cancelled
    if (fail_at_ && next_ == *fail_at_) co_return std::unexpected(std::string("connection reset"));
    if (next_ == pieces_.size()) co_return std::optional<Bytes>();
    co_return std::optional<Bytes>(std::move(pieces_[next_++]));
  }

  bool stall = false;

 private:
  std::vector<Bytes> pieces_;
  std::optional<std::size_t> fail_at_;
  std::function<void()> on_piece_;
  std::size_t next_ = 0;
};

// Serves the objects' bytes by range, with the whole object's CRC-64 and etag, and records every
// request. Faults apply to the next matching bodies.
struct ObjectServer {
  std::mutex mu;
  std::map<std::string, std::string> objects;
  std::string etag = "etag-1";
  std::optional<std::uint64_t> crc_override;
  std::size_t piece = 65536;
  int fail_before_first = 0;               // bodies that fail before their first piece
  int fail_after_first = 0;                // bodies that fail after their first piece
  int short_bodies = 0;                    // bodies that end cleanly after their first piece
  bool stall_bodies = false;               // bodies that send nothing until their reader gives up
  std::atomic<bool> stall_answers{false};  // gets answered only once their caller gives up
  std::atomic<int> answered{0};
  std::atomic<int> stalled{0};  // gets waiting to be answered
  std::atomic<int> unwound{0};  // stalled gets their caller gave up
  std::atomic<int> lent{0};     // bodies that landed in a lent buffer (all or part of them)
  std::function<void()> on_piece;
  struct Get {
    std::string key;
    std::optional<std::string> if_match;
    std::string range;
  };
  std::vector<Get> gets;

  std::vector<Get> take_gets() {
    std::lock_guard lk(mu);
    return std::exchange(gets, {});
  }

  // `lender`: the request's, asked for each buffer of the body as the HTTP engine asks it.
  asio::awaitable<QelResult<GetObjectOutput>> serve(std::string key,
                                                    std::optional<std::string> if_match,
                                                    std::optional<std::string> range,
                                                    qel_platform::BodyLenderPtr lender = nullptr) {
    if (stall_answers.load()) {
      struct Unwound {
        ObjectServer* s;
        ~Unwound() {
          s->unwound.fetch_add(1);
          s->unwound.notify_all();
        }
      } unwound_on_exit{this};
      stalled.fetch_add(1);
      stalled.notify_all();
      co_await qel_platform::sleep(std::chrono::hours(1));  // until cancelled
    }
    std::lock_guard lk(mu);
    gets.push_back({key, if_match, range.value_or("")});
    auto it = objects.find(key);
    if (it == objects.end()) co_return std::unexpected(FakeUniClient::failure());
    if (if_match && *if_match != etag)
      co_return std::unexpected(new_qel_error("precondition failed"));
    const std::string& data = it->second;
    std::int64_t first = 0, last = static_cast<std::int64_t>(data.size()) - 1;
    if (range) std::sscanf(range->c_str(), "bytes=%ld-%ld", &first, &last);
    if (range && first >= static_cast<std::int64_t>(data.size())) {
      orb_qel_sdk::error::QelServerError e;
      e.message = "The requested range is not satisfiable.";
      e.code = "InvalidRange";
      e.status_code = 416;
      e.header.emplace("content-range", fmt::format("bytes */{}", data.size()));
      co_return std::unexpected(QelError(std::move(e)));
    }
    last = std::min<std::int64_t>(last, static_cast<std::int64_t>(data.size()) - 1);
    std::vector<Bytes> pieces;
    const auto bytes = [&](std::int64_t at, std::int64_t n) {
      return std::string_view(data).substr(static_cast<std::size_t>(at),
                                           static_cast<std::size_t>(n));
    };
    const auto most = static_cast<std::int64_t>(piece);
    bool any_lent = false;
    for (std::int64_t p = first; p <= last;) {
      std::uint64_t next = 0;
      auto lent = lender ? lender->lend(static_cast<std::uint64_t>(p),
                                        static_cast<std::uint64_t>(last - p + 1), next)
                         : nullptr;
      std::int64_t n = std::min(most, last - p + 1);
      if (lent) {
        any_lent = true;
        // A lent buffer is filled whole, and handed out in pieces as it fills.
        qel_platform::BytesFiller filler(std::move(lent));
        n = static_cast<std::int64_t>(filler.capacity());
        for (std::int64_t at = 0; at < n; at += most) {
          filler.append(bytes(p + at, std::min(most, n - at)));
          pieces.push_back(filler.hand_out());
        }
      } else {
        if (next != 0) n = std::min(n, static_cast<std::int64_t>(next));
        pieces.push_back(Bytes::copy_from(bytes(p, n)));
      }
      p += n;
    }
    std::optional<std::size_t> fail_at;
    if (fail_before_first > 0) {
      --fail_before_first;
      fail_at = 0;
    } else if (fail_after_first > 0 && pieces.size() > 1) {
      --fail_after_first;
      fail_at = 1;
    } else if (short_bodies > 0 && pieces.size() > 1) {
      --short_bodies;
      pieces.resize(1);
    }
    lent.fetch_add(any_lent ? 1 : 0);
    GetResult r;
    r.content_range = fmt::format("bytes {}-{}/{}", first, last, data.size());
    r.etag = etag;
    r.crc64 = crc_override.value_or(qel_platform::crc64(data));
    r.size = last - first + 1;
    auto body = std::make_unique<PieceBody>(std::move(pieces), fail_at, on_piece);
    body->stall = stall_bodies;
    answered.fetch_add(1);
    answered.notify_all();
    co_return GetObjectOutput{std::move(body), r, ResponseInfo{"rid", {}, 206}};
  }
};

std::shared_ptr<qel_platform::Runtime> test_runtime() {
  static auto rt = [] {
    qel_platform::RuntimeOptions o;
    o.worker_threads = 3;
    o.blocking_threads = 2;
    return *qel_platform::Runtime::create(o);
  }();
  return rt;
}

class ReadStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake->get_hook = [srv = server](std::string k, std::optional<std::string> m,
                                    std::optional<std::string> r) {
      return srv->serve(std::move(k), std::move(m), std::move(r));
    };
    fake->get_into_hook = [srv = server](std::string k, std::optional<std::string> m,
                                         std::optional<std::string> r,
                                         qel_platform::BodyLenderPtr lender) {
      return srv->serve(std::move(k), std::move(m), std::move(r), std::move(lender));
    };
    auto factories = std::make_shared<ClientFactories>();
    factories->backends = {orbinel_qel_backend(
        [this](OrbinelQelArgs) -> QelResult<std::shared_ptr<UniClient>> { return fake; })};
    factories->streams = default_stream_builder();
    ClientConfig config;
    config.runtime = rt;
    config.part_sizes = {8 * MiB, 8 * MiB, 8 * MiB};
    config.shared_prefetch_tasks = 4;
    InnerOptions inner{sink};
    inner.factories = factories;
    auto c = rt->block_on(QelClient::with_runtime_inner(std::move(config), std::move(inner)));
    ASSERT_TRUE(c && *c);
    client = **c;
  }
  void TearDown() override {
    if (client) client->close(false);
  }

  void put(const std::string& key, std::string data) {
    QelObject o =
        QelObject::create("bkt", key, static_cast<std::int64_t>(data.size()), server->etag,
                          qel_platform::crc64(data), std::nullopt, "", kStorageClassNone);
    {
      std::lock_guard lk(fake->mu);
      fake->heads[key] = o;
    }
    std::lock_guard lk(server->mu);
    server->objects[key] = std::move(data);
  }

  ReadStreamArgs stream_args(std::string key, BufferPool pool) {
    return ReadStreamArgs{.client = client,
                          .runtime = rt,
                          .shared_prefetch_context = client->shared_prefetch_context,
                          .bucket = "bkt",
                          .key = std::move(key),
                          .part_size = 8 * MiB,
                          .max_prefetch_tasks = 3,
                          .enable_crc = true,
                          .buffer_pool = std::move(pool),
                          .metrics_client = sink};
  }

  // A stream built the way the client's factories build it, with its own quota when asked.
  std::unique_ptr<ReadStream> open(const std::string& key, bool known, std::uint64_t quota = 0,
                                   bool window = false, std::int64_t prefetch = 3) {
    ReadStreamArgs a = stream_args(
        key, quota ? BufferPool(1024, 1024, QuotaLimiter::create(quota)) : *client->buffer_pool);
    if (known) {
      std::lock_guard lk(server->mu);
      a.etag = server->etag;
      a.size = static_cast<std::int64_t>(server->objects[key].size());
      a.crc64 = qel_platform::crc64(server->objects[key]);
    }
    a.part_size = 8 * MiB;
    a.max_prefetch_tasks = prefetch;
    a.enable_crc = true;
    a.with_sliding_window = window;
    return std::make_unique<ReadStream>(std::move(a));
  }

  // Reads the whole stream sequentially in reads of `step` bytes.
  static QelResult<std::string> read_all(ReadStream& s, std::int64_t step, bool read_once = false) {
    std::string out;
    for (;;) {
      auto r = s.read(static_cast<std::int64_t>(out.size()), step, read_once);
      if (!r) return std::unexpected(r.error());
      if (!*r) return out;
      out.append((*r)->view());
    }
  }

  std::shared_ptr<qel_platform::Runtime> rt = test_runtime();
  std::shared_ptr<FakeUniClient> fake = std::make_shared<FakeUniClient>();
  std::shared_ptr<ObjectServer> server = std::make_shared<ObjectServer>();
  std::shared_ptr<RecordingMClient> sink = std::make_shared<RecordingMClient>();
  QelClient::Ptr client;
};

// ---------------------------------------------------------------- records

TEST(ReadStreamRecords, ChunkSplitCloneAndReleaseGiveTheQuotaBackOnce) {
  auto quota = QuotaLimiter::create(100);
  ASSERT_TRUE(quota->try_reserve_with_primary(100, nullptr));
  {
    Chunk c = Chunk::data_chunk("k", 1000, Bytes::copy_from(std::string(100, 'x')), quota);
    auto front = c.split(30);
    ASSERT_TRUE(front);
    EXPECT_EQ(front->offset(), 1000);
    EXPECT_EQ(front->size(), 30);
    EXPECT_EQ(c.offset(), 1030);
    EXPECT_EQ(c.size(), 70);
    front->release();
    front->release();
    EXPECT_EQ(quota->used(), 70u);
    // Copied out without a piece: the same bytes leave, with their share of the reservation.
    std::string out(20, '\0');
    c.take_front_into(reinterpret_cast<std::uint8_t*>(out.data()), 20);
    EXPECT_EQ(out, std::string(20, 'x'));
    EXPECT_EQ(c.offset(), 1050);
    EXPECT_EQ(c.size(), 50);
    EXPECT_EQ(quota->used(), 50u);
    EXPECT_FALSE(c.split(0));
    // A clone reserves at the half limit: 50 + 50 > 50.
    EXPECT_FALSE(c.try_clone());
  }
  EXPECT_EQ(quota->used(), 0u);
  {
    Chunk c = Chunk::data_chunk("k", 0, Bytes::copy_from(std::string(20, 'x')), quota);
    ASSERT_TRUE(quota->try_reserve_with_primary(20, nullptr));
    auto clone = c.try_clone();
    ASSERT_TRUE(clone);
    EXPECT_EQ(quota->used(), 40u);
    auto all = c.split(50);  // takes every byte; the emptied chunk gives nothing back
    EXPECT_EQ(c.size(), 0);
    EXPECT_EQ(all->size(), 20);
  }
  EXPECT_EQ(quota->used(), 0u);
  Chunk e = Chunk::err(new_qel_error("boom"));
  EXPECT_EQ(e.size(), 0);
  EXPECT_FALSE(e.split(1));
}

TEST(ReadStreamRecords, WindowEvictsOldestAndReadsBackExactly) {
  auto chunk = [](std::int64_t off, std::size_t n) {
    return Chunk::data_chunk("k", off, Bytes::copy_from(std::string(n, 'a')), nullptr);
  };
  ChunkList w(100);
  w.push(chunk(0, 40));
  w.push(chunk(40, 40));
  w.push(chunk(80, 40));  // evicts the first
  EXPECT_EQ(w.held(), 80);
  w.push(Chunk::err(new_qel_error("e")));
  EXPECT_EQ(w.held(), 80);
  EXPECT_FALSE(w.read_back(81));
  auto back = w.read_back(50);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(back->front().offset(), 70);
  EXPECT_EQ(back->front().size(), 10);
  EXPECT_EQ(back->back().offset(), 80);
  EXPECT_EQ(w.held(), 30);
  w.push(chunk(0, 101));  // larger than the window: empties it
  EXPECT_EQ(w.held(), 0);
  EXPECT_TRUE(w.empty());
}

TEST(ReadStreamRecords, ContentRangeAndBytesResult) {
  EXPECT_EQ(parse_content_range_size("bytes 0-1048575/5000000"), 5000000);
  for (const char* bad :
       {"bytes 0-1", "a/b/c", "bytes 0-1/x", "bytes 0-1/+", "bytes 0-1/99999999999999999999"}) {
    EXPECT_FALSE(parse_content_range_size(bad)) << bad;
  }
  EXPECT_EQ(range_text(0, 1179647), "bytes=0-1179647");
  EXPECT_EQ(range_text(std::numeric_limits<std::int64_t>::max() - 1,
                       std::numeric_limits<std::int64_t>::max()),
            "bytes=9223372036854775806-9223372036854775807");
  auto quota = QuotaLimiter::create(1000);
  ASSERT_TRUE(quota->try_reserve_with_primary(9, nullptr));
  BytesResult r(Chunk::data_chunk("k", 0, Bytes::copy_from("abc"), quota), 3);
  EXPECT_TRUE(r.concat(Chunk::data_chunk("k", 3, Bytes::copy_from("def"), quota), 3));
  EXPECT_FALSE(r.concat(Chunk::err(new_qel_error("x")), 0));
  auto joined = r.take();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->view(), "abcdef");
  BytesResult one(Chunk::data_chunk("k", 0, Bytes::copy_from("xyz"), quota), 3);
  EXPECT_EQ(one.take()->view(), "xyz");
  EXPECT_EQ(quota->used(), 6u);  // the single chunk's reservation went back on take

  // Slices one after another in one buffer become one view of it, without a copy; a gap between
  // them (or another buffer) means a copy. Either way every reservation goes back.
  const Bytes buf = Bytes::copy_from("0123456789");
  struct Case {
    std::vector<std::pair<std::size_t, std::size_t>> slices;
    const char* want;
    bool in_place;
  } cases[] = {
      {{{0, 4}, {4, 7}, {7, 10}}, "0123456789", true},
      {{{2, 5}, {5, 6}}, "2345", true},
      {{{0, 4}, {5, 10}}, "012356789", false},
      {{{4, 7}, {0, 4}}, "4560123", false},
  };
  for (const auto& c : cases) {
    auto q = QuotaLimiter::create(1000);
    ASSERT_TRUE(q->try_reserve_with_primary(10, nullptr));
    std::optional<BytesResult> res;
    std::size_t total = 0;
    for (auto [b, e] : c.slices) {
      total += e - b;
      auto chunk = Chunk::data_chunk("k", 0, buf.slice(b, e), q);
      const auto n = static_cast<std::int64_t>(e - b);
      if (!res)
        res.emplace(std::move(chunk), n);
      else
        EXPECT_TRUE(res->concat(std::move(chunk), n));
    }
    auto got = res->take();
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(got->view(), c.want);
    EXPECT_EQ(got->data() == buf.data() + c.slices[0].first, c.in_place) << c.want;
    res.reset();
    EXPECT_EQ(q->used(), 10 - total) << c.want;
  }
}

TEST(ReadStreamRecords, QueueByteBudgetAndAbort) {
  auto rt = test_runtime();
  auto abort = std::make_shared<AbortSignal>();
  auto q = std::make_shared<ChunkQueue>(1000, abort);
  auto data = [](std::size_t n) {
    return Chunk::data_chunk("k", 0, Bytes::copy_from(std::string(n, 'z')), nullptr);
  };
  auto pushed =
      rt->block_on([](std::shared_ptr<ChunkQueue> q, Chunk a, Chunk b) -> asio::awaitable<int> {
        int sent = (co_await q->push(std::move(a))).second;
        sent += (co_await q->push(std::move(b))).second;
        co_return sent;
      }(q, data(0), data(1500)));  // an oversized chunk enters an empty queue
  EXPECT_EQ(*pushed, 2);
  EXPECT_EQ(q->used_bytes(), 1500);
  // Without room, a push that must not wait leaves its chunk as it was.
  Chunk more = data(10);
  EXPECT_FALSE(q->try_push(more));
  EXPECT_EQ(more.size(), 10);
  EXPECT_EQ(q->used_bytes(), 1500);
  // A push waiting for room comes back when the stream is aborted.
  auto waiting = rt->spawn([](std::shared_ptr<ChunkQueue> q, Chunk c) -> asio::awaitable<bool> {
    auto [back, sent] = co_await q->push(std::move(c));
    co_return !sent && back.has_value();
  }(q, data(1)));
  abort->fire();
  auto r = waiting.join_blocking();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(q->used_bytes(), 1500);
  q->close();
  EXPECT_EQ(q->drain_closed().size(), 2u);
  EXPECT_EQ(q->used_bytes(), 0);
  // A closed queue gives the chunk back and keeps no room for it.
  Chunk late = data(3);
  auto refused = q->try_push(late);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->second);
  ASSERT_TRUE(refused->first);
  EXPECT_EQ(refused->first->size(), 3);
  EXPECT_EQ(q->used_bytes(), 0);
}

// ---------------------------------------------------------------- reading

TEST_F(ReadStreamTest, SequentialReadLearnsTheObjectFromItsFirstRangeAndChecksCrc) {
  const std::string data = make_data(20 * MiB + 12345);
  put("obj", data);
  auto s = open("obj", false);
  auto all = read_all(*s, MiB);
  ASSERT_TRUE(all) << all.error().error();
  EXPECT_TRUE(*all == data);
  auto ops = fake->ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "head_object"), 0);
  // Task sizes grow 1 MiB, 8 MiB, then up to the part size, cut at the object's end; every GET
  // after the first carries the etag its answer gave. The tasks after the first run in parallel:
  // their GETs may reach the server in any order.
  auto gets = server->take_gets();
  ASSERT_EQ(gets.size(), 4u);
  auto start = [](const auto& g) { return std::stoll(g.range.substr(g.range.find('=') + 1)); };
  std::sort(gets.begin() + 1, gets.end(),
            [&](const auto& a, const auto& b) { return start(a) < start(b); });
  EXPECT_EQ(gets[0].range, fmt::format("bytes=0-{}", MiB - 1));
  EXPECT_EQ(gets[1].range, fmt::format("bytes={}-{}", MiB, 9 * MiB - 1));
  EXPECT_EQ(gets[2].range, fmt::format("bytes={}-{}", 9 * MiB, 17 * MiB - 1));
  EXPECT_EQ(gets[3].range, fmt::format("bytes={}-{}", 17 * MiB, 20 * MiB + 12345 - 1));
  EXPECT_FALSE(gets[0].if_match);
  for (std::size_t i = 1; i < gets.size(); ++i)
    EXPECT_EQ(gets[i].if_match, std::optional<std::string>("etag-1"));
  EXPECT_EQ(s->etag(), "etag-1");
  EXPECT_EQ(s->size(), static_cast<std::int64_t>(data.size()));
  EXPECT_FALSE(s->fetch_etag_size_err());
  // A sink that keeps what it is given sees every GET's outcome and every body byte as traffic.
  constexpr std::string_view kTraffic = "counter uniclient.req.traffic ";
  std::int64_t traffic = 0;
  int succeeded = 0;
  for (const auto& l : sink->lines()) {
    if (l.starts_with(kTraffic) && l.ends_with(" action=get_object;bucket=bkt;"))
      traffic += std::stoll(l.substr(kTraffic.size()));
    succeeded += l == "counter uniclient.req.succeed 1 action=get_object;bucket=bkt;";
  }
  EXPECT_EQ(traffic, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(succeeded, 4);
}

// Memory of the reader's own for results (as the Python module's pool is): lends what is asked.
struct LendingResults final : ReadResults {
  struct Result final : qel_platform::LentStorage {
    explicit Result(std::size_t n) : memory(n) {
      data = memory.data();
      capacity = n;
    }
    std::vector<std::uint8_t> memory;
  };
  bool holds(std::size_t n) const noexcept override {
    return n >= 256 * 1024 && n <= static_cast<std::size_t>(8 * MiB);
  }
  std::unique_ptr<qel_platform::LentStorage> claim(std::size_t n) noexcept override {
    return std::make_unique<Result>(n);
  }
};

// A stream reading one length names, on the requests of its ranges, a lender of the client's
// results at the places its reads start, and ends its ranges there: every read of that length
// returns one piece (its chunks joined) that is all of a lent result, none a copy, whether or not
// the length divides the first range or the part size, and for streams of different lengths
// read at once; with read_once too (a lent result reaches the reader whole, never in parts, so
// that no read is short). The bytes are the object's.
TEST_F(ReadStreamTest, ReadsOfOneLengthAreAllLent) {
  const std::string data = make_data(20 * MiB + 12345);
  put("obj", data);
  client->read_results = std::make_shared<LendingResults>();
  struct Reader {
    std::unique_ptr<ReadStream> stream;
    std::int64_t length;
    bool read_once = false;
    std::string got;
    int lent = 0, copied = 0, short_reads = 0;
    bool done = false;
  };
  std::vector<Reader> readers;
  readers.push_back({open("obj", false), MiB});
  readers.push_back({open("obj", true), 9 * MiB / 8});
  readers.push_back({open("obj", true), 3 * MiB});
  readers.push_back({open("obj", false), 9 * MiB / 8, true});
  readers.push_back({open("obj", true), 3 * MiB, true});
  for (bool reading = true; reading;) {
    reading = false;
    for (Reader& r : readers) {
      if (r.done) continue;
      reading = true;
      SCOPED_TRACE(::testing::Message() << "reads of " << r.length << (r.read_once ? " once" : "")
                                        << " at " << r.got.size());
      auto read =
          r.stream->read_pieces(static_cast<std::int64_t>(r.got.size()), r.length, r.read_once);
      ASSERT_TRUE(read) << read.error().error();
      if (!*read) {
        r.done = true;
        continue;
      }
      auto& pieces = **read;
      ASSERT_FALSE(pieces.empty());
      std::size_t total = 0;
      for (const Bytes& b : pieces) {
        r.got.append(b.view());
        total += b.size();
      }
      Bytes whole = pieces.front();
      bool joined = true;
      for (std::size_t i = 1; i < pieces.size(); ++i) joined = joined && whole.try_join(pieces[i]);
      pieces.clear();
      if (total != static_cast<std::size_t>(r.length)) {
        // Short where a whole read fits before the object's end (a result is lent there; the
        // rest after the last one comes as the engine's pieces).
        r.short_reads += r.got.size() - total + static_cast<std::size_t>(r.length) <= data.size();
        continue;
      }
      const bool lent = joined && dynamic_cast<LendingResults::Result*>(whole.lent_whole());
      ++(lent ? r.lent : r.copied);
    }
  }
  for (const Reader& r : readers) {
    SCOPED_TRACE(::testing::Message() << "reads of " << r.length << (r.read_once ? " once" : ""));
    EXPECT_TRUE(r.got == data);
    EXPECT_EQ(r.short_reads, 0);
    EXPECT_EQ(r.copied, 0);
    EXPECT_EQ(r.lent, static_cast<int>(data.size() / static_cast<std::size_t>(r.length)));
  }
}

// Memory of the caller's for one read.
struct VectorTarget final : ReadTarget {
  explicit VectorTarget(std::size_t n) : memory(n) {
    data = memory.data();
    size = n;
  }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(memory.data()), memory.size()};
  }
  std::vector<std::uint8_t> memory;
};

// A read into a target fills it with the object's bytes: the ranges it starts have their bodies
// lent the target's memory, bytes fetched before it are copied in, and its count is what it
// wrote (the rest of the object for a target that reaches past its end, 0 at the end). Its ranges
// are asked for ahead at once, before any answer; once the stream is closed nothing holds the
// target any more, also after a read that failed or was given up.
TEST_F(ReadStreamTest, AReadIntoATargetFillsItInPlace) {
  const std::string data = make_data(64 * MiB + 12345);
  put("obj", data);
  const auto n = static_cast<std::int64_t>(data.size());
  auto into = [&](ReadStream& s, std::int64_t at, std::int64_t len) {
    auto target = std::make_shared<VectorTarget>(static_cast<std::size_t>(len));
    auto r = rt->block_on(s.async_read_into(at, target));
    EXPECT_TRUE(r);
    return std::pair{r ? std::move(*r) : QelResult<std::size_t>(0), std::move(target)};
  };
  {
    auto s = open("obj", true);
    auto [r, target] = into(*s, 0, n);
    ASSERT_TRUE(r) << r.error().error();
    EXPECT_EQ(*r, data.size());
    EXPECT_TRUE(target->view() == data);
    // Every range the read made was lent the target.
    EXPECT_EQ(static_cast<std::size_t>(server->lent.exchange(0)), server->take_gets().size());
    s->close();
    EXPECT_EQ(target.use_count(), 1);
  }
  {
    // Three reads (the scheduler fetches ahead from the third: its own range and the client's
    // four shared, 41 MiB), then into targets: part way, past the end (the ranges beyond those
    // lent), at the end.
    auto s = open("obj", true, 0, false, 1);
    std::string got;
    for (int i = 0; i < 3; ++i) {
      auto r = s->read(static_cast<std::int64_t>(got.size()), MiB, false);
      ASSERT_TRUE(r && *r);
      got.append((*r)->view());
    }
    auto [part, first] = into(*s, 3 * MiB, 5 * MiB);
    auto [rest, second] = into(*s, 8 * MiB, n);
    auto [end, third] = into(*s, n, 1);
    ASSERT_TRUE(part && rest && end);
    EXPECT_EQ(*part, static_cast<std::size_t>(5 * MiB));
    EXPECT_EQ(*rest, static_cast<std::size_t>(n - 8 * MiB));
    EXPECT_EQ(*end, 0u);
    got.append(first->view()).append(second->view().substr(0, *rest));
    EXPECT_TRUE(got == data);
    EXPECT_GT(server->lent.exchange(0), 0);
    s->close();
    EXPECT_EQ(first.use_count() + second.use_count() + third.use_count(), 3);
  }
  {
    server->stall_answers = true;
    server->stalled.store(0);
    auto s = open("obj", true);
    auto target = std::make_shared<VectorTarget>(static_cast<std::size_t>(n));
    auto reading = rt->spawn(s->async_read_into(0, target));
    for (int seen = 0; (seen = server->stalled.load()) < 2;) server->stalled.wait(seen);
    s->close();
    auto got = reading.join_blocking();
    server->stall_answers = false;
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().error(), new_qel_error("read on closed object fetcher").error());
    EXPECT_EQ(target.use_count(), 1);
  }
  {
    server->fail_after_first = 2;
    auto s = open("obj", true);
    auto [r, target] = into(*s, 0, n);
    EXPECT_FALSE(r);
    s->close();
    EXPECT_EQ(target.use_count(), 1);
    server->fail_after_first = 0;
  }
  server->take_gets();
  server->lent.store(0);
}

TEST_F(ReadStreamTest, PreloadLearnsTheSizeFromTheFirstRange) {
  const std::string data = make_data(3 * MiB);
  put("obj", data);
  server->piece = MiB;
  auto s = open("obj", false);
  rt->block_on(s->trigger_first_fetch_task(std::nullopt));
  EXPECT_EQ(s->size(), 3 * MiB);
  EXPECT_EQ(s->crc64(), qel_platform::crc64(data));
  auto all = read_all(*s, 131072);
  ASSERT_TRUE(all);
  EXPECT_TRUE(*all == data);
  auto gets = server->take_gets();
  ASSERT_GE(gets.size(), 2u);
  EXPECT_FALSE(gets[0].if_match);  // nothing known yet
  EXPECT_EQ(gets[0].range, fmt::format("bytes=0-{}", MiB - 1));
  for (std::size_t i = 1; i < gets.size(); ++i)
    EXPECT_EQ(gets[i].if_match, std::optional<std::string>("etag-1"));
  EXPECT_EQ(fake->ops().size(), gets.size());  // no head request
}

TEST_F(ReadStreamTest, FirstReadOf128KiBAtZeroWidensTheFirstTask) {
  put("obj", make_data(3 * MiB));
  server->piece = MiB;
  auto s = open("obj", true);
  auto first = s->read(0, 131072, true);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->size(), 131072u);
  auto gets = server->take_gets();
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].range, fmt::format("bytes=0-{}", MiB + 131072 - 1));
}

TEST_F(ReadStreamTest, ReadShapesAtTheEdges) {
  const std::string data = make_data(MiB / 2);
  put("obj", data);
  put("empty", "");
  server->piece = MiB;
  auto s = open("obj", true);
  auto once = s->read(0, MiB, true);
  ASSERT_TRUE(once && *once);
  EXPECT_EQ((*once)->size(),
            data.size());  // one chunk: chunks follow the largest read length (1 MiB)
  auto past = s->read(static_cast<std::int64_t>(data.size()), 10, false);
  ASSERT_TRUE(past);
  EXPECT_FALSE(*past);
  EXPECT_FALSE(s->read(-1, 10, false));
  auto zero = s->read(5, 0, false);
  ASSERT_TRUE(zero);
  EXPECT_FALSE(*zero);
  auto longer = s->read(1000, 10 * MiB, false);  // a seek: served to the end
  ASSERT_TRUE(longer && *longer);
  EXPECT_TRUE((*longer)->view() == std::string_view(data).substr(1000));
  auto e = open("empty", false);
  auto r = e->read(0, 100, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(e->size(), 0);
}

// The first range answers what a head request would have: an object of nothing, or a read that
// starts past the end, is answered 416 and learnt by one head request only then.
TEST_F(ReadStreamTest, FirstRangeOutsideTheObjectIsLearntByOneHead) {
  put("empty", "");
  const std::string data = make_data(3000);
  put("small", data);
  struct Case {
    const char* key;
    std::int64_t offset;
    std::int64_t size;
  };
  for (const Case c : {Case{"empty", 0, 0}, Case{"small", 3000, 3000}, Case{"small", 5000, 3000}}) {
    fake->take_calls();
    server->take_gets();
    auto s = open(c.key, false);
    auto r = s->read(c.offset, 100, false);
    ASSERT_TRUE(r) << c.key << " " << r.error().error();
    EXPECT_FALSE(*r) << c.key;
    EXPECT_EQ(fake->ops(), (std::vector<std::string>{"get_object", "head_object"})) << c.key;
    EXPECT_EQ(s->size(), c.size);
    EXPECT_EQ(s->etag(), "etag-1");
    auto gets = server->take_gets();
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].range, fmt::format("bytes={}-{}", c.offset, c.offset + MiB - 1));
    // Later reads of the learnt object need no request at the end.
    auto again = s->read(c.size, 10, false);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(fake->ops().size(), 2u);
  }
  // A first read inside the object starts its range there and learns the size from its answer.
  fake->take_calls();
  server->take_gets();
  auto s = open("small", false);
  auto r = s->read(1000, 500, false);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->view() == std::string_view(data).substr(1000, 500));
  EXPECT_EQ(fake->ops(), std::vector<std::string>{"get_object"});
  EXPECT_EQ(server->take_gets()[0].range, fmt::format("bytes=1000-{}", 1000 + MiB - 1));
  EXPECT_EQ(s->size(), 3000);
}

// A reader waiting for bytes that will not come is released by another thread's close at once,
// with the closed stream's error.
TEST_F(ReadStreamTest, CloseReleasesAReaderWaitingForBytes) {
  const std::string data = make_data(3 * MiB);
  put("obj", data);
  server->stall_bodies = true;
  for (bool known : {false, true}) {
    server->answered.store(0);
    auto s = open("obj", known);
    std::optional<QelResult<std::optional<Bytes>>> got;
    std::thread reader([&] { got = s->read(0, MiB, false); });
    server->answered.wait(0);  // the range was answered; its body sends nothing
    s->close();
    reader.join();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got) << known;
    EXPECT_EQ(got->error().error(), new_qel_error("read on closed object fetcher").error());
    EXPECT_EQ(client->buffer_pool->quota()->used(), 0u);
  }
}

TEST_F(ReadStreamTest, CloseOrDropCancelsAGetNotYetAnswered) {
  const std::string data = make_data(3 * MiB);
  put("obj", data);
  server->stall_answers = true;
  for (bool drop : {false, true}) {
    for (bool known : {false, true}) {
      server->stalled.store(0);
      server->unwound.store(0);
      auto s = open("obj", known);
      auto reading = rt->spawn(s->async_read(0, MiB, false));
      server->stalled.wait(0);  // the range was asked for; no answer comes
      if (drop)
        s.reset();
      else
        s->close();
      auto got = reading.join_blocking();
      ASSERT_TRUE(got);
      ASSERT_FALSE(*got) << drop << known;
      EXPECT_EQ(got->error().error(), new_qel_error("read on closed object fetcher").error());
      server->unwound.wait(0);  // the request itself was cancelled
      if (!drop) {
        // A stream that never learnt its object answers what a failed lookup answers.
        EXPECT_EQ(s->size(), known ? static_cast<std::int64_t>(data.size()) : -1);
      }
      EXPECT_EQ(client->buffer_pool->quota()->used(), 0u);
    }
  }
}

TEST_F(ReadStreamTest, CrcMismatchFailsTheReadAtTheEndAndIsCounted) {
  put("obj", make_data(2 * MiB + 5));
  auto s = open("obj", false);
  {
    std::lock_guard lk(server->mu);
    server->crc_override = qel_platform::crc64(server->objects["obj"]) ^ 1;
  }
  auto all = read_all(*s, 300000);
  ASSERT_FALSE(all);
  // "expected": the CRC-64 on record (the answer's); "actual": the one of the bytes read.
  const std::uint64_t crc = qel_platform::crc64(server->objects["obj"]);
  EXPECT_NE(
      all.error().error().find(fmt::format(
          "[read_stream] mismatched crc64, expected {}, actual {}, bucket bkt", crc ^ 1, crc)),
      std::string::npos)
      << all.error().error();
  EXPECT_NE(all.error().error().find(" with key obj"), std::string::npos);
  auto lines = sink->lines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "counter qelclient.read.mismatch.crc 1 bucket=bkt;"),
      1);
  // A seek disables the comparison (also when the first read is the seek).
  auto t = open("obj", false);
  ASSERT_TRUE(t->read(10, 100, false));
  std::int64_t at = 110;
  for (;;) {
    auto r = t->read(at, MiB, false);
    ASSERT_TRUE(r) << r.error().error();
    if (!*r) break;
    at += static_cast<std::int64_t>((*r)->size());
  }
}

// A size given with the stream that the answers' Content-Range contradicts is an error, never an
// object cut short or run over; on the stream's own fetches and on those of the disk block cache.
TEST_F(ReadStreamTest, ASizeTheAnswersContradictIsAnError) {
  const std::string data = make_data(2 * MiB + 5);
  put("obj", data);
  const auto folder =
      std::filesystem::temp_directory_path() / ("qel_rs_size_" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  auto disk =
      std::make_shared<cache::DiskBlockCache>((folder / "read_stream").string(), MiB, 0, 0, sink);
  const auto n = static_cast<std::int64_t>(data.size());
  for (const bool cached : {false, true}) {
    for (const std::int64_t size : {n / 2, n + 10, n}) {
      SCOPED_TRACE(fmt::format("size {}{}", size, cached ? ", through the cache" : ""));
      ReadStreamArgs a = stream_args("obj", *client->buffer_pool);
      a.etag = server->etag;
      a.size = size;
      a.crc64 = qel_platform::crc64(data);
      a.enable_crc = false;
      if (cached) a.read_cache = disk;
      ReadStream s(std::move(a));
      auto all = read_all(s, 300000);
      if (size == n) {
        ASSERT_TRUE(all) << all.error().error();
        EXPECT_TRUE(*all == data);
        continue;
      }
      ASSERT_FALSE(all) << all->size() << " bytes read";
      EXPECT_NE(all.error().message().find(fmt::format(
                    "the answer states object size {} but the stream reads size {}", n, size)),
                std::string::npos)
          << all.error().message();
    }
  }
  std::filesystem::remove_all(folder);
}

TEST_F(ReadStreamTest, BodyFailuresBeforeTheFirstByteAreRetriedAfterItTheyFail) {
  const std::string data = make_data(MiB);
  put("obj", data);
  server->fail_before_first = 3;
  auto s = open("obj", true);
  auto all = read_all(*s, MiB);
  ASSERT_TRUE(all) << all.error().error();
  EXPECT_TRUE(*all == data);
  EXPECT_EQ(server->take_gets().size(), 4u);

  server->fail_before_first = 4;
  auto t = open("obj", true);
  auto failed = t->read(0, MiB, false);
  ASSERT_FALSE(failed);
  EXPECT_NE(
      failed.error().error().find("read object [obj] in bucket [bkt] failed, connection reset"),
      std::string::npos);
  EXPECT_EQ(server->take_gets().size(), 4u);
  // The stream stays usable: the next read at that offset fetches again.
  auto again = t->read(0, MiB, false);
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE((*again)->view() == data);

  for (int* fault : {&server->fail_after_first, &server->short_bodies}) {
    *fault = 1;
    auto u = open("obj", true);
    auto r = u->read(0, MiB, false);
    ASSERT_FALSE(r) << "a broken body is an error, never a short read";
  }
}

TEST_F(ReadStreamTest, MissingObjectErrorIsRecordedAndReturned) {
  fake->failures.insert("head_object");
  auto s = open("missing", false);
  auto r = s->read(0, 100, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error(), FakeUniClient::failure().error());
  EXPECT_EQ(fake->ops(), std::vector<std::string>{"get_object"});
  auto err = s->fetch_etag_size_err();
  ASSERT_TRUE(err);
  EXPECT_EQ(s->etag(), "");
  EXPECT_EQ(s->size(), -1);
  // Asked before any read, the identity is learnt too rather than waited for forever.
  auto t = open("missing", false);
  EXPECT_TRUE(t->fetch_etag_size_err());
}

TEST_F(ReadStreamTest, SeeksBackWithinTheWindowAndForwardWithinATaskFetchNothingNew) {
  const std::string data = make_data(12 * MiB);
  put("obj", data);
  auto s = open("obj", true, 0, true);
  for (std::int64_t off = 0; off < 2 * MiB; off += 262144) ASSERT_TRUE(s->read(off, 262144, false));
  const auto before = server->take_gets().size();
  auto back = s->read(2 * MiB - 100000, 200000, false);
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->view() == std::string_view(data).substr(2 * MiB - 100000, 200000));
  auto fwd = s->read(2 * MiB + 100000 + 500000, 1000, false);
  ASSERT_TRUE(fwd && *fwd);
  EXPECT_TRUE((*fwd)->view() == std::string_view(data).substr(2 * MiB + 600000, 1000));
  EXPECT_EQ(server->take_gets().size(), 0u) << before;
  // Further back than the window holds: a new fetch there.
  auto far = s->read(10, 1000, false);
  ASSERT_TRUE(far && *far);
  EXPECT_TRUE((*far)->view() == std::string_view(data).substr(10, 1000));
  auto gets = server->take_gets();
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].range, fmt::format("bytes=10-{}", MiB + 9));
}

TEST_F(ReadStreamTest, CloseDuringPrefetchStopsEverythingAndLaterReadsFail) {
  put("obj", make_data(40 * MiB));
  auto s = open("obj", true);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s->read(i * MiB / 4, MiB / 4, false));
  s->close();
  EXPECT_TRUE(s->is_closed());
  s->close();
  auto r = s->read(MiB, 10, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error(), new_qel_error("read on closed object fetcher").error());
  EXPECT_EQ(client->shared_prefetch_context->in_use(), 0);
  EXPECT_EQ(client->buffer_pool->quota()->used(), 0u);
}

TEST_F(ReadStreamTest, ManyStreamsShareASmallQuotaAndTheSharedSlots) {
  constexpr int kStreams = 6;
  constexpr std::uint64_t kQuota = 3 * MiB;
  std::vector<std::string> datas;
  for (int i = 0; i < kStreams; ++i) {
    datas.push_back(make_data(12 * MiB + i * 1000, i));
    put(fmt::format("o{}", i), datas.back());
  }
  auto quota = QuotaLimiter::create(kQuota);
  std::atomic<std::uint64_t> max_used{0};
  std::atomic<std::int64_t> max_slots{0};
  server->on_piece = [&] {
    std::uint64_t u = quota->used();
    std::uint64_t m = max_used.load();
    while (u > m && !max_used.compare_exchange_weak(m, u)) {
    }
    std::int64_t sl = client->shared_prefetch_context->in_use();
    std::int64_t ms = max_slots.load();
    while (sl > ms && !max_slots.compare_exchange_weak(ms, sl)) {
    }
  };
  std::vector<std::thread> readers;
  std::vector<std::string> got(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    readers.emplace_back([&, i] {
      ReadStreamArgs a = stream_args(fmt::format("o{}", i), BufferPool(1024, 1024, quota));
      a.part_size = MiB;
      a.max_prefetch_tasks = 1;
      ReadStream s(std::move(a));
      auto all = read_all(s, 200000);
      if (all) got[i] = std::move(*all);
    });
  }
  for (auto& t : readers) t.join();
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(got[i] == datas[i], true) << i;
  EXPECT_LE(max_used.load(), kQuota);
  EXPECT_LE(max_slots.load(), client->shared_prefetch_context->max());
  EXPECT_EQ(client->shared_prefetch_context->in_use(), 0);
  EXPECT_EQ(quota->used(), 0u);
}

// Through a disk block cache, a body that ends cleanly inside a block is a read error and leaves no
// block behind; whole blocks are stored, and a later stream reads them without a get.
TEST_F(ReadStreamTest, CachePathFailsOnABodyEndingInsideABlock) {
  const std::string data = make_data(2 * MiB + 5000);
  put("obj", data);
  const auto folder =
      std::filesystem::temp_directory_path() / ("qel_rs_cache_" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  auto disk =
      std::make_shared<cache::DiskBlockCache>((folder / "read_stream").string(), MiB, 0, 0, sink);
  auto open_cached = [&] {
    ReadStreamArgs a = stream_args("obj", *client->buffer_pool);
    a.etag = server->etag;
    a.size = static_cast<std::int64_t>(data.size());
    a.crc64 = qel_platform::crc64(data);
    a.read_cache = disk;
    return std::make_unique<ReadStream>(std::move(a));
  };
  server->short_bodies = 1;
  auto s = open_cached();
  auto r = read_all(*s, MiB);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("read object [obj] failed, body ended after 65536 of {} bytes", MiB));
  auto key = cache::CacheKey::make("bkt", "obj", server->etag, cache::CacheTime::no_time());
  auto block = rt->block_on(disk->get_block(key, 0, 0));
  ASSERT_TRUE(block);
  ASSERT_FALSE(*block);
  EXPECT_EQ(block->error().message(), "path not found");

  s.reset();
  server->take_gets();
  auto t = open_cached();
  auto all = read_all(*t, 300000);
  ASSERT_TRUE(all) << all.error().error();
  EXPECT_TRUE(*all == data);
  auto gets = server->take_gets();
  ASSERT_FALSE(gets.empty());
  EXPECT_EQ(gets[0].range, fmt::format("bytes=0-{}", MiB - 1));
  auto u = open_cached();
  all = read_all(*u, MiB);
  ASSERT_TRUE(all) << all.error().error();
  EXPECT_TRUE(*all == data);
  EXPECT_TRUE(server->take_gets().empty());
  EXPECT_EQ(u->crc64(), qel_platform::crc64(data));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qelnativeclient_core::read_stream
