// The write stream end to end: a core client of the public cloud against the service emulator,
// checked through the emulator's request journal and stored objects.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "backends/qel/qel_fixture.hpp"
#include "qel_platform/crc64.hpp"
#include "qel_platform/uuid.hpp"
#include "qelnativeclient_core/write_stream.hpp"

namespace qelnativeclient_core {
namespace {

namespace fs = std::filesystem;
using testing::qel_fixture;
using testing::shared_test_runtime;

constexpr std::int64_t kMiB = 1048576;

std::string random_bytes(std::size_t n, unsigned seed = 21) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size()))
    ++n;
  return n;
}

::testing::AssertionResult stored(const std::string& bucket, const std::string& key,
                                  const std::string& want) {
  auto got = qel_fixture().stored_object(bucket, key);
  if (got && *got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "stored " << (got ? std::to_string(got->size()) + " bytes" : "nothing") << ", want "
         << want.size() << " bytes";
}

class WriteStreamEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qel_fixture().start());
    qel_fixture().control(qel_platform::HttpMethod::Delete, "/__emulator__/faults");
    temp_folder = (fs::temp_directory_path() / ("ws-emu-" + qel_platform::uuid_v7())).string();
    auto config = qel_fixture().config();
    config.buffer_quota = 64 * kMiB;
    config.max_retry_count = 0;
    if (with_temp_files) config.temp_file_config = TempFileConfig{temp_folder, 64 * kMiB};
    auto made = QelClient::with_cloud_type(config);
    ASSERT_TRUE(made) << made.error().to_string();
    client = *made;
    key = "ws/" + qel_platform::uuid_v4();
    qel_fixture().reset_journal();
  }
  void TearDown() override {
    if (client) client->close(true);
    qel_fixture().control(qel_platform::HttpMethod::Delete, "/__emulator__/faults");
    fs::remove_all(temp_folder);
  }

  std::unique_ptr<WriteStream> put(const std::string& bucket) {
    auto made = client->put_object(bucket, key, WriteParameters{}, std::nullopt);
    EXPECT_TRUE(made) << made.error().to_string();
    if (!made) return nullptr;
    return std::unique_ptr<WriteStream>(dynamic_cast<WriteStream*>(made->release()));
  }
  void write_all(WriteStream& s, const std::string& data) {
    for (std::size_t at = 0; at < data.size(); at += 3 * kMiB) {
      auto w = s.write(bytes_of(data.substr(at, 3 * kMiB)));
      ASSERT_TRUE(w) << w.error().to_string();
    }
  }
  std::size_t ops(const std::string& op) {
    return count_of(qel_fixture().journal(), "\"op\": \"" + op + "\"");
  }
  // The journal's operations in order, for failure messages.
  std::string op_list() {
    const std::string j = qel_fixture().journal();
    std::string out;
    const std::string needle = "\"op\": \"";
    for (auto p = j.find(needle); p != std::string::npos; p = j.find(needle, p + 1)) {
      const auto start = p + needle.size();
      out += j.substr(start, j.find('"', start) - start) + " ";
    }
    return out;
  }
  std::size_t temp_files() const {
    if (!fs::exists(temp_folder)) return 0;
    std::size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(temp_folder)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  std::size_t open_uploads(const std::string& bucket) {
    auto listed = shared_test_runtime()->block_on(
        client->uni_client->list_multipart_uploads(bucket, key, "", "", 100));
    if (!listed || !*listed) return 999;
    return (*listed)->first.uploads.size();
  }

  bool with_temp_files = false;
  std::string temp_folder;
  QelClient::Ptr client;
  std::string key;
};

class WriteStreamEmulatorFiles : public WriteStreamEmulator {
 protected:
  void SetUp() override {
    with_temp_files = true;
    WriteStreamEmulator::SetUp();
  }
};

TEST_F(WriteStreamEmulator, SmallObjectIsOnePutAndEmptyCloseIsOneEmptyPut) {
  const std::string data = random_bytes(3 * kMiB);
  auto s = put("cbkt");
  ASSERT_TRUE(s);
  write_all(*s, data);
  ASSERT_TRUE(s->close());
  EXPECT_EQ(ops("PutObject"), 1u);
  EXPECT_EQ(ops("CreateMultipartUpload"), 0u);
  EXPECT_TRUE(stored("cbkt", key, data));
  EXPECT_EQ(s->object_info().crc64, qel_platform::crc64(data));

  key += "-empty";
  qel_fixture().reset_journal();
  auto e = put("cbkt");
  ASSERT_TRUE(e->close());
  EXPECT_EQ(ops("PutObject"), 1u);
  EXPECT_EQ(count_of(qel_fixture().journal(), "\"body_length\": 0"), 1u);
  EXPECT_TRUE(stored("cbkt", key, ""));
  EXPECT_EQ(client->memory_quota->used(), 0u);
}

TEST_F(WriteStreamEmulatorFiles, LargeObjectIsAMultipartUploadAndLeavesNoTempFiles) {
  const std::string data = random_bytes(8 * kMiB + 1, 5);
  auto s = put("cbkt");
  write_all(*s, data);
  ASSERT_TRUE(s->close());
  EXPECT_EQ(ops("CreateMultipartUpload"), 1u);
  EXPECT_EQ(ops("UploadPart"), 2u);
  EXPECT_EQ(ops("CompleteMultipartUpload"), 1u);
  EXPECT_EQ(ops("PutObject"), 0u);
  EXPECT_TRUE(stored("cbkt", key, data));
  EXPECT_EQ(temp_files(), 0u);
  EXPECT_EQ(client->temp_file_quota->used(), 0u);
  EXPECT_EQ(client->memory_quota->used(), 0u);
}

TEST_F(WriteStreamEmulator, CompletionCrcMismatchAndCompletionFailure) {
  qel_fixture().add_fault(
      R"({"op": "CompleteMultipartUpload", "action": "wrong_crc", "headers": {"x-qel-hash-crc64ecma": "12345"}})");
  auto s = put("cbkt");
  write_all(*s, random_bytes(9 * kMiB));
  auto closed = s->close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().message().starts_with("[write_stream] mismatched crc64, expected "))
      << closed.error().message();
  EXPECT_NE(closed.error().message().find(", actual 12345, "), std::string::npos);
  EXPECT_NE(closed.error().message().find(", bucket cbkt with key " + key + ", upload id "),
            std::string::npos);
  EXPECT_EQ(ops("AbortMultipartUpload"), 0u);

  key += "-fail";
  qel_fixture().reset_journal();
  qel_fixture().add_fault(
      R"({"op": "CompleteMultipartUpload", "action": "status", "status": 400, "times": null})");
  auto f = put("cbkt");
  write_all(*f, random_bytes(9 * kMiB));
  ASSERT_FALSE(f->close());
  EXPECT_EQ(ops("AbortMultipartUpload"), 1u);
  EXPECT_EQ(open_uploads("cbkt"), 0u);
}

TEST_F(WriteStreamEmulatorFiles, AbortSendsOneDeleteThenWritesReportIt) {
  auto s = put("cbkt");
  write_all(*s, random_bytes(17 * kMiB));
  ASSERT_TRUE(s->abort());
  // One DELETE when the upload was already created (none when the abort came first).
  EXPECT_EQ(ops("AbortMultipartUpload"), ops("CreateMultipartUpload")) << op_list();
  auto w = s->write(bytes_of("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "user abort");
  EXPECT_EQ(s->close().error().message(), "user abort");
  EXPECT_EQ(open_uploads("cbkt"), 0u);
  EXPECT_EQ(temp_files(), 0u);
  EXPECT_EQ(client->memory_quota->used(), 0u);
}

TEST_F(WriteStreamEmulator, DroppedStreamLeavesNoOpenUpload) {
  qel_fixture().add_fault(
      R"({"op": "UploadPart", "action": "delay", "delay": 1, "skip": 1, "times": null})");
  {
    auto s = put("cbkt");
    write_all(*s, random_bytes(25 * kMiB));
  }
  // The drop finishes in the background: wait for its abort request to be answered.
  ASSERT_TRUE(qel_fixture().wait_journal("AbortMultipartUpload")) << op_list();
  EXPECT_EQ(ops("AbortMultipartUpload"), 1u);
  EXPECT_EQ(ops("CompleteMultipartUpload"), 0u);
  EXPECT_EQ(open_uploads("cbkt"), 0u);
}

TEST_F(WriteStreamEmulator, CloseCancelledPartWayLeavesNoOpenUpload) {
  qel_fixture().add_fault(R"({"op": "UploadPart", "action": "delay", "delay": 1, "times": null})");
  {
    auto s = put("cbkt");
    // Two full parts go out while writing; the last byte goes out with the close.
    write_all(*s, random_bytes(16 * kMiB + 1));
    auto closing = shared_test_runtime()->spawn(s->async_close());
    ASSERT_TRUE(qel_fixture().wait_journal("UploadPart", 3, false)) << op_list();
    EXPECT_TRUE(s->is_closed());
    closing.abort();
    auto ended = closing.join_blocking();
    ASSERT_FALSE(ended);  // cancelled before the completion
  }
  // The drop ends what the cancelled close left behind.
  ASSERT_TRUE(qel_fixture().wait_journal("AbortMultipartUpload")) << op_list();
  EXPECT_EQ(ops("CompleteMultipartUpload"), 0u);
  EXPECT_EQ(open_uploads("cbkt"), 0u);
}

TEST_F(WriteStreamEmulator, FlushToRemoteOnFlatAndHierarchicalBuckets) {
  for (const std::string bucket : {"cbkt", "chbkt"}) {
    SCOPED_TRACE(bucket);
    key += "-" + bucket;
    qel_fixture().reset_journal();
    const std::string a = random_bytes(3 * kMiB, 1), b = random_bytes(2 * kMiB, 2);
    auto s = put(bucket);
    write_all(*s, a);
    ASSERT_TRUE(s->flush(true));
    EXPECT_TRUE(stored(bucket, key, a));
    write_all(*s, b);
    ASSERT_TRUE(s->close());
    EXPECT_TRUE(stored(bucket, key, a + b));
    if (bucket == "chbkt") {
      // A hierarchical bucket takes the append as a modify at the object's end.
      EXPECT_EQ(ops("AppendObject") + ops("ModifyObject"), 1u) << op_list();
    } else {
      // The flushed 3 MiB come back as the head of the next object, which is one part: one put.
      EXPECT_EQ(ops("CompleteMultipartUpload"), 1u) << op_list();
      EXPECT_EQ(ops("GetObject"), 1u) << op_list();
      EXPECT_EQ(ops("PutObject"), 1u) << op_list();
    }
  }
}

TEST_F(WriteStreamEmulator, AppendToANormalObjectCopiesRangesAndReadsTheTailBack) {
  const std::string old = random_bytes(10 * kMiB, 3);
  {
    auto s = put("cbkt");
    write_all(*s, old);
    ASSERT_TRUE(s->close());
  }
  auto head = client->head_object("cbkt", key, std::nullopt);
  ASSERT_TRUE(head);
  qel_fixture().reset_journal();
  auto made = client->append_object("cbkt", key, WriteParameters{},
                                    EtagSize{head->first.etag, head->first.size, head->first.crc64},
                                    std::nullopt);
  ASSERT_TRUE(made) << made.error().to_string();
  auto* s = dynamic_cast<WriteStream*>(made->get());
  EXPECT_EQ(s->offset(), 10 * kMiB);
  const std::string more = random_bytes(kMiB, 4);
  write_all(*s, more);
  ASSERT_TRUE(s->close());
  EXPECT_TRUE(stored("cbkt", key, old + more));
  EXPECT_EQ(ops("UploadPartCopy"), 1u);  // bytes 0..8 MiB-1
  EXPECT_EQ(ops("GetObject"), 1u);       // the 2 MiB tail
  EXPECT_NE(qel_fixture().journal().find("bytes=0-8388607"), std::string::npos);

  // An object at the size limit is refused before any request.
  qel_fixture().reset_journal();
  auto refused = client->append_object("cbkt", key, WriteParameters{},
                                       EtagSize{"e", 8 * kMiB * 10000, 0}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "exceed the max size, max size is [83886080000]");
  EXPECT_EQ(ops("HeadObject") + ops("HeadBucket"), 0u);
}

}  // namespace
}  // namespace qelnativeclient_core
