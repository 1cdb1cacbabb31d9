// Block files: the cache's date-time, the 60-byte header, its checks and the block path.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "cache/disk_block_cache.hpp"
#include "qel_platform/crc64.hpp"
#include "qel_platform/digest.hpp"
#include "qelnativeclient_core/error.hpp"

namespace qelnativeclient_core::cache {
namespace {

// These years bound the times made here: no_time() is the first second of kMinYear and max() the
// last nanosecond of kMaxYear. from_civil and plus_seconds give nothing for a time outside them.
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;
constexpr std::int64_t kNanosPerSecond = 1000000000;

// C++ division rounds toward zero, which would put times before 1970 on the wrong day. For a = -1
// and b = 86400 the quotient 0 is lowered to -1, leaving a remainder of 86399, which is 23:59:59
// of 1969-12-31.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end. 1970-01-01 becomes year 1969, which gives era 4, yoe 369, doy 306 and
  // doe 135080.
  y -= m <= 2;
  // The shift by 399 makes the division round down for negative years: year -1 lands in era -1
  // with yoe 399, so yoe stays within 0 to 399 and can be unsigned.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 Gregorian years, and 719468 the days from 0000-03-01 to
  // 1970-01-01. For 1970-01-01 the sum is 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil, with the same March-based years and 400-year eras; a change to
// one must be mirrored in the other. Day 0 gives era 4, doe 135080, yoe 369 and doy 306, then mp
// 10, which is January 1 and moves the year on from 1969 to 1970.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365. On the last day of an era, doe
  // 146096, they leave 145999 and so year 399; a bare division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2) {
    // 2000 is a leap year and 1900 is not. The month must be 1 to 12, as it indexes the table;
    // from_civil tests it before calling.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[m - 1];
}

// Writing byte by byte makes the stored form the same on every host and needs no alignment, which
// matters because the header places 64-bit fields at offsets 28, 36 and 44.
void put_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}
std::uint64_t get_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
std::uint32_t get_be32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}

std::uint32_t crc32_of(std::string_view s) { return qel_platform::crc32(s); }

}  // namespace

// ---------------------------------------------------------------- CacheTime

CacheTime CacheTime::no_time() { return CacheTime{days_from_civil(kMinYear, 1, 1) * 86400, 0}; }

CacheTime CacheTime::max() {
  return CacheTime{days_from_civil(kMaxYear, 12, 31) * 86400 + 86399,
                   static_cast<std::uint32_t>(kNanosPerSecond - 1)};
}

CacheTime CacheTime::now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return from_unix_nanos(static_cast<std::int64_t>(ns));
}

std::optional<CacheTime> CacheTime::from_civil(std::int64_t year, unsigned month, unsigned day,
                                               unsigned hour, unsigned minute, unsigned second,
                                               std::uint32_t nanos) {
  // The order matters: the month is known to be valid before days_in_month uses it as an index. A
  // leap second, second 60, is refused.
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59 ||
      nanos >= kNanosPerSecond) {
    return std::nullopt;
  }
  return CacheTime{days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second,
                   nanos};
}

CacheTime CacheTime::from_unix_nanos(std::int64_t ns) {
  // Rounding down keeps nanos within 0 to 999999999 for times before 1970 too: -1 ns becomes
  // second -1 with 999999999 nanos.
  const std::int64_t s = floor_div(ns, kNanosPerSecond);
  return CacheTime{s, static_cast<std::uint32_t>(ns - s * kNanosPerSecond)};
}

std::optional<CacheTime> CacheTime::plus_seconds(std::int64_t s) const {
  std::int64_t sum = 0;
  // Signed overflow is undefined in C++, so the sum is checked as it is made, before the result is
  // compared with the limits.
  if (__builtin_add_overflow(seconds, s, &sum)) return std::nullopt;
  CacheTime t{sum, nanos};
  if (t < no_time() || t > max()) return std::nullopt;
  return t;
}

std::optional<std::int64_t> CacheTime::unix_nanos() const {
  std::int64_t v = 0;
  // A signed 64-bit count of nanoseconds reaches only from 1677 to 2262, far less than the years a
  // CacheTime may hold, so callers must expect an empty result for valid times.
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &v)) return std::nullopt;
  if (__builtin_add_overflow(v, static_cast<std::int64_t>(nanos), &v)) return std::nullopt;
  return v;
}

// This text goes into both the header checksum and the block path, so any change to it makes
// existing blocks unusable. Nanoseconds are left out. Years outside 0 to 9999 carry a sign: 10000
// is written +10000 and -5 is written -0005.
std::string CacheTime::format() const {
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t rest = seconds - days * 86400;
  const Civil c = civil_from_days(days);
  std::string year;
  if (c.year >= 0 && c.year <= 9999) {
    year = fmt::format("{:04}", c.year);
  } else {
    year = fmt::format("{}{:04}", c.year < 0 ? '-' : '+', c.year < 0 ? -c.year : c.year);
  }
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, c.month, c.day, rest / 3600,
                     rest / 60 % 60, rest % 60);
}

std::int64_t encode_header_time(const CacheTime& t) {
  // On disk 0 stands for "no time". A time whose nanoseconds do not fit in 64 bits is written as 0
  // as well, which is why make() does not accept such an expiry.
  if (t.is_no_time()) return 0;
  return t.unix_nanos().value_or(0);
}

CacheTime decode_header_time(std::uint64_t v) {
  if (v == 0) return CacheTime::no_time();
  const auto s = static_cast<std::int64_t>(v / kNanosPerSecond);
  CacheTime t{s, static_cast<std::uint32_t>(v % kNanosPerSecond)};
  if (t > CacheTime::max()) return CacheTime::no_time();
  return t;
}

// ---------------------------------------------------------------- BlockHeader

BlockHeader BlockHeader::make(std::uint64_t block_index, std::uint64_t block_start,
                              std::string bucket, std::string key, std::string etag,
                              CacheTime last_modified, std::uint32_t data_crc32,
                              std::int64_t expire_seconds, std::uint64_t data_len, CacheTime now) {
  BlockHeader h;
  h.bucket = std::move(bucket);
  h.key = std::move(key);
  h.etag = std::move(etag);
  h.block_index = block_index;
  h.block_start = block_start;
  h.data_len = data_len;
  h.last_modified = last_modified;
  h.data_crc32 = data_crc32;
  if (expire_seconds > 0) {
    // An expiry the header cannot hold would be written as "no time" yet checksummed as a date,
    // so that every lookup would reject the block: such a block never expires instead.
    auto at = now.plus_seconds(expire_seconds);
    // Both tests are needed: ten billion seconds, about 317 years, added to a time in 2024 is well
    // below max() but past 2262, so plus_seconds succeeds while unix_nanos is empty.
    if (at && at->unix_nanos()) h.expire_at = *at;
  }
  // Must stay the last assignment, since the checksum covers the index, start, key, etag, both
  // times and the data checksum set above.
  h.header_crc32 = h.calc_header_crc32();
  return h;
}

std::array<std::uint8_t, kHeaderLen> BlockHeader::serialize() const {
  std::array<std::uint8_t, kHeaderLen> out{};
  std::uint8_t* p = out.data();
  // The offsets are the file format and must match deserialize one for one; the ten fields add up
  // to 60 bytes. Bucket, key and etag are stored only as CRC-32 values, so the strings cannot be
  // read back from a block.
  put_be64(p + 0, block_index);
  put_be64(p + 8, block_start);
  put_be32(p + 16, crc32_of(bucket));
  put_be32(p + 20, crc32_of(key));
  put_be32(p + 24, crc32_of(etag));
  put_be64(p + 28, static_cast<std::uint64_t>(encode_header_time(last_modified)));
  put_be64(p + 36, static_cast<std::uint64_t>(encode_header_time(expire_at)));
  put_be64(p + 44, data_len);
  put_be32(p + 52, data_crc32);
  put_be32(p + 56, header_crc32);
  return out;
}

QelResult<ParsedHeader> BlockHeader::deserialize(std::span<const std::uint8_t> bytes) {
  // Longer input is fine, as only the first kHeaderLen bytes are read. Nothing else is judged
  // here: the result carries the stored checksums of bucket, key and etag, and validate_header
  // compares them with the expected strings.
  if (bytes.size() < kHeaderLen) return std::unexpected(new_qel_error("invalid input"));
  const std::uint8_t* p = bytes.data();
  ParsedHeader out;
  out.header.block_index = get_be64(p + 0);
  out.header.block_start = get_be64(p + 8);
  out.bucket_crc32 = get_be32(p + 16);
  out.key_crc32 = get_be32(p + 20);
  out.etag_crc32 = get_be32(p + 24);
  out.header.last_modified = decode_header_time(get_be64(p + 28));
  out.header.expire_at = decode_header_time(get_be64(p + 36));
  out.header.data_len = get_be64(p + 44);
  out.header.data_crc32 = get_be32(p + 52);
  out.header.header_crc32 = get_be32(p + 56);
  return out;
}

// make() calls this without arguments and uses its own strings; a header read from disk has none,
// so validate_header passes in the key and etag it expects. Both must produce the same text.
// Bucket and data_len are not part of it and are compared separately by the validating functions.
std::uint32_t BlockHeader::calc_header_crc32(std::optional<std::string_view> key_text,
                                             std::optional<std::string_view> etag_text) const {
  const std::string text = fmt::format("{}{}{}{}{}{}{}", block_index, block_start,
                                       key_text ? *key_text : std::string_view(key),
                                       etag_text ? *etag_text : std::string_view(etag),
                                       last_modified.format(), expire_at.format(), data_crc32);
  return crc32_of(text);
}

QelResult<void> validate_header(const ParsedHeader& parsed, std::uint64_t index,
                                std::uint64_t start, std::string_view bucket, std::string_view key,
                                std::string_view etag, const CacheTime& last_modified,
                                const CacheTime& now) {
  const BlockHeader& h = parsed.header;
  if (h.block_index != index || h.block_start != start || parsed.bucket_crc32 != crc32_of(bucket) ||
      parsed.key_crc32 != crc32_of(key) || parsed.etag_crc32 != crc32_of(etag) ||
      h.last_modified != last_modified) {
    return std::unexpected(new_qel_error("field mismatch"));
  }
  // Runs after the field comparison, so a block of another object reports a field mismatch, and
  // before the expiry test, so that the expiry date is used only once the checksum has confirmed
  // it. A block is still valid at the exact moment of expire_at.
  if (h.calc_header_crc32(key, etag) != h.header_crc32)
    return std::unexpected(new_qel_error("checksum mismatch"));
  if (!h.expire_at.is_no_time() && now > h.expire_at)
    return std::unexpected(new_qel_error("cache expired"));
  return {};
}

QelResult<std::uint32_t> validate_checksum_and_expire_at(
    const ParsedHeader& parsed, std::uint64_t index, std::uint64_t start, std::string_view bucket,
    std::string_view key, std::string_view etag, const CacheTime& last_modified,
    std::span<const std::uint8_t> data, const CacheTime& now) {
  if (auto ok = validate_header(parsed, index, start, bucket, key, etag, last_modified, now); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The length is compared before the checksum, so a truncated block is refused without reading
  // through its data. The returned value is the CRC-32 just computed over the data, which equals
  // the stored one.
  if (data.size() != parsed.header.data_len)
    return std::unexpected(new_qel_error("data len mismatch"));
  const std::uint32_t crc = qel_platform::crc32_update(0, data.data(), data.size());
  if (crc != parsed.header.data_crc32) return std::unexpected(new_qel_error("checksum mismatch"));
  return crc;
}

// ---------------------------------------------------------------- path

std::string DiskBlockCache::get_path(const CacheKey& key, std::int64_t index) const {
  std::string text;
  text.reserve(key.bucket.size() + key.key.size() + key.etag.size() + 32);
  // The index is not part of the hashed text, so all blocks of one object version share a folder,
  // while a new etag or modification time leads to another.
  text.append(key.bucket).append(key.key).append(key.etag).append(key.last_modified.format());
  const std::string h = qel_platform::sha256_hex(text);
  // The 64 hex digits are split into a folder of 2 and a subfolder of 62, which spreads the
  // objects over at most 256 top folders; the block index is the file name.
  return fmt::format("{}/{}/{}/{}", cache_folder_, h.substr(0, 2), h.substr(2), index);
}

}  // namespace qelnativeclient_core::cache
