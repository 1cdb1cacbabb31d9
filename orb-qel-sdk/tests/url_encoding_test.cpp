/*
 * Checks percent-encoding with a caller-chosen safe set, encoding of Chinese ideographs alone, and
 * header lookup with decoding, each against a table whose later rows still run after one fails.
 */
#include "orb_qel_sdk/url_encoding.hpp"

#include <gtest/gtest.h>

using namespace orb_qel_sdk;
using internal::url_encode_chinese;
using internal::url_encode_with_safe;

TEST(UrlEncodeWithSafeTest, KnownAnswers) {
  struct Case {
    std::string_view text, safe, want;
  };
  // The row with a NUL gives its length, 3, because a view built from the bare literal would end
  // at the NUL and test only "a".
  const Case cases[] = {
      {"", "", ""},
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"a/b", "", "a%2Fb"},
      {"a/b", "/", "a/b"},
      {"a b+c", "", "a%20b%2Bc"},
      {"\t", "", "%09"},
      {"\xE2\x82\xAC", "", "%E2%82%AC"},
      {"\xE2\x82\xAC", "\xE2", "%E2%82%AC"},  // safe set is ASCII only
      {"100%", "", "100%25"},
      {std::string_view("a\0b", 3), "", "a%00b"},
      {"=&?", "=", "=%26%3F"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_encode_with_safe(c.text, c.safe), c.want) << c.text;
}

TEST(UrlEncodeChineseTest, OnlyIdeographsInRange) {
  struct Case {
    std::string_view text, want;
  };
  // U+9FA5 and U+9FA6 differ only in their last byte, A5 against A6, so the lead byte alone cannot
  // decide what gets encoded.
  const Case cases[] = {
      {"attachment; filename=\xE4\xB8\xAD.txt", "attachment; filename=%E4%B8%AD.txt"},
      {"\xE4\xB8\x80", "%E4%B8%80"},     // U+4E00, first in range
      {"\xE9\xBE\xA5", "%E9%BE%A5"},     // U+9FA5, last in range
      {"\xE9\xBE\xA6", "\xE9\xBE\xA6"},  // U+9FA6, just above
      {"\xE3\xBF\xBF", "\xE3\xBF\xBF"},  // U+3FFF, below
      {"100% a b \xC3\xA9", "100% a b \xC3\xA9"},
      {"\xFF\xE4\xB8\xAD", "\xFF%E4%B8%AD"},  // a stray byte is kept
  };
  for (const auto& c : cases) EXPECT_EQ(url_encode_chinese(c.text), c.want) << c.text;
}

TEST(HeaderValueUrlDecodedTest, KnownAnswers) {
  const http::ResponseHeaders headers{
      {"X-Qel-Meta-A", "a%20b+c"}, {"x-bad", "%zz"},          {"x-ff", "%FF"},
      {"x-utf8", "%E4%b8%ad"},     {"x-high", "caf\xC3\xA9"}, {"x-trail", "a%2"},
      {"x-qel-meta-a", "second"},
  };
  struct Case {
    std::string_view name, want;
  };
  // An empty result stands for an absent header, an invalid name or unusable text such as %FF, a
  // byte that UTF-8 never contains; a malformed escape leaves the value as it was.
  const Case cases[] = {
      {"x-qel-meta-a", "a b+c"},  // case-insensitive, first value
      {"x-bad", "%zz"},           {"x-ff", ""},
      {"x-utf8", "\xE4\xB8\xAD"}, {"x-high", ""},  // not usable as text
      {"x-trail", "a%2"},         {"absent", ""},
      {"bad name", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(internal::get_header_value_url_decoded(headers, c.name), c.want) << c.name;
}
