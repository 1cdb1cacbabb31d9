// The read stream end to end: a core client of the public cloud against the object-storage
// emulator, checked in the emulator's request journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "backends/qel/qel_fixture.hpp"
#include "qel_platform/crc64.hpp"
#include "qelnativeclient_core/qel_client.hpp"
#include "read_stream/read_stream_impl.hpp"
#include "test_runtime.hpp"

namespace qelnativeclient_core::testing {
namespace {

constexpr std::int64_t MiB = 1048576;

using qel_test::make_data;

struct Request {
  long long seq = 0;
  std::string op;
  std::string range;
  std::optional<std::string> if_match;
};

// The object requests of the journal, in arrival order.
std::vector<Request> parse_journal(const std::string& journal) {
  static const std::regex op_re(R"re("op": "(\w+)")re");
  static const std::regex range_re(R"re(\["[Rr]ange", "([^"]*)"\])re");
  static const std::regex match_re(R"re(\["[Ii]f-[Mm]atch", "((?:[^"\\]|\\.)*)"\])re");
  std::vector<Request> out;
  // Entries start with their sequence number ("seq" may also be a key).
  static constexpr std::string_view kStart = "{\"seq\": ";
  std::size_t at = journal.find(kStart);
  while (at != std::string::npos) {
    std::size_t next = journal.find(kStart, at + kStart.size());
    std::string entry =
        journal.substr(at, next == std::string::npos ? std::string::npos : next - at);
    std::smatch m;
    Request r;
    r.seq = std::atoll(entry.c_str() + kStart.size());
    if (std::regex_search(entry, m, op_re)) r.op = m[1];
    if (std::regex_search(entry, m, range_re)) r.range = m[1];
    if (std::regex_search(entry, m, match_re)) r.if_match = m[1];
    if (r.op == "GetObject" || r.op == "HeadObject") out.push_back(std::move(r));
    at = next;
  }
  return out;
}

class ReadStreamEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qel_fixture().start()) << "emulator did not start";
    qel_fixture().control(qel_platform::HttpMethod::Delete, "/__emulator__/faults");
    auto c = qel_fixture().make_client();
    ASSERT_TRUE(c) << c.error().error();
    client = *c;
  }
  void TearDown() override {
    qel_fixture().control(qel_platform::HttpMethod::Delete, "/__emulator__/faults");
    if (client) client->close(false);
  }

  void put(const std::string& key, const std::string& data) {
    auto r = client->put_object_from_buffer(
        qel_fixture().bucket(), key,
        make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from(data)}),
        static_cast<std::int64_t>(data.size()), WriteParameters{}, std::nullopt);
    ASSERT_TRUE(r) << r.error().error();
    qel_fixture().reset_journal();
  }
  ReadStreamPtr open(const std::string& key, bool preload = false, bool window = false) {
    auto s = client->get_object(qel_fixture().bucket(), key, std::nullopt, std::nullopt,
                                std::nullopt, preload, false, window, std::nullopt, std::nullopt);
    EXPECT_TRUE(s && *s);
    return s ? std::move(*s) : nullptr;
  }
  static QelResult<std::string> read_all(ReadStreamApi& s, std::int64_t step) {
    std::string out;
    for (;;) {
      auto r = s.read(static_cast<std::int64_t>(out.size()), step, false);
      if (!r) return std::unexpected(r.error());
      if (!*r) return out;
      out.append((*r)->view());
    }
  }
  // The requests that arrived since the last call. The journal is not
  // cleared here: prefetch requests arrive in the background, and one that
  // came between reading and clearing the journal would be lost.
  std::vector<Request> take_requests() {
    auto all = parse_journal(qel_fixture().journal());
    std::vector<Request> r;
    for (auto& e : all) {
      if (e.seq <= taken_) continue;
      taken_ = std::max(taken_, e.seq);
      r.push_back(std::move(e));
    }
    return r;
  }
  long long taken_ = 0;
  void fault(const std::string& json) { qel_fixture().add_fault(json); }

  QelClient::Ptr client;
};

TEST_F(ReadStreamEmulator, SequentialReadRangesGrowAndCarryTheEtag) {
  const std::string data = make_data(20 * MiB + 12345, 1);
  put("seq", data);
  auto s = open("seq");
  auto all = read_all(*s, MiB);
  ASSERT_TRUE(all) << all.error().error();
  EXPECT_TRUE(*all == data);
  // No head request: the first range's answer tells the etag, size and CRC-64.
  auto reqs = take_requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].range, fmt::format("bytes=0-{}", MiB - 1));
  EXPECT_FALSE(reqs[0].if_match);
  // Prefetched ranges run in parallel: their arrival order is free.
  std::sort(reqs.begin() + 1, reqs.end(), [](const Request& a, const Request& b) {
    return std::stoll(a.range.substr(6)) < std::stoll(b.range.substr(6));
  });
  const std::int64_t ends[] = {MiB, 9 * MiB, 17 * MiB, 20 * MiB + 12345};
  std::int64_t start = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(reqs[i].op, "GetObject");
    EXPECT_EQ(reqs[i].range, fmt::format("bytes={}-{}", start, ends[i] - 1));
    if (i > 0) {
      EXPECT_TRUE(reqs[i].if_match && !reqs[i].if_match->empty());
    }
    start = ends[i];
  }
  EXPECT_EQ(s->crc64(), qel_platform::crc64(data));
}

TEST_F(ReadStreamEmulator, PreloadLearnsTheObjectFromItsFirstRange) {
  const std::string data = make_data(3 * MiB, 2);
  put("pre", data);
  auto s = open("pre", true);
  EXPECT_EQ(s->size(), 3 * MiB);
  auto first = s->read(0, 131072, false);
  ASSERT_TRUE(first && *first);
  auto all = read_all(*s, 131072);
  ASSERT_TRUE(all) << all.error().error();
  EXPECT_TRUE(*all == data);
  auto reqs = take_requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].op, "GetObject");
  EXPECT_EQ(reqs[0].range, fmt::format("bytes=0-{}", MiB - 1));
  EXPECT_FALSE(reqs[0].if_match);
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].op, "GetObject");
    EXPECT_TRUE(reqs[i].if_match);
  }
}

// Nothing known: the first read's own range is the first request, wherever it starts; a range
// the service cannot serve (an empty object, a start past the end) costs one head request.
TEST_F(ReadStreamEmulator, FirstRangeIsTheFirstRequestAndAnEmptyObjectOneHead) {
  const std::string data = make_data(3 * MiB + 5, 6);
  put("first", data);
  put("empty", "");
  {
    auto s = open("first");
    auto r = s->read(2 * MiB, 100000, false);
    ASSERT_TRUE(r && *r) << (r ? "none" : r.error().error());
    EXPECT_TRUE((*r)->view() == std::string_view(data).substr(2 * MiB, 100000));
    auto rest = s->read(2 * MiB + 100000, 2 * MiB, false);
    ASSERT_TRUE(rest && *rest);
    EXPECT_TRUE((*rest)->view() == std::string_view(data).substr(2 * MiB + 100000));
    auto reqs = take_requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].op, "GetObject");
    EXPECT_EQ(reqs[0].range, fmt::format("bytes={}-{}", 2 * MiB, 3 * MiB - 1));
    EXPECT_EQ(reqs[1].op, "GetObject");
    EXPECT_EQ(reqs[1].range, fmt::format("bytes={}-{}", 3 * MiB, 3 * MiB + 4));
    EXPECT_EQ(s->size(), static_cast<std::int64_t>(data.size()));
  }
  for (auto [key, at] : {std::pair{"empty", std::int64_t{0}},
                         std::pair{"first", static_cast<std::int64_t>(data.size()) + 10}}) {
    auto s = open(key);
    auto r = s->read(at, MiB, false);
    ASSERT_TRUE(r) << key << " " << r.error().error();
    EXPECT_FALSE(*r) << key;
    auto reqs = take_requests();
    ASSERT_EQ(reqs.size(), 2u) << key;
    EXPECT_EQ(reqs[0].op, "GetObject");
    EXPECT_EQ(reqs[1].op, "HeadObject");
    EXPECT_FALSE(s->etag().empty());
  }
}

TEST_F(ReadStreamEmulator, WholeObjectCrcMismatchAndMissingCrc) {
  const std::string data = make_data(2 * MiB + 7, 3);
  put("crc", data);
  fault(R"({"op": "GetObject", "action": "wrong_crc"})");
  auto s = open("crc");
  auto bad = read_all(*s, 300000);
  ASSERT_FALSE(bad);
  // "expected": the object's CRC-64 on record (the answer's, wrong here); "actual": the bytes'.
  const std::uint64_t crc = qel_platform::crc64(data);
  EXPECT_NE(bad.error().error().find("[read_stream] mismatched crc64, expected " +
                                     std::to_string(crc ^ 1) + ", actual " + std::to_string(crc)),
            std::string::npos)
      << bad.error().error();
  // Without a recorded CRC-64 the read succeeds (with a warning on the common log).
  fault(R"({"op": "GetObject", "action": "wrong_crc", "headers": {"x-qel-hash-crc64ecma": null}})");
  auto t = open("crc");
  auto good = read_all(*t, 300000);
  ASSERT_TRUE(good) << good.error().error();
  EXPECT_TRUE(*good == data);
  EXPECT_EQ(t->crc64(), 0u);
}

// Reads in small steps, taking what the stream hands over at once first; counts those. With
// `into`, the stream copies them itself (try_read_into), into memory that is refused now and then:
// a refused read takes nothing, and the next read gets the same bytes.
QelResult<std::string> read_mixed(ReadStreamApi& s, std::int64_t step, int& at_once,
                                  bool into = false) {
  std::string out;
  struct Sink {
    std::string* out;
    int calls = 0;
  } sink{&out};
  auto give = [](void* context, std::size_t n) -> std::uint8_t* {
    auto* k = static_cast<Sink*>(context);
    if (++k->calls % 97 == 0) return nullptr;
    const std::size_t at = k->out->size();
    k->out->resize(at + n);
    return reinterpret_cast<std::uint8_t*>(k->out->data() + at);
  };
  for (;;) {
    const auto at = static_cast<std::int64_t>(out.size());
    if (into) {
      if (auto n = s.try_read_into(at, step, false, give, &sink)) {
        if (*n == 0) {
          EXPECT_EQ(static_cast<std::int64_t>(out.size()), at) << "a refused read took bytes";
          continue;
        }
        ++at_once;
        EXPECT_EQ(out.size(), static_cast<std::size_t>(at) + *n);
        continue;
      }
    } else if (auto ready = s.try_read(at, step, false)) {
      ++at_once;
      out.append(ready->view());
      continue;
    }
    auto r = s.read(at, step, false);
    if (!r) return std::unexpected(r.error());
    if (!*r) return out;
    out.append((*r)->view());
  }
}

TEST_F(ReadStreamEmulator, BufferedBytesAreHandedOverAtOnceAndTheWholeObjectIsStillChecked) {
  const std::string data = make_data(6 * MiB + 4321, 9);
  put("fast", data);
  for (const bool into : {false, true}) {
    SCOPED_TRACE(into ? "copied by the stream" : "handed over");
    auto s = open("fast");
    EXPECT_FALSE(s->try_read(0, 4096, false));  // nothing fetched yet
    int at_once = 0;
    // 4000: reads that end inside chunks and ones that take a chunk's last bytes.
    auto all = read_mixed(*s, 4000, at_once, into);
    ASSERT_TRUE(all) << all.error().error();
    EXPECT_TRUE(*all == data);
    EXPECT_GT(at_once, 1000);
    // Only where the reader stands: no seek, nothing past the end.
    EXPECT_FALSE(s->try_read(4096, 4096, false));
    EXPECT_FALSE(s->try_read(static_cast<std::int64_t>(data.size()), 4096, false));
    auto refuse = [](void*, std::size_t) -> std::uint8_t* { return nullptr; };
    EXPECT_FALSE(s->try_read_into(4096, 4096, false, refuse, nullptr));
    EXPECT_FALSE(
        s->try_read_into(static_cast<std::int64_t>(data.size()), 4096, false, refuse, nullptr));

    // A wrong whole-object CRC-64 is still found at the end of a read made mostly at once.
    fault(R"({"op": "GetObject", "action": "wrong_crc"})");
    auto t = open("fast");
    at_once = 0;
    auto bad = read_mixed(*t, 4096, at_once, into);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().error().find("[read_stream] mismatched crc64"), std::string::npos)
        << bad.error().error();
    EXPECT_GT(at_once, 1000);
  }
}

// Waits until the producers of the stream's tasks have ended (no read may run meanwhile).
void wait_for_fetches(ReadStreamApi& s) {
  auto& ctx = dynamic_cast<read_stream::ReadStream&>(s).fetcher()->fetch_context;
  if (ctx.current_task && ctx.current_task->join_handle)
    (void)ctx.current_task->join_handle->join_blocking();
  for (auto& t : ctx.pending_tasks) {
    if (t->join_handle) (void)t->join_handle->join_blocking();
  }
}

// The read of the end once every byte of `s` was read and its fetch has ended.
void expect_end(ReadStreamApi& s, std::int64_t size, bool wrong_crc) {
  auto end = s.try_read_pieces(size, MiB, false);
  if (!wrong_crc) {
    // The whole object was checked: the end is an empty answer, as often as it is asked.
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->empty());
    auto again = s.read(size, MiB, false);
    ASSERT_TRUE(again) << again.error().error();
    EXPECT_FALSE(*again);
  } else {
    // A mismatch is never answered at once: the read reports it.
    EXPECT_FALSE(end);
    auto bad = s.read(size, MiB, false);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().error().find("[read_stream] mismatched crc64"), std::string::npos)
        << bad.error().error();
  }
}

TEST_F(ReadStreamEmulator, TheEndAndTheCloseAreAnsweredAtOnceWhenTheFetchHasEnded) {
  const std::string data = make_data(65536 + 5, 11);
  const auto size = static_cast<std::int64_t>(data.size());
  put("end", data);
  for (const bool wrong_crc : {false, true}) {
    SCOPED_TRACE(wrong_crc ? "wrong CRC-64" : "right CRC-64");
    if (wrong_crc) fault(R"({"op": "GetObject", "action": "wrong_crc"})");
    auto s = open("end");
    // Piece by piece: no read before the end runs the whole-object check.
    std::string got;
    while (static_cast<std::int64_t>(got.size()) < size) {
      auto r = s->read(static_cast<std::int64_t>(got.size()), MiB, true);
      ASSERT_TRUE(r && *r);
      got.append((*r)->view());
    }
    EXPECT_TRUE(got == data);
    wait_for_fetches(*s);
    expect_end(*s, size, wrong_crc);
    EXPECT_TRUE(s->try_close());
    EXPECT_TRUE(s->is_closed());
    EXPECT_TRUE(s->try_close());  // closing again changes nothing
    auto closed = s->read(0, 1, false);
    ASSERT_FALSE(closed);
    EXPECT_NE(closed.error().error().find("read on closed object fetcher"), std::string::npos)
        << closed.error().error();
    EXPECT_FALSE(s->try_read_pieces(size, MiB, false));
  }
  EXPECT_EQ(take_requests().size(), 2u);  // one ranged GET per stream, no head

  // While a fetch still runs nothing is closed at once; close() stops it and waits.
  fault(R"({"op": "GetObject", "action": "delay", "delay": 30})");
  auto busy = open("end", /*preload=*/true);
  EXPECT_FALSE(busy->try_close());
  EXPECT_FALSE(busy->is_closed());
  busy->close();
  EXPECT_TRUE(busy->is_closed());
  EXPECT_TRUE(busy->try_close());
}

// A read served from one chunk that ends at the object's end makes the whole-object check itself
// when its task's producer has ended, and lets the task go: the read of the end and the close (the
// Python binding answers them with the interpreter lock held) find nothing left to tear down. A
// mismatch keeps the task: the read of the end still reports it.
TEST_F(ReadStreamEmulator, TheReadOfTheLastBytesSettlesTheObjectWhenItsFetchHasEnded) {
  const std::string data = make_data(4096 + 5, 12);
  const auto size = static_cast<std::int64_t>(data.size());
  put("last", data);
  for (const bool wrong_crc : {false, true}) {
    SCOPED_TRACE(wrong_crc ? "wrong CRC-64" : "right CRC-64");
    if (wrong_crc) fault(R"({"op": "GetObject", "action": "wrong_crc"})");
    auto s = open("last");
    auto head = s->read(0, 1, false);
    ASSERT_TRUE(head && *head);
    wait_for_fetches(*s);
    // The rest of the one chunk, the object's last bytes, by the read that may wait (read()
    // would take them at once, as try_read_pieces does, without the check).
    const auto& fetcher = dynamic_cast<read_stream::ReadStream&>(*s).fetcher();
    auto rest = fetcher->runtime->block_on(s->async_read(1, MiB, false));
    ASSERT_TRUE(rest && *rest && **rest);
    EXPECT_TRUE(std::string((*head)->view()) + std::string((**rest)->view()) == data);
    auto& ctx = fetcher->fetch_context;
    EXPECT_EQ(ctx.current_task == nullptr, !wrong_crc);
    expect_end(*s, size, wrong_crc);
    EXPECT_TRUE(s->try_close());
    // Read again from the start after the task was let go: the object is fetched anew, whole.
    if (!wrong_crc) {
      auto t = open("last");
      ASSERT_TRUE(t->read(0, MiB, false));
      auto from_start = t->read(0, MiB, false);
      ASSERT_TRUE(from_start && *from_start) << (from_start ? "" : from_start.error().error());
      EXPECT_TRUE(std::string((*from_start)->view()) == data);
      auto at_end = t->read(size, MiB, false);
      ASSERT_TRUE(at_end) << at_end.error().error();
      EXPECT_FALSE(*at_end);
    }
  }
}

TEST_F(ReadStreamEmulator, BodyFailuresRetriedBeforeTheFirstByteOnlyAndNeverShortReads) {
  const std::string data = make_data(MiB, 4);
  put("body", data);
  fault(R"({"op": "GetObject", "action": "drop_during_body", "cut": 0, "times": 2})");
  auto s = open("body");
  auto all = read_all(*s, MiB);
  ASSERT_TRUE(all) << all.error().error();
  EXPECT_TRUE(*all == data);
  auto reqs = take_requests();
  EXPECT_EQ(
      std::count_if(reqs.begin(), reqs.end(), [](const Request& r) { return r.op == "GetObject"; }),
      3);

  for (const char* f : {R"({"op": "GetObject", "action": "drop_during_body", "cut": 300000})",
                        R"({"op": "GetObject", "action": "short_body", "cut": 300000})"}) {
    fault(f);
    auto t = open("body");
    auto r = read_all(*t, MiB);
    EXPECT_FALSE(r) << f;
    // The stream stays usable: the next read fetches again.
    auto again = t->read(0, MiB, false);
    ASSERT_TRUE(again && *again) << f;
    EXPECT_TRUE((*again)->view() == data);
  }
}

TEST_F(ReadStreamEmulator, SeeksWithinTheWindowFetchNothingNew) {
  const std::string data = make_data(12 * MiB, 5);
  put("seek", data);
  auto s = open("seek", false, true);
  for (std::int64_t off = 0; off < 2 * MiB; off += 262144) ASSERT_TRUE(s->read(off, 262144, false));
  // Those reads scheduled the prefetch of the whole rest of the object; its
  // last range may still be on its way to the service.
  const std::string tail = fmt::format("-{}", 12 * MiB - 1);
  bool tail_seen = false;
  for (int i = 0; i < 2000 && !tail_seen; ++i) {
    for (auto& r : take_requests()) tail_seen = tail_seen || r.range.ends_with(tail);
    if (!tail_seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(tail_seen) << "the prefetch never asked for the end of the object";
  auto back = s->read(2 * MiB - 100000, 150000, false);
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->view() == std::string_view(data).substr(2 * MiB - 100000, 150000));
  EXPECT_TRUE(take_requests().empty());
  auto far = s->read(5, 100, false);
  ASSERT_TRUE(far && *far);
  EXPECT_TRUE((*far)->view() == std::string_view(data).substr(5, 100));
  auto reqs = take_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].range, fmt::format("bytes=5-{}", MiB + 4));
}

TEST_F(ReadStreamEmulator, ManyStreamsShareOneClientAndCloseDuringPrefetch) {
  ClientConfig config = qel_fixture().config();
  config.buffer_quota = 10 * MiB;
  config.shared_prefetch_tasks = 4;
  config.max_prefetch_tasks = 1;
  config.part_sizes = PartSizes{2 * MiB, 8 * MiB, 8 * MiB};
  auto small = QelClient::with_cloud_type(config);
  ASSERT_TRUE(small) << small.error().error();
  constexpr int kStreams = 8;
  std::vector<std::string> datas;
  for (int i = 0; i < kStreams; ++i) {
    datas.push_back(make_data(12 * MiB + i, 10 + i));
    put(fmt::format("many{}", i), datas.back());
  }
  const auto quota = (*small)->memory_quota;
  const auto slots = (*small)->shared_prefetch_context;
  std::atomic<std::uint64_t> max_used{0};
  std::atomic<std::int64_t> max_slots{0};
  std::vector<std::string> got(kStreams);
  std::vector<std::thread> readers;
  for (int i = 0; i < kStreams; ++i) {
    readers.emplace_back([&, i] {
      auto s = (*small)->get_object(qel_fixture().bucket(), fmt::format("many{}", i), std::nullopt,
                                    std::nullopt, std::nullopt, false, false, false, std::nullopt,
                                    std::nullopt);
      if (!s || !*s) return;
      std::string out;
      for (;;) {
        auto r = (*s)->read(static_cast<std::int64_t>(out.size()), 500000, false);
        std::uint64_t u = quota->used(), m = max_used.load();
        while (u > m && !max_used.compare_exchange_weak(m, u)) {
        }
        std::int64_t sl = slots->in_use(), ms = max_slots.load();
        while (sl > ms && !max_slots.compare_exchange_weak(ms, sl)) {
        }
        if (!r || !*r) break;
        out.append((**r).view());
        // Half of the streams close while their prefetch runs.
        if (i % 2 == 1 && out.size() > 4 * static_cast<std::size_t>(MiB)) {
          (*s)->close();
          auto after = (*s)->read(static_cast<std::int64_t>(out.size()), 10, false);
          if (!after) out = datas[i];  // closed as expected
          break;
        }
      }
      got[i] = std::move(out);
    });
  }
  for (auto& t : readers) t.join();
  for (int i = 0; i < kStreams; ++i) EXPECT_TRUE(got[i] == datas[i]) << i;
  EXPECT_LE(max_used.load(), quota->capacity());
  EXPECT_LE(max_slots.load(), 4);
  EXPECT_EQ(slots->in_use(), 0);
  EXPECT_EQ(quota->used(), 0u);
  (*small)->close(false);
}

}  // namespace
}  // namespace qelnativeclient_core::testing
