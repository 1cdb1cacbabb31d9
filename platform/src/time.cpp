/*
 * Converts between UTC instants and text. An instant is a count of seconds since the Unix epoch
 * plus nanoseconds that count forward, so times before 1970 have negative seconds and non-negative
 * nanoseconds. Formatters call civil() to split the instant into calendar fields and print those.
 * Parsers walk the text with a Scanner, return at the first error, and hand the fields to build(),
 * which checks them against the calendar and applies the offset.
 */
#include "qel_platform/time.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

namespace qel_platform {

namespace {

using Kind = DateTimeParseErrorKind;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Sunday comes first so that an index equals the C weekday number stored by civil();
// format_rfc1123 and the weekday check in parse_rfc2822 rely on this order.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds toward negative infinity, where C++ division truncates toward zero. For a = -1 and b =
// 1000, a / b is 0 with remainder -1 and differing signs, so the result is -1. Splitting times
// before 1970 depends on this: with a positive b the remainder then lies in 0 to b - 1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since the epoch of the first and last representable dates.
const std::int64_t kMinDays =
    date::sys_days(date::year::min() / date::January / 1).time_since_epoch().count();
const std::int64_t kMaxDays =
    date::sys_days(date::year::max() / date::December / 31).time_since_epoch().count();

// Years 0 to 9999 print as four digits; others get a sign and at least four digits, such as
// "+12345" or "-0005". The parsers below do not accept the signed form.
std::string year_text(int year) {
  if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
  return fmt::format("{:+05}", year);
}

// A small cursor for exact formats.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i >= s.size(); }
  // Returns '\0' at the end, which matches none of the characters callers test for, so a peek
  // needs no earlier done() check.
  char peek() const { return done() ? '\0' : s[i]; }
  void skip_ws() {
    while (!done() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  }
  // Exactly `n` digits.
  std::expected<unsigned, Kind> digits(std::size_t n) {
    unsigned v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      // Running out of text and meeting a wrong character are told apart: for n = 2, "1" gives
      // TooShort and "1x" gives Invalid.
      if (done()) return std::unexpected(Kind::TooShort);
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::unexpected(Kind::Invalid);
      v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    }
    return v;
  }
  // Between `min` and `max` digits; returns the value and sets `count`.
  std::expected<std::uint64_t, Kind> digits_range(std::size_t min, std::size_t max,
                                                  std::size_t& count) {
    std::uint64_t v = 0;
    count = 0;
    // Stops at max even if more digits follow. A day of "123" reads 12, and the leftover 3 then
    // fails as a month name. Callers pass a max of at most 9, so v cannot overflow.
    while (count < max && !done() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      v = v * 10 + static_cast<unsigned>(s[i++] - '0');
      ++count;
    }
    if (count < min) return std::unexpected(done() ? Kind::TooShort : Kind::Invalid);
    return v;
  }
  Kind expect(char c) {
    if (done()) return Kind::TooShort;
    if (s[i] != c) return Kind::Invalid;
    ++i;
    return Kind::BadFormat;  // used as "no error"
  }
  // A case-insensitive alphabetic word.
  std::string_view word() {
    std::size_t b = i;
    while (!done() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(b, i - b);
  }
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// BadFormat is the success value of expect(), so no scanning step may report it as a real error.
// The macro returns from the enclosing parser; the do/while wrapper makes it one statement.
#define QEL_TRY_CHAR(scanner, c)                           \
  do {                                                     \
    Kind k_ = (scanner).expect(c);                         \
    if (k_ != Kind::BadFormat) return std::unexpected(k_); \
  } while (0)

// Expands to several statements and declares var in the caller's scope, so it must stand directly
// in a block, not as the unbraced body of an if, and a name can be used once per scope.
#define QEL_TRY_DIGITS(var, scanner, n)                  \
  auto var##_r = (scanner).digits(n);                    \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  unsigned var = *var##_r

// Builds the instant from civil fields and an offset east of UTC in seconds;
// a second of 60 (a leap second) is counted as the next second.
DateTimeParseResult build(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                          unsigned second, std::uint32_t nanos, std::int64_t offset_seconds) {
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60)
    return std::unexpected(Kind::OutOfRange);
  // Must come before date::year is built, since that type stores a narrow integer and a larger
  // year would be cut down to a different one.
  if (year < static_cast<int>(date::year::min()) || year > static_cast<int>(date::year::max()))
    return std::unexpected(Kind::OutOfRange);
  date::year_month_day ymd{date::year{year}, date::month{month}, date::day{day}};
  if (!ymd.ok()) return std::unexpected(Kind::OutOfRange);
  std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
  // The offset is subtracted because local time east of UTC is ahead. For
  // 2000-01-01T01:00:00+02:00, days is 10957, giving 946684800 + 3600 - 7200 = 946681200, which is
  // 1999-12-31T23:00:00Z.
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  return UtcDateTime{secs, nanos};
}

}  // namespace

UtcDateTime UtcDateTime::now() { return from_sys(std::chrono::system_clock::now()); }

UtcDateTime UtcDateTime::from_unix_millis(std::int64_t ms) {
  // For ms = -1, s is -1 and the rest is 999 ms, stored as 999000000 nanoseconds; truncating
  // division would leave a negative rest to be cast to unsigned.
  std::int64_t s = floor_div(ms, 1000);
  return {s, static_cast<std::uint32_t>((ms - s * 1000) * 1'000'000)};
}

UtcDateTime UtcDateTime::from_unix_nanos(std::int64_t ns) {
  std::int64_t s = floor_div(ns, kNanosPerSecond);
  return {s, static_cast<std::uint32_t>(ns - s * kNanosPerSecond)};
}

UtcDateTime UtcDateTime::from_sys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return from_unix_nanos(ns);
}

std::optional<UtcDateTime> UtcDateTime::from_civil(int year, unsigned month, unsigned day,
                                                   unsigned hour, unsigned minute, unsigned second,
                                                   std::uint32_t nanos) {
  // A leap second is refused here rather than rolled into the next minute, and nanos must stay
  // below one second. The kind of error from build() is dropped.
  if (second > 59 || nanos >= kNanosPerSecond) return std::nullopt;
  auto r = build(year, month, day, hour, minute, second, nanos, 0);
  if (!r) return std::nullopt;
  return *r;
}

// Needs no floor_div, since nanos counts forward from seconds: {-1, 999000000} gives -1000 + 999 =
// -1.
std::int64_t UtcDateTime::unix_millis() const { return seconds * 1000 + nanos / 1'000'000; }

std::int64_t UtcDateTime::unix_nanos() const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Compares by division so that the multiplication below cannot overflow; instants outside the
  // range clamp to its ends. The largest whole second that fits is 9223372036, and then only with
  // nanos up to 854775807.
  if (seconds > (kMax - nanos) / kNanosPerSecond) return kMax;
  if (seconds < kMin / kNanosPerSecond) return kMin;
  return seconds * kNanosPerSecond + nanos;
}

std::chrono::system_clock::time_point UtcDateTime::to_sys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(unix_nanos())));
}

CivilTime UtcDateTime::civil() const {
  // An instant of -1 second gives days = -1 and rem = 86399, that is 1969-12-31 23:59:59.
  std::int64_t days = floor_div(seconds, 86400);
  std::int64_t rem = seconds - days * 86400;
  // Instants outside the calendar's years become its first or last second, with nanos kept, so the
  // formatters still get valid fields.
  if (days < kMinDays) days = kMinDays, rem = 0;
  if (days > kMaxDays) days = kMaxDays, rem = 86399;
  date::sys_days sd{date::days{days}};
  date::year_month_day ymd{sd};
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem % 3600 / 60);
  c.second = static_cast<unsigned>(rem % 60);
  c.nanos = nanos;
  c.weekday = date::weekday{sd}.c_encoding();
  return c;
}

std::string format_rfc1123(UtcDateTime t) {
  CivilTime c = t.civil();
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kWeekdays[c.weekday], c.day,
                     kMonths[c.month - 1], year_text(c.year), c.hour, c.minute, c.second);
}

std::string format_rfc3339(UtcDateTime t, Fraction fraction, bool use_z) {
  CivilTime c = t.civil();
  std::string out = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year_text(c.year), c.month,
                                c.day, c.hour, c.minute, c.second);
  // Auto picks the shortest of zero, three, six or nine digits that loses nothing: 120000000
  // prints ".120", 1000 prints ".000001" and 1500 prints ".000001500".
  if (fraction == Fraction::Auto) {
    if (c.nanos == 0)
      fraction = Fraction::None;
    else if (c.nanos % 1'000'000 == 0)
      fraction = Fraction::Millis;
    else if (c.nanos % 1'000 == 0)
      fraction = Fraction::Micros;
    else
      fraction = Fraction::Nanos;
  }
  switch (fraction) {
    case Fraction::Millis:
      // A fixed precision truncates instead of rounding, so 999999999 prints ".999" and never
      // carries into the seconds.
      out += fmt::format(".{:03}", c.nanos / 1'000'000);
      break;
    case Fraction::Micros:
      out += fmt::format(".{:06}", c.nanos / 1'000);
      break;
    case Fraction::Nanos:
      out += fmt::format(".{:09}", c.nanos);
      break;
    default:
      break;
  }
  out += use_z ? "Z" : "+00:00";
  return out;
}

std::string format_iso8601_basic(UtcDateTime t) {
  CivilTime c = t.civil();
  return fmt::format("{}{:02}{:02}T{:02}{:02}{:02}Z", year_text(c.year), c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string format_date_stamp(UtcDateTime t) {
  CivilTime c = t.civil();
  return fmt::format("{}{:02}{:02}", year_text(c.year), c.month, c.day);
}

std::string_view to_string(DateTimeParseErrorKind kind) {
  switch (kind) {
    case Kind::OutOfRange:
      return "input is out of range";
    case Kind::Impossible:
      return "no possible date and time matching input";
    case Kind::NotEnough:
      return "input is not enough for unique date and time";
    case Kind::Invalid:
      return "input contains invalid characters";
    case Kind::TooShort:
      return "premature end of input";
    case Kind::TooLong:
      return "trailing input";
    case Kind::BadFormat:
      return "bad or unsupported format string";
  }
  return "unknown error";
}

DateTimeParseResult parse_rfc2822(std::string_view text) {
  Scanner sc{text};
  sc.skip_ws();
  if (sc.done()) return std::unexpected(Kind::TooShort);

  // [weekday ","]
  std::optional<unsigned> weekday;
  if (std::isalpha(static_cast<unsigned char>(sc.peek()))) {
    std::string_view w = sc.word();
    auto it = std::find_if(kWeekdays.begin(), kWeekdays.end(),
                           [&](std::string_view d) { return iequals(d, w); });
    if (it == kWeekdays.end()) return std::unexpected(Kind::Invalid);
    weekday = static_cast<unsigned>(it - kWeekdays.begin());
    sc.skip_ws();
    QEL_TRY_CHAR(sc, ',');
    sc.skip_ws();
  }

  // day month year
  std::size_t n = 0;
  auto day = sc.digits_range(1, 2, n);
  if (!day) return std::unexpected(day.error());
  sc.skip_ws();
  std::string_view mname = sc.word();
  if (mname.empty()) return std::unexpected(sc.done() ? Kind::TooShort : Kind::Invalid);
  auto mit = std::find_if(kMonths.begin(), kMonths.end(),
                          [&](std::string_view m) { return iequals(m, mname); });
  if (mit == kMonths.end()) return std::unexpected(Kind::Invalid);
  unsigned month = static_cast<unsigned>(mit - kMonths.begin()) + 1;
  sc.skip_ws();
  auto year_v = sc.digits_range(2, 9, n);
  if (!year_v) return std::unexpected(year_v.error());
  std::int64_t year = static_cast<std::int64_t>(*year_v);
  // n now holds the number of year digits, and that, not the value, picks the rule: "49" is 2049,
  // "50" is 1950, "125" is 2025, while "0049" stays year 49.
  if (n == 2)
    year += year < 50 ? 2000 : 1900;  // obsolete two-digit years
  else if (n == 3)
    year += 1900;
  // Checked before the rest is read, so an oversized year gives OutOfRange even if the time or
  // zone after it is malformed.
  if (year > 32767) return std::unexpected(Kind::OutOfRange);
  sc.skip_ws();

  // hh:mm[:ss]
  QEL_TRY_DIGITS(hour, sc, 2);
  QEL_TRY_CHAR(sc, ':');
  QEL_TRY_DIGITS(minute, sc, 2);
  unsigned second = 0;
  if (sc.peek() == ':') {
    ++sc.i;
    QEL_TRY_DIGITS(s, sc, 2);
    second = s;
  }
  sc.skip_ws();

  // zone
  if (sc.done()) return std::unexpected(Kind::TooShort);
  std::int64_t offset = 0;
  char c = sc.peek();
  if (c == '+' || c == '-') {
    ++sc.i;
    QEL_TRY_DIGITS(hh, sc, 2);
    QEL_TRY_DIGITS(mm, sc, 2);
    if (hh > 99 || mm > 59) return std::unexpected(Kind::OutOfRange);
    offset = (c == '-' ? -1 : 1) * static_cast<std::int64_t>(hh * 3600 + mm * 60);
  } else {
    std::string_view z = sc.word();
    if (z.empty()) return std::unexpected(Kind::Invalid);
    struct Zone {
      std::string_view name;
      int hours;
    };
    static constexpr Zone kZones[] = {{"GMT", 0},  {"UT", 0},   {"UTC", 0},  {"EST", -5},
                                      {"EDT", -4}, {"CST", -6}, {"CDT", -5}, {"MST", -7},
                                      {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
    auto zit = std::find_if(std::begin(kZones), std::end(kZones),
                            [&](const Zone& zz) { return iequals(zz.name, z); });
    // Named zones have fixed offsets: 12:00 EST has offset -18000 and becomes 17:00 UTC. A single
    // letter other than J counts as UTC; other unknown names are Invalid.
    if (zit != std::end(kZones)) {
      offset = zit->hours * 3600;
    } else if (z.size() == 1 && !iequals(z, "j")) {
      offset = 0;  // military zone letters carry no reliable offset
    } else {
      return std::unexpected(Kind::Invalid);
    }
  }
  sc.skip_ws();
  if (!sc.done()) return std::unexpected(Kind::TooLong);

  auto r = build(static_cast<int>(year), month, static_cast<unsigned>(*day), hour, minute, second,
                 0, offset);
  if (!r) return r;
  if (weekday) {
    // The weekday names the local date as written.
    auto local = build(static_cast<int>(year), month, static_cast<unsigned>(*day), 0, 0, 0, 0, 0);
    // The date is rebuilt at midnight with offset 0, as an offset or a leap second could move the
    // day. "Sat, 01 Jan 2000 01:00:00 +0200" is a Friday in UTC yet passes; "Sun" there gives
    // Impossible.
    if (local && local->civil().weekday != *weekday) return std::unexpected(Kind::Impossible);
  }
  return r;
}

DateTimeParseResult parse_rfc3339(std::string_view text) {
  Scanner sc{text};
  QEL_TRY_DIGITS(year, sc, 4);
  QEL_TRY_CHAR(sc, '-');
  QEL_TRY_DIGITS(month, sc, 2);
  QEL_TRY_CHAR(sc, '-');
  QEL_TRY_DIGITS(day, sc, 2);
  if (sc.done()) return std::unexpected(Kind::TooShort);
  char t = sc.peek();
  if (t != 'T' && t != 't' && t != ' ') return std::unexpected(Kind::Invalid);
  ++sc.i;
  QEL_TRY_DIGITS(hour, sc, 2);
  QEL_TRY_CHAR(sc, ':');
  QEL_TRY_DIGITS(minute, sc, 2);
  QEL_TRY_CHAR(sc, ':');
  QEL_TRY_DIGITS(second, sc, 2);
  std::uint32_t nanos = 0;
  if (sc.peek() == '.') {
    ++sc.i;
    std::size_t count = 0;
    // Digits past the ninth are read but ignored, so the fraction truncates and nanos stays below
    // one second.
    while (!sc.done() && std::isdigit(static_cast<unsigned char>(sc.peek()))) {
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(sc.peek() - '0');
      ++count;
      ++sc.i;
    }
    if (count == 0) return std::unexpected(sc.done() ? Kind::TooShort : Kind::Invalid);
    // Scales to nanoseconds: ".5" leaves nanos = 5 and count = 1, and eight multiplications by 10
    // give 500000000.
    for (std::size_t k = count; k < 9; ++k) nanos *= 10;
  }
  if (sc.done()) return std::unexpected(Kind::TooShort);
  std::int64_t offset = 0;
  char z = sc.peek();
  if (z == 'Z' || z == 'z') {
    ++sc.i;
  } else if (z == '+' || z == '-') {
    ++sc.i;
    QEL_TRY_DIGITS(oh, sc, 2);
    QEL_TRY_CHAR(sc, ':');
    QEL_TRY_DIGITS(om, sc, 2);
    if (oh > 23 || om > 59) return std::unexpected(Kind::OutOfRange);
    offset = (z == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
  } else {
    return std::unexpected(Kind::Invalid);
  }
  if (!sc.done()) return std::unexpected(Kind::TooLong);
  // Second 60 is passed on to build(), so 23:59:60Z becomes midnight of the next day.
  return build(static_cast<int>(year), month, day, hour, minute, second, nanos, offset);
}

DateTimeParseResult parse_iso8601_basic(std::string_view text) {
  Scanner sc{text};
  QEL_TRY_DIGITS(year, sc, 4);
  QEL_TRY_DIGITS(month, sc, 2);
  QEL_TRY_DIGITS(day, sc, 2);
  QEL_TRY_CHAR(sc, 'T');
  QEL_TRY_DIGITS(hour, sc, 2);
  QEL_TRY_DIGITS(minute, sc, 2);
  QEL_TRY_DIGITS(second, sc, 2);
  QEL_TRY_CHAR(sc, 'Z');
  if (!sc.done()) return std::unexpected(Kind::TooLong);
  // Refuses the leap second that build() would otherwise roll forward.
  if (second > 59) return std::unexpected(Kind::OutOfRange);
  return build(static_cast<int>(year), month, day, hour, minute, second, 0, 0);
}

DateTimeParseResult parse_date_stamp(std::string_view text) {
  Scanner sc{text};
  QEL_TRY_DIGITS(year, sc, 4);
  QEL_TRY_DIGITS(month, sc, 2);
  QEL_TRY_DIGITS(day, sc, 2);
  if (!sc.done()) return std::unexpected(Kind::TooLong);
  // The stamp stands for midnight UTC at the start of that day.
  return build(static_cast<int>(year), month, day, 0, 0, 0, 0, 0);
}

}  // namespace qel_platform
