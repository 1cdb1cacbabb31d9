// Object tagging records: requests, the tag-set body and the answer reader.
#include "orb_qel_sdk/tagging_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operation_records_test_util.hpp"
#include "orb_qel_sdk/response_helpers.hpp"

namespace {

using namespace orb_qel_sdk;
using namespace records_test;

// The bucket is trimmed, so " bkt " becomes "bkt". Both requests carry the tagging parameter with
// an empty value, and versionId appears just when a version was given.
TEST(TaggingRecords, Requests) {
  object::GetObjectTaggingInput get{.bucket = " bkt ", .key = "k"};
  auto r = get.trans(default_config());
  ASSERT_TRUE(r);
  expect_shape(*r,
               {"GetObjectTagging", HttpMethod::Get, "bkt", "k", {}, QueryMap{{"tagging", ""}}});

  object::DeleteObjectTaggingInput del{.bucket = "bkt", .key = "k", .version_id = "v"};
  r = del.trans(default_config());
  ASSERT_TRUE(r);
  expect_shape(*r, {"DeleteObjectTagging",
                    HttpMethod::Delete,
                    "bkt",
                    "k",
                    {},
                    QueryMap{{"tagging", ""}, {"versionId", "v"}}});
}

// An empty tag list leaves Tags out altogether, while an empty tag value is still written as "".
// Quotes, backslashes and line breaks are escaped.
TEST(TaggingRecords, PutBodies) {
  struct Case {
    std::vector<common::Tag> tags;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{{"k1", "v1"}, {"k2", "v2"}},
       R"({"TagSet":{"Tags":[{"Key":"k1","Value":"v1"},{"Key":"k2","Value":"v2"}]}})"},
      {{}, R"({"TagSet":{}})"},
      {{{"a", ""}}, R"({"TagSet":{"Tags":[{"Key":"a","Value":""}]}})"},
      {{{"q\"\\", "\n"}}, R"({"TagSet":{"Tags":[{"Key":"q\"\\","Value":"\n"}]}})"},
  };
  for (const auto& c : cases) {
    // Names the row in failures, including those reported inside expect_shape.
    SCOPED_TRACE(c.body);
    object::PutObjectTaggingInput in{
        .bucket = "bkt", .key = "k", .version_id = "v", .tag_set = {c.tags}};
    auto r = in.trans(default_config());
    // Both parts are checked because the lines below dereference the result and its body.
    ASSERT_TRUE(r && r->body);
    expect_shape(*r, {"PutObjectTagging",
                      HttpMethod::Put,
                      "bkt",
                      "k",
                      {{"Content-MD5", internal::content_md5(c.body)},
                       {"Content-Length", std::to_string(c.body.size())}},
                      QueryMap{{"tagging", ""}, {"versionId", "v"}}});
    EXPECT_EQ(drain(*r->body), c.body);
  }

  object::PutObjectTaggingInput two{
      .bucket = "bkt", .key = "k", .tag_set = {{{"k1", "v1"}, {"k2", "v2"}}}};
  auto r = two.trans(default_config());
  ASSERT_TRUE(r);
  // The loop computes its expected digest with content_md5 itself; this literal also catches a
  // mistake inside that helper.
  EXPECT_EQ(r->header.at("Content-MD5"), "8F2YUx1frMzkxM9lK1ZKAA==");

  // The byte C3 opens a two-byte UTF-8 sequence that is not completed, so the key cannot be
  // written as JSON and the call fails.
  object::PutObjectTaggingInput bad{.bucket = "bkt", .key = "k", .tag_set = {{{"\xc3", "v"}}}};
  auto failed = bad.trans(default_config());
  EXPECT_EQ(client_message(failed), "trans json error");
}

TEST(TaggingRecords, Answer) {
  using object::GetObjectTaggingOutput;
  // Unknown members such as Other are skipped, and version_id stays empty because this body has
  // none.
  auto tags = internal::parse_json_by_buf<GetObjectTaggingOutput>(
      R"({"Other":[1,2],"TagSet":{"Tags":[{"Key":"a","Value":"1"}]}})");
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->tag_set.tags, (std::vector<common::Tag>{{"a", "1"}}));
  EXPECT_EQ(tags->version_id, "");

  // A missing TagSet is not an error; it reads as no tags.
  auto empty = internal::parse_json_by_buf<GetObjectTaggingOutput>("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->tag_set.tags.empty());

  // A repeated member, text after the closing brace and a bare number each fail the parse.
  for (const char* bad : {R"({"TagSet":{},"TagSet":{}})", R"({} x)", R"(17)"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(client_message(internal::parse_json_by_buf<GetObjectTaggingOutput>(bad)),
              "parse json error");
  }
}

}  // namespace
