// Bucket operations, the bucket-type cache, file status and the append
// roads of flat and hierarchical buckets, against the service emulator.
#include <filesystem>
#include <fstream>
#include <qel_platform/crc64.hpp>
#include <set>

#include "async_test_fixture.hpp"
#include "orb_qel_sdk/asynchronous/bucket_ops.hpp"

namespace {

using namespace async_test;
using orb_qel_sdk::DateTime;
using orb_qel_sdk::internal::Result;
namespace bkt = orb_qel_sdk::bucket;
namespace obj = orb_qel_sdk::object;
namespace ops = orb_qel_sdk::asynchronous::ops;
using orb_qel_sdk::enumeration::BucketType;

std::uint64_t crc_of(std::string_view s) { return qel_platform::crc64(s); }

class OpsBucketTest : public EmulatorClientTest {
 protected:
  Result<obj::PutObjectOutput> put(const std::string& bucket, const std::string& key,
                                   const std::string& data) {
    auto in = obj::PutObjectFromBufferInput::new_input(bucket, key);
    if (!data.empty()) in.append_content_nocopy(data);
    return run(ops::put_object_from_buffer(*client, in));
  }
  Result<bkt::GetBucketTypeOutput> bucket_type(const std::string& name) {
    bkt::GetBucketTypeInput in;
    in.bucket = name;
    return run(ops::get_bucket_type(*client, in));
  }
  Result<obj::AppendObjectOutput> append(const std::string& bucket, const std::string& key,
                                         const std::string& data, std::int64_t offset,
                                         std::int64_t content_length, std::uint64_t pre_crc = 0,
                                         std::optional<std::uint64_t> caller_crc = std::nullopt) {
    auto in = obj::AppendObjectFromBufferInput::new_input(bucket, key);
    in.content_crc64 = caller_crc;
    in.set_content_with_bytes_list({qel_platform::Bytes::copy_from(data)});
    in.basic_input.offset = offset;
    in.basic_input.content_length = content_length;
    in.basic_input.pre_hash_crc64ecma = pre_crc;
    return run(ops::append_object_from_buffer(*client, in));
  }
};

TEST_F(OpsBucketTest, BucketLifecycle) {
  bkt::CreateBucketInput create;
  create.bucket = "ops-new-bkt";
  create.bucket_type = BucketType::Hns;
  auto c = run(ops::create_bucket(*client, create));
  ASSERT_TRUE(c) << c.error();

  bkt::HeadBucketInput head;
  head.bucket = "ops-new-bkt";
  auto h = run(ops::head_bucket(*client, head));
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->bucket_type, BucketType::Hns);
  EXPECT_FALSE(h->region.empty());

  auto l = run(ops::list_buckets(*client, bkt::ListBucketsInput{}));
  ASSERT_TRUE(l) << l.error();
  bool listed = false;
  for (const auto& b : l->buckets)
    listed = listed || (b.name == "ops-new-bkt" && b.bucket_type == BucketType::Hns);
  EXPECT_TRUE(listed);

  bkt::DeleteBucketInput del;
  del.bucket = "ops-new-bkt";
  ASSERT_TRUE(run(ops::delete_bucket(*client, del)));
  auto gone = run(ops::head_bucket(*client, head));
  ASSERT_FALSE(gone);
  ASSERT_NE(gone.error().as_server_error(), nullptr);
  EXPECT_EQ(gone.error().as_server_error()->status_code, 404);
}

TEST_F(OpsBucketTest, BucketTypeCacheServesHitsAndOneRequestForConcurrentMisses) {
  auto first = bucket_type("bkt");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->bucket_type, BucketType::Fns);
  auto second = bucket_type("bkt");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->request_info.request_id, first->request_info.request_id);
  EXPECT_EQ(journal_count("HeadBucket"), 1u);
  const auto life = first->expire_time - std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now());
  EXPECT_GT(life, std::chrono::seconds(590));
  EXPECT_LE(life, std::chrono::seconds(840));

  // Eight lookups of an uncached bucket at once: one HeadBucket request.
  emulator().reset_journal();
  emulator().add_fault(R"({"op":"HeadBucket","action":"delay","delay":0.3})");
  bkt::GetBucketTypeInput in;
  in.bucket = "hbkt";
  std::vector<qel_platform::JoinHandle<Result<bkt::GetBucketTypeOutput>>> handles;
  for (int i = 0; i < 8; ++i)
    handles.push_back(test_runtime()->spawn(ops::get_bucket_type(*client, in)));
  std::set<std::string> ids;
  for (auto& h : handles) {
    auto r = run(h.join());
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error();
    EXPECT_EQ((*r)->bucket_type, BucketType::Hns);
    ids.insert((*r)->request_info.request_id);
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(journal_count("HeadBucket"), 1u);
}

TEST_F(OpsBucketTest, BucketTypeFailuresAreNotCachedAndNamesAreChecked) {
  for (int i = 0; i < 2; ++i) {
    auto r = bucket_type("no-such-bkt");
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().as_server_error(), nullptr) << r.error();
    EXPECT_EQ(r.error().as_server_error()->status_code, 404);
  }
  EXPECT_EQ(journal_count("HeadBucket"), 2u);
  // The name is checked as given: surrounding blanks are refused.
  auto blank = bucket_type(" bkt");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "invalid bucket name, the character set is illegal");
  EXPECT_EQ(journal_count("HeadBucket"), 2u);
}

TEST_F(OpsBucketTest, BucketTypeEntryLivesUntilItsExpiryInclusive) {
  DateTime now = DateTime(std::chrono::seconds(1700000000));
  int draws = 0;
  ops::BucketTypeClock clock{[&] { return now; }, [&] { return draws++ == 0 ? 0 : 4; }};
  bkt::GetBucketTypeInput in;
  in.bucket = "bkt";
  auto first = run(ops::get_bucket_type(*client, in, clock));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->expire_time, now + std::chrono::minutes(10));
  const DateTime expiry = first->expire_time;

  now = expiry;  // equal: still valid
  ASSERT_TRUE(run(ops::get_bucket_type(*client, in, clock)));
  EXPECT_EQ(journal_count("HeadBucket"), 1u);

  now = expiry + std::chrono::nanoseconds(1);  // one nanosecond later: refreshed
  auto refreshed = run(ops::get_bucket_type(*client, in, clock));
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(journal_count("HeadBucket"), 2u);
  EXPECT_EQ(refreshed->expire_time, now + std::chrono::minutes(14));

  // A failed refresh keeps nothing new; the next lookup tries again.
  now = refreshed->expire_time + std::chrono::seconds(1);
  emulator().add_fault(R"({"op":"HeadBucket","action":"status","status":404})");
  ASSERT_FALSE(run(ops::get_bucket_type(*client, in, clock)));
  ASSERT_TRUE(run(ops::get_bucket_type(*client, in, clock)));
  EXPECT_EQ(journal_count("HeadBucket"), 4u);
}

TEST_F(OpsBucketTest, FileStatusByNamespaceKind) {
  ASSERT_TRUE(put("bkt", "stat/f.txt", "12345"));
  obj::GetFileStatusInput flat;
  flat.bucket = "bkt";
  flat.key = "stat/f.txt";
  auto f = run(ops::get_file_status(*client, flat));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->key, "stat/f.txt");
  EXPECT_EQ(f->size, 5);
  EXPECT_EQ(f->crc64, std::to_string(crc_of("12345")));
  EXPECT_TRUE(f->last_modified.has_value());
  EXPECT_FALSE(f->last_modified_text.has_value());
  EXPECT_EQ(journal_count("GetFileStatus"), 1u);
  EXPECT_EQ(journal_count("HeadObject"), 0u);

  ASSERT_TRUE(put("hbkt", "stat/h.txt", "abc"));
  emulator().reset_journal();
  obj::GetFileStatusInput tree;
  tree.bucket = "hbkt";
  tree.key = "stat/h.txt";
  auto h = run(ops::get_file_status(*client, tree));
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->size, 3);
  EXPECT_EQ(h->crc64, std::to_string(crc_of("abc")));
  EXPECT_TRUE(h->crc32.empty());
  EXPECT_TRUE(h->last_modified.has_value());
  EXPECT_FALSE(h->etag.empty());
  EXPECT_EQ(journal_count("HeadObject"), 1u);
  EXPECT_EQ(journal_count("GetFileStatus"), 0u);

  tree.key = "stat/none.txt";
  auto missing = run(ops::get_file_status(*client, tree));
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().as_server_error(), nullptr);
  EXPECT_EQ(missing.error().as_server_error()->status_code, 404);
}

TEST_F(OpsBucketTest, AppendOnFlatBucketChainsCrc) {
  auto a = append("bkt", "app/flat", "abc", 0, -1);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->next_append_offset, 3);
  EXPECT_EQ(a->hash_crc64ecma, crc_of("abc"));
  auto b = append("bkt", "app/flat", "def", 3, 3, a->hash_crc64ecma);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->next_append_offset, 6);
  EXPECT_EQ(b->hash_crc64ecma, crc_of("abcdef"));
  EXPECT_EQ(emulator().object("bkt", "app/flat").second, "abcdef");
  EXPECT_EQ(journal_count("AppendObject"), 2u);
  EXPECT_EQ(journal_count("HeadObject"), 0u);

  emulator().add_fault(R"({"op":"AppendObject","action":"wrong_crc","crc":99})");
  auto bad = append("bkt", "app/flat", "ghi", 6, 3, b->hash_crc64ecma);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            fmt::format("expect crc64 99, actual crc64 {}", crc_of("abcdefghi")));

  // The caller's CRC-64 of the appended bytes is chained in place of folding them again.
  auto c = append("bkt", "app/known", "abc", 0, 3, 0, crc_of("abc"));
  ASSERT_TRUE(c) << c.error();
  auto d = append("bkt", "app/known", "def", 3, 3, c->hash_crc64ecma, crc_of("def"));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->hash_crc64ecma, crc_of("abcdef"));
  auto wrong = append("bkt", "app/known", "ghi", 6, 3, d->hash_crc64ecma, 5);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            fmt::format("expect crc64 {}, actual crc64 {}", crc_of("abcdefghi"),
                        qel_platform::crc64_combine(crc_of("abcdef"), 5, 3)));

  auto negative = append("bkt", "app/flat2", "x", -1, 1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "invalid offset for append object");
}

TEST_F(OpsBucketTest, AppendOnHierarchicalBucketTakesItsRoads) {
  // Absent object: probe, then a put of the data.
  auto created = append("hbkt", "app/tree", "abc", 0, 3);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->next_append_offset, 3);
  EXPECT_EQ(created->hash_crc64ecma, crc_of("abc"));
  auto j = emulator().journal();
  EXPECT_EQ(count_of(j, "\"op\": \"HeadObject\""), 1u);
  EXPECT_EQ(count_of(j, "\"op\": \"PutObject\""), 1u);

  // Existing object holding data, offset 0: refused, nothing written.
  emulator().reset_journal();
  auto refused = append("hbkt", "app/tree", "zz", 0, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid offset,  expected 3, actual 0");
  EXPECT_EQ(journal_count("ModifyObject") + journal_count("PutObject"), 0u);

  // Offset above 0: a modify without a probe.
  emulator().reset_journal();
  auto more = append("hbkt", "app/tree", "de", 3, 2, created->hash_crc64ecma);
  ASSERT_TRUE(more) << more.error();
  EXPECT_EQ(more->next_append_offset, 5);
  EXPECT_EQ(more->hash_crc64ecma, crc_of("abcde"));
  EXPECT_EQ(journal_count("HeadObject"), 0u);
  EXPECT_EQ(journal_count("ModifyObject"), 1u);
  EXPECT_EQ(emulator().object("hbkt", "app/tree").second, "abcde");

  // Existing empty object: a modify conditioned on its ETag.
  ASSERT_TRUE(put("hbkt", "app/empty", ""));
  emulator().reset_journal();
  auto filled = append("hbkt", "app/empty", "xy", 0, 2);
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(filled->next_append_offset, 2);
  j = emulator().journal();
  EXPECT_EQ(count_of(j, "\"op\": \"HeadObject\""), 1u);
  EXPECT_EQ(count_of(j, "\"op\": \"ModifyObject\""), 1u);
  EXPECT_EQ(count_of(j, R"(["x-qel-if-match", ")"), 1u);
  EXPECT_EQ(emulator().object("hbkt", "app/empty").second, "xy");

  // A negative offset is refused before any probe or write.
  emulator().reset_journal();
  auto negative = append("hbkt", "app/neg", "abc", -1, 3);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "invalid offset for modify object");
  EXPECT_EQ(
      journal_count("HeadObject") + journal_count("PutObject") + journal_count("ModifyObject"), 0u);
  EXPECT_EQ(emulator().object("hbkt", "app/neg").first, 404);

  // Modify answer with a wrong CRC-64.
  emulator().add_fault(R"({"op":"ModifyObject","action":"wrong_crc","crc":5})");
  auto bad = append("hbkt", "app/tree", "f", 5, 1, more->hash_crc64ecma);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            fmt::format("expect crc64 5, actual crc64 {}", crc_of("abcdef")));
}

// An append at offset 0 of unknown length never changes an object that holds
// data, and creates an absent one, on both kinds of bucket.
TEST_F(OpsBucketTest, AppendAtStartWithUnknownLengthNeverOverwrites) {
  for (const std::string bucket : {"bkt", "hbkt"}) {
    SCOPED_TRACE(bucket);
    ASSERT_TRUE(put(bucket, "start/full", "hello world"));
    emulator().reset_journal();
    auto refused = append(bucket, "start/full", "XY", 0, -1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(emulator().object(bucket, "start/full").second, "hello world");
    EXPECT_EQ(journal_count("ModifyObject") + journal_count("PutObject"), 0u);

    auto created = append(bucket, "start/new", "XY", 0, -1);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->next_append_offset, 2);
    EXPECT_EQ(created->hash_crc64ecma, crc_of("XY"));
    EXPECT_EQ(emulator().object(bucket, "start/new").second, "XY");

    // Appending to what holds data at offset 0 is refused; at its end it goes on.
    auto again = append(bucket, "start/new", "ZZ", 0, -1);
    ASSERT_FALSE(again);
    auto more = append(bucket, "start/new", "ZZ", 2, -1, created->hash_crc64ecma);
    ASSERT_TRUE(more) << more.error();
    EXPECT_EQ(more->next_append_offset, 4);
    EXPECT_EQ(emulator().object(bucket, "start/new").second, "XYZZ");
  }
  // The hierarchical refusal names the object's length.
  auto refused = append("hbkt", "start/full", "XY", 0, -1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid offset,  expected 11, actual 0");
}

// The file form takes the same road.
TEST_F(OpsBucketTest, AppendFromFileOnHierarchicalBucketPutsAbsentObject) {
  const auto path =
      std::filesystem::temp_directory_path() / ("ops_append_" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << "file data";
  auto in = obj::AppendObjectFromFileInput::new_input("hbkt", "app/from-file");
  in.file_path = path.string();
  in.basic_input.content_length = 9;
  auto f = run(ops::append_object_from_file(*client, in));
  std::filesystem::remove(path);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->next_append_offset, 9);
  EXPECT_EQ(emulator().object("hbkt", "app/from-file").second, "file data");

  // Unknown length: the next offset is the size of the file sent.
  std::ofstream(path, std::ios::binary) << "twelve bytes";
  in.basic_input.key = "app/from-file-unsized";
  in.basic_input.content_length = -1;
  auto u = run(ops::append_object_from_file(*client, in));
  std::filesystem::remove(path);
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->next_append_offset, 12);
  EXPECT_EQ(emulator().object("hbkt", "app/from-file-unsized").second, "twelve bytes");
}

}  // namespace
