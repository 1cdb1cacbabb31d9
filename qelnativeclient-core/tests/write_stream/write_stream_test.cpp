// The write stream against the in-memory back end: upload roads, failures, aborts and the
// part store.
#include "qelnativeclient_core/write_stream.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "file_modes.hpp"
#include "qel_platform/crc64.hpp"
#include "qel_platform/digest.hpp"
#include "qel_platform/uuid.hpp"
#include "uni_client_fake.hpp"
#include "write_stream/memory_backend.hpp"
#include "write_stream/store.hpp"
#include "write_stream/upload_context.hpp"

namespace qelnativeclient_core {
namespace {

namespace fs = std::filesystem;
using orb_qel_sdk::enumeration::BucketType;
using testing::MemoryBackend;
using testing::RecordingMClient;

constexpr std::int64_t kChunk = 65536;
constexpr std::int64_t kPart = 262144;

std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Harness {
  std::shared_ptr<qel_platform::Runtime> rt = [] {
    qel_platform::RuntimeOptions o;
    o.worker_threads = 2;
    o.blocking_threads = 2;
    return *qel_platform::Runtime::create(o);
  }();
  std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>();
  std::shared_ptr<RecordingMClient> sink = std::make_shared<RecordingMClient>();
  std::shared_ptr<QuotaLimiter> memory = QuotaLimiter::create(64 * kChunk);
  BufferPool pool{kChunk, 4 * kChunk, memory};
  std::shared_ptr<QuotaLimiter> temp_quota = QuotaLimiter::create(0);
  std::optional<std::string> temp_folder;
  QelClient::Ptr client;

  Harness() {
    auto f = std::make_shared<ClientFactories>();
    f->backends = {orbinel_qel_backend(
        [b = backend](OrbinelQelArgs) -> QelResult<std::shared_ptr<UniClient>> { return b; })};
    f->streams = default_stream_builder();
    ClientConfig config;
    config.runtime = rt;
    InnerOptions inner{sink};
    inner.factories = f;
    auto c = rt->block_on(QelClient::with_runtime_inner(std::move(config), std::move(inner)));
    client = std::move(**c);
  }
  ~Harness() {
    client->close(false);
    if (temp_folder) fs::remove_all(*temp_folder);
  }
  void use_temp_folder() {
    temp_folder = (fs::temp_directory_path() / ("ws-test-" + qel_platform::uuid_v7())).string();
  }

  WriteStreamInputs inputs(std::string key = "obj") {
    WriteStreamInputs in{.buffer_pool = pool};
    in.bucket = "bkt";
    in.key = std::move(key);
    in.temp_file_folder = temp_folder;
    in.client = client;
    in.runtime = rt;
    in.buffer_pool = pool;
    in.temp_file_quota = temp_quota;
    in.metrics = sink;
    in.part_size = kPart;
    in.max_upload_part_tasks = 3;
    in.enable_crc = true;
    return in;
  }
  QelResult<WriteStream::Ptr> open(WriteStreamInputs in) {
    return *rt->block_on(WriteStream::create(std::move(in)));
  }
  WriteStream::Ptr stream(WriteStreamInputs in) {
    auto s = open(std::move(in));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().error());
    return std::move(*s);
  }
  // Writes `data` in pieces of the given sizes (cycled).
  void write_all(WriteStream& s, const std::string& data,
                 std::vector<std::size_t> pieces = {100000}) {
    std::size_t at = 0, i = 0;
    while (at < data.size()) {
      const std::size_t n = std::min(pieces[i++ % pieces.size()], data.size() - at);
      auto w = s.write(bytes_of(data.substr(at, n)));
      ASSERT_TRUE(w.has_value()) << w.error().error();
      ASSERT_EQ(*w, static_cast<std::int64_t>(n));
      at += n;
    }
  }
  bool nothing_held() const { return memory->used() == 0 && temp_quota->used() == 0; }
  std::size_t temp_files() const {
    if (!temp_folder || !fs::exists(*temp_folder)) return 0;
    std::size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(*temp_folder)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
};

// Object contents are compared without printing megabytes of bytes.
::testing::AssertionResult same(const std::optional<std::string>& got,
                                const std::optional<std::string>& want) {
  if (got == want) return ::testing::AssertionSuccess();
  auto describe = [](const std::optional<std::string>& s) {
    return s ? fmt::format("{} bytes, crc64 {}", s->size(), qel_platform::crc64(*s))
             : std::string("no object");
  };
  return ::testing::AssertionFailure() << "got " << describe(got) << ", want " << describe(want);
}

std::vector<std::string> without_reads(std::vector<std::string> ops) {
  std::erase_if(
      ops, [](const std::string& op) { return op == "get_bucket_type" || op == "head_object"; });
  return ops;
}

// ------------------------------------------------------------------ upload roads

TEST(WriteStreamRoads, SinglePutEmptyPutAndMultipartInMemoryAndInFiles) {
  for (bool files : {false, true}) {
    SCOPED_TRACE(files ? "temporary files" : "memory");
    Harness h;
    if (files) h.use_temp_folder();

    // Less than one part: one put carrying the bytes, with their CRC-64 checked.
    const std::string small = random_bytes(100000);
    auto s1 = h.stream(h.inputs("small"));
    h.write_all(*s1, small, {333, 70000});
    ASSERT_TRUE(s1->close().has_value());
    EXPECT_EQ(h.backend->journal(), std::vector<std::string>{"put_object"});
    EXPECT_TRUE(same(h.backend->object("small"), small));
    EXPECT_EQ(s1->object_info().crc64, qel_platform::crc64(small));
    EXPECT_TRUE(s1->close().has_value());  // a second close sends nothing
    EXPECT_EQ(h.backend->journal().size(), 1u);

    // Nothing written: one empty put.
    auto s2 = h.stream(h.inputs("empty"));
    ASSERT_TRUE(s2->close().has_value());
    EXPECT_TRUE(same(h.backend->object("empty"), ""));
    EXPECT_TRUE(s2->object_info().created);

    // Two and a half parts: create, three parts, completion with the whole CRC-64 checked.
    const std::string big = random_bytes(2 * kPart + kPart / 2, 9);
    auto s3 = h.stream(h.inputs("big"));
    h.write_all(*s3, big, {kPart, 1, 99999});
    EXPECT_EQ(s3->offset(), static_cast<std::int64_t>(big.size()));
    ASSERT_TRUE(s3->close().has_value());
    EXPECT_TRUE(same(h.backend->object("big"), big));
    EXPECT_EQ(h.backend->count("create_multipart_upload"), 1u);
    EXPECT_EQ(h.backend->count("upload_part"), 3u);
    EXPECT_EQ(h.backend->count("complete_multipart_upload"), 1u);
    EXPECT_EQ(s3->object_info().size, static_cast<std::int64_t>(big.size()));
    EXPECT_EQ(h.backend->open_uploads(), 0u);
    EXPECT_TRUE(h.nothing_held());
    EXPECT_EQ(h.temp_files(), 0u);

    // Bodies sent from memory carry the CRC-64 folded as they were filled (the put and the
    // three parts); without CRC-64 checks, none.
    const std::pair<std::size_t, std::size_t> carried{files ? 0 : 4, 0};
    EXPECT_EQ(h.backend->carried_crcs(), carried);
    auto unchecked = h.inputs("unchecked");
    unchecked.enable_crc = false;
    auto s4 = h.stream(std::move(unchecked));
    h.write_all(*s4, small, {4096});
    ASSERT_TRUE(s4->close().has_value());
    EXPECT_EQ(h.backend->carried_crcs(), carried);
  }
}

TEST(WriteStreamRoads, OnePermitInAllNeverDeadlocks) {
  Harness h;
  auto in = h.inputs();
  in.max_upload_part_tasks = 1;  // and no client-wide permits
  auto s = h.stream(std::move(in));
  const std::string data = random_bytes(6 * kPart + 5);
  h.write_all(*s, data, {kPart / 3});
  ASSERT_TRUE(s->close().has_value());
  EXPECT_TRUE(same(h.backend->object("obj"), data));
  EXPECT_EQ(h.backend->max_in_flight(), 1u);
}

// A write that finds no buffer memory free takes none meanwhile and waits for it; the object is
// the same whichever way each write went.
TEST(WriteStreamRoads, AWriteWithoutFreeMemoryTakesNoneAndWaitsForIt) {
  Harness h;
  auto s = h.stream(h.inputs());
  const std::string data = random_bytes(3 * kChunk);
  const std::size_t first = kChunk + 10;
  h.write_all(*s, data.substr(0, first), {first});
  const std::uint64_t held = h.memory->used();
  EXPECT_EQ(held, 2u * kChunk);
  const std::uint64_t rest = h.memory->capacity() - held;
  ASSERT_TRUE(h.memory->try_reserve_with_primary(rest, nullptr));
  QelResult<std::int64_t> second = 0;
  std::thread writer([&] { second = s->write(bytes_of(data.substr(first))); });
  while (h.memory->wait_count() == 0) std::this_thread::yield();
  EXPECT_EQ(h.memory->used(), h.memory->capacity());
  EXPECT_EQ(s->offset(), static_cast<std::int64_t>(first));
  h.memory->release(rest);
  writer.join();
  ASSERT_TRUE(second.has_value()) << second.error().error();
  EXPECT_EQ(*second, static_cast<std::int64_t>(data.size() - first));
  ASSERT_TRUE(s->close().has_value());
  EXPECT_EQ(h.backend->journal(), std::vector<std::string>{"put_object"});
  EXPECT_TRUE(same(h.backend->object("obj"), data));
  EXPECT_TRUE(h.nothing_held());
}

// The stream of a new object is made on the calling thread, with no request before the writes;
// on a runtime worker put_object is refused as every blocking call is.
TEST(WriteStreamRoads, PutObjectOfANewObjectSendsNothingBeforeClose) {
  Harness h;
  auto s = h.client->put_object("bkt", "made", WriteParameters{}, std::nullopt);
  ASSERT_TRUE(s.has_value()) << s.error().error();
  ASSERT_TRUE(*s);
  EXPECT_TRUE(h.backend->journal().empty());
  const std::string data = random_bytes(1000);
  ASSERT_TRUE((*s)->write(bytes_of(data)).has_value());
  ASSERT_TRUE((*s)->close().has_value());
  EXPECT_EQ(h.backend->journal(), std::vector<std::string>{"put_object"});
  EXPECT_TRUE(same(h.backend->object("made"), data));

  auto refused = *h.rt->block_on([](QelClient::Ptr c) -> asio::awaitable<QelResult<void>> {
    auto made = c->put_object("bkt", "worker", WriteParameters{}, std::nullopt);
    if (made) co_return QelResult<void>{};
    co_return std::unexpected(std::move(made.error()));
  }(h.client));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("blocking call refused"))
      << refused.error().message();
}

TEST(WriteStreamRoads, CloseRacingTheStagingOfPartTwoNeverPutsPartOneAlone) {
  // The whole temp-file quota goes to part 1, so part 2 still waits in the dispatcher when
  // close hands over part 3: part 1 must not travel as the whole object.
  Harness h;
  h.use_temp_folder();
  h.temp_quota = QuotaLimiter::create(kPart);
  auto s = h.stream(h.inputs());
  const std::string data = random_bytes(2 * kPart + 10);
  h.write_all(*s, data, {kPart});
  ASSERT_TRUE(s->close().has_value());
  EXPECT_TRUE(same(h.backend->object("obj"), data));
  EXPECT_EQ(h.backend->count("put_object"), 0u);
  EXPECT_TRUE(h.nothing_held());
  EXPECT_EQ(h.temp_files(), 0u);
}

TEST(WriteStreamRoads, AppendModeChainsOffsetsAndCrc) {
  Harness h;
  h.backend->set_bucket_type(BucketType::Hns);
  const std::string old = random_bytes(1000, 1);
  h.backend->put("obj", old, "Appendable");
  auto in = h.inputs();
  in.etag_size = EtagSize{"e0", 1000, qel_platform::crc64(old)};
  auto s = h.stream(std::move(in));
  EXPECT_EQ(s->offset(), 1000);
  const std::string more = random_bytes(2 * kPart + 7, 2);
  h.write_all(*s, more);
  ASSERT_TRUE(s->close().has_value());
  EXPECT_TRUE(same(h.backend->object("obj"), old + more));
  EXPECT_EQ(without_reads(h.backend->journal()),
            (std::vector<std::string>{"append_object", "append_object", "append_object"}));
  EXPECT_EQ(s->object_info().size, static_cast<std::int64_t>(old.size() + more.size()));

  // A CRC-64 the service answers differently cancels the upload.
  Harness h2;
  h2.backend->set_bucket_type(BucketType::Hns);
  h2.backend->put("obj", old, "Appendable");
  h2.backend->wrong_crc("append_object");
  auto in2 = h2.inputs();
  in2.etag_size = EtagSize{"e0", 1000, qel_platform::crc64(old)};
  auto s2 = h2.stream(std::move(in2));
  h2.write_all(*s2, more.substr(0, kPart));
  auto closed = s2->close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().message().starts_with(
      "[write_stream] append object encounter mismatch crc64, expected "))
      << closed.error().message();
}

TEST(WriteStreamRoads, ExistingObjectIsRecreatedByCopiesAndATailReadBack) {
  Harness h;
  const std::string old = random_bytes(2 * kPart + kPart / 2, 3);  // the tail is read back
  h.backend->put("obj", old);
  auto in = h.inputs();
  in.etag_size = EtagSize{"e0", static_cast<std::int64_t>(old.size()), qel_platform::crc64(old)};
  auto s = h.stream(std::move(in));
  const std::string more = random_bytes(1000, 4);
  h.write_all(*s, more);
  ASSERT_TRUE(s->close().has_value());
  EXPECT_TRUE(same(h.backend->object("obj"), old + more));
  EXPECT_EQ(h.backend->count("upload_part_copy"), 2u);
  EXPECT_EQ(h.backend->count("get_object"), 1u);
}

TEST(WriteStreamRoads, FlushToRemoteOnFlatAndHierarchicalBuckets) {
  for (BucketType type : {BucketType::Fns, BucketType::Hns}) {
    Harness h;
    h.backend->set_bucket_type(type);
    auto s = h.stream(h.inputs());
    const std::string a = random_bytes(kPart + 100, 5), b = random_bytes(kPart + 200, 6);
    h.write_all(*s, a);
    ASSERT_TRUE(s->flush(false).has_value());
    EXPECT_TRUE(same(h.backend->object("obj"), std::nullopt));
    ASSERT_TRUE(s->flush(true).has_value());
    EXPECT_TRUE(same(h.backend->object("obj"), a));
    h.write_all(*s, b);
    ASSERT_TRUE(s->close().has_value());
    EXPECT_TRUE(same(h.backend->object("obj"), a + b));
    if (type == BucketType::Hns) {
      EXPECT_GE(h.backend->count("append_object"), 1u);
    } else {
      EXPECT_EQ(h.backend->count("upload_part_copy"), 1u);  // the first part of a
      EXPECT_EQ(h.backend->count("complete_multipart_upload"), 2u);
    }
    EXPECT_EQ(h.backend->open_uploads(), 0u);
  }
}

TEST(WriteStreamRoads, CheckpointsAndResume) {
  Harness h;
  auto in = h.inputs();
  in.enable_checkpoint = true;
  auto s = h.stream(std::move(in));
  auto rx = s->checkpoint_receiver();
  ASSERT_TRUE(rx.has_value());
  const std::string data = random_bytes(3 * kPart, 8);
  h.write_all(*s, data);
  ASSERT_TRUE(s->close().has_value());
  auto last = rx->borrow();
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ((*last)->etag, "etag-complete");
  EXPECT_EQ((*last)->size, 3 * kPart);
  ASSERT_TRUE((*last)->uploaded_parts.has_value());
  EXPECT_EQ((*last)->uploaded_parts->size(), 3u);

  // Resume an upload whose parts 1 and 2 are already on the service.
  auto id = *h.rt->block_on(h.client->async_create_multipart_upload("bkt", "re", {}, std::nullopt));
  ASSERT_TRUE(id.has_value());
  const std::string head = random_bytes(2 * kPart, 11);
  UploadedParts parts;
  for (int p = 1; p <= 2; ++p) {
    auto up = *h.rt->block_on(h.client->async_upload_part_from_buffer(
        "bkt", "re", id->first, p,
        make_chunk_source(
            std::vector<ByteChunk>{ByteChunk::copy_from(head.substr((p - 1) * kPart, kPart))}),
        kPart, std::nullopt));
    ASSERT_TRUE(up.has_value());
    parts[p] = UploadedPart{up->first.etag, p, (p - 1) * kPart, kPart, up->first.crc64};
  }
  auto rin = h.inputs("re");
  rin.checkpoint_info = CheckpointInfo{id->first, parts};
  auto r = h.stream(std::move(rin));
  EXPECT_EQ(r->offset(), 2 * kPart);
  const std::string tail = random_bytes(1234, 12);
  h.write_all(*r, tail);
  ASSERT_TRUE(r->close().has_value());
  EXPECT_TRUE(same(h.backend->object("re"), head + tail));
}

// ------------------------------------------------------------------ construction and refusals

TEST(WriteStreamChecks, ConstructionRefusalsAndPartSizes) {
  EXPECT_EQ(normalize_write_part_size(0), 8388608);
  EXPECT_EQ(normalize_write_part_size(-5), 8388608);
  EXPECT_EQ(normalize_write_part_size(5368709120), 5368709120);
  EXPECT_EQ(normalize_write_part_size(6442450944), 5368709120);
  EXPECT_EQ(part_queue_capacity(8388608), 13u);
  EXPECT_EQ(part_queue_capacity(3145728), 34u);
  EXPECT_EQ(part_queue_capacity(104857601), 1u);

  Harness h;
  auto too_big = h.inputs();
  too_big.etag_size = EtagSize{"e", kPart * 10000, 0};
  auto r1 = h.open(std::move(too_big));
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().message(),
            fmt::format("exceed the max size, max size is [{}]", kPart * 10000));
  EXPECT_TRUE(h.backend->journal().empty());

  UploadedParts gap{{1, UploadedPart{"e1", 1, 0, kPart, 0}},
                    {3, UploadedPart{"e3", 3, 0, kPart, 0}}};
  struct Case {
    std::optional<EtagSize> etag_size;
    UploadedParts parts;
    const char* message;
  } cases[] = {
      {EtagSize{"e", 0, 0}, {}, "both etag_size and checkpoint_info are set"},
      {std::nullopt, gap, "invalid uploaded_parts of checkpoint_info"},
  };
  for (auto& c : cases) {
    auto in = h.inputs();
    in.etag_size = c.etag_size;
    in.checkpoint_info = CheckpointInfo{"upload-x", c.parts};
    auto r = h.open(std::move(in));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }

  // A missing object to continue fails with the head request's error.
  auto missing = h.inputs("nope");
  missing.etag_size = EtagSize{"e", 10, 0};
  auto r2 = h.open(std::move(missing));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().as_server_error()->status_code, 404);
}

TEST(WriteStreamChecks, WriteRefusals) {
  Harness h;
  auto s = h.stream(h.inputs());
  const std::string one = "x";
  auto wrong = *h.rt->block_on(s->async_write_offset(5, bytes_of(one)));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "unexpected start to write, expect 0, actual 5");
  auto empty = s->write({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0);
  ASSERT_TRUE(s->close().has_value());
  EXPECT_TRUE(s->is_closed());
  EXPECT_EQ(s->write(bytes_of(one)).error().message(), "write on closed object writer");
  EXPECT_EQ(s->flush(true).error().message(), "flush on closed object writer");
  EXPECT_EQ(s->abort().error().message(), "abort on closed object writer");
}

// ------------------------------------------------------------------ failures and aborts

TEST(WriteStreamFailures, CompletionCrcMismatchAndCompletionError) {
  {
    Harness h;
    h.backend->wrong_crc("complete_multipart_upload");
    auto s = h.stream(h.inputs());
    const std::string data = random_bytes(2 * kPart);
    h.write_all(*s, data);
    auto closed = s->close();
    ASSERT_FALSE(closed.has_value());
    const std::uint64_t crc = qel_platform::crc64(data);
    EXPECT_EQ(closed.error().message(),
              fmt::format("[write_stream] mismatched crc64, expected {}, actual {}, bucket bkt "
                          "with key obj, upload id upload-1",
                          crc, crc ^ 1));
    EXPECT_EQ(h.backend->count("abort_multipart_upload"), 0u);
    const auto lines = h.sink->lines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "counter qelclient.write.mismatch.crc 1 bucket=bkt;"),
        lines.end());
  }
  {
    Harness h;
    h.backend->fail("complete_multipart_upload");
    auto s = h.stream(h.inputs());
    h.write_all(*s, random_bytes(2 * kPart));
    auto closed = s->close();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().as_server_error()->status_code, 500);
    EXPECT_EQ(h.backend->count("abort_multipart_upload"), 1u);
    EXPECT_EQ(h.backend->open_uploads(), 0u);
    EXPECT_TRUE(h.nothing_held());
  }
}

TEST(WriteStreamFailures, PartFailureCancelsAndLaterCallsReportIt) {
  Harness h;
  h.backend->fail("upload_part");
  auto s = h.stream(h.inputs());
  // A write after the failure reports it too; the close does in any case.
  const std::string data = random_bytes(3 * kPart);
  for (std::size_t at = 0; at < data.size(); at += kPart) {
    if (!s->write(bytes_of(data.substr(at, kPart)))) break;
  }
  auto closed = s->close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(
      closed.error().message().starts_with("[write_stream] upload part in bucket bkt with key obj "
                                           "failed, upload id upload-1, part number "))
      << closed.error().message();
  // The service's answer itself comes back, not only its text.
  ASSERT_TRUE(closed.error().is_server_error());
  EXPECT_EQ(closed.error().as_server_error()->status_code, 500);
  EXPECT_EQ(h.backend->count("complete_multipart_upload"), 0u);
  EXPECT_EQ(h.backend->count("abort_multipart_upload"), 1u);
  EXPECT_TRUE(h.nothing_held());
}

TEST(WriteStreamFailures, AbortSendsOneDeleteAndReleasesEverything) {
  Harness h;
  h.use_temp_folder();
  auto s = h.stream(h.inputs());
  h.write_all(*s, random_bytes(3 * kPart + 17));
  ASSERT_TRUE(h.backend->wait_entered("upload_part", 3));
  ASSERT_TRUE(s->abort().has_value());
  ASSERT_TRUE(s->abort().has_value());  // twice is fine
  EXPECT_EQ(h.backend->count("abort_multipart_upload"), 1u);
  EXPECT_EQ(h.backend->open_uploads(), 0u);
  EXPECT_FALSE(s->is_closed());
  EXPECT_EQ(s->write(bytes_of("x")).error().message(), "user abort");
  EXPECT_EQ(s->flush(false).error().message(), "user abort");
  EXPECT_EQ(s->close().error().message(), "user abort");
  EXPECT_EQ(h.backend->count("complete_multipart_upload"), 0u);
  EXPECT_TRUE(h.nothing_held());
  EXPECT_EQ(h.temp_files(), 0u);
}

TEST(WriteStreamFailures, AbortWhileTheFirstPartWaitsForTheDecision) {
  // The first part is staged and waits to learn whether it is the whole object; abort must end it.
  Harness h;
  auto s = h.stream(h.inputs());
  h.write_all(*s, random_bytes(kPart));
  ASSERT_TRUE(s->abort().has_value());
  EXPECT_EQ(s->close().error().message(), "user abort");
  EXPECT_TRUE(h.backend->journal().empty());
  EXPECT_TRUE(h.nothing_held());
}

TEST(WriteStreamFailures, DroppedStreamAbortsItsOpenUpload) {
  Harness h;
  h.backend->close_gate("upload_part");
  {
    auto s = h.stream(h.inputs());
    h.write_all(*s, random_bytes(3 * kPart));
    ASSERT_TRUE(h.backend->wait_entered("upload_part", 2));
  }
  ASSERT_TRUE(h.backend->wait_open_uploads(0));
  h.backend->open_gate("upload_part");
  EXPECT_EQ(h.backend->count("abort_multipart_upload"), 1u);
  EXPECT_EQ(h.backend->count("complete_multipart_upload"), 0u);
}

TEST(WriteStreamFailures, AnAbortAbandonsTheSinglePutInFlight) {
  Harness h;
  h.backend->close_gate("put_object");
  auto s = h.stream(h.inputs());
  h.write_all(*s, random_bytes(1000));
  auto closing = h.rt->spawn(s->async_close());
  ASSERT_TRUE(h.backend->wait_entered("put_object", 1));
  // The reason is recorded and the upload's waits woken at the call; the close ends with it
  // while the put is still held at the gate.
  auto giving_up = s->async_give_up("stop");
  auto closed = closing.join_blocking();
  ASSERT_TRUE(closed.has_value());
  ASSERT_FALSE(closed->has_value());
  EXPECT_EQ(closed->error().message(), "stop");
  h.rt->block_on(std::move(giving_up));
  h.backend->open_gate("put_object");
  EXPECT_TRUE(h.nothing_held());
}

TEST(WriteStreamFailures, AGiveUpReachesThePutOfABlockedClose) {
  // The close blocks its own thread, which runs the put itself; the give-up comes from another.
  Harness h;
  h.backend->close_gate("put_object");
  auto s = h.stream(h.inputs());
  h.write_all(*s, random_bytes(1000));
  std::optional<QelResult<void>> closed;
  std::thread closer([&] { closed = s->close(); });
  ASSERT_TRUE(h.backend->wait_entered("put_object", 1));
  h.rt->block_on(s->async_give_up("stop"));
  closer.join();
  ASSERT_TRUE(closed.has_value());
  ASSERT_FALSE(closed->has_value());
  EXPECT_EQ(closed->error().message(), "stop");
  h.backend->open_gate("put_object");
  EXPECT_TRUE(h.nothing_held());
}

// A give-up (the interpreter's exit gives every open stream up) aborts the open upload at once,
// not after the close that holds the writer lock has ended.
TEST(WriteStreamFailures, AGiveUpAbortsTheUploadWhileACloseHoldsTheStream) {
  Harness h;
  h.backend->close_gate("complete_multipart_upload");
  auto s = h.stream(h.inputs());
  h.write_all(*s, random_bytes(3 * kPart));
  auto closing = h.rt->spawn(s->async_close());
  ASSERT_TRUE(h.backend->wait_entered("complete_multipart_upload", 1));
  auto giving_up = h.rt->spawn(s->async_give_up("dropped by user"));
  EXPECT_TRUE(h.backend->wait_open_uploads(0, std::chrono::seconds(5)));
  h.backend->open_gate("complete_multipart_upload");
  (void)giving_up.join_blocking();
  auto closed = closing.join_blocking();
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(closed->has_value());
  EXPECT_FALSE(h.backend->object("obj").has_value());
  EXPECT_TRUE(h.nothing_held());
}

TEST(WriteStreamFailures, FailedCombineFailsTheStream) {
  Harness h;
  const std::string old = random_bytes(kPart + 1000, 3);
  h.backend->put("obj", old);
  h.backend->fail("get_object");
  auto in = h.inputs();
  in.etag_size = EtagSize{"e0", static_cast<std::int64_t>(old.size()), qel_platform::crc64(old)};
  auto s = h.stream(std::move(in));
  auto w = s->write(bytes_of("new bytes"));
  ASSERT_FALSE(w.has_value());
  // Neither a later write nor close may complete an object without the old tail.
  EXPECT_FALSE(s->write(bytes_of("more")).has_value());
  EXPECT_FALSE(s->close().has_value());
  EXPECT_EQ(h.backend->count("complete_multipart_upload"), 0u);
  EXPECT_TRUE(same(h.backend->object("obj"), old));
  EXPECT_EQ(h.backend->open_uploads(), 0u);
}

// A write refused after earlier bytes were taken fails the stream as a failed part does: close
// fails and nothing is stored, whether the bytes were still in hand or parts were on their way.
TEST(WriteStreamFailures, AWriteRefusedPastTheMaxSizeFailsTheStream) {
  constexpr std::int64_t kSmallPart = 1000;
  const std::string max_text =
      fmt::format("exceed the max size, max size is {}", kSmallPart * 10000);
  for (const std::size_t before : {std::size_t{100}, std::size_t{5 * kSmallPart + 1}}) {
    SCOPED_TRACE(before);
    Harness h;
    auto in = h.inputs();
    in.part_size = kSmallPart;
    auto s = h.stream(std::move(in));
    h.write_all(*s, random_bytes(before), {before});
    if (before > kSmallPart) {
      ASSERT_TRUE(h.backend->wait_entered("upload_part", 1));
    }
    const std::string past(static_cast<std::size_t>(kSmallPart * 10000) - before + 1, 'x');
    auto refused = s->write(bytes_of(past));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), max_text);
    EXPECT_EQ(s->offset(), static_cast<std::int64_t>(before));
    EXPECT_EQ(s->write(bytes_of("more")).error().message(), max_text);
    auto closed = s->close();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().message(), max_text);
    EXPECT_FALSE(h.backend->object("obj").has_value());
    EXPECT_EQ(h.backend->count("put_object"), 0u);
    EXPECT_EQ(h.backend->count("complete_multipart_upload"), 0u);
    EXPECT_EQ(h.backend->open_uploads(), 0u);
    EXPECT_TRUE(h.nothing_held());
  }
}

// A write whose caller stops waiting while it waits for buffer memory has dropped the part that
// held the earlier bytes: the stream is given up rather than closed without them.
TEST(WriteStreamFailures, AWriteCancelledAtAWaitFailsTheStream) {
  Harness h;
  auto s = h.stream(h.inputs());
  h.write_all(*s, random_bytes(100), {100});
  const std::uint64_t rest = h.memory->capacity() - h.memory->used();
  ASSERT_TRUE(h.memory->try_reserve_with_primary(rest, nullptr));
  const std::string more = random_bytes(2 * kChunk, 5);
  auto writing = h.rt->spawn(s->async_write(bytes_of(more)));
  while (h.memory->wait_count() == 0) std::this_thread::yield();
  writing.abort();
  auto ended = writing.join_blocking();
  EXPECT_FALSE(ended.has_value());  // cancelled
  h.memory->release(rest);
  auto closed = s->close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "write cancelled before it ended");
  EXPECT_FALSE(h.backend->object("obj").has_value());
  EXPECT_TRUE(h.backend->journal().empty());
  EXPECT_TRUE(h.nothing_held());
}

// A part file that cannot be written (here: past the process's file-size limit, as a full disk
// would refuse it) fails the stream with the file system's own cause.
TEST(WriteStreamFailures, APartFileThatCannotBeWrittenNamesItsCause) {
  Harness h;
  h.use_temp_folder();
  struct FileSizeLimit {
    rlimit before{};
    void (*handler)(int) = nullptr;
    explicit FileSizeLimit(rlim_t bytes) {
      getrlimit(RLIMIT_FSIZE, &before);
      handler = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
      rlimit lowered = before;
      lowered.rlim_cur = bytes;
      setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
      setrlimit(RLIMIT_FSIZE, &before);
      std::signal(SIGXFSZ, handler);
    }
  };
  std::optional<QelResult<void>> closed;
  {
    FileSizeLimit limit(kChunk);
    auto s = h.stream(h.inputs());
    for (int i = 0; i < 3 && s->write(bytes_of(random_bytes(kPart))); ++i) {
    }
    closed = s->close();
  }
  ASSERT_FALSE(closed->has_value());
  const std::string text = closed->error().message();
  EXPECT_TRUE(text.starts_with("dispatch part to store failed, ")) << text;
  EXPECT_NE(text.find(std::strerror(EFBIG)), std::string::npos) << text;
  EXPECT_FALSE(h.backend->object("obj").has_value());
  EXPECT_EQ(h.temp_files(), 0u);
  EXPECT_TRUE(h.nothing_held());
}

// ------------------------------------------------------------------ upload permits

TEST(WriteStreamPermits, FreePermitsComeFromEitherSourceAndAnAbortEndsTheWait) {
  Harness h;
  auto ctx = std::make_shared<UploadContext>(UploadContext::Init{
      .write_param = std::make_shared<const WriteParam>(WriteParam{"bkt", "k", {}, {}, {}}),
      .abort_notify = std::make_shared<qel_platform::Notify>()});
  auto own = TokenAcquirer::create(1);
  auto shared = TokenAcquirer::create(1);
  auto take = [&](std::shared_ptr<TokenAcquirer> shared_source) {
    return *h.rt->block_on(acquire_upload_permit(UploadPermits{own, shared_source}, ctx));
  };
  // Both sources have a permit free: either may give it, as neither is preferred.
  int from_shared = 0, from_own = 0;
  for (int i = 0; i < 64; ++i) {
    auto permit = take(shared);
    ASSERT_TRUE(permit.has_value());
    ++(shared->available_permits() == 0 ? from_shared : from_own);
  }
  EXPECT_GT(from_shared, 0);
  EXPECT_GT(from_own, 0);
  {
    auto held = own->try_acquire();
    auto permit = take(shared);
    ASSERT_TRUE(permit.has_value());
    EXPECT_EQ(shared->available_permits(), 0u);
  }
  // No permit free: the wait ends with one given back, or with the abort.
  auto held = own->try_acquire();
  auto waiting = h.rt->spawn(acquire_upload_permit(UploadPermits{own, nullptr}, ctx));
  held.reset();
  auto got = waiting.join_blocking();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->has_value());
  got->reset();
  held = own->try_acquire();
  auto other = shared->try_acquire();
  waiting = h.rt->spawn(acquire_upload_permit(UploadPermits{own, shared}, ctx));
  h.rt->block_on(ctx->cancel("stop"));
  got = waiting.join_blocking();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  // Once aborted, no permit is taken even when one is free.
  held.reset();
  EXPECT_FALSE(take(shared).has_value());
  EXPECT_EQ(own->available_permits(), 1u);
}

// ------------------------------------------------------------------ part store

TEST(WriteStreamStore, FilesAreNamedByPartAndOffsetAndGoAwayOnRelease) {
  Harness h;
  h.use_temp_folder();
  h.temp_quota = QuotaLimiter::create(kPart);
  auto run = [&](auto op) { return *h.rt->block_on(std::move(op)); };
  auto store = run(Store::create(h.temp_folder, h.temp_quota, h.sink, kPart, 1, 0));
  ASSERT_TRUE(store.has_value());
  auto filled = [&](std::string text) {
    return [](BufferPool pool, std::string text) -> asio::awaitable<Part> {
      Part p = Part::upload(pool, kPart, true);
      std::size_t at = 0;
      while (at < text.size()) {
        auto n = co_await p.fill(bytes_of(text).subspan(at), nullptr);
        at += static_cast<std::size_t>(*n);
      }
      co_return p;
    }(h.pool, std::move(text));
  };
  ASSERT_TRUE(run((*store)->push(run(filled("first")), "bkt", "k", nullptr)));
  auto item = run((*store)->pull());
  ASSERT_TRUE(item.has_value());
  auto& file = std::get<FileContent>(*item->content);
  EXPECT_EQ(fs::path(file.path).filename().string().substr(0, 4), "1_0_");
  EXPECT_TRUE(file.path.ends_with(".temp"));
  EXPECT_EQ(*file.crc64, qel_platform::crc64("first"));
  EXPECT_EQ(h.temp_quota->used(), 5u);
  EXPECT_EQ(h.memory->used(), 0u);  // the buffer went back once the bytes were on disk

  // A second part waits for quota; the abort of its wait leaves no file behind.
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto signal = std::make_shared<qel_platform::Notify>();
  AbortHook hook{{signal}, [aborted] { return aborted->load(); }};
  auto big = run(filled(random_bytes(kPart)));
  auto pending = h.rt->spawn((*store)->push(std::move(big), "bkt", "k", &hook));
  while (h.temp_quota->wait_count() == 0) std::this_thread::yield();
  aborted->store(true);
  signal->notify_waiters();
  auto pushed = pending.join_blocking();
  ASSERT_TRUE(pushed.has_value());
  EXPECT_FALSE(*pushed);
  EXPECT_EQ((*store)->next_part_number(), 2);
  EXPECT_EQ(h.temp_files(), 1u);
  run(item->release());
  run(item->release());
  EXPECT_EQ(h.temp_files(), 0u);
  EXPECT_TRUE(h.nothing_held());
}

// A part filled with `text`, made on the harness's pool.
Part filled_part(Harness& h, std::string text) {
  return *h.rt->block_on([](BufferPool pool, std::string text) -> asio::awaitable<Part> {
    Part p = Part::upload(pool, kPart, true);
    std::size_t at = 0;
    while (at < text.size()) {
      auto n = co_await p.fill(bytes_of(text).subspan(at), nullptr);
      at += static_cast<std::size_t>(*n);
    }
    co_return p;
  }(h.pool, std::move(text)));
}

// Uploading bytes are their owner's alone whatever the umask: the store's folders get 0700, its
// part files 0600.
TEST(WriteStreamStore, FoldersAndPartFilesAreTheOwnersAlone) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    Harness h;
    h.use_temp_folder();
    testing::UmaskScope umask(mask);
    auto run = [&](auto op) { return *h.rt->block_on(std::move(op)); };
    auto store = run(Store::create(h.temp_folder, h.temp_quota, h.sink, kPart, 1, 0));
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(run((*store)->push(filled_part(h, "bytes"), "bkt", "k", nullptr)));
    auto item = run((*store)->pull());
    ASSERT_TRUE(item.has_value());
    const fs::path file = std::get<FileContent>(*item->content).path;
    const fs::path folder = fs::path(*h.temp_folder) / "write_stream";
    const std::string hex = qel_platform::sha256_hex("bktk");
    const struct {
      fs::path path;
      int mode;
    } expected[] = {{*h.temp_folder, 0700},
                    {folder, 0700},
                    {folder / hex.substr(0, 2), 0700},
                    {folder / hex.substr(0, 2) / hex.substr(2), 0700},
                    {file, 0600}};
    for (const auto& e : expected) EXPECT_EQ(testing::mode_of(e.path), e.mode) << e.path;
    run(item->release());
  }
}

// A link planted at an object's folder fails the part's staging; nothing reaches its target.
TEST(WriteStreamStore, LinkAtAnObjectFolderIsRefused) {
  const std::string hex = qel_platform::sha256_hex("bktk");
  for (const std::string& below : {hex.substr(0, 2), hex.substr(0, 2) + "/" + hex.substr(2)}) {
    SCOPED_TRACE(below);
    Harness h;
    h.use_temp_folder();
    auto run = [&](auto op) { return *h.rt->block_on(std::move(op)); };
    auto store = run(Store::create(h.temp_folder, h.temp_quota, h.sink, kPart, 1, 0));
    ASSERT_TRUE(store.has_value());
    const fs::path target = fs::path(*h.temp_folder) / "target";
    const fs::path link = fs::path(*h.temp_folder) / "write_stream" / below;
    fs::create_directories(target);
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(target, link);
    EXPECT_FALSE(run((*store)->push(filled_part(h, "bytes"), "bkt", "k", nullptr)));
    EXPECT_TRUE(testing::is_empty_folder(target));
    EXPECT_TRUE(h.nothing_held());
  }
}

TEST(WriteStreamStore, SequentialPartsStopAtTheFirstGap) {
  auto part = [](std::int64_t n) { return UploadedPart{"e", n, 0, 1, 0}; };
  struct Case {
    std::vector<std::int64_t> numbers;
    std::size_t expected;  // 0: none
  } cases[] = {{{1, 2, 4}, 2}, {{2, 3}, 0}, {{1, 2, 3}, 3}};
  for (auto& c : cases) {
    UploadedParts parts;
    for (auto n : c.numbers) parts[n] = part(n);
    MultipartUploadMeta meta(parts);
    auto seq = meta.get_sequential_object_parts();
    EXPECT_EQ(seq ? seq->size() : 0u, c.expected);
  }
  MultipartUploadMeta meta(std::nullopt);
  EXPECT_FALSE(meta.get_sequential_object_parts().has_value());
  meta.add_object_part(3, part(3));
  meta.add_object_part(1, part(1));
  meta.add_object_part(2, part(2));
  auto [sorted, total] = meta.get_sorted_object_parts();
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].part_number, 1);
  EXPECT_EQ(sorted[2].part_number, 3);
  EXPECT_EQ(total, 3);
  EXPECT_TRUE(meta.get_sorted_object_parts().first.empty());
}

}  // namespace
}  // namespace qelnativeclient_core
