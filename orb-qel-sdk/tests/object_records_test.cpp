// Object read, head, put, append and modify records: translations into
// requests and the metadata header reader.
#include "orb_qel_sdk/object_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "operation_records_test_util.hpp"
#include "orb_qel_sdk/body_reader.hpp"
#include "orb_qel_sdk/response_helpers.hpp"

namespace {

using namespace orb_qel_sdk;
using namespace records_test;
using object::GetObjectInput;
using object::HeadObjectOutput;

// ------------------------------------------------------------------ GetObject

struct GetCase {
  const char* name;
  // Applied to a fresh, valid input before translation, so rows cannot affect each other.
  std::function<void(GetObjectInput&)> edit;
  HeaderMap header;
  // No value means the request must have no query at all, which is a different expectation from an
  // empty map.
  std::optional<QueryMap> query;
  std::string error;  // client error message, empty on success
};

// The table covers ranges, optional numbers, query parameters, conditions and customer keys. A row
// with an error text stops after the message check. The others compare the full request, and a
// read must never carry a body.
TEST(ObjectRecords, GetObjectTranslation) {
  const std::vector<GetCase> cases = {
      {"defaults", [](GetObjectInput&) {}, {}, std::nullopt, ""},
      {"range text kept as is",
       [](GetObjectInput& in) { in.range = "bytes="; },
       {{"Range", "bytes="}},
       std::nullopt,
       ""},
      {"range text wins over numbers",
       [](GetObjectInput& in) {
         // Both forms are given and disagree. The text must be sent and 5 to 9 ignored, so the two
         // are not merged.
         in.range = "bytes=1-2";
         in.range_start = 5;
         in.range_end = 9;
       },
       {{"Range", "bytes=1-2"}},
       std::nullopt,
       ""},
      {"range without the plural",
       [](GetObjectInput& in) { in.range = "byte=0-1"; },
       {},
       std::nullopt,
       "invalid range format"},
      {"bare number range",
       [](GetObjectInput& in) { in.range = "0-1"; },
       {},
       std::nullopt,
       "invalid range format"},
      {"first byte only",
       [](GetObjectInput& in) {
         // Zero is a valid end as well as a valid start. The pair 0 and 0 asks for exactly one
         // byte, and treating zero as unset would lose the header.
         in.range_start = 0;
         in.range_end = 0;
       },
       {{"Range", "bytes=0-0"}},
       std::nullopt,
       ""},
      {"end before start",
       [](GetObjectInput& in) {
         // A reversed pair sends no range header and raises no error. The next row shows the same
         // for a start without an end, so the numeric form needs both.
         in.range_start = 5;
         in.range_end = 4;
       },
       {},
       std::nullopt,
       ""},
      {"open range", [](GetObjectInput& in) { in.range_start = 3; }, {}, std::nullopt, ""},
      {"traffic limit and part number",
       [](GetObjectInput& in) {
         // The two numbers take different routes: the limit becomes a header, and the part number
         // becomes a query parameter.
         in.traffic_limit = 8192;
         in.part_number = 2;
       },
       {{"x-qel-traffic-limit", "8192"}},
       QueryMap{{"partNumber", "2"}},
       ""},
      {"part number 0 and traffic 0",
       [](GetObjectInput& in) {
         // Here zero means not set for both fields, and with nothing else to send the query is
         // absent. The part upload records differ: they do send partNumber 0.
         in.part_number = 0;
         in.traffic_limit = 0;
       },
       {},
       std::nullopt,
       ""},
      {"query parameters",
       [](GetObjectInput& in) {
         in.version_id = "v1";
         in.upload_id = "u1";
         // Only the non-ASCII character is encoded. The blank, the semicolon and the equals sign
         // must come through as they are.
         in.response_content_disposition = "attachment; filename=\xe4\xb8\xad.txt";
         in.response_content_type = "text/plain";
         // A date in the query uses the same HTTP date form, in GMT, as the dates sent in headers.
         in.response_expires = utc(2024, 3, 5, 7, 8, 9);
         in.process = "image/resize";
         // A page number is sent as text, and the two document types use the lower-case names
         // "docx" and "pdf".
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
         // The quotes belong to the ETag and must be sent unchanged.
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
       std::nullopt,
       ""},
      {"customer key without its digest",
       [](GetObjectInput& in) {
         // The algorithm and the key are set but the digest is not. The three customer key fields
         // are needed together.
         in.ssec_algorithm = "AES256";
         in.ssec_key = "a2V5";
       },
       {},
       std::nullopt,
       "empty ssec key or ssec key md5"},
      {"unknown customer algorithm",
       [](GetObjectInput& in) { in.ssec_algorithm = "SM4"; },
       {},
       std::nullopt,
       "invalid encryption-decryption algorithm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The blanks around the bucket must be gone in the expected shape, whereas the slash in the
    // key stays.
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
  // With neither limiter nor listener the request has no context at all. Code that uses the
  // context has to allow for its absence.
  ASSERT_TRUE(in.trans(default_config()));
  EXPECT_FALSE(in.trans(default_config())->request_context.has_value());

  auto limiter = common::RateLimiter::create(100, 100);
  in.rate_limiter = limiter;
  // Both kinds of listener are set on purpose. Only the blocking one may reach the context, and
  // the asynchronous one must be left null there.
  in.data_transfer_listener = std::make_shared<NullBlockingSender>();
  in.async_data_transfer_listener = async_sender();
  auto r = in.trans(default_config());
  ASSERT_TRUE(r && r->request_context);
  EXPECT_EQ(r->request_context->rate_limiter, limiter);
  EXPECT_EQ(r->request_context->data_transfer_listener, in.data_transfer_listener);
  EXPECT_EQ(r->request_context->async_data_transfer_listener, nullptr);
  // A read has no earlier checksum to continue from, so this member stays unset even though a
  // context exists.
  EXPECT_FALSE(r->request_context->pre_data_crc64.has_value());
  // The three holders are the local variable, the input and the context of the request just built.
  EXPECT_EQ(limiter.use_count(), 3);  // shared, not moved out of the input
}

// Both operations are reads of metadata only, but they differ in method: HeadObject uses HEAD,
// while GetFileStatus uses GET with an empty "stat" query parameter.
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
  expect_shape(*r,
               {"HeadObject",
                HttpMethod::Head,
                "bkt",
                "k",
                {{"If-None-Match", "*"}, {"If-Unmodified-Since", "Tue, 02 Jan 2024 03:04:05 GMT"}},
                QueryMap{{"versionId", "v9"}}});

  // The algorithm name is compared with its case, so "aes256" is refused although "AES256" is
  // accepted elsewhere in these tests.
  head.ssec_algorithm = "aes256";
  EXPECT_EQ(client_message(head.trans(default_config())),
            "invalid encryption-decryption algorithm");

  object::GetFileStatusInput stat{.bucket = "bkt", .key = "a/b"};
  auto s = stat.trans(default_config());
  ASSERT_TRUE(s);
  expect_shape(*s, {"GetFileStatus", HttpMethod::Get, "bkt", "a/b", {}, QueryMap{{"stat", ""}}});
}

// ------------------------------------------------------------ parse_by_header

TEST(ObjectRecords, HeadOutputReadsEveryHeader) {
  // One header for each field that is read, with values chosen so that a mix-up of two fields
  // shows. The names mix upper and lower case, since lookup must not depend on it.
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
  // The header map in here is separate from the one being parsed. The info must come back whole
  // and equal, as a plain pass-through.
  common::RequestInfo info{
      .request_id = "rid", .id2 = "id2", .status_code = 200, .header = {{"etag", "\"abc\""}}};
  // Metadata is handed in as an argument already decoded, and it must reappear unchanged in the
  // output. It is not gathered from the headers here.
  auto out = HeadObjectOutput::parse_by_header(h, info, {{"a", "b"}});
  ASSERT_TRUE(out) << out.error().error();
  EXPECT_EQ(out->request_info, info);
  EXPECT_EQ(out->etag, "\"abc\"");
  EXPECT_EQ(out->last_modified, utc(2024, 1, 2, 3, 4, 5));
  // The nanosecond header is an offset added to Last-Modified, and it may exceed one second:
  // 1500000007 moves 03:04:05 to 03:04:06 plus 500000007 nanoseconds.
  EXPECT_EQ(out->last_modified_ns, utc(2024, 1, 2, 3, 4, 6) + std::chrono::nanoseconds(500000007));
  EXPECT_TRUE(out->delete_marker);
  EXPECT_EQ(out->ssec_algorithm, "AES256");
  EXPECT_EQ(out->ssec_key_md5, "bWQ1");
  EXPECT_EQ(out->version_id, "v1");
  EXPECT_EQ(out->website_redirect_location, "/other");
  EXPECT_EQ(out->object_type, "Appendable");
  // This is the largest unsigned 64-bit value. Reading it through a signed type would overflow.
  EXPECT_EQ(out->hash_crc64ecma, 18446744073709551615ULL);
  EXPECT_EQ(out->content_length, 42);
  EXPECT_EQ(out->cache_control, "no-cache");
  // The encoded bytes are decoded, but the plus sign stays a plus. This is percent decoding, not
  // form decoding, which would turn it into a blank.
  EXPECT_EQ(out->content_disposition, "attachment; filename=\xe4\xb8\xad+x.txt");
  EXPECT_EQ(out->content_encoding, "gzip");
  EXPECT_EQ(out->content_language, "en");
  EXPECT_EQ(out->content_type, "text/plain");
  EXPECT_EQ(out->expires, utc(2024, 1, 3, 0, 0, 0));
  // The restore header was given with a blank at each end, and it must still be recognised. A
  // running restore has no expiry date yet.
  ASSERT_TRUE(out->restore_info);
  EXPECT_TRUE(out->restore_info->ongoing_request);
  EXPECT_FALSE(out->restore_info->expiry_date);
  // This part is built from three further headers: the request date, the number of days and the
  // tier.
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
  // The two sizes use -1 for unknown, because 0 is a possible size. The checksum and the tag count
  // fall back to 0 instead, so for them an absent header and a zero look the same.
  EXPECT_EQ(empty->content_length, -1);
  EXPECT_EQ(empty->symlink_target_size, -1);
  EXPECT_EQ(empty->hash_crc64ecma, 0u);
  EXPECT_EQ(empty->tagging_count, 0);
  EXPECT_FALSE(empty->last_modified || empty->last_modified_ns || empty->expires ||
               empty->restore_info);
  EXPECT_FALSE(empty->storage_class || empty->replication_status);

  struct Case {
    const char* name;
    http::ResponseHeaders headers;
    // Each row checks only the fields it is about. That keeps the table short and leaves the
    // remaining defaults to the block above.
    std::function<void(const HeadObjectOutput&)> check;
  };
  // These are odd but tolerated inputs: each row must parse without error, and the check tells
  // which fields were filled. Headers that make parsing fail are in HeadOutputFailures.
  const std::vector<Case> cases = {
      {"capital True is not a marker",
       {{"x-qel-delete-marker", "True"}, {"x-qel-directory", "TRUE"}},
       [](const HeadObjectOutput& o) { EXPECT_FALSE(o.delete_marker || o.is_directory); }},
      {"nanoseconds 0 give no precise date",
       {{"Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT"}, {"x-qel-last-modified-ns", "0"}},
       [](const HeadObjectOutput& o) {
         // An offset of 0 counts as no precise date, although the plain date is still read. The
         // row after it shows that an offset without Last-Modified gives nothing either, since
         // there is no date to add it to.
         EXPECT_TRUE(o.last_modified);
         EXPECT_FALSE(o.last_modified_ns);
       }},
      {"nanoseconds without a date",
       {{"x-qel-last-modified-ns", "5"}},
       [](const HeadObjectOutput& o) { EXPECT_FALSE(o.last_modified_ns); }},
      {"finished restore",
       {{"x-qel-restore",
         "ongoing-request=\"false\", expiry-date=\"Fri, 05 Jan 2024 00:00:00 GMT\""}},
       [](const HeadObjectOutput& o) {
         // A finished restore carries its expiry date inside the same header text. The separate
         // restore headers are missing here, so no parameters are expected.
         ASSERT_TRUE(o.restore_info);
         EXPECT_FALSE(o.restore_info->ongoing_request);
         EXPECT_EQ(o.restore_info->expiry_date, utc(2024, 1, 5, 0, 0, 0));
         EXPECT_FALSE(o.restore_info->restore_param);
       }},
      {"finished restore without a date",
       {{"x-qel-restore", "ongoing-request=\"false\", expiry-date=\""}},
       [](const HeadObjectOutput& o) {
         // The text stops right after the opening quote of the date. The restore still counts as
         // finished, only without a date, and this is not an error.
         ASSERT_TRUE(o.restore_info);
         EXPECT_FALSE(o.restore_info->expiry_date);
       }},
      {"unknown restore text",
       {{"x-qel-restore", "ongoing-request=true"}},
       [](const HeadObjectOutput& o) { EXPECT_FALSE(o.restore_info); }},
      {"lower-case replication status and unknown class",
       {{"x-qel-replication-status", "pending"}, {"x-qel-storage-class", "standard"}},
       [](const HeadObjectOutput& o) { EXPECT_FALSE(o.replication_status || o.storage_class); }},
      {"non-ASCII value reads as absent",
       {{"Content-Type", "text/\xc3\xa9"}, {"content-length", "1\xc3\xa9"}},
       [](const HeadObjectOutput& o) {
         // The whole value is ignored, not just the bad byte. So the length falls back to -1 and
         // does not fail to parse, as the ASCII text "12a" does for the checksum.
         EXPECT_EQ(o.content_type, "");
         EXPECT_EQ(o.content_length, -1);
       }},
      {"the first of a repeated name is read, whatever the case of either",
       {{"content-length", "5"},
        {"Content-Length", "7"},
        {"etag", "a"},
        {"ETAG", "b"},
        {"X-QEL-STORAGE-CLASS", "IA"},
        {"x-qel-storage-class", "STANDARD"}},
       [](const HeadObjectOutput& o) {
         // The list is searched in order without regard to case, so 5 is taken and 7 is never
         // seen. The storage class shows that this holds when the upper-case spelling comes first.
         EXPECT_EQ(o.content_length, 5);
         EXPECT_EQ(o.etag, "a");
         EXPECT_EQ(o.storage_class, enumeration::StorageClassType::Ia);
       }},
      {"an unusable first value hides a later one",
       {{"Content-Length", "1\xc3\xa9"}, {"Content-Length", "9"}, {"ETag", "\x01"}, {"ETag", "e"}},
       [](const HeadObjectOutput& o) {
         // The first match decides even when its value cannot be used: non-ASCII bytes in one
         // case, a control character in the other. The search does not move on to the good value
         // behind it.
         EXPECT_EQ(o.content_length, -1);
         EXPECT_EQ(o.etag, "");
       }},
      {"empty and blank values read as absent",
       {{"Content-Length", ""},
        {"x-qel-hash-crc64ecma", "  "},
        {"Last-Modified", ""},
        {"Expires", ""},
        {"x-qel-symlink-target-size", ""},
        {"Content-Disposition", ""},
        {"x-qel-restore", ""}},
       [](const HeadObjectOutput& o) {
         // An empty number or date is treated like a missing header, and blanks alone count as
         // empty for the checksum. Without this rule they would be parse errors.
         EXPECT_EQ(o.content_length, -1);
         EXPECT_EQ(o.hash_crc64ecma, 0u);
         EXPECT_FALSE(o.last_modified || o.expires || o.restore_info);
         EXPECT_EQ(o.symlink_target_size, -1);
         EXPECT_EQ(o.content_disposition, "");
       }},
      {"a disposition that does not decode reads as empty",
       {{"Content-Disposition", "a%ff"}},
       [](const HeadObjectOutput& o) { EXPECT_EQ(o.content_disposition, ""); }},
  };
  // The table's last row decodes %ff to a byte that is not valid UTF-8. The field then reads as
  // empty and the rest of the output is still produced.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = HeadObjectOutput::parse_by_header(c.headers, {}, {});
    ASSERT_TRUE(out) << out.error().error();
    c.check(*out);
  }
}

// Any one of these headers makes the whole output fail. The message repeats the offending text,
// which lets a row show exactly which value was being read.
TEST(ObjectRecords, HeadOutputFailures) {
  struct Case {
    http::ResponseHeaders headers;
    std::string message;
  };
  // Near misses are included on purpose: digits followed by a letter, a lone sign, a fraction, and
  // "0" as a date. The restore rows need x-qel-restore beside the bad value, because the days and
  // the request date belong to a restore.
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
      // The first value of a name is the one read, and the fields are read in a fixed order:
      // the first bad one in that order names the error, wherever it stands in the list.
      {{{"Content-Length", "x"}, {"Content-Length", "5"}}, "parse value error with input x"},
      {{{"x-qel-tagging-count", "t"}, {"x-qel-hash-crc64ecma", "c"}, {"Last-Modified", "never"}},
       "parse date time error with input never"},
      {{{"x-qel-symlink-target-size", "s"}, {"content-length", "n"}},
       "parse value error with input n"},
  };
  // The request info and metadata are left empty, so the headers are the only possible cause of a
  // failure.
  for (const auto& c : cases) {
    auto out = HeadObjectOutput::parse_by_header(c.headers, {}, {});
    EXPECT_EQ(client_message(out), c.message);
  }
}

TEST(ObjectRecords, FileStatusReader) {
  using object::GetFileStatusOutput;
  // The text is valid but untidy: an unknown member with nested content, a negative size and a
  // blank after the closing brace are all accepted.
  auto ok = internal::parse_json_by_buf<GetFileStatusOutput>(
      R"({"Key":"a/b","Size":-1,"Other":{"x":[1]},"LastModified":"2024-01-02T03:04:05Z","CRC64":"12","Type":"file"} )");
  ASSERT_TRUE(ok) << ok.error().error();
  EXPECT_EQ(ok->key, "a/b");
  EXPECT_EQ(ok->size, -1);
  EXPECT_EQ(ok->last_modified_text, "2024-01-02T03:04:05Z");
  // The checksum is kept as text here, unlike the number read from the headers of HeadObject. A
  // missing one is an empty string.
  EXPECT_EQ(ok->crc64, "12");
  EXPECT_EQ(ok->crc32, "");
  EXPECT_EQ(ok->file_type, "file");
  // The typed date stays unset although its text was read. Parsing the JSON does not convert it.
  EXPECT_FALSE(ok->last_modified);

  // Null is allowed for the date and reads as no value. The list below shows that it is refused
  // for the ETag.
  auto null_date = internal::parse_json_by_buf<GetFileStatusOutput>(R"({"LastModified":null})");
  ASSERT_TRUE(null_date);
  EXPECT_FALSE(null_date->last_modified_text);

  // In order: a size one above the largest signed 64-bit number, a repeated member, null for a
  // plain text field, trailing text, and a document that is a string and not an object.
  for (const char* bad : {R"({"Size":9223372036854775808})", R"({"Key":"a","Key":"b"})",
                          R"({"ETag":null})", R"({"Size":1} x)", R"("text")"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(client_message(internal::parse_json_by_buf<GetFileStatusOutput>(bad)),
              "parse json error");
  }
}

// ---------------------------------------------------------------- Put

TEST(ObjectRecords, PutHeaderSequence) {
  // Nearly all options are set at once, and the complete header map is compared, so a renamed,
  // lost or additional header shows. The key keeps its blank and its UTF-8 bytes at this stage.
  auto in = object::PutObjectFromBufferInput::new_input(" bkt ", "a b/\xe4\xb8\xad.txt");
  // A reference, not a copy: the assignments below change the input that is translated.
  auto& b = in.basic_input;
  b.content_md5 = "md5==";
  b.content_sha256 = "sha";
  b.cache_control = "no-cache";
  b.content_disposition = "attachment; filename=\xe4\xb8\xad.txt";
  b.content_encoding = "gzip";
  b.content_language = "en";
  b.content_type = "text/plain";
  b.grant_read = "id=1";
  b.server_side_encryption = "kms";
  b.server_side_encryption_key_id = "kid";
  b.website_redirect_location = "/r";
  b.callback = "cb";
  b.callback_var = "cv";
  b.if_match = "e1";
  b.if_none_match = "*";
  b.tagging = "a=b";
  b.notification_custom_parameters = "n";
  b.meta = {{"name", "x y"}};
  // A length of 0 is an explicit value and must be sent. The unset mark is negative, as the -1 in
  // the buffer test shows.
  b.content_length = 0;
  b.traffic_limit = 10;
  // Zero is sent here too, unlike a traffic limit of 0, which is left out.
  b.object_expires = 0;
  b.expires = utc(2024, 3, 5, 7, 8, 9);
  b.forbid_overwrite = true;
  b.acl = enumeration::ACLType::PublicRead;
  b.storage_class = enumeration::StorageClassType::Archive;
  auto r = in.trans(default_config());
  ASSERT_TRUE(r) << r.error().error();
  expect_shape(*r, {"PutObjectFromBuffer",
                    HttpMethod::Put,
                    "bkt",
                    "a b/\xe4\xb8\xad.txt",
                    {{"Content-Length", "0"},
                     {"Cache-Control", "no-cache"},
                     {"Content-Type", "text/plain"},
                     {"Content-Language", "en"},
                     {"Content-Encoding", "gzip"},
                     {"Content-Disposition", "attachment; filename=%E4%B8%AD.txt"},
                     {"Expires", "Tue, 05 Mar 2024 07:08:09 GMT"},
                     {"x-qel-acl", "public-read"},
                     {"x-qel-grant-read", "id=1"},
                     {"x-qel-server-side-encryption", "kms"},
                     {"x-qel-server-side-encryption-kms-key-id", "kid"},
                     {"x-qel-storage-class", "ARCHIVE"},
                     {"x-qel-website-redirect-location", "/r"},
                     {"x-qel-callback", "cb"},
                     {"x-qel-callback-var", "cv"},
                     {"Content-MD5", "md5=="},
                     {"x-qel-content-sha256", "sha"},
                     {"x-qel-forbid-overwrite", "true"},
                     {"x-qel-traffic-limit", "10"},
                     {"x-qel-if-match", "e1"},
                     {"If-None-Match", "*"},
                     {"x-qel-tagging", "a=b"},
                     {"x-qel-object-expires", "0"},
                     {"x-qel-notification-custom-parameters", "n"}},
                    std::nullopt});
  // The value is percent-encoded, so "x y" becomes "x%20y", and the name gains its prefix.
  EXPECT_EQ(r->meta, (http::MetaMap{{"x-qel-meta-name", "x%20y"}}));
  // Content-Length "0" came from the field alone; no content was ever set, so there is no body
  // object.
  EXPECT_FALSE(r->body);
  // A traffic limit is only a header. The context is for limiters, listeners and a starting
  // checksum, and none of those is set.
  EXPECT_FALSE(r->request_context);

  // With the keep-unencoded switch the disposition and metadata names stay raw.
  auto raw = in.trans(raw_meta_config());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->header.at("Content-Disposition"), "attachment; filename=\xe4\xb8\xad.txt");
  // The expectation equals the one under the default config: the blank in the value still becomes
  // %20 with the switch on.
  EXPECT_EQ(raw->meta, (http::MetaMap{{"x-qel-meta-name", "x%20y"}}));
}

TEST(ObjectRecords, PutRefusals) {
  struct Case {
    const char* name;
    std::function<void(object::PutObjectBasicInput&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"customer key together with server-side encryption",
       [](auto& b) {
         // All customer key fields are filled in, so only the combination with server-side
         // encryption can be at fault.
         b.server_side_encryption = "kms";
         b.ssec_algorithm = "AES256";
         b.ssec_key = "k";
         b.ssec_key_md5 = "m";
       },
       "both ssec and server side encryption are set"},
      {"lower-case algorithm", [](auto& b) { b.server_side_encryption = "aes256"; },
       "invalid encryption-decryption algorithm"},
      {"line break in a caller header", [](auto& b) { b.callback = "a\r\nx-injected: 1"; },
       "invalid header value for x-qel-callback"},
  };
  // The last row checks that a line break inside a value is refused, with the header named in the
  // message. Otherwise the text after the break would read as a header of its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = object::PutObjectFromBufferInput::new_input("bkt", "k");
    c.edit(in.basic_input);
    EXPECT_EQ(client_message(in.trans(default_config())), c.message);
  }
  // The same customer key is accepted once server-side encryption is left out, which shows that
  // the first refusal was about the pair.
  auto ok = object::PutObjectFromBufferInput::new_input("bkt", "k");
  ok.basic_input.ssec_algorithm = "AES256";
  ok.basic_input.ssec_key = "k";
  ok.basic_input.ssec_key_md5 = "m";
  auto r = ok.trans(default_config());
  ASSERT_TRUE(r);
  // Exactly the three customer key headers are expected, so no default header slips into an
  // otherwise bare request.
  EXPECT_EQ(r->header.size(), 3u);
}

// The steps build on one input: no content, growing content, a length set by the caller, then
// replaced content.
TEST(ObjectRecords, BufferBodiesAndLengths) {
  auto in = object::PutObjectFromBufferInput::new_input("bkt", "k");
  auto r = in.trans(default_config());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->body);
  // Without content no length is claimed. Sending "0" is left to a caller who sets it.
  EXPECT_FALSE(r->header.contains("Content-Length"));

  // The first append has to create the content, since a new input has none.
  in.append_content_nocopy(bytes_of("abc"));
  ASSERT_TRUE(in.content);
  EXPECT_EQ(in.content->total_length(), 3);
  // A second append extends the first: 3 and 5 bytes give a length of 8, in the order they were
  // added.
  in.append_content_nocopy(bytes_of("defgh"));
  r = in.trans(default_config());
  ASSERT_TRUE(r && r->body);
  EXPECT_EQ(r->header.at("Content-Length"), "8");
  EXPECT_EQ(drain(*r->body), "abcdefgh");
  // The chunk list is not consumed: a second translation sends the same bytes.
  auto again = in.trans(default_config());
  ASSERT_TRUE(again && again->body);
  EXPECT_EQ(drain(*again->body), "abcdefgh");

  in.basic_input.content_length = 4;
  r = in.trans(default_config());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.at("Content-Length"), "4");  // the caller's value wins

  // This call replaces the content and does not add to it, so the eight earlier bytes must be
  // gone.
  in.set_content_with_bytes_list({chunk("xy")});
  // Going back to -1 clears the caller's length, and the computed one, now 2, is used again.
  in.basic_input.content_length = -1;
  r = in.trans(default_config());
  ASSERT_TRUE(r && r->body);
  EXPECT_EQ(r->header.at("Content-Length"), "2");
  EXPECT_EQ(drain(*r->body), "xy");
}

// A streaming body can be read only once, so translation hands it over. Compare the buffer inputs,
// which can be translated again and again.
TEST(ObjectRecords, StreamingPutTakesItsBodyOnce) {
  auto in = object::PutObjectInput::new_input("bkt", "k");
  in.set_content(std::make_shared<qel_platform::BufferBodySource>(
      std::vector<qel_platform::Bytes>{qel_platform::Bytes::copy_from(std::string_view("data"))}));
  // With no length given, none is worked out from the source, and the header must be missing even
  // though these bytes happen to sit in memory.
  in.basic_input.content_length = -1;
  auto first = in.trans(default_config());
  ASSERT_TRUE(first && first->body);
  EXPECT_EQ(first->operation, "PutObject");
  EXPECT_FALSE(first->header.contains("Content-Length"));
  EXPECT_EQ(drain(*first->body), "data");
  // The second call is no error. It gives a request without a body, which a caller who repeats a
  // put has to keep in mind.
  auto second = in.trans(default_config());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->body);
}

// ---------------------------------------------------------- Append and modify

TEST(ObjectRecords, AppendTranslation) {
  auto in = object::AppendObjectFromBufferInput::new_input(" bkt ", "log");
  // A negative offset is refused before any request is built. Zero, tested next, is valid.
  in.basic_input.offset = -1;
  EXPECT_EQ(client_message(in.trans(default_config())), "invalid offset for append object");

  in.basic_input.offset = 0;
  auto r = in.trans(default_config());
  ASSERT_TRUE(r);
  // The offset is sent even when it is 0, and with no content there is neither a body nor a
  // length.
  expect_shape(*r, {"AppendObjectFromBuffer",
                    HttpMethod::Post,
                    "bkt",
                    "log",
                    {},
                    QueryMap{{"append", ""}, {"offset", "0"}}});
  EXPECT_FALSE(r->body);
  EXPECT_FALSE(r->request_context);

  auto& b = in.basic_input;
  b.offset = 12;
  b.content_type = "text/plain";
  b.grant_write = "id=2";
  b.acl = enumeration::ACLType::Private;
  b.storage_class = enumeration::StorageClassType::Ia;
  b.if_match = "e";
  b.if_none_match = "*";
  b.object_expires = 0;
  b.traffic_limit = 0;
  // The name already has the prefix, and it must not be added a second time.
  b.meta = {{"x-qel-meta-k", "v"}};
  // This checksum of the data before the append does not go into the request headers. It must
  // reach the context as pre_data_crc64.
  b.pre_hash_crc64ecma = 77;
  // With both listeners set, the blocking one wins, as for GetObject.
  b.data_transfer_listener = std::make_shared<NullBlockingSender>();
  b.async_data_transfer_listener = async_sender();
  // Chunks of 4 and 6 bytes give the "10" expected below. The traffic limit of 0 set above must
  // leave no header.
  in.set_content_with_bytes_list({chunk("abcd"), chunk("efghij")});
  r = in.trans(default_config());
  ASSERT_TRUE(r && r->body);
  expect_shape(*r, {"AppendObjectFromBuffer",
                    HttpMethod::Post,
                    "bkt",
                    "log",
                    {{"Content-Type", "text/plain"},
                     {"x-qel-acl", "private"},
                     {"x-qel-grant-write", "id=2"},
                     {"x-qel-storage-class", "IA"},
                     {"x-qel-if-match", "e"},
                     {"If-None-Match", "*"},
                     {"x-qel-object-expires", "0"},
                     {"Content-Length", "10"}},
                    QueryMap{{"append", ""}, {"offset", "12"}}});
  EXPECT_EQ(r->meta, (http::MetaMap{{"x-qel-meta-k", "v"}}));
  ASSERT_TRUE(r->request_context);
  EXPECT_EQ(r->request_context->pre_data_crc64, 77u);
  EXPECT_EQ(r->request_context->data_transfer_listener, b.data_transfer_listener);
  EXPECT_FALSE(r->request_context->async_data_transfer_listener);
  EXPECT_EQ(drain(*r->body), "abcdefghij");

  // The caller's length replaces the computed 10, the same rule as for a put from a buffer.
  b.content_length = 4;
  r = in.trans(default_config());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.at("Content-Length"), "4");
}

// The buffer form is checked as a full request. The file form is checked through inner_trans,
// which returns only headers, query and context.
TEST(ObjectRecords, ModifyTranslation) {
  auto in = object::ModifyObjectFromBufferInput::new_input("bkt", "f");
  in.offset = -1;
  EXPECT_EQ(client_message(in.trans(default_config())), "invalid offset for modify object");

  in.offset = 3;
  in.traffic_limit = 5;
  in.notification_custom_parameters = "n";
  // A starting checksum of 0 counts as not given, so on its own it must not create a context. The
  // value 9 further down does.
  in.pre_hash_crc64ecma = 0;
  in.append_content_nocopy(bytes_of("xyz"));
  auto r = in.trans(default_config());
  ASSERT_TRUE(r && r->body);
  expect_shape(*r, {"ModifyObjectFromBuffer",
                    HttpMethod::Post,
                    "bkt",
                    "f",
                    {{"x-qel-traffic-limit", "5"},
                     {"x-qel-notification-custom-parameters", "n"},
                     {"Content-Length", "3"}},
                    QueryMap{{"modify", ""}, {"offset", "3"}}});
  EXPECT_FALSE(r->request_context);
  EXPECT_FALSE(r->meta);
  EXPECT_EQ(drain(*r->body), "xyz");

  // No file is named or opened for this check, so the length has to come from the field.
  object::ModifyObjectFromFileInput file = object::ModifyObjectFromFileInput::new_input("bkt", "f");
  file.offset = 8;
  file.content_length = 100;
  file.if_match = "e";
  file.pre_hash_crc64ecma = 9;
  // The listener is set through the method here and must arrive in the context as the same object.
  file.set_async_data_transfer_listener(async_sender());
  auto parts = file.inner_trans();
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->header, (HeaderMap{{"Content-Length", "100"}, {"x-qel-if-match", "e"}}));
  EXPECT_EQ(parts->query, (QueryMap{{"modify", ""}, {"offset", "8"}}));
  ASSERT_TRUE(parts->request_context);
  EXPECT_EQ(parts->request_context->pre_data_crc64, 9u);
  EXPECT_EQ(parts->request_context->async_data_transfer_listener,
            file.async_data_transfer_listener);
  // The offset rule also holds on this path, with the same message as for the buffer form.
  file.offset = -5;
  EXPECT_EQ(client_message(file.inner_trans()), "invalid offset for modify object");
}

// Descriptors carry the raw names of an input, and the check that follows turns them into names
// fit for a request.
TEST(ObjectRecords, DescriptorsNameOperationBucketAndKey) {
  auto put = object::PutObjectFromFileInput::new_input(" bkt ", "");
  auto d = internal::describe(put);
  EXPECT_EQ(d.operation(), "PutObjectFromFile");
  // The blanks are still there, because describing an input does not trim.
  EXPECT_EQ(*d.bucket(), " bkt ");
  // The padded bucket passes and the empty key is what gets reported.
  EXPECT_EQ(client_message(internal::check_bucket_and_key(d, false)), "invalid object name");
  auto append = object::AppendObjectFromFileInput::new_input("bkt", "k");
  // For a valid input the check hands back the operation name along with the key, so later steps
  // need not go back to the descriptor.
  auto names = internal::check_bucket_and_key(internal::describe(append), false);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->operation, "AppendObjectFromFile");
  EXPECT_EQ(names->key, "k");
}

}  // namespace
