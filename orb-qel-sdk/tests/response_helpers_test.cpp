#include "orb_qel_sdk/response_helpers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

using namespace orb_qel_sdk;
using namespace orb_qel_sdk::internal;
using error::ErrorResponse;

namespace {

std::string json_failure(std::string_view body) {
  auto r = parse_json_by_buf<ErrorResponse>(body);
  if (r) return {};
  EXPECT_EQ(r.error().message(), "parse json error");
  const auto* cause = r.error().source();
  EXPECT_TRUE(cause && cause->kind() == GenericError::Kind::JsonError);
  return cause ? cause->text() : std::string();
}

DateTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         nanoseconds{ns};
}

}  // namespace

TEST(ErrorResponseJsonTest, Accepted) {
  struct Case {
    std::string_view body;
    ErrorResponse want;
  };
  const Case cases[] = {
      {"{}", {}},
      {R"({"Code":"NoSuchKey","Message":"m","HostId":"h","Resource":"/r","EC":"0017","Key":"k",
             "canonical_request":"c","StringToSign":"s","SignatureProvided":"p","Other":{"x":[1,null]}})",
       {"NoSuchKey", "m", "h", "/r", "0017", "k", "c", "s", "p"}},
      {"{\"code\":\"lower\"}  \t\r\n", {}},
      {R"(["C","M"])", {.code = "C", .message = "M"}},
      {R"(["1","2","3","4","5","6","7","8","9"])", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
  };
  for (const auto& c : cases) {
    auto r = parse_json_by_buf<ErrorResponse>(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error().error();
    EXPECT_EQ(*r, c.want) << c.body;
  }
}

TEST(ErrorResponseJsonTest, Refused) {
  struct Case {
    std::string_view body, cause_has;
  };
  const Case cases[] = {
      {"", "EOF"},
      {R"({"Code":null})", "invalid type: null"},
      {R"({"Code":"a","Code":"b"})", "duplicate field `Code`"},
      {R"({"Code":5})", "invalid type: integer `5`"},
      {R"({} x)", "trailing characters"},
      {R"("text")", "struct ErrorResponse"},
      {R"(["1","2","3","4","5","6","7","8","9","10"])", ""},
  };
  for (const auto& c : cases) {
    const std::string cause = json_failure(c.body);
    EXPECT_FALSE(cause.empty()) << c.body;
    EXPECT_NE(cause.find(c.cause_has), std::string::npos) << c.body << " -> " << cause;
  }
}

TEST(ResponseStringTest, Utf8Check) {
  EXPECT_EQ(parse_response_string_by_buf("").value(), "");
  EXPECT_EQ(parse_response_string_by_buf("{\"ok\":\"\xE4\xB8\xAD\"}").value(),
            "{\"ok\":\"\xE4\xB8\xAD\"}");
  auto bad = parse_response_string_by_buf("ab\xFF");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "trans string error");
  ASSERT_TRUE(bad.error().source());
  EXPECT_EQ(bad.error().source()->kind(), GenericError::Kind::DefaultError);
  EXPECT_NE(bad.error().source()->text().find("2"), std::string::npos);
}

TEST(HeaderValueTest, TextReaders) {
  const http::ResponseHeaders h{
      {"ETag", "\"abc\""}, {"x-high", "caf\xC3\xA9"}, {"x-tab", "a\tb"}, {"etag", "second"}};
  EXPECT_EQ(get_header_value(h, "etag"), "\"abc\"");
  EXPECT_EQ(get_header_value_str(h, "ETAG"), "\"abc\"");
  EXPECT_EQ(get_header_value(h, "x-high"), "");
  EXPECT_EQ(get_header_value(h, "x-tab"), "a\tb");
  EXPECT_EQ(get_header_value(h, "absent"), "");
}

// A value is usable when every byte is a tab or printable ASCII: one byte of any other kind, at
// any place of a value of any length, makes it unusable.
TEST(HeaderValueTest, UsableValueBytes) {
  const std::string_view printable = "abcdefghijklmnopqrstuvwxyz ~!\t0123456789ABCDEF";
  for (std::size_t n = 0; n <= printable.size(); ++n) {
    const std::string base(printable.substr(0, n));
    EXPECT_TRUE(http::is_usable_header_value(base)) << n;
    for (std::size_t at = 0; at < n; ++at) {
      for (unsigned char bad : {0x00, 0x0A, 0x1F, 0x7F, 0x80, 0xC3, 0xFF}) {
        std::string v = base;
        v[at] = static_cast<char>(bad);
        EXPECT_FALSE(http::is_usable_header_value(v)) << n << " " << at << " " << int(bad);
      }
      std::string edges = base;
      edges[at] = at % 2 ? ' ' : '~';
      EXPECT_TRUE(http::is_usable_header_value(edges)) << n << " " << at;
    }
  }
}

// Names match without regard to case, the first entry of a name wins, and a name that is not a
// header name (a token) finds nothing, even when an entry carries it as it is. find_each answers
// every name of one call as find answers it alone.
TEST(HeaderValueTest, FindByName) {
  const http::ResponseHeaders h{{"ETag", "1"},     {"etaG", "2"}, {"bad name", "3"},
                                {"x-Qel-a", "4"},  {"", "5"},     {"x-qel-b", "6"},
                                {"x-qel-a1", "7"}, {"(x)", "8"}};
  const std::pair<std::string_view, const char*> cases[] = {
      {"etag", "1"},     {"ETAG", "1"},       {"X-QEL-A", "4"},    {"x-qel-b", "6"},
      {"x-qel-a1", "7"}, {"x-qel-", nullptr}, {"tag", nullptr},    {"bad name", nullptr},
      {"(x)", nullptr},  {"", nullptr},       {"y-qel-a", nullptr}};
  std::array<std::string_view, std::size(cases)> names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& [name, want] = cases[i];
    names[i] = name;
    const std::optional<std::string_view> got = h.find(name);
    if (!want) {
      EXPECT_EQ(got, std::nullopt) << name;
    } else {
      ASSERT_NE(got, std::nullopt) << name;
      EXPECT_EQ(*got, want) << name;
    }
  }
  // Slots of an earlier call are cleared, not read.
  std::array<std::optional<std::string_view>, std::size(cases)> found;
  found.fill("stale");
  h.find_each(http::HeaderNameSet(names), found);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(found[i], h.find(names[i])) << names[i];
}

TEST(HeaderValueTest, Integers) {
  const http::ResponseHeaders h{
      {"a", " 42 "},
      {"plus", "+7"},
      {"minus", "-7"},
      {"sign", "+"},
      {"msign", "-"},
      {"blank", "   "},
      {"umax", "18446744073709551615"},
      {"x", "12a"},
      {"high", "4\xC3\xA9"},
      {"imin", "-9223372036854775808"},
      {"imax1", "9223372036854775808"},
      {"two", "++1"},
      {"empty", ""},
  };
  struct Case {
    std::string_view name;
    std::optional<std::int64_t> want_i;  // nullopt: error
    std::optional<std::uint64_t> want_u;
  };
  const Case cases[] = {
      {"a", 42, 42},
      {"plus", 7, 7},
      {"minus", -7, std::nullopt},
      {"sign", std::nullopt, std::nullopt},
      {"msign", std::nullopt, std::nullopt},
      {"blank", 99, 99},
      {"empty", 99, 99},
      {"absent", 99, 99},
      {"high", 99, 99},
      {"umax", std::nullopt, 18446744073709551615ull},
      {"x", std::nullopt, std::nullopt},
      {"imin", INT64_MIN, std::nullopt},
      {"imax1", std::nullopt, 9223372036854775808ull},
      {"two", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto i = get_header_value_from_str(h, c.name, std::int64_t{99});
    auto u = get_header_value_from_str(h, c.name, std::uint64_t{99});
    EXPECT_EQ(i ? std::optional(*i) : std::nullopt, c.want_i) << c.name;
    EXPECT_EQ(u ? std::optional(*u) : std::nullopt, c.want_u) << c.name;
  }
  EXPECT_EQ(get_header_value_from_str(h, "x", std::int64_t{0}).error().message(),
            "parse value error with input 12a");
  EXPECT_EQ(get_header_value_from_str(h, "a", std::uint64_t{0}).value(), 42u);
  EXPECT_FALSE(get_header_value_from_str(h, "x", std::uint64_t{0}).error().source());
}

TEST(MapValueTest, ReadBack) {
  std::optional<http::QueryMap> none;
  EXPECT_EQ(get_map_value_from_str(none, "partNumber", 1).value(), 1);
  EXPECT_EQ(get_map_value_str(none, "x"), "");
  http::QueryMap q{{"partNumber", "12"}, {"empty", ""}, {"blank", " 3"}, {"x-qel-callback", "cb"}};
  EXPECT_EQ(get_map_value_from_str(q, "partNumber", 1).value(), 12);
  EXPECT_EQ(get_map_value_from_str(q, "absent", 1).value(), 1);
  EXPECT_EQ(get_map_value_from_str(q, "empty", 1).error().message(),
            "parse value error with input ");
  EXPECT_EQ(get_map_value_from_str(q, "blank", 1).error().message(),
            "parse value error with input  3");
  EXPECT_EQ(get_map_value_str(q, "x-qel-callback"), "cb");
  EXPECT_EQ(get_map_value_str(q, "X-Qel-Callback"), "");
}

TEST(DateTimeTest, Iso8601) {
  struct Case {
    std::string_view text;
    std::optional<DateTime> want;
  };
  const Case cases[] = {
      {"2024-01-02T03:04:05.678Z", utc(2024, 1, 2, 3, 4, 5, 678000000)},
      {"2024-01-02T03:04:05Z", utc(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02T11:04:05+08:00", utc(2024, 1, 2, 3, 4, 5)},
      {"2024-01-01T23:30:00-05:30", utc(2024, 1, 2, 5, 0, 0)},
      {"2024-02-29t00:00:00.123456789123z", utc(2024, 2, 29, 0, 0, 0, 123456789)},
  };
  for (const auto& c : cases) {
    auto r = parse_date_time_iso8601(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
  EXPECT_EQ(parse_date_time_iso8601("").value(), std::nullopt);
  for (std::string_view bad :
       {"2024-01-02", "2024-01-02T03:04:05", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
        "2024-01-02T24:00:00Z", "2024-01-02T03:04:05Zx", "2024-01-02T03:04:05.Z",
        "Tue, 02 Jan 2024 03:04:05 GMT", "2024-01-02T03:04:05+0800"}) {
    auto r = parse_date_time_iso8601(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), fmt::format("parse date time error with input {}", bad));
    ASSERT_TRUE(r.error().source());
    EXPECT_EQ(r.error().source()->kind(), GenericError::Kind::DateTimeParseError);
    EXPECT_FALSE(r.error().source()->text().empty());
  }
}

TEST(DateTimeTest, Rfc2822) {
  struct Case {
    std::string_view text;
    DateTime want;
  };
  const Case cases[] = {
      {"Tue, 02 Jan 2024 03:04:05 GMT", utc(2024, 1, 2, 3, 4, 5)},
      {"02 Jan 2024 03:04:05 +0000", utc(2024, 1, 2, 3, 4, 5)},
      {"Tue, 2 Jan 2024 11:04:05 +0800", utc(2024, 1, 2, 3, 4, 5)},
      {"tue, 02 JAN 2024 03:04 UT", utc(2024, 1, 2, 3, 4, 0)},
      {"Mon, 01 Jan 2024 22:04:05 EST", utc(2024, 1, 2, 3, 4, 5)},
      {"Sat, 01 Jan 00 00:00:00 GMT", utc(2000, 1, 1, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    auto r = parse_date_time_rfc1123(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().error();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  EXPECT_EQ(parse_date_time_rfc1123("").value(), std::nullopt);
  for (std::string_view bad : {"Wed, 02 Jan 2024 03:04:05 GMT", "Tue, 02 Foo 2024 03:04:05 GMT",
                               "Tue, 02 Jan 2024 03:04:05", "Tue, 02 Jan 2024 03:04:05 GMT x",
                               "2024-01-02T03:04:05Z", "Tue, 30 Feb 2024 03:04:05 GMT"}) {
    auto r = parse_date_time_rfc1123(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), fmt::format("parse date time error with input {}", bad));
    EXPECT_EQ(r.error().source()->kind(), GenericError::Kind::DateTimeParseError);
  }
}
