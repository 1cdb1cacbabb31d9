// The file-service back end's own rules: the namespace rule and value mappings, its construction
// settings, its refusals, what its requests carry on the wire and how answers and errors come back
// (checked against the pav emulator and its request journal).
#include "backends/pav/uni_client_pav.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backends/pav/pav_backend.hpp"
#include "backends/pav/pav_fixture.hpp"
#include "backends/pav/pav_support.hpp"
#include "qel_platform/crc64.hpp"
#include "qel_platform/time.hpp"
#include "qelnativeclient_core/common.hpp"

namespace qelnativeclient_core::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string text_of(const OptDateTime& t) {
  if (!t) return "<none>";
  const auto ns = t->time_since_epoch().count();
  return qel_platform::format_rfc3339(qel_platform::UtcDateTime::from_unix_nanos(ns),
                                      qel_platform::Fraction::Millis);
}

// ---------------------------------------------------------------- mappings

TEST(PavMappings, NamespaceRule) {
  const std::pair<const char*, std::optional<std::pair<std::string, std::string>>> ok[] = {
      {"inst#space", std::pair{"inst", "space"}},
      {"inst#a#b", std::pair{"inst", "a#b"}},
      {"#space", std::pair{"", "space"}},
      {"inst#", std::pair{"inst", ""}},
      {"#", std::pair{"", ""}},
  };
  for (const auto& [text, expected] : ok) {
    auto r = split_instance_space(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, *expected) << text;
  }
  EXPECT_EQ(split_instance_space("inst").error().message(), "invalid namespace");
  EXPECT_EQ(split_instance_space("").error().message(), "empty namespace");
  EXPECT_TRUE(split_instance_space("").error().is_client_error());
}

TEST(PavMappings, MillisecondsToUtc) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {86400123, "1970-01-02T00:00:00.123Z"},
      {-86400001, "1969-12-30T23:59:59.999Z"},
      {1767225600000, "2026-01-01T00:00:00.000Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(text_of(pav_time_from_millis(ms)), text) << ms;
  // outside the date-time range: no time at all
  EXPECT_FALSE(pav_time_from_millis(std::numeric_limits<std::int64_t>::max()).has_value());
  EXPECT_FALSE(pav_time_from_millis(std::numeric_limits<std::int64_t>::min()).has_value());
}

TEST(PavMappings, PartNumbersAndRetryCounts) {
  EXPECT_EQ(pav_part_number(1, "op"), 1);
  EXPECT_EQ(pav_part_number(-1, "op"), -1);
  EXPECT_EQ(pav_part_number(2147483647, "op"), 2147483647);
  EXPECT_EQ(pav_part_number(-2147483648LL, "op"), -2147483648LL);
  for (std::int64_t out : {4294967297LL, 2147483648LL, -2147483649LL}) {
    auto r = pav_part_number(out, "upload_part_from_buffer");
    ASSERT_FALSE(r) << out;
    EXPECT_EQ(r.error().message(),
              "upload_part_from_buffer::part_number is out of range for pav client");
  }
  const std::pair<std::int64_t, std::uint32_t> retries[] = {
      {3, 3},
      {0, 0},
      {-1, 0},
      {-5000000000LL, 0},
      {4294967295LL, 4294967295u},
      {4294967296LL, 4294967295u},
      {std::numeric_limits<std::int64_t>::max(), 4294967295u}};
  for (const auto& [given, expected] : retries)
    EXPECT_EQ(pav_max_retries(given), expected) << given;
}

TEST(PavMappings, ContentTypeAndUserMetadataOfWrites) {
  struct Case {
    std::optional<std::string> write_type;
    std::optional<MetaParameters> meta;
    std::optional<std::string> content_type;
    std::optional<std::map<std::string, std::string>> user_meta;
  };
  MetaParameters typed;
  typed.content_type = "text/meta";
  typed.user_meta = {{"k", "v"}};
  MetaParameters empty_meta;
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, "", std::nullopt},
      {"text/w", std::nullopt, "text/w", std::nullopt},
      {"text/w", typed, "text/w", typed.user_meta},
      {"", typed, "text/meta", typed.user_meta},
      {std::nullopt, typed, "text/meta", typed.user_meta},
      {std::nullopt, empty_meta, "", std::nullopt},
  };
  for (const auto& c : cases) {
    WriteParameters wp;
    wp.content_type = c.write_type;
    auto got = pav_content_of(wp, c.meta);
    EXPECT_EQ(got.content_type, c.content_type);
    EXPECT_EQ(got.user_meta, c.user_meta);
  }
}

TEST(PavMappings, ListedFileWithOnlyItsPath) {
  orb_pav_sdk::FileInfo file;
  file.file_path = "a/b.bin";
  auto o = pav_object_of_listed("i#s", file);
  EXPECT_EQ(o.bucket, "i#s");
  EXPECT_EQ(o.key, "a/b.bin");
  EXPECT_EQ(o.size, 0);
  EXPECT_EQ(o.crc64, 0u);
  EXPECT_EQ(o.etag, "");
  EXPECT_EQ(o.object_type, "");
  EXPECT_EQ(o.storage_class, kStorageClassNone);
  EXPECT_EQ(text_of(o.last_modified), "1970-01-01T00:00:00.000Z");
  EXPECT_TRUE(o.meta.user_meta.empty());
  EXPECT_FALSE(o.meta.metadata_directive.has_value());
  EXPECT_FALSE(o.meta.expires.has_value());
}

// ---------------------------------------------------------------- construction

OrbinelPavArgs base_args() {
  OrbinelPavArgs a;
  a.runtime = shared_test_runtime();
  a.auth_type = KeyPair{"ak", "sk", std::nullopt};
  a.region = "cn-beijing";
  a.endpoint = "http://127.0.0.1:9";
  return a;
}

TEST(PavConstruction, ClientSettings) {
  auto a = base_args();
  a.max_retry_count = -1;
  a.enable_crc = false;
  a.enable_verify_ssl = false;
  a.user_agent_conf = UserAgentConf{"prod", "2.0"};
  auto c = pav_client_config(a).build();
  EXPECT_EQ(c.region, "cn-beijing");
  EXPECT_EQ(c.endpoint, "http://127.0.0.1:9");
  EXPECT_EQ(c.user_agent_product, "tarnel");
  EXPECT_EQ(c.user_agent_module, "nativeclient");
  EXPECT_EQ(c.user_agent_version, "1.1.20");
  EXPECT_NE(c.user_agent.find(" -- tarnel/nativeclient/1.1.20(prod/2.0)"), std::string::npos)
      << c.user_agent;
  EXPECT_EQ(c.retry.max_retries, 0u);
  EXPECT_EQ(c.retry.base_delay, milliseconds(100));
  EXPECT_EQ(c.retry.max_delay, std::chrono::seconds(30));
  EXPECT_FALSE(c.enable_crc64_check);
  EXPECT_FALSE(c.verify_tls);
  EXPECT_TRUE(c.apply_credentials);
  EXPECT_TRUE(c.auto_content_type);
  EXPECT_TRUE(c.async_file_read);

  // the endpoint is always replaced, also by an empty text
  auto empty = base_args();
  empty.endpoint = "";
  EXPECT_EQ(pav_client_config(empty).build().endpoint, "");
  // no extra pair without user_agent_conf
  auto plain = pav_client_config(base_args()).build();
  EXPECT_FALSE(plain.user_agent_kvs.has_value());
  EXPECT_TRUE(plain.user_agent.ends_with(" -- tarnel/nativeclient/1.1.20")) << plain.user_agent;

  // local-file reading: absent and false keep asynchronous reads, true turns them off
  const std::pair<std::optional<bool>, bool> readers[] = {
      {std::nullopt, true}, {false, true}, {true, false}};
  for (const auto& [given, async_read] : readers) {
    auto r = base_args();
    r.use_blocking_file_reader = given;
    EXPECT_EQ(pav_client_config(r).build().async_file_read, async_read);
  }
}

TEST(PavConstruction, TimeOutDefaults) {
  struct Case {
    std::optional<Timeouts> given;
    std::int64_t connect_ms, request_ms;
    std::size_t idle;
  };
  const Case cases[] = {
      {std::nullopt, 10000, 120000, 10000},
      {Timeouts{0, 0, 0}, 10000, 120000, 10000},
      {Timeouts{-5, -1, -7}, 10000, 120000, 10000},
      {Timeouts{5, 7, 3}, 5, 7, 3},
      {Timeouts{3000, 60000, 10000}, 3000, 60000, 10000},
  };
  for (const auto& c : cases) {
    auto a = base_args();
    a.timeouts = c.given;
    auto config = pav_client_config(a).build();
    EXPECT_EQ(config.connect_timeout, milliseconds(c.connect_ms));
    EXPECT_EQ(config.request_timeout, milliseconds(c.request_ms));
    EXPECT_EQ(config.pool_max_idle_per_host, c.idle);
  }
}

TEST(PavConstruction, FailuresConstantAnswersAndRegistration) {
  auto no_refresh = base_args();
  no_refresh.auth_type = OAuth{"access", std::nullopt};
  auto failed = new_orbinel_pav_client(no_refresh);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_client_error());
  EXPECT_EQ(failed.error().message(), "client error: oauth: refresh_token must not be empty");
  no_refresh.auth_type = OAuth{"access", std::string()};
  EXPECT_FALSE(new_orbinel_pav_client(no_refresh));

  auto made = OrbinelPavClient::create(base_args());
  ASSERT_TRUE(made) << made.error().to_string();
  auto& pav = **made;
  EXPECT_EQ(pav.cloud_type(), 1);
  EXPECT_EQ(pav.folder_key(), "x-pav-is-folder");
  EXPECT_NE(pav.read_client, pav.write_client);
  EXPECT_NE(pav.read_client->inner()->http, pav.write_client->inner()->http);
  EXPECT_EQ(pav.read_client->inner()->runtime, shared_test_runtime());

  auto rt = shared_test_runtime();
  for (const char* any : {"", "no-hash", "i#s"}) {
    auto type = rt->block_on(pav.get_bucket_type(any));
    ASSERT_TRUE(type && *type);
    EXPECT_EQ((*type)->first, orb_qel_sdk::enumeration::BucketType::Hns);
    EXPECT_EQ((*type)->second, ResponseInfo{});
  }
  // shutdown completes at once and stops nothing
  ASSERT_TRUE(rt->block_on(pav.shutdown()));
  auto after = rt->block_on(pav.get_bucket_type("i#s"));
  EXPECT_TRUE(after && *after);

  // registered for cloud type 1, with the file-service SDK's limiter
  const BackendRegistration* registration =
      find_backend(default_client_factories().backends, kCloudTypePav);
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->code, kCloudTypePav);
  EXPECT_EQ(registration->name, "pav");
  const auto a = base_args();
  ClientConfig config;
  config.runtime = a.runtime;
  config.auth_type = a.auth_type;
  config.service_domain_type = Endpoint{a.region, a.endpoint};
  auto backend = registration->build(BackendRequest{config, false, true, std::nullopt, 100, 40});
  ASSERT_TRUE(backend) << backend.error().to_string();
  EXPECT_EQ(backend->uni_client->cloud_type(), 1);
  ASSERT_TRUE(std::holds_alternative<PavRateLimiter>(backend->rate_limiter));
  auto limiter = std::get<PavRateLimiter>(backend->rate_limiter).limiter;
  ASSERT_TRUE(limiter);
  EXPECT_EQ(limiter->rate(), 100u);
  EXPECT_EQ(limiter->capacity(), 100u);  // raised to the rate
  EXPECT_EQ(new_pav_rate_limiter(10, 500)->capacity(), 500u);

  EXPECT_EQ(pav_rate_limiter_of(PavRateLimiter{limiter}), limiter);
  EXPECT_EQ(pav_rate_limiter_of(NoRateLimiter{}), nullptr);
  EXPECT_EQ(pav_rate_limiter_of(QelRateLimiter{}), nullptr);
}

// ---------------------------------------------------------------- against the emulator

class PavWire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu().start());
    auto made = QelClient::with_cloud_type(config());
    ASSERT_TRUE(made) << made.error().to_string();
    client = *made;
    emu().reset_journal();
  }
  void TearDown() override {
    if (client) client->close(false);
    emu().clear_faults();
    for (const auto& f : temp_files) fs::remove(f);
  }
  static PavBackendFixture& emu() { return pav_fixture(); }
  virtual ClientConfig config() {
    auto c = emu().config();
    c.user_agent_conf = UserAgentConf{"myproduct", "9.9"};
    return c;
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    auto r = client->runtime->block_on(std::move(op));
    if (!r) throw std::runtime_error("blocking call refused");
    return std::move(*r);
  }
  UniClient& uni() { return *client->uni_client; }
  PutResult put(const std::string& key, const std::string& data, std::string ns = "") {
    auto r = run(client->async_put_object_from_buffer(
        ns.empty() ? bucket : ns, key,
        make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from(data)}),
        static_cast<std::int64_t>(data.size()), {}, std::nullopt));
    if (!r) ADD_FAILURE() << "put " << key << ": " << r.error().to_string();
    return r ? r->first : PutResult{};
  }
  // The journal since the last reset, with the journal cleared again.
  std::vector<PavJournalEntry> take_journal() {
    auto j = emu().journal();
    emu().reset_journal();
    return j;
  }
  // The one request of the journal since the last reset.
  PavJournalEntry only_request() {
    auto j = take_journal();
    EXPECT_EQ(j.size(), 1u);
    if (j.empty()) return {};
    return j.back();
  }
  std::string temp_file(const std::string& data) {
    auto path = fs::temp_directory_path() / ("pav-wire-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(temp_files.size()));
    std::ofstream(path, std::ios::binary) << data;
    temp_files.push_back(path);
    return path.string();
  }
  std::string read_all(ByteChunkStreamPtr& body, std::string* error = nullptr) {
    std::string all;
    for (;;) {
      auto chunk = run(body->next());
      if (!chunk) {
        if (error) *error = chunk.error();
        return all;
      }
      if (!*chunk) return all;
      all.append((*chunk)->view());
    }
  }
  // Answers the next request of `op` with status 200 and `body` (a JSON text or "" for none).
  void answer_next(const std::string& op, const std::string& body) {
    emu().add_fault(R"({"op":")" + op + R"(","action":"status","status":200,"body":)" +
                    (body.empty() ? std::string("\"\"") : quote(body)) + "}");
  }
  static std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "\"";
  }
  static std::uint64_t crc(std::string_view s) { return qel_platform::crc64_update(0, s); }

  QelClient::Ptr client;
  std::string bucket = pav_fixture().bucket();
  std::vector<fs::path> temp_files;
};

TEST_F(PavWire, UserAgentAndSignature) {
  put("ua.bin", "x");
  auto r = only_request();
  EXPECT_EQ(r.op, "PutFile");
  EXPECT_EQ(r.method, "POST");
  auto ua = r.header("User-Agent").value_or("");
  EXPECT_TRUE(ua.ends_with(" -- tarnel/nativeclient/1.1.20(myproduct/9.9)")) << ua;
  EXPECT_TRUE(r.header("Authorization").value_or("").starts_with("HMAC-SHA256 Credential=PAVAK/"));
}

class PavWireNoUserAgentConf : public PavWire {
  ClientConfig config() override { return emu().config(); }
};

TEST_F(PavWireNoUserAgentConf, UserAgentWithoutExtraPair) {
  put("ua2.bin", "x");
  auto ua = only_request().header("User-Agent").value_or("");
  EXPECT_TRUE(ua.ends_with(" -- tarnel/nativeclient/1.1.20")) << ua;
}

// Every refusal and namespace failure: its exact message, a client error, and nothing sent.
TEST_F(PavWire, RefusalsAndNamespaceChecksSendNothing) {
  WriteParameters standard;
  standard.storage_class = "STANDARD";
  WriteParameters lower_class;
  lower_class.storage_class = "standard";
  WriteParameters empty_class;
  empty_class.storage_class = "";
  WriteParameters forbid;
  forbid.forbid_overwrite = true;
  WriteParameters empty_if_match;
  empty_if_match.if_match = "";
  WriteParameters with_sse;
  with_sse.sse = SseServiceManaged{};
  WriteParameters typed;
  typed.content_type = "text/plain";
  MetaParameters cache;
  cache.cache_control = "no-cache";
  MetaParameters expiring;
  expiring.expires = DateTime{};
  MetaParameters directive;
  directive.metadata_directive = MetadataDirective::Copy;
  const std::string pav = " is not supported for pav client";
  const std::string put_meta =
      "::cache_control|content_disposition|content_encoding|content_language|expires" + pav;
  auto chunks = [] { return make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from("x")}); };
  auto file = temp_file("x");
  using R = QelResult<void>;
  auto done = [](const auto& r) -> R {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const std::vector<std::pair<std::function<R()>, std::string>> cases = {
      {[&] { return done(run(uni().create_bucket("i#s", "fns"))); },
       "create_bucket not supported for pav client"},
      {[&] { return done(run(uni().delete_bucket("i#s"))); },
       "delete_bucket not supported for pav client"},
      {[&] { return done(run(uni().head_bucket("i#s"))); },
       "head_bucket not supported for pav client"},
      {[&] { return done(run(uni().list_buckets(std::nullopt, std::nullopt))); },
       "list_buckets not supported for pav client"},
      {[&] { return done(run(uni().list_versions(bucket, "", 10, "", "", ""))); },
       "list_versions not supported for pav client"},
      {[&] { return done(run(uni().list_multipart_uploads(bucket, "", "", "", 10))); },
       "list_multipart_uploads not supported for pav client"},
      {[&] { return done(run(uni().put_object_tags(bucket, "k", {}))); },
       "put_object_tags not supported for pav client"},
      {[&] { return done(run(uni().get_object_tags(bucket, "k"))); },
       "get_object_tags not supported for pav client"},
      {[&] { return done(run(uni().delete_object_tags(bucket, "k"))); },
       "delete_object_tags not supported for pav client"},
      {[&] {
         return done(
             run(uni().pre_signed_url("GET", bucket, "k", 60, {}, {}, "", std::nullopt, false)));
       },
       "pre_signed_url not supported for pav client"},
      // appends split the namespace first
      {[&] {
         return done(run(uni().append_object_from_buffer("inst", "k", chunks(), 1, 0, std::nullopt,
                                                         {}, NoRateLimiter{})));
       },
       "invalid namespace"},
      {[&] {
         return done(run(uni().append_object_from_buffer(bucket, "k", chunks(), 1, 0, std::nullopt,
                                                         {}, NoRateLimiter{})));
       },
       "append_object_from_buffer not supported for pav client"},
      {[&] {
         return done(run(uni().append_object_from_file("", "k", file, 1, 0, std::nullopt, {},
                                                       NoRateLimiter{})));
       },
       "empty namespace"},
      {[&] {
         return done(run(uni().append_object_from_file(bucket, "k", file, 1, 0, std::nullopt, {},
                                                       NoRateLimiter{})));
       },
       "append_object_from_file not supported for pav client"},
      // reads: the refusal comes before the namespace
      {[&] {
         return done(run(uni().get_object("bad", "k", std::string(), std::nullopt, std::nullopt,
                                          NoRateLimiter{}, std::nullopt)));
       },
       "get_object::version_id|sse" + pav},
      {[&] {
         return done(run(uni().get_object(bucket, "k", std::nullopt, std::nullopt, std::nullopt,
                                          NoRateLimiter{}, SseServiceManaged{})));
       },
       "get_object::version_id|sse" + pav},
      {[&] {
         return done(run(uni().get_object("bad", "k", std::nullopt, std::nullopt, std::nullopt,
                                          NoRateLimiter{}, std::nullopt)));
       },
       "invalid namespace"},
      {[&] {
         return done(run(uni().get_uploaded_part("bad", "k", "u", 1, std::nullopt, NoRateLimiter{},
                                                 SseServiceManaged{})));
       },
       "get_uploaded_part::sse" + pav},
      {[&] {
         return done(run(uni().get_uploaded_part(bucket, "k", "u", 4294967297LL, std::nullopt,
                                                 NoRateLimiter{}, std::nullopt)));
       },
       "get_uploaded_part::part_number is out of range for pav client"},
      {[&] { return done(run(uni().head_object("", "k", std::string("v"), std::nullopt))); },
       "head_object::version_id|sse" + pav},
      {[&] { return done(run(uni().get_file_status("", "k"))); }, "empty namespace"},
      // puts: storage class, write options, then the namespace, then metadata
      {[&] {
         return done(run(uni().put_object_from_buffer("bad", "k", chunks(), 1, lower_class,
                                                      std::nullopt, NoRateLimiter{})));
       },
       "put_object_from_buffer::storage_class" + pav},
      {[&] {
         return done(run(uni().put_object_from_file(bucket, "k", file, 1, std::nullopt, empty_class,
                                                    std::nullopt, NoRateLimiter{})));
       },
       "put_object_from_file::storage_class" + pav},
      {[&] {
         return done(run(uni().put_object_from_stream(bucket, "k", nullptr, 0, empty_if_match,
                                                      std::nullopt, NoRateLimiter{})));
       },
       "put_object_from_stream::forbid_overwrite|if_match|sse" + pav},
      {[&] {
         return done(run(uni().put_object_from_buffer(bucket, "k", chunks(), 1, forbid,
                                                      std::nullopt, NoRateLimiter{})));
       },
       "put_object_from_buffer::forbid_overwrite|if_match|sse" + pav},
      {[&] {
         return done(run(uni().put_object_from_buffer("bad", "k", chunks(), 1, standard, cache,
                                                      NoRateLimiter{})));
       },
       "invalid namespace"},
      {[&] {
         return done(run(
             uni().put_object_from_buffer(bucket, "k", chunks(), 1, {}, cache, NoRateLimiter{})));
       },
       "put_object_from_buffer" + put_meta},
      {[&] {
         return done(run(uni().put_object_from_file(bucket, "k", file, 1, std::nullopt, {},
                                                    expiring, NoRateLimiter{})));
       },
       "put_object_from_file" + put_meta},
      // deletes
      {[&] {
         return done(run(uni().delete_object("bad", "k", std::string(), std::nullopt, false)));
       },
       "delete_object::version_id" + pav},
      {[&] { return done(run(uni().delete_multi_objects("bad", {"k"}))); }, "invalid namespace"},
      {[&] { return done(run(uni().list_objects("bad", "", 10, "", "", "s"))); },
       "list_objects::start_after" + pav},
      {[&] { return done(run(uni().list_objects("bad", "", 10, "", "", ""))); },
       "invalid namespace"},
      {[&] { return done(run(uni().get_bucket_quota("bad"))); }, "invalid namespace"},
      // renames and metadata
      {[&] { return done(run(uni().rename_object("", "a", "b", true, false))); },
       "rename_object::recursive_mkdir" + pav},
      {[&] { return done(run(uni().rename_folder("", "a/", "b/", true, false))); },
       "rename_folder::recursive_mkdir" + pav},
      {[&] { return done(run(uni().rename_folder("", "a/", "b/", false, false))); },
       "empty namespace"},
      {[&] { return done(run(uni().set_object_meta("bad", "k", std::string(), cache))); },
       "set_object_meta::version_id" + pav},
      {[&] { return done(run(uni().set_object_meta("bad", "k", std::nullopt, expiring))); },
       "set_object_meta::cache_control|content_disposition|content_encoding|content_language|"
       "expires|metadata_directive" +
           pav},
      {[&] { return done(run(uni().set_object_meta(bucket, "k", std::nullopt, directive))); },
       "set_object_meta::cache_control|content_disposition|content_encoding|content_language|"
       "expires|metadata_directive" +
           pav},
      // copies
      {[&] {
         return done(run(uni().copy_object("", "k", "", "s", std::nullopt, std::string("copy"),
                                           empty_class, std::nullopt, std::nullopt)));
       },
       "copy_object::storage_class" + pav},
      {[&] {
         return done(run(uni().copy_object("", "k", "", "s", std::nullopt, std::string("REPLACE"),
                                           standard, std::nullopt, SseServiceManaged{})));
       },
       "copy_object::meta_directive" + pav},
      {[&] {
         return done(run(uni().copy_object(bucket, "k", bucket, "s", std::nullopt, std::nullopt,
                                           typed, std::nullopt, std::nullopt)));
       },
       "copy_object::content_type|forbid_overwrite|if_match|sse|src_sse" + pav},
      {[&] {
         return done(run(uni().copy_object("", "k", "", "s", std::nullopt, std::nullopt, forbid,
                                           MetaParameters{}, std::nullopt)));
       },
       "copy_object::content_type|forbid_overwrite|if_match|sse|src_sse" + pav},
      {[&] {
         return done(run(uni().copy_object("", "k", "i1", "s", std::nullopt, std::nullopt, {},
                                           MetaParameters{}, std::nullopt)));
       },
       "copy_object::meta_parameters" + pav},
      {[&] {
         return done(run(uni().copy_object("", "k", "i1", "s", std::nullopt, std::nullopt, {},
                                           std::nullopt, std::nullopt)));
       },
       "empty namespace"},
      {[&] {
         return done(run(uni().copy_object(bucket, "k", "i1", "s", std::nullopt, std::nullopt, {},
                                           std::nullopt, std::nullopt)));
       },
       "invalid namespace"},
      {[&] {
         return done(run(uni().copy_object("i1#s1", "k", "i2#s1", "s", std::nullopt, std::nullopt,
                                           {}, std::nullopt, std::nullopt)));
       },
       "copy_object::src_instance_id must be same as instance_id"},
      {[&] {
         return done(run(uni().copy_object("I1#s", "k", "i1#s", "s", std::nullopt, std::nullopt, {},
                                           std::nullopt, std::nullopt)));
       },
       "copy_object::src_instance_id must be same as instance_id"},
      {[&] {
         return done(
             run(uni().upload_part_copy(bucket, "k", bucket + " ", "s", "u", 1, std::nullopt,
                                        std::nullopt, std::nullopt, std::nullopt)));
       },
       "upload_part_copy::src_bucket must be same as bucket for pav client"},
      {[&] {
         return done(run(uni().upload_part_copy("", "k", "", "s", "u", 1, std::nullopt,
                                                std::nullopt, SseServiceManaged{}, std::nullopt)));
       },
       "upload_part_copy::sse|src_sse" + pav},
      {[&] {
         return done(run(uni().upload_part_copy("", "k", "", "s", "u", 1, std::nullopt,
                                                std::nullopt, std::nullopt, std::nullopt)));
       },
       "empty namespace"},
      {[&] {
         return done(
             run(uni().upload_part_copy(bucket, "k", bucket, "s", "u", -2147483649LL, std::nullopt,
                                        std::nullopt, std::nullopt, std::nullopt)));
       },
       "upload_part_copy::part_number is out of range for pav client"},
      // multipart
      {[&] {
         return done(run(uni().create_multipart_upload("bad", "k", lower_class, std::nullopt)));
       },
       "create_multipart_upload::storage_class" + pav},
      {[&] { return done(run(uni().create_multipart_upload("bad", "k", with_sse, std::nullopt))); },
       "create_multipart_upload::forbid_overwrite|if_match|sse" + pav},
      {[&] { return done(run(uni().create_multipart_upload("bad", "k", {}, cache))); },
       "invalid namespace"},
      {[&] { return done(run(uni().create_multipart_upload(bucket, "k", {}, cache))); },
       "create_multipart_upload" + put_meta},
      {[&] {
         return done(run(uni().upload_part_from_buffer("bad", "k", "u", 1, chunks(), 1,
                                                       NoRateLimiter{}, SseServiceManaged{})));
       },
       "upload_part_from_buffer::sse" + pav},
      {[&] {
         return done(run(uni().upload_part_from_stream("bad", "k", "u", 1, nullptr, 0,
                                                       NoRateLimiter{}, SseServiceManaged{})));
       },
       "upload_part_from_stream::sse" + pav},
      {[&] {
         return done(
             run(uni().upload_part_from_file("bad", "k", "u", 1, file, 1, std::string("md5"),
                                             NoRateLimiter{}, SseServiceManaged{})));
       },
       "upload_part_from_file::sse" + pav},
      {[&] {
         return done(run(uni().upload_part_from_buffer(bucket, "k", "u", 4294967297LL, chunks(), 1,
                                                       NoRateLimiter{}, std::nullopt)));
       },
       "upload_part_from_buffer::part_number is out of range for pav client"},
      {[&] {
         return done(run(uni().upload_part_from_file("bad", "k", "u", 1, file, 1, std::nullopt,
                                                     NoRateLimiter{}, std::nullopt)));
       },
       "invalid namespace"},
      {[&] {
         return done(
             run(uni().complete_multipart_upload("", "k", "u", {{1, "e"}}, true, std::nullopt)));
       },
       "complete_multipart_upload::forbid_overwrite|if_match" + pav},
      {[&] {
         return done(
             run(uni().complete_multipart_upload("", "k", "u", {{1, "e"}}, false, std::string())));
       },
       "complete_multipart_upload::forbid_overwrite|if_match" + pav},
      {[&] {
         return done(run(uni().complete_multipart_upload(
             bucket, "k", "u", {{1, "e"}, {1LL << 32, "f"}}, false, std::nullopt)));
       },
       "complete_multipart_upload::part_number is out of range for pav client"},
      {[&] { return done(run(uni().abort_multipart_upload("x", "k", "u"))); }, "invalid namespace"},
  };
  for (const auto& [call, message] : cases) {
    auto r = call();
    ASSERT_FALSE(r) << message;
    EXPECT_TRUE(r.error().is_client_error()) << message;
    EXPECT_EQ(r.error().message(), message);
  }
  EXPECT_TRUE(take_journal().empty()) << "a refused call sends nothing";
  // an empty key list sends nothing and answers an empty response, whatever the namespace
  auto none = run(uni().delete_multi_objects("bad", {}));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(*none, ResponseInfo{});
  EXPECT_TRUE(take_journal().empty());
}

}  // namespace
}  // namespace qelnativeclient_core::testing

namespace qelnativeclient_core::testing {
namespace {

// ---------------------------------------------------------------- requests on the wire

TEST_F(PavWire, ReadsAndStatusLookups) {
  const std::string data = "0123456789abcdefghij";
  auto written = put("dir/r.bin", data);
  emu().reset_journal();

  auto whole = run(client->async_get_object_directly(bucket, "dir/r.bin", std::nullopt,
                                                     std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(whole->result.content_range, "");
  EXPECT_EQ(whole->result.etag, written.etag);
  EXPECT_EQ(whole->result.crc64, crc(data));
  EXPECT_EQ(whole->result.size, 20);
  EXPECT_EQ(whole->info.status_code, 200);
  EXPECT_FALSE(whole->info.request_id.empty());
  EXPECT_EQ(read_all(whole->body), data);
  auto get = only_request();
  EXPECT_EQ(get.method, "GET");
  // The read always hands its (here empty) query list over, so the target ends in "?".
  EXPECT_EQ(get.target, "/v1/instances/cinst/spaces/csp/files/dir/r.bin?");
  EXPECT_FALSE(get.header("Range"));
  EXPECT_FALSE(get.header("If-Match"));

  auto ranged = run(client->async_get_object_directly(
      bucket, "dir/r.bin", std::nullopt, written.etag, std::string("bytes=2-5"), std::nullopt));
  ASSERT_TRUE(ranged) << ranged.error().to_string();
  EXPECT_EQ(ranged->result.content_range, "bytes 2-5/20");
  EXPECT_EQ(read_all(ranged->body), "2345");
  get = only_request();
  EXPECT_EQ(get.header("Range"), "bytes=2-5");
  EXPECT_EQ(get.header("If-Match"), written.etag);

  auto head = run(client->async_head_object(bucket, "dir/r.bin", std::nullopt, std::nullopt));
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(head->first.bucket, "cinst#csp");
  EXPECT_EQ(head->first.key, "dir/r.bin");
  EXPECT_EQ(head->first.size, 20);
  EXPECT_EQ(head->first.crc64, crc(data));
  EXPECT_EQ(head->first.etag, written.etag);
  EXPECT_EQ(head->first.object_type, "File");
  EXPECT_EQ(head->first.storage_class, kStorageClassStandard);
  EXPECT_TRUE(head->first.last_modified.has_value());
  EXPECT_FALSE(head->first.meta.expires.has_value());
  EXPECT_EQ(only_request().method, "HEAD");

  auto status = run(client->async_get_file_status(bucket, "dir/r.bin"));
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(status->first.key, "dir/r.bin");
  EXPECT_EQ(status->first.crc64, std::to_string(crc(data)));
  EXPECT_EQ(status->first.crc32, "");
  EXPECT_EQ(status->first.file_type, "File");
  EXPECT_EQ(status->first.size, 20);
  take_journal();

  // a folder answers with the folder header the core looks up by folder_key
  auto folder = run(client->async_head_object(bucket, "dir", std::nullopt, std::nullopt));
  ASSERT_TRUE(folder) << folder.error().to_string();
  EXPECT_EQ(get_header_value_string(folder->second.header, std::string(uni().folder_key())),
            "true");
}

TEST_F(PavWire, HeadAnswerWithoutTimesAndWithExpiry) {
  put("h.bin", "x");
  // no update time: the epoch; an RFC 2822 expiry is read, a malformed one fails the call
  emu().add_fault(
      R"({"op":"HeadFile","action":"delay","delay":0,"headers":{"x-pav-file-updated-at":null,)"
      R"("x-pav-file-hash-crc64-ecma":null,"Expires":"Tue, 02 Jan 2024 03:04:05 GMT"}})");
  auto head = run(client->async_head_object(bucket, "h.bin", std::nullopt, std::nullopt));
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(text_of(head->first.last_modified), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(text_of(head->first.meta.expires), "2024-01-02T03:04:05.000Z");
  EXPECT_EQ(head->first.crc64, 0u);
  emu().add_fault(
      R"({"op":"HeadFile","action":"delay","delay":0,"headers":{"x-pav-file-hash-crc64-ecma":null}})");
  auto status = run(client->async_get_file_status(bucket, "h.bin"));
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(status->first.crc64, "0");
  emu().add_fault(
      R"({"op":"HeadFile","action":"delay","delay":0,"headers":{"Expires":"yesterday"}})");
  auto bad = run(client->async_head_object(bucket, "h.bin", std::nullopt, std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse date time error with input yesterday");
}

TEST_F(PavWire, WholeFileWritesCarryContentTypeMetadataAndNoMd5) {
  MetaParameters meta;
  meta.content_type = "text/x-meta";
  meta.user_meta = {{"owner", "team"}};
  WriteParameters standard;
  standard.storage_class = "STANDARD";
  auto r =
      run(uni().put_object_from_buffer(bucket, "w/a.txt",
                                       make_chunk_source(std::vector<ByteChunk>{
                                           ByteChunk::copy_from("ab"), ByteChunk::copy_from("cd")}),
                                       4, standard, meta, NoRateLimiter{}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->first.crc64, crc("abcd"));
  EXPECT_FALSE(r->first.etag.empty());
  auto put = only_request();
  EXPECT_EQ(put.method, "POST");
  EXPECT_EQ(put.target, "/v1/instances/cinst/spaces/csp/files/w/a.txt");
  EXPECT_EQ(put.header("Content-Type"), "text/x-meta");
  EXPECT_EQ(put.header("x-pav-meta-owner"), "team");
  EXPECT_EQ(put.header("Content-Length"), "4");
  EXPECT_FALSE(put.header("x-pav-storage-class"));
  EXPECT_EQ(emu().stored_object(bucket, "w/a.txt"), "abcd");

  // no content type anywhere: guessed from the key's extension
  run(uni().put_object_from_stream(bucket, "w/b.json", nullptr, -1, {}, std::nullopt,
                                   NoRateLimiter{}));
  put = only_request();
  EXPECT_EQ(put.header("Content-Type"), "application/json");
  EXPECT_EQ(emu().stored_object(bucket, "w/b.json"), "");

  // the file form: an MD5 is not sent, the content length is the file's when none is given
  auto file = temp_file("file-bytes");
  auto f = run(uni().put_object_from_file(bucket, "w/c.bin", file, -1, std::string("bWQ1"), {},
                                          std::nullopt, NoRateLimiter{}));
  ASSERT_TRUE(f) << f.error().to_string();
  put = only_request();
  EXPECT_FALSE(put.header("Content-MD5"));
  EXPECT_EQ(put.header("Content-Length"), "10");
  EXPECT_EQ(emu().stored_object(bucket, "w/c.bin"), "file-bytes");
}

TEST_F(PavWire, DeletesOneAtATime) {
  put("d/a", "1");
  put("d/c", "3");
  put("d/sub/x", "x");
  emu().reset_journal();
  // b is missing: a is deleted, b's error returned, c never requested
  auto multi = run(uni().delete_multi_objects(bucket, {"d/a", "d/b", "d/c"}));
  ASSERT_FALSE(multi);
  ASSERT_TRUE(multi.error().is_server_error());
  EXPECT_EQ(multi.error().as_server_error()->status_code, 404);
  auto journal = take_journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].op, "DeleteFile");
  EXPECT_EQ(journal[1].target, "/v1/instances/cinst/spaces/csp/files/d/b");
  EXPECT_FALSE(emu().stored_object(bucket, "d/a"));
  EXPECT_TRUE(emu().stored_object(bucket, "d/c"));

  put("d/a", "1");
  emu().reset_journal();
  auto both = run(uni().delete_multi_objects(bucket, {"d/a", "d/c"}));
  ASSERT_TRUE(both) << both.error().to_string();
  journal = take_journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(both->status_code, 204);
  EXPECT_FALSE(both->request_id.empty());
  EXPECT_EQ(get_header_value_string(both->header, "x-pav-delete-marker"), "false");

  // a recursive delete is a folder delete and sends no condition
  auto folder = run(uni().delete_object(bucket, "d/sub/", std::nullopt, std::string("e"), true));
  ASSERT_TRUE(folder) << folder.error().to_string();
  auto del = only_request();
  EXPECT_EQ(del.op, "DeleteFolder");
  EXPECT_EQ(del.target, "/v1/instances/cinst/spaces/csp/folders/d/sub/");
  EXPECT_FALSE(del.header("If-Match"));
  EXPECT_FALSE(emu().stored_object(bucket, "d/sub/x"));

  // a file delete sends its condition; a condition that is no header value sends nothing
  put("d/e", "e");
  emu().reset_journal();
  auto cond = run(uni().delete_object(bucket, "d/e", std::nullopt, std::string("\"nope\""), false));
  ASSERT_FALSE(cond);
  EXPECT_EQ(cond.error().as_server_error()->status_code, 412);
  EXPECT_EQ(only_request().header("If-Match"), "\"nope\"");
  auto bad = run(uni().delete_object(bucket, "d/e", std::nullopt, std::string("a\nb"), false));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "client error: invalid if-match header: failed to parse header value");
  EXPECT_TRUE(take_journal().empty());

  // a folder delete answered without a body fails
  answer_next("DeleteFolder", "");
  auto empty = run(uni().delete_object(bucket, "d/", std::nullopt, std::nullopt, true));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid response: empty response body");
}

TEST_F(PavWire, FileListingRequestAndMapping) {
  for (const char* k : {"l/a.txt", "l/b.txt", "l/sub/c.txt"}) put(k, k);
  emu().reset_journal();
  auto page = run(uni().list_objects(bucket, "l/", 1000, "/", "", ""));
  ASSERT_TRUE(page) << page.error().to_string();
  auto r = only_request();
  EXPECT_EQ(r.target,
            "/v1/instances/cinst/spaces/csp/files?prefix=l%2F&delimiter=%2F&limit=1000&marker=");
  ASSERT_EQ(page->first.objects.size(), 2u);
  EXPECT_EQ(page->first.objects[0].key, "l/a.txt");
  EXPECT_EQ(page->first.objects[0].bucket, bucket);
  EXPECT_EQ(page->first.objects[0].crc64, crc("l/a.txt"));
  EXPECT_EQ(page->first.objects[0].storage_class, kStorageClassStandard);
  ASSERT_EQ(page->first.common_prefixes.size(), 1u);
  EXPECT_EQ(page->first.common_prefixes[0].prefix, "l/sub/");
  EXPECT_EQ(page->second.status_code, 200);

  // the page size goes out as its low 32 bits
  const std::pair<std::int64_t, const char*> limits[] = {
      {0, "0"}, {-1, "-1"}, {4294967297LL, "1"}, {2147483648LL, "-2147483648"}};
  for (const auto& [given, sent] : limits) {
    answer_next("ListFiles", "{}");
    auto p = run(uni().list_objects(bucket, "", given, "", "tok", ""));
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(only_request().target,
              std::string("/v1/instances/cinst/spaces/csp/files?prefix=&delimiter=&limit=") + sent +
                  "&marker=tok");
    EXPECT_TRUE(p->first.objects.empty());
    EXPECT_EQ(p->first.next_continuation_token, "");
    EXPECT_FALSE(p->first.is_truncated);
  }

  // entries as the service gives them, in answer order
  answer_next("ListFiles",
              R"({"Files":[{"FilePath":"z"},{"FilePath":"y","FileType":"Folder","Size":5,)"
              R"("Etag":"e","HashCrc64Ecma":18446744073709551615,"StorageClass":"IA",)"
              R"("Meta":{"a":"b"},"UpdatedAt":-1,"CreatedAt":7}],)"
              R"("Folders":[{"Folder":"f/","UpdatedAt":86400123},{"Folder":"g"}],)"
              R"("NextMarker":"next","IsTruncated":false})");
  auto mapped = run(uni().list_objects(bucket, "", 10, "", "", ""));
  ASSERT_TRUE(mapped) << mapped.error().to_string();
  const auto& objs = mapped->first.objects;
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(objs[0].key, "z");
  EXPECT_EQ(objs[0].storage_class, kStorageClassNone);
  EXPECT_EQ(text_of(objs[0].last_modified), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(objs[1].object_type, "Folder");
  EXPECT_EQ(objs[1].size, 5);
  EXPECT_EQ(objs[1].etag, "e");
  EXPECT_EQ(objs[1].crc64, 18446744073709551615ULL);
  EXPECT_EQ(objs[1].storage_class, kStorageClassIa);
  EXPECT_EQ(objs[1].meta.user_meta, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_EQ(text_of(objs[1].last_modified), "1969-12-31T23:59:59.999Z");
  ASSERT_EQ(mapped->first.common_prefixes.size(), 2u);
  EXPECT_EQ(mapped->first.common_prefixes[0].prefix, "f/");
  EXPECT_EQ(text_of(mapped->first.common_prefixes[0].last_modified), "1970-01-02T00:00:00.123Z");
  EXPECT_EQ(mapped->first.common_prefixes[1].prefix, "g");
  EXPECT_EQ(mapped->first.next_continuation_token, "next");
  EXPECT_FALSE(mapped->first.is_truncated);

  // one entry without its path fails the whole page
  answer_next("ListFiles", R"({"Files":[{"FilePath":"ok"},{"Size":1}]})");
  auto broken = run(uni().list_objects(bucket, "", 10, "", "", ""));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is_client_error());
  EXPECT_TRUE(broken.error().message().starts_with("json error: ")) << broken.error().message();
  EXPECT_NE(broken.error().message().find("FilePath"), std::string::npos);
}

TEST_F(PavWire, SpacesAndQuota) {
  auto all = run(uni().list_namespaces("cinst", 0, "", "", ""));
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ(only_request().target, "/v1/instances/cinst/spaces");
  ASSERT_GE(all->namespaces.size(), 2u);
  EXPECT_EQ(all->namespaces[0].instance_id, "cinst");
  EXPECT_EQ(all->namespaces[0].namespace_id, "csp");
  EXPECT_EQ(all->info.status_code, 200);

  answer_next(
      "ListSpaces",
      R"({"Spaces":[{"InstanceID":"i","SpaceID":"s","Name":"n","OwnerType":"user",)"
      R"("OwnerId":"u1","Meta":{"k":"v"},"DisplayName":"d","Index":{"IndexEnabled":true}}],)"
      R"("NextMarker":"s","IsTruncated":true})");
  auto page = run(uni().list_namespaces("cinst", 5, "", "", "u1"));
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(only_request().target, "/v1/instances/cinst/spaces?limit=5&ownerId=u1");
  ASSERT_EQ(page->namespaces.size(), 1u);
  const auto& ns = page->namespaces[0];
  EXPECT_EQ(ns.instance_id, "i");
  EXPECT_EQ(ns.namespace_id, "s");
  EXPECT_EQ(ns.name, "n");
  EXPECT_EQ(ns.owner_type, "user");
  EXPECT_EQ(ns.owner_id, "u1");
  EXPECT_EQ(ns.meta, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(page->next_marker, "s");
  EXPECT_TRUE(page->is_truncated);
  answer_next("ListSpaces", "{}");
  run(uni().list_namespaces("cinst", -3, "m", "team", ""));
  EXPECT_EQ(only_request().target, "/v1/instances/cinst/spaces?marker=m&ownerType=team");

  // quota: absent objects give absent values; an empty quota object two empty texts
  auto none = run(uni().get_bucket_quota(bucket));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(only_request().target, "/v1/instances/cinst/spaces/csp");
  EXPECT_FALSE(none->quota);
  EXPECT_FALSE(none->storage_size_used);
  EXPECT_EQ(none->info.status_code, 200);
  answer_next("GetSpace", R"({"Space":{"Quota":{},"Usage":{"StorageSizeUsed":"12"}}})");
  auto empty = run(uni().get_bucket_quota(bucket));
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(empty->quota, (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(empty->storage_size_used, "12");
  answer_next("GetSpace",
              R"({"Space":{"Quota":{"Quota":"100","StorageSizeQuota":"1TB","QuotaBypass":true}}})");
  auto full = run(uni().get_bucket_quota(bucket));
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->quota, (std::pair<std::string, std::string>{"100", "1TB"}));
  answer_next("GetSpace", R"({"Spaces":[]})");
  auto broken = run(uni().get_bucket_quota(bucket));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("json error: ")) << broken.error().message();
}

TEST_F(PavWire, RenamesAndMetadataBodies) {
  put("m/a.bin", "a");
  emu().reset_journal();
  auto renamed = run(uni().rename_object(bucket, "m/a.bin", "m/\"q\\.bin", false, true));
  ASSERT_TRUE(renamed) << renamed.error().to_string();
  auto r = only_request();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/instances/cinst/spaces/csp/files/m/a.bin:rename");
  EXPECT_EQ(r.body, R"({"NewFilePath":"m/\"q\\.bin","ForbidOverwrite":true})");
  EXPECT_EQ(renamed->status_code, 200);

  auto folder = run(uni().rename_folder(bucket, "m/", "n/", false, false));
  ASSERT_TRUE(folder) << folder.error().to_string();
  r = only_request();
  EXPECT_EQ(r.target, "/v1/instances/cinst/spaces/csp/folders/m/");
  EXPECT_EQ(r.body, R"({"NewFolderPath":"n/","ForbidOverwrite":false})");
  EXPECT_EQ(emu().stored_object(bucket, "n/\"q\\.bin"), "a");

  auto meta = run(uni().set_object_meta(bucket, "n/\"q\\.bin", std::nullopt, MetaParameters{}));
  ASSERT_TRUE(meta) << meta.error().to_string();
  r = only_request();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.body, R"({"ContentType":"","Meta":{}})");
  MetaParameters typed;
  typed.content_type = "text/plain";
  typed.user_meta = {{"k", "v"}};
  ASSERT_TRUE(run(uni().set_object_meta(bucket, "n/\"q\\.bin", std::nullopt, typed)));
  EXPECT_EQ(only_request().body, R"({"ContentType":"text/plain","Meta":{"k":"v"}})");

  // replies: an empty object completes a rename but not a metadata change
  answer_next("RenameFile", "{}");
  EXPECT_TRUE(run(uni().rename_object(bucket, "x", "y", false, false)));
  answer_next("SetMeta", "{}");
  auto no_path = run(uni().set_object_meta(bucket, "x", std::nullopt, MetaParameters{}));
  ASSERT_FALSE(no_path);
  EXPECT_TRUE(no_path.error().message().starts_with("json error: "));
  answer_next("RenameFolder", "");
  auto empty = run(uni().rename_folder(bucket, "x/", "y/", false, false));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid response: empty response body");
}

// The file-system view renames a folder in one request, also when asked (as the Python module
// asks) to make missing parents of the destination, which the file service cannot be asked for.
TEST_F(PavWire, FolderRenameThroughTheFileSystemView) {
  put("fr/a.bin", "a");
  put("fr/s/b.bin", "b");
  emu().reset_journal();
  auto moved = client->rename(bucket, "fr2", "fr", true, false, std::nullopt, true, false,
                              std::nullopt, std::nullopt);
  ASSERT_TRUE(moved) << moved.error().to_string();
  std::vector<PavJournalEntry> renames;
  for (auto& e : take_journal())
    if (e.op == "RenameFolder") renames.push_back(e);
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(renames[0].target, "/v1/instances/cinst/spaces/csp/folders/fr/");
  EXPECT_EQ(renames[0].body, R"({"NewFolderPath":"fr2/","ForbidOverwrite":false})");
  EXPECT_EQ(emu().stored_object(bucket, "fr2/a.bin"), "a");
  EXPECT_EQ(emu().stored_object(bucket, "fr2/s/b.bin"), "b");
  EXPECT_FALSE(emu().stored_object(bucket, "fr/a.bin"));
  // The back end's own slot still refuses the option.
  auto direct = run(uni().rename_folder(bucket, "fr2/", "fr3/", true, false));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(),
            "rename_folder::recursive_mkdir is not supported for pav client");
}

TEST_F(PavWire, CopiesAndTheirAnswerChecks) {
  auto src = put("dir/a.bin", "copy-me", "cinst#other");
  emu().reset_journal();
  auto copied = run(uni().copy_object(bucket, "out/a.bin", "cinst#other", "dir/a.bin", src.etag,
                                      std::string("COPY"), {}, std::nullopt, std::nullopt));
  ASSERT_TRUE(copied) << copied.error().to_string();
  EXPECT_EQ(copied->first.etag, "");
  auto r = only_request();
  EXPECT_EQ(r.target, "/v1/instances/cinst/spaces/other/files/dir/a.bin:copy");
  EXPECT_EQ(r.body, R"({"CopyToSpaceId":"csp","CopyToPath":"out/a.bin","AutoRename":false})");
  EXPECT_EQ(r.header("x-pav-copy-source-if-match"), src.etag);
  EXPECT_EQ(emu().stored_object(bucket, "out/a.bin"), "copy-me");

  auto bad_header = run(uni().copy_object(bucket, "o2", bucket, "out/a.bin", std::string("a\nb"),
                                          std::nullopt, {}, std::nullopt, std::nullopt));
  ASSERT_FALSE(bad_header);
  EXPECT_EQ(bad_header.error().message(),
            "client error: invalid copy-source-if-match header: failed to parse header value");
  EXPECT_TRUE(take_journal().empty());

  answer_next("CopyFile", R"({"Status":" SUCCESS "})");
  EXPECT_TRUE(run(uni().copy_object(bucket, "o3", bucket, "out/a.bin", std::nullopt, std::nullopt,
                                    {}, std::nullopt, std::nullopt)));
  answer_next("CopyFile", R"({"Status":"succeeded"})");
  auto status = run(uni().copy_object(bucket, "o3", bucket, "out/a.bin", std::nullopt, std::nullopt,
                                      {}, std::nullopt, std::nullopt));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "invalid response: copy_file response status is not Success: succeeded");

  // part copies: query order, body, the answer's part number and etag as given
  auto created = run(uni().create_multipart_upload(bucket, "pc.bin", {}, std::nullopt));
  ASSERT_TRUE(created) << created.error().to_string();
  emu().reset_journal();
  auto part = run(uni().upload_part_copy(bucket, "pc.bin", bucket, "out/a.bin", created->first, 3,
                                         std::string("bytes=0-3"), std::nullopt, std::nullopt,
                                         std::nullopt));
  ASSERT_TRUE(part) << part.error().to_string();
  EXPECT_EQ(part->first.part_number, 3);
  r = only_request();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/v1/instances/cinst/spaces/csp/files/pc.bin:uploadPartCopy?uploadId=" +
                          created->first + "&partNumber=3");
  EXPECT_EQ(r.body, R"({"FromPath":"out/a.bin","Range":"bytes=0-3"})");
  auto whole_source =
      run(uni().upload_part_copy(bucket, "pc.bin", bucket, "out/a.bin", created->first, 4,
                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(whole_source) << whole_source.error().to_string();
  EXPECT_EQ(only_request().body, R"({"FromPath":"out/a.bin"})");
  answer_next("UploadPartCopy", R"({"FilePath":"pc.bin","PartNumber":7,"ETag":" e1 "})");
  auto odd = run(uni().upload_part_copy(bucket, "pc.bin", bucket, "out/a.bin", created->first, 3,
                                        std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(odd) << odd.error().to_string();
  EXPECT_EQ(odd->first.part_number, 7);
  EXPECT_EQ(odd->first.etag, " e1 ");
  answer_next("UploadPartCopy", R"({"FilePath":"pc.bin","PartNumber":1,"ETag":"  "})");
  auto no_etag =
      run(uni().upload_part_copy(bucket, "pc.bin", bucket, "out/a.bin", created->first, 1,
                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(no_etag);
  EXPECT_EQ(no_etag.error().message(), "invalid response: upload_part_copy response missing ETag");
}

TEST_F(PavWire, MultipartRequestsAndResults) {
  WriteParameters wp;
  wp.content_type = "";
  MetaParameters meta;
  meta.content_type = "text/m";
  meta.user_meta = {{"k", "v"}};
  auto created = run(uni().create_multipart_upload(bucket, "mp/a.json", wp, meta));
  ASSERT_TRUE(created) << created.error().to_string();
  auto r = only_request();
  EXPECT_EQ(r.target, "/v1/instances/cinst/spaces/csp/files/mp/a.json:initiateMultipart");
  EXPECT_EQ(r.body, R"({"ContentType":"text/m","Meta":{"k":"v"}})");
  auto guessed = run(uni().create_multipart_upload(bucket, "mp/b.json", {}, std::nullopt));
  ASSERT_TRUE(guessed);
  EXPECT_EQ(only_request().body, R"({"ContentType":"application/json"})");
  auto plain = run(uni().create_multipart_upload(bucket, "mp/noext", {}, std::nullopt));
  ASSERT_TRUE(plain);
  EXPECT_EQ(only_request().body, "{}");
  ASSERT_TRUE(run(uni().create_multipart_upload(bucket, "mp/c.json", {}, MetaParameters{})));
  EXPECT_EQ(only_request().body, R"({"ContentType":""})");

  const std::string id = created->first;
  auto p1 = run(
      uni().upload_part_from_buffer(bucket, "mp/a.json", id, 1,
                                    make_chunk_source(std::vector<ByteChunk>{
                                        ByteChunk::copy_from("aa"), ByteChunk::copy_from("bb")}),
                                    4, NoRateLimiter{}, std::nullopt));
  ASSERT_TRUE(p1) << p1.error().to_string();
  EXPECT_EQ(p1->first.part_number, 1);
  EXPECT_EQ(p1->first.crc64, crc("aabb"));
  r = only_request();
  EXPECT_EQ(r.target, "/v1/instances/cinst/spaces/csp/files/mp/a.json:uploadPart?uploadId=" + id +
                          "&partNumber=1");
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  auto p2 = run(uni().upload_part_from_file(bucket, "mp/a.json", id, 2, temp_file("cc"), -1,
                                            std::string("md5"), NoRateLimiter{}, std::nullopt));
  ASSERT_TRUE(p2) << p2.error().to_string();
  EXPECT_FALSE(only_request().header("Content-MD5"));
  auto stream = std::make_unique<qel_platform::BufferBodySource>(
      std::vector<qel_platform::Bytes>{ByteChunk::copy_from("d"), ByteChunk::copy_from("d")});
  auto p3 = run(uni().upload_part_from_stream(bucket, "mp/a.json", id, 3, std::move(stream), 2,
                                              NoRateLimiter{}, std::nullopt));
  ASSERT_TRUE(p3) << p3.error().to_string();
  take_journal();

  // completion sends the parts as given (the service asks for ascending order)
  auto unsorted = run(uni().complete_multipart_upload(
      bucket, "mp/a.json", id, {{2, p2->first.etag}, {1, p1->first.etag}}, false, std::nullopt));
  ASSERT_FALSE(unsorted);
  EXPECT_EQ(unsorted.error().as_server_error()->status_code, 400);
  EXPECT_EQ(only_request().body, R"({"UploadId":")" + id +
                                     R"(","Parts":[{"PartNumber":2,"ETag":")" + p2->first.etag +
                                     R"("},{"PartNumber":1,"ETag":")" + p1->first.etag + R"("}]})");
  auto done = run(uni().complete_multipart_upload(
      bucket, "mp/a.json", id, {{1, p1->first.etag}, {2, p2->first.etag}, {3, p3->first.etag}},
      false, std::nullopt));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->first.crc64, crc("aabbccdd"));
  EXPECT_FALSE(done->first.etag.empty());
  EXPECT_EQ(emu().stored_object(bucket, "mp/a.json"), "aabbccdd");
  take_journal();

  auto aborted = run(uni().abort_multipart_upload(bucket, "mp/b.json", guessed->first));
  ASSERT_TRUE(aborted) << aborted.error().to_string();
  r = only_request();
  EXPECT_EQ(r.method, "DELETE");
  EXPECT_EQ(r.target, "/v1/instances/cinst/spaces/csp/files/mp/b.json:abortMultipart?uploadId=" +
                          guessed->first);
  answer_next("AbortMultipartUpload", "");
  auto empty = run(uni().abort_multipart_upload(bucket, "mp/noext", plain->first));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid response: empty response body");

  // an uploaded part reads back with its upload id and number and no condition
  auto up = run(uni().create_multipart_upload(bucket, "mp/d.bin", {}, std::nullopt));
  ASSERT_TRUE(up);
  ASSERT_TRUE(run(uni().upload_part_from_buffer(
      bucket, "mp/d.bin", up->first, 2,
      make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from("part-two")}), 8,
      NoRateLimiter{}, std::nullopt)));
  take_journal();
  auto back = run(uni().get_uploaded_part(bucket, "mp/d.bin", up->first, 2,
                                          std::string("bytes=5-7"), NoRateLimiter{}, std::nullopt));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(read_all(back->body), "two");
  r = only_request();
  EXPECT_EQ(r.target, "/v1/instances/cinst/spaces/csp/files/mp/d.bin?uploadId=" + up->first +
                          "&partNumber=2");
  EXPECT_FALSE(r.header("If-Match"));
}

// ---------------------------------------------------------------- errors

TEST_F(PavWire, ErrorsThroughTheConversion) {
  auto missing = run(uni().head_object(bucket, "nope", std::nullopt, std::nullopt));
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is_server_error());
  const auto* server = missing.error().as_server_error();
  EXPECT_EQ(server->status_code, 404);
  EXPECT_FALSE(server->request_id.empty());
  EXPECT_FALSE(server->header.empty());
  auto get = run(uni().get_object(bucket, "nope", std::nullopt, std::nullopt, std::nullopt,
                                  NoRateLimiter{}, std::nullopt));
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().as_server_error()->code, "FileNotFound");
  EXPECT_EQ(get.error().message(), "The specified file does not exist.");

  // CRC-64 mismatches of a put, a part and a whole read
  emu().add_fault(R"({"op":"PutFile","action":"wrong_crc"})");
  auto put = run(uni().put_object_from_buffer(
      bucket, "crc.bin", make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from("abc")}), 3,
      {}, std::nullopt, NoRateLimiter{}));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "client error: CRC64 checksum mismatch: expected " +
                                       std::to_string(crc("abc")) + ", got " +
                                       std::to_string(crc("abc") ^ 1));
  auto up = run(uni().create_multipart_upload(bucket, "crc2.bin", {}, std::nullopt));
  ASSERT_TRUE(up);
  emu().add_fault(R"({"op":"UploadPart","action":"wrong_crc"})");
  auto part = run(uni().upload_part_from_buffer(
      bucket, "crc2.bin", up->first, 1,
      make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from("abc")}), 3, NoRateLimiter{},
      std::nullopt));
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().message(), "client error: CRC64 checksum mismatch for part 1: expected " +
                                        std::to_string(crc("abc")) + ", got " +
                                        std::to_string(crc("abc") ^ 1));
  this->put("crc3.bin", "abcdef");
  emu().add_fault(R"({"op":"GetFile","action":"wrong_crc"})");
  auto read = run(uni().get_object(bucket, "crc3.bin", std::nullopt, std::nullopt, std::nullopt,
                                   NoRateLimiter{}, std::nullopt));
  ASSERT_TRUE(read) << read.error().to_string();
  std::string error;
  read_all(read->body, &error);
  EXPECT_EQ(error, "CRC64 checksum mismatch: expected " + std::to_string(crc("abcdef") ^ 1) +
                       ", got " + std::to_string(crc("abcdef")));
  // a ranged read is never checked
  emu().add_fault(R"({"op":"GetFile","action":"wrong_crc"})");
  auto ranged = run(uni().get_object(bucket, "crc3.bin", std::nullopt, std::nullopt,
                                     std::string("bytes=0-1"), NoRateLimiter{}, std::nullopt));
  ASSERT_TRUE(ranged);
  error.clear();
  EXPECT_EQ(read_all(ranged->body, &error), "ab");
  EXPECT_EQ(error, "");

  // an empty answer where JSON is expected
  answer_next("InitiateMultipartUpload", "");
  auto empty = run(uni().create_multipart_upload(bucket, "e.bin", {}, std::nullopt));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is_client_error());
  EXPECT_EQ(empty.error().message(), "invalid response: empty response body");
}

// ---------------------------------------------------------------- credentials

TEST(PavCredentials, RefreshSwitchesBothClientsToTheNewPair) {
  auto& emu = pav_fixture();
  ASSERT_TRUE(emu.start());
  emu.control(qel_platform::HttpMethod::Post, "/__emulator__/credentials",
              R"({"ak":"ROTAK","sk":"old-secret"})");
  auto config = emu.config();
  config.auth_type = KeyPair{"ROTAK", "old-secret", std::nullopt};
  auto made = QelClient::with_cloud_type(config);
  ASSERT_TRUE(made) << made.error().to_string();
  auto client = *made;
  auto rt = client->runtime;
  auto head = [&] {
    return *rt->block_on(client->uni_client->get_file_status(emu.bucket(), "rot.bin"));
  };
  auto write = [&] {
    return *rt->block_on(client->uni_client->put_object_from_buffer(
        emu.bucket(), "rot.bin",
        make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from("r")}), 1, {}, std::nullopt,
        NoRateLimiter{}));
  };
  ASSERT_TRUE(write());
  ASSERT_TRUE(head());
  // the service now knows the key by its new secret only: the old pair is refused
  emu.control(qel_platform::HttpMethod::Post, "/__emulator__/credentials",
              R"({"ak":"ROTAK","sk":"new-secret"})");
  auto refused = head();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().as_server_error()->status_code, 403);
  auto refreshed = rt->block_on(client->uni_client->refresh_credential("ROTAK", "new-secret", ""));
  ASSERT_TRUE(refreshed && *refreshed);
  EXPECT_TRUE(write());
  EXPECT_TRUE(head());
  client->close(false);
}

TEST(PavCredentials, OAuthTokensGoOutAsBearer) {
  auto& emu = pav_fixture();
  ASSERT_TRUE(emu.start());
  emu.control(qel_platform::HttpMethod::Post, "/__emulator__/oauth",
              R"({"refresh_token":"rt-pav","rotate":false})");
  auto config = emu.config();
  config.auth_type = OAuth{"", std::string("rt-pav")};
  auto made = QelClient::with_cloud_type(config);
  ASSERT_TRUE(made) << made.error().to_string();
  auto client = *made;
  emu.reset_journal();
  auto listed =
      *client->runtime->block_on(client->uni_client->list_namespaces("cinst", 0, "", "", ""));
  ASSERT_TRUE(listed) << listed.error().to_string();
  auto journal = emu.journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_TRUE(journal.back().header("Authorization").value_or("").starts_with("Bearer at-"))
      << journal.back().header("Authorization").value_or("");
  client->close(false);

  config.auth_type = OAuth{"a", std::nullopt};
  auto refused = QelClient::with_cloud_type(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "client error: oauth: refresh_token must not be empty");
}

}  // namespace
}  // namespace qelnativeclient_core::testing
