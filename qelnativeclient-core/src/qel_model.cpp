/*
 * Converts object metadata between its wire forms and the types used in memory: names for storage
 * class codes and metadata directives, checksums from decimal text, time points from milliseconds.
 * The functions share no mutable state and can be called in any order; input they cannot represent
 * gives an empty optional, zero or an empty string.
 */
#include "qelnativeclient_core/qel_model.hpp"

#include <array>
#include <limits>

namespace qelnativeclient_core {

namespace {
constexpr std::array<std::string_view, 7> kStorageClassNames = {
    "STANDARD",     "IA",      "ARCHIVE_FR",       "INTELLIGENT_TIERING",
    "COLD_ARCHIVE", "ARCHIVE", "DEEP_COLD_ARCHIVE"};
}  // namespace

// The code is an index into the table, so the order of the names is the mapping: 3 gives
// INTELLIGENT_TIERING, 7 gives nullopt.
std::optional<std::string_view> storage_class_name(StorageClassCode code) noexcept {
  if (code < kStorageClassNames.size()) return kStorageClassNames[code];
  return std::nullopt;
}

std::string_view metadata_directive_text(MetadataDirective d) noexcept {
  switch (d) {
    case MetadataDirective::Copy:
      return "COPY";
    case MetadataDirective::Replace:
      return "REPLACE";
    case MetadataDirective::ReplaceNew:
      return "REPLACE_NEW";
  }
  return "";
}

QelObject QelObject::create(std::string_view bucket, std::string_view key, std::int64_t size,
                            std::string_view etag, std::uint64_t crc64, OptDateTime last_modified,
                            std::string_view object_type, StorageClassCode storage_class) {
  QelObject o;
  o.bucket = bucket;
  o.key = key;
  o.size = size;
  o.etag = etag;
  o.crc64 = crc64;
  o.last_modified = last_modified;
  o.object_type = object_type;
  o.storage_class = storage_class;
  return o;
}

// Bad or overflowing text yields 0, which a caller cannot tell from a listed checksum of 0.
std::uint64_t parse_listed_crc64(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently: after
    // 1844674407370955161 a final 5 is accepted and a 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

OptDateTime date_time_from_millis(std::int64_t millis) noexcept {
  // Nanosecond time points span roughly the years 1677 to 2262.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (millis > kLimit || millis < -kLimit) return std::nullopt;
  return DateTime{std::chrono::nanoseconds{millis * 1'000'000}};
}

}  // namespace qelnativeclient_core
