// Bucket records: requests, the bucket listing reader and the descriptor of
// the one input that names no bucket.
#include "orb_qel_sdk/bucket_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operation_records_test_util.hpp"
#include "orb_qel_sdk/response_helpers.hpp"

namespace {

using namespace orb_qel_sdk;
using namespace records_test;
using namespace orb_qel_sdk::bucket;

TEST(BucketRecords, Requests) {
  auto r = HeadBucketInput{.bucket = " bkt "}.trans(default_config());
  ASSERT_TRUE(r);
  expect_shape(*r, {"HeadBucket", HttpMethod::Head, "bkt", "", {}, std::nullopt});
  r = DeleteBucketInput{.bucket = " bkt "}.trans(default_config());
  ASSERT_TRUE(r);
  expect_shape(*r, {"DeleteBucket", HttpMethod::Delete, "bkt", "", {}, std::nullopt});

  r = ListBucketsInput{}.trans(default_config());
  ASSERT_TRUE(r);
  expect_shape(*r, {"ListBuckets", HttpMethod::Get, "", "", {}, std::nullopt});
  r = ListBucketsInput{.project_name = "p", .bucket_type = enumeration::BucketType::Hns}.trans(
      default_config());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header, (HeaderMap{{"x-qel-project-name", "p"}, {"x-qel-bucket-type", "hns"}}));

  r = CreateBucketInput{.bucket = " bkt "}.trans(default_config());
  ASSERT_TRUE(r);
  expect_shape(*r, {"CreateBucket", HttpMethod::Put, "bkt", "", {}, std::nullopt});
  r = CreateBucketInput{.bucket = "bkt",
                        .grant_read = "id=1",
                        .project_name = "",
                        .tagging = "",
                        .az_redundancy = enumeration::AzRedundancyType::MultiAz,
                        .bucket_type = enumeration::BucketType::Fns,
                        .acl = enumeration::ACLType::AuthenticatedRead,
                        .storage_class = enumeration::StorageClassType::Ia}
          .trans(default_config());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header, (HeaderMap{{"x-qel-acl", "authenticated-read"},
                                  {"x-qel-grant-read", "id=1"},
                                  {"x-qel-storage-class", "IA"},
                                  {"x-qel-az-redundancy", "multi-az"},
                                  {"x-qel-bucket-type", "fns"}}));
  r = CreateBucketInput{.bucket = "bkt", .project_name = "p", .tagging = "a=1&b=2"}.trans(
      default_config());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header, (HeaderMap{{"x-qel-project-name", "p"}, {"x-qel-tagging", "a=1&b=2"}}));
}

TEST(BucketRecords, ListBucketsHasNoBucket) {
  ListBucketsInput in;
  auto d = internal::describe(in);
  EXPECT_EQ(client_message(d.bucket()), "unsupported");
  auto names = internal::check_bucket_and_key(d, false);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->bucket, "");
  EXPECT_EQ(names->key, "");
  HeadBucketInput head{.bucket = "Bad_Name"};
  EXPECT_EQ(client_message(internal::check_bucket_and_key(internal::describe(head), false)),
            "invalid bucket name, the character set is illegal");
}

TEST(BucketRecords, ListBucketsAnswer) {
  auto page = internal::parse_json_by_buf<ListBucketsOutput>(R"({
    "Owner": {"ID": "o1"},
    "Buckets": [
      {"CreationDate": "2024-01-02T03:04:05Z", "Name": "a", "Location": "cn", "ExtranetEndpoint": "e",
       "IntranetEndpoint": "i", "ProjectName": "p", "BucketType": "hns", "Extra": {"x": 1}},
      {"Name": "b"}]})");
  ASSERT_TRUE(page) << page.error().error();
  EXPECT_EQ(page->owner.id, "o1");
  ASSERT_EQ(page->buckets.size(), 2u);
  EXPECT_EQ(page->buckets[0], (ListedBucket{"2024-01-02T03:04:05Z", "a", "cn", "e", "i", "p",
                                            enumeration::BucketType::Hns}));
  EXPECT_EQ(page->buckets[1].bucket_type, enumeration::BucketType::Fns);

  auto empty = internal::parse_json_by_buf<ListBucketsOutput>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->owner.id, "");
  EXPECT_TRUE(empty->buckets.empty());

  for (const char* bad : {R"({"Buckets":[{"BucketType":"HNS"}]})", R"({"Buckets":[{"Name":null}]})",
                          R"({"Owner":{},"Owner":{}})", R"({"Buckets":{}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(client_message(internal::parse_json_by_buf<ListBucketsOutput>(bad)),
              "parse json error");
  }
}

TEST(BucketRecords, BucketTypeResultIsADeepCopy) {
  HeadBucketOutput head{
      .request_info = {.request_id = "r", .header = {{"x-qel-bucket-type", "hns"}}},
      .region = "cn",
      .project_name = "p",
      .az_redundancy = enumeration::AzRedundancyType::SingleAz,
      .bucket_type = enumeration::BucketType::Hns,
      .storage_class = enumeration::StorageClassType::Standard};
  const auto until = utc(2024, 1, 1, 0, 10, 0);
  auto cached = GetBucketTypeOutput::from_head(head, until);
  auto copy = cached.clone();
  copy.request_info.header.clear();
  copy.region = "other";
  EXPECT_EQ(cached.request_info.header.size(), 1u);
  EXPECT_EQ(cached.region, "cn");
  EXPECT_EQ(cached.expire_time, until);
  EXPECT_EQ(cached.bucket_type, enumeration::BucketType::Hns);
  EXPECT_EQ(cached.az_redundancy, enumeration::AzRedundancyType::SingleAz);
}

}  // namespace
