// The client against the internal-service emulator: operations end to end, retry classes and
// back-off, the copy-source header, list merging, CRC-64 checks, credential refresh between
// attempts, the stream attempt, and the refusals of headers that cannot be sent.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "morv_qel_sdk/qel.hpp"
#include "test_support.hpp"

using namespace morv_qel_sdk;
using namespace std::chrono_literals;
using morv_test::http_call;
using morv_test::run;
using qel_platform::HttpMethod;
using reader::Bytes;

namespace {

// The emulator child starts on the first call and is then shared by the tests of this process, so
// what one test stores would still be there for the next; SetUp posts a reset for that reason. The
// object is never deleted, so its destructor does not run at exit.
morv_test::ChildEmulator& service() {
  static auto* e = new morv_test::ChildEmulator("morv_service", {"--ak", "AK", "--sk", "SK"});
  return *e;
}

// ASSERT_EQ returns from this helper alone. A refused command marks the test as failed, but the
// calling test carries on with its next line.
void control(HttpMethod m, const std::string& what, const std::string& body = "") {
  auto r = http_call(m, service().base() + "/__emulator__/" + what, body);
  ASSERT_EQ(r.status, 200) << what << " " << r.body;
}

// Hands back the journal as raw JSON text. Tests search it for literal fragments, so the spacing
// after colons and commas in their needles has to match what the emulator prints.
std::string journal() {
  return http_call(HttpMethod::Get, service().base() + "/__emulator__/journal").body;
}

// The search resumes one character after each hit, so overlapping hits count as well: "aa" in
// "aaa" gives 2.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}
// Both quotes are part of the needle, so a longer operation name that merely starts or ends with
// op is not counted. The number covers the time since the journal was last cleared.
std::size_t requests(const std::string& op) {
  return count_of(journal(), "\"op\": \"" + op + "\"");
}

// Records the back-off it is asked for and returns at once; runs a hook on each sleep.
class RecordingRuntime final : public qel::AsyncRuntime {
 public:
  // Stands in for real waiting: the retry loop runs at full speed while the test still sees how
  // long it would have paused.
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    {
      // The lock ends with this inner block, before the hook runs, so a hook may take the mutex
      // itself without a deadlock.
      std::lock_guard lk(mu);
      sleeps.push_back(d);
    }
    // Calling an empty std::function throws, hence the test. The hook runs between two attempts,
    // which lets a test change the client's state at exactly that point.
    if (on_sleep) on_sleep();
    co_return;
  }
  std::mutex mu;
  // In the order asked for; tests compare the whole list, so a missing, extra or reordered wait
  // shows up.
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> on_sleep;
};

// Every test gets a reset emulator, a new runtime and a new client. Tests drive the client through
// put and get or directly, then judge it by its results, the emulator's journal and the recorded
// sleeps.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(service().port(), 0) << "service emulator did not start";
    control(HttpMethod::Post, "reset");
    // Has to come before make_client, which copies rt into the builder; the other way round the
    // builder would get a null runtime.
    rt = std::make_shared<RecordingRuntime>();
    client = make_client();
  }
  // Runs even when a test stops at a failed ASSERT, so a fault that repeats without end does not
  // outlive its test.
  void TearDown() override {
    http_call(HttpMethod::Delete, service().base() + "/__emulator__/faults");
  }

  // Clients built here share rt, so the waits of a second client in the same test land in the same
  // sleeps list.
  std::shared_ptr<qel::QelClientImpl> make_client(
      credential::Credentials creds = credential::StaticCredentials{"AK", "SK"},
      std::string endpoint = "") {
    qel::QelClientBuilder b;
    b.bucket("bkt");
    // An empty endpoint stands for the emulator on its current port; a test passes an address of
    // its own to reach something else.
    b.config.endpoint =
        endpoint.empty() ? "127.0.0.1:" + std::to_string(service().port()) : endpoint;
    b.config.gen_user_agent();
    b.credentials = std::move(creds);
    b.runtime = rt;
    return b.build(morv_test::plain_client());
  }
  void fault(const std::string& json) { control(HttpMethod::Post, "faults", json); }

  Result<object::PutObjectOutput> put(const std::string& key, const std::string& data) {
    object::PutObjectFromBufferInput in;
    in.key = key;
    in.content = Bytes::copy_from(data);
    return run(client->put_object_from_buffer(in));
  }
  // Folds three outcomes into one string so that callers can use a single comparison: the body,
  // "error: ..." when the request fails, or the bytes read so far followed by " error: ..." when
  // the body breaks off.
  std::string get(const std::string& key, const std::string& range = "") {
    object::GetObjectInput in;
    in.key = key;
    in.range = range;
    auto out = run(client->get_object(in));
    if (!out) return "error: " + out.error().error();
    std::string s;
    // Each next() has two layers: a failed result is a read error, while a good result holding
    // nothing is the normal end of the body.
    for (;;) {
      auto c = run(out->next());
      if (!c) return s + " error: " + c.error().message;
      if (!*c) return s;
      s += (*c)->to_string();
    }
  }

  std::shared_ptr<RecordingRuntime> rt;
  std::shared_ptr<qel::QelClientImpl> client;
};

// The steps build on each other and share one bucket: the object put first is the source of the
// later copy, and the copy is what gets deleted, so their order matters.
TEST_F(ClientTest, ObjectsEndToEnd) {
  auto p = put("dir/a b", "hello world");
  ASSERT_TRUE(p) << p.error().error();
  EXPECT_EQ(p->hash_crc64ecma,
            qel_platform::crc64("hello world"));  // and the sent body's CRC agreed
  EXPECT_EQ(get("dir/a b"), "hello world");
  // Offset 6 is the first byte after "hello ", which leaves "world".
  EXPECT_EQ(get("dir/a b", "bytes=6-"), "world");

  auto h = run(client->head_object(object::HeadObjectInput{"dir/a b", "", {}}));
  ASSERT_TRUE(h) << h.error().error();
  EXPECT_EQ(h->content_length, 11);
  EXPECT_TRUE(h->last_modified);
  auto st = run(client->get_file_status(object::GetFileStatusInput{"dir/a b"}));
  ASSERT_TRUE(st) << st.error().error();
  EXPECT_EQ(st->size, 11);
  // The file status carries the CRC as decimal text, whereas the put output holds it as a number,
  // hence to_string.
  EXPECT_EQ(st->crc64, std::to_string(qel_platform::crc64("hello world")));

  object::SetObjectMetaInput meta;
  meta.key = "dir/a b";
  meta.content_type = "text/plain";
  meta.meta = {{"Color", "r d"}};
  ASSERT_TRUE(run(client->set_object_meta(meta)));
  auto h2 = run(client->head_object(object::HeadObjectInput{"dir/a b", "", {}}));
  // Stored as "Color" but looked up as "color": metadata names come back in lower case, while the
  // value keeps its blank.
  EXPECT_EQ(h2->meta.at("color"), "r d");
  EXPECT_EQ(h2->content_type, "text/plain");

  // The copy source is encoded twice: the key's own escapes are escaped again.
  object::CopyObjectInput copy;
  copy.key = "copied";
  copy.src_key = "dir/a b";
  auto c = run(client->copy_object(copy));
  ASSERT_TRUE(c) << c.error().error();
  // Traced: the key "dir/a b" first becomes "dir/a%20b" with its slash kept; then "/bkt/dir/a%20b"
  // is escaped as a whole, so "/" turns into %2F and "%" into %25, giving "a%2520b" at the end.
  EXPECT_NE(journal().find(R"(["x-qel-copy-source", "%2Fbkt%2Fdir%2Fa%2520b"])"),
            std::string::npos);
  EXPECT_EQ(get("copied"), "hello world");

  object::AppendObjectFromBufferInput app;
  app.key = "log";
  app.content = Bytes::copy_from("abc");
  auto a1 = run(client->append_object_from_buffer(app));
  ASSERT_TRUE(a1) << a1.error().error();
  EXPECT_EQ(a1->next_append_offset, 3);
  // The next append has to start where the object ends, which is 3 after "abc".
  app.offset = 3;
  app.pre_hash_crc64ecma = a1->hash_crc64ecma;  // the sent CRC chains on the earlier one
  app.content = Bytes::copy_from("def");
  auto a2 = run(client->append_object_from_buffer(app));
  ASSERT_TRUE(a2) << a2.error().error();
  // The returned CRC covers the whole object, "abcdef", and not just the three bytes of the second
  // append.
  EXPECT_EQ(a2->hash_crc64ecma, qel_platform::crc64("abcdef"));

  auto d = run(client->delete_object(object::DeleteObjectInput{"copied", "", {}, ""}));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->delete_marker);
  auto v = run(client->list_object_versions(object::ListObjectVersionsInput::make()));
  ASSERT_TRUE(v) << v.error().error();
  EXPECT_EQ(v->delete_markers.size(), 1u);
  // The deleted key now answers 404. 24 is the length of the expected prefix: 7 for the helper's
  // "error: ", 13 for "status_code: " and 4 for "404,".
  EXPECT_EQ(get("copied").substr(0, 24), "error: status_code: 404,");
}

// With "/" as delimiter the six keys make five entries: the prefix a/, which folds a/1 and a/2,
// and then b, c, d and e. Pages of two make the client ask twice to gather four: a/ and b, then c
// and d. The entry e is left over, so the result is truncated.
TEST_F(ClientTest, ListingMergesPagesUpToTheLimit) {
  for (auto k : {"a/1", "a/2", "b", "c", "d", "e"}) ASSERT_TRUE(put(k, "x"));
  control(HttpMethod::Post, "config", R"({"max_page": 2})");
  auto in = object::ListObjectsType2Input::make();
  in.delimiter = "/";
  in.max_keys = 4;
  auto l = run(client->list_objects_type2(in));
  // Lifted before the assertions, since a failed ASSERT would otherwise skip it. The single-page
  // listing below also needs an unlimited page to get its five entries in one answer.
  control(HttpMethod::Post, "config", R"({"max_page": null})");
  ASSERT_TRUE(l) << l.error().error();
  // Prefixes count towards the limit: one prefix plus three objects makes 4.
  EXPECT_EQ(l->key_count, 4);
  ASSERT_TRUE(l->common_prefix);
  EXPECT_EQ(*l->common_prefix, std::vector<std::string>{"a/"});
  ASSERT_EQ(l->objects.size(), 3u);
  EXPECT_EQ(l->objects[2].key, "d");
  EXPECT_TRUE(l->is_truncated);
  EXPECT_EQ(requests("ListObjectsType2"), 2u);
  EXPECT_NE(journal().find(R"(["max-keys", "2"])"), std::string::npos);  // 4 minus the 2 gathered

  // One request without a limit of its own returns the prefix and the four plain keys, 5 in all.
  in.single_page = true;
  in.max_keys = -1;
  auto one = run(client->list_objects_type2(in));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->key_count, 5);
}

TEST_F(ClientTest, RetryClassesAndBackOff) {
  ASSERT_TRUE(put("k", "data"));
  struct Case {
    std::string op;
    std::string fault;
    std::function<bool(qel::QelClientImpl&)> call;
    // Counts requests seen by the emulator, the first one included, so it is one more than the
    // number of sleeps.
    std::size_t attempts;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  auto get_call = [](qel::QelClientImpl& c) {
    object::GetObjectInput in;
    in.key = "k";
    return run(c.get_object(in)).has_value();
  };
  auto buffer_put = [](qel::QelClientImpl& c) {
    object::PutObjectFromBufferInput in;
    in.key = "k";
    in.content = Bytes::copy_from("data");
    return run(c.put_object_from_buffer(in)).has_value();
  };
  // Sends the same four bytes as buffer_put, but from a stream. On a 503 the table expects one
  // attempt here and four for the buffer.
  auto stream_put = [](qel::QelClientImpl& c) {
    object::PutObjectInput in;
    in.key = "k";
    in.content_length = 4;
    in.content = std::make_shared<object::StreamCell>(
        std::make_shared<http::ChunkListBody>(std::vector<std::string>{"data"}));
    return run(c.put_object(in)).has_value();
  };
  auto append = [](qel::QelClientImpl& c) {
    object::AppendObjectFromBufferInput in;
    in.key = "k2";
    in.content = Bytes::copy_from("x");
    return run(c.append_object_from_buffer(in)).has_value();
  };
  // A fault without "times" hits one request, so a retry then succeeds; with "times": null it
  // repeats until removed and shows the limit of four attempts, with waits doubling from 100 ms.
  // Retry-After: 2 turns the first wait into 2000 ms. A 404 is final for a get, and an append is
  // repeated after a 500 but not after a 408.
  const Case cases[] = {
      {"GetObject",
       R"({"action": "status", "status": 500, "times": null})",
       get_call,
       4,
       {100ms, 200ms, 400ms}},
      {"GetObject",
       R"({"action": "status", "status": 503, "headers": {"Retry-After": "2"}})",
       get_call,
       2,
       {2000ms}},
      {"GetObject", R"({"action": "status", "status": 404})", get_call, 1, {}},
      {"GetObject",
       R"({"action": "short_body", "cut": 2})",
       get_call,
       1,
       {}},  // the body is the caller's
      {"PutObject",
       R"({"action": "status", "status": 503, "times": null})",
       buffer_put,
       4,
       {100ms, 200ms, 400ms}},
      {"PutObject", R"({"action": "status", "status": 503})", stream_put, 1, {}},
      {"AppendObject", R"({"action": "status", "status": 408})", append, 1, {}},
      {"AppendObject", R"({"action": "status", "status": 500})", append, 2, {100ms}},
  };
  for (const auto& c : cases) {
    // Journal and sleeps both start empty for each case; otherwise the requests of an earlier
    // GetObject case would be added to the next one.
    control(HttpMethod::Delete, "journal");
    rt->sleeps.clear();
    std::string f = c.fault;
    // Position 1 is just behind the opening brace, so {"action": ...} becomes {"op": "GetObject",
    // "action": ...} and the fault is tied to the operation under test.
    f.insert(1, R"("op": ")" + c.op + R"(", )");
    fault(f);
    c.call(*client);
    // Repeating faults must go before the next case, or the endless 500 of the first one would
    // still answer the GetObject cases that follow.
    http_call(HttpMethod::Delete, service().base() + "/__emulator__/faults");
    EXPECT_EQ(requests(c.op), c.attempts) << c.fault;
    EXPECT_EQ(rt->sleeps, c.sleeps) << c.fault;
  }
  // A refused connection is one attempt, never retried.
  auto dead = make_client(credential::StaticCredentials{"AK", "SK"}, "127.0.0.1:1");
  object::GetObjectInput in;
  in.key = "k";
  auto e = run(dead->get_object(in));
  ASSERT_FALSE(e);
  // A failure to connect arrives as a client error with its reason in the message text; the cause
  // field stays empty.
  EXPECT_TRUE(e.error().client()->message.starts_with("Request failed: "));
  EXPECT_FALSE(e.error().client()->cause);
}

// The first argument doubles the wait from 100 ms: 6 gives 100 * 64 = 6400, and 7 would give 12800
// but is held at 10000. A positive second argument is in seconds, so 2 gives 2000 ms, and a
// negative one is ignored. The largest int64 ends at one hour; turning it into milliseconds before
// bounding it would overflow.
TEST_F(ClientTest, BackOffValues) {
  EXPECT_EQ(qel::retry_wait(0, 0), 100ms);
  EXPECT_EQ(qel::retry_wait(1, 0), 200ms);
  EXPECT_EQ(qel::retry_wait(6, 0), 6400ms);
  EXPECT_EQ(qel::retry_wait(7, 0), 10000ms);
  EXPECT_EQ(qel::retry_wait(40, 0), 10000ms);
  EXPECT_EQ(qel::retry_wait(0, 2), 2000ms);
  EXPECT_EQ(qel::retry_wait(3, -5), 800ms);
  EXPECT_EQ(qel::retry_wait(0, std::numeric_limits<std::int64_t>::max()), 3600000ms);
}

TEST_F(ClientTest, CrcMismatchAndFileBodiesResentWhole) {
  fault(R"({"action": "wrong_crc", "op": "PutObject"})");
  auto bad = put("k", "abc");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().client()->message.starts_with("expect crc64 "));
  EXPECT_EQ(requests("PutObject"), 1u);  // not retried

  // The process id keeps test processes that run side by side from sharing one file.
  const auto path =
      std::filesystem::temp_directory_path() / ("morv-client-" + std::to_string(::getpid()));
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the client opens it.
  std::ofstream(path, std::ios::binary) << std::string(20000, 'f');
  control(HttpMethod::Delete, "journal");
  fault(R"({"action": "status", "status": 500, "op": "PutObject"})");
  object::PutObjectFromFileInput in;
  in.key = "file";
  in.file_path = path.string();
  auto r = run(client->put_object_from_file(in));
  std::filesystem::remove(path);
  ASSERT_TRUE(r) << r.error().error();
  // Both attempts carry the full 20000 bytes. A second attempt that read on from where the first
  // had stopped would send less.
  EXPECT_EQ(count_of(journal(), "\"body_length\": 20000"), 2u);
  EXPECT_EQ(get("file").size(), 20000u);
}

TEST_F(ClientTest, RefreshTakesEffectAtTheNextAttempt) {
  // The emulator has to know a key pair before it can accept requests signed with it. AK2 is for
  // the static client below, AK4 with its token for the anonymous one.
  control(HttpMethod::Post, "credentials", R"({"ak": "AK2", "sk": "SK2"})");
  control(HttpMethod::Post, "credentials", R"({"ak": "AK4", "sk": "SK4", "token": "TOK"})");
  ASSERT_TRUE(put("k", "v"));
  fault(R"({"action": "status", "status": 500, "op": "GetObject"})");
  // The first attempt gets the 500 and has been signed with AK; the hook swaps the credentials
  // during the back-off, so the second attempt is signed with AK2.
  rt->on_sleep = [this] { client->refresh_credentials("AK2", "SK2", "TOK"); };
  control(HttpMethod::Delete, "journal");
  EXPECT_EQ(get("k"), "v");
  const auto j = journal();
  EXPECT_EQ(count_of(j, "\"op\": \"GetObject\""), 2u);
  EXPECT_EQ(count_of(j, R"(["x-qel-security-token", "TOK"])"),
            0u);  // static credentials keep their form
  EXPECT_NE(j.find("credentials=AK2/"), std::string::npos);

  // An anonymous client takes the three-part form and signs from then on.
  auto anon = make_client(credential::AnonymousCredentials{});
  anon->refresh_credentials("AK4", "SK4", "TOK");
  object::GetObjectInput in;
  in.key = "k";
  auto out = run(anon->get_object(in));
  ASSERT_TRUE(out) << out.error().error();
  // The count of 0 above shows that no earlier request carried this token, so the match has to
  // come from the anonymous client.
  EXPECT_NE(journal().find(R"(["x-qel-security-token", "TOK"])"), std::string::npos);
}

TEST_F(ClientTest, HeadersThatCannotBeSentFailTheAttempt) {
  object::GetObjectInput in;
  in.key = "k";
  // A line feed inside a value would end the header early on the wire.
  in.request_header = {{"x-bad", "a\nb"}};
  control(HttpMethod::Delete, "journal");
  auto r = run(client->get_object(in));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error(), "message: invalid request header: x-bad");
  // The refusal comes before anything is sent, so the emulator sees no request.
  EXPECT_EQ(requests("GetObject"), 0u);

  // The debug line never shows signatures or the security token.
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // The logger is registered under the SDK's name so that the SDK's messages reach the string
  // stream.
  auto logger = std::make_shared<spdlog::logger>("morv_qel_sdk", sink);
  // A new spdlog logger starts at info, which would swallow the debug line checked below.
  logger->set_level(spdlog::level::debug);
  spdlog::register_logger(logger);
  control(HttpMethod::Post, "credentials",
          R"({"ak": "AK3", "sk": "SK3", "token": "SECRET-TOKEN"})");
  auto tok = make_client(credential::TokenCredentials{"AK3", "SK3", "SECRET-TOKEN"});
  in.request_header = {};
  run(tok->get_object(in));
  // Takes the logger out of the global registry, because its sink writes to the local stream out,
  // and because registering the same name again would throw.
  spdlog::drop("morv_qel_sdk");
  const auto text = out.str();
  EXPECT_NE(text.find("Executing request: GET http://127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find("\"x-qel-security-token\": \"***\""), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET-TOKEN"), std::string::npos);
  EXPECT_EQ(text.find("signature="), std::string::npos);
  // This test never stores "k", so 404 is the expected end of a request that was properly signed
  // and sent.
  EXPECT_NE(text.find("do GetObject finished, http status: 404"), std::string::npos) << text;
}

// An address with a port gets the bucket as the first path segment; a host ending in
// qel-lf.morv.internal gets it as a host prefix. The suffix has to end the host, so
// "qel-lf.morv.internal.evil" keeps the path form. An empty key adds no trailing slash.
TEST(TransportUrl, PathAndVirtualHostForms) {
  EXPECT_EQ(transport::get_url_from_endpoint("http", "10.0.0.1:8080", "b", "k"),
            "http://10.0.0.1:8080/b/k");
  EXPECT_EQ(transport::get_url_from_endpoint("http", "[::1]:80", "b", ""), "http://[::1]:80/b");
  EXPECT_EQ(transport::get_url_from_endpoint("https", "qel-lf.morv.internal", "b", "dir/a b.txt"),
            "https://b.qel-lf.morv.internal/dir/a%20b.txt");
  EXPECT_EQ(transport::get_url_from_endpoint("http", "x.qel-lf.morv.internal", "b", ""),
            "http://b.x.qel-lf.morv.internal");
  EXPECT_EQ(transport::get_url_from_endpoint("http", "qel-lf.morv.internal.evil", "b", "k"),
            "http://qel-lf.morv.internal.evil/b/k");
  // Slashes in a key stay as they are; other special characters are escaped byte by byte, so the
  // two UTF-8 bytes of one letter become %C3%A9.
  EXPECT_EQ(transport::get_url_from_endpoint("http", "h:1", "b", "?#%+\xc3\xa9/x"),
            "http://h:1/b/%3F%23%25%2B%C3%A9/x");
  // A bucket with blanks around it never reaches the request line raw.
  EXPECT_EQ(transport::get_url_from_endpoint("http", "h:1", " bkt\t", "k"),
            "http://h:1/%20bkt%09/k");
  EXPECT_EQ(qel::copy_source_value("b", "a b/c", ""), "%2Fb%2Fa%2520b%2Fc");
  // The version is appended as "?versionId=v1" before the outer escaping, so "?" and "=" come out
  // as %3F and %3D.
  EXPECT_EQ(qel::copy_source_value("b", "k", "v1"), "%2Fb%2Fk%3FversionId%3Dv1");
}

// One upload is built from three kinds of part, a list of buffers, a slice of a file and a range
// of another object, and the final read checks that they join in part order.
TEST_F(ClientTest, MultipartEndToEnd) {
  ASSERT_TRUE(put("src", "0123456789"));
  auto created =
      run(client->create_multipart_upload(multipart::CreateMultipartUploadInput::make("big")));
  ASSERT_TRUE(created) << created.error().error();
  const auto uid = created->upload_id;
  ASSERT_FALSE(uid.empty());

  auto p1 = multipart::UploadPartFromBufferInput::make("big", uid, 1);
  auto chunks = std::vector<Bytes>{Bytes::copy_from("aa"), Bytes::copy_from("bb")};
  // The two buffers form a single part, "aabb".
  p1.set_content_with_bytes_list(chunks.begin(), chunks.end());
  auto r1 = run(client->upload_part_from_buffer(p1));
  ASSERT_TRUE(r1) << r1.error().error();
  EXPECT_EQ(r1->part_number, 1);
  EXPECT_EQ(r1->etag.front(), '"');

  const auto path =
      std::filesystem::temp_directory_path() / ("morv-part-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << "xxxxxFILEPARTyyy";
  auto p2 = multipart::UploadPartFromFileInput::make("big", uid);
  p2.basic.part_number = 2;
  p2.file_path = path.string();
  // Skips the five "x" and takes eight bytes, exactly "FILEPART"; the trailing "yyy" is not sent.
  p2.offset = 5;
  p2.part_size = 8;
  auto r2 = run(client->upload_part_from_file(p2));
  std::filesystem::remove(path);
  ASSERT_TRUE(r2) << r2.error().error();

  // The last three numbers are part number, start and length: part 3 takes three bytes of
  // "0123456789" from offset 2, which is "234".
  auto r3 = run(
      client->upload_part_copy(multipart::UploadPartCopyInput::make("big", "src", uid, 3, 2, 3)));
  ASSERT_TRUE(r3) << r3.error().error();
  EXPECT_FALSE(r3->copy_source_version_id.empty());

  auto listed = run(client->list_multipart_uploads(multipart::ListMultipartUploadsInput::make()));
  ASSERT_TRUE(listed) << listed.error().error();
  ASSERT_EQ(listed->uploads.size(), 1u);
  EXPECT_TRUE(listed->uploads[0].initiated_time);

  // A server-side failure of complete is retried, a 408 is not.
  fault(R"({"action": "status", "status": 408, "op": "CompleteMultipartUpload"})");
  // Reused for both attempts to complete, since the failed one leaves the upload open. Part 3 is
  // listed with an empty ETag and is still accepted.
  multipart::CompleteMultipartUploadInput done{
      "big", uid, {{1, r1->etag}, {2, r2->etag}, {3, ""}}, "", false};
  // The fault hits one request, so a retry would have succeeded and this check would fail.
  EXPECT_FALSE(run(client->complete_multipart_upload(done)));
  fault(R"({"action": "status", "status": 500, "op": "CompleteMultipartUpload"})");
  auto ok = run(client->complete_multipart_upload(done));
  ASSERT_TRUE(ok) << ok.error().error();
  EXPECT_EQ(get("big"), "aabbFILEPART234");
  EXPECT_NE(journal().find("\"uploadID\""), std::string::npos);

  auto again =
      run(client->create_multipart_upload(multipart::CreateMultipartUploadInput::make("gone")));
  ASSERT_TRUE(again);
  ASSERT_TRUE(run(client->abort_multipart_upload(
      multipart::AbortMultipartUploadInput{"gone", again->upload_id})));
  // The list is empty only if completing "big" and aborting "gone" have both removed their
  // uploads.
  EXPECT_TRUE(run(client->list_multipart_uploads(multipart::ListMultipartUploadsInput::make()))
                  ->uploads.empty());
}

TEST_F(ClientTest, StreamAttemptCutsAtTheLengthAndFailsShortBodies) {
  auto created =
      run(client->create_multipart_upload(multipart::CreateMultipartUploadInput::make("s")));
  ASSERT_TRUE(created);
  // Calls the single-attempt function directly, without the retry loop around it, so a failure is
  // seen as that one attempt reports it.
  auto attempt = [&](std::vector<std::string> parts,
                     std::int64_t length) -> Result<http::Response> {
    auto in = multipart::UploadPartInput::make("s", created->upload_id);
    in.content_length = length;
    in.set_content(std::make_shared<http::ChunkListBody>(std::move(parts)));
    auto req = in.trans();
    if (!req) return std::unexpected(req.error());
    req->bucket = "bkt";
    auto body = std::move(req->body);
    // Moving from a member may leave it set, so the reset makes sure the request holds no body
    // while the stream is passed separately.
    req->body.reset();
    return run(client->do_request_by_client(*req, client->signer(), std::move(body)));
  };
  control(HttpMethod::Delete, "journal");
  // Seven bytes are offered against a declared length of five, so "abcd" and "e" go out and "fg"
  // is dropped.
  auto cut = attempt({"abcd", "efg"}, 5);
  ASSERT_TRUE(cut) << cut.error().error();
  EXPECT_EQ(cut->status(), 200);
  EXPECT_NE(journal().find("\"body_length\": 5"), std::string::npos);
  // Three bytes cannot fill a declared five; the attempt fails on the client side instead of
  // passing as a shorter part.
  auto short_body = attempt({"abc"}, 5);
  ASSERT_FALSE(short_body);
  EXPECT_TRUE(short_body.error().client()->message.starts_with("Request failed: "))
      << short_body.error().error();
}

}  // namespace
