// Listing prefetch end to end: listed objects come with read streams whose first fetch already
// runs, never more at a time than the listing's prefetch permits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "backends/qel/qel_fixture.hpp"
#include "qelnativeclient_core/listing.hpp"

namespace qelnativeclient_core::testing {
namespace {

class ListingPrefetchStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qel_fixture().start());
    auto made = qel_fixture().make_client();
    ASSERT_TRUE(made) << made.error().to_string();
    client = *made;
    for (int i = 0; i < 5; ++i) {
      const std::string data(1000 + i * 7, static_cast<char>('a' + i));
      contents["pf/" + std::to_string(i)] = data;
      auto r = client->runtime->block_on(client->async_put_object_from_buffer(
          bucket, "pf/" + std::to_string(i),
          make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from(data)}),
          static_cast<std::int64_t>(data.size()), {}, std::nullopt));
      ASSERT_TRUE(r && *r);
    }
  }
  void TearDown() override {
    if (client) client->close(false);
  }
  // Reads a whole object through its read stream.
  std::string read_all(ReadStreamApi& stream, std::size_t size) {
    std::string all;
    while (all.size() < size) {
      auto piece = stream.read(static_cast<std::int64_t>(all.size()),
                               static_cast<std::int64_t>(size - all.size()), false);
      EXPECT_TRUE(piece) << piece.error().to_string();
      if (!piece || !*piece) break;
      all.append((*piece)->view());
    }
    return all;
  }

  QelClient::Ptr client;
  std::string bucket = qel_fixture().bucket();
  std::map<std::string, std::string> contents;
};

TEST_F(ListingPrefetchStreams, ListedPagesCarryReadStreams) {
  ListStreamOptions options;
  options.prefetch_concurrency = 2;
  options.list_background_buffer_count = 10;
  auto listed = client->list_objects(bucket, "pf/", 100, {"", false}, "", "", options);
  ASSERT_TRUE(listed) << listed.error().to_string();
  auto& s = *listed;
  std::vector<std::string> keys;
  for (int i = 0; i < 10; ++i) {
    auto page = s->next();
    ASSERT_TRUE(page) << page.error().to_string();
    if (!*page) break;
    ASSERT_TRUE((*page)->read_streams.has_value());
    ASSERT_EQ((*page)->read_streams->size(), (*page)->objects.size());
    EXPECT_LE((*page)->objects.size(), 2u) << "a batch never holds more objects than permits";
    for (std::size_t j = 0; j < (*page)->objects.size(); ++j) {
      const auto& o = (*page)->objects[j];
      auto& stream = *(*page)->read_streams->at(j);
      EXPECT_EQ(read_all(stream, static_cast<std::size_t>(o.size)), contents[o.key]) << o.key;
      keys.push_back(o.key);
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"pf/0", "pf/1", "pf/2", "pf/3", "pf/4"}));
}

TEST_F(ListingPrefetchStreams, KeyFilePagesCarryReadStreams) {
  auto path =
      std::filesystem::temp_directory_path() / ("prefetch-keys-" + std::to_string(::getpid()));
  {
    std::ofstream f(path);
    for (int i = 0; i < 5; ++i) f << "qel://" << bucket << "/pf/" << i << "\n";
  }
  ListStreamOptions options;
  options.prefetch_concurrency = 4;
  auto listed = client->list_objects_from_local_files({path.string()}, 10, options);
  ASSERT_TRUE(listed) << listed.error().to_string();
  auto& s = *listed;
  std::vector<std::string> keys;
  for (int i = 0; i < 10; ++i) {
    auto page = s->next();
    ASSERT_TRUE(page) << page.error().to_string();
    if (!*page) break;
    if ((*page)->objects.empty()) continue;
    ASSERT_TRUE((*page)->read_streams.has_value());
    EXPECT_LE((*page)->objects.size(), 4u);
    for (std::size_t j = 0; j < (*page)->objects.size(); ++j) {
      const auto& o = (*page)->objects[j];
      EXPECT_EQ(o.size, -1) << "key-file objects are not headed when prefetched";
      auto& stream = *(*page)->read_streams->at(j);
      EXPECT_EQ(read_all(stream, contents[o.key].size()), contents[o.key]) << o.key;
      keys.push_back(o.key);
    }
  }
  std::filesystem::remove(path);
  EXPECT_EQ(keys, (std::vector<std::string>{"pf/0", "pf/1", "pf/2", "pf/3", "pf/4"}));
}

}  // namespace
}  // namespace qelnativeclient_core::testing
