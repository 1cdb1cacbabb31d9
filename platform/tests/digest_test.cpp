/*
 * Checks hashes, HMAC, hex and Base64 against fixed answers and against each other, so two routes
 * to one value must agree. Repeated calls in one thread look for state carried over from an
 * earlier call. scoped_signing_key() is compared with chained(), which redoes the whole HMAC chain
 * each time, so a stale kept key shows as a mismatch.
 */
#include "qel_platform/digest.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace qel_platform;

TEST(Digest, KnownAnswers) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha256("abc")), sha256_hex("abc"));
  EXPECT_EQ(hex_encode(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex_encode(md5("The quick brown fox jumps over the lazy dog")),
            "9e107d9d372bb6826bd81d3542a419d6");
  // The 16 raw bytes make five groups of three and one byte over, hence 24 characters ending in
  // two pads.
  EXPECT_EQ(base64_encode(md5("")), "1B2M2Y8AsgTpgAmY7PhCfg==");
  // RFC 4231 test cases 1 and 2.
  EXPECT_EQ(hex_encode(hmac_sha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Chained keys (as in request signing) through the byte-span overload.
  auto k1 = hmac_sha256("key", "a");
  EXPECT_EQ(hmac_sha256(k1, "b"),
            hmac_sha256(std::string_view(reinterpret_cast<const char*>(k1.data()), 32), "b"));
}

TEST(Digest, LongKeysEmptyKeysAndRepeatedUse) {
  // RFC 4231 test case 6: a key longer than the block is hashed first.
  EXPECT_EQ(hex_encode(hmac_sha256(std::string(131, '\xaa'),
                                   "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(hex_encode(hmac_sha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // The contexts each thread reuses start clean on every call.
  const std::string big(100000, 'x');
  const auto once = sha256(big);
  // Runs right after the large input, so leftovers in a reused context would make the first result
  // differ from the second.
  EXPECT_EQ(sha256("abc"), sha256("abc"));
  EXPECT_EQ(sha256(big), once);
  EXPECT_EQ(hmac_sha256("Jefe", "what do ya want for nothing?"),
            hmac_sha256("Jefe", "what do ya want for nothing?"));
}

// The chain the signing key stands for, derived afresh.
Sha256Digest chained(std::string_view secret, std::string_view date, std::string_view region,
                     std::string_view service) {
  // Each digest is the key of the next step, so the order of the inputs matters. ByteSpan passes
  // the 32 raw bytes, not their hex.
  auto k = hmac_sha256(secret, date);
  k = hmac_sha256(ByteSpan(k), region);
  k = hmac_sha256(ByteSpan(k), service);
  return hmac_sha256(ByteSpan(k), "request");
}

TEST(Digest, ScopedSigningKeyFollowsDayRegionSecretAndService) {
  struct Case {
    const char* secret;
    const char* date;
    const char* region;
    const char* service;
  };
  // Each change of one input right after a kept key, and back to keys kept earlier (more keys
  // than a thread keeps, so some come back derived again).
  const Case cases[] = {
      {"SK1", "20261214", "cn-a", "qel"}, {"SK1", "20261215", "cn-a", "qel"},
      {"SK1", "20261215", "cn-b", "qel"}, {"SK2", "20261215", "cn-b", "qel"},
      {"SK2", "20261215", "cn-b", "pav"}, {"SK1", "20261214", "cn-a", "qel"},
      {"SK1", "20261215", "cn-a", "qel"}, {"", "20261215", "cn-a", "qel"},
      {"SK2", "20261215", "cn-b", "qel"}, {"SK1", "20261214", "cn-a", "qel"},
  };
  // Rows 1 to 5 change the day, the region, the secret and the service in turn. Row 6 returns to
  // the inputs of row 1 and must give that key again.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.secret) + "/" + c.date + "/" + c.region + "/" + c.service);
    EXPECT_EQ(scoped_signing_key(c.secret, c.date, c.region, c.service, "request"),
              chained(c.secret, c.date, c.region, c.service));
  }
  EXPECT_NE(scoped_signing_key("SK1", "20261214", "cn-a", "qel", "request"),
            scoped_signing_key("SK1", "20261215", "cn-a", "qel", "request"));
  EXPECT_NE(scoped_signing_key("SK1", "20261214", "cn-a", "qel", "request"),
            scoped_signing_key("SK2", "20261214", "cn-a", "qel", "request"));
  // The table never varies the last argument, so this pair checks that it counts too.
  EXPECT_NE(scoped_signing_key("SK1", "20261214", "cn-a", "qel", "request"),
            scoped_signing_key("SK1", "20261214", "cn-a", "qel", "other"));
}

TEST(Digest, HexRoundTripAndRejects) {
  // The length is given because the data starts with a zero byte, which would end a plain literal
  // at once.
  EXPECT_EQ(hex_encode(std::string_view("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(hex_decode("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(hex_decode(""), "");
  for (const char* bad : {"0", "0g", "zz", " 00"}) EXPECT_FALSE(hex_decode(bad)) << bad;
}

TEST(Base64, RoundTripsAndStrictness) {
  struct Case {
    std::string_view raw, std, url, url_nopad;
  };
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the only two on which the
  // alphabets differ: +/ against -_.
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string_view("\xfb\xff\xbf", 3), "+/+/", "-_-_", "-_-_"},
      {std::string_view("\xfb\xff", 2), "+/8=", "-_8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.raw), c.std);
    EXPECT_EQ(base64_url_encode(c.raw, true), c.url);
    EXPECT_EQ(base64_url_encode(c.raw, false), c.url_nopad);
    EXPECT_EQ(base64_decode(c.std), std::string(c.raw)) << c.std;
    EXPECT_EQ(base64_url_decode(c.url), std::string(c.raw)) << c.url;
    EXPECT_EQ(base64_url_decode(c.url_nopad), std::string(c.raw)) << c.url_nopad;
  }
  // Zh== would leave the bits 0001 over after the byte f; accepting them would give that byte two
  // spellings.
  for (const char* bad :
       {"Zg", "Zg=", "Z===", "Zh==", "Zm9v\n", "Zm 9v", "-_-_", "=Zg=", "Zg==Zg=="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
  // Padding may be absent but not partial, so Zg= fails. Z alone and the Y of Zm9vY carry six
  // bits, too few for a byte.
  for (const char* bad : {"+/+/", "Z", "Zh", "Zg=", "Zm9vY"})
    EXPECT_FALSE(base64_url_decode(bad)) << bad;
}
