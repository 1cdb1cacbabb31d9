// The back-end conformance suite (see backend_fixture.hpp): every UniClient slot end to end,
// through a core client, against each back end's emulator.
#include <filesystem>
#include <fstream>

#include "backends/backend_fixture.hpp"
#include "qel_platform/crc64.hpp"

namespace qelnativeclient_core::testing {
namespace {

namespace fs = std::filesystem;

class BackendConformance : public ::testing::TestWithParam<BackendParam> {
 protected:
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
  std::string refusal(const std::string& slot) const { return fixture->refused().at(slot); }

  // Puts `data` at `key` in two chunks through the core client.
  PutResult put(const std::string& key, const std::string& data, WriteParameters wp = {},
                std::optional<MetaParameters> meta = std::nullopt) {
    const auto half = data.size() / 2;
    std::vector<ByteChunk> chunks{ByteChunk::copy_from(std::string_view(data).substr(0, half)),
                                  ByteChunk::copy_from(std::string_view(data).substr(half))};
    auto r = run(client->async_put_object_from_buffer(bucket, key, make_chunk_source(std::move(chunks)),
                                                      static_cast<std::int64_t>(data.size()), std::move(wp),
                                                      std::move(meta)));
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
    auto path = fs::temp_directory_path() /
                ("conformance-" + std::to_string(::getpid()) + "-" + std::to_string(temp_files.size()));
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
  auto whole = run(client->async_get_object_directly(bucket, "dir/obj.bin", std::nullopt, std::nullopt,
                                                     std::nullopt, std::nullopt));
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(whole->result.content_range, "");
  EXPECT_EQ(whole->result.size, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(whole->result.crc64, crc(data));
  EXPECT_EQ(read_all(whole->body), data);

  // ranged reads, the etag as a condition
  for (auto [first, last] : {std::pair<std::size_t, std::size_t>{0, 0}, {5, 131076}, {299990, 299999}}) {
    auto part = run(client->async_get_object_directly(bucket, "dir/obj.bin", std::nullopt, put_result.etag,
                                                      "bytes=" + std::to_string(first) + "-" + std::to_string(last),
                                                      std::nullopt));
    ASSERT_TRUE(part) << part.error().to_string();
    EXPECT_EQ(part->result.size, static_cast<std::int64_t>(last - first + 1));
    EXPECT_EQ(part->result.content_range,
              "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(data.size()));
    EXPECT_EQ(read_all(part->body), data.substr(first, last - first + 1));
  }

  // an outdated etag and a malformed range fail
  auto stale = run(client->async_get_object_directly(bucket, "dir/obj.bin", std::nullopt, std::string("\"nope\""),
                                                     std::string("bytes=0-1"), std::nullopt));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is_server_error());
  auto malformed = run(client->async_get_object_directly(bucket, "dir/obj.bin", std::nullopt, std::nullopt,
                                                         std::string("0-1"), std::nullopt));
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().is_client_error()) << malformed.error().to_string();

  auto deleted = run(client->async_delete_object(bucket, "dir/obj.bin", std::nullopt, std::nullopt, false));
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
                                                          static_cast<std::int64_t>(a.size()), std::nullopt, {},
                                                          std::nullopt));
  ASSERT_TRUE(from_file) << from_file.error().to_string();
  EXPECT_EQ(from_file->first.crc64, crc(a));
  EXPECT_EQ(fixture->stored_object(bucket, "f.bin"), a);

  const std::string b = pattern(50000, 'k');
  auto stream = std::make_unique<qel_platform::BufferBodySource>(
      std::vector<qel_platform::Bytes>{ByteChunk::copy_from(std::string_view(b).substr(0, 100)),
                                       ByteChunk::copy_from(std::string_view(b).substr(100))});
  auto from_stream = run(uni().put_object_from_stream(bucket, "s.bin", std::move(stream),
                                                      static_cast<std::int64_t>(b.size()), {}, std::nullopt,
                                                      NoRateLimiter{}));
  ASSERT_TRUE(from_stream) << from_stream.error().to_string();
  EXPECT_EQ(from_stream->first.crc64, crc(b));
  EXPECT_EQ(fixture->stored_object(bucket, "s.bin"), b);

  // absent content puts an empty object
  auto empty = run(client->async_put_object_from_buffer(bucket, "empty", nullptr, 0, {}, std::nullopt));
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(fixture->stored_object(bucket, "empty"), "");
}

TEST_P(BackendConformance, PutCarriesWriteAndMetadataOptions) {
  WriteParameters wp;
  wp.storage_class = "IA";
  MetaParameters meta;
  meta.content_type = "text/x-meta";
  meta.cache_control = "no-cache";
  meta.content_disposition = "attachment";
  meta.user_meta = {{"owner", "team a"}, {"k2", "v2"}};
  put("meta.txt", "hello", wp, meta);
  auto head = run(client->async_head_object(bucket, "meta.txt", std::nullopt, std::nullopt));
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(head->first.meta.content_type, "text/x-meta");
  EXPECT_EQ(head->first.meta.cache_control, "no-cache");
  EXPECT_EQ(head->first.meta.content_disposition, "attachment");
  EXPECT_EQ(head->first.meta.user_meta, meta.user_meta);
  EXPECT_EQ(head->first.storage_class, kStorageClassIa);

  // forbid-overwrite refuses an existing key
  WriteParameters forbid;
  forbid.forbid_overwrite = true;
  auto again = run(client->async_put_object_from_buffer(bucket, "meta.txt",
                                                        make_chunk_source(std::vector<ByteChunk>{}), 0, forbid,
                                                        std::nullopt));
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
      bucket, "mp.bin", upload_id, 1, make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from(p1)}),
      static_cast<std::int64_t>(p1.size()), std::nullopt));
  ASSERT_TRUE(r1) << r1.error().to_string();
  EXPECT_EQ(r1->first.part_number, 1);
  EXPECT_EQ(r1->first.crc64, crc(p1));
  // a file part: only its first part-size bytes are sent
  auto r2 = run(client->async_upload_part_from_file(bucket, "mp.bin", upload_id, 2, temp_file(p2 + "tail"),
                                                    static_cast<std::int64_t>(p2.size()), std::nullopt,
                                                    std::nullopt));
  ASSERT_TRUE(r2) << r2.error().to_string();
  EXPECT_EQ(r2->first.crc64, crc(p2));
  auto stream = std::make_unique<qel_platform::BufferBodySource>(
      std::vector<qel_platform::Bytes>{ByteChunk::copy_from(p3)});
  auto r3 = run(uni().upload_part_from_stream(bucket, "mp.bin", upload_id, 3, std::move(stream),
                                              static_cast<std::int64_t>(p3.size()), NoRateLimiter{}, std::nullopt));
  ASSERT_TRUE(r3) << r3.error().to_string();

  // an uploaded part reads back before completion; the provided form refuses bad arguments
  auto back = run(uni().get_uploaded_part(bucket, "mp.bin", upload_id, 2, std::string("bytes=10-19"),
                                          NoRateLimiter{}, std::nullopt));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(read_all(back->body), p2.substr(10, 10));
  auto no_id = run(uni().get_uploaded_part(bucket, "mp.bin", "", 2, std::nullopt, NoRateLimiter{}, std::nullopt));
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "get_uploaded_part::upload_id is empty");

  auto listed = run(uni().list_multipart_uploads(bucket, "mp", "", "", -1));
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->first.uploads.size(), 1u);
  EXPECT_EQ(listed->first.uploads[0].key, "mp.bin");
  EXPECT_EQ(listed->first.uploads[0].upload_id, upload_id);

  // parts given out of order complete in part-number order
  auto done = run(client->async_complete_multipart_upload(
      bucket, "mp.bin", upload_id, {{3, r3->first.etag}, {1, r1->first.etag}, {2, r2->first.etag}}, false,
      std::nullopt));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->first.crc64, crc(p1 + p2 + p3));
  EXPECT_EQ(fixture->stored_object(bucket, "mp.bin"), p1 + p2 + p3);

  auto empty = run(client->async_complete_multipart_upload(bucket, "mp.bin", upload_id, {}, false, std::nullopt));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is_client_error());
}

TEST_P(BackendConformance, MultipartAbortAndPartCopy) {
  const std::string src = pattern(100000, 'c');
  put("src.bin", src);
  auto created = run(client->async_create_multipart_upload(bucket, "copy.bin", {}, std::nullopt));
  ASSERT_TRUE(created) << created.error().to_string();
  const std::string id = created->first;
  auto c1 = run(client->async_upload_part_copy(bucket, "copy.bin", bucket, "src.bin", id, 1,
                                               std::string("bytes=0-49999"), std::nullopt, std::nullopt,
                                               std::nullopt));
  ASSERT_TRUE(c1) << c1.error().to_string();
  EXPECT_EQ(c1->first.part_number, 1);
  auto c2 = run(client->async_upload_part_copy(bucket, "copy.bin", bucket, "src.bin", id, 2, std::nullopt,
                                               std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(c2) << c2.error().to_string();
  auto done = run(client->async_complete_multipart_upload(bucket, "copy.bin", id,
                                                          {{1, c1->first.etag}, {2, c2->first.etag}}, false,
                                                          std::nullopt));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(fixture->stored_object(bucket, "copy.bin"), src.substr(0, 50000) + src);

  auto other = run(client->async_create_multipart_upload(bucket, "aborted.bin", {}, std::nullopt));
  ASSERT_TRUE(other) << other.error().to_string();
  auto aborted = run(client->async_abort_multipart_upload(bucket, "aborted.bin", other->first));
  ASSERT_TRUE(aborted) << aborted.error().to_string();
  auto listed = run(uni().list_multipart_uploads(bucket, "aborted", "", "", 100));
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_TRUE(listed->first.uploads.empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendConformance, ::testing::ValuesIn(conformance_backends()),
                         backend_param_name);

}  // namespace

}  // namespace qelnativeclient_core::testing
