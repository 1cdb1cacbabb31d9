#include "qelnativeclient_core/crc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "qel_platform/crc64.hpp"

namespace qelnativeclient_core {
namespace {

// Bitwise reference CRC-64/XZ, independent of the code under test.
std::uint64_t crc64_ref(std::string_view data) {
  std::uint64_t crc = ~0ULL;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1U) ? (crc >> 1) ^ 0xC96C5795D7870F42ULL : crc >> 1;
  }
  return ~crc;
}

TEST(CombineCrc64, KnownAnswers) {
  ASSERT_EQ(crc64_ref("123456789"), 0x995DC9BBDF1939FAULL);
  ASSERT_EQ(crc64_ref("ab"), 0xBC6573200E84B046ULL);
  ASSERT_EQ(crc64_ref("c"), 0xC786B22086258B5EULL);
  EXPECT_EQ(combine_crc64(0xBC6573200E84B046ULL, 0xC786B22086258B5EULL, 1), 0x2CD8094A1A277627ULL);
  EXPECT_EQ(combine_crc64(crc64_ref("abc"), crc64_ref("def"), 3), crc64_ref("abcdef"));
  // Length 0 keeps the first value whatever the second is.
  EXPECT_EQ(combine_crc64(0x1234, 0xFFFF, 0), 0x1234ULL);
  // An empty first range gives the second checksum.
  EXPECT_EQ(combine_crc64(0, crc64_ref("xyz"), 3), crc64_ref("xyz"));
}

TEST(CombineCrc64, AgreesWithPlatformChecksum) {
  const std::string data(100000, 'q');
  const auto whole = qel_platform::crc64(data);
  EXPECT_EQ(whole, crc64_ref(data));
  EXPECT_EQ(combine_crc64(qel_platform::crc64(std::string_view(data).substr(0, 40000)),
                          qel_platform::crc64(std::string_view(data).substr(40000)), 60000),
            whole);
}

TEST(CombineCrc64, EverySplitMatchesOnePass) {
  std::mt19937_64 rng(42);
  std::string data(1500, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  const auto whole = crc64_ref(data);
  for (std::size_t split = 0; split <= data.size(); split += 7) {
    const std::string_view a(data.data(), split);
    const std::string_view b(data.data() + split, data.size() - split);
    ASSERT_EQ(combine_crc64(crc64_ref(a), crc64_ref(b), b.size()), whole) << split;
  }
}

TEST(CombineCrc64, AssociativeForLengthsUsingAllBits) {
  // (A+B)+C == A+(B+C) must hold for any lengths, which exercises operators for every bit of
  // a 64-bit length without real data of that size.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t c1 = rng(), c2 = rng(), c3 = rng();
    const std::uint64_t l2 = (rng() >> 2) | (1ULL << (i % 62)), l3 = rng() >> 2;
    const auto left = combine_crc64(combine_crc64(c1, c2, l2), c3, l3);
    const auto right = combine_crc64(c1, combine_crc64(c2, c3, l3), l2 + l3);
    ASSERT_EQ(left, right) << i;
  }
  // Highest bit set in the length.
  EXPECT_EQ(combine_crc64(combine_crc64(1, 2, 1ULL << 63), 3, 5),
            combine_crc64(1, combine_crc64(2, 3, 5), (1ULL << 63) + 5));
}

}  // namespace
}  // namespace qelnativeclient_core
