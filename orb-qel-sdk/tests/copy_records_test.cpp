// Copy, rename, delete, delete-many and metadata records.
#include "orb_qel_sdk/copy_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "operation_records_test_util.hpp"
#include "orb_qel_sdk/response_helpers.hpp"

namespace {

using namespace orb_qel_sdk;
using namespace records_test;
using object::CopyObjectInput;

struct CopyCase {
  const char* name;
  std::function<void(CopyObjectInput&)> edit;
  HeaderMap header;  // besides "x-qel-copy-source" = "src/dir/a%20b"
  std::string error;
};

TEST(CopyRecords, CopyObjectTranslation) {
  const std::vector<CopyCase> cases = {
      {"source only", [](CopyObjectInput&) {}, {}, ""},
      {"tagging directive without tagging writes neither",
       [](CopyObjectInput& in) {
         in.tagging_directive = enumeration::TaggingDirectiveType::Replace;
       },
       {},
       ""},
      {"tagging without directive",
       [](CopyObjectInput& in) { in.tagging = "a=b"; },
       {{"x-qel-tagging", "a=b"}},
       ""},
      {"tagging with directive",
       [](CopyObjectInput& in) {
         in.tagging = "a=b";
         in.tagging_directive = enumeration::TaggingDirectiveType::Copy;
       },
       {{"x-qel-tagging", "a=b"}, {"x-qel-tagging-directive", "COPY"}},
       ""},
      {"numbers at their edges",
       [](CopyObjectInput& in) {
         in.traffic_limit = 0;
         in.object_expires = 0;
         in.forbid_overwrite = false;
       },
       {{"x-qel-object-expires", "0"}},
       ""},
      {"every option",
       [](CopyObjectInput& in) {
         in.cache_control = "cc";
         in.content_disposition = "inline";
         in.content_encoding = "br";
         in.content_language = "fr";
         in.content_type = "a/b";
         in.copy_source_if_match = "m";
         in.copy_source_if_none_match = "n";
         in.copy_source_if_modified_since = utc(2024, 1, 2, 3, 4, 5);
         in.copy_source_if_unmodified_since = utc(2024, 1, 3, 3, 4, 5);
         in.copy_source_ssec_algorithm = "AES256";
         in.copy_source_ssec_key = "sk";
         in.copy_source_ssec_key_md5 = "sm";
         in.ssec_algorithm = "AES256";
         in.ssec_key = "k";
         in.ssec_key_md5 = "km";
         in.grant_full_control = "g";
         in.website_redirect_location = "/w";
         in.if_match = "im";
         in.if_none_match = "inm";
         in.meta = {{"a", "1"}};
         in.traffic_limit = 100;
         in.object_expires = 3;
         in.expires = utc(2024, 3, 5, 7, 8, 9);
         in.forbid_overwrite = true;
         in.metadata_directive = enumeration::MetadataDirectiveType::ReplaceNew;
         in.acl = enumeration::ACLType::BucketOwnerFullControl;
         in.storage_class = enumeration::StorageClassType::DeepColdArchive;
       },
       {{"Cache-Control", "cc"},
        {"Content-Disposition", "inline"},
        {"Content-Encoding", "br"},
        {"Content-Language", "fr"},
        {"Content-Type", "a/b"},
        {"Expires", "Tue, 05 Mar 2024 07:08:09 GMT"},
        {"x-qel-copy-source-if-match", "m"},
        {"x-qel-copy-source-if-none-match", "n"},
        {"x-qel-copy-source-if-modified-since", "Tue, 02 Jan 2024 03:04:05 GMT"},
        {"x-qel-copy-source-if-unmodified-since", "Wed, 03 Jan 2024 03:04:05 GMT"},
        {"x-qel-copy-source-server-side-encryption-customer-algorithm", "AES256"},
        {"x-qel-copy-source-server-side-encryption-customer-key", "sk"},
        {"x-qel-copy-source-server-side-encryption-customer-key-md5", "sm"},
        {"x-qel-server-side-encryption-customer-algorithm", "AES256"},
        {"x-qel-server-side-encryption-customer-key", "k"},
        {"x-qel-server-side-encryption-customer-key-md5", "km"},
        {"x-qel-grant-full-control", "g"},
        {"x-qel-acl", "bucket-owner-full-control"},
        {"x-qel-storage-class", "DEEP_COLD_ARCHIVE"},
        {"x-qel-website-redirect-location", "/w"},
        {"x-qel-metadata-directive", "REPLACE_NEW"},
        {"x-qel-forbid-overwrite", "true"},
        {"x-qel-traffic-limit", "100"},
        {"x-qel-if-match", "im"},
        {"If-None-Match", "inm"},
        {"x-qel-object-expires", "3"}},
       ""},
      {"empty source key first",
       [](CopyObjectInput& in) {
         in.src_key = "";
         in.src_bucket = "";
       },
       {},
       "invalid source object name"},
      {"blank source bucket",
       [](CopyObjectInput& in) { in.src_bucket = "  "; },
       {},
       "invalid source bucket name"},
      {"both encryptions",
       [](CopyObjectInput& in) {
         in.server_side_encryption = "kms";
         in.ssec_algorithm = "AES256";
         in.ssec_key = "k";
         in.ssec_key_md5 = "m";
       },
       {},
       "both ssec and server side encryption are set"},
      {"unknown encryption",
       [](CopyObjectInput& in) { in.server_side_encryption = "SM4"; },
       {},
       "invalid encryption-decryption algorithm"},
      {"source key without digest",
       [](CopyObjectInput& in) {
         in.copy_source_ssec_algorithm = "AES256";
         in.copy_source_ssec_key = "k";
       },
       {},
       "empty copy source ssec key or ssec key md5"},
      {"unknown source algorithm",
       [](CopyObjectInput& in) { in.copy_source_ssec_algorithm = "AES128"; },
       {},
       "invalid copy source encryption-decryption algorithm"},
      {"line break in the destination condition",
       [](CopyObjectInput& in) { in.if_match = "a\nb"; },
       {},
       "invalid header value for x-qel-if-match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = CopyObjectInput::new_input(" dst ", "to/k", " src ", "dir/a b");
    c.edit(in);
    auto r = in.trans(default_config());
    if (!c.error.empty()) {
      EXPECT_EQ(client_message(r), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().error();
    HeaderMap expected = c.header;
    expected.emplace("x-qel-copy-source", "src/dir/a%20b");
    expect_shape(*r, {"CopyObject", HttpMethod::Put, "dst", "to/k", expected, std::nullopt});
    EXPECT_FALSE(r->body);
  }

  auto versioned = CopyObjectInput::new_input("dst", "k", "src", "x/\xe4\xb8\xad%");
  versioned.src_version_id = "abc";
  versioned.meta = {{"my key", "v"}};
  auto r = versioned.trans(raw_meta_config());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.at("x-qel-copy-source"), "src/x/%E4%B8%AD%25?versionId=abc");
  EXPECT_EQ(r->meta, (http::MetaMap{{"x-qel-meta-my key", "v"}}));
}

TEST(CopyRecords, RenameDeleteAndMetadata) {
  object::RenameObjectInput rename{.bucket = "bkt", .key = "a", .new_key = "dir/b c"};
  auto r = rename.trans(default_config());
  ASSERT_TRUE(r);
  expect_shape(*r, {"RenameObject",
                    HttpMethod::Put,
                    "bkt",
                    "a",
                    {},
                    QueryMap{{"rename", ""}, {"name", "dir/b c"}}});
  rename.recursive_mkdir = true;
  rename.forbid_overwrite = true;
  rename.notification_custom_parameters = "n";
  r = rename.trans(default_config());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header, (HeaderMap{{"x-qel-recursive-mkdir", "true"},
                                  {"x-qel-forbid-overwrite", "true"},
                                  {"x-qel-notification-custom-parameters", "n"}}));
  rename.new_key = "";
  EXPECT_EQ(client_message(rename.trans(default_config())), "empty new key");

  object::DeleteObjectInput del{.bucket = " bkt ", .key = "k"};
  r = del.trans(default_config());
  ASSERT_TRUE(r);
  expect_shape(*r, {"DeleteObject", HttpMethod::Delete, "bkt", "k", {}, QueryMap{}});
  del.skip_trash = true;
  r = del.trans(default_config());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->query, (QueryMap{{"skipTrash", "true"}}));
  del.version_id = "v";
  del.recursive = true;
  del.if_match = "e";
  r = del.trans(default_config());
  ASSERT_TRUE(r);
  expect_shape(*r, {"DeleteObject",
                    HttpMethod::Delete,
                    "bkt",
                    "k",
                    {{"x-qel-if-match", "e"}},
                    QueryMap{{"versionId", "v"}, {"recursive", "true"}, {"skipTrash", "true"}}});

  auto meta = object::SetObjectMetaInput::new_input("bkt", "k");
  r = meta.trans(default_config());
  ASSERT_TRUE(r);
  expect_shape(*r, {"SetObjectMeta", HttpMethod::Post, "bkt", "k", {}, QueryMap{{"metadata", ""}}});
  EXPECT_FALSE(r->meta);
  meta.version_id = "v";
  meta.content_type = "t/x";
  meta.content_disposition = "\xe4\xb8\xad";
  meta.meta = {{"a", "b c"}};
  meta.metadata_directive = enumeration::MetadataDirectiveType::Replace;
  r = meta.trans(default_config());
  ASSERT_TRUE(r);
  expect_shape(*r, {"SetObjectMeta",
                    HttpMethod::Post,
                    "bkt",
                    "k",
                    {{"Content-Type", "t/x"},
                     {"Content-Disposition", "%E4%B8%AD"},
                     {"x-qel-metadata-directive", "REPLACE"}},
                    QueryMap{{"metadata", ""}, {"versionId", "v"}}});
  EXPECT_EQ(r->meta, (http::MetaMap{{"x-qel-meta-a", "b%20c"}}));
}

TEST(CopyRecords, DeleteMultiObjectsBody) {
  object::DeleteMultiObjectsInput in{.bucket = " bkt "};
  EXPECT_EQ(client_message(in.trans(default_config())), "empty objects for delete");

  in.objects = {{"a", ""}, {"b\"c", "v1"}};
  auto r = in.trans(default_config());
  ASSERT_TRUE(r && r->body);
  const std::string body =
      R"({"Objects":[{"Key":"a"},{"Key":"b\"c","VersionId":"v1"}],"Quiet":false})";
  expect_shape(*r, {"DeleteMultiObjects",
                    HttpMethod::Post,
                    "bkt",
                    "",
                    {{"Content-MD5", internal::content_md5(body)},
                     {"Content-Length", std::to_string(body.size())}},
                    QueryMap{{"delete", ""}}});
  EXPECT_EQ(drain(*r->body), body);

  in.quiet = true;
  in.recursive = true;
  in.skip_trash = true;
  in.objects = {{"k", ""}};
  r = in.trans(default_config());
  ASSERT_TRUE(r && r->body);
  EXPECT_EQ(drain(*r->body), R"({"Objects":[{"Key":"k"}],"Quiet":true})");
  EXPECT_EQ(r->query, (QueryMap{{"recursive", "true"}, {"skipTrash", "true"}, {"delete", ""}}));

  in.objects = {{"bad\xff", ""}};
  auto bad = in.trans(default_config());
  ASSERT_FALSE(bad);
  EXPECT_EQ(client_message(bad), "trans json error");
  ASSERT_TRUE(bad.error().source());
  EXPECT_EQ(bad.error().source()->kind(), GenericError::Kind::JsonError);
}

TEST(CopyRecords, DeleteMultiObjectsAnswer) {
  using object::DeleteMultiObjectsOutput;
  auto one = internal::parse_json_by_buf<DeleteMultiObjectsOutput>(
      R"({"Deleted":[{"Key":"a","DeleteMarker":true}]})");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->deleted.size(), 1u);
  EXPECT_EQ(one->deleted[0], (object::Deleted{"a", "", true, ""}));
  EXPECT_TRUE(one->error.empty());

  auto both = internal::parse_json_by_buf<DeleteMultiObjectsOutput>(
      R"({"Error":[{"Key":"b","VersionId":"v","Code":"AccessDenied","Message":"no"}],"X":1})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->error, (std::vector<object::DeleteError>{{"b", "v", "AccessDenied", "no"}}));

  auto empty = internal::parse_json_by_buf<DeleteMultiObjectsOutput>("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->deleted.empty() && empty->error.empty());

  for (const char* bad :
       {R"({"Deleted":[],"Deleted":[]})", R"({"Deleted":[{"DeleteMarker":"true"}]})",
        R"({"Error":[{"Key":null}]})", R"([[],[],1])"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(client_message(internal::parse_json_by_buf<DeleteMultiObjectsOutput>(bad)),
              "parse json error");
  }
  auto wrong = internal::parse_json_by_buf<DeleteMultiObjectsOutput>(R"({"Deleted":[true]})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().source()->text().find("struct Deleted"), std::string::npos);
}

}  // namespace
