// The file-system view of the core client: the classification and naming helpers on their own,
// then lookup, mkdir, touch, delete, rename, copy and walk of a public-cloud client against the
// object-storage emulator, checked as request sequences in the emulator's journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "backends/qel/qel_fixture.hpp"
#include "fs_view/fs_view_support.hpp"
#include "qelnativeclient_core/listing.hpp"
#include "uni_client_fake.hpp"

namespace qelnativeclient_core::testing {
namespace {

using fs_view::inode_of;

// ------------------------------------------------------------------ helpers

TEST(FsViewSupport, ClassifiesFileStatusAnswers) {
  // Each row is the key asked for, the key the service reported, the folder header if there was
  // one, and the verdict. A reported key that contains the asked one counts as a folder only if it
  // also has a slash: c in x/abc.txt does, ab in xaby does not.
  struct Case {
    std::string asked;
    std::string reported;
    std::optional<std::string> folder_header;
    bool is_file;
  };
  const Case cases[] = {
      {"a/", "a/", std::nullopt, false},          // trailing slash, no header read
      {"a", "a", "true", false},                  // marker header
      {"a", "a", "TRUE", true},                   // only the exact value counts
      {"a", "a", "", true},                       //
      {"a", "a", std::nullopt, true},             //
      {"a", "a/", std::nullopt, false},           // reported with a slash appended
      {"a/b", "a/b/c.txt", std::nullopt, false},  // something below it
      {"c", "x/abc.txt", std::nullopt, false},    // contained anywhere in a key with a slash
      {"ab", "xaby", std::nullopt, true},         // contained, but no slash
      {"q", "x/y.txt", std::nullopt, true},       // neither equal nor contained
      {"", "x/y", std::nullopt, false},           // the empty key is in every key
  };
  // All rows share the same size, ETag and CRC-64, so a folder verdict must actively blank them;
  // the zeros expected below cannot come from an empty answer.
  FileStatus status;
  status.size = 42;
  status.etag = "\"e\"";
  status.crc64 = "77";
  status.last_modified = DateTime(std::chrono::seconds(1700000000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked + " / " + c.reported);
    status.key = c.reported;
    HeaderMap headers;
    // An absent header and one with an empty value are separate rows, so the header is set only
    // where the row has a value.
    if (c.folder_header) headers["x-qel-directory"] = *c.folder_header;
    QelInode inode = inode_of("b", c.asked, status, headers, "x-qel-directory");
    EXPECT_EQ(inode.bucket, "b");
    // The entry carries the name that was asked for, even if the service reported another key. For
    // a/b answered by a/b/c.txt the key stays a/b.
    EXPECT_EQ(inode.key, c.asked);
    EXPECT_EQ(inode.is_file, c.is_file);
    // The time is the one attribute a folder keeps; size, ETag and CRC-64 are given for files
    // alone.
    EXPECT_EQ(inode.last_modified, status.last_modified);
    EXPECT_EQ(inode.size, c.is_file ? 42 : 0);
    EXPECT_EQ(inode.etag, c.is_file ? "\"e\"" : "");
    EXPECT_EQ(inode.crc64, c.is_file ? 77u : 0u);
  }
}

TEST(FsViewSupport, ReadsCrc64TextOrZero) {
  // One leading plus sign and leading zeros are accepted, while spaces, a minus sign and trailing
  // letters are not. 18446744073709551615 is the largest 64-bit value, and one more gives 0
  // instead of wrapping round. Since 0 stands for unreadable text too, a caller cannot tell it
  // from a real zero.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"", 0},
      {"12ab", 0},
      {"+123", 123},
      {"+", 0},
      {"-1", 0},
      {" 1", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"99999999999999999999999", 0},
      {"0007", 7},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(fs_view::parse_crc64_text(text), value) << text;
  }
}

TEST(FsViewSupport, NotFoundIsA404ThatIsNotAboutTheBucket) {
  // Builds a server error from the two fields the rule depends on: the status and the detailed
  // code in ec.
  auto server = [](std::int64_t status, std::string ec) {
    orb_qel_sdk::error::QelServerError e;
    e.status_code = status;
    e.ec = std::move(ec);
    return QelError(std::move(e));
  };
  EXPECT_TRUE(fs_view::is_not_found(server(404, "0017-00000003")));
  EXPECT_TRUE(fs_view::is_not_found(server(404, "")));
  // Same status as above, but the code concerns the bucket. Taking it for a missing key would make
  // a wrong bucket name look like an absent file.
  EXPECT_FALSE(fs_view::is_not_found(server(404, "0006-00000001")));
  EXPECT_FALSE(fs_view::is_not_found(server(403, "")));
  // The text 404 in a client error is no status; the error must have come from the server.
  EXPECT_FALSE(fs_view::is_not_found(QelError::client_error("404")));
}

TEST(FsViewSupport, FolderLevelsAndCopyNames) {
  using V = std::vector<std::string>;
  EXPECT_EQ(fs_view::folder_levels("a/"), V{"a/"});
  // Each slash closes one level and the result runs from the outermost folder inwards, the order
  // in which mkdir looks levels up and writes them.
  EXPECT_EQ(fs_view::folder_levels("a/b/c/"), (V{"a/", "a/b/", "a/b/c/"}));
  EXPECT_EQ(fs_view::folder_levels("a//b/"), (V{"a/", "a//", "a//b/"}));
  // The last component of the source, without its trailing slashes, is put below the destination:
  // x/y// into d/ gives d/y. An empty destination adds no leading slash, and the source "/" has no
  // last component, which leaves d/.
  EXPECT_EQ(fs_view::with_src_folder_name("d", "x/y"), "d/y");
  EXPECT_EQ(fs_view::with_src_folder_name("d/", "x/y//"), "d/y");
  EXPECT_EQ(fs_view::with_src_folder_name("", "x/y"), "y");
  EXPECT_EQ(fs_view::with_src_folder_name("d", "/"), "d/");
  // Keeps what follows the last slash of the source. In the second call the flag is true and the
  // missing slash is inserted between d and b.txt.
  EXPECT_EQ(fs_view::with_file_name("d/", "a/b.txt", false), "d/b.txt");
  EXPECT_EQ(fs_view::with_file_name("d", "b.txt", true), "d/b.txt");
}

// ------------------------------------------------------------------ against the emulator

struct Request {
  std::string op;
  std::string bucket;
  std::string key;
  // The raw slice of the journal, searched for details that have no field here, such as a content
  // type.
  std::string text;
  std::string show() const { return op + " " + key; }
};

// Cuts the journal at each "seq" member, so op, key and bucket are found only behind that member
// of their entry. Keys keep their JSON escapes, and a member that is not found stays empty.
std::vector<Request> parse_journal(const std::string& journal) {
  static const std::regex op_re(R"re("op": "(\w+)")re");
  static const std::regex key_re(R"re("key": "((?:[^"\\]|\\.)*)")re");
  static const std::regex bucket_re(R"re("bucket": "([^"]*)")re");
  std::vector<Request> out;
  // The loop has no step expression: at moves to next at the end of the body, and the last entry
  // sets it to npos.
  for (std::size_t at = journal.find("\"seq\""); at != std::string::npos;) {
    std::size_t next = journal.find("\"seq\"", at + 5);
    Request r;
    r.text = journal.substr(at, next == std::string::npos ? std::string::npos : next - at);
    std::smatch m;
    if (std::regex_search(r.text, m, op_re)) r.op = m[1];
    if (std::regex_search(r.text, m, key_re)) r.key = m[1];
    if (std::regex_search(r.text, m, bucket_re)) r.bucket = m[1];
    out.push_back(std::move(r));
    at = next;
  }
  return out;
}

// Runs one client against two emptied buckets and compares the order of its requests. Most helpers
// drain the journal, so requests() must be read before keys(), etag_of() or put() is called; those
// calls also overwrite last_requests.
class FsViewEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qel_fixture().start()) << "emulator did not start";
    qel_fixture().control(qel_platform::HttpMethod::Delete, "/__emulator__/faults");
    // A recording metrics sink counts the client's own bucket-type queries; the SDK below answers
    // repeated ones from its cache, so the journal alone cannot show them.
    metrics = std::make_shared<RecordingMClient>();
    auto c = shared_test_runtime()->block_on(
        QelClient::with_runtime_inner(qel_fixture().config(), InnerOptions{metrics}));
    // Two layers again: the outer result tells whether block_on delivered anything, the inner one
    // whether the client could be built.
    ASSERT_TRUE(c && *c) << (c ? (*c).error().error() : "blocked");
    client = **c;
    // The tests compare whole key lists, so both buckets must start out empty. The final
    // requests() call throws away what the clean-up itself put in the journal.
    clear(fns());
    clear(hns());
    requests();
  }
  void TearDown() override {
    // Faults go before the clean-up, as some tests set one without a limit on its uses and it
    // would hit these deletes too.
    qel_fixture().control(qel_platform::HttpMethod::Delete, "/__emulator__/faults");
    if (client) {
      // The buckets are shared with the other suites of the binary: leave nothing behind.
      clear(fns());
      clear(hns());
      client->close(false);
    }
  }
  static std::string fns() { return qel_fixture().bucket(); }
  static std::string hns() { return qel_fixture().hns_bucket(); }

  // Empties a bucket.
  void clear(const std::string& bucket) {
    // One page of up to 1000 keys is emptied, which covers what these tests write. Failed deletes
    // are ignored.
    auto all = keys(bucket, "");
    std::sort(all.begin(), all.end(), std::greater<>());  // children before their folders
    for (const auto& k : all) (void)client->delete_object(bucket, k, false);
  }
  // Set-up steps leave the journal empty.
  void put(const std::string& bucket, const std::string& key, const std::string& data = "data") {
    auto r = client->put_object_from_buffer(
        bucket, key, make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from(data)}),
        static_cast<std::int64_t>(data.size()), WriteParameters{}, std::nullopt);
    ASSERT_TRUE(r) << r.error().error();
    // Drains the journal, so a put() placed between an operation and its check would swallow the
    // requests to be checked.
    requests();
  }
  std::vector<std::string> keys(const std::string& bucket, const std::string& prefix) {
    std::vector<std::string> out;
    auto r = client->runtime->block_on(
        client->async_list_objects_no_stream(bucket, prefix, "", "", "", 1000));
    if (r && *r) {
      for (auto& o : (*r)->first.objects) out.push_back(o.key);
    }
    requests();
    return out;
  }
  std::string etag_of(const std::string& bucket, const std::string& key) {
    auto h = client->head_object(bucket, key, std::nullopt);
    requests();
    // The placeholder has no quotes and cannot equal a real ETag, so a failed head makes the
    // comparison fail.
    return h ? h->first.etag : std::string("<none>");
  }
  std::optional<std::string> stored(const std::string& bucket, const std::string& key) {
    return qel_fixture().stored_object(bucket, key);  // the control API is not journaled
  }
  // The requests since the last call, as "Op key"; the SDK's own bucket-type lookups (HeadBucket,
  // once per bucket and client) are left out.
  std::vector<std::string> requests() {
    auto all = parse_journal(qel_fixture().journal());
    qel_fixture().reset_journal();
    // Filtered before being stored, so that index i in last_requests is the same request as index
    // i in the returned list.
    std::erase_if(all, [](const Request& r) { return r.op == "HeadBucket"; });
    last_requests = all;
    std::vector<std::string> out;
    for (const auto& r : all) out.push_back(r.show());
    return out;
  }
  // The client's bucket-type queries since the last call.
  int bucket_type_queries() {
    int n = 0;
    // Counts the latency timers recorded for head_bucket, one line per query, and then clears the
    // sink so that the next call starts from zero.
    for (const auto& line : metrics->lines()) {
      if (line.starts_with("timer uniclient.req.latency") &&
          line.find("head_bucket") != std::string::npos) {
        ++n;
      }
    }
    metrics->clear();
    return n;
  }
  void fault(const std::string& json) { qel_fixture().add_fault(json); }

  // Checks an error raised by the client itself. With a cause given, the source must carry exactly
  // that text; without one there must be no source at all.
  static void expect_client_error(const QelError& e, const std::string& message,
                                  const std::optional<std::string>& cause) {
    ASSERT_TRUE(e.is_client_error()) << e.error();
    EXPECT_EQ(e.message(), message);
    if (cause) {
      ASSERT_NE(e.source(), nullptr);
      EXPECT_EQ(e.source()->kind(), orb_qel_sdk::GenericError::Kind::DefaultError);
      EXPECT_EQ(e.source()->text(), *cause);
    } else {
      EXPECT_EQ(e.source(), nullptr);
    }
    // An error raised locally has no request behind it, hence no address.
    EXPECT_TRUE(e.request_url().empty());
  }

  std::shared_ptr<RecordingMClient> metrics;
  QelClient::Ptr client;
  std::vector<Request> last_requests;
};

using V = std::vector<std::string>;

TEST_F(FsViewEmulator, LookupMakesOneRequestAndMapsNotFound) {
  put(fns(), "d/f.txt", "hello");
  auto file = client->lookup(fns(), "d/f.txt", false);
  ASSERT_TRUE(file && *file) << (file ? "absent" : file.error().error());
  EXPECT_TRUE((*file)->is_file);
  EXPECT_EQ((*file)->size, 5);
  EXPECT_FALSE((*file)->etag.empty());
  EXPECT_NE((*file)->crc64, 0u);
  EXPECT_TRUE((*file)->last_modified.has_value());
  // One request has to be enough for all the attributes checked above; there is no extra head for
  // the ETag or the CRC-64.
  EXPECT_EQ(requests(), V{"GetFileStatus d/f.txt"});

  // A flat bucket reports the first key below the folder: a folder under the asked key.
  auto folder = client->lookup(fns(), "d", false);
  ASSERT_TRUE(folder && *folder);
  EXPECT_FALSE((*folder)->is_file);
  // The service answered with d/f.txt, yet the entry is named d as asked, and the attributes of
  // d/f.txt must not leak into the folder.
  EXPECT_EQ((*folder)->key, "d");
  EXPECT_EQ((*folder)->size, 0);
  EXPECT_EQ((*folder)->etag, "");
  EXPECT_EQ((*folder)->crc64, 0u);
  EXPECT_EQ(requests(), V{"GetFileStatus d"});

  // The last argument decides how a missing key is reported: true gives a successful result
  // without a value, false gives the server's 404. The request is the same in both cases.
  auto absent = client->lookup(fns(), "nothing", true);
  ASSERT_TRUE(absent) << absent.error().error();
  EXPECT_FALSE(absent->has_value());
  auto missing = client->lookup(fns(), "nothing", false);
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is_server_error());
  EXPECT_EQ(missing.error().as_server_error()->status_code, 404);
  EXPECT_EQ(requests(), (V{"GetFileStatus nothing", "GetFileStatus nothing"}));

  // A 404 about the bucket is not a missing key.
  fault(R"({"action": "status", "op": "GetFileStatus", "status": 404, "code": "NoSuchBucket",)"
        R"( "ec": "0006-00000001"})");
  auto no_bucket = client->lookup(fns(), "nothing", true);
  // Even with the flag set this stays an error; otherwise a missing bucket would pass for a
  // missing key.
  ASSERT_FALSE(no_bucket);
  EXPECT_EQ(no_bucket.error().as_server_error()->ec, "0006-00000001");
  EXPECT_EQ(requests(), V{"GetFileStatus nothing"});
}

TEST_F(FsViewEmulator, LookupOnAHierarchicalBucketReadsTheFolderHeader) {
  // Writing dir/file is enough to make dir a folder in this bucket; no marker is put.
  put(hns(), "dir/file", "x");
  // The hierarchical bucket answers for the folder under its name with the folder header.
  auto folder = client->lookup(hns(), "dir", false);
  ASSERT_TRUE(folder && *folder) << (folder ? "absent" : folder.error().error());
  EXPECT_EQ(requests(), V{"HeadObject dir"});
  EXPECT_FALSE((*folder)->is_file);
  EXPECT_EQ((*folder)->key, "dir");
  EXPECT_EQ((*folder)->etag, "");
  EXPECT_EQ((*folder)->size, 0);
  EXPECT_TRUE((*folder)->last_modified.has_value());

  // Any other value of the header is a file.
  fault(R"({"action": "delay", "delay": 0, "op": "HeadObject", "key": "dir",)"
        R"( "headers": {"x-qel-directory": "True"}})");
  // The fault delays by 0 and merely replaces the header, so the rest of the answer is real.
  // "True" with a capital letter is not the exact value, and the same key now reads as a file with
  // its ETag.
  auto file = client->lookup(hns(), "dir", false);
  ASSERT_TRUE(file && *file);
  EXPECT_TRUE((*file)->is_file);
  EXPECT_FALSE((*file)->etag.empty());

  auto absent = client->lookup(hns(), "dir/none", true);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

TEST_F(FsViewEmulator, MkdirWritesMarkersLevelByLevel) {
  // The last two arguments are create_parents and check_exists. An empty folder name is refused
  // before either leads to a request.
  auto none = client->mkdir(fns(), "", std::nullopt, std::nullopt, true, true);
  ASSERT_FALSE(none);
  expect_client_error(none.error(), "folder is empty", std::nullopt);
  EXPECT_EQ(requests(), V{});

  // Both flags off: one put, however deep, with the slash added once.
  auto one = client->mkdir(fns(), "p/q/r", std::nullopt, std::nullopt, false, false);
  ASSERT_TRUE(one) << one.error().error();
  EXPECT_FALSE(one->empty());
  EXPECT_EQ(requests(), V{"PutObject p/q/r/"});
  ASSERT_TRUE(client->mkdir(fns(), "s/", std::nullopt, std::nullopt, false, false));
  EXPECT_EQ(requests(), V{"PutObject s/"});
  // With no ancestors to write, the bucket's type makes no difference and is not asked for.
  EXPECT_EQ(bucket_type_queries(), 0);

  // Flat bucket, both flags: each level looked up then written, the type asked once.
  auto etag = client->mkdir(fns(), "a/b/c", std::string("text/x-dir"), std::nullopt, true, true);
  ASSERT_TRUE(etag) << etag.error().error();
  // Lookup and write alternate, so a level is written only after its own check and before the next
  // level is checked.
  EXPECT_EQ(requests(), (V{"GetFileStatus a/", "PutObject a/", "GetFileStatus a/b/",
                           "PutObject a/b/", "GetFileStatus a/b/c/", "PutObject a/b/c/"}));
  EXPECT_EQ(bucket_type_queries(), 1);
  // Reads last_requests before the next line, because etag_of() replaces it.
  EXPECT_NE(last_requests.back().text.find("text/x-dir"), std::string::npos);
  EXPECT_EQ(etag_of(fns(), "a/b/c/"), *etag);  // the folder's own marker
  EXPECT_EQ(keys(fns(), "a/"), (V{"a/", "a/b/", "a/b/c/"}));

  // Consecutive slashes are levels of their own.
  ASSERT_TRUE(client->mkdir(fns(), "m//n", std::nullopt, std::nullopt, true, false));
  // The double slash gives m/ and m//, two different keys, and each gets a marker.
  EXPECT_EQ(requests(), (V{"PutObject m/", "PutObject m//", "PutObject m//n/"}));
  EXPECT_EQ(bucket_type_queries(), 1);

  // One level: no bucket-type query.
  ASSERT_TRUE(client->mkdir(fns(), "top", std::nullopt, std::nullopt, true, false));
  EXPECT_EQ(requests(), V{"PutObject top/"});
  EXPECT_EQ(bucket_type_queries(), 0);
}

TEST_F(FsViewEmulator, MkdirOnAHierarchicalBucketWritesOnlyTheFolder) {
  ASSERT_TRUE(client->mkdir(hns(), "h1/h2/h3", std::nullopt, std::nullopt, true, false));
  // The hierarchical bucket creates the ancestors along with the folder, so a single write does.
  // The type query is what tells the client that it may skip them.
  EXPECT_EQ(requests(), V{"PutObject h1/h2/h3/"});
  EXPECT_EQ(bucket_type_queries(), 1);
  ASSERT_TRUE(client->mkdir(hns(), "k1/k2", std::nullopt, std::nullopt, true, true));
  // The existence check still visits each level from the outside in; only the writing of k1/ is
  // left out.
  EXPECT_EQ(requests(), (V{"HeadObject k1/", "HeadObject k1/k2/", "PutObject k1/k2/"}));
  EXPECT_EQ(bucket_type_queries(), 1);
  auto found = client->lookup(hns(), "k1/k2", false);
  ASSERT_TRUE(found && *found);
  EXPECT_FALSE((*found)->is_file);
}

TEST_F(FsViewEmulator, MkdirCheckExistsStopsAtTheFirstExistingLevel) {
  // No marker is stored for e/, so the check has to recognise a folder that exists merely through
  // the keys below it.
  put(fns(), "e/file", "x");  // e/ exists as a prefix only
  auto r = client->mkdir(fns(), "e/f/g", std::nullopt, std::nullopt, true, true);
  ASSERT_FALSE(r);
  expect_client_error(r.error(), "check_exists error: e/ is exists", "-1");
  EXPECT_EQ(requests(), V{"GetFileStatus e/"});
  // The first level already fails, before the type is needed for deciding which markers to write.
  EXPECT_EQ(bucket_type_queries(), 0);
  EXPECT_EQ(keys(fns(), "e/"), V{"e/file"});

  // Without create_parents the ancestors are looked up but get no marker.
  ASSERT_TRUE(client->mkdir(fns(), "u/v", std::nullopt, std::nullopt, false, true));
  EXPECT_EQ(requests(), (V{"GetFileStatus u/", "GetFileStatus u/v/", "PutObject u/v/"}));

  // Every level is checked, so an existing folder fails at its first level.
  auto again = client->mkdir(fns(), "u/v/", std::nullopt, std::nullopt, false, true);
  ASSERT_FALSE(again);
  // The marker u/ was never written, but u/v/ makes u/ exist as a prefix. The message therefore
  // names u/ and not the folder that was asked for.
  expect_client_error(again.error(), "check_exists error: u/ is exists", "-1");
}

TEST_F(FsViewEmulator, MkdirFailuresComeBackUnchanged) {
  fault(R"({"action": "status", "op": "PutObject", "key": "w/x/", "status": 403,)"
        R"( "code": "AccessDenied", "times": null})");
  auto r = client->mkdir(fns(), "w/x/y", std::nullopt, std::nullopt, true, false);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is_server_error());
  EXPECT_EQ(r.error().as_server_error()->status_code, 403);
  // Nothing is written at or below the failed level; the marker written before it stays.
  EXPECT_EQ(requests(), (V{"PutObject w/", "PutObject w/x/"}));
  // There is no roll-back: levels are written from the outside in, so a failure leaves a valid
  // shorter path behind.
  EXPECT_EQ(keys(fns(), "w/"), V{"w/"});

  fault(R"({"action": "status", "op": "GetFileStatus", "status": 404, "code": "NoSuchBucket",)"
        R"( "ec": "0006-00000001"})");
  auto no_bucket = client->mkdir(fns(), "a/b", std::nullopt, std::nullopt, false, true);
  ASSERT_FALSE(no_bucket);
  // The lookup's 404 is about the bucket, so it is passed on. Read as a free level, it would have
  // led to a write.
  EXPECT_EQ(no_bucket.error().as_server_error()->ec, "0006-00000001");
  EXPECT_EQ(requests(), V{"GetFileStatus a/"});
}

TEST_F(FsViewEmulator, TouchWritesOneEmptyObject) {
  put(fns(), "t/full", "some data");
  auto etag = client->touch(fns(), "t/full", std::string("text/plain"), std::nullopt);
  ASSERT_TRUE(etag) << etag.error().error();
  // The object is replaced without a lookup, so touching an existing one discards its content:
  // "some data" becomes the empty string below.
  EXPECT_EQ(requests(), V{"PutObject t/full"});
  EXPECT_NE(last_requests[0].text.find("text/plain"), std::string::npos);
  EXPECT_EQ(stored(fns(), "t/full"), "");
  EXPECT_EQ(etag_of(fns(), "t/full"), *etag);

  ASSERT_TRUE(client->touch(fns(), "t/dir/", std::nullopt, std::nullopt));
  EXPECT_EQ(requests(), V{"PutObject t/dir/"});
  // A trailing slash in the name makes the empty object a folder marker, and lookup reports it as
  // such.
  auto folder = client->lookup(fns(), "t/dir/", false);
  ASSERT_TRUE(folder && *folder);
  EXPECT_FALSE((*folder)->is_file);
  requests();

  // A refused write comes back unchanged and nothing else is sent.
  fault(R"({"action": "status", "op": "PutObject", "status": 403, "code": "AccessDenied"})");
  auto refused = client->touch(fns(), "t/denied", std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().as_server_error()->status_code, 403);
  EXPECT_EQ(requests(), V{"PutObject t/denied"});
}

TEST_F(FsViewEmulator, DeleteFilesFoldersAndMissingKeys) {
  // Deleting what does not exist succeeds. The lookup is the only request, as there is nothing
  // left to delete.
  ASSERT_TRUE(client->delete_(fns(), "ghost", true));
  EXPECT_EQ(requests(), V{"GetFileStatus ghost"});

  put(fns(), "f/one.txt");
  ASSERT_TRUE(client->delete_(fns(), "f/one.txt", true));
  EXPECT_EQ(requests(), (V{"GetFileStatus f/one.txt", "DeleteObject f/one.txt"}));
  // The recursive flag was given, but the lookup found a file, so the delete is sent without that
  // query parameter.
  EXPECT_EQ(last_requests[1].text.find("recursive"), std::string::npos);
  EXPECT_EQ(stored(fns(), "f/one.txt"), std::nullopt);

  put(fns(), "g/");
  put(fns(), "g/x");
  put(fns(), "g/y/z");
  auto refused = client->delete_(fns(), "g", false);
  ASSERT_FALSE(refused);
  expect_client_error(refused.error(), "cannot delete not empty folder", std::nullopt);
  // The refusal comes before anything is removed: the marker and both objects are still there.
  EXPECT_EQ(keys(fns(), "g/").size(), 3u);
  ASSERT_TRUE(client->delete_(fns(), "g", true));
  EXPECT_EQ(requests().front(), "GetFileStatus g");
  // The prefix has no slash, so this also proves that the marker g/ itself is gone.
  EXPECT_EQ(keys(fns(), "g"), V{});

  // A hierarchical folder named without its slash.
  put(hns(), "hd/a/b");
  ASSERT_TRUE(client->delete_(hns(), "hd", true));
  EXPECT_EQ(requests().front(), "HeadObject hd");
  EXPECT_EQ(keys(hns(), "hd"), V{});

  // A lookup failure other than not-found deletes nothing.
  put(fns(), "kept");
  // Two lookup failures follow, a 404 about the bucket and a 403. Neither may be read as already
  // deleted, and neither may lead to a delete.
  fault(R"({"action": "status", "op": "GetFileStatus", "status": 404, "ec": "0006-00000001",)"
        R"( "code": "NoSuchBucket"})");
  auto failed = client->delete_(fns(), "kept", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(requests(), V{"GetFileStatus kept"});
  fault(R"({"action": "status", "op": "GetFileStatus", "status": 403, "code": "AccessDenied"})");
  ASSERT_FALSE(client->delete_(fns(), "kept", false));
  EXPECT_EQ(requests(), V{"GetFileStatus kept"});
  EXPECT_EQ(stored(fns(), "kept"), "data");

  // A failing object delete comes back; the object stays.
  fault(R"({"action": "status", "op": "DeleteObject", "status": 403, "code": "AccessDenied"})");
  auto denied = client->delete_(fns(), "kept", false);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().as_server_error()->status_code, 403);
  EXPECT_EQ(stored(fns(), "kept"), "data");
}

TEST_F(FsViewEmulator, RenameResolvesTheDestinationLikeAMove) {
  auto missing = client->rename(fns(), "dst", "nope", true, false, std::nullopt, true, false,
                                std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().as_server_error()->status_code, 404);
  // A missing source ends the rename before the destination is looked up.
  EXPECT_EQ(requests(), V{"GetFileStatus nope"});

  put(fns(), "a/b/c.txt", "payload");
  // Keeps the folder a/ in existence after a/b/c.txt has moved away; the later rename onto "a"
  // depends on that.
  put(fns(), "a/keep");
  put(fns(), "x/");
  // Into "x/": no destination lookup.
  ASSERT_TRUE(client->rename(fns(), "x/", "a/b/c.txt", false, false, std::nullopt, true, false,
                             std::nullopt, std::nullopt));
  auto seq = requests();
  // Only the lookups are pinned here. How the object itself is moved belongs to the object rename
  // and may take more than one request.
  ASSERT_GE(seq.size(), 2u);
  EXPECT_EQ(seq[0], "GetFileStatus a/b/c.txt");
  EXPECT_EQ(std::count_if(seq.begin(), seq.end(),
                          [](const std::string& s) { return s.starts_with("GetFileStatus"); }),
            1);
  EXPECT_EQ(stored(fns(), "x/c.txt"), "payload");
  EXPECT_EQ(stored(fns(), "a/b/c.txt"), std::nullopt);

  // Onto an existing folder named without its slash, then onto a name that does not exist.
  ASSERT_TRUE(client->rename(fns(), "a", "x/c.txt", false, false, std::nullopt, true, false,
                             std::nullopt, std::nullopt));
  // The lookup of "a" finds a folder, so the file goes inside it under its own name. For "plain"
  // the lookup finds nothing and the name is used as it is.
  EXPECT_EQ(stored(fns(), "a/c.txt"), "payload");
  ASSERT_TRUE(client->rename(fns(), "plain", "a/c.txt", false, false, std::nullopt, true, false,
                             std::nullopt, std::nullopt));
  EXPECT_EQ(stored(fns(), "plain"), "payload");
  requests();

  // Onto itself: both lookups, then the object rename's refusal.
  auto same = client->rename(fns(), "plain", "plain", false, false, std::nullopt, true, false,
                             std::nullopt, std::nullopt);
  ASSERT_FALSE(same);
  expect_client_error(same.error(), "both bucket and key are same", std::nullopt);
  // Nothing follows the two lookups, so the object is neither copied nor deleted.
  EXPECT_EQ(requests(), (V{"GetFileStatus plain", "GetFileStatus plain"}));

  // Another source bucket: the source is looked up there, the destination here.
  put(hns(), "src.bin", "other");
  ASSERT_TRUE(client->rename(fns(), "moved.bin", "src.bin", false, false, hns(), true, false,
                             std::nullopt, std::nullopt));
  auto cross = requests();
  ASSERT_GE(cross.size(), 2u);
  EXPECT_EQ(cross[0], "HeadObject src.bin");
  // The keys alone do not show where a lookup went, hence the check of the bucket as well. The
  // operation differs by bucket type: HeadObject on the hierarchical one, GetFileStatus on the
  // flat one.
  EXPECT_EQ(last_requests[0].bucket, hns());
  EXPECT_EQ(cross[1], "GetFileStatus moved.bin");
  EXPECT_EQ(last_requests[1].bucket, fns());
  EXPECT_EQ(stored(fns(), "moved.bin"), "other");
  EXPECT_EQ(stored(hns(), "src.bin"), std::nullopt);
}

TEST_F(FsViewEmulator, RenameOfAFolderNeedsRecursive) {
  put(fns(), "fo/a");
  put(fns(), "fo/sub/b");
  auto refused = client->rename(fns(), "fn", "fo", false, false, std::nullopt, true, false,
                                std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  // The refusal rests on the lookup of the source alone; the destination has not been asked about.
  expect_client_error(refused.error(), "rename folder is not allowed", "-3");
  EXPECT_EQ(requests(), V{"GetFileStatus fo"});

  ASSERT_TRUE(client->rename(fns(), "fn", "fo", true, false, std::nullopt, true, false,
                             std::nullopt, std::nullopt));
  EXPECT_EQ(requests().front(), "GetFileStatus fo");
  // The destination fn did not exist, so the folder takes that name: fo/sub/b becomes fn/sub/b and
  // not fn/fo/sub/b.
  EXPECT_EQ(keys(fns(), "fn/"), (V{"fn/a", "fn/sub/b"}));
  EXPECT_EQ(keys(fns(), "fo"), V{});

  // A hierarchical folder moves by one direct rename.
  put(hns(), "hf/a");
  ASSERT_TRUE(client->rename(hns(), "hg", "hf", true, false, std::nullopt, true, false,
                             std::nullopt, std::nullopt));
  auto seq = requests();
  EXPECT_EQ(seq.front(), "HeadObject hf");
  EXPECT_EQ(std::count_if(seq.begin(), seq.end(),
                          [](const std::string& s) { return s.starts_with("RenameObject"); }),
            1);
  EXPECT_EQ(stored(hns(), "hg/a"), "data");
}

TEST_F(FsViewEmulator, CopyNamesTheDestinationLikeAShell) {
  auto missing = client->copy(fns(), "d", "nope", true, false, false, std::nullopt, std::nullopt,
                              false, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(requests(), V{"GetFileStatus nope"});

  put(fns(), "a/b.txt", "bee");
  // Into "d/": no destination lookup.
  ASSERT_TRUE(client->copy(fns(), "d/", "a/b.txt", false, false, false, std::nullopt, std::nullopt,
                           false, std::nullopt, std::nullopt));
  // The trailing slash already says that d/ is a folder, although it does not exist, so b.txt is
  // appended without asking.
  EXPECT_EQ(requests(), (V{"GetFileStatus a/b.txt", "CopyObject d/b.txt"}));
  EXPECT_EQ(stored(fns(), "d/b.txt"), "bee");

  // Into the existing folder "e", onto nothing, onto an existing file.
  put(fns(), "e/keep");
  ASSERT_TRUE(client->copy(fns(), "e", "a/b.txt", false, false, false, std::nullopt, std::nullopt,
                           false, std::nullopt, std::nullopt));
  EXPECT_EQ(requests(), (V{"GetFileStatus a/b.txt", "GetFileStatus e", "CopyObject e/b.txt"}));
  ASSERT_TRUE(client->copy(fns(), "solo", "a/b.txt", false, false, false, std::nullopt,
                           std::nullopt, false, std::nullopt, std::nullopt));
  EXPECT_EQ(requests(), (V{"GetFileStatus a/b.txt", "GetFileStatus solo", "CopyObject solo"}));
  put(fns(), "over", "old");
  ASSERT_TRUE(client->copy(fns(), "over", "a/b.txt", false, false, false, std::nullopt,
                           std::nullopt, false, std::nullopt, std::nullopt));
  // An existing file is no folder to copy into, so its name is kept and its content is replaced.
  EXPECT_EQ(stored(fns(), "over"), "bee");

  // Across buckets, and onto itself.
  ASSERT_TRUE(client->copy(hns(), "copied", "a/b.txt", false, false, false, fns(), std::nullopt,
                           false, std::nullopt, std::nullopt));
  EXPECT_EQ(stored(hns(), "copied"), "bee");
  auto same = client->copy(fns(), "a/b.txt", "a/b.txt", false, false, false, std::nullopt,
                           std::nullopt, false, std::nullopt, std::nullopt);
  ASSERT_FALSE(same);
  // The refusal is the one the object rename gives; copying an object onto itself is an error, not
  // a silent success.
  expect_client_error(same.error(), "both bucket and key are same", std::nullopt);
}

TEST_F(FsViewEmulator, CopyOfAFolder) {
  put(fns(), "x/y/1");
  put(fns(), "x/y/z/2");
  auto refused = client->copy(fns(), "d", "x/y", false, false, false, std::nullopt, std::nullopt,
                              false, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  expect_client_error(refused.error(), "copy folder is not allowed", "-2");
  EXPECT_EQ(requests(), V{"GetFileStatus x/y"});

  // Runs a recursive copy and returns just its lookups, since those show whether the destination
  // was examined. Listings and copies are dropped, and their effect is checked through the stored
  // keys.
  auto copy = [&](const std::string& key, const std::string& src, bool with_src_parent) {
    auto r = client->copy(fns(), key, src, true, false, false, std::nullopt, std::nullopt,
                          with_src_parent, std::nullopt, std::nullopt);
    EXPECT_TRUE(r) << r.error().error();
    auto seq = requests();
    V lookups;
    for (auto& s : seq) {
      if (s.starts_with("GetFileStatus")) lookups.push_back(s);
    }
    return lookups;
  };
  // Absent destination: the folder becomes it.
  EXPECT_EQ(copy("d1", "x/y", false), (V{"GetFileStatus x/y", "GetFileStatus d1"}));
  // The folder's contents land directly below the new name: x/y/z/2 becomes d1/z/2.
  EXPECT_EQ(keys(fns(), "d1"), (V{"d1/1", "d1/z/2"}));
  // Existing destination: a sub-folder named after the source; not for a source ending in "/".
  copy("d1", "x/y", false);
  // The arguments are those of the first copy, but d1 exists by now, so the source's name is put
  // in between: x/y/1 becomes d1/y/1. Repeating a copy therefore does not overwrite the first
  // result.
  EXPECT_EQ(keys(fns(), "d1/y/"), (V{"d1/y/1", "d1/y/z/2"}));
  EXPECT_EQ(copy("d1", "x/y/", false), (V{"GetFileStatus x/y/", "GetFileStatus d1"}));
  EXPECT_EQ(keys(fns(), "d1/y/y"), V{});
  // With the source's parent: a sub-folder, and the destination is not looked up.
  EXPECT_EQ(copy("d2", "x/y/", true), V{"GetFileStatus x/y/"});
  // The source's last component is kept even though the source ends in a slash and d2 did not
  // exist.
  EXPECT_EQ(keys(fns(), "d2/"), (V{"d2/y/1", "d2/y/z/2"}));
  copy("", "x/y", true);
  // An empty destination is the bucket's root, and the keys must start with y/ and not with a
  // slash.
  EXPECT_EQ(keys(fns(), "y/"), (V{"y/1", "y/z/2"}));
}

TEST_F(FsViewEmulator, WalkSendsNothingUntilTheFirstPage) {
  auto walk = client->walk("no-such-bucket", "", 1000, std::nullopt);
  // Creating the walk sends nothing, so even a wrong bucket name goes unnoticed until next() asks
  // for the first page.
  EXPECT_EQ(requests(), V{});
  auto first = walk->next();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().as_server_error()->status_code, 404);

  put(fns(), "w/a");
  put(fns(), "w/s/b");
  put(fns(), "w/t/c");
  // No depth, 0 and -1 all mean no limit, as the last branch below expects the same three objects
  // for them.
  for (std::optional<std::int64_t> depth : {std::optional<std::int64_t>{}, {0}, {-1}, {1}, {2}}) {
    auto w = client->walk(fns(), "w/", 1, depth);
    V seen;
    for (;;) {
      auto step = w->next();
      ASSERT_TRUE(step) << step.error().error();
      // An empty step ends the walk. A step that has a value but no objects adds nothing to seen
      // and the loop goes on.
      if (!*step) break;
      // Records the folder together with each key, so the order of the folders is checked along
      // with the objects.
      for (auto& o : (*step)->objects) seen.push_back((*step)->prefix + ":" + o.key);
    }
    const std::int64_t d = depth.value_or(0);
    if (d == 1) {
      EXPECT_EQ(seen, V{"w/:w/a"});
    } else if (d == 2) {
      // With 2 the walk reaches w/s/ but not w/t/, although both lie directly below w/, so the
      // limit is not simply the nesting level of the folders.
      EXPECT_EQ(seen, (V{"w/:w/a", "w/s/:w/s/b"}));
    } else {
      EXPECT_EQ(seen, (V{"w/:w/a", "w/s/:w/s/b", "w/t/:w/t/c"}));
    }
  }
}

}  // namespace
}  // namespace qelnativeclient_core::testing
