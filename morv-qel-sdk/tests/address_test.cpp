// The address pool, statistics and removed-address set; the address manager's refresh rules
// (re-weighting, quarantine, removed addresses, the never-empty pool) over an injected source,
// clock and draws; the naming-service answer, sticky choice and deployment table; the shuffled
// DNS order. No network.
#include "morv_qel_sdk/address.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <deque>
#include <map>
#include <morv_sd/consul.hpp>
#include <set>
#include <sstream>

#include "morv_qel_sdk/dns.hpp"
#include "morv_qel_sdk/ruk.hpp"
#include "morv_qel_sdk/transport.hpp"
#include "test_support.hpp"

using namespace morv_qel_sdk;
using namespace std::chrono_literals;
using morv_test::run;

namespace {

SocketAddr sa(const std::string& ip, unsigned short port = 80) {
  return {asio::ip::make_address(ip), port};
}

// Scripted draws. Shuffles ask for numbers below small bounds (at most the list length) and get
// n - 1, which keeps every list in its given order; picks ask below the total weight (larger
// than kShuffleBound in these tests) and take the scripted draws in turn.
class ScriptedRandom final : public Random {
 public:
  static constexpr std::uint64_t kShuffleBound = 16;
  std::uint64_t next_u64() override { return 0; }
  std::uint64_t below(std::uint64_t n) override {
    std::lock_guard lk(mu);
    if (n <= kShuffleBound || picks.empty()) return n == 0 ? 0 : n - 1;
    auto d = picks.front();
    picks.pop_front();
    return d;
  }
  std::uint32_t next_u32() override {
    std::lock_guard lk(mu);
    if (words.empty()) return 0;
    auto w = words.front();
    words.pop_front();
    return w;
  }
  std::mutex mu;
  std::deque<std::uint64_t> picks;
  std::deque<std::uint32_t> words;
};

struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1);
  MonoClock clock() const {
    auto n = ns;
    return
        [n] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n->load())); };
  }
  void advance(std::chrono::nanoseconds d) { *ns += d.count(); }
};

std::vector<WeightedEndpoint> weighted(
    const std::vector<std::pair<std::string, std::uint32_t>>& l) {
  std::vector<WeightedEndpoint> out;
  for (const auto& [ip, w] : l) out.push_back({sa(ip), nullptr, w});
  return out;
}

TEST(AddrAllocator, PicksByWeightWithFixedDraws) {
  auto rnd = std::make_shared<ScriptedRandom>();
  // Weights scaled by 100 so that picks stay apart from shuffles: 100, 0, 200.
  AddrAllocator a(weighted({{"10.0.0.1", 100}, {"10.0.0.2", 0}, {"10.0.0.3", 200}}), 1, rnd);
  ASSERT_EQ(a.total_weight(), 300u);
  const std::pair<std::uint64_t, std::string> draws[] = {
      {0, "10.0.0.1"}, {99, "10.0.0.1"}, {100, "10.0.0.3"}, {299, "10.0.0.3"}};
  for (const auto& [d, want] : draws) {
    rnd->picks.push_back(d);
    auto p = a.get_one_addr();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->addr, sa(want)) << d;
  }
  // A single entry is always picked; an empty pool or a zero total picks nothing.
  AddrAllocator one(weighted({{"10.0.0.9", 7}}), 1, rnd);
  EXPECT_EQ(one.get_one_addr()->addr, sa("10.0.0.9"));
  EXPECT_FALSE(AddrAllocator({}, 1, rnd).get_one_addr());
  EXPECT_FALSE(AddrAllocator(weighted({{"10.0.0.1", 0}, {"10.0.0.2", 0}}), 1, rnd).get_one_addr());
}

TEST(AddrAllocator, LargeWeightsSumInSixtyFourBits) {
  auto rnd = std::make_shared<ScriptedRandom>();
  AddrAllocator a(weighted({{"10.0.0.1", 3000000000u}, {"10.0.0.2", 3000000000u}}), 1, rnd);
  EXPECT_EQ(a.total_weight(), 6000000000u);
  rnd->picks.push_back(3500000000u);
  EXPECT_EQ(a.get_one_addr()->addr, sa("10.0.0.2"));
  rnd->picks.push_back(2999999999u);
  EXPECT_EQ(a.get_one_addr()->addr, sa("10.0.0.1"));
}

TEST(AddrAllocator, RemovalRules) {
  auto rnd = std::make_shared<ScriptedRandom>();
  AddrAllocator one(weighted({{"10.0.0.1", 100}}), 1, rnd);
  EXPECT_FALSE(one.rm_one_addr(sa("10.0.0.1")));  // never the last one
  EXPECT_EQ(one.addrs().size(), 1u);

  AddrAllocator a(weighted({{"10.0.0.1", 100}, {"10.0.0.2", 50}, {"10.0.0.1", 30}}), 1, rnd);
  EXPECT_FALSE(a.rm_one_addr(sa("10.0.0.7")));
  EXPECT_EQ(a.addrs().size(), 3u);
  EXPECT_TRUE(a.rm_one_addr(sa("10.0.0.1")));  // the first of two equal addresses only
  ASSERT_EQ(a.addrs().size(), 2u);
  EXPECT_EQ(a.addrs()[0].addr, sa("10.0.0.2"));
  EXPECT_EQ(a.addrs()[1].addr, sa("10.0.0.1"));
  EXPECT_EQ(a.addrs()[1].cum_weight, 80u);
  EXPECT_EQ(a.total_weight(), 80u);
  EXPECT_TRUE(a.rm_one_addr(sa("10.0.0.1")));
  EXPECT_FALSE(a.rm_one_addr(sa("10.0.0.2")));
}

TEST(AddrStatsor, RatiosAndConsecutiveFailures) {
  SafeAddrStatsor s;
  const auto a = sa("10.0.0.1");
  s.init({a});
  EXPECT_EQ(s.success_ratio(a), 100u);               // registered, never used
  EXPECT_EQ(s.success_ratio(sa("10.0.0.2")), 100u);  // unknown
  for (int i = 0; i < 3; ++i) s.cnt(a);
  s.cnt_success(a);
  s.cnt_success(a);
  EXPECT_EQ(s.success_ratio(a), 66u);  // truncated
  EXPECT_EQ(s.cnt_fail(a), 1u);
  EXPECT_EQ(s.cnt_fail(a), 2u);
  EXPECT_EQ(s.cnt_fail(a), 3u);
  s.cnt_success(a);
  EXPECT_EQ(s.cnt_fail(a), 1u);
  EXPECT_EQ(s.stats(a)->fail_cnt, 4u);
  SafeAddrStatsor shared = s;  // copies share one table
  shared.init({});
  EXPECT_FALSE(s.stats(a));

  // Addresses differing only in the IPv6 scope id are different keys.
  AddrDetector d;
  auto v6 = asio::ip::make_address_v6("fe80::1");
  auto scoped = v6;
  scoped.scope_id(2);
  EXPECT_TRUE(d.insert({v6, 80}));
  EXPECT_TRUE(d.insert({scoped, 80}));
  EXPECT_FALSE(d.insert({v6, 80}));
  EXPECT_EQ(d.get_addr_list().size(), 2u);
}

// ---------------------------------------------------------------- the manager --

// A consul source whose answer the test sets.
struct FakeConsul {
  struct State {
    std::mutex mu;
    std::vector<std::shared_ptr<const morv_sd::consul::Endpoint>> eps;
    std::optional<std::string> error;
    std::vector<std::string> asked;
  };
  std::shared_ptr<State> st = std::make_shared<State>();

  void set(const std::vector<std::pair<std::string, std::uint32_t>>& l) {
    std::lock_guard lk(st->mu);
    st->eps.clear();
    for (const auto& [ip, w] : l) {
      auto e = std::make_shared<morv_sd::consul::Endpoint>();
      e->address = sa(ip);
      e->weight = w;
      st->eps.push_back(e);
    }
    st->error.reset();
  }
  common::ConsulLookup lookup() const {
    auto s = st;
    return [s](std::string name, std::string idc, std::optional<std::string> cluster,
               std::optional<std::string> family)
               -> asio::awaitable<
                   Result<std::vector<std::shared_ptr<const morv_sd::consul::Endpoint>>>> {
      std::lock_guard lk(s->mu);
      s->asked.push_back(name + "|" + idc + "|" + cluster.value_or("-") + "|" +
                         family.value_or("-"));
      if (s->error) co_return std::unexpected(QelError::client_error(*s->error));
      co_return s->eps;
    };
  }
};

struct ManagerFixture : ::testing::Test {
  FakeClock clock;
  std::shared_ptr<ScriptedRandom> rnd = std::make_shared<ScriptedRandom>();
  FakeConsul consul;

  std::shared_ptr<AddrManager> manager(
      const std::vector<std::pair<std::string, std::uint32_t>>& l) {
    consul.set(l);
    AddrManagerOptions o{clock.clock(), rnd, consul.lookup()};
    auto m = run(AddrManager::create(ServiceResolver{ServiceResolver::Consul{"svc"}}, o));
    EXPECT_TRUE(m) << m.error().error();
    return m ? *m : nullptr;
  }
  // Sets an address's record: `uses` picks of which `ok` succeeded.
  static void record(AddrManager& m, const std::string& ip, int uses, int ok) {
    SafeAddrStatsor s = m.statsor();
    for (int i = 0; i < uses; ++i) s.cnt(sa(ip));
    for (int i = 0; i < ok; ++i) s.cnt_success(sa(ip));
  }
  static std::map<std::string, std::uint32_t> pool(const AddrManager& m) {
    std::map<std::string, std::uint32_t> out;
    for (const auto& w : m.allocator().get_addr_list())
      out[w.addr.address().to_string()] += w.weight;
    return out;
  }
  void refresh(AddrManager& m) {
    clock.advance(10s + 1ns);
    run(m.try_refresh());
  }
};

TEST_F(ManagerFixture, FirstPoolKeepsSourceWeightsThenRefreshesReweigh) {
  auto m = manager({{"10.0.0.1", 3000000000u}, {"10.0.0.2", 3000000000u}, {"10.0.0.3", 25}});
  EXPECT_EQ(pool(*m)["10.0.0.1"], 3000000000u);
  EXPECT_EQ(consul.st->asked.front(), "svc||-|-");
  // Ratio 50 on a weight of 3e9 gives 1.5e9 (computed in 64 bits: no wrap); perfect records get
  // the full weight 100.
  record(*m, "10.0.0.1", 2, 1);
  refresh(*m);
  EXPECT_EQ(pool(*m), (std::map<std::string, std::uint32_t>{
                          {"10.0.0.1", 1500000000u}, {"10.0.0.2", 100}, {"10.0.0.3", 100}}));
}

TEST_F(ManagerFixture, ReweighingOverThreeRefreshesAndTheHalfKeptRule) {
  struct Case {
    std::vector<std::string> others;     // healthy addresses next to 10.0.0.1
    std::vector<std::uint32_t> weights;  // of 10.0.0.1 after each of three refreshes (0: absent)
    bool quarantined;
  };
  const Case cases[] = {
      // With two healthy others, the third refresh's 72 is degraded and quarantined.
      {{"10.0.1.2", "10.0.1.3"}, {90, 81, 0}, true},
      // Alone, fewer than half would be kept: it is re-admitted with 72.
      {{}, {90, 81, 72}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::uint32_t>> l{{"10.0.0.1", 100}};
    for (const auto& o : c.others) l.emplace_back(o, 100);
    auto m = manager(l);
    record(*m, "10.0.0.1", 10, 9);  // ratio 90
    for (std::size_t i = 0; i < 3; ++i) {
      refresh(*m);
      auto p = pool(*m);
      if (c.weights[i] == 0) {
        EXPECT_FALSE(p.contains("10.0.0.1")) << i;
      } else {
        EXPECT_EQ(p["10.0.0.1"], c.weights[i]) << i;
      }
      for (const auto& o : c.others) EXPECT_EQ(p[o], 100u);
    }
    EXPECT_EQ(m->quarantined().size(), c.quarantined ? 1u : 0u);
  }
}

TEST_F(ManagerFixture, DemotedAddressesFillHalfThenTheRestWaitSixtySeconds) {
  // Ten addresses; seven get weights below 80 (ratios 70..10); the three healthy are kept, the
  // two demoted with the highest weights join them (five, half of ten), five are quarantined.
  std::vector<std::pair<std::string, std::uint32_t>> l;
  for (int i = 0; i < 10; ++i) l.emplace_back("10.0.0." + std::to_string(i + 1), 100);
  auto m = manager(l);
  for (int i = 0; i < 7; ++i) record(*m, "10.0.0." + std::to_string(i + 1), 10, 7 - i);
  refresh(*m);
  auto p = pool(*m);
  EXPECT_EQ(p.size(), 5u);
  EXPECT_EQ(p["10.0.0.1"], 70u);
  EXPECT_EQ(p["10.0.0.2"], 60u);
  for (int i = 8; i <= 10; ++i) EXPECT_EQ(p["10.0.0." + std::to_string(i)], 100u);
  EXPECT_EQ(m->quarantined().size(), 5u);

  // Within 60 s they stay out (the two re-admitted ones sink to 49 and 36 and are still needed
  // for half); after 60 s the five return with full weight (they are not in the pool, so their
  // record does not count), and now the two sinking ones are quarantined instead.
  clock.advance(49s);  // 59 s + 1 ns after the quarantine
  refresh(*m);
  p = pool(*m);
  EXPECT_EQ(p.size(), 5u);
  EXPECT_EQ(p["10.0.0.1"], 49u);
  refresh(*m);
  p = pool(*m);
  EXPECT_EQ(p.size(), 8u);
  EXPECT_EQ(p["10.0.0.7"], 100u);
  EXPECT_FALSE(p.contains("10.0.0.1"));
  EXPECT_EQ(m->quarantined().size(), 2u);
}

TEST_F(ManagerFixture, RemovedAddressesAndTheNeverEmptyPool) {
  // Fewer than four addresses: the removed-address set never drops one.
  {
    auto m = manager({{"10.0.0.1", 100}, {"10.0.0.2", 100}, {"10.0.0.3", 100}});
    for (int i = 0; i < 3; ++i) m->cnt_fail(sa("10.0.0.2"));
    EXPECT_EQ(pool(*m).size(), 2u);
    EXPECT_TRUE(m->detector()->contains(sa("10.0.0.2")));
    m->cnt_success(sa("10.0.0.2"));
    refresh(*m);
    EXPECT_EQ(pool(*m)["10.0.0.2"], 100u);  // back, with the full weight
  }
  // Eight addresses, the last six removed: the first two fill the quarter, then the six are
  // weighed like any other.
  {
    std::vector<std::pair<std::string, std::uint32_t>> l;
    for (int i = 1; i <= 8; ++i) l.emplace_back("10.0.0." + std::to_string(i), 100);
    auto m = manager(l);
    for (int i = 3; i <= 8; ++i) m->detector()->insert(sa("10.0.0." + std::to_string(i)));
    refresh(*m);
    EXPECT_EQ(pool(*m).size(), 8u);
  }
  // Four addresses, all removed (a rolling restart): the pool is never emptied by a refresh that
  // got addresses; they come back, weighed as the others.
  {
    auto m = manager({{"10.0.0.1", 100}, {"10.0.0.2", 100}, {"10.0.0.3", 100}, {"10.0.0.4", 100}});
    for (int i = 1; i <= 4; ++i) m->detector()->insert(sa("10.0.0." + std::to_string(i)));
    record(*m, "10.0.0.4", 2, 1);
    refresh(*m);
    auto p = pool(*m);
    EXPECT_EQ(p.size(), 4u);
    EXPECT_EQ(p["10.0.0.1"], 100u);
    EXPECT_EQ(p["10.0.0.4"], 50u);
    EXPECT_TRUE(run(m->get_addr()));
  }
}

TEST_F(ManagerFixture, AllQuarantinedAnswerStillGivesAPool) {
  auto m = manager({{"10.0.0.1", 100}, {"10.0.0.2", 100}, {"10.0.0.3", 100}, {"10.0.0.4", 100}});
  for (int i = 1; i <= 4; ++i) record(*m, "10.0.0." + std::to_string(i), 10, 1);  // weight 10
  refresh(*m);  // two re-admitted, two quarantined
  EXPECT_EQ(pool(*m).size(), 2u);
  EXPECT_EQ(m->quarantined().size(), 2u);
  // The source now answers only the two quarantined addresses.
  std::vector<std::pair<std::string, std::uint32_t>> q;
  for (const auto& a : m->quarantined()) q.emplace_back(a.address().to_string(), 100);
  consul.set(q);
  refresh(*m);
  auto p = pool(*m);
  EXPECT_EQ(p.size(), 2u);
  for (const auto& [ip, w] : q) EXPECT_EQ(p[ip], 100u);
  EXPECT_TRUE(run(m->get_addr()));
}

TEST_F(ManagerFixture, RefreshTimingFailuresAndTheWarning) {
  std::ostringstream out;
  auto logger = std::make_shared<spdlog::logger>(
      "morv_qel_sdk::address::manager", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  logger->set_level(spdlog::level::debug);
  spdlog::register_logger(logger);

  auto m = manager({{"10.0.0.1", 100}, {"10.0.0.2", 100}});
  EXPECT_FALSE(m->should_refresh());
  clock.advance(10s);
  EXPECT_FALSE(m->should_refresh());  // exactly the interval
  clock.advance(1ns);
  EXPECT_TRUE(m->should_refresh());

  // An empty answer: warned, the old pool kept, the next request tries again.
  consul.set({});
  ASSERT_TRUE(run(m->get_addr()));
  EXPECT_NE(out.str().find("Failed to refresh addresses: message: No addresses available after "
                           "refresh"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(pool(*m).size(), 2u);
  EXPECT_TRUE(m->should_refresh());
  consul.st->error = "agent down";
  ASSERT_TRUE(run(m->get_addr()));
  EXPECT_NE(out.str().find("Failed to refresh addresses: message: agent down"), std::string::npos);
  const auto asked = consul.st->asked.size();
  consul.set({{"10.0.0.3", 100}});
  ASSERT_TRUE(run(m->get_addr()));
  EXPECT_EQ(consul.st->asked.size(), asked + 1);
  EXPECT_EQ(pool(*m), (std::map<std::string, std::uint32_t>{{"10.0.0.3", 100}}));
  ASSERT_TRUE(run(m->get_addr()));  // fresh again: no further lookup
  EXPECT_EQ(consul.st->asked.size(), asked + 1);

  // The last address is never removed, but every failure from the third on is logged.
  for (int i = 0; i < 4; ++i) m->cnt_fail(sa("10.0.0.3"));
  EXPECT_EQ(pool(*m).size(), 1u);
  std::size_t logged = 0;
  for (auto p = out.str().find("Address 10.0.0.3:80 failed"); p != std::string::npos;
       p = out.str().find("Address 10.0.0.3:80 failed", p + 1))
    ++logged;
  EXPECT_EQ(logged, 2u);
  spdlog::drop("morv_qel_sdk::address::manager");

  // Two failures, a success, two failures: nothing removed.
  auto two = manager({{"10.0.0.1", 100}, {"10.0.0.2", 100}});
  for (int i = 0; i < 2; ++i) two->cnt_fail(sa("10.0.0.1"));
  two->cnt_success(sa("10.0.0.1"));
  for (int i = 0; i < 2; ++i) two->cnt_fail(sa("10.0.0.1"));
  EXPECT_EQ(pool(*two).size(), 2u);
}

TEST_F(ManagerFixture, CreationAndPicking) {
  consul.set({});
  AddrManagerOptions o{clock.clock(), rnd, consul.lookup()};
  auto empty = run(AddrManager::create(ServiceResolver{ServiceResolver::Consul{"svc"}}, o));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().error(), "message: No addresses available");
  consul.st->error = "no agent";
  auto failed = run(AddrManager::create(ServiceResolver{ServiceResolver::Consul{"svc"}}, o));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error(), "message: no agent");

  // Static addresses weigh 100; a pick counts one use.
  auto st = run(AddrManager::create(
      ServiceResolver{ServiceResolver::Static{{sa("10.0.0.1"), sa("::1", 9)}}}, o));
  ASSERT_TRUE(st);
  EXPECT_EQ(pool(**st), (std::map<std::string, std::uint32_t>{{"10.0.0.1", 100}, {"::1", 100}}));
  rnd->picks.push_back(150);
  auto picked = run((*st)->get_addr());
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, sa("::1", 9));
  EXPECT_EQ((*st)->statsor().stats(sa("::1", 9))->use_cnt, 1u);
  EXPECT_EQ(transport::address_text(*picked), "[::1]:9");
}

// ------------------------------------------------------------ naming service --

TEST(Ruk, DecodingTheAnswer) {
  struct Case {
    std::string body;
    std::optional<ruk::KafInfo> info;  // none with error empty: no information
    std::string error;                 // start of the error text
  };
  const Case cases[] = {
      {R"({"kaf_info": {"kaf": [{"kaf": "a", "weight": 2, "idc": "d", "cluster": "c", "x": 1}],
          "endpoint_weight": 0.5, "update_time": 7}, "other": []})",
       ruk::KafInfo{{{"a", 2, "d", "c"}}, 0.5f, 7}, ""},
      {R"({"kaf_info": null})", std::nullopt, ""},
      {R"({})", std::nullopt, ""},
      {R"({"kaf_info": {}})", ruk::KafInfo{}, ""},
      {R"({"kaf_info": [[["a", 1.5]], 0, -3]})", ruk::KafInfo{{{"a", 1.5f, "", ""}}, 0, -3}, ""},
      {R"({"kaf_info": {"update_time": 1.5}})", std::nullopt, "message: decode KAFInfo failed: "},
      {R"({"kaf_info": {"update_time": 9223372036854775808}})", std::nullopt,
       "message: decode KAFInfo failed: "},
      {R"({"kaf_info": {"kaf": [{"weight": "2"}]}})", std::nullopt,
       "message: decode KAFInfo failed: invalid type: string \"2\", expected f32"},
      {R"({"kaf_info": {"kaf": [{"kaf": "a", "kaf": "b"}]}})", std::nullopt,
       "message: decode KAFInfo failed: duplicate field `kaf`"},
      {R"({"kaf_info": {"kaf": null}})", std::nullopt, "message: decode KAFInfo failed: "},
      {R"({"kaf_info": {}} x)", std::nullopt, "message: decode KAFInfo failed: trailing"},
  };
  for (const auto& c : cases) {
    auto r = ruk::decode_kaf_info(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_TRUE(r.error().error().starts_with(c.error)) << r.error().error();
      continue;
    }
    ASSERT_TRUE(r) << c.body << ": " << r.error().error();
    EXPECT_EQ(*r, c.info) << c.body;
  }
}

TEST(Ruk, StickyWeightedChoiceAndBlanks) {
  ScriptedRandom rnd;
  const ruk::KafEntry def{"svc", 100, "dc1", "default"};
  ruk::Allocator a;
  EXPECT_EQ(a.allocate(def, rnd), def);  // nothing stored
  a.entries = {{"zero", 0, "", ""}, {"three", 3, "dcx", "cx"}};
  // Effective weights 1 and 3: draws below a quarter of the range pick the first entry.
  rnd.words = {(1u << 30) - 256};
  auto first = a.allocate(def, rnd);
  EXPECT_EQ(first, (ruk::KafEntry{"zero", 100, "dc1", "default"}));  // blanks filled
  EXPECT_EQ(a.allocate(def, rnd), first);                            // sticky, no draw
  EXPECT_TRUE(rnd.words.empty());
  a.chosen = false;
  rnd.words = {1u << 30};
  EXPECT_EQ(a.allocate(def, rnd), (ruk::KafEntry{"three", 3, "dcx", "cx"}));
  // Weights 0 and -3 both count 1; an empty kaf gives the default entry whole.
  a = ruk::Allocator{};
  a.entries = {{"", -3, "x", "y"}, {"neg", -3, "", ""}};
  rnd.words = {0xFFFFFFFFu};
  EXPECT_EQ(a.allocate(def, rnd), (ruk::KafEntry{"neg", 100, "dc1", "default"}));
  a.chosen = false;
  rnd.words = {0};
  EXPECT_EQ(a.allocate(def, rnd), def);
}

TEST(Ruk, NewerAnswersOnlyAndTheDeploymentTable) {
  auto task = ruk::RukTask::create("bkt", "svc", "dc1", "", "cl", "-",
                                   std::string("http://h/{idc}/{bucket}"), "");
  ASSERT_TRUE(task);
  auto& t = **task;
  t.set_kaf_info({{{"old", 1, "", ""}}, 0, 0});  // update time 0 is never stored
  EXPECT_TRUE(t.snapshot().entries.empty());
  t.set_kaf_info({{{"five", 1, "", ""}}, 2, 5});
  auto snap = t.snapshot();
  EXPECT_EQ(snap.update_time, 5);
  EXPECT_EQ(snap.endpoint_weight, 2.0f);
  t.set_kaf_info({{{"three", 1, "", ""}}, 0, 3});
  t.set_kaf_info({{{"five-again", 1, "", ""}}, 0, 5});
  EXPECT_EQ(t.snapshot().entries[0].kaf, "five");
  t.set_kaf_info({{}, 0, 6});  // newer and empty: the default entry serves again
  EXPECT_TRUE(t.snapshot().entries.empty());

  // The static-file URL: idc and bucket percent-encoded.
  auto odd = ruk::RukTask::create("b-1", "svc", "dc 1/x", "", "", "-",
                                  std::string("http://h/r/{idc}/{bucket}?{idc}"), "");
  EXPECT_EQ((*odd)->static_file_url(), "http://h/r/dc%201%2Fx/b-1?dc%201%2Fx");

  const std::string dflt = ruk::RukTask::choose_qel_endpoint("");
  const std::string boe = ruk::RukTask::choose_qel_endpoint("boe");
  const std::string i18n = ruk::RukTask::choose_qel_endpoint("i18n");
  const std::string both = ruk::RukTask::choose_qel_endpoint("xx-BOEI18N-1");
  EXPECT_NE(boe, dflt);
  EXPECT_NE(i18n, boe);
  EXPECT_NE(both, boe);  // the longer word wins over the shorter words it contains
  EXPECT_NE(both, i18n);
  EXPECT_EQ(ruk::RukTask::choose_qel_endpoint("ttpus"), ruk::RukTask::choose_qel_endpoint("TTP"));
  for (const auto& tmpl : {dflt, boe, i18n, both}) {
    EXPECT_TRUE(tmpl.starts_with("http://"));
    EXPECT_TRUE(tmpl.ends_with("/{idc}/{bucket}"));
  }
  // Without a template: the zone's, else the idc's.
  auto by_zone = ruk::RukTask::create("bkt", "svc", "gcp", "boe", "", "-", std::nullopt, "");
  EXPECT_EQ((*by_zone)->url_template(), boe);
  auto by_idc = ruk::RukTask::create("bkt", "svc", "i18n-a", "", "", "-", std::nullopt, "");
  EXPECT_EQ((*by_idc)->url_template(), i18n);
}

TEST(BuildResolver, ConsulAndRukForms) {
  config::ConfigHolder c;
  c.cluster = "";
  auto plain = transport::build_resolver(false, c, "bkt");
  ASSERT_TRUE(plain);
  const auto& cs = std::get<ServiceResolver::Consul>(plain->source);
  EXPECT_EQ(cs.service_name, "lumora.qel.qelapi");
  EXPECT_FALSE(cs.idc || cs.cluster || cs.addr_family);

  c.idc = "dc1";
  c.cluster = "c1";
  c.addr_family = "v6";
  auto full = transport::build_resolver(false, c, "bkt");
  const auto& cf = std::get<ServiceResolver::Consul>(full->source);
  EXPECT_EQ(cf.service_name, "lumora.qel.qelapi.service.dc1");
  EXPECT_EQ(cf.idc, "dc1");
  EXPECT_EQ(cf.cluster, "c1");
  EXPECT_EQ(cf.addr_family, "v6");

  c.remote_kaf = "caller";
  auto r = transport::build_resolver(true, c, "bkt");
  ASSERT_TRUE(r);
  const auto& task = std::get<ServiceResolver::Ruk>(r->source).task;
  EXPECT_EQ(task->zone(), "dc1");  // no ruk_idc: the idc
  EXPECT_EQ(task->bucket(), "bkt");
  EXPECT_EQ(task->remote_kaf(), "caller");
  EXPECT_EQ(task->addr_family(), "v6");
  EXPECT_EQ(task->default_entry(), (ruk::KafEntry{"lumora.qel.qelapi", 100, "dc1", "c1"}));
  c.ruk_idc = "zone9";
  EXPECT_EQ(std::get<ServiceResolver::Ruk>(transport::build_resolver(true, c, "bkt")->source)
                .task->zone(),
            "zone9");
}

// ------------------------------------------------------------------------ DNS --

TEST(ShuffledDns, FamilyOfTheFirstAnswerFirstEachShuffled) {
  const std::vector<asio::ip::address> answer = {
      asio::ip::make_address("fd00::1"), asio::ip::make_address("10.0.0.1"),
      asio::ip::make_address("fd00::2"), asio::ip::make_address("10.0.0.2"),
      asio::ip::make_address("fd00::3")};
  std::vector<std::string> asked;
  dns::SystemLookup lookup = [&](std::string host) -> asio::awaitable<dns::LookupResult> {
    asked.push_back(host);
    if (host == "bad.test") co_return std::unexpected(std::string("no such host"));
    co_return answer;
  };
  std::set<std::vector<asio::ip::address>> orders;
  dns::ShuffledDnsResolver resolver(lookup);
  for (int i = 0; i < 200; ++i) {
    auto r = run(resolver.resolve("svc.test"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 5u);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE((*r)[k].is_v6());
    for (int k = 3; k < 5; ++k) EXPECT_TRUE((*r)[k].is_v4());
    orders.insert(*r);
  }
  EXPECT_EQ(orders.size(), 12u);  // 3! x 2!, each seen
  EXPECT_EQ(asked.size(), 200u);  // no cache
  auto bad = run(resolver.hook()("bad.test"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no such host");
  dns::LookupResult none = std::vector<asio::ip::address>{};
  dns::SystemLookup empty = [&](std::string) -> asio::awaitable<dns::LookupResult> {
    co_return none;
  };
  EXPECT_TRUE(run(dns::resolve_and_shuffle("x.test", empty))->empty());
  // The platform resolver answers localhost without a lookup.
  auto local = run(dns::resolve_and_shuffle("localhost"));
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->empty());
}

}  // namespace
