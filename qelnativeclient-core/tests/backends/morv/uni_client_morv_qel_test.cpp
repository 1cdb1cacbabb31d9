// The internal back end's own behaviour: refusals, the per-bucket client pools (first use, failed
// builds, concurrent builds, credential forms and refresh, discovery settings), the CRC-64 header
// rule, retry limits and the slots built from several requests, against the internal-service
// emulator (the common slot behaviour is the conformance suite's).
#include "backends/morv/uni_client_morv_qel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "backends/morv/morv_fixture.hpp"
#include "morv_sd/consul.hpp"
#include "qel_platform/runtime.hpp"

namespace qelnativeclient_core::testing {
namespace {

namespace fs = std::filesystem;

template <class T>
T run(asio::awaitable<T> op) {
  auto r = shared_test_runtime()->block_on(std::move(op));
  if (!r) throw std::runtime_error("blocking call refused: " + r.error().message());
  return std::move(*r);
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

ByteChunkSourcePtr chunks(std::vector<std::string> parts) {
  std::vector<ByteChunk> out;
  for (auto& p : parts) out.push_back(ByteChunk::copy_from(p));
  return make_chunk_source(std::move(out));
}

std::string read_all(ByteChunkStreamPtr& body) {
  std::string all;
  for (;;) {
    auto chunk = run(body->next());
    if (!chunk || !*chunk) return all;
    all.append((*chunk)->view());
  }
}

// A text as a JSON string literal.
std::string json_quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class MorvAdapter : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(fx().start()) << "emulator did not start";
    fx().clear_faults();
    fx().reset_journal();
  }
  void TearDown() override { fx().clear_faults(); }
  static MorvBackendFixture& fx() { return morv_fixture(); }

  // Pool settings for the emulator at its fixed endpoint.
  static MorvPoolSettings settings() {
    MorvPoolSettings s;
    s.access_key = MorvBackendFixture::kAk;
    s.secret_key = MorvBackendFixture::kSk;
    s.service_domain = Endpoint{"local-1", fx().endpoint()};
    s.user_agent_conf = UserAgentConf{"qeltorchconnector", "1.1.20"};
    return s;
  }
  static std::shared_ptr<MorvQelClient> adapter(MorvPoolSettings s = settings()) {
    return std::make_shared<MorvQelClient>(std::move(s));
  }
  static QelResult<std::pair<PutResult, ResponseInfo>> put(MorvQelClient& a,
                                                           const std::string& bucket,
                                                           const std::string& key,
                                                           const std::string& data) {
    return run(a.put_object_from_buffer(bucket, key, chunks({data}), -1, {}, std::nullopt,
                                        NoRateLimiter{}));
  }
  // A consul answer of the emulator's address.
  static std::vector<std::shared_ptr<const morv_sd::consul::Endpoint>> emulator_instances() {
    auto e = std::make_shared<morv_sd::consul::Endpoint>();
    e->address = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                         static_cast<std::uint16_t>(fx().port()));
    return {e};
  }
};

// ---------------------------------------------------------------- helpers

TEST(MorvHelpers, Crc64HeaderRule) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::uint64_t> value;  // none: the parse error
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0},
      {"", 0},
      {"123", 123},
      {"+123", 123},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& c : cases) {
    HeaderMap h;
    if (c.header) h["x-qel-hash-crc64ecma"] = *c.header;
    auto r = morv_crc64_of_header(h);
    if (c.value) {
      ASSERT_TRUE(r) << *c.header;
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r) << *c.header;
      EXPECT_EQ(r.error().message(),
                "parse x-qel-hash-crc64ecma with input " + *c.header + " failed");
      EXPECT_TRUE(r.error().is_client_error());
    }
  }
}

TEST(MorvHelpers, CopyRangeTable) {
  struct Case {
    std::string text;
    std::uint64_t start = 0, size = 0;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"bytes=0-0", 0, 1, ""},
      {"0-99", 0, 100, ""},
      {"bytes=+5-+9", 5, 5, ""},
      {"bytes=5-5", 5, 1, ""},
      {"bytes=1-18446744073709551615", 1, 18446744073709551615ull, ""},
      {"bytes=5-4", 0, 0, "upload_part_copy::end_offset must be greater than start_offset"},
      {"bytes=1-2-3", 0, 0,
       "upload_part_copy::copy_source_range must be in format bytes=start-end"},
      {"bytes=12", 0, 0, "upload_part_copy::copy_source_range must be in format bytes=start-end"},
      {"bytes=-5", 0, 0,
       "parse start_offset with input  failed, cannot parse integer from empty string"},
      {"Bytes=0-1", 0, 0,
       "parse start_offset with input Bytes=0 failed, invalid digit found in string"},
      {"bytes=0-99999999999999999999", 0, 0,
       "parse end_offset with input 99999999999999999999 failed, number too large to fit in "
       "target type"},
      // The size of the whole 64-bit range does not fit: refused rather than sent as 0.
      {"bytes=0-18446744073709551615", 0, 0,
       "upload_part_copy::copy_source_range is too large for morv_qel client"},
  };
  for (const auto& c : cases) {
    auto r = morv_parse_copy_range(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(r->first, c.start) << c.text;
      EXPECT_EQ(r->second, c.size) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(MorvHelpers, EndpointPrefixesForceKafAndTestAddresses) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(morv_split_endpoint("https://host:8443"), (P{"https", "host:8443"}));
  EXPECT_EQ(morv_split_endpoint("http://host"), (P{"http", "host"}));
  EXPECT_EQ(morv_split_endpoint("HTTPS://host"), (P{"http", "HTTPS://host"}));
  EXPECT_EQ(morv_split_endpoint("host"), (P{"http", "host"}));
  EXPECT_EQ(morv_split_endpoint("https://"), (P{"https", ""}));
  EXPECT_EQ(morv_split_endpoint("http://"), (P{"http", ""}));

  for (const char* yes : {"true", "TRUE", "True", "tRuE"}) EXPECT_TRUE(morv_force_kaf(yes)) << yes;
  for (const char* no : {"true ", "1", "", "yes", " true"}) EXPECT_FALSE(morv_force_kaf(no)) << no;
  EXPECT_FALSE(morv_force_kaf(nullptr));

  auto addrs = morv_parse_test_addrs("10.0.0.1:80;bad;[::1]:81;");
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[0], asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.1"), 80));
  EXPECT_EQ(addrs[1], asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 81));
  for (const char* none : {"host:80", " 10.0.0.1:80", "10.0.0.1", "10.0.0.1:70000", "::1:80", ""})
    EXPECT_TRUE(morv_parse_test_addrs(none).empty()) << none;
  EXPECT_TRUE(morv_parse_test_addrs("10.0.0.1:80;\xff").empty()) << "not valid text";
}

// ---------------------------------------------------------------- refusals

// Every refusal, with its exact text; none touches a pool (the pools here could not build a
// client: their endpoint is absent).
TEST(MorvRefusals, ExactTextsBeforeAnyPoolAccess) {
  MorvPoolSettings s;
  s.access_key = "ak";
  s.service_domain = Endpoint{"r", std::nullopt};
  auto a = std::make_shared<MorvQelClient>(s);
  auto& c = *a;
  const std::string b = "bkt";
  WriteParameters ia;
  ia.storage_class = "standard";
  WriteParameters sse;
  sse.sse = SseServiceManaged{};
  WriteParameters both = ia;
  both.sse = SseServiceManaged{};
  MetaParameters directive;
  directive.metadata_directive = MetadataDirective::Copy;
  const std::optional<SSEType> has_sse = SseServiceManaged{};
  auto body = [] {
    return std::make_unique<qel_platform::BufferBodySource>(std::vector<qel_platform::Bytes>{});
  };
  auto err = [](const auto& r) { return r ? std::string("<success>") : r.error().message(); };

  const std::vector<std::pair<std::string, std::string>> table = {
      {err(run(c.create_bucket(b, "fns"))), "create_bucket not supported for morv_qel client"},
      {err(run(c.delete_bucket(b))), "delete_bucket not supported for morv_qel client"},
      {err(run(c.head_bucket(b))), "head_bucket not supported for morv_qel client"},
      {err(run(c.get_bucket_quota(b))), "get_bucket_quota not supported for morv_qel client"},
      {err(run(c.list_buckets(std::nullopt, std::nullopt))),
       "list_buckets not supported for morv_qel client"},
      {err(run(c.list_namespaces("i", 1, "", "", ""))),
       "list_namespaces not supported for morv_qel client"},
      {err(run(c.put_object_tags(b, "k", {}))),
       "put_object_tags not supported for morv_qel client"},
      {err(run(c.get_object_tags(b, "k"))), "get_object_tags not supported for morv_qel client"},
      {err(run(c.delete_object_tags(b, "k"))),
       "delete_object_tags not supported for morv_qel client"},
      {err(run(c.pre_signed_url("GET", b, "k", 1, {}, {}, "", std::nullopt, false))),
       "pre_signed_url not supported for morv_qel client"},
      {err(run(c.rename_folder(b, "a/", "b/", false, false))),
       "rename_folder not supported for morv_qel client"},
      {err(run(c.get_object(b, "k", std::nullopt, std::nullopt, std::nullopt, NoRateLimiter{},
                            has_sse))),
       "get_object::sse is not supported for morv_qel client"},
      {err(run(c.head_object(b, "k", std::nullopt, has_sse))),
       "head_object::sse is not supported for morv_qel client"},
      {err(run(c.put_object_from_buffer(b, "k", nullptr, 0, ia, std::nullopt, NoRateLimiter{}))),
       "put_object_from_buffer::storage_class is not supported for morv_qel client"},
      {err(run(c.put_object_from_buffer(b, "k", nullptr, 0, both, std::nullopt, NoRateLimiter{}))),
       "put_object_from_buffer::storage_class is not supported for morv_qel client"},
      {err(run(c.put_object_from_buffer(b, "k", nullptr, 0, sse, std::nullopt, NoRateLimiter{}))),
       "put_object_from_buffer::sse is not supported for morv_qel client"},
      {err(run(c.put_object_from_stream(b, "k", body(), 0, sse, std::nullopt, NoRateLimiter{}))),
       "put_object_from_stream::sse is not supported for morv_qel client"},
      {err(run(c.put_object_from_file(b, "k", "/nonexistent", 0, std::nullopt, ia, std::nullopt,
                                      NoRateLimiter{}))),
       "put_object_from_file::storage_class is not supported for morv_qel client"},
      {err(run(c.append_object_from_file(b, "k", "/nonexistent", 0, 0, std::nullopt, sse,
                                         NoRateLimiter{}))),
       "append_object_from_file::sse is not supported for morv_qel client"},
      {err(run(
           c.append_object_from_buffer(b, "k", nullptr, 0, 0, std::nullopt, ia, NoRateLimiter{}))),
       "append_object_from_buffer::storage_class is not supported for morv_qel client"},
      {err(run(c.create_multipart_upload(b, "k", both, std::nullopt))),
       "create_multipart_upload::storage_class is not supported for morv_qel client"},
      {err(run(c.upload_part_from_buffer(b, "k", "u", 1, nullptr, 0, NoRateLimiter{}, has_sse))),
       "upload_part_from_buffer::sse is not supported for morv_qel client"},
      {err(run(c.upload_part_from_stream(b, "k", "u", 1, body(), 0, NoRateLimiter{}, has_sse))),
       "upload_part_from_stream::sse is not supported for morv_qel client"},
      {err(run(c.upload_part_from_file(b, "k", "u", 1, "/f", 0, std::nullopt, NoRateLimiter{},
                                       has_sse))),
       "upload_part_from_file::sse is not supported for morv_qel client"},
      {err(run(c.upload_part_copy(b, "k", "BKT", "s", "u", 1, std::nullopt, std::nullopt, has_sse,
                                  std::nullopt))),
       "upload_part_copy::src_bucket must be same as bucket for morv_qel client"},
      {err(run(c.upload_part_copy(b, "k", b, "s", "u", 1, std::nullopt, std::nullopt, std::nullopt,
                                  has_sse))),
       "upload_part_copy::sse|src_sse is not supported for morv_qel client"},
      {err(run(c.upload_part_copy(b, "k", b, "s", "u", 1, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt))),
       "upload_part_copy::copy_source_range is required for morv_qel client"},
      {err(run(c.get_uploaded_part(b, "k", "u", 1, std::nullopt, NoRateLimiter{}, has_sse))),
       "get_uploaded_part::sse is not supported for morv_qel client"},
      {err(run(c.copy_object(b, "k", b, "s", std::nullopt, std::string("copy"), {}, std::nullopt,
                             std::nullopt))),
       "copy_object::meta_directive is not supported for morv_qel client"},
      {err(run(c.copy_object(b, "k", b, "s", std::nullopt, std::string("REPLACE"), ia, std::nullopt,
                             has_sse))),
       "copy_object::storage_class is not supported for morv_qel client"},
      {err(run(c.copy_object(b, "k", "other", "s", std::nullopt, std::nullopt, {}, std::nullopt,
                             has_sse))),
       "copy_object::sse|src_sse is not supported for morv_qel client"},
      {err(run(c.copy_object(b, "k", "other", "s", std::nullopt, std::nullopt, {}, std::nullopt,
                             std::nullopt))),
       "copy_object::src_bucket must be equal to bucket"},
      {err(run(c.rename_object(b, "k", "n", true, false))),
       "rename_object::recursive_mkdir is not supported for morv_qel client"},
      {err(run(c.delete_object(b, "k", std::nullopt, std::nullopt, true))),
       "delete_object::recursive is not supported for morv_qel client"},
      {err(run(c.set_object_meta(b, "k", std::nullopt, directive))),
       "set_object_meta::metadata_directive is not supported for morv_qel client"},
  };
  for (const auto& [got, want] : table) EXPECT_EQ(got, want);
  EXPECT_EQ(c.read_pool.size() + c.write_pool.size(), 0u);

  // Past the refusals, the pool's own errors.
  EXPECT_EQ(err(run(c.head_object(b, "k", std::nullopt, std::nullopt))), "endpoint is None");
  EXPECT_EQ(err(run(c.get_file_status("", "k"))), "bucket is empty");
  auto type = run(c.get_bucket_type(""));
  ASSERT_TRUE(type);
  EXPECT_EQ(type->first, orb_qel_sdk::enumeration::BucketType::Fns);
  EXPECT_EQ(type->second, ResponseInfo{});
  EXPECT_EQ(c.cloud_type(), 2);
  EXPECT_EQ(c.folder_key(), "x-qel-directory");
}

// ---------------------------------------------------------------- configuration

TEST(MorvPools, ConfigurationOfABucketClient) {
  ScopedEnv no_force(kForceKafEnv, nullptr);
  MorvPoolSettings s;
  s.service_domain = Endpoint{"r", std::string("https://host:8443")};
  s.user_agent_conf = UserAgentConf{"qeltorchconnector", "1.1.20"};
  s.max_retry_count = -1;
  s.connection_timeout = 0;
  s.request_timeout = 0;
  s.max_idle_connections = 0;
  BucketClients pool(s);
  auto c = pool.build_config("b");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->scheme, "https");
  EXPECT_EQ(c->endpoint, "host:8443");
  EXPECT_EQ(c->region, "r");
  // A negative retry count stays negative: one attempt.
  EXPECT_EQ(c->max_retry_count, -1);
  EXPECT_EQ(c->connection_timeout, std::chrono::milliseconds(10000));
  EXPECT_EQ(c->request_timeout, std::chrono::milliseconds(10000));
  EXPECT_EQ(c->max_connections, 1024u);
  EXPECT_EQ(c->remote_kaf, "-");
  EXPECT_FALSE(c->use_ruk);
  EXPECT_EQ(c->user_agent,
            "morv-qel-native-sdk/0.1.15 (linux/x86_64) -- "
            "morv_qel/nativeclient/1.1.20(qeltorchconnector/1.1.20)");

  // The default triple of the core; the discovery choice of an empty endpoint and of a service.
  BucketClients from_args(MorvQelClient(MorvQelArgs{nullptr, Endpoint{"r", std::string("http://")},
                                                    "ak", "", 0, true, std::nullopt, std::nullopt})
                              .read_pool.settings());
  auto d = from_args.build_config("b");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->request_timeout, std::chrono::milliseconds(120000));
  EXPECT_EQ(d->max_connections, 10000u);
  EXPECT_EQ(d->max_retry_count, 0);
  EXPECT_EQ(d->endpoint, "");
  EXPECT_EQ(d->service_name, "lumora.qel.qelapi");
  EXPECT_TRUE(d->use_ruk);
  {
    ScopedEnv force(kForceKafEnv, "TRUE");
    EXPECT_FALSE(from_args.build_config("b")->use_ruk);
  }
  Kaf kaf;
  kaf.service_name = "svc";
  kaf.idc = "idc1";
  kaf.service_option = "zone1";
  kaf.service_flag = true;
  MorvPoolSettings k;
  k.service_domain = kaf;
  ScopedEnv force(kForceKafEnv, "true");
  auto e = BucketClients(k).build_config("b");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->service_name, "svc");
  EXPECT_EQ(e->idc, "idc1");
  EXPECT_EQ(e->ruk_idc, "zone1");
  EXPECT_EQ(e->cluster, "default");
  EXPECT_TRUE(e->use_ruk) << "a forced naming service wins over QEL_FORCE_KAF";
}

// ---------------------------------------------------------------- pools against the emulator

TEST_F(MorvAdapter, OneClientPerBucketAndPoolWithUserAgentAndRemoteKaf) {
  auto a = adapter();
  ASSERT_TRUE(put(*a, "pool-a", "k", "data"));
  auto got = run(a->get_object("pool-a", "k", std::nullopt, std::nullopt, std::nullopt,
                               NoRateLimiter{}, std::nullopt));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(read_all(got->body), "data");
  ASSERT_TRUE(run(a->head_object("pool-a", "k", std::nullopt, std::nullopt)));
  EXPECT_EQ(a->read_pool.size(), 1u);
  EXPECT_EQ(a->write_pool.size(), 1u);
  EXPECT_NE(a->read_pool.find("pool-a"), a->write_pool.find("pool-a"));
  ASSERT_TRUE(put(*a, "pool-b", "k", "x"));
  EXPECT_EQ(a->write_pool.size(), 2u);

  const std::string j = fx().journal();
  EXPECT_NE(j.find("morv-qel-native-sdk/0.1.15 (linux/x86_64) -- "
                   "morv_qel/nativeclient/1.1.20(qeltorchconnector/1.1.20)"),
            std::string::npos)
      << j;
  EXPECT_EQ(count(j, "\"x-qel-remote-kaf\", \"-\""), 4u) << j;
}

TEST_F(MorvAdapter, SecretlessPoolSignsWithTheBucketNameAsAccessKey) {
  fx().control(qel_platform::HttpMethod::Post, "/__emulator__/credentials",
               R"({"ak": "bucket-key-bkt", "sk": "the-bucket-key"})");
  auto s = settings();
  s.access_key = "the-bucket-key";
  s.secret_key = "";
  auto a = adapter(s);
  auto r = put(*a, "bucket-key-bkt", "k", "v");
  ASSERT_TRUE(r) << r.error().to_string();
  // Another bucket signs as itself, which the service does not know.
  auto other = put(*a, "unknown-bkt", "k", "v");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().as_server_error()->status_code, 403);
}

TEST_F(MorvAdapter, NegativeRetryCountMakesOneAttempt) {
  ASSERT_TRUE(put(*adapter(), "retry-bkt", "k", "v"));
  auto s = settings();
  s.max_retry_count = -1;
  auto once = adapter(s);
  fx().add_fault(R"({"action": "status", "status": 503, "op": "HeadObject", "times": 1})");
  fx().reset_journal();
  auto r = run(once->head_object("retry-bkt", "k", std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().as_server_error()->status_code, 503);
  EXPECT_EQ(count(fx().journal(), "\"HeadObject\""), 1u);

  // A limit of 1 retries the same failure once.
  s.max_retry_count = 1;
  fx().add_fault(R"({"action": "status", "status": 503, "op": "HeadObject", "times": 1})");
  fx().reset_journal();
  auto twice = run(adapter(s)->head_object("retry-bkt", "k", std::nullopt, std::nullopt));
  ASSERT_TRUE(twice) << twice.error().to_string();
  EXPECT_EQ(count(fx().journal(), "\"HeadObject\""), 2u);
}

TEST_F(MorvAdapter, FailedBuildIsNotCachedAndConcurrentFirstUseGivesOneClient) {
  ScopedEnv force(kForceKafEnv, "true");  // discovery through consul
  ScopedEnv no_static(kTestQelapiAddrEnv, nullptr);
  auto lookups = std::make_shared<std::atomic<int>>(0);
  auto healthy = std::make_shared<std::atomic<bool>>(false);
  auto s = settings();
  s.service_domain = Endpoint{"r", std::string("")};
  s.addr_options.consul_lookup = [lookups, healthy](std::string, std::string,
                                                    std::optional<std::string>,
                                                    std::optional<std::string>)
      -> asio::awaitable<
          morv_qel_sdk::Result<std::vector<std::shared_ptr<const morv_sd::consul::Endpoint>>>> {
    ++*lookups;
    co_await qel_platform::sleep(std::chrono::milliseconds(50));
    if (!*healthy) co_return std::vector<std::shared_ptr<const morv_sd::consul::Endpoint>>{};
    co_return emulator_instances();
  };
  auto a = adapter(s);
  auto failed = run(a->get_file_status("disc-bkt", "k"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Failed to create address manager: message: No addresses available");
  EXPECT_EQ(a->read_pool.size(), 0u);

  *healthy = true;
  ASSERT_TRUE(put(*a, "disc-bkt", "k", "found"));
  EXPECT_EQ(a->write_pool.size(), 1u);

  // Eight first uses of one bucket at once: several builds, one client kept.
  *lookups = 0;
  auto rt = shared_test_runtime();
  std::vector<qel_platform::JoinHandle<std::shared_ptr<MorvSdkClient>>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(rt->spawn(
        [](std::shared_ptr<MorvQelClient> a) -> asio::awaitable<std::shared_ptr<MorvSdkClient>> {
          auto c = co_await a->read_pool.get_client("disc-bkt");
          co_return c ? *c : nullptr;
        }(a)));
  }
  std::set<MorvSdkClient*> seen;
  for (auto& t : tasks) {
    auto c = t.join_blocking();
    ASSERT_TRUE(c && *c);
    seen.insert(c->get());
  }
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_GT(lookups->load(), 1) << "the builds ran at the same time";
  EXPECT_EQ(a->read_pool.size(), 1u);
  EXPECT_EQ(*seen.begin(), a->read_pool.find("disc-bkt").get());
}

TEST_F(MorvAdapter, TestAddressListReplacesDiscovery) {
  const std::string addr = "bad;127.0.0.1:" + std::to_string(fx().port());
  ScopedEnv statics(kTestQelapiAddrEnv, addr.c_str());
  auto s = settings();
  s.service_domain = Endpoint{"r", std::string("http://")};
  auto a = adapter(s);
  auto r = put(*a, "static-bkt", "k", "via list");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(fx().stored_object("static-bkt", "k"), "via list");
}

TEST_F(MorvAdapter, CredentialRefreshReachesExistingAndNewBuckets) {
  fx().control(qel_platform::HttpMethod::Post, "/__emulator__/credentials",
               R"({"ak": "NEWAK", "sk": "NEWSK", "token": "TOK"})");
  auto a = adapter();
  ASSERT_TRUE(put(*a, "cred-old", "k", "v"));
  ASSERT_TRUE(run(a->refresh_credential("NEWAK", "NEWSK", "TOK")));
  fx().reset_journal();
  ASSERT_TRUE(put(*a, "cred-old", "k", "v2"));
  // A bucket first used after the refresh signs with the refreshed credentials as well.
  ASSERT_TRUE(put(*a, "cred-new", "k", "v3"));
  auto head = run(a->head_object("cred-new", "k", std::nullopt, std::nullopt));
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(count(fx().journal(), "\"TOK\""), 3u);
}

// ---------------------------------------------------------------- CRC-64 header rule on reads

TEST_F(MorvAdapter, Crc64HeaderOfReadsAndParts) {
  auto a = adapter();
  ASSERT_TRUE(put(*a, "crc-bkt", "k", "abc"));
  struct Case {
    const char* header;  // JSON value of the fault's header
    std::optional<std::uint64_t> crc;
  };
  for (const Case& c : std::vector<Case>{{"null", 0},
                                         {"\"+123\"", 123},
                                         {"\"18446744073709551615\"", 18446744073709551615ull},
                                         {"\"-1\"", std::nullopt},
                                         {"\"18446744073709551616\"", std::nullopt}}) {
    fx().add_fault(
        std::string(R"({"action": "delay", "delay": 0, "op": "GetObject", "headers": )") +
        R"({"x-qel-hash-crc64ecma": )" + c.header + "}}");
    auto r = run(a->get_object("crc-bkt", "k", std::nullopt, std::nullopt, std::nullopt,
                               NoRateLimiter{}, std::nullopt));
    if (c.crc) {
      ASSERT_TRUE(r) << c.header << ": " << r.error().to_string();
      EXPECT_EQ(r->result.crc64, *c.crc) << c.header;
      EXPECT_EQ(r->result.content_range, "");
      EXPECT_EQ(read_all(r->body), "abc");
    } else {
      ASSERT_FALSE(r) << c.header;
      EXPECT_TRUE(r.error().message().starts_with("parse x-qel-hash-crc64ecma with input "))
          << r.error().message();
    }
  }

  // A part upload answering a bad CRC-64 fails though the part is stored.
  auto up = run(a->create_multipart_upload("crc-bkt", "crc-part", {}, std::nullopt));
  ASSERT_TRUE(up);
  fx().add_fault(
      R"({"action": "delay", "delay": 0, "op": "UploadPart", "headers": {"x-qel-hash-crc64ecma": "12a"}})");
  auto part = run(a->upload_part_from_buffer("crc-bkt", "crc-part", up->first, 1,
                                             chunks({"p", "q"}), 2, NoRateLimiter{}, std::nullopt));
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().message(), "parse x-qel-hash-crc64ecma with input 12a failed");
}

// ---------------------------------------------------------------- slots of several requests

TEST_F(MorvAdapter, StreamPartUploadMakesOneAttempt) {
  auto a = adapter();
  auto up = run(a->create_multipart_upload("stream-bkt", "stream-part", {}, std::nullopt));
  ASSERT_TRUE(up);
  fx().add_fault(R"({"action": "status", "status": 503, "op": "UploadPart", "times": 1})");
  fx().reset_journal();
  auto stream = std::make_unique<qel_platform::BufferBodySource>(
      std::vector<qel_platform::Bytes>{ByteChunk::copy_from("part")});
  auto r = run(a->upload_part_from_stream("stream-bkt", "stream-part", up->first, 1,
                                          std::move(stream), 4, NoRateLimiter{}, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().as_server_error()->status_code, 503);
  EXPECT_EQ(count(fx().journal(), "\"UploadPart\""), 1u);
}

TEST_F(MorvAdapter, RenameAndBatchDeleteFailureModes) {
  auto a = adapter();
  ASSERT_TRUE(put(*a, "ren-bkt", "src", "S"));
  // Onto its own key: refused, the object stays.
  auto self = run(a->rename_object("ren-bkt", "src", "src", false, false));
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message(),
            "rename_object::new_key must differ from key for morv_qel client");
  EXPECT_EQ(fx().stored_object("ren-bkt", "src"), "S");
  // A failing delete leaves both keys.
  fx().add_fault(R"({"action": "status", "status": 403, "op": "DeleteObject", "times": 1})");
  auto r = run(a->rename_object("ren-bkt", "src", "dst", false, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().as_server_error()->status_code, 403);
  EXPECT_EQ(fx().stored_object("ren-bkt", "src"), "S");
  EXPECT_EQ(fx().stored_object("ren-bkt", "dst"), "S");
  // A failing copy deletes nothing.
  auto refused = run(a->rename_object("ren-bkt", "src", "dst", false, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(fx().stored_object("ren-bkt", "src"), "S");

  for (const char* k : {"d1", "d2", "d3", "d4", "d5"}) ASSERT_TRUE(put(*a, "ren-bkt", k, k));
  fx().add_fault(R"({"action": "status", "status": 403, "op": "DeleteObject", "key": "d3"})");
  auto batch = run(a->delete_multi_objects("ren-bkt", {"d1", "d2", "d3", "d4", "d5"}));
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().as_server_error()->status_code, 403);
  EXPECT_FALSE(fx().stored_object("ren-bkt", "d1"));
  EXPECT_FALSE(fx().stored_object("ren-bkt", "d2"));
  EXPECT_TRUE(fx().stored_object("ren-bkt", "d3"));
  EXPECT_TRUE(fx().stored_object("ren-bkt", "d5"));
  auto empty = run(a->delete_multi_objects("ren-bkt", {}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ResponseInfo{});
}

TEST_F(MorvAdapter, ListingMapsEntriesAndFailsThePageOnABadTime) {
  auto a = adapter();
  const std::string page =
      R"({"success": 1, "payload": {"isTruncated": true, "nextContinuationToken": "t",
      "objects": [
        {"key": "a", "etag": "e", "size": 3, "hashCrc64ecma": "+42", "lastModified": "Tue, 02 Jan 2024 03:04:05 +0100", "storageClass": "IA"},
        {"key": "b", "etag": "e", "size": 3, "hashCrc64ecma": "-5", "lastModified": "", "storageClass": "standard"},
        {"key": "c", "etag": "e", "size": 3, "hashCrc64ecma": "18446744073709551616"}]}})";
  fx().add_fault(R"({"action": "status", "status": 200, "op": "ListObjectsType2", "body": )" +
                 json_quote(page) + "}");
  auto r = run(a->list_objects("list-bkt", "", -1, "", "", ""));
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& o = r->first.objects;
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].crc64, 42u);
  EXPECT_EQ(o[0].storage_class, kStorageClassIa);
  ASSERT_TRUE(o[0].last_modified);
  EXPECT_EQ(o[0].last_modified->time_since_epoch(),
            std::chrono::seconds(1704161045));  // 02:04:05 UTC
  EXPECT_EQ(o[1].crc64, 0u);
  EXPECT_EQ(o[1].storage_class, kStorageClassNone);
  EXPECT_FALSE(o[1].last_modified);
  EXPECT_EQ(o[2].crc64, 0u);
  EXPECT_EQ(o[2].bucket, "list-bkt");
  EXPECT_TRUE(r->first.is_truncated);
  EXPECT_EQ(r->first.next_continuation_token, "t");
  EXPECT_TRUE(r->first.common_prefixes.empty());

  const std::string bad = R"({"success": 1, "payload": {"objects": [
        {"key": "a", "etag": "e", "size": 1, "hashCrc64ecma": "1", "lastModified": "Tue, 02 Jan 2024 03:04:05 GMT"},
        {"key": "b", "etag": "e", "size": 1, "hashCrc64ecma": "1", "lastModified": "yesterday"}]}})";
  fx().add_fault(R"({"action": "status", "status": 200, "op": "ListObjectsType2", "body": )" +
                 json_quote(bad) + "}");
  auto failed = run(a->list_objects("list-bkt", "", -1, "", "", ""));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "parse date time error with input yesterday");
}

}  // namespace
}  // namespace qelnativeclient_core::testing
