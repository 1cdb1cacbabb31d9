// Enumerations of the object-storage protocol and their wire texts.
//
// `as_str(member)` gives a member's wire text; `enum_from<E>(text)` the member
// whose wire text equals `text` byte for byte, or none.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <qel_platform/json.hpp>
#include <string_view>

namespace orb_qel_sdk::enumeration {

enum class ACLType : std::uint8_t {
  Private,
  PublicRead,
  PublicReadWrite,
  AuthenticatedRead,
  BucketOwnerRead,
  BucketOwnerFullControl,
  BucketOwnerEntrusted,
};
enum class StorageClassType : std::uint8_t {
  Standard,
  Ia,
  ArchiveFr,
  IntelligentTiering,
  ColdArchive,
  Archive,
  DeepColdArchive,
};
enum class AzRedundancyType : std::uint8_t { SingleAz, MultiAz };
enum class BucketType : std::uint8_t { Fns, Hns };
enum class TierType : std::uint8_t { Standard, Expedited, Bulk };
enum class ReplicationStatusType : std::uint8_t { Pending, Complete, Failed, Replica };
enum class MetadataDirectiveType : std::uint8_t { Copy, Replace, ReplaceNew };
enum class TaggingDirectiveType : std::uint8_t { Copy, Replace };
enum class DocSrcType : std::uint8_t { Doc, Docx, Ppt, Pptx, Xls, Xlsx };
enum class DocDstType : std::uint8_t { Pdf, Html, Png, Jpg };

// Wire texts of each enumeration, in member order.
template <class E>
struct WireTexts;

#define ORB_QEL_WIRE_TEXTS(E, ...)                             \
  template <>                                                  \
  struct WireTexts<E> {                                        \
    static constexpr std::string_view texts[] = {__VA_ARGS__}; \
  };

ORB_QEL_WIRE_TEXTS(ACLType, "private", "public-read", "public-read-write", "authenticated-read",
                   "bucket-owner-read", "bucket-owner-full-control", "bucket-owner-entrusted")
ORB_QEL_WIRE_TEXTS(StorageClassType, "STANDARD", "IA", "ARCHIVE_FR", "INTELLIGENT_TIERING",
                   "COLD_ARCHIVE", "ARCHIVE", "DEEP_COLD_ARCHIVE")
ORB_QEL_WIRE_TEXTS(AzRedundancyType, "single-az", "multi-az")
ORB_QEL_WIRE_TEXTS(BucketType, "fns", "hns")
ORB_QEL_WIRE_TEXTS(TierType, "Standard", "Expedited", "Bulk")
ORB_QEL_WIRE_TEXTS(ReplicationStatusType, "PENDING", "COMPLETE", "FAILED", "REPLICA")
ORB_QEL_WIRE_TEXTS(MetadataDirectiveType, "COPY", "REPLACE", "REPLACE_NEW")
ORB_QEL_WIRE_TEXTS(TaggingDirectiveType, "COPY", "REPLACE")
ORB_QEL_WIRE_TEXTS(DocSrcType, "doc", "docx", "ppt", "pptx", "xls", "xlsx")
ORB_QEL_WIRE_TEXTS(DocDstType, "pdf", "html", "png", "jpg")

#undef ORB_QEL_WIRE_TEXTS

template <class E>
constexpr std::string_view as_str(E member) noexcept {
  return WireTexts<E>::texts[static_cast<std::size_t>(member)];
}

template <class E>
constexpr std::optional<E> enum_from(std::string_view text) noexcept {
  const auto& texts = WireTexts<E>::texts;
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The text conversions the head readers use.
inline std::optional<StorageClassType> storage_class_from(std::string_view t) {
  return enum_from<StorageClassType>(t);
}
inline std::optional<TierType> tier_from(std::string_view t) { return enum_from<TierType>(t); }
inline std::optional<AzRedundancyType> az_redundancy_from(std::string_view t) {
  return enum_from<AzRedundancyType>(t);
}
inline std::optional<BucketType> bucket_type_from(std::string_view t) {
  return enum_from<BucketType>(t);
}
inline std::optional<ReplicationStatusType> replication_status_from(std::string_view t) {
  return enum_from<ReplicationStatusType>(t);
}

// JSON readers (for records with such fields): the value must be a string
// equal to one of the wire texts; another string fails as an unknown variant,
// any other kind as a wrong type.
qel_platform::json::Status read_json(qel_platform::json::Reader& r, StorageClassType& out);
qel_platform::json::Status read_json(qel_platform::json::Reader& r, BucketType& out);

}  // namespace orb_qel_sdk::enumeration

// Storage classes, bucket kinds and redundancy values format as their wire text.
template <>
struct fmt::formatter<orb_qel_sdk::enumeration::StorageClassType>
    : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(orb_qel_sdk::enumeration::StorageClassType v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(orb_qel_sdk::enumeration::as_str(v), ctx);
  }
};
template <>
struct fmt::formatter<orb_qel_sdk::enumeration::BucketType> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(orb_qel_sdk::enumeration::BucketType v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(orb_qel_sdk::enumeration::as_str(v), ctx);
  }
};
template <>
struct fmt::formatter<orb_qel_sdk::enumeration::AzRedundancyType>
    : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(orb_qel_sdk::enumeration::AzRedundancyType v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(orb_qel_sdk::enumeration::as_str(v), ctx);
  }
};
