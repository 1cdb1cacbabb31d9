/*
 * Runs the body readers over scripted chunk sources and compares the delivered chunks, the final
 * error and the transfer events with exact values. A reader wraps a source, and size cuts, CRC
 * checks, rate limiting and events all take place inside its next(). Most tests attach a listener,
 * drain the reader to its end on a local io_context and only then empty the event channel, so the
 * channel must have room for every event. The CRC cell is shared between test and reader: the test
 * can inspect what was published or fill the cell beforehand.
 */
#include "orb_qel_sdk/body_reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <qel_platform/crc64.hpp>
#include <vector>

using namespace orb_qel_sdk;
using namespace orb_qel_sdk::reader;
using common::AsyncDataTransferSender;
using common::DataTransferStatus;
using common::DataTransferType;
using std::chrono::milliseconds;

namespace {

// Drives one coroutine to completion on the calling thread and hands back its result. The optional
// holds the result because T need not be default constructible; capturing by reference works
// because io.run() returns only when the work is done.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
  io.run();
  // A context that has run out of work stays stopped, and a later run() would return at once
  // without this call.
  io.restart();
  return std::move(*out);
}

// Pulls a reader to its end (or first error): the delivered chunks and the
// error text, if any.
struct Drained {
  std::vector<std::string> chunks;
  std::optional<std::string> error;
  std::string joined() const {
    std::string s;
    for (auto& c : chunks) s += c;
    return s;
  }
};

// The reader is taken by reference and has to outlive the coroutine. A failed read ends the loop
// with its text, an empty optional ends it without one, and an empty chunk is kept like any other.
asio::awaitable<Drained> drain(BodySource& reader) {
  Drained d;
  // The limit keeps a reader that never reports its end from hanging the test.
  for (int guard = 0; guard < 1000; ++guard) {
    auto r = co_await reader.next();
    if (!r) {
      d.error = r.error();
      break;
    }
    if (!r->has_value()) break;
    d.chunks.emplace_back((*r)->view());
  }
  co_return d;
}

// A scripted source: chunks and an optional error or end at the end.
class ScriptSource final : public BodySource {
 public:
  ScriptSource(std::vector<std::string> chunks, std::optional<std::string> error = std::nullopt)
      : chunks_(std::move(chunks)), error_(std::move(error)) {}
  asio::awaitable<ReadResult> next() override {
    if (i_ < chunks_.size())
      co_return std::optional<Chunk>(Chunk::copy_from(std::string_view(chunks_[i_++])));
    // Once the chunks are used up, each further call gives the same error or the same end, so a
    // reader may pull past the end.
    if (error_) co_return std::unexpected(*error_);
    co_return std::optional<Chunk>{};
  }

 private:
  std::vector<std::string> chunks_;
  std::optional<std::string> error_;
  std::size_t i_ = 0;
};

std::shared_ptr<BodySource> script(std::vector<std::string> chunks,
                                   std::optional<std::string> error = std::nullopt) {
  return std::make_shared<ScriptSource>(std::move(chunks), std::move(error));
}

// The part of a status that the tests compare: consumed is a running total, total is -1 when no
// size was declared, and chunk is -1 except in Progress events.
struct Ev {
  DataTransferType type;
  std::int64_t consumed;
  std::int64_t total;
  std::int64_t chunk;
  bool operator==(const Ev&) const = default;
};

// Lets GoogleTest print readable events when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{" << int(e.type) << "," << e.consumed << "," << e.total << "," << e.chunk << "}";
}

// try_recv does not wait, so this collects only what is already queued and belongs after the
// drain.
std::vector<Ev> take_events(qel_platform::Receiver<DataTransferStatus>& rx) {
  std::vector<Ev> out;
  while (auto s = rx.try_recv())
    out.push_back({s->transfer_type, s->consumed_bytes, s->total_bytes, s->chunk_bytes});
  return out;
}

http::HttpRequest<int> request_named(std::string op) {
  http::HttpRequest<int> r;
  r.operation = std::move(op);
  r.bucket = "bkt";
  r.key = "k";
  r.retry_count = 2;
  return r;
}

// Zero stands for "nothing published yet"; TargetCrcChecks shows that a reader leaves a cell with
// another value alone.
MultifunctionalReader::CrcCell new_cell() {
  return std::make_shared<std::atomic<std::uint64_t>>(0);
}

constexpr auto S = DataTransferType::Started;
constexpr auto P = DataTransferType::Progress;
constexpr auto OK = DataTransferType::Succeeded;
constexpr auto F = DataTransferType::Failed;

}  // namespace

TEST(BodyReader, MultiBytesCountsAndSizedReader) {
  asio::io_context io;
  MultiBytes mb;
  mb.push(Chunk::copy_from(std::string_view("abc")));
  // An empty chunk adds to the chunk count but not to the length, hence 3 chunks and 8 bytes.
  mb.push(Chunk());
  mb.push(Chunk::copy_from(std::string_view("defgh")));
  EXPECT_EQ(mb.total_length(), 8);
  EXPECT_EQ(mb.chunk_count(), 3);
  auto reader = BuildMultiBufferReader::create(std::move(mb));
  EXPECT_EQ(reader.declared_size(), 8);
  auto [tx, rx] = AsyncDataTransferSender::channel(64);
  reader.set_async_data_transfer_listener(tx);
  auto d = run(io, drain(reader));
  EXPECT_FALSE(d.error);
  EXPECT_EQ(d.chunks, (std::vector<std::string>{"abc", "", "defgh"}));
  // The empty chunk is delivered without an event; the 8th byte ends the body.
  EXPECT_EQ(take_events(rx),
            (std::vector<Ev>{{S, 0, 8, -1}, {P, 3, 8, 3}, {P, 8, 8, 5}, {OK, 8, 8, -1}}));

  auto small = BuildBufferReader::create(StreamVec("{}"));
  EXPECT_EQ(small.declared_size(), 2);
  EXPECT_EQ(run(io, drain(small)).joined(), "{}");
}

TEST(BodyReader, InternalReaderPrematureEndAndSourceError) {
  asio::io_context io;
  auto [tx, rx] = AsyncDataTransferSender::channel(64);
  // The source ends after 4 of 10 declared bytes. The Failed event reports the 4 bytes consumed,
  // and the error text names both numbers.
  auto short_body = InternalReader::sized(script({"abcd"}), 10);
  short_body.set_async_data_transfer_listener(tx);
  auto d = run(io, drain(short_body));
  EXPECT_EQ(d.joined(), "abcd");
  EXPECT_EQ(d.error, "premature end, expected 10, actual 4");
  EXPECT_EQ(take_events(rx), (std::vector<Ev>{{S, 0, 10, -1}, {P, 4, 10, 4}, {F, 4, 10, -1}}));

  auto failing = InternalReader::create(script({"ab"}, "connection reset"));
  // The three readers share one channel, so the events have to be taken out after each drain or
  // they would mix with the next reader's.
  failing.set_async_data_transfer_listener(tx);
  d = run(io, drain(failing));
  EXPECT_EQ(d.error, "connection reset");
  EXPECT_EQ(take_events(rx), (std::vector<Ev>{{S, 0, -1, -1}, {P, 2, -1, 2}, {F, 2, -1, -1}}));

  // Without a declared size the body succeeds at its end.
  auto unsized = InternalReader::create(script({"ab", "c"}));
  unsized.set_async_data_transfer_listener(tx);
  d = run(io, drain(unsized));
  EXPECT_FALSE(d.error);
  EXPECT_EQ(take_events(rx),
            (std::vector<Ev>{{S, 0, -1, -1}, {P, 2, -1, 2}, {P, 3, -1, 1}, {OK, 3, -1, -1}}));
}

TEST(BodyReader, SizeCutAndCrc) {
  asio::io_context io;
  // In "cut at 5" the first chunk uses 3 bytes, the second is trimmed from "defg" to "de", and
  // "hi" is not delivered. With a declared size of zero the caller gets one empty chunk in place
  // of "abc". A content_length of -1 means no declared size and no cut.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::int64_t content_length;
    std::vector<std::string> want;
    std::string crc_of;  // the bytes whose CRC-64 ends in the cell
  } cases[] = {
      {"cut at 5", {"abc", "defg", "hi"}, 5, {"abc", "de"}, "abcde"},
      {"exact", {"abc", "de"}, 5, {"abc", "de"}, "abcde"},
      {"unsized", {"abc", "defg"}, -1, {"abc", "defg"}, "abcdefg"},
      {"zero declared", {"abc"}, 0, {""}, ""},
      {"empty chunks pass", {"", "abc", ""}, -1, {"", "abc", ""}, "abc"},
  };
  for (auto& c : cases) {
    // A new cell for each case, since a value left from the previous one would count as already
    // published.
    auto cell = new_cell();
    auto [tx, rx] = AsyncDataTransferSender::channel(64);
    auto reader = MultifunctionalReader::create(script(c.chunks), cell, c.content_length,
                                                request_named("PutObject"));
    reader.set_async_data_transfer_listener(tx);
    auto d = run(io, drain(reader));
    EXPECT_FALSE(d.error) << c.name;
    EXPECT_EQ(d.chunks, c.want) << c.name;
    // The CRC covers the bytes handed out after the cut, not everything the source held.
    EXPECT_EQ(cell->load(), qel_platform::crc64(c.crc_of)) << c.name;
    EXPECT_EQ(reader.declared_size(),
              c.content_length >= 0 ? std::optional<std::int64_t>(c.content_length) : std::nullopt);
    auto ev = take_events(rx);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.front().type, S);
    EXPECT_EQ(ev.back().type, OK) << c.name;
    // drain() pulls once more after the last chunk, so a reader that reported success both on
    // reaching the size and at the end would give two events here.
    EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const Ev& e) { return e.type == OK; }), 1)
        << c.name;
  }
}

TEST(BodyReader, EventsCarryRequestFacts) {
  asio::io_context io;
  auto [tx, rx] = AsyncDataTransferSender::channel(64);
  // Without a cell there is no CRC, but the events are sent all the same.
  auto reader = MultifunctionalReader::create(script({"abcd", "efgh"}), nullptr, 8,
                                              request_named("UploadPart"));
  reader.set_async_data_transfer_listener(tx);
  run(io, drain(reader));
  std::vector<DataTransferStatus> all;
  while (auto s = rx.try_recv()) all.push_back(*s);
  // Started, one Progress for each of the two chunks, and Succeeded.
  ASSERT_EQ(all.size(), 4u);
  for (auto& s : all) {
    EXPECT_EQ(s.operation, "UploadPart");
    EXPECT_EQ(s.bucket, "bkt");
    EXPECT_EQ(s.key, "k");
    EXPECT_EQ(s.retry_count, 2);
  }
  // Index 2 is the second Progress event: the consumed count is cumulative (4 + 4 = 8), while the
  // chunk count covers only the latest 4 bytes.
  EXPECT_EQ(all[2].transfer_type, P);
  EXPECT_EQ(all[2].consumed_bytes, 8);
  EXPECT_EQ(all[2].total_bytes, 8);
  EXPECT_EQ(all[2].chunk_bytes, 4);
}

TEST(BodyReader, TargetCrcChecks) {
  asio::io_context io;
  const std::uint64_t crc_abc = qel_platform::crc64("abc");
  const std::uint64_t crc_abcdef = qel_platform::crc64("abcdef");
  const std::uint64_t crc_def = qel_platform::crc64("def");

  {  // mismatch replaces the last chunk, without a Failed event
    auto [tx, rx] = AsyncDataTransferSender::channel(64);
    auto cell = new_cell();
    // The declared size of 3 is reached with "c", so the comparison with the wrong target 7
    // happens before that chunk is handed out: the caller gets "ab" and then the error.
    auto r = MultifunctionalReader::with_target_crc64(script({"ab", "c"}), cell, 3,
                                                      request_named("GetObject"), 7);
    r.set_async_data_transfer_listener(tx);
    auto d = run(io, drain(r));
    EXPECT_EQ(d.chunks, std::vector<std::string>{"ab"});
    EXPECT_EQ(d.error, fmt::format("expect crc64 7, actual crc64 {}", crc_abc));
    // The computed CRC is published even though it does not match the target.
    EXPECT_EQ(cell->load(), crc_abc);
    for (auto& e : take_events(rx)) EXPECT_NE(e.type, F);
  }
  {  // unsized body: the mismatch comes at the end
    auto cell = new_cell();
    // Without a size the reader learns of the end only on the pull after "abc", so the caller
    // already holds all the bytes when the mismatch arrives. Data from an unsized body is
    // unverified until the end is reached.
    auto r = MultifunctionalReader::with_target_crc64(script({"abc"}), cell, -1,
                                                      request_named("GetObject"), 7);
    auto d = run(io, drain(r));
    EXPECT_EQ(d.chunks, std::vector<std::string>{"abc"});
    EXPECT_TRUE(d.error.has_value());
  }
  {  // match
    auto r = MultifunctionalReader::with_target_crc64(script({"abc"}), new_cell(), 3,
                                                      request_named("GetObject"), crc_abc);
    EXPECT_FALSE(run(io, drain(r)).error);
  }
  {  // a cell published before is not checked again
    auto cell = new_cell();
    // Any value other than zero will do: the wrong target 7 goes unnoticed, and 42 is not
    // overwritten.
    cell->store(42);
    auto r = MultifunctionalReader::with_target_crc64(script({"abc"}), cell, 3,
                                                      request_named("GetObject"), 7);
    EXPECT_FALSE(run(io, drain(r)).error);
    EXPECT_EQ(cell->load(), 42u);
  }
  {  // no cell: no CRC, never a CRC failure
    auto r = MultifunctionalReader::with_target_crc64(script({"abc"}), nullptr, 3,
                                                      request_named("GetObject"), 7);
    EXPECT_FALSE(run(io, drain(r)).error);
  }
  {  // the start CRC is folded in before comparing
    auto cell = new_cell();
    // Only "def" passes through this reader, while the target covers "abcdef", as when appending
    // to an object that already holds "abc".
    auto r = MultifunctionalReader::with_target_crc64(script({"def"}), cell, 3,
                                                      request_named("AppendObject"), crc_abcdef);
    // Set before the first pull, because the comparison runs as soon as the third byte has
    // arrived.
    r.set_start_crc64(crc_abc);
    EXPECT_FALSE(run(io, drain(r)).error);
    EXPECT_EQ(cell->load(), crc_abcdef);
  }
  // The last argument is the length of the second part. With length 0 the first CRC comes back
  // unchanged, whatever the second one is.
  EXPECT_EQ(internal::combine_crc64(crc_abc, crc_def, 3), crc_abcdef);
  EXPECT_EQ(internal::combine_crc64(crc_abc, crc_def, 0), crc_abc);
}

TEST(BodyReader, SourceErrorAndPrematureEndAfterFailedEvent) {
  asio::io_context io;
  auto [tx, rx] = AsyncDataTransferSender::channel(64);
  auto r = MultifunctionalReader::create(script({"ab"}, "reset by peer"), new_cell(), -1,
                                         request_named("GetObject"));
  r.set_async_data_transfer_listener(tx);
  auto d = run(io, drain(r));
  EXPECT_EQ(d.error, "reset by peer");
  // Failed has to be the last event: nothing may follow it, and a broken body must not report
  // success.
  EXPECT_EQ(take_events(rx).back().type, F);

  auto short_body =
      MultifunctionalReader::create(script({"abcd"}), new_cell(), 10, request_named("GetObject"));
  short_body.set_async_data_transfer_listener(tx);
  d = run(io, drain(short_body));
  EXPECT_EQ(d.error, "premature end, expected 10, actual 4");
  // The same events and error text as InternalReader gives for a short body, so callers can treat
  // both readers alike.
  EXPECT_EQ(take_events(rx), (std::vector<Ev>{{S, 0, 10, -1}, {P, 4, 10, 4}, {F, 4, 10, -1}}));
}

TEST(BodyReader, FullChannelHoldsTheChunkUntilTheEventIsSent) {
  asio::io_context io;
  // With room for a single event, Started fills the channel and the next send has to wait for the
  // receiver.
  auto [tx, rx] = AsyncDataTransferSender::channel(1);
  auto reader = MultifunctionalReader::create(script({"abcd", "efgh"}), new_cell(), 8,
                                              request_named("PutObject"));
  reader.set_async_data_transfer_listener(tx);
  // Drops the test's own reference, leaving the reader with the last sender. Otherwise the channel
  // would stay open after the reader lets go, and the receiving loop would not end.
  tx.reset();
  std::vector<std::string> log;
  std::vector<int> events;
  // Both coroutines run on the one thread that calls run_for, so log and events need no lock.
  // Passing the lambda itself, not its result, lets co_spawn keep the captures alive.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await reader.next();
          if (!r || !r->has_value()) break;
          log.push_back("chunk " + std::string((*r)->view()));
        }
        log.push_back("end");
        // Releasing the last sender closes the channel for the receiver.
        reader.set_async_data_transfer_listener(nullptr);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        // The pause gives the reader time to get as far as it can. A chunk delivered without
        // waiting for its event would be logged ahead of "receiver starts".
        asio::steady_timer t(co_await asio::this_coro::executor, milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        log.push_back("receiver starts");
        while (auto s = co_await rx.recv()) events.push_back(int(s->transfer_type));
      },
      asio::detached);
  // A time limit in place of run() turns a deadlock into a failed comparison after five seconds.
  io.run_for(std::chrono::seconds(5));
  // Started fits the channel; Progress waits for room, and the first chunk
  // with it, until the receiver takes events.
  EXPECT_EQ(log, (std::vector<std::string>{"receiver starts", "chunk abcd", "chunk efgh", "end"}));
  // Started is 0, Progress 1 and Succeeded 2: no event is lost while the channel is full.
  EXPECT_EQ(events, (std::vector<int>{0, 1, 1, 2}));
}

TEST(BodyReader, ClosedListenerDoesNotFailTheBody) {
  asio::io_context io;
  auto [tx, rx] = AsyncDataTransferSender::channel(1);
  // Closed before the first event, so no event can be delivered. The listener only observes, and
  // losing it must not stop the transfer.
  rx.close();
  auto r = MultifunctionalReader::create(script({"abc", "def"}), new_cell(), 6,
                                         request_named("PutObject"));
  r.set_async_data_transfer_listener(tx);
  auto d = run(io, drain(r));
  EXPECT_FALSE(d.error);
  EXPECT_EQ(d.joined(), "abcdef");
}

TEST(BodyReader, RateLimiterPacesChunks) {
  asio::io_context io;
  // Each acquire sees 4 ms more: 4000 tokens at 1e6/s.
  auto now = std::make_shared<std::chrono::system_clock::time_point>();
  // Time moves only when the limiter reads this clock, so the refill depends on the number of
  // reads and not on the speed of the machine.
  auto clock = [now] { return *now += milliseconds(4); };
  auto limiter = common::RateLimiter::create(1000000, 1000000, clock);
  auto [tx, rx] = AsyncDataTransferSender::channel(64);
  auto r = MultifunctionalReader::create(script({std::string(10000, 'x'), std::string(10000, 'y')}),
                                         new_cell(), -1, request_named("PutObject"));
  r.set_rate_limiter(limiter);
  r.set_async_data_transfer_listener(tx);
  auto d = run(io, drain(r));
  EXPECT_FALSE(d.error);
  EXPECT_EQ(d.joined().size(), 20000u);
  // The same events as without a limiter: waiting for tokens neither splits a chunk nor adds
  // events.
  EXPECT_EQ(
      take_events(rx),
      (std::vector<Ev>{
          {S, 0, -1, -1}, {P, 10000, -1, 10000}, {P, 20000, -1, 10000}, {OK, 20000, -1, -1}}));
}

TEST(BodyReader, ChunkLargerThanCapacityFailsAfterThirtyWaits) {
  asio::io_context io;
  // Every acquire finds the bucket full, one token short of the chunk: each
  // wait is the 10 ms minimum.
  auto now = std::make_shared<std::chrono::system_clock::time_point>();
  int calls = 0;
  auto clock = [now, &calls] {
    ++calls;
    // An hour refills far more than the bucket can hold, so it is always at its capacity of
    // 1000000 and can never cover a chunk of 1000001 bytes.
    return *now += std::chrono::hours(1);
  };
  auto limiter = common::RateLimiter::create(1000000, 1000000, clock);
  auto [tx, rx] = AsyncDataTransferSender::channel(64);
  auto r = MultifunctionalReader::create(script({std::string(1000001, 'x')}), nullptr, -1,
                                         request_named("PutObject"));
  r.set_rate_limiter(limiter);
  r.set_async_data_transfer_listener(tx);
  auto d = run(io, drain(r));
  EXPECT_TRUE(d.chunks.empty());
  EXPECT_EQ(d.error, "exceeded max acquire times");
  // 31 attempts have 30 waits between them, after which the reader gives up instead of waiting
  // forever.
  EXPECT_EQ(calls, 1 + 31);  // construction, then 31 acquires
  // The Failed event already counts the 1000001 bytes, although the chunk was not delivered and
  // has no Progress event: the bytes are counted before the limiter is asked.
  EXPECT_EQ(take_events(rx), (std::vector<Ev>{{S, 0, -1, -1}, {F, 1000001, -1, -1}}));
}
