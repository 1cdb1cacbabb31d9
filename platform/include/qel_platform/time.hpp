// UTC date-times with nanosecond precision, their text forms and strict
// parsers:
//   RFC 1123 / RFC 2822  "Tue, 02 Jan 2024 03:04:05 GMT"  (HTTP dates)
//   RFC 3339             "2024-01-02T03:04:05.678Z", "2024-01-02T11:04:05+08:00"
//   ISO 8601 basic       "20240102T030405Z"
//   date stamp           "20240102"
// Calendar dates are proleptic Gregorian; years from -32767 to 32767 are
// representable (instants beyond are clamped when formatted).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qel_platform {

struct CivilTime {
  int year = 1970;
  unsigned month = 1;   // 1..12
  unsigned day = 1;     // 1..31
  unsigned hour = 0;    // 0..23
  unsigned minute = 0;  // 0..59
  unsigned second = 0;  // 0..59
  std::uint32_t nanos = 0;
  unsigned weekday = 4;  // 0 = Sunday
};

// An instant: seconds since 1970-01-01T00:00:00Z plus a fraction.
struct UtcDateTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0..999'999'999

  static UtcDateTime now();
  static UtcDateTime from_unix_seconds(std::int64_t s) { return {s, 0}; }
  static UtcDateTime from_unix_millis(std::int64_t ms);
  static UtcDateTime from_unix_nanos(std::int64_t ns);
  static UtcDateTime from_sys(std::chrono::system_clock::time_point tp);
  // None when a field is out of its range (day 31 of April, hour 24, ...).
  static std::optional<UtcDateTime> from_civil(int year, unsigned month, unsigned day,
                                               unsigned hour = 0, unsigned minute = 0,
                                               unsigned second = 0, std::uint32_t nanos = 0);

  // Milliseconds / nanoseconds since the epoch, rounded towards minus infinity;
  // nanoseconds saturate outside about 1677..2262.
  std::int64_t unix_millis() const;
  std::int64_t unix_nanos() const;
  std::chrono::system_clock::time_point to_sys() const;
  CivilTime civil() const;

  friend auto operator<=>(const UtcDateTime&, const UtcDateTime&) = default;
};

// How many fraction digits an RFC 3339 text gets. Auto: none for whole
// seconds, else 3, 6 or 9 digits, the fewest that hold the value.
enum class Fraction { Auto, None, Millis, Micros, Nanos };

std::string format_rfc1123(UtcDateTime t);  // "%a, %d %b %Y %H:%M:%S GMT"
// "2024-01-02T03:04:05.678Z"; with use_z false the zone is written "+00:00".
std::string format_rfc3339(UtcDateTime t, Fraction fraction = Fraction::Auto, bool use_z = true);
std::string format_iso8601_basic(UtcDateTime t);  // "%Y%m%dT%H%M%SZ"
std::string format_date_stamp(UtcDateTime t);     // "%Y%m%d"

// Why a text is not a date-time of the asked form.
enum class DateTimeParseErrorKind : std::uint8_t {
  OutOfRange,  // a field is out of its range
  Impossible,  // fields contradict each other (weekday of another date)
  NotEnough,   // a required part is missing
  Invalid,     // an unexpected character
  TooShort,    // the text ends early
  TooLong,     // characters after the date-time
  BadFormat,
};
std::string_view to_string(DateTimeParseErrorKind kind);

using DateTimeParseResult = std::expected<UtcDateTime, DateTimeParseErrorKind>;

// RFC 2822 date-time (the HTTP date form of RFC 1123 included): optional
// weekday and comma, day, month name, year, hh:mm[:ss], and a zone given as
// +hhmm/-hhmm, UT, GMT, UTC, a North American zone name or a military letter.
// Names are case-insensitive; white space may surround the text.
DateTimeParseResult parse_rfc2822(std::string_view text);
inline DateTimeParseResult parse_rfc1123(std::string_view text) { return parse_rfc2822(text); }
// RFC 3339: YYYY-MM-DD, "T" (or "t" or a blank), hh:mm:ss, optional fraction,
// "Z"/"z" or +hh:mm/-hh:mm; converted to UTC.
DateTimeParseResult parse_rfc3339(std::string_view text);
// Exactly "YYYYMMDDTHHMMSSZ".
DateTimeParseResult parse_iso8601_basic(std::string_view text);
// Exactly "YYYYMMDD" (midnight UTC).
DateTimeParseResult parse_date_stamp(std::string_view text);

}  // namespace qel_platform
