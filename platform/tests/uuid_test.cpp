#include "qel_platform/uuid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

using namespace qel_platform;

// Lower-case hyphenated 8-4-4-4-12 form with the version digit and the
// RFC 9562 variant.
bool well_formed(const std::string& s, char version) {
  if (s.size() != 36) return false;
  for (std::size_t k = 0; k < s.size(); ++k) {
    bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    if (dash != (s[k] == '-')) return false;
    if (!dash && !((s[k] >= '0' && s[k] <= '9') || (s[k] >= 'a' && s[k] <= 'f'))) return false;
  }
  return s[14] == version && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(Uuid, TextFormVersionAndVariant) {
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(well_formed(uuid_v4(), '4'));
    EXPECT_TRUE(well_formed(uuid_v7(), '7'));
  }
  EXPECT_FALSE(well_formed("01234567-89AB-7000-8000-000000000000", '7'));
  Uuid u = Uuid::new_v7_at(0x0123456789ab);
  EXPECT_EQ(u.to_string().substr(0, 15), "01234567-89ab-7");
  EXPECT_EQ(u.v7_unix_millis(), 0x0123456789abu);
  EXPECT_EQ(u.version(), 7);
}

TEST(Uuid, V7CarriesCurrentTime) {
  using namespace std::chrono;
  auto ms = [] {
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  };
  auto before = ms();
  Uuid u = Uuid::new_v7();
  auto after = ms();
  EXPECT_GE(u.v7_unix_millis(), before);
  EXPECT_LE(u.v7_unix_millis(), after);
}

TEST(Uuid, UniqueAcrossThreads) {
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::string>> out(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) out[t].push_back(i % 2 ? uuid_v4() : uuid_v7());
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (auto& v : out) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}
