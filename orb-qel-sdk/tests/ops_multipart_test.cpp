// Multipart operations end to end against the service emulator.
#include <filesystem>
#include <fstream>
#include <qel_platform/crc64.hpp>

#include "async_test_fixture.hpp"
#include "orb_qel_sdk/asynchronous/multipart_ops.hpp"

namespace {

using namespace async_test;
using orb_qel_sdk::internal::Result;
namespace mp = orb_qel_sdk::multipart;
namespace obj = orb_qel_sdk::object;
namespace ops = orb_qel_sdk::asynchronous::ops;

// Expected checksums are computed here from the test's own bytes, so every comparison has a value
// that did not come from the service.
std::uint64_t crc_of(std::string_view s) { return qel_platform::crc64(s); }

// Both helpers block in run until the operation ends, so the tests read as plain sequences of
// create, upload and complete or abort.
class OpsMultipartTest : public EmulatorClientTest {
 protected:
  // Returns a string, so it can't use the ASSERT macros, which need a void function. A failed
  // creation is recorded as a non-fatal failure and yields an empty id; callers must assert that
  // the id is not empty before they use it.
  std::string create(const std::string& key) {
    auto c = run(ops::create_multipart_upload(
        *client, mp::CreateMultipartUploadInput::new_input("bkt", key)));
    EXPECT_TRUE(c) << c.error();
    if (!c) return {};
    EXPECT_EQ(c->key, key);
    return c->upload_id;
  }
  // Hands back the Result unchecked, because some tests expect the upload to fail. With caller_crc
  // left out, content_crc64 stays unset and the checksum is taken from the data.
  Result<mp::UploadPartOutput> part_from_buffer(
      const std::string& key, const std::string& upload_id, std::int64_t number,
      const std::string& data, std::optional<std::uint64_t> caller_crc = std::nullopt) {
    auto in = mp::UploadPartFromBufferInput::new_input("bkt", key, upload_id);
    in.basic_input.part_number = number;
    in.content_crc64 = caller_crc;
    in.set_content_with_bytes_list({qel_platform::Bytes::copy_from(data)});
    return run(ops::upload_part_from_buffer(*client, in));
  }
};

// The upload order is 3, 1, 2 and the completion list has the same order, yet the object must read
// 1, 2, 3: the part number decides the place of the bytes, not the time of arrival.
TEST_F(OpsMultipartTest, RoundTripWithPartsUploadedOutOfOrder) {
  const std::string key = "mp/object.bin";
  const std::string p1(3000, 'a'), p2(2000, 'b'), p3 = "tail";
  const std::string upload_id = create(key);
  ASSERT_FALSE(upload_id.empty());

  auto third = part_from_buffer(key, upload_id, 3, p3);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->part_number, 3);
  EXPECT_EQ(third->hash_crc64ecma, crc_of(p3));

  auto first = part_from_buffer(key, upload_id, 1, p1);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->part_number, 1);
  EXPECT_EQ(first->hash_crc64ecma, crc_of(p1));

  // The second part from a stream.
  auto stream_in = mp::UploadPartInput::new_with_part_number("bkt", key, upload_id, 2);
  // A streamed part goes through upload_part instead of the buffer operation, but must report the
  // same kind of checksum, that of its own 2000 bytes.
  stream_in.set_content(std::make_shared<orb_qel_sdk::reader::StreamVec>(p2));
  auto second = run(ops::upload_part(*client, stream_in));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->hash_crc64ecma, crc_of(p2));

  mp::ListMultipartUploadsInput list;
  list.bucket = "bkt";
  list.prefix = "mp/";
  auto uploads = run(ops::list_multipart_uploads(*client, list));
  ASSERT_TRUE(uploads) << uploads.error();
  bool listed = false;
  // The upload is looked up by id, not by position, so other open uploads under the prefix don't
  // disturb the check.
  for (const auto& u : uploads->uploads) {
    if (u.upload_id == upload_id) {
      listed = true;
      EXPECT_TRUE(u.initiated.has_value());
    }
  }
  EXPECT_TRUE(listed);

  auto done = mp::CompleteMultipartUploadInput::new_input("bkt", key, upload_id);
  // Each entry pairs a part number with the ETag that this part's upload returned. The list is
  // left unsorted on purpose, as the content check below expects ascending part order.
  done.parts = {{3, third->etag, 0, std::nullopt},
                {1, first->etag, 0, std::nullopt},
                {2, second->etag, 0, std::nullopt}};
  auto c = run(ops::complete_multipart_upload(*client, done));
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->etag.empty());
  EXPECT_EQ(c->key, key);
  // The checksum covers the joined object of 3000 + 2000 + 4 = 5004 bytes, not the separate parts.
  EXPECT_EQ(c->hash_crc64ecma, crc_of(p1 + p2 + p3));
  EXPECT_TRUE(c->callback_result.empty());
  EXPECT_EQ(emulator().object("bkt", key).second, p1 + p2 + p3);

  // The same input, now without parts and without complete_all, is refused for its empty list,
  // although the upload it names has already been completed.
  done.parts.clear();
  auto empty = run(ops::complete_multipart_upload(*client, done));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty parts for complete multipart upload");
}

TEST_F(OpsMultipartTest, PartFromFileRegion) {
  const std::string key = "mp/file.bin";
  const std::string upload_id = create(key);
  ASSERT_FALSE(upload_id.empty());
  const std::string part(3000, 'f');
  // The process id in the name keeps test processes that run at the same time from sharing the
  // file.
  const auto path =
      std::filesystem::temp_directory_path() / ("ops_part_" + std::to_string(::getpid()));
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the upload opens it.
  std::ofstream(path, std::ios::binary) << "skip" << part;
  auto in = mp::UploadPartFromFileInput::new_input("bkt", key, upload_id);
  in.basic_input.part_number = 1;
  in.file_path = path.string();
  // Steps over the four bytes of "skip". No length is set, so the part runs to the end of the
  // file: 3004 - 4 = 3000 bytes, which the checksum below confirms.
  in.offset = 4;
  auto up = run(ops::upload_part_from_file(*client, in));
  // Removed before the assertions, since a failing ASSERT returns at once and would leave the file
  // behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(up->part_number, 1);
  EXPECT_EQ(up->hash_crc64ecma, crc_of(part));
  // This upload is never completed, so the test ends it with an abort.
  mp::AbortMultipartUploadInput abort{{}, "bkt", key, upload_id};
  ASSERT_TRUE(run(ops::abort_multipart_upload(*client, abort)));
}

TEST_F(OpsMultipartTest, PartCrcMismatchAndRetryClasses) {
  const std::string key = "mp/retry.bin";
  const std::string upload_id = create(key);
  ASSERT_FALSE(upload_id.empty());

  // The fault falsifies only the checksum in the answer. In the message "expect" is the service's
  // value, 42, and "actual" the one of the bytes sent.
  emulator().add_fault(R"({"op":"UploadPart","action":"wrong_crc","crc":42})");
  auto bad = part_from_buffer(key, upload_id, 1, "part data");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            fmt::format("expect crc64 42, actual crc64 {}", crc_of("part data")));

  // A part from chunks is sent again after 500; a streamed part never is.
  emulator().reset_journal();
  emulator().add_fault(R"({"op":"UploadPart","action":"status","status":500})");
  auto again = part_from_buffer(key, upload_id, 1, "part data");
  ASSERT_TRUE(again) << again.error();
  // Two entries: the attempt that got the 500 and the one that succeeded. The reset above keeps
  // the earlier mismatched upload out of the count.
  EXPECT_EQ(journal_count("UploadPart"), 2u);

  emulator().reset_journal();
  emulator().add_fault(R"({"op":"UploadPart","action":"status","status":500})");
  auto stream_in = mp::UploadPartInput::new_with_part_number("bkt", key, upload_id, 2);
  stream_in.set_content(std::make_shared<orb_qel_sdk::reader::StreamVec>("streamed"));
  auto once = run(ops::upload_part(*client, stream_in));
  // One fault serves one request, so a second attempt would have succeeded; the failure itself
  // already shows that there was none.
  ASSERT_FALSE(once);
  EXPECT_EQ(journal_count("UploadPart"), 1u);

  // Completion is not sent again after 408.
  emulator().reset_journal();
  emulator().add_fault(R"({"op":"CompleteMultipartUpload","action":"status","status":408})");
  auto done = mp::CompleteMultipartUploadInput::new_input("bkt", key, upload_id);
  // Names the part that the retried upload stored, so the injected 408 is the only reason for the
  // completion to fail.
  done.parts = {{1, again->etag, 0, std::nullopt}};
  ASSERT_FALSE(run(ops::complete_multipart_upload(*client, done)));
  EXPECT_EQ(journal_count("CompleteMultipartUpload"), 1u);

  mp::AbortMultipartUploadInput abort{{}, "bkt", key, upload_id};
  // The fault answered in place of the completion, so the upload is still open and can be aborted.
  ASSERT_TRUE(run(ops::abort_multipart_upload(*client, abort)));
}

// A CRC-64 the caller computed stands for the body: the service's answer is checked against it,
// not against the bytes folded again.
TEST_F(OpsMultipartTest, PartTakesTheCallersCrc) {
  const std::string key = "mp/known.bin";
  const std::string upload_id = create(key);
  ASSERT_FALSE(upload_id.empty());
  auto ok = part_from_buffer(key, upload_id, 1, "part data", crc_of("part data"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->hash_crc64ecma, crc_of("part data"));
  // The bytes match those of part 1; only the given 77 is wrong. The service reports the true
  // checksum, so 77 lands on the "actual" side of the message.
  auto bad = part_from_buffer(key, upload_id, 2, "part data", 77);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            fmt::format("expect crc64 {}, actual crc64 77", crc_of("part data")));
  mp::AbortMultipartUploadInput abort{{}, "bkt", key, upload_id};
  ASSERT_TRUE(run(ops::abort_multipart_upload(*client, abort)));
}

TEST_F(OpsMultipartTest, PartCopyAndAbort) {
  auto src = obj::PutObjectFromBufferInput::new_input("bkt", "mp/source.txt");
  src.append_content_nocopy("0123456789");
  ASSERT_TRUE(run(ops::put_object_from_buffer(*client, src)));

  const std::string key = "mp/copied.bin";
  const std::string upload_id = create(key);
  ASSERT_FALSE(upload_id.empty());
  // The destination bucket and key come first, then the source bucket and key, then the upload id.
  auto copy = mp::UploadPartCopyInput::new_input("bkt", key, "bkt", "mp/source.txt", upload_id);
  copy.part_number = 1;
  // Both ends of the range are inclusive: 2 to 5 of "0123456789" is "2345", four bytes.
  copy.copy_source_range_start = 2;
  copy.copy_source_range_end = 5;
  auto c = run(ops::upload_part_copy(*client, copy));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->part_number, 1);
  EXPECT_FALSE(c->etag.empty());

  // A success status whose copy result has no ETag: a server error with
  // that status, not sent again.
  emulator().reset_journal();
  // The fault answers instead of copying, so part 1 keeps the content of the first, good copy. The
  // completion further down depends on that.
  emulator().add_fault(
      R"({"op":"UploadPartCopy","action":"status","status":200,"body":{"Code":"InternalError","Message":"copy failed"}})");
  auto bad = run(ops::upload_part_copy(*client, copy));
  ASSERT_FALSE(bad);
  const auto* se = bad.error().as_server_error();
  ASSERT_NE(se, nullptr) << bad.error();
  EXPECT_EQ(se->status_code, 200);
  EXPECT_EQ(se->code, "InternalError");
  EXPECT_EQ(se->message, "copy failed");
  EXPECT_EQ(journal_count("UploadPartCopy"), 1u);
  // A copy result that explains nothing fails for the ETag it lacks.
  emulator().add_fault(R"({"op":"UploadPartCopy","action":"status","status":200,"body":{}})");
  auto bare = run(ops::upload_part_copy(*client, copy));
  ASSERT_FALSE(bare);
  ASSERT_NE(bare.error().as_server_error(), nullptr) << bare.error();
  EXPECT_EQ(bare.error().as_server_error()->status_code, 200);
  // The empty document gives neither a code nor a message, so the code stays empty and the message
  // names the absent ETag instead.
  EXPECT_EQ(bare.error().as_server_error()->code, "");
  EXPECT_EQ(bare.error().message(), "the copy answer carries no ETag");

  auto done = mp::CompleteMultipartUploadInput::new_input("bkt", key, upload_id);
  // With complete_all set, an empty part list is accepted, and the service joins the parts it
  // holds, here only part 1.
  done.complete_all = true;
  auto all = run(ops::complete_multipart_upload(*client, done));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(emulator().object("bkt", key).second, "2345");

  // Aborting an upload discards it.
  const std::string other = create("mp/aborted.bin");
  mp::AbortMultipartUploadInput abort{{}, "bkt", "mp/aborted.bin", other};
  ASSERT_TRUE(run(ops::abort_multipart_upload(*client, abort)));
  // Repeating the abort proves that the first one took effect: the id is now unknown and gives a
  // 404.
  auto again = run(ops::abort_multipart_upload(*client, abort));
  ASSERT_FALSE(again);
  ASSERT_NE(again.error().as_server_error(), nullptr);
  EXPECT_EQ(again.error().as_server_error()->status_code, 404);
  // An empty id is reported with its own message, not with the 404 of an unknown one.
  abort.upload_id.clear();
  auto no_id = run(ops::abort_multipart_upload(*client, abort));
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "empty upload id");
}

}  // namespace
