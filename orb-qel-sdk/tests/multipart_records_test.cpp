// Multipart records: create, upload part, complete, abort, part copy and
// listing of unfinished uploads.
#include "orb_qel_sdk/multipart_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "operation_records_test_util.hpp"
#include "orb_qel_sdk/response_helpers.hpp"

namespace {

using namespace orb_qel_sdk;
using namespace records_test;
using namespace orb_qel_sdk::multipart;

// One input is translated twice, first bare and then with options filled in, so the first shape
// pins the smallest request and the second pins what the options add. The bucket goes in as " bkt
// " and is expected as "bkt", while the query carries "uploads" with an empty value both times.
TEST(MultipartRecords, CreateTranslation) {
  auto in = CreateMultipartUploadInput::new_input(" bkt ", "video.mp4");
  auto r = in.trans(default_config());
  ASSERT_TRUE(r);
  expect_shape(*r, {"CreateMultipartUpload",
                    HttpMethod::Post,
                    "bkt",
                    "video.mp4",
                    {},
                    QueryMap{{"uploads", ""}}});
  // Without metadata the map is absent, not present and empty. Code that reads the request has to
  // test for it before use.
  EXPECT_FALSE(r->meta);

  in.encoding_type = "url";
  // These three bytes are one character in UTF-8. The default config must send them as %E4%B8%AD,
  // and the raw config at the end of this block must send them unchanged.
  in.content_disposition = "\xe4\xb8\xad";
  in.content_type = "video/mp4";
  in.server_side_encryption = "kms";
  in.grant_write_acp = "g";
  in.website_redirect_location = "/w";
  in.tagging = "t=1";
  // The two conditions go out under differently styled names: this one as x-qel-if-match, the next
  // one as the standard If-None-Match. Both spellings are pinned below.
  in.if_match = "m";
  in.if_none_match = "n";
  in.meta = {{"a", "1"}};
  // Zero is a real value for this field and must reach the wire as "0". The bare input above sends
  // no such header, so unset and zero have to stay distinguishable.
  in.object_expires = 0;
  in.forbid_overwrite = true;
  in.storage_class = enumeration::StorageClassType::ColdArchive;
  in.acl = enumeration::ACLType::BucketOwnerEntrusted;
  r = in.trans(default_config());
  ASSERT_TRUE(r) << r.error().error();
  expect_shape(*r, {"CreateMultipartUpload",
                    HttpMethod::Post,
                    "bkt",
                    "video.mp4",
                    {{"Content-Type", "video/mp4"},
                     {"Content-Disposition", "%E4%B8%AD"},
                     {"x-qel-acl", "bucket-owner-entrusted"},
                     {"x-qel-grant-write-acp", "g"},
                     {"x-qel-server-side-encryption", "kms"},
                     {"x-qel-storage-class", "COLD_ARCHIVE"},
                     {"x-qel-website-redirect-location", "/w"},
                     {"x-qel-tagging", "t=1"},
                     {"x-qel-forbid-overwrite", "true"},
                     {"x-qel-if-match", "m"},
                     {"If-None-Match", "n"},
                     {"x-qel-object-expires", "0"}},
                    QueryMap{{"uploads", ""}, {"encoding-type", "url"}}});
  // Metadata travels in its own map beside the headers, so it needs its own check. The caller's
  // name "a" gains the x-qel-meta- prefix.
  EXPECT_EQ(r->meta, (http::MetaMap{{"x-qel-meta-a", "1"}}));
  EXPECT_EQ(in.trans(raw_meta_config())->header.at("Content-Disposition"), "\xe4\xb8\xad");

  // Each row takes an input that would translate and spoils it with edit. The message is compared
  // as a whole, so a change of wording in the library fails here.
  struct Refusal {
    std::function<void(CreateMultipartUploadInput&)> edit;
    std::string message;
  };
  // The rows cover an algorithm name in the wrong case, two exclusive kinds of encryption, and a
  // customer algorithm with neither key nor digest.
  const std::vector<Refusal> refusals = {
      {[](auto& c) { c.server_side_encryption = "aes256"; },
       "invalid encryption-decryption algorithm"},
      {[](auto& c) {
         // The customer key is given complete, with algorithm, key and digest, so the clash with
         // server-side encryption is the only reason left to refuse.
         c.server_side_encryption = "kms";
         c.ssec_algorithm = "AES256";
         c.ssec_key = "k";
         c.ssec_key_md5 = "m";
       },
       "both ssec and server side encryption are set"},
      {[](auto& c) { c.ssec_algorithm = "AES256"; }, "empty ssec key or ssec key md5"},
  };
  for (const auto& c : refusals) {
    auto bad = CreateMultipartUploadInput::new_input("bkt", "k");
    c.edit(bad);
    EXPECT_EQ(client_message(bad.trans(default_config())), c.message);
  }
}

// The table covers number ranges, the order of the checks and the one-time body. The block after
// it covers the optional headers and the request context.
TEST(MultipartRecords, UploadPartTranslation) {
  struct Case {
    const char* name;
    std::string upload_id;
    std::int64_t part_number;
    std::int64_t traffic_limit;
    // An empty string means the row must succeed. Otherwise this is the expected client error, and
    // the query and header columns are not looked at.
    std::string error;
    QueryMap query;
    HeaderMap header;
  };
  // A traffic limit is sent only when positive: 1 gives a header, while 0 and -3 are dropped
  // without an error. Part number 0 is valid and -1 is refused. The last row breaks two rules at
  // once, and its message shows that the upload id is checked before the part number.
  const std::vector<Case> cases = {
      {"part 0 accepted", "u", 0, 0, "", {{"uploadId", "u"}, {"partNumber", "0"}}, {}},
      {"traffic 1",
       "u",
       7,
       1,
       "",
       {{"uploadId", "u"}, {"partNumber", "7"}},
       {{"x-qel-traffic-limit", "1"}}},
      {"negative traffic", "u", 7, -3, "", {{"uploadId", "u"}, {"partNumber", "7"}}, {}},
      {"negative part", "u", -1, 0, "invalid part number", {}, {}},
      {"upload id first", "", -1, 0, "empty upload id", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = UploadPartInput::new_with_part_number(" bkt ", "k", c.upload_id, c.part_number);
    in.basic_input.traffic_limit = c.traffic_limit;
    // The body is set for every row, refused ones included, so the loop can also check what a
    // failed translation does with it.
    in.set_content(std::make_shared<qel_platform::BufferBodySource>(
        std::vector<qel_platform::Bytes>{qel_platform::Bytes::copy_from(std::string_view("abc"))}));
    auto r = in.trans(default_config());
    if (!c.error.empty()) {
      EXPECT_EQ(client_message(r), c.error);
      EXPECT_TRUE(in.content->has_value());  // a refused translation leaves the body in its slot
      continue;
    }
    ASSERT_TRUE(r);
    expect_shape(*r, {"UploadPart", HttpMethod::Put, "bkt", "k", c.header, c.query});
    ASSERT_TRUE(r->body);
    EXPECT_EQ(drain(*r->body), "abc");
    // The first success took the body out of the input. A second translation still succeeds but
    // carries no body, so a caller who wants to send the part again has to set the content again.
    auto again = in.trans(default_config());
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->body);
  }

  auto md5 = UploadPartInput::new_with_part_number("bkt", "k", "u", 1);
  md5.basic_input.content_md5 = "bWQ1";
  // No content is set on this input, yet Content-Length must be "5": the header comes from this
  // field and not from a body.
  md5.content_length = 5;
  md5.basic_input.ssec_algorithm = "AES256";
  md5.basic_input.ssec_key = "k";
  md5.basic_input.ssec_key_md5 = "m";
  md5.basic_input.rate_limiter = common::RateLimiter::create(10, 10);
  md5.basic_input.async_data_transfer_listener = async_sender();
  auto r = md5.trans(default_config());
  ASSERT_TRUE(r);
  // The whole map is compared, so a stray extra header fails the test as surely as a missing one.
  EXPECT_EQ(r->header, (HeaderMap{{"Content-MD5", "bWQ1"},
                                  {"x-qel-server-side-encryption-customer-algorithm", "AES256"},
                                  {"x-qel-server-side-encryption-customer-key", "k"},
                                  {"x-qel-server-side-encryption-customer-key-md5", "m"},
                                  {"Content-Length", "5"}}));
  ASSERT_TRUE(r->request_context);
  // The limiter and the listener are compared with the ones on the input, so the context must
  // carry the caller's own objects and not fresh ones.
  EXPECT_EQ(r->request_context->rate_limiter, md5.basic_input.rate_limiter);
  EXPECT_EQ(r->request_context->async_data_transfer_listener,
            md5.basic_input.async_data_transfer_listener);
  EXPECT_FALSE(r->body);
}

// Buffer content behaves differently from the streaming part above: its length can be worked out,
// and it survives repeated translations. The short constructor takes no part number, and the
// request then carries partNumber 1.
TEST(MultipartRecords, UploadPartFromBuffer) {
  auto in = UploadPartFromBufferInput::new_input("bkt", "k", "u");
  auto r = in.trans(default_config());
  ASSERT_TRUE(r);
  expect_shape(*r, {"UploadPartFromBuffer",
                    HttpMethod::Put,
                    "bkt",
                    "k",
                    {},
                    QueryMap{{"uploadId", "u"}, {"partNumber", "1"}}});
  EXPECT_FALSE(r->body);

  // Two chunks of 3 and 7 bytes must give Content-Length "10" and arrive joined in list order.
  in.set_content_with_bytes_list({chunk("abc"), chunk("defghij")});
  r = in.trans(default_config());
  ASSERT_TRUE(r && r->body);
  EXPECT_EQ(r->header.at("Content-Length"), "10");
  EXPECT_EQ(drain(*r->body), "abcdefghij");
  // Translating again yields the full bytes once more, because the chunk list stays in the input.
  // This is what makes a buffer part repeatable without setting its content again.
  auto again = in.trans(default_config());
  ASSERT_TRUE(again && again->body);
  EXPECT_EQ(drain(*again->body), "abcdefghij");

  // An explicit length beats the computed one: the chunks still hold 10 bytes, but the header must
  // say "5".
  in.content_length = 5;
  r = in.trans(default_config());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.at("Content-Length"), "5");
}

// The opening steps repair one fault at a time to pin the order of the checks, and the later ones
// look at the JSON body and at the variant that sends none.
TEST(MultipartRecords, CompleteTranslation) {
  auto in = CompleteMultipartUploadInput::new_input(" bkt ", "k", "u");
  EXPECT_EQ(client_message(in.trans(default_config())),
            "empty parts for complete multipart upload");
  // Now both the parts and the upload id are missing and the message is still about the parts, so
  // that check runs first.
  in.upload_id = "";
  EXPECT_EQ(client_message(in.trans(default_config())),
            "empty parts for complete multipart upload");
  // With one part present, the check of the upload id is finally reached.
  in.parts = {{1, "abc"}};
  EXPECT_EQ(client_message(in.trans(default_config())), "empty upload id");
  in.upload_id = "u";

  auto r = in.trans(default_config());
  ASSERT_TRUE(r && r->body);
  // The length is that of the JSON text drained below: 10 characters for the opening, 16 up to the
  // comma after the part number, 12 for the ETag member and 3 closing brackets make 41.
  expect_shape(*r, {"CompleteMultipartUpload",
                    HttpMethod::Post,
                    "bkt",
                    "k",
                    {{"Content-Length", "41"}},
                    QueryMap{{"uploadId", "u"}}});
  EXPECT_EQ(drain(*r->body), R"({"Parts":[{"PartNumber":1,"ETag":"abc"}]})");

  // The parts are deliberately out of order. The body must list them as 1, 2, 3.
  in.parts = {{3, "e3"}, {1, "e1"}, {2, "e2"}};
  in.callback = "cb";
  in.callback_var = "cv";
  in.if_match = "m";
  in.if_none_match = "n";
  in.forbid_overwrite = true;
  r = in.trans(default_config());
  ASSERT_TRUE(r && r->body);
  const std::string body =
      R"({"Parts":[{"PartNumber":1,"ETag":"e1"},{"PartNumber":2,"ETag":"e2"},{"PartNumber":3,"ETag":"e3"}]})";
  // The expected length is taken from the expected text, so the header and the drained body are
  // held to the same string.
  EXPECT_EQ(r->header, (HeaderMap{{"Content-Length", std::to_string(body.size())},
                                  {"x-qel-callback", "cb"},
                                  {"x-qel-callback-var", "cv"},
                                  {"x-qel-if-match", "m"},
                                  {"If-None-Match", "n"},
                                  {"x-qel-forbid-overwrite", "true"}}));
  EXPECT_EQ(drain(*r->body), body);
  EXPECT_EQ(in.parts[0].part_number, 3);  // the input's own list is not reordered

  // With complete_all set, an empty part list is no longer an error. The request carries a header
  // in place of the JSON, and with no body there is no Content-Length either.
  auto all = CompleteMultipartUploadInput::new_input("bkt", "k", "u");
  all.complete_all = true;
  r = all.trans(default_config());
  ASSERT_TRUE(r);
  expect_shape(*r, {"CompleteMultipartUpload",
                    HttpMethod::Post,
                    "bkt",
                    "k",
                    {{"x-qel-complete-all", "yes"}},
                    QueryMap{{"uploadId", "u"}}});
  EXPECT_FALSE(r->body);
  // The flag wins over a filled list: the part given here is not sent.
  all.parts = {{1, "e"}};
  EXPECT_FALSE(all.trans(default_config())->body);
}

// This calls the JSON writer directly, without an input around it, to pin sorting, escaping and
// its one failure.
TEST(MultipartRecords, CompletePartOrder) {
  struct Case {
    std::vector<UploadedPart> parts;
    std::string body;
  };
  // In the first row both parts numbered 2 survive and keep their given order, "a" before "b", so
  // the sort has to be stable and must not drop duplicates. The second row sorts -1, 0, 1 by
  // number, with no range check at this level. The third escapes the quotes in the ETag and leaves
  // the size and date out of the body.
  const std::vector<Case> cases = {
      {{{2, "a"}, {1, "x"}, {2, "b"}},
       R"({"Parts":[{"PartNumber":1,"ETag":"x"},{"PartNumber":2,"ETag":"a"},{"PartNumber":2,"ETag":"b"}]})"},
      {{{1, "c"}, {0, "b"}, {-1, "a"}},
       R"({"Parts":[{"PartNumber":-1,"ETag":"a"},{"PartNumber":0,"ETag":"b"},{"PartNumber":1,"ETag":"c"}]})"},
      {{{1, "\"quoted\"", 5, "2024"}}, R"({"Parts":[{"PartNumber":1,"ETag":"\"quoted\""}]})"},
  };
  for (const auto& c : cases) {
    auto body = complete_parts_json(c.parts);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, c.body);
  }
  // The byte 0xff cannot occur in valid UTF-8, so this ETag has no JSON form. The caller sees a
  // client error, and the JSON failure stays attached as its source.
  auto bad = complete_parts_json({{1, "\xff"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(client_message(bad), "trans json error");
  EXPECT_EQ(bad.error().source()->kind(), GenericError::Kind::JsonError);
}

TEST(MultipartRecords, AbortTranslation) {
  AbortMultipartUploadInput in{.bucket = "bkt", .key = "k", .upload_id = "u"};
  auto r = in.trans(default_config());
  ASSERT_TRUE(r);
  expect_shape(
      *r,
      {"AbortMultipartUpload", HttpMethod::Delete, "bkt", "k", {}, QueryMap{{"uploadId", "u"}}});
  // Only the upload id changes after a successful translation, so the error can come from nothing
  // else.
  in.upload_id = "";
  EXPECT_EQ(client_message(in.trans(default_config())), "empty upload id");
}

TEST(MultipartRecords, CreateAndCompleteAnswers) {
  // An unknown member is skipped together with its nested content, and a member that is missing
  // leaves its field empty, as the bucket shows.
  auto created = internal::parse_json_by_buf<CreateMultipartUploadOutput>(
      R"({"UploadId":"u1","Other":{"a":[]}})");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->upload_id, "u1");
  EXPECT_EQ(created->bucket, "");
  // A repeated member is an error. Neither the first nor the last value is picked.
  EXPECT_EQ(client_message(internal::parse_json_by_buf<CreateMultipartUploadOutput>(
                R"({"UploadId":"a","UploadId":"b"})")),
            "parse json error");

  auto done = internal::parse_json_by_buf<CompleteMultipartUploadOutput>(
      R"({"Bucket":"b","Key":"k","ETag":"e","Location":"l","CompletedParts":[{"ETag":"x","Size":3,"LastModified":null}]})");
  ASSERT_TRUE(done) << done.error().error();
  ASSERT_TRUE(done->completed_parts);
  // The braces follow the order part number, ETag, size, date. The answer had no PartNumber, which
  // reads as 0, and its null date reads as no value.
  EXPECT_EQ(*done->completed_parts, (std::vector<UploadedPart>{{0, "x", 3, std::nullopt}}));
  EXPECT_EQ(done->location, "l");
  // Null is accepted for this list and reads as absent, so callers must test for it before
  // iterating. The list of uploads in ListUploads refuses null.
  auto none =
      internal::parse_json_by_buf<CompleteMultipartUploadOutput>(R"({"CompletedParts":null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->completed_parts);
  EXPECT_EQ(client_message(internal::parse_json_by_buf<CompleteMultipartUploadOutput>(
                R"({"CompletedParts":[{"PartNumber":1.5}]})")),
            "parse json error");
}

// Each row edits the same valid input. The copy source is identical in all successful rows, so the
// loop adds it to the expected headers.
TEST(MultipartRecords, UploadPartCopyTranslation) {
  struct Case {
    const char* name;
    std::function<void(UploadPartCopyInput&)> edit;
    HeaderMap header;  // besides the copy source "src/dir/a%20b"
    QueryMap query;
    std::string error;
  };
  const QueryMap part1 = {{"uploadId", "u"}, {"partNumber", "1"}};
  const std::vector<Case> cases = {
      {"defaults", [](auto&) {}, {}, part1, ""},
      {"range text kept",
       [](auto& in) { in.copy_source_range = "bytes=anything"; },
       {{"x-qel-copy-source-range", "bytes=anything"}},
       part1,
       ""},
      {"range text without prefix",
       [](auto& in) {
         // The text lacks the "bytes=" prefix and is refused although the numbers 0 and 9 would
         // form a good range. Once text is given, there is no fall back to the numbers.
         in.copy_source_range = "0-9";
         in.copy_source_range_start = 0;
         in.copy_source_range_end = 9;
       },
       {},
       {},
       "invalid copy source range format"},
      {"first byte",
       [](auto& in) {
         // Both ends are inclusive, so 0 to 0 is the first byte, and a zero here counts as a set
         // value.
         in.copy_source_range_start = 0;
         in.copy_source_range_end = 0;
       },
       {{"x-qel-copy-source-range", "bytes=0-0"}},
       part1,
       ""},
      {"end before start",
       [](auto& in) {
         // An end below the start is not an error: the pair is dropped and no range header goes
         // out. The open range in the next row, a start without an end, ends the same way.
         in.copy_source_range_start = 5;
         in.copy_source_range_end = 4;
       },
       {},
       part1,
       ""},
      {"open range", [](auto& in) { in.copy_source_range_start = 5; }, {}, part1, ""},
      {"both customer keys and conditions",
       [](auto& in) {
         // The destination key and the source key go out under separate header names, so both sets
         // can be present in one request. Their values differ where possible, to expose a mix-up.
         in.ssec_algorithm = "AES256";
         in.ssec_key = "k";
         in.ssec_key_md5 = "m";
         in.copy_source_ssec_algorithm = "AES256";
         in.copy_source_ssec_key = "sk";
         in.copy_source_ssec_key_md5 = "sm";
         in.copy_source_if_match = "e";
         in.copy_source_if_unmodified_since = utc(2024, 1, 2, 3, 4, 5);
         in.part_number = 0;
         in.traffic_limit = 9;
       },
       {{"x-qel-server-side-encryption-customer-algorithm", "AES256"},
        {"x-qel-server-side-encryption-customer-key", "k"},
        {"x-qel-server-side-encryption-customer-key-md5", "m"},
        {"x-qel-copy-source-server-side-encryption-customer-algorithm", "AES256"},
        {"x-qel-copy-source-server-side-encryption-customer-key", "sk"},
        {"x-qel-copy-source-server-side-encryption-customer-key-md5", "sm"},
        {"x-qel-copy-source-if-match", "e"},
        {"x-qel-copy-source-if-unmodified-since", "Tue, 02 Jan 2024 03:04:05 GMT"},
        {"x-qel-traffic-limit", "9"}},
       {{"uploadId", "u"}, {"partNumber", "0"}},
       ""},
      {"source key missing first",
       [](auto& in) {
         // Both source names are empty and the message is about the object, so the source key is
         // checked before the source bucket.
         in.src_key = "";
         in.src_bucket = "";
       },
       {},
       {},
       "invalid source object name"},
      {"blank source bucket",
       [](auto& in) { in.src_bucket = " "; },
       {},
       {},
       "invalid source bucket name"},
      {"source customer key without digest",
       [](auto& in) {
         // The algorithm and the digest are set and the key itself is left out. One message serves
         // for either missing piece.
         in.copy_source_ssec_algorithm = "AES256";
         in.copy_source_ssec_key_md5 = "m";
       },
       {},
       {},
       "empty copy source ssec key or ssec key md5"},
      {"destination algorithm",
       [](auto& in) { in.ssec_algorithm = "SM4"; },
       {},
       {},
       "invalid encryption-decryption algorithm"},
      {"negative part", [](auto& in) { in.part_number = -1; }, {}, {}, "invalid part number"},
      {"line break in the source version",
       [](auto& in) { in.src_version_id = "v\r\nx-injected: 1"; },
       {},
       {},
       "invalid header value for x-qel-copy-source"},
      {"line break in the range",
       [](auto& in) { in.copy_source_range = "bytes=0-1\r\nx: 1"; },
       {},
       {},
       "invalid header value for x-qel-copy-source-range"},
      {"empty upload id before part number",
       [](auto& in) {
         // Two faults again: the upload id is reported first, the same order as for a plain part
         // upload.
         in.upload_id = "";
         in.part_number = -1;
       },
       {},
       {},
       "empty upload id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The source bucket must lose its blanks, and the blank inside the key must become %20 while
    // the slash stays.
    auto in = UploadPartCopyInput::new_input("bkt", "k", " src ", "dir/a b", "u");
    c.edit(in);
    auto r = in.trans(default_config());
    if (!c.error.empty()) {
      EXPECT_EQ(client_message(r), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().error();
    HeaderMap expected = c.header;
    expected.emplace("x-qel-copy-source", "src/dir/a%20b");
    expect_shape(*r, {"UploadPartCopy", HttpMethod::Put, "bkt", "k", expected, c.query});
  }
  // In the key each UTF-8 byte, the blank and the percent sign are encoded, so "100%" ends as
  // "100%25". The version id is appended as given, and its blank stays a blank.
  auto versioned = UploadPartCopyInput::new_input("bkt", "k", "src", "a/\xe4\xb8\xad 100%", "u");
  versioned.src_version_id = "v 1";
  EXPECT_EQ(versioned.trans(default_config())->header.at("x-qel-copy-source"),
            "src/a/%E4%B8%AD%20100%25?versionId=v 1");
}

TEST(MultipartRecords, ListUploads) {
  // A limit of 0 is sent as max-uploads=0, while the second input leaves the limit unset and must
  // send no such parameter. The request addresses the bucket alone, so the expected key is empty.
  auto r = ListMultipartUploadsInput{.bucket = " bkt ", .max_uploads = 0}.trans(default_config());
  ASSERT_TRUE(r);
  expect_shape(*r, {"ListMultipartUploads",
                    HttpMethod::Get,
                    "bkt",
                    "",
                    {},
                    QueryMap{{"uploads", ""}, {"max-uploads", "0"}}});
  r = ListMultipartUploadsInput{.bucket = "bkt",
                                .prefix = "p",
                                .delimiter = "/",
                                .key_marker = "k",
                                .upload_id_marker = "u",
                                .encoding_type = "url"}
          .trans(default_config());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->query, (QueryMap{{"uploads", ""},
                                {"prefix", "p"},
                                {"delimiter", "/"},
                                {"key-marker", "k"},
                                {"upload-id-marker", "u"},
                                {"encoding-type", "url"}}));

  auto page = internal::parse_json_by_buf<ListMultipartUploadsOutput>(R"({
    "Bucket": "bkt", "MaxUploads": 2, "NextKeyMarker": "n", "CommonPrefixes": [{"Prefix": "d/"}],
    "Uploads": [{"Key": "a", "UploadId": "u1", "Owner": {"ID": "o"}, "StorageClass": null,
                 "Initiated": "2024-01-02T03:04:05Z"},
                {"Key": "b", "StorageClass": "ARCHIVE_FR"}]})");
  ASSERT_TRUE(page) << page.error().error();
  EXPECT_EQ(page->max_uploads, 2);
  // The answer has no IsTruncated member, and that reads as false.
  EXPECT_FALSE(page->is_truncated);
  ASSERT_EQ(page->uploads.size(), 2u);
  EXPECT_EQ(page->uploads[0].owner.id, "o");
  EXPECT_FALSE(page->uploads[0].storage_class);
  // Reading the JSON keeps the date as text only. The typed field next to it stays unset, even for
  // a well-formed date like this one.
  EXPECT_EQ(page->uploads[0].initiated_text, "2024-01-02T03:04:05Z");
  EXPECT_FALSE(page->uploads[0].initiated);
  EXPECT_EQ(page->uploads[1].storage_class, enumeration::StorageClassType::ArchiveFr);
  EXPECT_FALSE(page->uploads[1].initiated_text);

  // Each text breaks one rule: null for the list, a string for a flag, an exponent in an integer,
  // a storage class in lower case, and extra text after the closing brace.
  for (const char* bad :
       {R"({"Uploads":null})", R"({"IsTruncated":"false"})", R"({"MaxUploads":1e3})",
        R"({"Uploads":[{"StorageClass":"archive"}]})", R"({"Bucket":"a"} ,)"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(client_message(internal::parse_json_by_buf<ListMultipartUploadsOutput>(bad)),
              "parse json error");
  }
  // The element is a number where an object is needed. The public message stays general, so the
  // test looks in the source error, which must name the expected struct.
  auto wrong = internal::parse_json_by_buf<ListMultipartUploadsOutput>(R"({"Uploads":[7]})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().source()->text().find("struct ListedUpload"), std::string::npos);
}

}  // namespace
