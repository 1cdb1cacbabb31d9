// Consul discovery: agent address and request forms from the environment, and lookups through
// the cache against the consul agent emulator (fake clock for the 15-second answers).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <morv_sd/cached_client.hpp>

#include "morv_qel_sdk/common.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using morv_test::http_call;
using morv_test::run;
using qel_platform::HttpMethod;

namespace {

// Gives the code under test a fixed set of variables in place of the process environment. A name
// missing from the map yields nullopt and one mapped to "" yields an empty string, so tests can
// tell unset from empty. The getter owns its map and may outlive the caller.
morv_sd::EnvGetter env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ConsulEnv, AgentAddressAndTimeout) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string addr;  // empty: an error
  };
  // A port outside 16 bits or below zero falls back to 2280, while a leading plus is accepted. An
  // empty CONSUL_HTTP_HOST counts as unset and the next variable is tried; an IPv4 host variable
  // wins over the IPv6 one, which gets brackets. A host name is an error and does not fall back to
  // the default.
  const Case cases[] = {
      {{}, "127.0.0.1:2280"},
      {{{"CONSUL_HTTP_PORT", "70000"}}, "127.0.0.1:2280"},
      {{{"CONSUL_HTTP_PORT", "+8500"}}, "127.0.0.1:8500"},
      {{{"CONSUL_HTTP_PORT", "-1"}}, "127.0.0.1:2280"},
      {{{"CONSUL_HTTP_HOST", ""}, {"MY_HOST_IP", "10.1.2.3"}}, "10.1.2.3:2280"},
      {{{"JEX_HOST_IP", "10.9.9.9"}, {"MY_HOST_IPV6", "fd00::1"}}, "10.9.9.9:2280"},
      {{{"MY_HOST_IPV6", "fd00::1"}, {"CONSUL_HTTP_PORT", "1"}}, "[fd00::1]:1"},
      {{{"CONSUL_HTTP_HOST", "consul.local"}}, ""},
  };
  for (const auto& c : cases) {
    auto a = morv_sd::consul_addr_from(env_of(c.env));
    if (c.addr.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().kind(), morv_sd::Error::Kind::InvalidParam);
    } else {
      // With value_or an unexpected error shows up as a plain mismatch, instead of reading a value
      // that is not there.
      EXPECT_EQ(a.value_or("error"), c.addr);
    }
  }
  // Unset, unreadable and empty time-outs all give the default of 500 ms.
  EXPECT_EQ(morv_sd::consul_timeout_from(env_of({})), 500ms);
  EXPECT_EQ(morv_sd::consul_timeout_from(env_of({{"CONSUL_HTTP_TIMEOUT", "abc"}})), 500ms);
  EXPECT_EQ(morv_sd::consul_timeout_from(env_of({{"CONSUL_HTTP_TIMEOUT", ""}})), 500ms);
  EXPECT_EQ(morv_sd::consul_timeout_from(env_of({{"CONSUL_HTTP_TIMEOUT", "+20"}})), 20ms);
  // Zero is the shortest time-out, never "no time-out".
  EXPECT_EQ(morv_sd::consul_timeout_from(env_of({{"CONSUL_HTTP_TIMEOUT", "0"}})), 1ms);
}

TEST(ConsulEnv, BuilderQueryParameters) {
  auto plain = morv_sd::consul::Builder::create("svc", env_of({}));
  // The data centre is joined to a plain service name: "svc" and "dc1" give "svc.service.dc1".
  plain.idc = "dc1";
  plain.cluster = "c 1";
  using Q = std::vector<std::pair<std::string, std::string>>;
  // The comparison covers the order of the parameters as well as their values.
  EXPECT_EQ(plain.query(), (Q{{"name", "svc.service.dc1"}, {"cluster", "c 1"}}));
  auto full = morv_sd::consul::Builder::create(
      "svc.service.dc1", env_of({{"MORV_HOST_IP", "1"}, {"MORV_HOST_IPV6", "2"}}));
  // Has no effect on the name, which already holds ".service." and so keeps dc1.
  full.idc = "dc2";
  full.limit = 3;
  // Both host variables set means dual-stack, and in that case the unique parameter goes along.
  // The cluster was not set and is left out.
  EXPECT_EQ(full.query(), (Q{{"name", "svc.service.dc1"},
                             {"addr-family", "dual-stack"},
                             {"unique", "v6"},
                             {"limit", "3"}}));
  // An empty MORV_HOST_IP counts as missing, so only the v6 family remains.
  auto v6 = morv_sd::consul::Builder::create(
      "svc", env_of({{"MORV_HOST_IP", ""}, {"MORV_HOST_IPV6", "2"}}));
  EXPECT_EQ(v6.query(), (Q{{"name", "svc"}, {"addr-family", "v6"}}));
  auto v4 = morv_sd::consul::Builder::create("svc", env_of({{"MORV_HOST_IP", "1"}}));
  v4.unique = morv_sd::AddrFamily::V6;  // only sent with dual-stack
  EXPECT_EQ(v4.query(), (Q{{"name", "svc"}, {"addr-family", "v4"}}));
  auto client = plain.build_with(std::string("127.0.0.1:1"), nullptr);
  // The blank in "c 1" becomes "+", the form encoding of a query, not %20.
  EXPECT_EQ(client.request().url,
            "http://127.0.0.1:1/v1/lookup/name?name=svc.service.dc1&cluster=c+1");
}

TEST(ConsulEnv, ErrorTextsAndWeights) {
  EXPECT_EQ(morv_sd::Error::invalid_param("failed to parse as IpAddr", "AddrParseError(\"h\")")
                .to_string(),
            "Invalid param: failed to parse as IpAddr, source: AddrParseError(\"h\")");
  // A missing source is still printed, as "None", so the text keeps its shape.
  EXPECT_EQ(morv_sd::Error::invalid_param("x", std::nullopt).to_string(),
            "Invalid param: x, source: None");
  EXPECT_EQ(morv_sd::Error::message("m").to_string(), "Message: m");
  EXPECT_EQ(morv_sd::Error::no_endpoint().to_string(), "No endpoint");
  EXPECT_EQ(morv_sd::Error::http_client("timed out").to_string(), "HTTP client error: timed out");
  // A missing, empty, negative or non-numeric weight gives 10. So does 4294967296, which is one
  // more than 32 bits can hold, while 4294967295 still fits. Zero is a real weight and is not
  // replaced by the default.
  const std::pair<std::optional<std::string>, std::uint32_t> weights[] = {
      {std::nullopt, 10}, {"", 10},    {"-5", 10}, {"abc", 10},
      {"4294967296", 10}, {"+25", 25}, {"0", 0},   {"4294967295", 4294967295u},
  };
  for (const auto& [tag, want] : weights) {
    std::map<std::string, std::string> tags;
    // The tag is added only when the case has one, which keeps "no tag" apart from "empty tag".
    if (tag) tags["weight"] = *tag;
    EXPECT_EQ(morv_sd::consul::weight_of(tags), want) << tag.value_or("(none)");
  }
}

// ------------------------------------------------------------ against the agent --

using morv_test::agent;

// The document is joined from raw text, so instances_json goes in unescaped and may have a wrong
// shape on purpose, as the tests of refused answers need. An empty hash leaves the field out. A
// failed ASSERT ends this helper but not the calling test.
void set_instances(const std::string& name, const std::string& instances_json,
                   const std::string& hash = "") {
  std::string doc = R"({"name": ")" + name + R"(", "instances": )" + instances_json;
  if (!hash.empty()) doc += R"(, "hash": ")" + hash + "\"";
  doc += "}";
  auto r = http_call(HttpMethod::Post, agent().endpoint() + "/__emulator__/instances", doc);
  ASSERT_EQ(r.status, 200) << r.body;
}

void add_fault(const std::string& json) {
  auto r = http_call(HttpMethod::Post, agent().endpoint() + "/__emulator__/faults", json);
  ASSERT_EQ(r.status, 200) << r.body;
}

// Journal entries of lookups of one name, as JSON text.
std::string journal() {
  // The text covers lookups of all names since the agent started, as the fixture does not clear
  // it; callers have to filter by a name of their own.
  return http_call(HttpMethod::Get, agent().endpoint() + "/__emulator__/journal").body;
}

// The closing quote in the needle keeps a name from matching longer ones that begin with it, such
// as the same name with a suffix.
std::size_t lookups_of(const std::string& name) {
  const std::string text = journal();
  const std::string needle = "\"key\": \"" + name + "\"";
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// A cached client on the emulator with a clock the test moves.
struct FakeClock {
  // Atomic because the cache reads the time on runtime threads while the test moves it, and shared
  // so that the clock function can hold on to it.
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
  morv_sd::consul::Clock clock() const {
    // The function captures the pointer and not this, so it sees later calls of advance and stays
    // valid even if it outlives the FakeClock.
    auto m = ms;
    return
        [m] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(m->load())); };
  }
  void advance(std::chrono::milliseconds d) { *ms += d.count(); }
};

// Each test has its own cache and its own clock starting at zero, but the agent is shared, and its
// instances and journal carry over from test to test.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(agent().port(), 0) << "consul agent emulator did not start";
    // Faults left by an earlier test are dropped here, as this fixture has no TearDown.
    http_call(HttpMethod::Delete, agent().endpoint() + "/__emulator__/faults");
    morv_sd::cached_client::Client::Options o;
    o.agent = morv_sd::Result<std::string>("127.0.0.1:" + std::to_string(agent().port()));
    o.clock = clock.clock();
    // An empty environment keeps variables of the machine from adding address-family parameters to
    // the requests.
    o.env = env_of({});
    cache = std::make_shared<morv_sd::cached_client::Client>(std::move(o));
  }
  // A name of its own per test: the agent and the process-wide cache are shared.
  std::string name(const std::string& suffix = "") const {
    // current_test_info() is null outside a running test, so this may be called only from SetUp, a
    // test body or TearDown.
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + suffix;
  }
  // The answer is a shared pointer, so comparing two dereferenced results asks whether they are
  // the same object, not merely equal content. Tests use that to recognise a cached answer.
  morv_sd::Result<std::shared_ptr<const morv_sd::consul::Response>> lookup(const std::string& n) {
    morv_sd::Query q;
    q.name = n;
    return run(cache->lookup(q));
  }

  FakeClock clock;
  std::shared_ptr<morv_sd::cached_client::Client> cache;
};

TEST_F(AgentTest, AnswerCachedThenRevalidatedWithTheHash) {
  const auto n = name();
  // The second instance has no weight and gets 10, and its unknown field "Extra" is ignored.
  set_instances(n, R"([{"Host": "10.0.0.5", "Port": 9000, "Tags": {"weight": "+25", "zone": "a"}},
                      {"Host": "fd00::7", "Port": 80, "Tags": {}, "Extra": [1]}])",
                "h1");
  auto first = lookup(n);
  ASSERT_TRUE(first) << first.error().to_string();
  // Refers into the response that first keeps alive, so first must not be replaced while eps is in
  // use.
  const auto& eps = (*first)->endpoints;
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0]->address, asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.5"), 9000));
  EXPECT_EQ(eps[0]->weight, 25u);
  EXPECT_EQ(eps[0]->tags.at("zone"), "a");
  EXPECT_TRUE(eps[1]->address.address().is_v6());
  EXPECT_EQ(eps[1]->weight, 10u);
  EXPECT_EQ((*first)->hash, "h1");

  clock.advance(15s);  // still fresh at exactly 15 s
  EXPECT_EQ(*lookup(n), *first);
  EXPECT_EQ(lookups_of(n), 1u);

  clock.advance(1ms);  // expired: revalidated, 304 keeps the same answer
  EXPECT_EQ(*lookup(n), *first);
  ASSERT_EQ(lookups_of(n), 2u);
  EXPECT_NE(journal().find(R"(["X-Consul-Result-Hash", "h1"])"), std::string::npos);
  // 25 s after the first answer but only 10 s after the 304, so without a renewed period this
  // lookup would reach the agent.
  clock.advance(10s);  // the 304 started a new period
  EXPECT_EQ(*lookup(n), *first);
  EXPECT_EQ(lookups_of(n), 2u);

  set_instances(n, R"([{"Host": "10.0.0.6", "Port": 1, "Tags": {}}])", "h2");
  // 16 s after the 304, past the 15 s limit, so the agent is asked again and its new list replaces
  // the old one.
  clock.advance(6s);
  auto changed = lookup(n);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)->hash, "h2");
  ASSERT_EQ((*changed)->endpoints.size(), 1u);
  EXPECT_EQ((*first)->endpoints.size(), 2u);  // answers handed out stay as they were
}

TEST_F(AgentTest, StaleAnswerWhenTheRefreshFails) {
  const auto n = name();
  set_instances(n, R"([{"Host": "10.0.0.5", "Port": 1, "Tags": {}}])");
  auto first = lookup(n);
  ASSERT_TRUE(first);
  clock.advance(16s);
  add_fault(R"({"action": "status", "op": "Lookup", "key": ")" + n +
            R"(", "status": 503, "body": "agent down"})");
  // The refresh gets a 503, yet the caller still receives the old answer instead of an error.
  EXPECT_EQ(*lookup(n), *first);
  // Every connection dropped (the HTTP client may retry a dropped reused connection once).
  add_fault(R"({"action": "drop_before_head", "times": null, "op": "Lookup", "key": ")" + n +
            R"("})");
  EXPECT_EQ(*lookup(n), *first);  // still expired: asked again
  // Because of that possible extra retry the exact number is not known; the first lookup, the 503
  // and at least one dropped request make 3 the lower bound, and later checks count from here.
  const auto asked = lookups_of(n);
  EXPECT_GE(asked, 3u);
  http_call(HttpMethod::Delete, agent().endpoint() + "/__emulator__/faults");
  EXPECT_EQ(*lookup(n), *first);  // revalidated (304): fresh again
  // One request renews the answer, and the next lookup below adds none.
  EXPECT_EQ(lookups_of(n), asked + 1);
  EXPECT_EQ(*lookup(n), *first);
  EXPECT_EQ(lookups_of(n), asked + 1);
}

TEST_F(AgentTest, StaleAnswerWhileARefreshHoldsTheLock) {
  const auto n = name();
  set_instances(n, R"([{"Host": "10.0.0.5", "Port": 1, "Tags": {}}])", "s1");
  auto first = lookup(n);
  ASSERT_TRUE(first);
  clock.advance(16s);
  // The agent's list changes before the refresh starts, so the old and the new answer can be told
  // apart by their hash.
  set_instances(n, R"([{"Host": "10.0.0.9", "Port": 2, "Tags": {}}])", "s2");
  // Holds the refresh open for three seconds, which leaves time for the second lookup to run in
  // the middle of it.
  add_fault(R"({"action": "delay", "delay": 3.0, "op": "Lookup", "key": ")" + n + R"("})");
  morv_sd::Query q;
  q.name = n;
  auto refresh = morv_test::test_runtime()->spawn(cache->lookup(q));
  // Wait until the refresh request reached the agent (it then holds the write lock).
  while (lookups_of(n) < 2) std::this_thread::yield();
  auto during = lookup(n);
  ASSERT_TRUE(during);
  EXPECT_EQ(*during, *first);
  // The second lookup has returned while the refresh is still waiting for its delayed answer,
  // which shows that it did not queue behind it.
  EXPECT_FALSE(refresh.is_finished());
  auto refreshed = refresh.join_blocking();
  // Two layers: the task itself has to finish, and the lookup it ran has to succeed.
  ASSERT_TRUE(refreshed && *refreshed);
  EXPECT_EQ((**refreshed)->hash, "s2");
  // The first lookup and the refresh; the lookup in between sent nothing.
  EXPECT_EQ(lookups_of(n), 2u);
}

TEST_F(AgentTest, ConcurrentFirstLookupsMakeOneRequest) {
  const auto n = name();
  set_instances(n, R"([{"Host": "10.0.0.5", "Port": 1, "Tags": {}}])");
  // The delay keeps the first request open long enough for the other tasks to arrive while nothing
  // is cached.
  add_fault(R"({"action": "delay", "delay": 0.3, "op": "Lookup", "key": ")" + n + R"("})");
  morv_sd::Query q;
  q.name = n;
  std::vector<
      qel_platform::JoinHandle<morv_sd::Result<std::shared_ptr<const morv_sd::consul::Response>>>>
      tasks;
  for (int i = 0; i < 6; ++i) tasks.push_back(morv_test::test_runtime()->spawn(cache->lookup(q)));
  std::shared_ptr<const morv_sd::consul::Response> seen;
  for (auto& t : tasks) {
    auto r = t.join_blocking();
    ASSERT_TRUE(r && *r);
    if (!seen) seen = **r;
    // The six tasks get the very same response object. With no old answer to fall back on, they
    // have to wait for the one request in flight.
    EXPECT_EQ(**r, seen);
  }
  EXPECT_EQ(lookups_of(n), 1u);
}

TEST_F(AgentTest, RefusedAnswersLeaveNothingCached) {
  struct Case {
    std::string instances;
    std::string fault;  // JSON fault, empty for none
    std::string error;  // start of the error text
  };
  // Some cases break the instance list: a host name in place of an address, a missing or oversized
  // port, a numeric weight, an object where a list belongs. The others keep an empty list and
  // break the reply through a fault. A 304 is refused here because a first lookup has no earlier
  // answer to keep.
  const Case cases[] = {
      {R"([{"Host": "consul.example", "Port": 1, "Tags": {}}])", "",
       "Invalid param: failed to parse as IpAddr, source: AddrParseError(\"consul.example\")"},
      {R"([{"Host": "10.0.0.1", "Tags": {}}])", "",
       "HTTP client error: error decoding response body: missing field `Port`"},
      {R"([{"Host": "10.0.0.1", "Port": 70000, "Tags": {}}])", "",
       "HTTP client error: error decoding response body: invalid value"},
      {R"([{"Host": "10.0.0.1", "Port": 1, "Tags": {"weight": 5}}])", "",
       "HTTP client error: error decoding response body: invalid type"},
      {R"({"Host": "10.0.0.1"})", "",
       "HTTP client error: error decoding response body: invalid type: map"},
      {"[]", R"({"action": "status", "status": 503, "body": "agent down"})",
       "Message: consul returned 503: agent down"},
      {"[]",
       R"({"action": "status", "status": 500, "body": "bad \u00ff", "headers": {"Transfer-Encoding": "chunked"}})",
       "Message: consul returned 500: bad \xc3\xbf"},
      {"[]", R"({"action": "status", "status": 200, "body": "[]"})",
       "Message: consul answer without X-Consul-Result-Hash"},
      {"[]", R"({"action": "status", "status": 304, "body": ""})",
       "Message: consul returned 304 to a lookup without"},
      {"[]", R"({"action": "drop_before_head", "times": null})", "HTTP client error: "},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A separate name for each case, so that neither its instances nor its fault can affect the
    // next one.
    const auto n = name(std::to_string(i++));
    set_instances(n, c.instances);
    if (!c.fault.empty()) {
      std::string f = c.fault;
      // Inserted just behind the opening brace, which ties the fault to lookups of this one name.
      f.insert(1, R"("op": "Lookup", "key": ")" + n + R"(", )");
      add_fault(f);
    }
    auto r = lookup(n);
    ASSERT_FALSE(r) << n;
    // Compares the beginning only, since the decoder may add further detail after it.
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
  }
  http_call(HttpMethod::Delete, agent().endpoint() + "/__emulator__/faults");
  EXPECT_EQ(cache->size(), 0u);
  // The agent's answer is taken once it is good again.
  const auto n = name("0");
  // Reuses the name of case 0 with a good but empty list. The clock has not moved, so the earlier
  // failure is not remembered for any period, and an empty list counts as an answer worth caching.
  set_instances(n, R"([])");
  auto ok = lookup(n);
  ASSERT_TRUE(ok);
  EXPECT_TRUE((*ok)->endpoints.empty());
  EXPECT_EQ(cache->size(), 1u);
}

// These lookups go through the cache of the whole process, not the fixture's, so the fake clock
// has no influence on them.
TEST_F(AgentTest, ProcessWideLookupSendsTheQueryAndPassesErrorsOn) {
  const auto n = name();
  // Stored under the full name, because the lookup joins the data centre "dc1" to the plain
  // service name.
  set_instances(n + ".service.dc1", R"([{"Host": "::1", "Port": 9, "Tags": {}}])");
  auto r = run(morv_qel_sdk::common::consul_lookup(n, "dc1", std::string("c1"), std::string("v4")));
  ASSERT_TRUE(r) << r.error().error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]->address.port(), 9);
  auto again =
      run(morv_qel_sdk::common::consul_lookup(n, "dc1", std::string("c1"), std::string("v4")));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0], (*r)[0]);  // shared, answered from the cache
  EXPECT_EQ(lookups_of(n + ".service.dc1"), 1u);
  EXPECT_NE(journal().find(R"([["name", ")" + n +
                           R"(.service.dc1"], ["addr-family", "v4"], ["cluster", "c1"]])"),
            std::string::npos);

  // "V4" is no family; an empty cluster is none; a plain name without idc is sent unchanged.
  set_instances(n, "[]");
  ASSERT_TRUE(run(morv_qel_sdk::common::consul_lookup(n, "", std::string(""), std::string("V4"))));
  // The closing brackets are part of the needle, so it matches only a query that has the name and
  // no other parameter.
  EXPECT_NE(journal().find(R"([["name", ")" + n + R"("]])"), std::string::npos);

  // A name not looked up before has no old answer in the shared cache, which would otherwise hide
  // the 503.
  const auto down = name("down");
  set_instances(down, "[]");
  add_fault(R"({"action": "status", "op": "Lookup", "key": ")" + down +
            R"(", "status": 503, "body": "agent down"})");
  auto e = run(morv_qel_sdk::common::consul_lookup(down, "", std::nullopt, std::nullopt));
  ASSERT_FALSE(e);
  // The prefix appears twice because the discovery error's own text, "Message: ...", becomes the
  // message of the SDK's error.
  EXPECT_EQ(e.error().error(), "message: Message: consul returned 503: agent down");
  EXPECT_FALSE(e.error().client()->cause);
}

}  // namespace
