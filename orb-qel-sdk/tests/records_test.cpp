#include <gtest/gtest.h>

#include "orb_qel_sdk/common_records.hpp"
#include "orb_qel_sdk/response_helpers.hpp"

using namespace orb_qel_sdk;
using namespace orb_qel_sdk::common;
using internal::parse_json_by_buf;

namespace {

template <class T>
std::string failure(std::string_view body) {
  auto r = parse_json_by_buf<T>(body);
  if (r) return {};
  return r.error().source() ? r.error().source()->text() : r.error().message();
}

}  // namespace

TEST(CommonRecordsTest, Owner) {
  EXPECT_EQ(parse_json_by_buf<Owner>(R"({"ID":"u1","DisplayName":{"a":1}})").value().id, "u1");
  EXPECT_EQ(parse_json_by_buf<Owner>("{}").value().id, "");
  EXPECT_EQ(parse_json_by_buf<Owner>(R"(["u2"])").value().id, "u2");
  EXPECT_NE(failure<Owner>(R"({"ID":null})"), "");
  EXPECT_NE(failure<Owner>(R"({"ID":"a","ID":"b"})").find("duplicate field `ID`"),
            std::string::npos);
  EXPECT_NE(failure<Owner>("5").find("struct Owner"), std::string::npos);
  EXPECT_NE(failure<Owner>(R"("u1")").find("struct Owner"), std::string::npos);
  EXPECT_NE(failure<Owner>(R"(["a","b"])"), "");
}

TEST(CommonRecordsTest, ListedCommonPrefix) {
  EXPECT_EQ(parse_json_by_buf<ListedCommonPrefix>(R"({"Prefix":"a/"})").value(),
            (ListedCommonPrefix{"a/", {}}));
  EXPECT_EQ(parse_json_by_buf<ListedCommonPrefix>(R"({"Prefix":"a/","LastModified":null})").value(),
            (ListedCommonPrefix{"a/", {}}));
  EXPECT_EQ(parse_json_by_buf<ListedCommonPrefix>(
                R"({"Prefix":"a/","LastModified":"2024-01-02T03:04:05Z"})")
                .value(),
            (ListedCommonPrefix{"a/", "2024-01-02T03:04:05Z"}));
  EXPECT_NE(failure<ListedCommonPrefix>("null").find("struct ListedCommonPrefix"),
            std::string::npos);
  EXPECT_NE(failure<ListedCommonPrefix>(R"({"Prefix":null})"), "");
  // As a list: every element must read.
  auto list = parse_json_by_buf<std::vector<ListedCommonPrefix>>(R"([{"Prefix":"a/"},["b/","t"]])");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1], (ListedCommonPrefix{"b/", "t"}));
  EXPECT_NE(failure<std::vector<ListedCommonPrefix>>(R"([{"Prefix":"a/"},3])"), "");
  EXPECT_NE(failure<std::vector<ListedCommonPrefix>>("null"), "");
}

TEST(CommonRecordsTest, TempCopyResult) {
  auto ok = parse_json_by_buf<TempCopyResult>(
      R"({"ETag":"\"e\"","LastModified":"2024-01-02T03:04:05.000Z"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (TempCopyResult{.etag = "\"e\"", .last_modified = "2024-01-02T03:04:05.000Z"}));
  auto err =
      parse_json_by_buf<TempCopyResult>(R"({"Code":"InternalError","Message":"m","Extra":[1]})");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, (TempCopyResult{.code = "InternalError", .message = "m"}));
  EXPECT_NE(failure<TempCopyResult>("").find("EOF"), std::string::npos);
  EXPECT_NE(failure<TempCopyResult>("[]x"), "");
  EXPECT_NE(failure<TempCopyResult>("true").find("struct TempCopyResult"), std::string::npos);
}

TEST(CommonRecordsTest, TagSet) {
  const std::string_view empty_cases[] = {
      "null",   "{}", R"({"Tags":[]})", R"([{"Key":"a","Value":"b"}])", R"({"Tags":{"Key":"a"}})",
      R"("x")", "7",
  };
  for (auto body : empty_cases) {
    auto r = parse_json_by_buf<TagSet>(body);
    ASSERT_TRUE(r) << body;
    EXPECT_TRUE(r->tags.empty()) << body;
  }
  auto one = parse_json_by_buf<TagSet>(
      R"({"Other":1,"Tags":[{"Key":"k","Value":"v"},{"Value":"w","Key":"j"}]})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->tags, (std::vector<Tag>{{"k", "v"}, {"j", "w"}}));
  // A malformed element fails the read rather than crashing.
  EXPECT_NE(failure<TagSet>(R"({"Tags":[{"Key":1,"Value":"v"}]})"), "");
  EXPECT_NE(failure<TagSet>(R"({"Tags":[5]})"), "");
}

TEST(CommonRecordsTest, KeyValueEntry) {
  auto v = parse_json_by_buf<std::vector<Tag>>(R"([{"Key":"a","Value":"1"},{}])");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<Tag>{{"a", "1"}, {"", ""}}));
}
