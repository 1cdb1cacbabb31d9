// The public-cloud back end's own rules: its mapping tables, its construction settings, and what
// its requests carry on the wire (checked in the emulator's request journal).
#include "backends/qel/uni_client_qel.hpp"

#include <gtest/gtest.h>

#include "backends/qel/qel_fixture.hpp"
#include "orb_qel_sdk/listing_records.hpp"
#include "orb_qel_sdk/version_records.hpp"
#include "qel_platform/crc64.hpp"

namespace qelnativeclient_core::testing {
namespace {

namespace enumeration = orb_qel_sdk::enumeration;

// ---------------------------------------------------------------- mapping tables

TEST(QelMappings, EncryptionForWritesAndForCustomerKeyUses) {
  // One row gives an encryption choice and the two field sets expected from it. As the rows show,
  // the first three SseFields members hold the customer algorithm, key and MD5, and the last two
  // hold the service-side algorithm and the KMS key id.
  struct Case {
    std::optional<SSEType> sse;
    SseFields write;
    SseFields customer;
  };
  // A customer key goes out in both forms, because the service needs it again to read the object.
  // KMS and service-managed choices fill only the write form; for service-managed the text
  // "AES256" sits in the fourth member, not the first, which belongs to customer keys.
  const Case cases[] = {
      {std::nullopt, {}, {}},
      {SseCustomer{"key", "md5"},
       {"AES256", "key", "md5", "", ""},
       {"AES256", "key", "md5", "", ""}},
      {SseKms{"kid"}, {"", "", "", "kms", "kid"}, {}},
      {SseServiceManaged{}, {"", "", "", "AES256", ""}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sse_for_write(c.sse), c.write);
    EXPECT_EQ(sse_for_customer_key(c.sse), c.customer);
  }
}

TEST(QelMappings, StorageClassesAndDirectives) {
  // Matching is exact and case-sensitive: "IA" maps, while "standard", "" and the unknown
  // "GLACIER" give no value instead of an error. A write with an unknown class therefore sends no
  // storage-class header, which PutOptionsOnTheWire checks.
  const std::pair<const char*, std::optional<enumeration::StorageClassType>> classes[] = {
      {"STANDARD", enumeration::StorageClassType::Standard},
      {"IA", enumeration::StorageClassType::Ia},
      {"ARCHIVE_FR", enumeration::StorageClassType::ArchiveFr},
      {"INTELLIGENT_TIERING", enumeration::StorageClassType::IntelligentTiering},
      {"COLD_ARCHIVE", enumeration::StorageClassType::ColdArchive},
      {"ARCHIVE", enumeration::StorageClassType::Archive},
      {"DEEP_COLD_ARCHIVE", enumeration::StorageClassType::DeepColdArchive},
      {"standard", std::nullopt},
      {"", std::nullopt},
      {"GLACIER", std::nullopt},
  };
  for (const auto& [text, expected] : classes)
    EXPECT_EQ(qel_storage_class(std::string(text)), expected) << text;
  EXPECT_EQ(qel_storage_class(std::nullopt), std::nullopt);
  // The numeric code has its own value for "no class", so an absent class stays distinct from
  // STANDARD.
  EXPECT_EQ(storage_class_code(std::nullopt), kStorageClassNone);
  EXPECT_EQ(storage_class_code(enumeration::StorageClassType::Archive), kStorageClassArchive);

  // Directives follow the same exact rule and are not trimmed: "REPLACE " with a trailing space
  // yields nothing, just like the lower-case "replace".
  const std::pair<std::optional<std::string>, std::optional<enumeration::MetadataDirectiveType>>
      directives[] = {
          {"COPY", enumeration::MetadataDirectiveType::Copy},
          {"REPLACE", enumeration::MetadataDirectiveType::Replace},
          {"REPLACE_NEW", enumeration::MetadataDirectiveType::ReplaceNew},
          {"replace", std::nullopt},
          {"REPLACE ", std::nullopt},
          {"", std::nullopt},
          {std::nullopt, std::nullopt},
      };
  for (const auto& [text, expected] : directives) EXPECT_EQ(qel_metadata_directive(text), expected);
}

TEST(QelMappings, PresignMethodsRateLimitersAndResponseInfo) {
  using M = orb_qel_sdk::http::HttpMethod;
  // Unlike the tables above, method names ignore case ("Post" gives Post), and there is no empty
  // result: an unsupported "PATCH" or an empty text falls back to Get.
  const std::pair<const char*, M> methods[] = {
      {"get", M::Get}, {"GET", M::Get},   {"PATCH", M::Get},     {"", M::Get},
      {"put", M::Put}, {"Post", M::Post}, {"delete", M::Delete}, {"HEAD", M::Head}};
  for (const auto& [text, expected] : methods) EXPECT_EQ(presign_method(text), expected) << text;

  auto limiter = orb_qel_sdk::common::RateLimiter::create(10, 10);
  // The comparison is with the handle itself, so the limiter passed on has to be the caller's own
  // object. The other two alternatives give null, which means no limiter for this back end.
  EXPECT_EQ(qel_rate_limiter(QelRateLimiter{limiter}), limiter);
  EXPECT_EQ(qel_rate_limiter(NoRateLimiter{}), nullptr);
  EXPECT_EQ(qel_rate_limiter(PavRateLimiter{}), nullptr);

  orb_qel_sdk::common::RequestInfo info;
  info.request_id = "rid";
  // The second id has its own text and no counterpart in the expected ResponseInfo, so a mix-up of
  // the two ids would fail the comparison below.
  info.id2 = "second";
  info.status_code = 206;
  info.header = {{"etag", "\"e\""}};
  EXPECT_EQ(response_info_of(info), (ResponseInfo{"rid", info.header, 206}));
}

TEST(QelMappings, TimeoutTriple) {
  struct Case {
    std::optional<Timeouts> given;
    std::int64_t connection, request, idle;
  };
  // A value counts only when it is positive; otherwise that member alone takes its default, so {5,
  // -1, 7} becomes 5, 120000, 7. The idle count has two defaults: 10000 when no Timeouts are given
  // at all, but 1024 when they are given with a 0.
  const Case cases[] = {
      {std::nullopt, 10000, 120000, 10000},
      {Timeouts{0, 0, 0}, 10000, 120000, 1024},
      {Timeouts{5, -1, 7}, 5, 120000, 7},
      {Timeouts{3000, 60000, 16}, 3000, 60000, 16},
  };
  for (const auto& c : cases) {
    auto s = resolve_timeouts(c.given);
    EXPECT_EQ(s.connection_timeout, c.connection);
    EXPECT_EQ(s.request_timeout, c.request);
    EXPECT_EQ(s.max_idle_connections, c.idle);
  }
}

TEST(QelMappings, ListedCrcTextRule) {
  // The whole text must be decimal digits after at most one "+", and the value must fit 64 bits.
  // 18446744073709551615 is the largest that does; one more gives 0 instead of wrapping. A result
  // of 0 can therefore mean a missing or unreadable checksum as well as a real zero.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"12345", 12345},
      {"+12345", 12345},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"-1", 0},
      {"12a", 0},
      {"++1", 0},
      {" 1", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 0},
  };
  // Each text goes through both the object and the version conversion, so the two must keep the
  // same parsing rule.
  for (const auto& [text, expected] : cases) {
    orb_qel_sdk::object::ListedObject listed;
    listed.key = "k";
    listed.hash_crc64ecma_text = text;
    EXPECT_EQ(qel_object_of_listed("b", listed).crc64, expected) << "object '" << text << "'";
    orb_qel_sdk::object::ListedObjectVersion version;
    version.hash_crc64ecma_text = text;
    EXPECT_EQ(qel_version_of_listed("b", version).crc64, expected) << "version '" << text << "'";
  }
}

TEST(QelMappings, ListedEntriesCarryTheCallersBucketAndDefaults) {
  orb_qel_sdk::object::ListedObject listed;
  listed.key = "k";
  listed.etag = "\"e\"";
  listed.size = 9;
  listed.object_type = "Appendable";
  listed.meta = {{"m", "v"}};
  // The bucket comes from the argument, as nothing in the listed entry set here names one. Members
  // left unset must stay recognisably absent: no storage class becomes kStorageClassNone, and no
  // time stays an empty optional.
  auto o = qel_object_of_listed("mine", listed);
  EXPECT_EQ(o.bucket, "mine");
  EXPECT_EQ(o.storage_class, kStorageClassNone);
  EXPECT_FALSE(o.last_modified.has_value());
  EXPECT_EQ(o.object_type, "Appendable");
  // Listed metadata lands in user_meta only; the content type and the directive stay unset even
  // though a metadata map was present.
  EXPECT_EQ(o.meta.user_meta, (std::map<std::string, std::string>{{"m", "v"}}));
  EXPECT_TRUE(o.meta.content_type.empty());
  EXPECT_FALSE(o.meta.metadata_directive.has_value());

  orb_qel_sdk::common::ListedCommonPrefix prefix{"p/", std::string("2026-01-02T03:04:05.000Z")};
  auto p = qel_common_prefix_of_listed(prefix);
  EXPECT_EQ(p.prefix, "p/");
  EXPECT_TRUE(p.last_modified.has_value());
  EXPECT_FALSE(qel_common_prefix_of_listed({"q/", std::nullopt}).last_modified.has_value());
}

// ---------------------------------------------------------------- construction

OrbinelQelArgs base_args() {
  // Returned by value, so each test changes its own copy. No test that uses these arguments starts
  // the emulator. The region "local-1" has no default control host, which is why BuilderSettings
  // can expect an empty control endpoint.
  OrbinelQelArgs a;
  a.runtime = shared_test_runtime();
  a.region = "local-1";
  a.endpoint = "http://localhost:9";
  a.ak = "ak";
  a.sk = "sk";
  a.max_retry_count = 0;
  return a;
}

TEST(QelConstruction, BuilderSettings) {
  auto a = base_args();
  // A negative retry count is handed on as it is; the builder neither clamps it nor swaps in a
  // default.
  a.max_retry_count = -2;
  a.enable_crc = false;
  a.dns_cache_async_refresh = false;
  a.timeouts = Timeouts{5, -1, 7};
  a.user_agent_conf = UserAgentConf{"prod", "2.0"};
  a.security_token = "tok";
  a.enable_verify_ssl = false;
  a.is_custom_domain = true;
  auto b = qel_client_builder(a);
  EXPECT_EQ(b.config.max_retry_count, -2);
  EXPECT_FALSE(b.config.enable_crc);
  EXPECT_FALSE(b.config.dns_cache_async_refresh);
  EXPECT_EQ(b.config.connection_timeout, 5);
  // The given -1 is replaced by the default while its neighbours 5 and 7 are kept, so the builder
  // applies the rule of the TimeoutTriple test. The third member ends up as the connection limit.
  EXPECT_EQ(b.config.request_timeout, 120000);
  EXPECT_EQ(b.config.max_connections, 7);
  EXPECT_EQ(b.config.idle_connection_time, 60000);
  EXPECT_EQ(b.config.user_agent_product_name, "qel");
  EXPECT_EQ(b.config.user_agent_soft_name, "nativeclient");
  EXPECT_EQ(b.config.user_agent_soft_version, "1.1.20");
  // The caller's product and version become one key-value entry; the wire test sees such an entry
  // as "(myproduct/9.9)" after the fixed product part.
  EXPECT_EQ(b.config.user_agent_customized_key_values,
            (std::map<std::string, std::string>{{"prod", "2.0"}}));
  EXPECT_FALSE(b.config.enable_verify_ssl);
  EXPECT_TRUE(b.config.is_custom_domain);
  EXPECT_TRUE(b.config.auto_recognize_content_type);
  EXPECT_EQ(b.security_token, "tok");
  EXPECT_TRUE(b.control_endpoint.empty());
  EXPECT_EQ(b.credentials_provider, nullptr);

  // local-file reading: absent keeps the asynchronous reader, false keeps it, true reads blocking
  const std::pair<std::optional<bool>, bool> readers[] = {
      {std::nullopt, false}, {false, false}, {true, true}};
  for (const auto& [given, blocking] : readers) {
    auto r = base_args();
    r.use_blocking_file_reader = given;
    EXPECT_EQ(qel_client_builder(r).config.use_blocking_file_reader, blocking);
  }
  // Without a caller's entry the optional itself is empty, which is not the same as holding an
  // empty map.
  EXPECT_FALSE(qel_client_builder(base_args()).config.user_agent_customized_key_values.has_value());
}

TEST(QelConstruction, FailuresAndConstantAnswers) {
  auto no_region = base_args();
  no_region.region = "";
  // An empty region is reported as an error value when the client is built, before any request.
  // The assertion that follows must stay fatal, because error() is only meaningful on a failed
  // result.
  auto failed = new_orbinel_qel_client(no_region);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no region specified");

  auto made = OrbinelQelClient::create(base_args());
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ((*made)->cloud_type(), 0);
  EXPECT_EQ((*made)->folder_key(), "x-qel-directory");
  // Reads and writes go through two separate SDK clients, so whatever changes or stops the client
  // has to be applied to both.
  EXPECT_NE((*made)->read_client, (*made)->write_client);

  // shutdown stops both clients and never fails; a credential refresh succeeds on both
  auto rt = shared_test_runtime();
  // Two results are nested here: the outer one tells whether the runtime ran the blocking call,
  // the inner one whether the refresh succeeded. Both need checking, and the outer one first.
  auto refreshed = rt->block_on((*made)->refresh_credential("ak2", "sk2", ""));
  ASSERT_TRUE(refreshed && *refreshed);
  ASSERT_TRUE(rt->block_on((*made)->shutdown()));
  // The flags are read after shutdown through the client that is still held, so closing does not
  // release the two SDK clients.
  EXPECT_TRUE((*made)->read_client->closed->load());
  EXPECT_TRUE((*made)->write_client->closed->load());
}

TEST(QelConstruction, RegisteredForCloudTypeZero) {
  const auto& backends = default_client_factories().backends;
  const BackendRegistration* registration = find_backend(backends, kCloudTypeQel);
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->name, "qel");
  // The lookup returns the same registration pointer for code 9 as for code 0. A null here would
  // mean that unknown codes are refused instead.
  EXPECT_EQ(find_backend(backends, 9), registration);  // an unknown code: the public cloud
  const auto a = base_args();
  // The same settings as base_args, given as a user would: the keys go into KeyPair, and Endpoint
  // takes the region first and the address second.
  ClientConfig config;
  config.runtime = a.runtime;
  config.auth_type = KeyPair{a.ak, a.sk, std::nullopt};
  config.service_domain_type = Endpoint{a.region, a.endpoint};
  config.max_retry_count = a.max_retry_count;
  auto backend = registration->build(BackendRequest{config});
  ASSERT_TRUE(backend) << backend.error().to_string();
  EXPECT_EQ(backend->uni_client->cloud_type(), 0);
  // The configuration names no rate limiter, and the back end reports that as the NoRateLimiter
  // alternative.
  EXPECT_TRUE(std::holds_alternative<NoRateLimiter>(backend->rate_limiter));
}

// ---------------------------------------------------------------- on the wire

class QelWire : public ::testing::Test {
 protected:
  // Each test gets a new client, while the emulator process is shared and start() launches it only
  // once, so objects and buckets from earlier tests can still be there. The journal is cleared
  // last, so a test's first look at it holds only its own requests.
  void SetUp() override {
    ASSERT_TRUE(qel_fixture().start());
    auto config = qel_fixture().config();
    config.user_agent_conf = UserAgentConf{"myproduct", "9.9"};
    auto made = QelClient::with_cloud_type(config);
    ASSERT_TRUE(made) << made.error().to_string();
    client = *made;
    qel_fixture().reset_journal();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when a fatal assertion ended SetUp, so the client may still be
    // null here. Faults are removed in either case, because a leftover one would reach the next
    // test through the shared emulator.
    if (client) client->close(false);
    qel_fixture().control(qel_platform::HttpMethod::Delete, "/__emulator__/faults");
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    // Only a refusal to block at all becomes an exception, which ends the test as failed. An error
    // of the operation itself is in the returned value, so a test can expect it.
    auto r = client->runtime->block_on(std::move(op));
    if (!r) throw std::runtime_error("blocking call refused");
    return std::move(*r);
  }
  // Gives the tests direct access to the back end's own operations, below the public client's
  // async_ methods. The reference is valid only while the client lives.
  UniClient& uni() { return *client->uni_client; }
  void put(const std::string& key, const std::string& data) {
    auto r = run(client->async_put_object_from_buffer(
        bucket, key, make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from(data)}),
        static_cast<std::int64_t>(data.size()), {}, std::nullopt));
    // A fatal assertion in a helper returns from the helper only: the test is marked as failed,
    // but the calling body runs on.
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // The journal since the last reset, with the journal cleared again.
  std::string take_journal() {
    auto j = qel_fixture().journal();
    qel_fixture().reset_journal();
    return j;
  }
  // A plain substring search over the raw journal text. Patterns such as `name", "value` rely on
  // the journal's JSON spacing, and a check for absence also rules out every longer name that
  // contains the text.
  static bool has(const std::string& journal, const std::string& text) {
    return journal.find(text) != std::string::npos;
  }
  // Counts matches that do not overlap: "aa" occurs twice in "aaaa". The text must not be empty,
  // since the search would then never move forward.
  static std::size_t count(const std::string& journal, const std::string& text) {
    std::size_t n = 0;
    for (auto p = journal.find(text); p != std::string::npos;
         p = journal.find(text, p + text.size()))
      ++n;
    return n;
  }

  QelClient::Ptr client;
  // Set when the test object is built, before SetUp starts the emulator; this works because the
  // fixture returns a constant name.
  std::string bucket = qel_fixture().bucket();
};

TEST_F(QelWire, UserAgentCarriesCallerPartsAndExtraEntry) {
  put("ua.bin", "x");
  auto journal = take_journal();
  EXPECT_TRUE(has(journal, "-- qel/nativeclient/1.1.20(myproduct/9.9)")) << journal;
}

TEST_F(QelWire, EncryptionHeadersOfReadsAndWrites) {
  put("plain.bin", "data");
  // Drops the journal of the setup put, so the check for absence below sees the reads alone.
  take_journal();
  // reads carry only a customer key
  for (SSEType sse : {SSEType{SseKms{"kid"}}, SSEType{SseServiceManaged{}}}) {
    auto head = run(uni().head_object(bucket, "plain.bin", std::nullopt, sse));
    EXPECT_TRUE(head) << head.error().to_string();
  }
  auto journal = take_journal();
  // Covers both reads of the loop at once. The pattern is the common part of the encryption header
  // names, so a customer-key header would fail it too.
  EXPECT_FALSE(has(journal, "server-side-encryption")) << journal;
  (void)run(
      uni().head_object(bucket, "plain.bin", std::nullopt, SSEType{SseCustomer{"a2V5", "bWQ1"}}));
  // The result of this read is ignored: the object was stored without a customer key, and only the
  // header that was sent matters.
  journal = take_journal();
  EXPECT_TRUE(has(journal, "x-qel-server-side-encryption-customer-algorithm\", \"AES256\""))
      << journal;

  // a put with a key id asks for KMS encryption
  WriteParameters wp;
  wp.sse = SseKms{"kid-1"};
  (void)run(client->async_put_object_from_buffer(bucket, "kms.bin", nullptr, 0, wp, std::nullopt));
  journal = take_journal();
  // The closing quote in the pattern matters: without it the key-id header, whose name starts the
  // same way, would match as well.
  EXPECT_TRUE(has(journal, "x-qel-server-side-encryption\", \"kms\"")) << journal;
  EXPECT_TRUE(has(journal, "x-qel-server-side-encryption-kms-key-id\", \"kid-1\"")) << journal;

  // copy: a key-id source choice sends no copy-source encryption; a lower-case directive none
  auto copied = run(client->async_copy_object_directly(bucket, "c.bin", bucket, "plain.bin",
                                                       std::nullopt, std::string("replace"), {},
                                                       std::nullopt, SSEType{SseKms{"kid"}}));
  EXPECT_TRUE(copied) << copied.error().to_string();
  journal = take_journal();
  EXPECT_FALSE(has(journal, "copy-source-server-side-encryption")) << journal;
  // The text "replace" maps to no directive, so the header is left out and the copy still
  // succeeds. The second copy, with the exact "REPLACE", shows that the header is otherwise sent.
  EXPECT_FALSE(has(journal, "metadata-directive")) << journal;
  (void)run(client->async_copy_object_directly(bucket, "c2.bin", bucket, "plain.bin", std::nullopt,
                                               std::string("REPLACE"), {}, std::nullopt,
                                               std::nullopt));
  journal = take_journal();
  EXPECT_TRUE(has(journal, "x-qel-metadata-directive\", \"REPLACE\"")) << journal;
}

TEST_F(QelWire, PutOptionsOnTheWire) {
  WriteParameters wp;
  wp.storage_class = "NOT_A_CLASS";
  // An empty content type counts as not given, so the one from the metadata is used. In the second
  // put both are set and the write parameter wins.
  wp.content_type = "";
  MetaParameters meta;
  meta.content_type = "text/from-meta";
  (void)run(client->async_put_object_from_buffer(bucket, "p1.bin", nullptr, 0, wp, meta));
  auto journal = take_journal();
  // An unknown class is dropped without an error. The null source with size 0 in these puts stands
  // for an empty body.
  EXPECT_FALSE(has(journal, "x-qel-storage-class")) << journal;
  EXPECT_TRUE(has(journal, "text/from-meta")) << journal;
  EXPECT_FALSE(has(journal, "x-qel-forbid-overwrite")) << journal;

  wp.content_type = "text/from-write";
  wp.storage_class = "IA";
  (void)run(client->async_put_object_from_buffer(bucket, "p2.bin", nullptr, 0, wp, meta));
  journal = take_journal();
  EXPECT_TRUE(has(journal, "text/from-write")) << journal;
  EXPECT_FALSE(has(journal, "text/from-meta")) << journal;
  EXPECT_TRUE(has(journal, "x-qel-storage-class\", \"IA\"")) << journal;
}

TEST_F(QelWire, ListingsAreOnePageWithOwnerAndMetadata) {
  for (int i = 0; i < 5; ++i) put("pg/" + std::to_string(i), "x");
  take_journal();
  // Two of the five objects fit the page. The result is marked as truncated, and the journal must
  // show exactly one list request, so the call does not fetch the following pages by itself.
  auto page = run(client->async_list_objects_no_stream(bucket, "pg/", "", "", "", 2));
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(page->first.objects.size(), 2u);
  EXPECT_TRUE(page->first.is_truncated);
  auto journal = take_journal();
  EXPECT_EQ(count(journal, "\"op\": \"ListObjectsType2\""), 1u) << journal;
  EXPECT_TRUE(has(journal, "[\"fetch-meta\", \"true\"]")) << journal;
  EXPECT_TRUE(has(journal, "[\"fetch-owner\", \"true\"]")) << journal;
  EXPECT_TRUE(has(journal, "[\"max-keys\", \"2\"]")) << journal;

  // A limit of -1 means that max-keys is not sent at all, which leaves the page size to the
  // service; the five objects fit in one answer.
  auto all = run(client->async_list_objects_no_stream(bucket, "pg/", "", "", "", -1));
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ(all->first.objects.size(), 5u);
  journal = take_journal();
  EXPECT_FALSE(has(journal, "max-keys")) << journal;
}

TEST_F(QelWire, DeleteFlagsAndBatchErrors) {
  put("del.bin", "x");
  take_journal();
  (void)run(client->async_delete_object(bucket, "del.bin", std::nullopt, std::nullopt, true));
  auto journal = take_journal();
  // The last argument of the delete becomes the recursive query. The optional arguments were left
  // absent, and no skipTrash entry may appear for them.
  EXPECT_TRUE(has(journal, "[\"recursive\", \"true\"]")) << journal;
  EXPECT_FALSE(has(journal, "skipTrash")) << journal;

  // keys the service could not delete: the batch still succeeds, the detailed form names them
  const std::string answer =
      R"({"Error": [{"Key": "k1", "VersionId": "", "Code": "AccessDenied", "Message": "no"}], "Deleted": [{"Key": "k2"}]})";
  // One fault for each of the two batch deletes below. The answer is spliced in as a JSON object,
  // not as a quoted string.
  for (int i = 0; i < 2; ++i) {
    qel_fixture().add_fault(
        R"({"op": "DeleteMultiObjects", "action": "status", "status": 200, "body": )" + answer +
        R"(, "headers": {"Content-Type": "application/json"}})");
  }
  // The reply has status 200 with an error for k1 inside it. The plain form reports just the
  // response, so a caller who must know about single keys needs the detailed form.
  auto plain = run(uni().delete_multi_objects(bucket, {"k1", "k2"}));
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(plain->status_code, 200);
  auto detailed = run(uni().delete_multi_objects_detailed(bucket, {"k1", "k2"}));
  ASSERT_TRUE(detailed) << detailed.error().to_string();
  // Fatal, because the next line reads element 0. Only k1 is listed; k2 was deleted and leaves no
  // entry.
  ASSERT_EQ(detailed->errors.size(), 1u);
  EXPECT_EQ(detailed->errors[0], (DeleteKeyError{"k1", "", "AccessDenied", "no"}));
}

TEST_F(QelWire, BucketTypesAndDefaults) {
  // only the exact text "hns" makes a hierarchical bucket
  const std::pair<const char*, const char*> made[] = {
      {"HNS", "fns"}, {"hns ", "fns"}, {"", "fns"}, {"hns", "hns"}};
  int n = 0;
  for (const auto& [text, expected] : made) {
    // Numbered names, typed-0 to typed-3, keep the four creations from colliding in the shared
    // emulator.
    const std::string name = "typed-" + std::to_string(n++);
    auto created = run(client->async_create_bucket(name, text));
    ASSERT_TRUE(created) << created.error().to_string();
    auto head = run(client->async_head_bucket(name));
    ASSERT_TRUE(head) << head.error().to_string();
    EXPECT_EQ(head->first.bucket_type, expected) << "'" << text << "'";
    // A head answer carries no creation date, so the field is empty here.
    EXPECT_TRUE(head->first.creation_date.empty());
  }

  // missing headers read as single-az, fns and no project
  qel_fixture().add_fault(
      R"({"op": "HeadBucket", "action": "delay", "delay": 0, "headers": {"x-qel-az-redundancy": null, "x-qel-bucket-type": null, "x-qel-project-name": null}})");
  auto bare = run(client->async_head_bucket("chbkt"));
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(bare->first.az_redundancy, "single-az");
  // The emulator was started with chbkt as an hns bucket, so "fns" can only be the default for the
  // removed header.
  EXPECT_EQ(bare->first.bucket_type, "fns");
  EXPECT_EQ(bare->first.project_name, "");

  // the bucket-type query is answered from the read client's cache
  take_journal();
  auto t1 = run(client->async_get_bucket_type("chbkt"));
  auto t2 = run(client->async_get_bucket_type("chbkt"));
  ASSERT_TRUE(t1 && t2);
  // The real type is back, so the fault did not outlast its request, and the wrong "fns" of the
  // head above was not cached.
  EXPECT_EQ(t1->first, enumeration::BucketType::Hns);
  EXPECT_EQ(t1->second, t2->second);
  // Exactly one request for two queries: the first had to ask the service, even after the earlier
  // head of the same bucket, and the second was served from the cache.
  EXPECT_EQ(count(take_journal(), "\"op\": \"HeadBucket\""), 1u);

  // listing filters: "fns" and "hns" are sent, anything else lists every bucket
  auto flat = run(client->async_list_buckets(std::nullopt, std::string("fns")));
  ASSERT_TRUE(flat) << flat.error().to_string();
  for (const auto& b : flat->first) {
    EXPECT_EQ(b.bucket_type, "fns") << b.name;
    // Bucket listings leave the redundancy empty, whereas a head fills in "single-az" when the
    // header is missing.
    EXPECT_TRUE(b.az_redundancy.empty());
  }
  EXPECT_TRUE(has(take_journal(), "[\"x-qel-bucket-type\", \"fns\"]"));
  auto every = run(client->async_list_buckets(std::nullopt, std::string("dir")));
  ASSERT_TRUE(every) << every.error().to_string();
  // Strictly more, because hns buckets such as chbkt are missing from the filtered list. The
  // unknown filter "dir" is dropped, not refused.
  EXPECT_GT(every->first.size(), flat->first.size());
  EXPECT_FALSE(has(take_journal(), "x-qel-bucket-type"));
}

TEST_F(QelWire, CredentialRefreshReachesBothClients) {
  put("cred.bin", "x");
  // unknown keys: reads and writes are refused
  auto refreshed = run(uni().refresh_credential("AK2", "SK2", ""));
  // The refresh succeeds with keys the service does not know: it only swaps them locally, and the
  // refusal comes with the next request.
  ASSERT_TRUE(refreshed);
  // The head stands for reads and the delete for writes. A client that missed the refresh would
  // still sign with the valid old keys and succeed, failing one of these checks.
  auto denied_read = run(client->async_head_object(bucket, "cred.bin", std::nullopt, std::nullopt));
  EXPECT_FALSE(denied_read);
  auto denied_write =
      run(client->async_delete_object(bucket, "cred.bin", std::nullopt, std::nullopt, false));
  EXPECT_FALSE(denied_write);
  // once the service knows them, both work
  qel_fixture().control(qel_platform::HttpMethod::Post, "/__emulator__/credentials",
                        R"({"ak": "AK2", "sk": "SK2", "token": null})");
  // There is no second refresh: the clients already hold AK2, and only the service's view has
  // changed. The object is still there because the earlier delete was refused.
  auto read = run(client->async_head_object(bucket, "cred.bin", std::nullopt, std::nullopt));
  EXPECT_TRUE(read) << read.error().to_string();
  auto write =
      run(client->async_delete_object(bucket, "cred.bin", std::nullopt, std::nullopt, false));
  EXPECT_TRUE(write) << write.error().to_string();
}

TEST_F(QelWire, SlotsDoNothingBeforeTheyAreAwaited) {
  // Calling the operation only creates a lazy coroutine; no request leaves until it is awaited.
  auto pending = uni().put_object_from_buffer(bucket, "lazy.bin", nullptr, 0, {}, std::nullopt,
                                              NoRateLimiter{});
  auto journal = take_journal();
  EXPECT_FALSE(has(journal, "lazy.bin")) << journal;
  // An awaitable can only be moved and runs once, so it is handed over here and must not be used
  // again.
  auto done = run(std::move(pending));
  EXPECT_TRUE(done) << done.error().to_string();
  EXPECT_TRUE(has(take_journal(), "lazy.bin"));
}

}  // namespace
}  // namespace qelnativeclient_core::testing
