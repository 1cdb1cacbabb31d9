// Object read, head, put, append and modify records: translations into
// requests and the metadata header reader.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "operation_records_test_util.hpp"
#include "orb_qel_sdk/object_records.hpp"
#include "orb_qel_sdk/response_helpers.hpp"
#include "orb_qel_sdk/body_reader.hpp"

namespace {

using namespace orb_qel_sdk;
using namespace records_test;
using object::GetObjectInput;
using object::HeadObjectOutput;

// ------------------------------------------------------------------ GetObject

struct GetCase {
  const char* name;
  std::function<void(GetObjectInput&)> edit;
  HeaderMap header;
  std::optional<QueryMap> query;
  std::string error;  // client error message, empty on success
};

TEST(ObjectRecords, GetObjectTranslation) {
  const std::vector<GetCase> cases = {
      {"defaults", [](GetObjectInput&) {}, {}, std::nullopt, ""},
      {"range text kept as is", [](GetObjectInput& in) { in.range = "bytes="; }, {{"Range", "bytes="}}, std::nullopt, ""},
      {"range text wins over numbers",
       [](GetObjectInput& in) {
         in.range = "bytes=1-2";
         in.range_start = 5;
         in.range_end = 9;
       },
       {{"Range", "bytes=1-2"}}, std::nullopt, ""},
      {"range without the plural", [](GetObjectInput& in) { in.range = "byte=0-1"; }, {}, std::nullopt,
       "invalid range format"},
      {"bare number range", [](GetObjectInput& in) { in.range = "0-1"; }, {}, std::nullopt, "invalid range format"},
      {"first byte only",
       [](GetObjectInput& in) {
         in.range_start = 0;
         in.range_end = 0;
       },
       {{"Range", "bytes=0-0"}}, std::nullopt, ""},
      {"end before start",
       [](GetObjectInput& in) {
         in.range_start = 5;
         in.range_end = 4;
       },
       {}, std::nullopt, ""},
      {"open range", [](GetObjectInput& in) { in.range_start = 3; }, {}, std::nullopt, ""},
      {"traffic limit and part number",
       [](GetObjectInput& in) {
         in.traffic_limit = 8192;
         in.part_number = 2;
       },
       {{"x-qel-traffic-limit", "8192"}}, QueryMap{{"partNumber", "2"}}, ""},
      {"part number 0 and traffic 0",
       [](GetObjectInput& in) {
         in.part_number = 0;
         in.traffic_limit = 0;
       },
       {}, std::nullopt, ""},
      {"query parameters",
       [](GetObjectInput& in) {
         in.version_id = "v1";
         in.upload_id = "u1";
         in.response_content_disposition = "attachment; filename=\xe4\xb8\xad.txt";
         in.response_content_type = "text/plain";
         in.response_expires = utc(2024, 3, 5, 7, 8, 9);
         in.process = "image/resize";
         in.doc_page = 3;
         in.doc_src_type = enumeration::DocSrcType::Docx;
         in.doc_dst_type = enumeration::DocDstType::Pdf;
       },
       {},
       QueryMap{{"versionId", "v1"},
                {"uploadId", "u1"},
                {"response-content-disposition", "attachment; filename=%E4%B8%AD.txt"},
                {"response-content-type", "text/plain"},
                {"response-expires", "Tue, 05 Mar 2024 07:08:09 GMT"},
                {"x-qel-process", "image/resize"},
                {"x-qel-doc-page", "3"},
                {"x-qel-doc-src-type", "docx"},
                {"x-qel-doc-dst-type", "pdf"}},
       ""},
      {"conditions and customer key",
       [](GetObjectInput& in) {
         in.if_match = "\"e1\"";
         in.if_modified_since = utc(2024, 1, 2, 3, 4, 5);
         in.ssec_algorithm = "AES256";
         in.ssec_key = "a2V5";
         in.ssec_key_md5 = "bWQ1";
       },
       {{"If-Match", "\"e1\""},
        {"If-Modified-Since", "Tue, 02 Jan 2024 03:04:05 GMT"},
        {"x-qel-server-side-encryption-customer-algorithm", "AES256"},
        {"x-qel-server-side-encryption-customer-key", "a2V5"},
        {"x-qel-server-side-encryption-customer-key-md5", "bWQ1"}},
       std::nullopt, ""},
      {"customer key without its digest",
       [](GetObjectInput& in) {
         in.ssec_algorithm = "AES256";
         in.ssec_key = "a2V5";
       },
       {}, std::nullopt, "empty ssec key or ssec key md5"},
      {"unknown customer algorithm", [](GetObjectInput& in) { in.ssec_algorithm = "SM4"; }, {}, std::nullopt,
       "invalid encryption-decryption algorithm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GetObjectInput in = GetObjectInput::new_input(" bkt ", "dir/k");
    c.edit(in);
    auto r = in.trans(default_config());
    if (!c.error.empty()) {
      EXPECT_EQ(client_message(r), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().error();
    expect_shape(*r, {"GetObject", HttpMethod::Get, "bkt", "dir/k", c.header, c.query});
    EXPECT_FALSE(r->body.has_value());
  }
}

TEST(ObjectRecords, GetObjectContextPrefersBlockingListener) {
  GetObjectInput in = GetObjectInput::new_input("bkt", "k");
  ASSERT_TRUE(in.trans(default_config()));
  EXPECT_FALSE(in.trans(default_config())->request_context.has_value());

  auto limiter = common::RateLimiter::create(100, 100);
  in.rate_limiter = limiter;
  in.data_transfer_listener = std::make_shared<NullBlockingSender>();
  in.async_data_transfer_listener = async_sender();
  auto r = in.trans(default_config());
  ASSERT_TRUE(r && r->request_context);
  EXPECT_EQ(r->request_context->rate_limiter, limiter);
  EXPECT_EQ(r->request_context->data_transfer_listener, in.data_transfer_listener);
  EXPECT_EQ(r->request_context->async_data_transfer_listener, nullptr);
  EXPECT_FALSE(r->request_context->pre_data_crc64.has_value());
  EXPECT_EQ(limiter.use_count(), 3);  // shared, not moved out of the input
}

TEST(ObjectRecords, HeadObjectAndFileStatusTranslation) {
  auto head = object::HeadObjectInput::new_input("bkt", "k");
  auto r = head.trans(default_config());
  ASSERT_TRUE(r);
  expect_shape(*r, {"HeadObject", HttpMethod::Head, "bkt", "k", {}, std::nullopt});

  head.version_id = "v9";
  head.if_none_match = "*";
  head.if_unmodified_since = utc(2024, 1, 2, 3, 4, 5);
  r = head.trans(default_config());
  ASSERT_TRUE(r);
  expect_shape(*r, {"HeadObject",
                    HttpMethod::Head,
                    "bkt",
                    "k",
                    {{"If-None-Match", "*"}, {"If-Unmodified-Since", "Tue, 02 Jan 2024 03:04:05 GMT"}},
                    QueryMap{{"versionId", "v9"}}});

  head.ssec_algorithm = "aes256";
  EXPECT_EQ(client_message(head.trans(default_config())), "invalid encryption-decryption algorithm");

  object::GetFileStatusInput stat{.bucket = "bkt", .key = "a/b"};
  auto s = stat.trans(default_config());
  ASSERT_TRUE(s);
  expect_shape(*s, {"GetFileStatus", HttpMethod::Get, "bkt", "a/b", {}, QueryMap{{"stat", ""}}});
}

// ------------------------------------------------------------ parse_by_header

TEST(ObjectRecords, HeadOutputReadsEveryHeader) {
  http::ResponseHeaders h = {
      {"ETag", "\"abc\""},
      {"Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT"},
      {"x-qel-last-modified-ns", "1500000007"},
      {"x-qel-delete-marker", "true"},
      {"x-qel-server-side-encryption-customer-algorithm", "AES256"},
      {"x-qel-server-side-encryption-customer-key-md5", "bWQ1"},
      {"x-qel-version-id", "v1"},
      {"x-qel-website-redirect-location", "/other"},
      {"x-qel-object-type", "Appendable"},
      {"x-qel-hash-crc64ecma", "18446744073709551615"},
      {"content-length", "42"},
      {"Cache-Control", "no-cache"},
      {"Content-Disposition", "attachment; filename=%E4%B8%AD+x.txt"},
      {"Content-Encoding", "gzip"},
      {"Content-Language", "en"},
      {"Content-Type", "text/plain"},
      {"Expires", "Wed, 03 Jan 2024 00:00:00 GMT"},
      {"x-qel-restore", " ongoing-request=\"true\" "},
      {"x-qel-restore-request-date", "Mon, 01 Jan 2024 00:00:00 GMT"},
      {"x-qel-restore-expiry-days", "7"},
      {"x-qel-restore-tier", "Bulk"},
      {"x-qel-server-side-encryption", "kms"},
      {"x-qel-server-side-encryption-kms-key-id", "kid"},
      {"x-qel-storage-class", "IA"},
      {"x-qel-replication-status", "REPLICA"},
      {"x-qel-tagging-count", "3"},
      {"x-qel-symlink-target-size", "100"},
      {"x-qel-expiration", "expiry-date=\"x\""},
      {"x-qel-directory", "true"},
  };
  common::RequestInfo info{.request_id = "rid", .id2 = "id2", .status_code = 200, .header = {{"etag", "\"abc\""}}};
  auto out = HeadObjectOutput::parse_by_header(h, info, {{"a", "b"}});
  ASSERT_TRUE(out) << out.error().error();
  EXPECT_EQ(out->request_info, info);
  EXPECT_EQ(out->etag, "\"abc\"");
  EXPECT_EQ(out->last_modified, utc(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(out->last_modified_ns, utc(2024, 1, 2, 3, 4, 6) + std::chrono::nanoseconds(500000007));
  EXPECT_TRUE(out->delete_marker);
  EXPECT_EQ(out->ssec_algorithm, "AES256");
  EXPECT_EQ(out->ssec_key_md5, "bWQ1");
  EXPECT_EQ(out->version_id, "v1");
  EXPECT_EQ(out->website_redirect_location, "/other");
  EXPECT_EQ(out->object_type, "Appendable");
  EXPECT_EQ(out->hash_crc64ecma, 18446744073709551615ULL);
  EXPECT_EQ(out->content_length, 42);
  EXPECT_EQ(out->cache_control, "no-cache");
  EXPECT_EQ(out->content_disposition, "attachment; filename=\xe4\xb8\xad+x.txt");
  EXPECT_EQ(out->content_encoding, "gzip");
  EXPECT_EQ(out->content_language, "en");
  EXPECT_EQ(out->content_type, "text/plain");
  EXPECT_EQ(out->expires, utc(2024, 1, 3, 0, 0, 0));
  ASSERT_TRUE(out->restore_info);
  EXPECT_TRUE(out->restore_info->ongoing_request);
  EXPECT_FALSE(out->restore_info->expiry_date);
  ASSERT_TRUE(out->restore_info->restore_param);
  EXPECT_EQ(out->restore_info->restore_param->request_date, utc(2024, 1, 1, 0, 0, 0));
  EXPECT_EQ(out->restore_info->restore_param->expiry_days, 7);
  EXPECT_EQ(out->restore_info->restore_param->tier, enumeration::TierType::Bulk);
  EXPECT_EQ(out->server_side_encryption, "kms");
  EXPECT_EQ(out->server_side_encryption_key_id, "kid");
  EXPECT_EQ(out->storage_class, enumeration::StorageClassType::Ia);
  EXPECT_EQ(out->replication_status, enumeration::ReplicationStatusType::Replica);
  EXPECT_EQ(out->tagging_count, 3);
  EXPECT_EQ(out->symlink_target_size, 100);
  EXPECT_EQ(out->expiration, "expiry-date=\"x\"");
  EXPECT_TRUE(out->is_directory);
  EXPECT_EQ(out->meta, (object::UserMeta{{"a", "b"}}));
}

TEST(ObjectRecords, HeadOutputDefaultsAndMarkers) {
  auto empty = HeadObjectOutput::parse_by_header({}, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->content_length, -1);
  EXPECT_EQ(empty->symlink_target_size, -1);
  EXPECT_EQ(empty->hash_crc64ecma, 0u);
  EXPECT_EQ(empty->tagging_count, 0);
  EXPECT_FALSE(empty->last_modified || empty->last_modified_ns || empty->expires || empty->restore_info);
  EXPECT_FALSE(empty->storage_class || empty->replication_status);

  struct Case {
    const char* name;
    http::ResponseHeaders headers;
    std::function<void(const HeadObjectOutput&)> check;
  };
  const std::vector<Case> cases = {
      {"capital True is not a marker",
       {{"x-qel-delete-marker", "True"}, {"x-qel-directory", "TRUE"}},
       [](const HeadObjectOutput& o) { EXPECT_FALSE(o.delete_marker || o.is_directory); }},
      {"nanoseconds 0 give no precise date",
       {{"Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT"}, {"x-qel-last-modified-ns", "0"}},
       [](const HeadObjectOutput& o) {
         EXPECT_TRUE(o.last_modified);
         EXPECT_FALSE(o.last_modified_ns);
       }},
      {"nanoseconds without a date", {{"x-qel-last-modified-ns", "5"}},
       [](const HeadObjectOutput& o) { EXPECT_FALSE(o.last_modified_ns); }},
      {"finished restore",
       {{"x-qel-restore", "ongoing-request=\"false\", expiry-date=\"Fri, 05 Jan 2024 00:00:00 GMT\""}},
       [](const HeadObjectOutput& o) {
         ASSERT_TRUE(o.restore_info);
         EXPECT_FALSE(o.restore_info->ongoing_request);
         EXPECT_EQ(o.restore_info->expiry_date, utc(2024, 1, 5, 0, 0, 0));
         EXPECT_FALSE(o.restore_info->restore_param);
       }},
      {"finished restore without a date",
       {{"x-qel-restore", "ongoing-request=\"false\", expiry-date=\""}},
       [](const HeadObjectOutput& o) {
         ASSERT_TRUE(o.restore_info);
         EXPECT_FALSE(o.restore_info->expiry_date);
       }},
      {"unknown restore text", {{"x-qel-restore", "ongoing-request=true"}},
       [](const HeadObjectOutput& o) { EXPECT_FALSE(o.restore_info); }},
      {"lower-case replication status and unknown class",
       {{"x-qel-replication-status", "pending"}, {"x-qel-storage-class", "standard"}},
       [](const HeadObjectOutput& o) { EXPECT_FALSE(o.replication_status || o.storage_class); }},
      {"non-ASCII value reads as absent", {{"Content-Type", "text/\xc3\xa9"}, {"content-length", "1\xc3\xa9"}},
       [](const HeadObjectOutput& o) {
         EXPECT_EQ(o.content_type, "");
         EXPECT_EQ(o.content_length, -1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = HeadObjectOutput::parse_by_header(c.headers, {}, {});
    ASSERT_TRUE(out) << out.error().error();
    c.check(*out);
  }
}

TEST(ObjectRecords, HeadOutputFailures) {
  struct Case {
    http::ResponseHeaders headers;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"Last-Modified", "yesterday"}}, "parse date time error with input yesterday"},
      {{{"Expires", "0"}}, "parse date time error with input 0"},
      {{{"x-qel-last-modified-ns", "-1"}}, "parse value error with input -1"},
      {{{"x-qel-hash-crc64ecma", "12a"}}, "parse value error with input 12a"},
      {{{"Content-Length", "1.5"}}, "parse value error with input 1.5"},
      {{{"x-qel-tagging-count", "x"}}, "parse value error with input x"},
      {{{"x-qel-symlink-target-size", "+"}}, "parse value error with input +"},
      {{{"x-qel-restore", "ongoing-request=\"true\""}, {"x-qel-restore-expiry-days", "seven"}},
       "parse value error with input seven"},
      {{{"x-qel-restore", "ongoing-request=\"true\""}, {"x-qel-restore-request-date", "soon"}},
       "parse date time error with input soon"},
      {{{"x-qel-restore", "ongoing-request=\"false\", expiry-date=\"later\""}},
       "parse date time error with input later"},
  };
  for (const auto& c : cases) {
    auto out = HeadObjectOutput::parse_by_header(c.headers, {}, {});
    EXPECT_EQ(client_message(out), c.message);
  }
}

TEST(ObjectRecords, FileStatusReader) {
  using object::GetFileStatusOutput;
  auto ok = internal::parse_json_by_buf<GetFileStatusOutput>(
      R"({"Key":"a/b","Size":-1,"Other":{"x":[1]},"LastModified":"2024-01-02T03:04:05Z","CRC64":"12","Type":"file"} )");
  ASSERT_TRUE(ok) << ok.error().error();
  EXPECT_EQ(ok->key, "a/b");
  EXPECT_EQ(ok->size, -1);
  EXPECT_EQ(ok->last_modified_text, "2024-01-02T03:04:05Z");
  EXPECT_EQ(ok->crc64, "12");
  EXPECT_EQ(ok->crc32, "");
  EXPECT_EQ(ok->file_type, "file");
  EXPECT_FALSE(ok->last_modified);

  auto null_date = internal::parse_json_by_buf<GetFileStatusOutput>(R"({"LastModified":null})");
  ASSERT_TRUE(null_date);
  EXPECT_FALSE(null_date->last_modified_text);

  for (const char* bad : {R"({"Size":9223372036854775808})", R"({"Key":"a","Key":"b"})", R"({"ETag":null})",
                          R"({"Size":1} x)", R"("text")"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(client_message(internal::parse_json_by_buf<GetFileStatusOutput>(bad)), "parse json error");
  }
}

}  // namespace
