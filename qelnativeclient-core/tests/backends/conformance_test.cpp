// The back-end conformance suite (see backend_fixture.hpp): every UniClient slot end to end,
// through a core client, against each back end's emulator.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "backends/backend_fixture.hpp"
#include "qel_platform/crc64.hpp"

namespace qelnativeclient_core::testing {
namespace {

namespace fs = std::filesystem;

class BackendConformance : public ::testing::TestWithParam<BackendParam> {
 public:
  void SetUp() override {
    fixture = GetParam().fixture;
    ASSERT_TRUE(fixture->start()) << "emulator did not start";
    auto made = fixture->make_client();
    ASSERT_TRUE(made) << made.error().to_string();
    client = *made;
    bucket = fixture->bucket();
  }
  void TearDown() override {
    if (client) client->close(false);
    for (const auto& f : temp_files) fs::remove(f);
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    auto r = client->runtime->block_on(std::move(op));
    if (!r) throw std::runtime_error("blocking call refused: " + r.error().message());
    return std::move(*r);
  }
  UniClient& uni() { return *client->uni_client; }
  bool refuses(const std::string& slot) const { return fixture->refused().contains(slot); }
  BackendTraits traits() const { return fixture->traits(); }
  std::string refusal(const std::string& slot) const { return fixture->refused().at(slot); }

  // Puts `data` at `key` in two chunks through the core client.
  PutResult put(const std::string& key, const std::string& data, WriteParameters wp = {},
                std::optional<MetaParameters> meta = std::nullopt) {
    const auto half = data.size() / 2;
    std::vector<ByteChunk> chunks{ByteChunk::copy_from(std::string_view(data).substr(0, half)),
                                  ByteChunk::copy_from(std::string_view(data).substr(half))};
    auto r = run(client->async_put_object_from_buffer(
        bucket, key, make_chunk_source(std::move(chunks)), static_cast<std::int64_t>(data.size()),
        std::move(wp), std::move(meta)));
    if (!r) ADD_FAILURE() << "put " << key << ": " << r.error().to_string();
    return r ? r->first : PutResult{};
  }
  // Reads a whole body stream.
  std::string read_all(ByteChunkStreamPtr& body) {
    std::string all;
    for (;;) {
      auto chunk = run(body->next());
      if (!chunk) {
        ADD_FAILURE() << "body error: " << chunk.error();
        return all;
      }
      if (!*chunk) return all;
      all.append((*chunk)->view());
    }
  }
  std::string temp_file(const std::string& data) {
    auto path = fs::temp_directory_path() / ("conformance-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(temp_files.size()));
    std::ofstream(path, std::ios::binary) << data;
    temp_files.push_back(path);
    return path.string();
  }
  static std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 61);
    return s;
  }
  static std::uint64_t crc(std::string_view s) { return qel_platform::crc64_update(0, s); }

  BackendFixture* fixture = nullptr;
  QelClient::Ptr client;
  std::string bucket;
  std::vector<fs::path> temp_files;
};

// A test of a slot the back end refuses is skipped: RefusedSlots checks the refusal.
#define SKIP_IF_REFUSED(slot) \
  if (refuses(slot))          \
  GTEST_SKIP() << (slot) << " is refused by this back end (checked by RefusedSlots)"

// ---------------------------------------------------------------- object reads and writes

TEST_P(BackendConformance, PutHeadGetRangeAndDelete) {
  const std::string data = pattern(300000, 'a');
  auto put_result = put("dir/obj.bin", data);
  EXPECT_EQ(put_result.crc64, crc(data));
  EXPECT_FALSE(put_result.etag.empty());

  auto head = run(client->async_head_object(bucket, "dir/obj.bin", std::nullopt, std::nullopt));
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(head->first.bucket, bucket);
  EXPECT_EQ(head->first.key, "dir/obj.bin");
  EXPECT_EQ(head->first.size, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(head->first.crc64, crc(data));
  EXPECT_EQ(head->first.etag, put_result.etag);
  EXPECT_FALSE(head->first.meta.metadata_directive.has_value());
  EXPECT_TRUE(head->first.last_modified.has_value());
  EXPECT_EQ(head->second.status_code, 200);

  // whole object: no range, no content range
  auto whole = run(client->async_get_object_directly(bucket, "dir/obj.bin", std::nullopt,
                                                     std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(whole->result.content_range, "");
  EXPECT_EQ(whole->result.size, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(whole->result.crc64, crc(data));
  EXPECT_EQ(read_all(whole->body), data);

  // ranged reads, the etag as a condition
  for (auto [first, last] :
       {std::pair<std::size_t, std::size_t>{0, 0}, {5, 131076}, {299990, 299999}}) {
    auto part = run(client->async_get_object_directly(
        bucket, "dir/obj.bin", std::nullopt, put_result.etag,
        "bytes=" + std::to_string(first) + "-" + std::to_string(last), std::nullopt));
    ASSERT_TRUE(part) << part.error().to_string();
    EXPECT_EQ(part->result.size, traits().ranged_get_size_is_range_length
                                     ? static_cast<std::int64_t>(last - first + 1)
                                     : static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(part->result.content_range, "bytes " + std::to_string(first) + "-" +
                                              std::to_string(last) + "/" +
                                              std::to_string(data.size()));
    EXPECT_EQ(read_all(part->body), data.substr(first, last - first + 1));
  }

  // an outdated etag and a malformed range fail
  auto stale = run(client->async_get_object_directly(bucket, "dir/obj.bin", std::nullopt,
                                                     std::string("\"nope\""),
                                                     std::string("bytes=0-1"), std::nullopt));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is_server_error());
  if (traits().refuses_malformed_range) {
    auto malformed = run(client->async_get_object_directly(
        bucket, "dir/obj.bin", std::nullopt, std::nullopt, std::string("0-1"), std::nullopt));
    ASSERT_FALSE(malformed);
    EXPECT_TRUE(malformed.error().is_client_error()) << malformed.error().to_string();
  }

  auto deleted =
      run(client->async_delete_object(bucket, "dir/obj.bin", std::nullopt, std::nullopt, false));
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  auto gone = run(client->async_head_object(bucket, "dir/obj.bin", std::nullopt, std::nullopt));
  ASSERT_FALSE(gone);
  ASSERT_TRUE(gone.error().is_server_error());
  EXPECT_EQ(gone.error().as_server_error()->status_code, 404);
  EXPECT_FALSE(fixture->stored_object(bucket, "dir/obj.bin"));
}

TEST_P(BackendConformance, PutFromFileAndFromStream) {
  const std::string a = pattern(70000, 'A');
  auto from_file = run(client->async_put_object_from_file(bucket, "f.bin", temp_file(a),
                                                          static_cast<std::int64_t>(a.size()),
                                                          std::nullopt, {}, std::nullopt));
  ASSERT_TRUE(from_file) << from_file.error().to_string();
  EXPECT_EQ(from_file->first.crc64, crc(a));
  EXPECT_EQ(fixture->stored_object(bucket, "f.bin"), a);

  const std::string b = pattern(50000, 'k');
  auto stream = std::make_unique<qel_platform::BufferBodySource>(
      std::vector<qel_platform::Bytes>{ByteChunk::copy_from(std::string_view(b).substr(0, 100)),
                                       ByteChunk::copy_from(std::string_view(b).substr(100))});
  auto from_stream = run(uni().put_object_from_stream(bucket, "s.bin", std::move(stream),
                                                      static_cast<std::int64_t>(b.size()), {},
                                                      std::nullopt, NoRateLimiter{}));
  ASSERT_TRUE(from_stream) << from_stream.error().to_string();
  EXPECT_EQ(from_stream->first.crc64, crc(b));
  EXPECT_EQ(fixture->stored_object(bucket, "s.bin"), b);

  // absent content puts an empty object
  auto empty =
      run(client->async_put_object_from_buffer(bucket, "empty", nullptr, 0, {}, std::nullopt));
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(fixture->stored_object(bucket, "empty"), "");
}

TEST_P(BackendConformance, PutCarriesWriteAndMetadataOptions) {
  const bool classes = !refuses("put_object_from_buffer::storage_class");
  const bool content_headers = !refuses("put_object_from_buffer::cache_control");
  WriteParameters wp;
  if (classes) wp.storage_class = "IA";
  MetaParameters meta;
  meta.content_type = "text/x-meta";
  if (content_headers) {
    meta.cache_control = "no-cache";
    meta.content_disposition = "attachment";
  }
  meta.user_meta = {{"owner", "team a"}, {"k2", "v2"}};
  put("meta.txt", "hello", wp, meta);
  auto head = run(client->async_head_object(bucket, "meta.txt", std::nullopt, std::nullopt));
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(head->first.meta.content_type, "text/x-meta");
  EXPECT_EQ(head->first.meta.user_meta, meta.user_meta);
  if (content_headers) {
    if (traits().put_keeps_cache_control) {
      EXPECT_EQ(head->first.meta.cache_control, "no-cache");
    }
    EXPECT_EQ(head->first.meta.content_disposition, "attachment");
  }
  if (classes) {
    EXPECT_EQ(head->first.storage_class, kStorageClassIa);
  }

  // forbid-overwrite refuses an existing key
  if (refuses("put_object_from_buffer::forbid_overwrite")) return;
  WriteParameters forbid;
  forbid.forbid_overwrite = true;
  auto again = run(client->async_put_object_from_buffer(
      bucket, "meta.txt", make_chunk_source(std::vector<ByteChunk>{}), 0, forbid, std::nullopt));
  EXPECT_FALSE(again);
}

// ---------------------------------------------------------------- multipart

TEST_P(BackendConformance, MultipartUploadReadBackAndComplete) {
  const std::string p1 = pattern(200000, 'a');
  const std::string p2 = pattern(120000, 'm');
  const std::string p3 = pattern(1000, 'x');
  auto created = run(client->async_create_multipart_upload(bucket, "mp.bin", {}, std::nullopt));
  ASSERT_TRUE(created) << created.error().to_string();
  const std::string upload_id = created->first;
  ASSERT_FALSE(upload_id.empty());

  auto r1 = run(client->async_upload_part_from_buffer(
      bucket, "mp.bin", upload_id, 1,
      make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from(p1)}),
      static_cast<std::int64_t>(p1.size()), std::nullopt));
  ASSERT_TRUE(r1) << r1.error().to_string();
  EXPECT_EQ(r1->first.part_number, 1);
  EXPECT_EQ(r1->first.crc64, crc(p1));
  // a file part: only its first part-size bytes are sent
  auto r2 = run(client->async_upload_part_from_file(
      bucket, "mp.bin", upload_id, 2, temp_file(p2 + "tail"), static_cast<std::int64_t>(p2.size()),
      std::nullopt, std::nullopt));
  ASSERT_TRUE(r2) << r2.error().to_string();
  EXPECT_EQ(r2->first.crc64, crc(p2));
  auto stream = std::make_unique<qel_platform::BufferBodySource>(
      std::vector<qel_platform::Bytes>{ByteChunk::copy_from(p3)});
  auto r3 = run(uni().upload_part_from_stream(bucket, "mp.bin", upload_id, 3, std::move(stream),
                                              static_cast<std::int64_t>(p3.size()), NoRateLimiter{},
                                              std::nullopt));
  ASSERT_TRUE(r3) << r3.error().to_string();

  // an uploaded part reads back before completion; the provided form refuses bad arguments
  auto back = run(uni().get_uploaded_part(
      bucket, "mp.bin", upload_id, 2, std::string("bytes=10-19"), NoRateLimiter{}, std::nullopt));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(read_all(back->body), p2.substr(10, 10));
  auto no_id = run(uni().get_uploaded_part(bucket, "mp.bin", "", 2, std::nullopt, NoRateLimiter{},
                                           std::nullopt));
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "get_uploaded_part::upload_id is empty");

  if (!refuses("list_multipart_uploads")) {
    auto listed = run(uni().list_multipart_uploads(bucket, "mp", "", "", -1));
    ASSERT_TRUE(listed) << listed.error().to_string();
    ASSERT_EQ(listed->first.uploads.size(), 1u);
    EXPECT_EQ(listed->first.uploads[0].key, "mp.bin");
    EXPECT_EQ(listed->first.uploads[0].upload_id, upload_id);
  }

  // parts given out of order complete in part-number order (where the back end sorts them)
  std::vector<CompletedPart> parts{{1, r1->first.etag}, {2, r2->first.etag}, {3, r3->first.etag}};
  if (traits().sorts_completed_parts) std::rotate(parts.begin(), parts.begin() + 2, parts.end());
  auto done = run(client->async_complete_multipart_upload(bucket, "mp.bin", upload_id, parts, false,
                                                          std::nullopt));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->first.crc64, crc(p1 + p2 + p3));
  EXPECT_EQ(fixture->stored_object(bucket, "mp.bin"), p1 + p2 + p3);

  auto empty = run(client->async_complete_multipart_upload(bucket, "mp.bin", upload_id, {}, false,
                                                           std::nullopt));
  ASSERT_FALSE(empty);
  if (traits().refuses_empty_completion) {
    EXPECT_TRUE(empty.error().is_client_error());
  }
}

TEST_P(BackendConformance, MultipartAbortAndPartCopy) {
  SKIP_IF_REFUSED("upload_part_copy");
  const std::string src = pattern(100000, 'c');
  put("src.bin", src);
  auto created = run(client->async_create_multipart_upload(bucket, "copy.bin", {}, std::nullopt));
  ASSERT_TRUE(created) << created.error().to_string();
  const std::string id = created->first;
  auto c1 = run(client->async_upload_part_copy(bucket, "copy.bin", bucket, "src.bin", id, 1,
                                               std::string("bytes=0-49999"), std::nullopt,
                                               std::nullopt, std::nullopt));
  ASSERT_TRUE(c1) << c1.error().to_string();
  EXPECT_EQ(c1->first.part_number, 1);
  // without a range the whole source (a back end that needs the range is given all of it)
  std::optional<std::string> whole;
  if (refuses("upload_part_copy::copy_source_range")) whole = "bytes=0-99999";
  auto c2 = run(client->async_upload_part_copy(bucket, "copy.bin", bucket, "src.bin", id, 2, whole,
                                               std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(c2) << c2.error().to_string();
  auto done = run(client->async_complete_multipart_upload(
      bucket, "copy.bin", id, {{1, c1->first.etag}, {2, c2->first.etag}}, false, std::nullopt));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(fixture->stored_object(bucket, "copy.bin"), src.substr(0, 50000) + src);

  auto other = run(client->async_create_multipart_upload(bucket, "aborted.bin", {}, std::nullopt));
  ASSERT_TRUE(other) << other.error().to_string();
  auto aborted = run(client->async_abort_multipart_upload(bucket, "aborted.bin", other->first));
  ASSERT_TRUE(aborted) << aborted.error().to_string();
  if (refuses("list_multipart_uploads")) return;
  auto listed = run(uni().list_multipart_uploads(bucket, "aborted", "", "", 100));
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_TRUE(listed->first.uploads.empty());
}

// ---------------------------------------------------------------- appends

TEST_P(BackendConformance, AppendsChainOffsetAndCrc) {
  SKIP_IF_REFUSED("append_object_from_buffer");
  SKIP_IF_REFUSED("append_object_from_file");
  const std::string a = pattern(1000, 'a');
  const std::string b = pattern(2000, 'q');
  const std::string c = pattern(500, 'z');
  auto first = run(client->async_append_object_from_buffer(
      bucket, "log.txt", make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from(a)}),
      static_cast<std::int64_t>(a.size()), 0, std::nullopt, {}));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->first.next_append_offset, 1000);
  EXPECT_EQ(first->first.crc64, crc(a));
  auto second = run(client->async_append_object_from_file(
      bucket, "log.txt", temp_file(b), static_cast<std::int64_t>(b.size()),
      first->first.next_append_offset, first->first.crc64, {}));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->first.next_append_offset, 3000);
  EXPECT_EQ(second->first.crc64, crc(a + b));
  // a wrong offset is the service's error
  auto wrong = run(client->async_append_object_from_buffer(
      bucket, "log.txt", make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from(c)}),
      static_cast<std::int64_t>(c.size()), 10, second->first.crc64, {}));
  EXPECT_FALSE(wrong);
  EXPECT_EQ(fixture->stored_object(bucket, "log.txt"), a + b);
}

TEST_P(BackendConformance, AppendEncryptionOption) {
  WriteParameters wp;
  wp.sse = SseServiceManaged{};
  for (const std::string slot :
       {"append_object_from_buffer::sse", "append_object_from_file::sse"}) {
    QelResult<std::pair<AppendResult, ResponseInfo>> r =
        slot.starts_with("append_object_from_buffer")
            ? run(uni().append_object_from_buffer(
                  bucket, "enc.txt",
                  make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from("x")}), 1, 0,
                  std::nullopt, wp, NoRateLimiter{}))
            : run(uni().append_object_from_file(bucket, "enc.txt", temp_file("x"), 1, 0,
                                                std::nullopt, wp, NoRateLimiter{}));
    if (refuses(slot)) {
      ASSERT_FALSE(r) << slot;
      EXPECT_TRUE(r.error().is_client_error());
      EXPECT_EQ(r.error().message(), refusal(slot));
      EXPECT_FALSE(fixture->stored_object(bucket, "enc.txt")) << "a refusal sends nothing";
    } else {
      EXPECT_TRUE(r) << slot << ": " << r.error().to_string();
    }
  }
}

// ---------------------------------------------------------------- copy, rename, metadata, delete

TEST_P(BackendConformance, CopyRenameAndBatchDelete) {
  const std::string data = pattern(4000, 'r');
  auto put_result = put("orig.bin", data);
  auto copied = run(client->async_copy_object_directly(bucket, "copy.bin", bucket, "orig.bin",
                                                       put_result.etag, std::nullopt, {},
                                                       std::nullopt, std::nullopt));
  ASSERT_TRUE(copied) << copied.error().to_string();
  if (traits().copy_result_has_etag) {
    EXPECT_FALSE(copied->first.etag.empty());
  }
  EXPECT_EQ(fixture->stored_object(bucket, "copy.bin"), data);
  // the source condition is checked
  auto stale = run(client->async_copy_object_directly(bucket, "copy2.bin", bucket, "orig.bin",
                                                      std::string("\"stale\""), std::nullopt, {},
                                                      std::nullopt, std::nullopt));
  EXPECT_FALSE(stale);

  // a replaced copy takes the new metadata (a back end without the directive copies the rest)
  std::vector<std::string> batch_keys{"orig.bin", "moved.bin"};
  if (!refuses("copy_object::meta_parameters")) {
    const bool replaces = !refuses("copy_object::meta_directive");
    MetaParameters meta;
    meta.user_meta = {{"fresh", "yes"}};
    auto replaced = run(client->async_copy_object_directly(
        bucket, "copy3.bin", bucket, "orig.bin", std::nullopt,
        replaces ? std::optional<std::string>("REPLACE") : std::nullopt, {},
        replaces ? std::optional<MetaParameters>(meta) : std::nullopt, std::nullopt));
    ASSERT_TRUE(replaced) << replaced.error().to_string();
    if (!replaces) meta.user_meta.clear();
    auto head = run(client->async_head_object(bucket, "copy3.bin", std::nullopt, std::nullopt));
    ASSERT_TRUE(head) << head.error().to_string();
    EXPECT_EQ(head->first.meta.user_meta, meta.user_meta);
    batch_keys.push_back("copy3.bin");
  }

  auto renamed =
      run(client->async_rename_object_directly(bucket, "copy.bin", "moved.bin", false, false));
  ASSERT_TRUE(renamed) << renamed.error().to_string();
  EXPECT_FALSE(fixture->stored_object(bucket, "copy.bin"));
  EXPECT_EQ(fixture->stored_object(bucket, "moved.bin"), data);
  // forbid-overwrite refuses an existing target
  auto over =
      run(client->async_rename_object_directly(bucket, "moved.bin", "orig.bin", false, true));
  EXPECT_FALSE(over);

  auto batch = run(client->async_delete_multi_objects(bucket, batch_keys));
  ASSERT_TRUE(batch) << batch.error().to_string();
  for (const auto& key : batch_keys) EXPECT_FALSE(fixture->stored_object(bucket, key));
  auto none = run(client->async_delete_multi_objects(bucket, {}));
  EXPECT_EQ(static_cast<bool>(none), !traits().refuses_empty_batch_delete);
}

TEST_P(BackendConformance, SetObjectMetadata) {
  SKIP_IF_REFUSED("set_object_meta");
  put("m.bin", "payload");
  const bool content_headers = !refuses("set_object_meta::cache_control");
  MetaParameters meta;
  meta.content_type = "application/x-new";
  meta.user_meta = {{"a", "1"}};
  if (content_headers) {
    meta.cache_control = "max-age=5";
    if (!refuses("set_object_meta::metadata_directive"))
      meta.metadata_directive = MetadataDirective::Replace;
  }
  auto set = run(uni().set_object_meta(bucket, "m.bin", std::nullopt, meta));
  ASSERT_TRUE(set) << set.error().to_string();
  auto head = run(client->async_head_object(bucket, "m.bin", std::nullopt, std::nullopt));
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(head->first.meta.content_type, "application/x-new");
  if (content_headers) {
    EXPECT_EQ(head->first.meta.cache_control, "max-age=5");
  }
  EXPECT_EQ(head->first.meta.user_meta, meta.user_meta);
  EXPECT_EQ(fixture->stored_object(bucket, "m.bin"), "payload");
}

TEST_P(BackendConformance, ObjectTags) {
  SKIP_IF_REFUSED("put_object_tags");
  SKIP_IF_REFUSED("get_object_tags");
  SKIP_IF_REFUSED("delete_object_tags");
  put("t.bin", "x");
  auto none = run(uni().get_object_tags(bucket, "t.bin"));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->first.empty());
  std::map<std::string, std::string> tags{{"team", "vision"}, {"stage", "train"}};
  auto put_tags = run(uni().put_object_tags(bucket, "t.bin", tags));
  ASSERT_TRUE(put_tags) << put_tags.error().to_string();
  auto got = run(uni().get_object_tags(bucket, "t.bin"));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->first, tags);
  auto del = run(uni().delete_object_tags(bucket, "t.bin"));
  ASSERT_TRUE(del) << del.error().to_string();
  auto after = run(uni().get_object_tags(bucket, "t.bin"));
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_TRUE(after->first.empty());
  auto missing = run(uni().get_object_tags(bucket, "absent.bin"));
  EXPECT_FALSE(missing);
}

// ---------------------------------------------------------------- listings and status

TEST_P(BackendConformance, ListObjectsPagesAndPrefixes) {
  const std::vector<std::string> keys = {"ls/a.txt", "ls/b.txt", "ls/c.txt", "ls/sub/d.txt",
                                         "ls/sub/e.txt"};
  for (const auto& k : keys) put(k, k);
  MetaParameters meta;
  meta.user_meta = {{"color", "blue"}};
  put("ls/m.txt", "meta", {}, meta);

  // one page per call; paging by continuation token
  std::vector<std::string> seen;
  std::vector<std::string> prefixes;
  std::string token;
  int pages = 0;
  for (;;) {
    auto page = run(client->async_list_objects_no_stream(bucket, "ls/", "/", token, "", 2));
    ASSERT_TRUE(page) << page.error().to_string();
    ++pages;
    EXPECT_LE(page->first.objects.size() + page->first.common_prefixes.size(), 2u);
    for (const auto& o : page->first.objects) {
      EXPECT_EQ(o.bucket, bucket);
      EXPECT_EQ(o.size, static_cast<std::int64_t>(o.key == "ls/m.txt" ? 4 : o.key.size()));
      EXPECT_EQ(o.crc64, crc(o.key == "ls/m.txt" ? "meta" : o.key));
      EXPECT_TRUE(o.last_modified.has_value());
      EXPECT_FALSE(o.etag.empty());
      if (o.key == "ls/m.txt") {
        EXPECT_EQ(o.meta.user_meta, meta.user_meta);
      }
      seen.push_back(o.key);
    }
    for (const auto& p : page->first.common_prefixes) prefixes.push_back(p.prefix);
    if (!page->first.is_truncated) break;
    token = page->first.next_continuation_token;
    ASSERT_FALSE(token.empty());
    ASSERT_LT(pages, 10);
  }
  EXPECT_GE(pages, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"ls/a.txt", "ls/b.txt", "ls/c.txt", "ls/m.txt"}));
  EXPECT_EQ(prefixes, std::vector<std::string>{"ls/sub/"});

  // start-after, no delimiter
  if (refuses("list_objects::start_after")) return;
  auto rest = run(client->async_list_objects_no_stream(bucket, "ls/", "", "", "ls/m.txt", -1));
  ASSERT_TRUE(rest) << rest.error().to_string();
  std::vector<std::string> rest_keys;
  for (const auto& o : rest->first.objects) rest_keys.push_back(o.key);
  EXPECT_EQ(rest_keys, (std::vector<std::string>{"ls/sub/d.txt", "ls/sub/e.txt"}));
  EXPECT_FALSE(rest->first.is_truncated);

  auto empty = run(client->async_list_objects_no_stream(bucket, "nothing/", "/", "", "", 10));
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_TRUE(empty->first.objects.empty());
  EXPECT_TRUE(empty->first.common_prefixes.empty());
  EXPECT_FALSE(empty->first.is_truncated);
}

TEST_P(BackendConformance, ListVersions) {
  SKIP_IF_REFUSED("list_versions");
  put("v/one.txt", "1");
  put("v/two.txt", "22");
  auto page = run(uni().list_versions(bucket, "v/", -1, "", "", ""));
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->first.versions.size(), 2u);
  EXPECT_EQ(page->first.versions[0].key, "v/one.txt");
  EXPECT_EQ(page->first.versions[1].key, "v/two.txt");
  for (const auto& v : page->first.versions) {
    EXPECT_EQ(v.bucket, bucket);
    EXPECT_TRUE(v.is_latest);
    EXPECT_EQ(v.crc64, crc(v.key == "v/one.txt" ? "1" : "22"));
  }
  EXPECT_FALSE(page->first.is_truncated);
}

TEST_P(BackendConformance, FileStatus) {
  SKIP_IF_REFUSED("get_file_status");
  put("st/file.bin", "12345");
  auto st = run(client->async_get_file_status(bucket, "st/file.bin"));
  ASSERT_TRUE(st) << st.error().to_string();
  EXPECT_EQ(st->first.size, 5);
  EXPECT_EQ(st->first.crc64, std::to_string(crc("12345")));
  EXPECT_FALSE(st->first.etag.empty());
  auto missing = run(client->async_get_file_status(bucket, "st/none"));
  EXPECT_FALSE(missing);
}

TEST_P(BackendConformance, PreSignedUrlSignsWithoutRequest) {
  SKIP_IF_REFUSED("pre_signed_url");
  auto url =
      run(uni().pre_signed_url("get", bucket, "some/key.bin", 60, {}, {}, "", std::nullopt, false));
  ASSERT_TRUE(url) << url.error().to_string();
  EXPECT_NE(url->find("some/key.bin"), std::string::npos) << *url;
}

// ---------------------------------------------------------------- buckets

TEST_P(BackendConformance, BucketLifecycle) {
  SKIP_IF_REFUSED("create_bucket");
  SKIP_IF_REFUSED("delete_bucket");
  SKIP_IF_REFUSED("list_buckets");
  SKIP_IF_REFUSED("get_bucket_type");
  const std::string name = fixture->new_bucket_name();
  auto created = run(client->async_create_bucket(name, "fns"));
  ASSERT_TRUE(created) << created.error().to_string();
  auto head = run(client->async_head_bucket(name));
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(head->first.name, name);
  EXPECT_EQ(head->first.bucket_type, "fns");
  EXPECT_FALSE(head->first.az_redundancy.empty());
  auto type = run(client->async_get_bucket_type(name));
  ASSERT_TRUE(type) << type.error().to_string();
  EXPECT_EQ(type->first, orb_qel_sdk::enumeration::BucketType::Fns);

  auto listed = run(client->async_list_buckets(std::nullopt, std::nullopt));
  ASSERT_TRUE(listed) << listed.error().to_string();
  bool found = false;
  for (const auto& b : listed->first) found = found || b.name == name;
  EXPECT_TRUE(found);

  auto deleted = run(client->async_delete_bucket(name));
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  auto gone = run(client->async_head_bucket(name));
  EXPECT_FALSE(gone);
}

// ---------------------------------------------------------------- refusals

// One call per slot (or "slot::option") a back end may refuse, with arguments that would succeed
// otherwise or fail at the service; a fixture that refuses a slot not listed here adds its call.
std::map<std::string, std::function<QelResult<void>(BackendConformance&)>> slot_calls();

template <class T>
QelResult<void> outcome(const QelResult<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Every slot the fixture refuses fails at once with its message and a client error, and sends
// nothing that changes the store.
TEST_P(BackendConformance, RefusedSlots) {
  put("refusal/src.bin", "source");
  const auto calls = slot_calls();
  for (const auto& [slot, message] : fixture->refused()) {
    auto call = calls.find(slot);
    if (call == calls.end()) {
      ADD_FAILURE() << "no call for the refused slot " << slot << ": add one to slot_calls()";
      continue;
    }
    auto r = call->second(*this);
    ASSERT_FALSE(r) << slot;
    EXPECT_TRUE(r.error().is_client_error()) << slot;
    EXPECT_EQ(r.error().message(), message);
    EXPECT_FALSE(fixture->stored_object(bucket, "refusal/dst.bin")) << slot;
  }
}

std::map<std::string, std::function<QelResult<void>(BackendConformance&)>> slot_calls() {
  using T = BackendConformance;
  auto one_chunk = [] {
    return make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from("x")});
  };
  WriteParameters with_sse;
  with_sse.sse = SseServiceManaged{};
  return {
      {"get_bucket_quota", [](T& t) { return outcome(t.run(t.uni().get_bucket_quota(t.bucket))); }},
      {"get_object::sse",
       [](T& t) {
         return outcome(
             t.run(t.uni().get_object(t.bucket, "refusal/src.bin", std::nullopt, std::nullopt,
                                      std::nullopt, NoRateLimiter{}, SseServiceManaged{})));
       }},
      {"upload_part_copy::copy_source_range",
       [](T& t) {
         return outcome(t.run(t.uni().upload_part_copy(
             t.bucket, "refusal/dst.bin", t.bucket, "refusal/src.bin", "no-such-upload", 1,
             std::nullopt, std::nullopt, std::nullopt, std::nullopt)));
       }},
      {"copy_object::meta_directive",
       [](T& t) {
         return outcome(t.run(t.uni().copy_object(
             t.bucket, "refusal/dst.bin", t.bucket, "refusal/src.bin", std::nullopt,
             std::string("REPLACE"), {}, std::nullopt, std::nullopt)));
       }},
      {"set_object_meta::metadata_directive",
       [](T& t) {
         MetaParameters meta;
         meta.metadata_directive = MetadataDirective::Replace;
         return outcome(
             t.run(t.uni().set_object_meta(t.bucket, "refusal/src.bin", std::nullopt, meta)));
       }},
      {"delete_object::recursive",
       [](T& t) {
         auto r = outcome(t.run(
             t.uni().delete_object(t.bucket, "refusal/src.bin", std::nullopt, std::nullopt, true)));
         if (!t.fixture->stored_object(t.bucket, "refusal/src.bin"))
           ADD_FAILURE() << "a refused delete removed its object";
         return r;
       }},
      {"list_namespaces",
       [](T& t) { return outcome(t.run(t.uni().list_namespaces("i", 10, "", "", ""))); }},
      {"list_versions",
       [](T& t) { return outcome(t.run(t.uni().list_versions(t.bucket, "", -1, "", "", ""))); }},
      {"list_multipart_uploads",
       [](T& t) {
         return outcome(t.run(t.uni().list_multipart_uploads(t.bucket, "", "", "", -1)));
       }},
      {"get_file_status",
       [](T& t) { return outcome(t.run(t.uni().get_file_status(t.bucket, "refusal/src.bin"))); }},
      {"pre_signed_url",
       [](T& t) {
         return outcome(t.run(t.uni().pre_signed_url("GET", t.bucket, "refusal/src.bin", 60, {}, {},
                                                     "", std::nullopt, false)));
       }},
      {"create_bucket",
       [](T& t) {
         return outcome(t.run(t.uni().create_bucket(t.fixture->new_bucket_name(), "fns")));
       }},
      {"delete_bucket",
       [](T& t) { return outcome(t.run(t.uni().delete_bucket(t.fixture->new_bucket_name()))); }},
      {"list_buckets",
       [](T& t) { return outcome(t.run(t.uni().list_buckets(std::nullopt, std::nullopt))); }},
      {"get_bucket_type", [](T& t) { return outcome(t.run(t.uni().get_bucket_type(t.bucket))); }},
      {"head_bucket", [](T& t) { return outcome(t.run(t.uni().head_bucket(t.bucket))); }},
      {"put_object_from_buffer::storage_class",
       [one_chunk](T& t) {
         WriteParameters wp;
         wp.storage_class = "IA";
         return outcome(t.run(t.uni().put_object_from_buffer(
             t.bucket, "refusal/dst.bin", one_chunk(), 1, wp, std::nullopt, NoRateLimiter{})));
       }},
      {"put_object_from_buffer::forbid_overwrite",
       [one_chunk](T& t) {
         WriteParameters wp;
         wp.forbid_overwrite = true;
         return outcome(t.run(t.uni().put_object_from_buffer(
             t.bucket, "refusal/dst.bin", one_chunk(), 1, wp, std::nullopt, NoRateLimiter{})));
       }},
      {"put_object_from_buffer::cache_control",
       [one_chunk](T& t) {
         MetaParameters meta;
         meta.cache_control = "no-cache";
         return outcome(t.run(t.uni().put_object_from_buffer(
             t.bucket, "refusal/dst.bin", one_chunk(), 1, {}, meta, NoRateLimiter{})));
       }},
      {"set_object_meta::cache_control",
       [](T& t) {
         MetaParameters meta;
         meta.cache_control = "no-cache";
         return outcome(
             t.run(t.uni().set_object_meta(t.bucket, "refusal/src.bin", std::nullopt, meta)));
       }},
      {"list_objects::start_after",
       [](T& t) {
         return outcome(t.run(t.uni().list_objects(t.bucket, "refusal/", 10, "", "", "refusal/a")));
       }},
      {"put_object_tags",
       [](T& t) {
         return outcome(t.run(t.uni().put_object_tags(t.bucket, "refusal/src.bin", {{"a", "b"}})));
       }},
      {"get_object_tags",
       [](T& t) { return outcome(t.run(t.uni().get_object_tags(t.bucket, "refusal/src.bin"))); }},
      {"delete_object_tags",
       [](T& t) {
         return outcome(t.run(t.uni().delete_object_tags(t.bucket, "refusal/src.bin")));
       }},
      {"set_object_meta",
       [](T& t) {
         return outcome(t.run(
             t.uni().set_object_meta(t.bucket, "refusal/src.bin", std::nullopt, MetaParameters{})));
       }},
      {"rename_folder",
       [](T& t) {
         return outcome(
             t.run(t.uni().rename_folder(t.bucket, "refusal/", "refusal-moved/", false, false)));
       }},
      {"upload_part_copy",
       [](T& t) {
         return outcome(t.run(t.uni().upload_part_copy(
             t.bucket, "refusal/dst.bin", t.bucket, "refusal/src.bin", "no-such-upload", 1,
             std::nullopt, std::nullopt, std::nullopt, std::nullopt)));
       }},
      {"copy_object::meta_parameters",
       [](T& t) {
         return outcome(t.run(t.uni().copy_object(t.bucket, "refusal/dst.bin", t.bucket,
                                                  "refusal/src.bin", std::nullopt, std::nullopt, {},
                                                  MetaParameters{}, std::nullopt)));
       }},
      {"append_object_from_buffer",
       [one_chunk](T& t) {
         return outcome(t.run(t.uni().append_object_from_buffer(
             t.bucket, "refusal/dst.bin", one_chunk(), 1, 0, std::nullopt, {}, NoRateLimiter{})));
       }},
      {"append_object_from_file",
       [](T& t) {
         return outcome(
             t.run(t.uni().append_object_from_file(t.bucket, "refusal/dst.bin", t.temp_file("x"), 1,
                                                   0, std::nullopt, {}, NoRateLimiter{})));
       }},
      {"put_object_from_stream",
       [](T& t) {
         auto body = std::make_unique<qel_platform::BufferBodySource>(
             std::vector<qel_platform::Bytes>{ByteChunk::copy_from("x")});
         return outcome(t.run(t.uni().put_object_from_stream(
             t.bucket, "refusal/dst.bin", std::move(body), 1, {}, std::nullopt, NoRateLimiter{})));
       }},
      {"copy_object",
       [](T& t) {
         return outcome(t.run(t.uni().copy_object(t.bucket, "refusal/dst.bin", t.bucket,
                                                  "refusal/src.bin", std::nullopt, std::nullopt, {},
                                                  std::nullopt, std::nullopt)));
       }},
      {"rename_object",
       [](T& t) {
         return outcome(t.run(
             t.uni().rename_object(t.bucket, "refusal/src.bin", "refusal/dst.bin", false, false)));
       }},
      {"delete_multi_objects",
       [](T& t) {
         return outcome(t.run(t.uni().delete_multi_objects(t.bucket, {"refusal/none"})));
       }},
      {"append_object_from_buffer::sse",
       [one_chunk, with_sse](T& t) {
         return outcome(
             t.run(t.uni().append_object_from_buffer(t.bucket, "refusal/dst.bin", one_chunk(), 1, 0,
                                                     std::nullopt, with_sse, NoRateLimiter{})));
       }},
      {"append_object_from_file::sse",
       [with_sse](T& t) {
         return outcome(
             t.run(t.uni().append_object_from_file(t.bucket, "refusal/dst.bin", t.temp_file("x"), 1,
                                                   0, std::nullopt, with_sse, NoRateLimiter{})));
       }},
  };
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendConformance, ::testing::ValuesIn(conformance_backends()),
                         backend_param_name);

}  // namespace

}  // namespace qelnativeclient_core::testing
