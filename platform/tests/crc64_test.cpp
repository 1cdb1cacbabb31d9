#include "qel_platform/crc64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace qel_platform;

TEST(Crc64, KnownAnswers) {
  struct Case {
    std::string_view text;
    std::uint64_t crc;
  };
  const Case cases[] = {
      {"", 0},
      {"123456789", 11051210869376104954ull},
      {"abc", 3231342946509354535ull},
      {"a", 0x330284772E652B05ull},
  };
  for (const auto& c : cases) EXPECT_EQ(crc64(c.text), c.crc) << c.text;
  // Continuing from a previous value equals the value of the whole.
  EXPECT_EQ(crc64_update(crc64("1234"), std::string_view("56789")), 11051210869376104954ull);
  EXPECT_EQ(crc64_update(12345, std::string_view()), 12345u);
}

TEST(Crc64, CombineMatchesWholeValue) {
  EXPECT_EQ(crc64_combine(crc64("abc"), crc64("def"), 3), crc64("abcdef"));
  EXPECT_EQ(crc64_combine(crc64("abc"), 0, 0), crc64("abc"));
  EXPECT_EQ(crc64_combine(0, crc64("abc"), 3), crc64("abc"));

  std::mt19937_64 rng(7);
  std::string data(300000, '\0');
  for (auto& ch : data) ch = static_cast<char>(rng());
  const std::size_t cuts[][2] = {{0, 1},         {1, 2},        {17, 4096},
                                 {65536, 65537}, {100, 299999}, {299999, 300000}};
  for (auto [a, b] : cuts) {
    // Three consecutive ranges [0,a) [a,b) [b,end) folded left to right.
    std::string_view v(data);
    std::uint64_t acc = crc64(v.substr(0, a));
    acc = crc64_combine(acc, crc64(v.substr(a, b - a)), b - a);
    acc = crc64_combine(acc, crc64(v.substr(b)), v.size() - b);
    EXPECT_EQ(acc, crc64(v)) << a << "," << b;
  }
}

TEST(Crc64, CombineShiftsComposeForHugeLengths) {
  // Shifting a value over L1 then L2 zero bytes equals one shift over L1+L2,
  // also for lengths whose bit counts need all 64 bits.
  const std::uint64_t a = crc64("abc");
  const std::uint64_t lens[][2] = {{1, 2},
                                   {std::uint64_t{1} << 61, 1},
                                   {std::uint64_t{1} << 62, (std::uint64_t{1} << 62) + 5},
                                   {(std::uint64_t{1} << 63) - 1, std::uint64_t{1} << 63}};
  for (auto [l1, l2] : lens) {
    EXPECT_EQ(crc64_combine(crc64_combine(a, 0, l1), 0, l2), crc64_combine(a, 0, l1 + l2))
        << l1 << "+" << l2;
  }
}

TEST(Crc32, KnownAnswers) {
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32_update(crc32("1234"), "56789", 5), 0xCBF43926u);
}
