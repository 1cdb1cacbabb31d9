// Object listing and version listing records: query translation, page
// readers and the listed CRC-64 text rule.
#include "orb_qel_sdk/listing_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operation_records_test_util.hpp"
#include "orb_qel_sdk/response_helpers.hpp"
#include "orb_qel_sdk/version_records.hpp"

namespace {

using namespace orb_qel_sdk;
using namespace records_test;
using object::ListObjectsType2Input;
using object::ListObjectsType2Output;
using object::ListObjectVersionsInput;
using object::ListObjectVersionsOutput;

// Optional fields reach the query only when they are set, while list-type=2 is there in each case.
// A max_keys of 0 is sent as "0", but -7 is left out as if unset. Setting list_only_once must
// leave the query unchanged.
TEST(ListingRecords, ListObjectsQuery) {
  struct Case {
    ListObjectsType2Input in;
    QueryMap query;
  };
  const std::vector<Case> cases = {
      {{}, {{"list-type", "2"}}},
      {{.max_keys = 0}, {{"list-type", "2"}, {"max-keys", "0"}}},
      {{.max_keys = -7}, {{"list-type", "2"}}},
      {{.fetch_meta = true}, {{"list-type", "2"}, {"fetch-meta", "true"}}},
      {{.list_only_once = true}, {{"list-type", "2"}}},
      {{.bucket = " bkt ",
        .prefix = "a/",
        .delimiter = "/",
        .start_after = "a/b",
        .continuation_token = "tok",
        .encoding_type = "url",
        .max_keys = 1000,
        .fetch_owner = true},
       {{"list-type", "2"},
        {"prefix", "a/"},
        {"delimiter", "/"},
        {"start-after", "a/b"},
        {"continuation-token", "tok"},
        {"encoding-type", "url"},
        {"max-keys", "1000"},
        {"fetch-owner", "true"}}},
  };
  for (const auto& c : cases) {
    auto r = c.in.trans(default_config());
    ASSERT_TRUE(r);
    // The bucket is expected trimmed, " bkt " becoming "bkt". Cases that set no bucket still
    // translate, with an empty one, because trans does not apply the bucket name rules.
    expect_shape(
        *r,
        {"ListObjectsType2", HttpMethod::Get, c.in.bucket.empty() ? "" : "bkt", "", {}, c.query});
  }
}

// The versions parameter marks the request as a version listing and is sent with an empty value.
// max_keys follows the same rule as in the object listing: 0 is sent, -1 is dropped.
TEST(ListingRecords, ListVersionsQuery) {
  struct Case {
    ListObjectVersionsInput in;
    QueryMap query;
  };
  const std::vector<Case> cases = {
      {{}, {{"versions", ""}}},
      {{.key_marker = "k"}, {{"versions", ""}, {"key-marker", "k"}}},
      {{.max_keys = 0}, {{"versions", ""}, {"max-keys", "0"}}},
      {{.max_keys = -1}, {{"versions", ""}}},
      {{.prefix = "p",
        .delimiter = "/",
        .key_marker = "k",
        .version_id_marker = "v",
        .encoding_type = "url",
        .max_keys = 5,
        .fetch_meta = true},
       {{"versions", ""},
        {"prefix", "p"},
        {"delimiter", "/"},
        {"key-marker", "k"},
        {"version-id-marker", "v"},
        {"encoding-type", "url"},
        {"max-keys", "5"},
        {"fetch-meta", "true"}}},
  };
  for (const auto& c : cases) {
    auto r = c.in.trans(default_config());
    ASSERT_TRUE(r);
    expect_shape(*r, {"ListObjectVersions", HttpMethod::Get, "", "", {}, c.query});
  }
}

TEST(ListingRecords, ListObjectsPage) {
  // The two entries of Contents carry the two forms a record may take: an object with named
  // fields, and an array whose values are matched by position. The unknown key with nested values
  // has to be skipped whole without disturbing the fields after it.
  auto page = internal::parse_json_by_buf<ListObjectsType2Output>(R"({
    "Name": "bkt", "Prefix": "a/", "MaxKeys": 2, "IsTruncated": true, "KeyCount": 2,
    "NextContinuationToken": "n", "Unknown": {"deep": [1, {"x": null}]},
    "CommonPrefixes": [{"Prefix": "a/d/"}],
    "Contents": [
      {"Key": "a/1", "LastModified": "2024-01-02T03:04:05.000Z", "ETag": "\"e\"", "Size": -1,
       "Owner": {"ID": "o", "DisplayName": "x"}, "StorageClass": "IA", "HashCrc64ecma": "42",
       "UserMeta": [{"Key": "x-qel-meta-a", "Value": "b"}], "Type": "Normal", "HashCrc32c": "7"},
      ["a/2", null, "e2", 5, ["o2"], null, "+9", null, "Appendable"]
    ]})");
  ASSERT_TRUE(page) << page.error().error();
  EXPECT_EQ(page->name, "bkt");
  EXPECT_EQ(page->max_keys, 2);
  EXPECT_TRUE(page->is_truncated);
  EXPECT_EQ(page->key_count, 2);
  EXPECT_EQ(page->next_continuation_token, "n");
  ASSERT_EQ(page->common_prefixes.size(), 1u);
  EXPECT_EQ(page->common_prefixes[0].prefix, "a/d/");
  ASSERT_EQ(page->contents.size(), 2u);
  const auto& a = page->contents[0];
  EXPECT_EQ(a.key, "a/1");
  EXPECT_EQ(a.last_modified, "2024-01-02T03:04:05.000Z");
  // The size is passed on as it was read; a negative number is no parse error.
  EXPECT_EQ(a.size, -1);
  EXPECT_EQ(a.owner.id, "o");
  EXPECT_EQ(a.storage_class, enumeration::StorageClassType::Ia);
  EXPECT_EQ(a.hash_crc64ecma(), 42u);
  ASSERT_TRUE(a.user_meta);
  EXPECT_EQ(*a.user_meta, (std::vector<object::MetaItem>{{"x-qel-meta-a", "b"}}));
  EXPECT_EQ(a.object_type, "Normal");
  EXPECT_EQ(a.hash_crc32c, "7");
  // The array gives nine values in the order Key, LastModified, ETag, Size, Owner, StorageClass,
  // HashCrc64ecma, UserMeta, Type. A null in an optional place leaves that field unset, and
  // HashCrc32c, for which the array has no value, is unset too. The owner is itself an array, here
  // with the id alone.
  const auto& b = page->contents[1];  // positional form
  EXPECT_EQ(b.key, "a/2");
  EXPECT_FALSE(b.last_modified);
  EXPECT_EQ(b.size, 5);
  EXPECT_EQ(b.owner.id, "o2");
  EXPECT_FALSE(b.storage_class);
  // The text "+9" reads as 9, since one leading plus sign is accepted.
  EXPECT_EQ(b.hash_crc64ecma(), 9u);
  EXPECT_FALSE(b.user_meta);
  EXPECT_EQ(b.object_type, "Appendable");
  EXPECT_FALSE(b.hash_crc32c);

  // No field is required: a missing text is empty, a missing flag is false and a missing list is
  // empty.
  auto empty = internal::parse_json_by_buf<ListObjectsType2Output>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name, "");
  EXPECT_FALSE(empty->is_truncated);
  EXPECT_TRUE(empty->contents.empty() && empty->common_prefixes.empty());
}

TEST(ListingRecords, PagesThatFail) {
  // Each body breaks one rule: a repeated key, null for a list, a storage class in the wrong case,
  // a fraction where an integer belongs, a size one above the signed 64-bit maximum, null for a
  // plain text (also deep in a nested record), a number in place of a record, a second document
  // after the first, and no document at all. Missing fields are fine, but null is accepted only
  // where the field is optional.
  const std::vector<const char*> listing = {
      R"({"Name":"a","Name":"b"})",
      R"({"Contents":null})",
      R"({"Contents":[{"StorageClass":"standard"}]})",
      R"({"MaxKeys":1000.0})",
      R"({"Contents":[{"Size":9223372036854775808}]})",
      R"({"Contents":[{"Key":null}]})",
      R"({"Contents":[{"UserMeta":[{"Key":null}]}]})",
      R"({"Contents":[1]})",
      R"({} {})",
      "",
  };
  for (const char* body : listing) {
    SCOPED_TRACE(body);
    EXPECT_EQ(client_message(internal::parse_json_by_buf<ListObjectsType2Output>(body)),
              "parse json error");
  }
  auto wrong = internal::parse_json_by_buf<ListObjectsType2Output>("3");
  ASSERT_FALSE(wrong);
  // The message stays general for each failed parse; what was expected is told by the source,
  // which names the type.
  EXPECT_NE(wrong.error().source()->text().find("struct ListObjectsType2Output"),
            std::string::npos);

  // The version listing is just as strict: null is no list, the text "true" is no boolean, and a
  // repeated key fails inside a nested record too.
  const std::vector<const char*> versions = {
      R"({"Versions":null})",
      R"({"Versions":[{"IsLatest":"true"}]})",
      R"({"DeleteMarkers":[{"Key":"a","Key":"b"}]})",
  };
  for (const char* body : versions) {
    SCOPED_TRACE(body);
    EXPECT_EQ(client_message(internal::parse_json_by_buf<ListObjectVersionsOutput>(body)),
              "parse json error");
  }
}

TEST(ListingRecords, VersionsPage) {
  auto page = internal::parse_json_by_buf<ListObjectVersionsOutput>(R"({
    "Name": "bkt", "KeyMarker": "k", "NextKeyMarker": "nk", "NextVersionIdMarker": "nv", "MaxKeys": 10,
    "Versions": [{"Key": "a", "VersionId": "v1", "IsLatest": true, "HashCrc32c": "x", "HashCrc64ecma": "-5",
                  "StorageClass": "STANDARD", "Size": 3}],
    "DeleteMarkers": [{"Key": "b", "LastModified": null, "Size": 4, "ETag": "e", "VersionId": "d1"},
                      {"Key": "c", "IsLatest": true}]})");
  ASSERT_TRUE(page) << page.error().error();
  EXPECT_EQ(page->key_marker, "k");
  EXPECT_EQ(page->next_key_marker, "nk");
  EXPECT_EQ(page->next_version_id_marker, "nv");
  ASSERT_EQ(page->versions.size(), 1u);
  EXPECT_EQ(page->versions[0].version_id, "v1");
  EXPECT_TRUE(page->versions[0].is_latest);
  // "-5" is not a valid checksum text, so it reads as 0, and the page still parses.
  EXPECT_EQ(page->versions[0].hash_crc64ecma(), 0u);
  EXPECT_EQ(page->versions[0].size, 3);
  ASSERT_EQ(page->delete_markers.size(), 2u);
  // This marker also carries Size and ETag, which must not make the page fail, and its null
  // LastModified leaves the field unset.
  EXPECT_EQ(page->delete_markers[0].key, "b");
  EXPECT_FALSE(page->delete_markers[0].last_modified);
  EXPECT_EQ(page->delete_markers[0].version_id, "d1");
  EXPECT_TRUE(page->delete_markers[1].is_latest);

  auto markers_only =
      internal::parse_json_by_buf<ListObjectVersionsOutput>(R"({"DeleteMarkers":[{"Key":"z"}]})");
  ASSERT_TRUE(markers_only);
  EXPECT_TRUE(markers_only->versions.empty());
  EXPECT_EQ(markers_only->delete_markers.size(), 1u);
}

TEST(ListingRecords, ListedCrc64Text) {
  // Accepted are decimal digits with at most one plus sign before them, up to 2^64 - 1; other
  // texts give 0. A result of 0 therefore doesn't tell a checksum of zero from a missing or
  // malformed one. Of the two texts that are too large, ...616 goes over only when its last digit
  // is added (…610 + 6), while the run of nines is already too large when multiplied by ten.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"-42", 0},
      {"+42", 42},
      {"42", 42},
      {" 42", 0},
      {"42a", 0},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    object::ListedObject o;
    // The record keeps the raw text and converts it when asked, which is why a bad checksum cannot
    // fail the parsing of a page.
    o.hash_crc64ecma_text = text;
    EXPECT_EQ(o.hash_crc64ecma(), value);
  }
}

}  // namespace
