// Server-side copies, renames, folder copy and folder delete of a public-cloud core client against
// the object-storage emulator, checked in the emulator's request journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "backends/qel/qel_fixture.hpp"
#include "qel_platform/crc64.hpp"
#include "qelnativeclient_core/folder_ops.hpp"
#include "test_runtime.hpp"

namespace qelnativeclient_core::testing {
namespace {

// Checks copies, renames and folder deletes by the requests they cause and the objects they leave.
// A test usually stores its sources, empties the journal, queues faults where it needs a failure,
// runs one client operation, then compares the parsed journal and the stored data. Because set-up
// requests are journaled too, the reset has to come between the set-up and the operation. The
// fixture notes which keys both buckets hold before a test and afterwards deletes those that were
// added. The last test needs no emulator and exercises the permit helper alone.
constexpr std::int64_t MiB = 1048576;

using qel_test::make_data;

// One request, cut out of the journal as raw text. Headers and query values are searched in that
// text on demand, so the JSON is never parsed as a whole.
struct Entry {
  std::string op;
  std::string key;
  std::string text;  // the whole journal entry
  // Value of a request header (any case), or nothing.
  std::optional<std::string> header(const std::string& name) const {
    // Pairs appear in the journal as ["name", "value"]. The value pattern steps over escaped
    // characters, so an escaped quote inside an ETag does not end the match early. The name goes
    // into the pattern unescaped, so it must not contain regex metacharacters.
    std::regex re("\\[\"" + name + "\", \"((?:[^\"\\\\]|\\\\.)*)\"\\]", std::regex::icase);
    std::smatch m;
    if (!std::regex_search(text, m, re)) return std::nullopt;
    std::string v = m[1].str();
    // Drops the backslash in front of each escaped quote, so that \"abc\" in the journal becomes
    // "abc" and can be compared with an ETag as the client holds it. Other JSON escapes stay as
    // written.
    for (std::size_t at; (at = v.find("\\\"")) != std::string::npos;) v.erase(at, 1);
    return v;
  }
  // Unlike header(), this is an exact, case-sensitive search over the entire entry. Headers are
  // written as the same kind of pair, so a header with this name and value would match as well.
  bool query_has(const std::string& name, const std::string& value) const {
    return text.find("[\"" + name + "\", \"" + value + "\"]") != std::string::npos;
  }
};

// Cuts the journal at each "seq" member instead of parsing it. An entry therefore runs from its
// own "seq" to the next one, and its op and key are found only if they are written after it. The
// key keeps its JSON escapes, and a member that is not found leaves an empty string.
std::vector<Entry> parse_journal(const std::string& journal) {
  static const std::regex op_re(R"re("op": "(\w+)")re");
  static const std::regex key_re(R"re("key": "((?:[^"\\]|\\.)*)")re");
  std::vector<Entry> out;
  std::size_t at = journal.find("\"seq\"");
  while (at != std::string::npos) {
    // The marker is 5 characters long with its quotes, so the search resumes just behind the
    // current one and cannot find it again.
    std::size_t next = journal.find("\"seq\"", at + 5);
    Entry e;
    // The last entry has no successor and takes the rest of the journal.
    e.text = journal.substr(at, next == std::string::npos ? std::string::npos : next - at);
    std::smatch m;
    if (std::regex_search(e.text, m, op_re)) e.op = m[1];
    if (std::regex_search(e.text, m, key_re)) e.key = m[1];
    out.push_back(std::move(e));
    at = next;
  }
  return out;
}

std::size_t count_op(const std::vector<Entry>& es, const std::string& op) {
  return static_cast<std::size_t>(
      std::count_if(es.begin(), es.end(), [&](const Entry& e) { return e.op == op; }));
}

// Gives each test a new client, no leftover faults and an empty journal. The new client matters
// where a test expects a HeadBucket, since a client that already knows the bucket's type need not
// ask again.
class FolderOpsEmulator : public ::testing::Test {
 protected:
  // The order counts: faults go first so that none hits the listings below, and the journal is
  // reset last because those listings are recorded in it. A failed assertion leaves the method
  // early with client still null, which TearDown checks.
  void SetUp() override {
    ASSERT_TRUE(qel_fixture().start()) << "emulator did not start";
    qel_fixture().control(qel_platform::HttpMethod::Delete, "/__emulator__/faults");
    auto c = qel_fixture().make_client();
    ASSERT_TRUE(c) << c.error().error();
    client = *c;
    for (const auto& b : {fns(), hns()}) {
      auto listed = all_keys(b);
      before[b] = {listed.begin(), listed.end()};
    }
    qel_fixture().reset_journal();
  }
  void TearDown() override {
    // A fault the test did not use up would otherwise hit the listings and deletes of the
    // clean-up.
    qel_fixture().control(qel_platform::HttpMethod::Delete, "/__emulator__/faults");
    if (!client) return;
    // The buckets are shared with the other suites of the binary: what a test wrote goes again
    // (deepest keys first, so that a hierarchical bucket's folders are empty when they go).
    for (const auto& b : {fns(), hns()}) {
      // Walking the listing backwards puts a/b before a/, since a folder's key is a prefix of its
      // children's keys and sorts ahead of them.
      auto now = all_keys(b);
      for (auto key = now.rbegin(); key != now.rend(); ++key)
        if (!before[b].contains(*key)) (void)client->delete_object(b, *key, false);
    }
    client->close(false);
  }
  // Every key of the bucket, in listing order.
  std::vector<std::string> all_keys(const std::string& bucket) {
    std::vector<std::string> out;
    std::string token;
    // Follows the continuation token page by page. A truncated page without a token also ends the
    // loop, as asking again with an empty token would start over from the first page. On an error
    // the keys gathered so far are returned.
    for (;;) {
      auto r = client->runtime->block_on(
          client->async_list_objects_no_stream(bucket, "", "", token, "", 1000));
      if (!r || !*r) break;
      for (auto& o : (*r)->first.objects) out.push_back(o.key);
      if (!(*r)->first.is_truncated || (*r)->first.next_continuation_token.empty()) break;
      token = (*r)->first.next_continuation_token;
    }
    return out;
  }
  static std::string fns() { return qel_fixture().bucket(); }
  static std::string hns() { return qel_fixture().hns_bucket(); }

  // Uploads, then heads the object, because the copy and rename calls need the ETag, size and
  // CRC-64 that the service reports. Both requests land in the journal. EXPECT is used since a
  // fatal assertion cannot leave a function that returns a value.
  QelObject put(const std::string& bucket, const std::string& key, const std::string& data) {
    auto r = client->put_object_from_buffer(
        bucket, key, make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from(data)}),
        static_cast<std::int64_t>(data.size()), WriteParameters{}, std::nullopt);
    EXPECT_TRUE(r) << r.error().error();
    auto h = client->head_object(bucket, key, std::nullopt);
    EXPECT_TRUE(h) << h.error().error();
    return h ? h->first : QelObject{};
  }
  std::optional<std::string> stored(const std::string& bucket, const std::string& key) {
    return qel_fixture().stored_object(bucket, key);
  }
  // Reads a single page of at most 1000 keys, enough for the key counts used here. A failed
  // listing also gives an empty vector.
  std::vector<std::string> keys(const std::string& bucket, const std::string& prefix) {
    auto r = client->runtime->block_on(
        client->async_list_objects_no_stream(bucket, prefix, "", "", "", 1000));
    std::vector<std::string> out;
    if (r && *r) {
      for (auto& o : (*r)->first.objects) out.push_back(o.key);
    }
    return out;
  }
  // Reading also empties the journal, so a second call sees just the requests made since the
  // first.
  std::vector<Entry> take_journal() {
    auto r = parse_journal(qel_fixture().journal());
    qel_fixture().reset_journal();
    return r;
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    // Two results are nested here: block_on adds an outer one that says whether the coroutine
    // delivered a value, and T is usually the client's own result. Only the outer layer is
    // removed, so callers still test for the client's error.
    auto r = client->runtime->block_on(std::move(op));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  QelResult<std::string> copy(const std::string& bucket, const std::string& key,
                              const QelObject& src, std::uint64_t crc) {
    // A copy has two stages. The first gives a handle, or an error such as a refused argument, and
    // get_result() then waits for the transfer and gives the ETag or the transfer's error. Both
    // kinds of error come back through the same return value.
    auto h = run(client->async_copy_object(bucket, key, src.bucket, src.key, src.etag, std::nullopt,
                                           std::nullopt, src.size, crc, false, false));
    if (!h) return std::unexpected(h.error());
    return run((*h)->get_result());
  }
  void fault(const std::string& json) { qel_fixture().add_fault(json); }

  QelClient::Ptr client;
  std::map<std::string, std::set<std::string>> before;  // the keys each bucket held at the start
};

TEST_F(FolderOpsEmulator, SmallObjectIsCopiedByOneConditionalRequest) {
  const std::string data = make_data(1000, 1);
  auto src = put(fns(), "c/src", data);
  // put() has just journaled an upload and a head, which would spoil the count of exactly one
  // request below.
  qel_fixture().reset_journal();
  auto etag = copy(hns(), "c/dst", src, qel_platform::crc64(data));
  ASSERT_TRUE(etag) << etag.error().error();
  EXPECT_FALSE(etag->empty());
  auto j = take_journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].op, "CopyObject");
  EXPECT_NE(j[0].header("x-qel-copy-source").value_or("").find(fns() + "/c/src"),
            std::string::npos);
  // The condition ties the copy to the version that put() saw; a source overwritten in between
  // would be refused instead of copied.
  EXPECT_EQ(j[0].header("x-qel-copy-source-if-match"), src.etag);
  EXPECT_EQ(j[0].header("x-qel-metadata-directive"), "COPY");
  EXPECT_EQ(stored(hns(), "c/dst"), data);
}

TEST_F(FolderOpsEmulator, LargeObjectIsCopiedByPartCopiesAndCrcChecked) {
  // 16777221 bytes make two full parts of 8388608 bytes and a last one of 5. With the create and
  // complete requests that gives the 5 journal entries expected below.
  const std::string data = make_data(2 * 8 * MiB + 5, 2);
  auto src = put(fns(), "big/src", data);
  qel_fixture().reset_journal();
  auto etag = copy(fns(), "big/dst", src, qel_platform::crc64(data));
  ASSERT_TRUE(etag) << etag.error().error();
  auto j = take_journal();
  ASSERT_EQ(j.size(), 5u);
  EXPECT_EQ(j.front().op, "CreateMultipartUpload");
  EXPECT_EQ(j.back().op, "CompleteMultipartUpload");
  std::vector<std::string> ranges;
  for (auto& e : j) {
    if (e.op != "UploadPartCopy") continue;
    ranges.push_back(e.header("x-qel-copy-source-range").value_or(""));
    EXPECT_EQ(e.header("x-qel-copy-source-if-match"), src.etag);
  }
  // Part copies may reach the service in any order, so the ranges are sorted before comparing. The
  // sort is textual, which is why bytes=16777216 stands before bytes=8388608 in the expected list.
  // Range ends are inclusive: the 5-byte part is 16777216 to 16777220.
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-8388607", "bytes=16777216-16777220",
                                              "bytes=8388608-16777215"}));
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 16 MiB strings on a mismatch.
  EXPECT_TRUE(stored(fns(), "big/dst") == data);

  // A wrong expected CRC-64 is reported; the completed object stays.
  auto bad = copy(fns(), "big/dst2", src, qel_platform::crc64(data) ^ 1);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("[rename_handler] mismatched crc64"), std::string::npos);
  EXPECT_TRUE(stored(fns(), "big/dst2").has_value());
}

TEST_F(FolderOpsEmulator, FailingPartCopyAbortsTheUploadOnce) {
  // Exactly three full parts, of which the fault refuses one. The other two may well succeed, and
  // the upload must still be aborted once and never completed.
  const std::string data = make_data(3 * 8 * MiB, 3);
  auto src = put(fns(), "p/src", data);
  qel_fixture().reset_journal();
  fault(R"({"action": "status", "op": "UploadPartCopy", "status": 403, "code": "AccessDenied",
            "message": "denied", "times": 1})");
  auto r = copy(fns(), "p/dst", src, 0);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is_server_error());
  // The journal is read right after the copy returns, so the abort must have been sent by then and
  // not left to run in the background.
  auto j = take_journal();
  EXPECT_EQ(count_op(j, "AbortMultipartUpload"), 1u);
  EXPECT_EQ(count_op(j, "CompleteMultipartUpload"), 0u);
  EXPECT_FALSE(stored(fns(), "p/dst").has_value());
}

TEST_F(FolderOpsEmulator, CopyArgumentsAreChecked) {
  struct Case {
    std::string bucket, key, src_bucket, src_key, message;
  } cases[] = {
      {fns(), "", fns(), "", "src_key is empty"},
      {fns(), "", fns(), "a", "key is empty"},
      {fns(), "a", fns(), "a", "both bucket and key are same"},
  };
  // The order of the checks is pinned too: the first case has both keys empty and expects the
  // message about src_key. The errors come from the first stage of the copy, before there is a
  // handle to wait on.
  for (auto& c : cases) {
    auto h = run(client->async_copy_object(c.bucket, c.key, c.src_bucket, c.src_key, "",
                                           std::nullopt, std::nullopt, 1, 0, false, false));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), c.message);
  }
  auto r = run(client->async_rename_object(fns(), "a", fns(), "a", "", std::nullopt, std::nullopt,
                                           1, 0, false, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "both bucket and key are same");
  // Covers all the calls above at once: refused arguments must not cause a single request.
  EXPECT_TRUE(take_journal().empty());
}

TEST_F(FolderOpsEmulator, RenameDirectAndByCopy) {
  const std::string data = make_data(100, 4);
  // Same bucket: the direct rename.
  auto a = put(fns(), "r/a", data);
  qel_fixture().reset_journal();
  auto r = run(client->async_rename_object(fns(), "r/b", fns(), "r/a", a.etag, std::nullopt,
                                           std::nullopt, a.size, a.crc64, false, false));
  ASSERT_TRUE(r) << r.error().error();
  auto j = take_journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].op, "RenameObject");
  EXPECT_EQ(stored(fns(), "r/b"), data);

  // A flat bucket whose direct rename fails on the service: copy, then a conditional delete.
  fault(R"({"action": "status", "op": "RenameObject", "status": 400, "code": "InvalidRequest",
            "message": "no", "times": 1})");
  r = run(client->async_rename_object(fns(), "r/c", fns(), "r/b", "", std::nullopt, std::nullopt,
                                      a.size, a.crc64, false, false));
  ASSERT_TRUE(r) << r.error().error();
  j = take_journal();
  std::vector<std::string> ops;
  for (auto& e : j) ops.push_back(e.op);
  // The refused rename is followed by the bucket-type query, since only a flat bucket may fall
  // back to copying. The call passed no ETag, so the source has to be headed to obtain one for the
  // conditional steps.
  EXPECT_EQ(ops, (std::vector<std::string>{"RenameObject", "HeadBucket", "HeadObject", "CopyObject",
                                           "DeleteObject"}));
  // The delete is conditional on the same ETag, so a source rewritten after the copy would not be
  // lost.
  EXPECT_EQ(j.back().header("x-qel-if-match"), a.etag);
  EXPECT_EQ(stored(fns(), "r/c"), data);
  EXPECT_FALSE(stored(fns(), "r/b").has_value());

  // Across buckets (even into a hierarchical one): copy and delete, no direct rename.
  r = run(client->async_rename_object(hns(), "r/d", fns(), "r/c", a.etag, std::nullopt,
                                      std::nullopt, a.size, a.crc64, false, false));
  ASSERT_TRUE(r) << r.error().error();
  j = take_journal();
  EXPECT_EQ(count_op(j, "RenameObject"), 0u);
  EXPECT_EQ(stored(hns(), "r/d"), data);
  EXPECT_FALSE(stored(fns(), "r/c").has_value());

  // A hierarchical bucket's failed direct rename is final.
  fault(R"({"action": "status", "op": "RenameObject", "status": 400, "code": "InvalidRequest",
            "message": "no", "times": 1})");
  r = run(client->async_rename_object(hns(), "r/e", hns(), "r/d", "", std::nullopt, std::nullopt,
                                      a.size, a.crc64, false, false));
  ASSERT_FALSE(r);
  // Falling back to a copy is for flat buckets; here the error is returned and the source stays
  // where it was.
  EXPECT_EQ(count_op(take_journal(), "CopyObject"), 0u);
  EXPECT_TRUE(stored(hns(), "r/d").has_value());
}

TEST_F(FolderOpsEmulator, RenameByCopyKeepsASourceThatChanged) {
  const std::string data = make_data(100, 5);
  auto a = put(fns(), "s/a", data);
  // Overwrites the key, so the ETag, size and CRC-64 in a now describe content that is gone.
  put(fns(), "s/a", "changed");
  // The caller's etag is stale: the copy is refused and the source stays.
  auto r = run(client->do_async_rename_object(fns(), "s/b", fns(), "s/a", a.etag, std::nullopt,
                                              std::nullopt, a.size, a.crc64, false, false));
  ASSERT_FALSE(r);
  // Both halves matter: the newer content survives, and no half-finished destination appears.
  EXPECT_EQ(stored(fns(), "s/a"), "changed");
  EXPECT_FALSE(stored(fns(), "s/b").has_value());
}

TEST_F(FolderOpsEmulator, DeleteFolderRefusalsAndMarker) {
  put(fns(), "d/x", "1");
  qel_fixture().reset_journal();
  auto r = client->delete_folder(fns(), "", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot delete root folder");
  // The root is refused from the arguments alone, without listing the bucket.
  EXPECT_TRUE(take_journal().empty());
  r = client->delete_folder(fns(), "d", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot delete not empty folder");
  EXPECT_TRUE(stored(fns(), "d/x").has_value());
  // An empty folder: its marker alone is deleted.
  put(fns(), "e/", "");
  qel_fixture().reset_journal();
  // The canned page leaves out the marker e/, which a listing by the prefix e/ would otherwise
  // contain, so the folder counts as empty.
  fault(R"({"action": "status", "op": "ListObjectsType2", "status": 200,
            "headers": {"Content-Type": "application/json"},
            "body": {"Name": "cbkt", "Prefix": "e/", "MaxKeys": 1, "Delimiter": "/",
                     "IsTruncated": false, "Contents": [], "CommonPrefixes": []}, "times": 1})");
  r = client->delete_folder(fns(), "e", false);
  ASSERT_TRUE(r) << r.error().error();
  auto j = take_journal();
  // One listing to test for emptiness, then one delete. The caller said "e"; the key deleted is
  // the marker "e/", with the slash added.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[1].op, "DeleteObject");
  EXPECT_EQ(j[1].key, "e/");
  EXPECT_FALSE(stored(fns(), "e/").has_value());
}

TEST_F(FolderOpsEmulator, RecursiveDeleteOnFlatBucketUsesBatchesOf100) {
  // 250 keys split into batches of 100, 100 and 50, hence the three batch deletes below, while a
  // single listing page holds them all.
  for (int i = 0; i < 250; ++i) put(fns(), fmt::format("f/{:03}", i), "x");
  put(fns(), "keep", "x");
  qel_fixture().reset_journal();
  auto r = client->delete_folder(fns(), "f", true);
  ASSERT_TRUE(r) << r.error().error();
  auto j = take_journal();
  EXPECT_EQ(count_op(j, "DeleteMultiObjects"), 3u);
  EXPECT_EQ(count_op(j, "ListObjectsType2"), 1u);
  EXPECT_TRUE(keys(fns(), "f/").empty());
  EXPECT_TRUE(stored(fns(), "keep").has_value());
}

TEST_F(FolderOpsEmulator, KeysABatchDeleteLeftBehindFailTheDelete) {
  put(fns(), "g/1", "x");
  put(fns(), "g/2", "x");
  qel_fixture().reset_journal();
  // The batch request itself succeeds with status 200; the refusal of g/2 shows up only in the
  // Error list of the body, so the client has to read that list to notice it.
  fault(R"({"action": "status", "op": "DeleteMultiObjects", "status": 200,
            "headers": {"Content-Type": "application/json"},
            "body": {"Error": [{"Key": "g/2", "VersionId": "", "Code": "AccessDenied",
                                "Message": "Access Denied"}], "Deleted": [{"Key": "g/1"}]},
            "times": 1})");
  auto r = client->delete_folder(fns(), "g/", true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("g/2"), std::string::npos);
}

TEST_F(FolderOpsEmulator, RecursiveDeleteOnHierarchicalBucketIsOneRequest) {
  put(hns(), "h/a/b", "x");
  put(hns(), "h/c", "x");
  qel_fixture().reset_journal();
  auto r = run(client->do_async_delete_folder(hns(), "h", true, true));
  ASSERT_TRUE(r) << r.error().error();
  auto j = take_journal();
  // One request means neither a listing nor a bucket-type query. The service removes the children
  // itself because of the recursive query parameter.
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].op, "DeleteObject");
  EXPECT_EQ(j[0].key, "h/");
  EXPECT_TRUE(j[0].query_has("recursive", "true"));
  EXPECT_FALSE(stored(hns(), "h/c").has_value());
}

TEST_F(FolderOpsEmulator, FolderCopyListsAndRecreatesMarkers) {
  put(fns(), "src/", "");
  put(fns(), "src/a", "A");
  put(fns(), "src/sub/", "");
  put(fns(), "src/sub/b", "B");
  put(fns(), "other", "O");
  auto r = run(client->async_copy_folder(hns(), "dst", fns(), "src", std::nullopt, std::nullopt,
                                         std::nullopt, false, false));
  ASSERT_TRUE(r) << r.error().error();
  EXPECT_EQ(stored(hns(), "dst/a"), "A");
  EXPECT_EQ(stored(hns(), "dst/sub/b"), "B");
  // Without a depth the markers are copied as well, including the folder's own, src/ to dst/. The
  // walk mode below leaves that one out, although src/ has a marker there too.
  EXPECT_TRUE(stored(hns(), "dst/").has_value());
  EXPECT_TRUE(stored(hns(), "dst/sub/").has_value());
  EXPECT_FALSE(stored(hns(), "dst/other").has_value());

  // Walk mode, one level: the direct objects and a marker per sub-folder.
  r = run(client->async_copy_folder(fns(), "w/", fns(), "src/", 1, std::nullopt, std::nullopt,
                                    false, false));
  ASSERT_TRUE(r) << r.error().error();
  EXPECT_EQ(stored(fns(), "w/a"), "A");
  EXPECT_TRUE(stored(fns(), "w/sub/").has_value());
  EXPECT_FALSE(stored(fns(), "w/sub/b").has_value());
  EXPECT_FALSE(stored(fns(), "w/").has_value());
}

TEST_F(FolderOpsEmulator, FolderCopyStopsAtTheFirstFailure) {
  for (int i = 0; i < 30; ++i) put(fns(), fmt::format("m/{:02}", i), "x");
  // Two copies at a time, the first answered at once with a refusal and the
  // others slowly: the copy must stop long before it reaches every object
  // (with more permits than objects, all of them could be on their way
  // before the refusal is back).
  ClientConfig config = qel_fixture().config();
  // Two permits and answers delayed by 0.2 seconds mean that 30 copies would need about 15 rounds,
  // or 3 seconds, which leaves ample time for the refusal to stop the rest.
  config.shared_upload_part_copy_tasks = 2;
  auto narrow = QelClient::with_cloud_type(config);
  ASSERT_TRUE(narrow) << narrow.error().error();
  qel_fixture().reset_journal();
  fault(R"({"action": "status", "op": "CopyObject", "status": 403, "code": "AccessDenied",
            "message": "denied", "times": 1})");
  fault(R"({"action": "delay", "op": "CopyObject", "delay": 0.2})");
  auto r = run((*narrow)->async_copy_folder(fns(), "n", fns(), "m", std::nullopt, std::nullopt,
                                            std::nullopt, false, false));
  // Every entry task gave its client-wide permit back before the copy returned.
  EXPECT_EQ((*narrow)->shared_upload_part_copy_acquirer->available_permits(), 2u);
  (*narrow)->close(false);
  // Asserted only after the client is closed, since a fatal assertion returns from the test at
  // once.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_server_error());
  EXPECT_LT(count_op(take_journal(), "CopyObject"), 30u);
}

TEST_F(FolderOpsEmulator, FolderCopyReturnsAWalkFailureAfterItsTasksEnded) {
  put(fns(), "l/a", "A");
  put(fns(), "l/sub/b", "B");
  qel_fixture().reset_journal();
  // The second listing fails, after the copy of the first page's object has reached the
  // service; that copy is answered later still.
  fault(R"({"action": "status", "op": "ListObjectsType2", "status": 403, "code": "AccessDenied",
            "message": "no list", "skip": 1, "times": 1, "delay": 0.3})");
  fault(R"({"action": "delay", "op": "CopyObject", "delay": 0.8, "times": 5})");
  // The depth of 5 selects walk mode, which lists l/ first and l/sub/ second. The first listing
  // passes, the second fails after 0.3 seconds, and the copy of l/a is still waiting for its
  // answer at 0.8 seconds.
  auto r = run(client->async_copy_folder(fns(), "lc", fns(), "l", 5, std::nullopt, std::nullopt,
                                         false, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no list");
  // The started copy was stopped and waited for: every request was answered before the return.
  auto j = take_journal();
  // Only l/a was copied: l/sub/b would have become known through the listing that failed.
  ASSERT_EQ(count_op(j, "CopyObject"), 1u);
  // A null status marks a request that was journaled but not yet answered; finding one would mean
  // the call returned while its copy was still running.
  for (auto& e : j) EXPECT_EQ(e.text.find("\"status\": null"), std::string::npos) << e.text;
}

TEST_F(FolderOpsEmulator, NestedOrSameFoldersAreRefused) {
  // Trailing slashes do not change the outcome. An empty source is the bucket's root, which
  // contains every folder, and an empty destination is the parent of x/.
  struct Case {
    std::string folder, src_folder, message;
  } cases[] = {
      {"x", "x", "both bucket and folder are same"},
      {"x/y", "x", "cannot copy or rename a folder into its own sub-folder"},
      {"x/y/", "", "cannot copy or rename a folder into its own sub-folder"},
      {"", "x/", "cannot copy or rename a folder into its own parent folder"},
  };
  for (auto& c : cases) {
    auto r = run(client->async_copy_folder(fns(), c.folder, fns(), c.src_folder, std::nullopt,
                                           std::nullopt, std::nullopt, false, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message) << c.folder << " <- " << c.src_folder;
    // A rename refuses an empty source with a message of its own, which is checked after the loop.
    if (c.src_folder.empty()) continue;
    r = run(client->async_rename_folder(fns(), c.folder, fns(), c.src_folder, std::nullopt,
                                        std::nullopt, false, false, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto r = run(client->async_rename_folder(fns(), "a", fns(), "", std::nullopt, std::nullopt, false,
                                           false, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "src_folder is empty");
  EXPECT_TRUE(take_journal().empty());
}

TEST_F(FolderOpsEmulator, RenameFolderOnFlatAndHierarchicalBuckets) {
  put(fns(), "rf/a", "A");
  put(fns(), "rf/s/b", "B");
  qel_fixture().reset_journal();
  auto r = run(client->async_rename_folder(fns(), "rg", fns(), "rf", std::nullopt, std::nullopt,
                                           false, false, false));
  ASSERT_TRUE(r) << r.error().error();
  auto j = take_journal();
  // A flat bucket has no folder to move, so each of the two objects is copied and both sources
  // then go in one batch delete.
  EXPECT_EQ(count_op(j, "CopyObject"), 2u);
  EXPECT_EQ(count_op(j, "DeleteMultiObjects"), 1u);
  EXPECT_GE(count_op(j, "HeadBucket"), 1u);
  EXPECT_EQ(stored(fns(), "rg/s/b"), "B");
  EXPECT_TRUE(keys(fns(), "rf/").empty());

  put(hns(), "hf/a", "A");
  qel_fixture().reset_journal();
  r = run(client->async_rename_folder(hns(), "hg", hns(), "hf/", std::nullopt, std::nullopt, false,
                                      false, false));
  ASSERT_TRUE(r) << r.error().error();
  j = take_journal();
  // The type query finds a hierarchical bucket, where one direct rename moves the folder with its
  // contents: no listing, no copies.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].op, "HeadBucket");
  EXPECT_EQ(j[1].op, "RenameObject");
  EXPECT_EQ(stored(hns(), "hg/a"), "A");
}

TEST(EitherPermit, TakesWhicheverSourceHasAPermit) {
  auto rt = shared_test_runtime();
  auto shared = TokenAcquirer::create(1);
  auto own = TokenAcquirer::create(1);
  // Takes the sole permit of own, so the first request can only be served by shared. Resetting it
  // later turns the situation round.
  auto held = own->try_acquire();
  auto a = rt->block_on(acquire_either_permit(shared, own));
  ASSERT_TRUE(a && a->permit);
  EXPECT_TRUE(a->from_shared);
  EXPECT_EQ(shared->available_permits(), 0u);
  held.reset();
  auto b = rt->block_on(acquire_either_permit(shared, own));
  ASSERT_TRUE(b && b->permit);
  EXPECT_FALSE(b->from_shared);
  // The withdrawn request on the exhausted source took nothing.
  a->permit.reset();
  // Had the losing request stayed queued on shared, it would have taken the permit just given
  // back, and the count would be 0.
  EXPECT_EQ(shared->available_permits(), 1u);
  b->permit.reset();
  EXPECT_EQ(own->available_permits(), 1u);
  own->close();
  // Neither source can ever serve this request: one has no permits and the other is closed. The
  // call must return without a permit instead of waiting for good.
  auto c = rt->block_on(acquire_either_permit(std::make_shared<TokenAcquirer>(0), own));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->permit);
}

}  // namespace
}  // namespace qelnativeclient_core::testing
