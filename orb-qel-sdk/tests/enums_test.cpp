/*
 * Checks how the SDK's enum types turn into text and back. Each from function must accept the
 * exact wire spelling and give an empty result otherwise, while as_str and fmt give that spelling
 * back. The last test drives the same mapping through the JSON reader, where a text that names no
 * member becomes an error with a message instead of an empty optional.
 */
#include "orb_qel_sdk/enums.hpp"

#include <gtest/gtest.h>

using namespace orb_qel_sdk::enumeration;

TEST(EnumerationTest, TextToMemberIsExact) {
  EXPECT_EQ(storage_class_from("IA"), StorageClassType::Ia);
  EXPECT_EQ(storage_class_from("DEEP_COLD_ARCHIVE"), StorageClassType::DeepColdArchive);
  // Nothing is folded or trimmed before the match, so a change of case or one space at either end
  // is enough to miss.
  for (std::string_view bad : {"standard", "", " STANDARD", "STANDARD "})
    EXPECT_FALSE(storage_class_from(bad)) << bad;
  EXPECT_EQ(tier_from("Bulk"), TierType::Bulk);
  EXPECT_FALSE(tier_from("bulk"));
  EXPECT_EQ(az_redundancy_from("multi-az"), AzRedundancyType::MultiAz);
  EXPECT_FALSE(az_redundancy_from("Multi-AZ"));
  EXPECT_EQ(bucket_type_from("hns"), BucketType::Hns);
  EXPECT_FALSE(bucket_type_from("HNS"));
  EXPECT_EQ(replication_status_from("REPLICA"), ReplicationStatusType::Replica);
  EXPECT_FALSE(replication_status_from("Completed"));
}

TEST(EnumerationTest, WireTextsInMemberOrder) {
  EXPECT_EQ(as_str(ACLType::Private), "private");
  EXPECT_EQ(as_str(ACLType::BucketOwnerEntrusted), "bucket-owner-entrusted");
  EXPECT_EQ(as_str(StorageClassType::ArchiveFr), "ARCHIVE_FR");
  EXPECT_EQ(as_str(StorageClassType::IntelligentTiering), "INTELLIGENT_TIERING");
  EXPECT_EQ(as_str(MetadataDirectiveType::ReplaceNew), "REPLACE_NEW");
  EXPECT_EQ(as_str(TaggingDirectiveType::Replace), "REPLACE");
  EXPECT_EQ(as_str(DocSrcType::Xlsx), "xlsx");
  EXPECT_EQ(as_str(DocDstType::Jpg), "jpg");
  EXPECT_EQ(as_str(TierType::Expedited), "Expedited");
  // Every member round-trips through its text.
  for (int i = 0; i < 7; ++i) {
    // One bound serves both enums, so the casts need values 0 to 6 to be members of each. A member
    // with a value past 6 is not covered until the bound grows.
    auto m = static_cast<StorageClassType>(i);
    EXPECT_EQ(enum_from<StorageClassType>(as_str(m)), m);
    auto a = static_cast<ACLType>(i);
    EXPECT_EQ(enum_from<ACLType>(as_str(a)), a);
  }
}

TEST(EnumerationTest, FormatsAsWireText) {
  EXPECT_EQ(fmt::format("{}", StorageClassType::DeepColdArchive), "DEEP_COLD_ARCHIVE");
  EXPECT_EQ(fmt::format("{}", BucketType::Hns), "hns");
  EXPECT_EQ(fmt::format("{}", AzRedundancyType::SingleAz), "single-az");
}

TEST(EnumJsonTest, StorageClassAndBucketType) {
  struct Holder {
    std::optional<StorageClassType> sc;
    std::optional<BucketType> bt;
  };
  // Gives back the parse result together with the holder, so a check can look at either the error
  // or the value.
  auto read = [](std::string_view body) {
    Holder h;
    auto s = qel_platform::json::read_document_into(body, h.sc);
    return std::pair(s, h);
  };
  EXPECT_EQ(read("\"IA\"").second.sc, StorageClassType::Ia);
  EXPECT_EQ(read("null").second.sc, std::nullopt);
  auto bad = read("\"standard\"");
  ASSERT_FALSE(bad.first);
  // The message must quote the rejected text and also list the accepted spellings.
  EXPECT_NE(bad.first.error().message.find("unknown variant `standard`"), std::string::npos);
  EXPECT_NE(bad.first.error().message.find("`STANDARD`"), std::string::npos);
  EXPECT_FALSE(read("1").first);
  EXPECT_FALSE(read("[\"IA\"]").first);
  BucketType bt{};
  ASSERT_TRUE(qel_platform::json::read_document_into("\"hns\"", bt));
  EXPECT_EQ(bt, BucketType::Hns);
  EXPECT_FALSE(qel_platform::json::read_document_into("\"HNS\"", bt));
}
