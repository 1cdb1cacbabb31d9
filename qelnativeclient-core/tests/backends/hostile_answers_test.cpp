// What a careless caller or a server that does not behave must never get from any back end: wrong
// bytes for a range, an endless listing, time-outs that expire at once, an append that replaces or
// cuts the object, a folder delete refused for the folder's own marker. Run through a core client
// against each back end's emulator (answers rewritten by the emulator's faults).
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>

#include "backends/backend_fixture.hpp"
#include "qelnativeclient_core/listing.hpp"
#include "qelnativeclient_core/write_stream.hpp"

namespace qelnativeclient_core::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t MiB = 1048576;

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 61);
  return s;
}

// The emulator's names of a back end's requests and listing fields.
struct Names {
  std::string get;            // operation of an object GET
  std::string list;           // operation of a listing page
  std::string truncated;      // listing field of the truncation flag
  std::string token;          // listing field of the next continuation token
  std::string token_of_tr_a;  // that field's value naming the key "tr/a"
};

Names names_of(const std::string& backend) {
  if (backend == "pav") return {"GetFile", "ListFiles", "IsTruncated", "NextMarker", "tr/a"};
  if (backend == "morv_qel")
    return {"GetObject", "ListObjectsType2", "isTruncated", "nextContinuationToken", "tr/a"};
  return {"GetObject", "ListObjectsType2", "IsTruncated", "NextContinuationToken", "dHIvYQ=="};
}

class HostileAnswers : public ::testing::TestWithParam<BackendParam> {
 public:
  void SetUp() override {
    fixture = GetParam().fixture;
    ASSERT_TRUE(fixture->start()) << "emulator did not start";
    fixture->clear_faults();
    client = make(fixture->config());
    ASSERT_TRUE(client);
    bucket = fixture->bucket();
    names = names_of(GetParam().name);
  }
  void TearDown() override {
    fixture->clear_faults();
    // The bucket is shared with the other suites of the binary: what was put here goes again.
    if (client) {
      for (const char* folder : {"hostile/", "pg/", "tr/", "ef/", "eg/", "nf/", "ng/", "ap/"})
        (void)client->delete_folder(bucket, folder, true);
    }
    for (auto& c : clients) c->close(true);
    for (const auto& d : folders) fs::remove_all(d);
  }

  QelClient::Ptr make(ClientConfig config) {
    auto made = QelClient::with_cloud_type(std::move(config));
    if (!made) {
      ADD_FAILURE() << made.error().to_string();
      return nullptr;
    }
    clients.push_back(*made);
    return *made;
  }
  void put(QelClient& c, const std::string& key, const std::string& data) {
    auto r = c.put_object_from_buffer(
        bucket, key, make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from(data)}),
        static_cast<std::int64_t>(data.size()), WriteParameters{}, std::nullopt);
    ASSERT_TRUE(r) << key << ": " << r.error().to_string();
  }
  // `length` bytes at `offset` through a read stream of `c` (the stream learns the object itself).
  QelResult<std::string> read(QelClient& c, const std::string& key, std::int64_t offset,
                              std::int64_t length) {
    auto s = c.get_object(bucket, key, std::nullopt, std::nullopt, std::nullopt, false, false,
                          false, std::nullopt, std::nullopt);
    if (!s) return std::unexpected(s.error());
    std::string out;
    while (static_cast<std::int64_t>(out.size()) < length) {
      auto r = (*s)->read(offset + static_cast<std::int64_t>(out.size()),
                          length - static_cast<std::int64_t>(out.size()), false);
      if (!r) return std::unexpected(r.error());
      if (!*r) break;
      out.append((*r)->view());
    }
    return out;
  }
  std::string fault(const std::string& op, const std::string& action, const std::string& more) {
    return R"({"op": ")" + op + R"(", "action": ")" + action + R"(", "times": null)" +
           (more.empty() ? "" : ", " + more) + "}";
  }
  ListStreamPtr list(const std::string& prefix, std::int64_t max_keys) {
    auto s = client->list_objects(bucket, prefix, max_keys, {"", false}, "", "", {});
    EXPECT_TRUE(s);
    return s ? std::move(*s) : nullptr;
  }
  // The keys of at most `pages` pages, and the listing's error.
  std::pair<std::vector<std::string>, std::optional<QelError>> drain(ListStreamApi& s,
                                                                     int pages = 20) {
    std::vector<std::string> keys;
    for (int i = 0; i < pages; ++i) {
      auto page = s.next();
      if (!page) return {keys, page.error()};
      if (!*page) return {keys, std::nullopt};
      for (const auto& o : (*page)->objects) keys.push_back(o.key);
    }
    ADD_FAILURE() << "the listing did not end within " << pages << " pages";
    return {keys, std::nullopt};
  }

  BackendFixture* fixture = nullptr;
  QelClient::Ptr client;
  std::vector<QelClient::Ptr> clients;
  std::string bucket;
  Names names;
  std::vector<fs::path> folders;
};

// ---------------------------------------------------------------- ranged reads

// A ranged GET answered with other bytes than the range (the whole object, as by a server that
// ignores Range, or a Content-Range that starts or ends elsewhere) is an error, never bytes; on
// the read stream's own fetches and on those of the disk block cache.
TEST_P(HostileAnswers, RangedReadGetsTheRangeOrAnError) {
  const std::string data = pattern(static_cast<std::size_t>(2 * MiB + MiB / 2), 'r');
  const std::string key = "hostile/range.bin";
  put(*client, key, data);
  // smaller than a read part and a cache block: its one request asks for the whole object
  const std::string small = pattern(70000, 's');
  put(*client, "hostile/small.bin", small);

  auto cached = fixture->config();
  const fs::path cache_dir = fs::temp_directory_path() /
                             ("qel_hostile_" + std::to_string(::getpid()) + "_" + GetParam().name);
  fs::remove_all(cache_dir);
  folders.push_back(cache_dir);
  cached.cache_file_config = CacheFileConfig{cache_dir.string(), MiB, 0, 0};
  auto cache_client = make(std::move(cached));
  ASSERT_TRUE(cache_client);

  const std::int64_t size = static_cast<std::int64_t>(data.size());
  const std::int64_t at = MiB + 1000;  // inside the second cache block
  struct Case {
    const char* name;
    std::string action;
    std::string more;
    const std::string& object;
    std::string key;
    std::int64_t offset;
    std::int64_t length;
    bool served;
  };
  const Case cases[] = {
      {"range ignored", "ignore_range", "", data, key, at, 5000, false},
      {"range ignored, whole object asked", "ignore_range", "", small, "hostile/small.bin", 0,
       static_cast<std::int64_t>(small.size()), true},
      {"Content-Range at another start", "delay",
       R"("headers": {"Content-Range": "bytes 0-4999/)" + std::to_string(size) + R"("})", data, key,
       at, 5000, false},
      {"Content-Range of another length", "delay",
       R"("headers": {"Content-Range": "bytes )" + std::to_string(at) + "-" +
           std::to_string(at + 9) + "/" + std::to_string(size) + R"("})",
       data, key, at, 5000, false},
  };
  for (const bool through_cache : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (through_cache ? ", through the cache" : ""));
      fixture->clear_faults();
      fixture->add_fault(fault(names.get, c.action, c.more));
      auto got = read(through_cache ? *cache_client : *client, c.key, c.offset, c.length);
      if (c.served) {
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_TRUE(*got == c.object.substr(static_cast<std::size_t>(c.offset),
                                            static_cast<std::size_t>(c.length)));
      } else {
        ASSERT_FALSE(got) << "bytes handed out: " << got->size();
        EXPECT_NE(got.error().to_string().find("not the range asked for"), std::string::npos)
            << got.error().to_string();
      }
    }
  }
  fixture->clear_faults();
  auto clean = read(*client, key, at, 5000);
  ASSERT_TRUE(clean) << clean.error().to_string();
  EXPECT_TRUE(*clean == data.substr(static_cast<std::size_t>(at), 5000));
}

// ---------------------------------------------------------------- time-outs

// Time-outs far beyond any practical limit mean no limit: requests run normally.
TEST_P(HostileAnswers, HugeTimeoutsNeverExpireAtOnce) {
  for (const std::int64_t ms : {std::int64_t{10000000000000}, std::int64_t{9223372036854776},
                                std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(ms);
    auto config = fixture->config();
    config.timeouts = Timeouts{ms, ms, 0};
    auto c = make(std::move(config));
    ASSERT_TRUE(c);
    const std::string data = pattern(70000, 't');
    put(*c, "hostile/timeout.bin", data);
    auto got = read(*c, "hostile/timeout.bin", 10, 50000);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(*got == data.substr(10, 50000));
  }
}

// ---------------------------------------------------------------- listings

// A page size of 0 or less lists with the default page size, on every back end: every key once,
// subfolders included, in a bounded number of pages.
TEST_P(HostileAnswers, ListingWithoutAPageSizeTakesTheDefault) {
  for (const char* k : {"pg/a", "pg/s/b", "pg/s/t/c", "pg/u/d"}) put(*client, k, "x");
  const std::vector<std::string> all{"pg/a", "pg/s/b", "pg/s/t/c", "pg/u/d"};
  for (const std::int64_t max_keys : {std::int64_t{0}, std::int64_t{-1}}) {
    SCOPED_TRACE(max_keys);
    auto s = list("pg/", max_keys);
    auto [keys, error] = drain(*s);
    EXPECT_FALSE(error) << error->to_string();
    EXPECT_EQ(keys, all);

    auto walk = client->walk(bucket, "pg/", max_keys, std::nullopt);
    std::vector<std::string> walked;
    for (int i = 0; i < 20; ++i) {
      auto step = walk->next();
      ASSERT_TRUE(step) << step.error().to_string();
      if (!*step) break;
      for (const auto& o : (*step)->objects) walked.push_back(o.key);
    }
    std::sort(walked.begin(), walked.end());
    EXPECT_EQ(walked, all);
  }
}

// A page marked truncated that names no next continuation token, or the token it was asked with,
// would list the same page for ever: it is an error.
TEST_P(HostileAnswers, TruncatedListingWithoutANewTokenIsAnError) {
  for (const char* k : {"tr/a", "tr/b", "tr/c"}) put(*client, k, "x");
  struct Case {
    const char* name;
    std::string sub;
    std::int64_t max_keys;
  };
  const Case cases[] = {
      {"no token",
       R"(["\")" + names.truncated + R"(\":false", "\")" + names.truncated + R"(\":true"], ["\")" +
           names.token + R"(\":\"[^\"]*\"", "\")" + names.token + R"(\":\"\""])",
       1000},
      {"the same token",
       R"(["\")" + names.token + R"(\":\"[^\"]*\"", "\")" + names.token + R"(\":\")" +
           names.token_of_tr_a + R"(\""])",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture->clear_faults();
    fixture->add_fault(fault(names.list, "rewrite", R"("sub": [)" + c.sub + "]"));
    auto s = list("tr/", c.max_keys);
    auto [keys, error] = drain(*s);
    ASSERT_TRUE(error.has_value()) << "keys listed: " << keys.size();
    EXPECT_NE(error->to_string().find("truncated listing without a new continuation token"),
              std::string::npos)
        << error->to_string();
    EXPECT_LE(keys.size(), 1u);
  }
}

// ---------------------------------------------------------------- folders

// A folder made by mkdir holds nothing but its own marker (on the file service: the folder entry
// the put of "ef/" makes): a non-recursive delete removes it, through the emulator's own listing. A
// folder with an object or a subfolder below it is refused and keeps its content.
TEST_P(HostileAnswers, NonRecursiveDeleteOfAnEmptyFolder) {
  const auto gone = [&](const std::string& folder) {
    auto found = client->lookup(bucket, folder, true);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_FALSE(found->has_value()) << folder << " is still there";
    EXPECT_FALSE(fixture->stored_object(bucket, folder).has_value());
  };
  auto made = client->mkdir(bucket, "ef/", std::nullopt, std::nullopt, false, false);
  ASSERT_TRUE(made) << made.error().to_string();
  auto present = client->lookup(bucket, "ef/", true);
  ASSERT_TRUE(present && present->has_value()) << "mkdir made no folder";
  auto deleted = client->delete_folder(bucket, "ef/", false);
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  gone("ef/");

  // the file-system view's delete of a folder key, without the trailing slash
  ASSERT_TRUE(client->mkdir(bucket, "eg/", std::nullopt, std::nullopt, false, false));
  auto removed = client->delete_(bucket, "eg", false);
  ASSERT_TRUE(removed) << removed.error().to_string();
  gone("eg/");

  struct Case {
    const char* folder;
    const char* content;
  };
  for (const Case c : {Case{"nf/", "nf/x"}, Case{"ng/", "ng/sub/y"}}) {
    SCOPED_TRACE(c.folder);
    ASSERT_TRUE(client->mkdir(bucket, c.folder, std::nullopt, std::nullopt, false, false));
    put(*client, c.content, "x");
    auto refused = client->delete_folder(bucket, c.folder, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "cannot delete not empty folder");
    EXPECT_TRUE(fixture->stored_object(bucket, c.content).has_value());
  }
}

// ---------------------------------------------------------------- appends

// An append continues the object it names (etag and size) or fails before anything is written: a
// negative size is refused at once, a size of 0 or a smaller one never replaces or cuts an
// existing object, another etag never continues it.
TEST_P(HostileAnswers, AppendContinuesTheNamedObjectOrFails) {
  const std::string key = "ap/obj";
  const std::string old = pattern(1000, 'a');
  put(*client, key, old);
  auto head = client->head_object(bucket, key, std::nullopt);
  ASSERT_TRUE(head) << head.error().to_string();
  const std::string etag = head->first.etag;
  const std::uint64_t crc = head->first.crc64;
  struct Case {
    std::string etag;
    std::int64_t size;
    const char* message;
  };
  const Case refused[] = {
      {etag, -1, "append_object::size must not be negative"},
      {etag, 0, "append_object: the object is not the one named"},
      {"", 0, "append_object: the object is not the one named"},
      {etag, 500, "append_object: the object is not the one named"},
      {etag, 1001, "append_object: the object is not the one named"},
      {"\"0123456789abcdef\"", 1000, "append_object: the object is not the one named"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.etag + " " + std::to_string(c.size));
    auto s = client->append_object(bucket, key, WriteParameters{}, EtagSize{c.etag, c.size, crc},
                                   std::nullopt);
    ASSERT_FALSE(s) << "an append stream was made";
    EXPECT_NE(s.error().message().find(c.message), std::string::npos) << s.error().to_string();
    EXPECT_EQ(fixture->stored_object(bucket, key), old);
  }

  if (fixture->refused().contains("append_object_from_buffer")) return;  // no appends there

  // the named object: appended to
  auto s = client->append_object(bucket, key, WriteParameters{}, EtagSize{etag, 1000, crc},
                                 std::nullopt);
  ASSERT_TRUE(s) << s.error().to_string();
  auto& w = *s;
  const std::string more = "appended";
  ASSERT_TRUE(w->write(std::span(reinterpret_cast<const std::uint8_t*>(more.data()), more.size())));
  auto closed = w->close();
  ASSERT_TRUE(closed) << closed.error().to_string();
  EXPECT_EQ(fixture->stored_object(bucket, key), old + more);

  // no object named, none there: a new one
  auto fresh =
      client->append_object(bucket, "ap/new", WriteParameters{}, EtagSize{"", 0, 0}, std::nullopt);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  auto& f = *fresh;
  ASSERT_TRUE(f->write(std::span(reinterpret_cast<const std::uint8_t*>(more.data()), more.size())));
  ASSERT_TRUE(f->close());
  EXPECT_EQ(fixture->stored_object(bucket, "ap/new"), more);
}

INSTANTIATE_TEST_SUITE_P(Backends, HostileAnswers, ::testing::ValuesIn(conformance_backends()),
                         backend_param_name);

}  // namespace
}  // namespace qelnativeclient_core::testing
