/*
 * Checks the helpers that turn option structs into request headers, metadata and query parameters.
 * A typical case starts with an empty map, calls one setter and compares the whole map, so a stray
 * entry fails as surely as a missing one. Setters that can refuse input return a Result, which
 * error_of flattens to its message for comparison. Header cases also check that text able to split
 * a header line is turned down. Where one map serves several steps, it is cleared between them to
 * keep earlier entries out of the comparison.
 */
#include "orb_qel_sdk/setters.hpp"

#include <gtest/gtest.h>

using namespace orb_qel_sdk;
using namespace orb_qel_sdk::internal;
using http::HeaderMap;
using http::QueryMap;

namespace {

// The extra 789 milliseconds make the date tests prove that fractions are dropped, not rounded:
// 23:59:59.789 must still print as 23:59:59.
DateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         milliseconds{789};
}

// Success maps to the empty string, so one expected text per row covers both outcomes.
std::string error_of(const Result<void>& r) { return r ? std::string() : r.error().message(); }

}  // namespace

TEST(SettersTest, HttpDate) {
  EXPECT_EQ(format_http_date(at(2024, 3, 5, 7, 8, 9)), "Tue, 05 Mar 2024 07:08:09 GMT");
  EXPECT_EQ(format_http_date(at(1999, 12, 31, 23, 59, 59)), "Fri, 31 Dec 1999 23:59:59 GMT");
  // A default DateTime is the Unix epoch, so it formats as a real date and is not treated as
  // unset.
  EXPECT_EQ(format_http_date(DateTime{}), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(SettersTest, MapInsertSkipsEmpty) {
  HeaderMap m{{"a", "old"}};
  // An empty value means "not given": it neither adds an entry nor erases or overwrites the old
  // one.
  map_insert(m, "a", "");
  map_insert_string(m, "b", "");
  EXPECT_EQ(m, (HeaderMap{{"a", "old"}}));
  map_insert(m, "a", "new");
  map_insert_string(m, "b", "v");
  EXPECT_EQ(m, (HeaderMap{{"a", "new"}, {"b", "v"}}));
}

TEST(SettersTest, TransMeta) {
  struct Case {
    std::unordered_map<std::string, std::string> meta;
    bool keep_unencoded;
    // nullopt is expected just for empty input. Input whose sole name is empty yields a map that
    // exists but has no entries.
    std::optional<http::MetaMap> want;
  };
  const Case cases[] = {
      {{}, false, std::nullopt},
      {{{"", "v"}}, false, http::MetaMap{}},
      {{{"a", "x y"}}, false, http::MetaMap{{"x-qel-meta-a", "x%20y"}}},
      {{{"x-qel-meta-b", "1"}}, false, http::MetaMap{{"x-qel-meta-b", "1"}}},
      {{{"X-Qel-Meta-C", "1"}}, false, http::MetaMap{{"x-qel-meta-X-Qel-Meta-C", "1"}}},
      {{{"my key", "v"}}, false, http::MetaMap{{"x-qel-meta-my%20key", "v"}}},
      {{{"my key", "v w"}}, true, http::MetaMap{{"x-qel-meta-my key", "v%20w"}}},
      {{{"x-qel-meta-a b", "\xE4\xB8\xAD"}},
       false,
       http::MetaMap{{"x-qel-meta-a%20b", "%E4%B8%AD"}}},
      {{{"x-qel-meta-", "v"}}, false, http::MetaMap{{"x-qel-meta-", "v"}}},
      {{{"x-qel-meta", "v"}}, false, http::MetaMap{{"x-qel-meta-x-qel-meta", "v"}}},
  };
  // The prefix is added unless the name already starts with exactly x-qel-meta-, so X-Qel-Meta-C
  // and the dashless x-qel-meta both get it in front. The flag spares names alone: with it, "my
  // key" keeps its space while the value "v w" still becomes "v%20w".
  for (const auto& c : cases) {
    auto r = trans_meta(c.meta, c.keep_unencoded);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
}

TEST(SettersTest, TransMetaRefusesLineBreakingNames) {
  // With the flag set the name would go out raw, so CR and LF in it must fail the call. Without
  // the flag the same characters become %0D%0A and are accepted.
  auto r = trans_meta({{"a\r\nx-injected", "v"}}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid meta name");
  // Encoded names and values cannot break a header line.
  auto ok = trans_meta({{"a\r\nb", "c\nd"}}, false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (http::MetaMap{{"x-qel-meta-a%0D%0Ab", "c%0Ad"}}));
}

// Algorithm names are case-sensitive, so aes256 is refused. A key id without an algorithm writes
// nothing. The row with kms and SM4 shows that the customer algorithm is checked before the clash
// between the two encryption modes.
TEST(SettersTest, SseAndSsec) {
  struct Case {
    std::string_view sse, key_id, ssec_alg, ssec_key, ssec_md5;
    std::string_view want_error;
    HeaderMap want;
  };
  const Case cases[] = {
      {"", "kid", "", "", "", "", {}},
      {"aes256", "", "", "", "", "invalid encryption-decryption algorithm", {}},
      {"kms", "", "", "", "", "", {{"x-qel-server-side-encryption", "kms"}}},
      {"AES256",
       "kid",
       "",
       "",
       "",
       "",
       {{"x-qel-server-side-encryption", "AES256"},
        {"x-qel-server-side-encryption-kms-key-id", "kid"}}},
      {"kms", "", "AES256", "k", "m", "both ssec and server side encryption are set", {}},
      {"kms", "", "SM4", "k", "m", "invalid encryption-decryption algorithm", {}},
      {"", "", "AES256", "", "m", "empty ssec key or ssec key md5", {}},
      {"",
       "",
       "AES256",
       "k",
       "m",
       "",
       {{"x-qel-server-side-encryption-customer-algorithm", "AES256"},
        {"x-qel-server-side-encryption-customer-key", "k"},
        {"x-qel-server-side-encryption-customer-key-md5", "m"}}},
      {"",
       "",
       "AES256",
       "k\r\nx: y",
       "m",
       "invalid header value for x-qel-server-side-encryption-customer-key",
       {}},
  };
  for (const auto& c : cases) {
    HeaderMap h;
    // The customer-key setter also receives the server-side algorithm, because it is the one that
    // reports both being set.
    std::string err = error_of(set_ssec_header(h, {c.ssec_alg, c.ssec_key, c.ssec_md5}, c.sse));
    // Runs only after the first setter succeeded; otherwise its headers would land in a map that
    // the error rows expect to be empty.
    if (err.empty()) err = error_of(set_sse_header(h, {c.sse, c.key_id}));
    EXPECT_EQ(err, c.want_error) << c.sse << "/" << c.ssec_alg;
    // Checked on error rows too: a key with a line break must not leave the algorithm header
    // behind.
    EXPECT_EQ(h, c.want) << c.sse << "/" << c.ssec_alg;
  }
}

// The bucket is trimmed before the empty check, so " src " works and " \t" fails. With both names
// empty the object name is reported, which fixes the order of the checks. Slashes in the key stay
// as separators while the space becomes %20. The version is appended after ?versionId= and line
// breaks in it are refused.
TEST(SettersTest, CopySource) {
  struct Case {
    std::string_view bucket, key, version, want_error, want;
  };
  const Case cases[] = {
      {" src ", "dir/a b.txt", "", "", "src/dir/a%20b.txt"},
      {"src", "dir/a b.txt", "va", "", "src/dir/a%20b.txt?versionId=va"},
      {"", "", "", "invalid source object name", ""},
      {" \t", "k", "", "invalid source bucket name", ""},
      {"src", "k", "v\r\n", "invalid header value for x-qel-copy-source", ""},
  };
  for (const auto& c : cases) {
    HeaderMap h;
    EXPECT_EQ(error_of(set_copy_source_header(h, {c.bucket, c.key, c.version})), c.want_error);
    if (c.want_error.empty()) {
      EXPECT_EQ(h, (HeaderMap{{"x-qel-copy-source", std::string(c.want)}}));
    } else {
      EXPECT_TRUE(h.empty());
    }
  }
}

TEST(SettersTest, CopySourceSsec) {
  HeaderMap h;
  // Without an algorithm the whole group counts as absent, so the lone key is ignored and the call
  // succeeds.
  EXPECT_EQ(error_of(set_copy_source_ssec_header(h, {"", "k", ""})), "");
  EXPECT_EQ(error_of(set_copy_source_ssec_header(h, {"SM4", "k", "m"})),
            "invalid copy source encryption-decryption algorithm");
  EXPECT_EQ(error_of(set_copy_source_ssec_header(h, {"AES256", "k", ""})),
            "empty copy source ssec key or ssec key md5");
  // Covers the three calls above together: one ignored and two refused, none of which may write.
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(error_of(set_copy_source_ssec_header(h, {"AES256", "k", "m"})), "");
  EXPECT_EQ(h, (HeaderMap{{"x-qel-copy-source-server-side-encryption-customer-algorithm", "AES256"},
                          {"x-qel-copy-source-server-side-encryption-customer-key", "k"},
                          {"x-qel-copy-source-server-side-encryption-customer-key-md5", "m"}}));
}

TEST(SettersTest, HttpBasicHeader) {
  HeaderMap h;
  // A length of -1 stands for unknown and writes no header, whereas the 0 used below is a real
  // length and is sent.
  ASSERT_TRUE(
      set_http_basic_header(h, {.content_length = -1, .content_type = "text/plain"}, false));
  EXPECT_EQ(h, (HeaderMap{{"Content-Type", "text/plain"}}));

  h.clear();
  // With the flag false, only the non-ASCII bytes of the disposition are percent-encoded; its
  // space, semicolon and equals sign survive, so the header keeps its structure.
  ASSERT_TRUE(set_http_basic_header(h,
                                    {.content_length = 0,
                                     .cache_control = "no-cache",
                                     .content_language = "zh",
                                     .content_encoding = "gzip",
                                     .content_disposition = "attachment; filename=\xE4\xB8\xAD.txt",
                                     .expires = at(2024, 3, 5, 7, 8, 9)},
                                    false));
  EXPECT_EQ(h, (HeaderMap{{"Content-Length", "0"},
                          {"Cache-Control", "no-cache"},
                          {"Content-Language", "zh"},
                          {"Content-Encoding", "gzip"},
                          {"Content-Disposition", "attachment; filename=%E4%B8%AD.txt"},
                          {"Expires", "Tue, 05 Mar 2024 07:08:09 GMT"}}));

  h.clear();
  // The flag set to true passes the disposition through byte for byte.
  ASSERT_TRUE(set_http_basic_header(h, {.content_disposition = "a \xE4\xB8\xAD"}, true));
  EXPECT_EQ(h, (HeaderMap{{"Content-Disposition", "a \xE4\xB8\xAD"}}));

  // Caller texts that would split the header line are refused before anything is written.
  const std::pair<HttpBasicOptions, std::string_view> refused[] = {
      {{.content_length = 5, .content_type = "text/plain\r\nX-Evil: 1"},
       "invalid header value for Content-Type"},
      {{.cache_control = "a\nb"}, "invalid header value for Cache-Control"},
      {{.content_disposition = std::string_view("a\0b", 3)},
       "invalid header value for Content-Disposition"},
  };
  // The first row also sets a valid length of 5, so an empty map afterwards proves that checking
  // comes before writing. The NUL row gives its size explicitly, since a plain literal would end
  // at the NUL and look valid.
  for (const auto& [opts, want] : refused) {
    HeaderMap hh;
    EXPECT_EQ(error_of(set_http_basic_header(hh, opts, true)), want);
    EXPECT_TRUE(hh.empty());
  }
}

TEST(SettersTest, AclMiscAndConditions) {
  HeaderMap h;
  ASSERT_TRUE(set_acl_header(
      h, {.acl = enumeration::ACLType::PublicRead, .grant_read = "id=1", .grant_write = ""}));
  EXPECT_EQ(h, (HeaderMap{{"x-qel-acl", "public-read"}, {"x-qel-grant-read", "id=1"}}));
  // The map still holds the two headers from the step above; this step looks at the error alone.
  EXPECT_EQ(error_of(set_acl_header(h, {.grant_full_control = "x\r\n"})),
            "invalid header value for x-qel-grant-full-control");

  h.clear();
  ASSERT_TRUE(set_misc_header(h, {enumeration::StorageClassType::Ia, "/other"}));
  EXPECT_EQ(
      h, (HeaderMap{{"x-qel-storage-class", "IA"}, {"x-qel-website-redirect-location", "/other"}}));

  h.clear();
  // The quotes around the entity tag belong to the value and must reach the header unchanged; the
  // setter adds none, as the bare e2 below shows.
  ASSERT_TRUE(set_if_condition_header(
      h, {.if_match = "\"e1\"", .if_unmodified_since = at(2024, 1, 2, 3, 4, 5)}));
  EXPECT_EQ(h, (HeaderMap{{"If-Match", "\"e1\""},
                          {"If-Unmodified-Since", "Tue, 02 Jan 2024 03:04:05 GMT"}}));
  EXPECT_EQ(error_of(set_if_condition_header(h, {.if_none_match = "\n"})),
            "invalid header value for If-None-Match");

  h.clear();
  ASSERT_TRUE(set_copy_source_if_condition_header(
      h, {.copy_source_if_none_match = "e2",
          .copy_source_if_modified_since = at(2024, 1, 2, 3, 4, 5)}));
  EXPECT_EQ(h,
            (HeaderMap{{"x-qel-copy-source-if-none-match", "e2"},
                       {"x-qel-copy-source-if-modified-since", "Tue, 02 Jan 2024 03:04:05 GMT"}}));
}

TEST(SettersTest, QuerySetters) {
  QueryMap q;
  // Page 0 counts as not set and is left out, while page 3 further down is sent as text.
  set_data_process_query(
      q, {.process = "doc/preview", .doc_page = 0, .doc_dst_type = enumeration::DocDstType::Png});
  EXPECT_EQ(q, (QueryMap{{"x-qel-process", "doc/preview"}, {"x-qel-doc-dst-type", "png"}}));
  q.clear();
  set_data_process_query(q, {.save_bucket = "b",
                             .save_object = "o",
                             .doc_page = 3,
                             .doc_src_type = enumeration::DocSrcType::Pptx});
  EXPECT_EQ(q, (QueryMap{{"x-qel-save-bucket", "b"},
                         {"x-qel-save-object", "o"},
                         {"x-qel-doc-page", "3"},
                         {"x-qel-doc-src-type", "pptx"}}));

  q.clear();
  // As with the request header, the non-ASCII bytes are encoded and the space is kept at this
  // stage.
  set_rewrite_response_query(q, {.response_content_disposition = "\xE4\xB8\xAD b",
                                 .response_content_type = "t/x",
                                 .response_expires = at(2024, 3, 5, 7, 8, 9)});
  EXPECT_EQ(q, (QueryMap{{"response-content-disposition", "%E4%B8%AD b"},
                         {"response-content-type", "t/x"},
                         {"response-expires", "Tue, 05 Mar 2024 07:08:09 GMT"}}));

  q.clear();
  EXPECT_EQ(error_of(set_upload_id(q, "")), "empty upload id");
  EXPECT_EQ(error_of(set_multipart_upload_query(q, "", 1)), "empty upload id");
  EXPECT_TRUE(q.empty());
  // The upload id is stored before the part number is checked, so a refused part number still
  // leaves uploadId in the map. Part number 0 is accepted.
  EXPECT_EQ(error_of(set_multipart_upload_query(q, "u", -1)), "invalid part number");
  EXPECT_EQ(q, (QueryMap{{"uploadId", "u"}}));
  EXPECT_EQ(error_of(set_multipart_upload_query(q, "u", 0)), "");
  EXPECT_EQ(q, (QueryMap{{"uploadId", "u"}, {"partNumber", "0"}}));
}

TEST(SettersTest, TransHeaderValueAndNotAllowed) {
  EXPECT_EQ(trans_header_value("a\tb c~"), "a\tb c~");
  // One byte outside printable ASCII and tab discards the whole value instead of being cut out, so
  // an empty result can mean either empty or unusable input.
  EXPECT_EQ(trans_header_value("caf\xC3\xA9"), "");
  EXPECT_EQ(trans_header_value("a\rb"), "");
  EXPECT_EQ(trans_header_value(""), "");
  // These names match in whatever letter case, but as whole words: HOST is caught and hosts is
  // not.
  for (std::string_view n :
       {"Authorization", "HOST", "Content-Length", "date", "X-Qel-Date", "Transfer-Encoding"})
    EXPECT_TRUE(is_not_allowed_request_header(n)) << n;
  for (std::string_view n : {"x-qel-meta-a", "Content-Type", "hosts", ""})
    EXPECT_FALSE(is_not_allowed_request_header(n)) << n;
}
