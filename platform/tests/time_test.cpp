#include "qel_platform/time.hpp"

#include <gtest/gtest.h>

using namespace qel_platform;
using Kind = DateTimeParseErrorKind;

namespace {
UtcDateTime at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
               std::uint32_t ns = 0) {
  return *UtcDateTime::from_civil(y, mo, d, h, mi, s, ns);
}
}  // namespace

TEST(Time, Formats) {
  UtcDateTime t = at(2024, 1, 2, 3, 4, 5, 678'000'000);
  EXPECT_EQ(t.seconds, 1704164645);
  EXPECT_EQ(format_rfc1123(t), "Tue, 02 Jan 2024 03:04:05 GMT");
  EXPECT_EQ(format_rfc1123(at(2024, 3, 5, 7, 8, 9, 750'000'000)), "Tue, 05 Mar 2024 07:08:09 GMT");
  EXPECT_EQ(format_rfc1123(UtcDateTime{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(format_iso8601_basic(t), "20240102T030405Z");
  EXPECT_EQ(format_date_stamp(t), "20240102");
  EXPECT_EQ(format_rfc3339(t), "2024-01-02T03:04:05.678Z");
  EXPECT_EQ(format_rfc3339(t, Fraction::None, false), "2024-01-02T03:04:05+00:00");
  EXPECT_EQ(format_rfc3339(t, Fraction::Nanos), "2024-01-02T03:04:05.678000000Z");
  EXPECT_EQ(format_rfc3339(at(2024, 1, 2, 3, 4, 5)), "2024-01-02T03:04:05Z");
  EXPECT_EQ(format_rfc3339(at(2024, 1, 2, 3, 4, 5, 1'000)), "2024-01-02T03:04:05.000001Z");
  EXPECT_EQ(format_rfc3339(at(2024, 1, 2, 3, 4, 5, 1)), "2024-01-02T03:04:05.000000001Z");
  // Before the epoch and in a leap year.
  EXPECT_EQ(format_rfc3339(UtcDateTime::from_unix_millis(-1)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_rfc1123(at(2000, 2, 29, 23, 59, 59)), "Tue, 29 Feb 2000 23:59:59 GMT");
  EXPECT_EQ(format_iso8601_basic(at(1, 1, 1, 0, 0, 0)), "00010101T000000Z");
}

TEST(Time, Conversions) {
  EXPECT_EQ(UtcDateTime::from_unix_millis(-1).seconds, -1);
  EXPECT_EQ(UtcDateTime::from_unix_millis(-1).nanos, 999'000'000u);
  EXPECT_EQ(UtcDateTime::from_unix_millis(1500).unix_millis(), 1500);
  EXPECT_EQ(UtcDateTime::from_unix_nanos(-1).unix_nanos(), -1);
  EXPECT_EQ(UtcDateTime::from_unix_millis(-1).unix_millis(), -1);
  auto now = UtcDateTime::now();
  EXPECT_EQ(UtcDateTime::from_sys(now.to_sys()), now);
  EXPECT_FALSE(UtcDateTime::from_civil(2023, 2, 29));
  EXPECT_FALSE(UtcDateTime::from_civil(2024, 4, 31));
  EXPECT_FALSE(UtcDateTime::from_civil(2024, 1, 1, 24));
  EXPECT_LT(at(2024, 1, 1, 0, 0, 0), at(2024, 1, 1, 0, 0, 0, 1));
  CivilTime c = at(2024, 1, 2, 3, 4, 5, 6).civil();
  EXPECT_EQ(c.weekday, 2u);
  EXPECT_EQ(c.nanos, 6u);
}

TEST(Time, ParseRfc3339) {
  struct Case {
    const char* text;
    std::optional<UtcDateTime> value;
    Kind error = Kind::BadFormat;
  };
  const Case cases[] = {
      {"2024-01-02T03:04:05Z", at(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02T03:04:05.678Z", at(2024, 1, 2, 3, 4, 5, 678'000'000)},
      {"2024-01-02t03:04:05.123456789123z", at(2024, 1, 2, 3, 4, 5, 123'456'789)},
      {"2024-01-02 03:04:05+00:00", at(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02T11:04:05+08:00", at(2024, 1, 2, 3, 4, 5)},
      {"2024-01-01T20:34:05-06:30", at(2024, 1, 2, 3, 4, 5)},
      {"2016-12-31T23:59:60Z", at(2017, 1, 1, 0, 0, 0)},
      {"", {}, Kind::TooShort},
      {"2024-01-02", {}, Kind::TooShort},
      {"2024-01-02T03:04:05", {}, Kind::TooShort},
      {"2024-01-02T03:04:05.Z", {}, Kind::Invalid},
      {"2024-01-02T03:04:05ZX", {}, Kind::TooLong},
      {" 2024-01-02T03:04:05Z", {}, Kind::Invalid},
      {"2024-1-02T03:04:05Z", {}, Kind::Invalid},
      {"2024-02-30T03:04:05Z", {}, Kind::OutOfRange},
      {"2024-01-02T24:00:00Z", {}, Kind::OutOfRange},
      {"2024-01-02T03:04:05+24:00", {}, Kind::OutOfRange},
      {"2024-01-02T03:04:05+0800", {}, Kind::Invalid},
      {"yesterday", {}, Kind::Invalid},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text << ": " << to_string(r.error());
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(Time, ParseRfc2822) {
  struct Case {
    const char* text;
    std::optional<UtcDateTime> value;
    Kind error = Kind::BadFormat;
  };
  const Case cases[] = {
      {"Tue, 02 Jan 2024 03:04:05 GMT", at(2024, 1, 2, 3, 4, 5)},
      {"  tue, 2 jan 2024 03:04:05 gmt  ", at(2024, 1, 2, 3, 4, 5)},
      {"02 Jan 2024 03:04:05 +0000", at(2024, 1, 2, 3, 4, 5)},
      {"Tue, 02 Jan 2024 11:04:05 +0800", at(2024, 1, 2, 3, 4, 5)},
      {"Mon, 01 Jan 2024 22:04:05 EST", at(2024, 1, 2, 3, 4, 5)},
      {"Tue, 02 Jan 2024 03:04 UT", at(2024, 1, 2, 3, 4, 0)},
      {"Tue, 02 Jan 24 03:04:05 GMT", at(2024, 1, 2, 3, 4, 5)},
      {"Sat, 02 Jan 99 03:04:05 GMT", at(1999, 1, 2, 3, 4, 5)},
      {"", {}, Kind::TooShort},
      {"Tue, 02 Jan 2024", {}, Kind::TooShort},
      {"Tue, 02 Jan 2024 03:04:05", {}, Kind::TooShort},
      {"Wed, 02 Jan 2024 03:04:05 GMT", {}, Kind::Impossible},
      {"Tue, 02 Jan 2024 03:04:05 GMT x", {}, Kind::TooLong},
      {"Tue, 32 Jan 2024 03:04:05 GMT", {}, Kind::OutOfRange},
      {"Tue, 02 Foo 2024 03:04:05 GMT", {}, Kind::Invalid},
      {"Tue 02 Jan 2024 03:04:05 GMT", {}, Kind::Invalid},
      {"Tue, 02 Jan 2024 03:04:05 XYZ", {}, Kind::Invalid},
      {"2024-01-02T03:04:05Z", {}, Kind::Invalid},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc2822(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text << ": " << to_string(r.error());
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  // Formatting then parsing gives the same second.
  UtcDateTime t = at(1999, 12, 31, 23, 59, 59);
  EXPECT_EQ(parse_rfc1123(format_rfc1123(t)), t);
}

TEST(Time, ParseBasicForms) {
  EXPECT_EQ(parse_iso8601_basic("20240102T030405Z"), at(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(parse_date_stamp("20240102"), at(2024, 1, 2, 0, 0, 0));
  struct Bad {
    const char* text;
    Kind kind;
  };
  for (auto [text, kind] :
       {Bad{"20240102T030405", Kind::TooShort}, Bad{"20240102T030405Zx", Kind::TooLong},
        Bad{"20240102 030405Z", Kind::Invalid}, Bad{"20241302T030405Z", Kind::OutOfRange},
        Bad{"2024-01-02T03:04:05Z", Kind::Invalid}}) {
    auto r = parse_iso8601_basic(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), kind) << text;
  }
  for (auto [text, kind] : {Bad{"2024010", Kind::TooShort}, Bad{"202401021", Kind::TooLong},
                            Bad{"20240230", Kind::OutOfRange}, Bad{"2024O102", Kind::Invalid}}) {
    auto r = parse_date_stamp(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), kind) << text;
  }
  EXPECT_EQ(to_string(Kind::TooShort), "premature end of input");
}
