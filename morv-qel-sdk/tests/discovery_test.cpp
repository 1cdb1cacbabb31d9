// Discovery end to end: bucket clients whose transport finds the service through the consul agent
// emulator (three listeners of one internal-service emulator under one name, one of them stopped
// and started again), through the ruk naming-service emulator (service mode, static file, errors,
// first use under a burst, periodic refresh), a static list and an IPv6 listener. The agent
// address is the process's (set before the first lookup); names and zones are fresh per test.
#include <gtest/gtest.h>

#include <deque>
#include <morv_sd/consul.hpp>

#include "morv_qel_sdk/qel.hpp"
#include "morv_qel_sdk/ruk.hpp"
#include "morv_qel_sdk/transport.hpp"
#include "test_support.hpp"

using namespace morv_qel_sdk;
using namespace std::chrono_literals;
using morv_test::agent;
using morv_test::http_call;
using morv_test::run;
using qel_platform::HttpMethod;

namespace {

// Journals are searched as plain text, so a needle has to match the emulator's JSON spacing
// exactly, with one space after each colon. The search resumes one character after a hit, so
// overlapping matches count too.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Started on the first call and held by a pointer that is never deleted, so one process serves all
// tests of this binary. Its state therefore survives a test, which is why SetUp resets it. The key
// pair is the one client_over signs with.
morv_test::ChildEmulator& service() {
  static auto* e = new morv_test::ChildEmulator("morv_service", {"--ak", "AK", "--sk", "SK"});
  return *e;
}
morv_test::ChildEmulator& naming() {
  static auto* e = new morv_test::ChildEmulator("ruk_service");
  return *e;
}

// A wrong status is recorded with EXPECT, so the calling test fails but runs on and still gets the
// body, which listeners() parses for the port.
std::string control(morv_test::ChildEmulator& emu, HttpMethod m, const std::string& what,
                    const std::string& body = "", int want = 200) {
  auto r = http_call(m, emu.base() + "/__emulator__/" + what, body);
  EXPECT_EQ(r.status, want) << what << " " << r.body;
  return r.body;
}

// The searched text is 8 characters long, so p + 8 is the first digit, and stoi stops at the first
// character after the number. A document without a port gives 0, which SetUp rejects for the three
// listeners.
int port_in(const std::string& doc) {
  auto p = doc.find("\"port\": ");
  return p == std::string::npos ? 0 : std::stoi(doc.substr(p + 8));
}

// Listeners of the service emulator on 127.0.0.1 to .3 (one state), made once per process.
struct Listener {
  std::string host;
  int port = 0;
  std::string text() const { return host + ":" + std::to_string(port); }
};
// The first call asks for port 0 and keeps the port the emulator reports. Later calls return the
// same list, so a listener that is stopped and started again comes back under the address that
// clients already know.
std::vector<Listener>& listeners() {
  static auto* l = [] {
    auto* out = new std::vector<Listener>;
    for (std::string h : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
      auto doc = control(service(), HttpMethod::Post, "listeners",
                         R"({"host": ")" + h + R"(", "port": 0})");
      out->push_back({h, port_in(doc)});
    }
    return out;
  }();
  return *l;
}
void stop_listener(const Listener& l) {
  control(service(), HttpMethod::Delete, "listeners",
          R"({"host": ")" + l.host + R"(", "port": )" + std::to_string(l.port) + "}");
}
void start_listener(const Listener& l) {
  control(service(), HttpMethod::Post, "listeners",
          R"({"host": ")" + l.host + R"(", "port": )" + std::to_string(l.port) + "}");
}

// The ASSERT returns from this helper only; the calling test goes on after a failure. Both
// arguments go into the JSON unescaped: the name must hold no quotes, and instances_json must be a
// complete array.
void set_instances(const std::string& name, const std::string& instances_json) {
  auto r = http_call(HttpMethod::Post, agent().endpoint() + "/__emulator__/instances",
                     R"({"name": ")" + name + R"(", "instances": )" + instances_json + "}");
  ASSERT_EQ(r.status, 200) << r.body;
}
std::string instance(const std::string& host, int port, int weight = 100) {
  return R"({"Host": ")" + host + R"(", "Port": )" + std::to_string(port) +
         R"(, "Tags": {"weight": ")" + std::to_string(weight) + R"("}})";
}

// Picks take the scripted draws (totals above 16); shuffles keep lists in order.
class ScriptedRandom final : public Random {
 public:
  std::uint64_t next_u64() override { return 0; }
  // A bound up to 16 is taken for a shuffle step, and n - 1 makes such a step swap an element with
  // itself. A larger bound is taken for a weighted pick and uses up one scripted draw. The draw is
  // not checked against n, so a script must stay below the total weight. With no draw left the
  // answer is again n - 1, the last address.
  std::uint64_t below(std::uint64_t n) override {
    std::lock_guard lk(mu);
    if (n <= 16 || picks.empty()) return n == 0 ? 0 : n - 1;
    auto d = picks.front();
    picks.pop_front();
    return d;
  }
  void push(std::initializer_list<std::uint64_t> d) {
    std::lock_guard lk(mu);
    picks.insert(picks.end(), d);
  }
  std::mutex mu;
  std::deque<std::uint64_t> picks;
};

// Copies of this struct, and the functions clock() returns, share one counter through the pointer.
// A manager that holds such a function therefore sees each advance(), and the function may outlive
// the struct. Time moves only when a test moves it.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1);
  MonoClock clock() const {
    auto n = ns;
    return
        [n] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n->load())); };
  }
  void advance(std::chrono::nanoseconds d) { *ns += d.count(); }
};

// Completes at once, so the wait before a retry costs no real time in the test that provokes a
// 503.
class NoSleep final : public qel::AsyncRuntime {
 public:
  asio::awaitable<void> sleep(std::chrono::milliseconds) override { co_return; }
};

class DiscoveryTest : public ::testing::Test {
 protected:
  // The port checks run before listeners() is used, because listeners() needs a running service
  // emulator. The resets let tests compare journal counts with absolute numbers. The consul agent
  // is not reset here, so what one test registers there stays, and tests keep apart by name.
  void SetUp() override {
    ASSERT_GT(agent().port(), 0) << "consul agent emulator did not start";
    ASSERT_GT(service().port(), 0) << "service emulator did not start";
    ASSERT_GT(naming().port(), 0) << "naming-service emulator did not start";
    ASSERT_EQ(listeners().size(), 3u);
    for (const auto& l : listeners()) ASSERT_GT(l.port, 0);
    control(service(), HttpMethod::Post, "reset");
    control(naming(), HttpMethod::Post, "reset");
  }
  // The listeners are shared by the whole process, so one left stopped would be missing for the
  // next test. start_listener is not used here because control() expects status 200 and would fail
  // the test for each listener that is still running.
  void TearDown() override {
    for (const auto& l : listeners()) {
      auto r =
          http_call(HttpMethod::Post, service().base() + "/__emulator__/listeners",
                    R"({"host": ")" + l.host + R"(", "port": )" + std::to_string(l.port) + "}");
      (void)r;  // restarts a stopped one; a running one answers an error
    }
  }
  // Built from the running test's name, so two tests never register the same service at the agent:
  // OneFirstUse... with "-zone" becomes "t-onefirstuse...-zone". The cast to unsigned char is
  // needed because tolower is undefined for negative values.
  std::string name(const std::string& suffix = "") const {
    std::string n =
        std::string("t-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n + suffix;
  }
  // Hands the fixture's own clock and random source to the manager, so that a test can steer
  // refreshes and picks while requests run.
  AddrManagerOptions options() { return {clock.clock(), rnd, {}}; }

  std::shared_ptr<qel::QelClientImpl> client_over(std::shared_ptr<transport::QelTransport> t) {
    return std::make_shared<qel::QelClientImpl>("bkt", t, t->config(), std::make_shared<NoSleep>(),
                                                credential::StaticCredentials{"AK", "SK"});
  }
  static Result<object::PutObjectOutput> put(qel::QelClientImpl& c, const std::string& key) {
    object::PutObjectFromBufferInput in;
    in.key = key;
    in.content = reader::Bytes::copy_from("data of " + key);
    return run(c.put_object_from_buffer(in));
  }
  static Result<object::HeadObjectOutput> head(qel::QelClientImpl& c, const std::string& key) {
    object::HeadObjectInput in;
    in.key = key;
    return run(c.head_object(in));
  }
  static std::string journal(qel_test::EmulatorProcess& emu) {
    return http_call(HttpMethod::Get, emu.endpoint() + "/__emulator__/journal").body;
  }
  // Counts journal entries since the last reset, for any operation. The text holds host and port,
  // so the three listeners are told apart although they share one state and one journal.
  static std::size_t served_by(const Listener& l) {
    return count_of(journal(service()), "\"host\": \"" + l.text() + "\"");
  }

  FakeClock clock;
  std::shared_ptr<ScriptedRandom> rnd = std::make_shared<ScriptedRandom>();
};

// Three addresses of weight 100 give a total of 300, so a draw below 100 picks the first listener,
// 100 to 199 the second and 200 to 299 the third. The test steers each request this way, first
// with all three up, then with the second stopped, then after its return.
TEST_F(DiscoveryTest, ThreeListenersOneStoppedLeavesThePoolAndComesBack) {
  const auto& L = listeners();
  const auto svc = name("-svc");
  set_instances(svc, "[" + instance(L[0].host, L[0].port) + ", " + instance(L[1].host, L[1].port) +
                         ", " + instance(L[2].host, L[2].port) + "]");
  auto cfg = std::make_shared<config::ConfigHolder>();
  cfg->service_name = svc;
  cfg->cluster = "";
  auto t = run(transport::create_transport(morv_test::plain_client(), cfg, "bkt", {}, options()));
  ASSERT_TRUE(t) << t.error().error();
  // The allocator, the detector and the counters checked below belong to AddrManager, so the
  // general address source has to be cast to it first.
  auto mgr = std::dynamic_pointer_cast<AddrManager>((*t)->addresses());
  ASSERT_TRUE(mgr);
  auto c = client_over(*t);

  // A draw must be queued before each request; without one the pick would be 299, the third
  // listener.
  rnd->push({0});
  ASSERT_TRUE(put(*c, "k"));
  for (std::uint64_t d : {0, 100, 200}) {
    rnd->push({d});
    ASSERT_TRUE(head(*c, "k")) << d;
  }
  // The put and the first head both drew 0, hence two requests here and one on each of the others.
  EXPECT_EQ(served_by(L[0]), 2u);
  EXPECT_EQ(served_by(L[1]), 1u);
  EXPECT_EQ(served_by(L[2]), 1u);

  // The second listener stops: each request sent there fails once, without a retry.
  stop_listener(L[1]);
  for (int i = 1; i <= 3; ++i) {
    // The draw 100 sends the request to the stopped listener. The 0 is there for a retry that must
    // not happen: if it is still queued afterwards, only one attempt was made. Clearing the queue
    // keeps it from steering the next round.
    rnd->push({100, 0});
    auto r = head(*c, "k");
    ASSERT_FALSE(r) << i;
    EXPECT_TRUE(r.error().error().starts_with("message: Request failed: ")) << r.error().error();
    EXPECT_EQ(rnd->picks.size(), 1u);  // one attempt only
    rnd->picks.clear();
    // The first two failures leave the list at three addresses; the third takes the stopped one
    // out.
    EXPECT_EQ(mgr->allocator().get_addr_list().size(), i < 3 ? 3u : 2u);
  }
  // The removed address is not forgotten: the detector now holds it.
  EXPECT_TRUE(mgr->detector()->contains(
      SocketAddr(asio::ip::make_address(L[1].host), static_cast<unsigned short>(L[1].port))));
  // Two addresses total 200, so 199 is the highest valid draw. It reaches the third listener, and
  // 100 now does so too.
  for (std::uint64_t d : {0, 100, 199}) {  // the pool of two
    rnd->push({d});
    ASSERT_TRUE(head(*c, "k"));
  }
  EXPECT_EQ(served_by(L[1]), 1u);

  // A 503 answer counts as a success of the address (the pipeline then retries).
  const SocketAddr first(asio::ip::make_address(L[0].host), static_cast<unsigned short>(L[0].port));
  // Dereferenced into a copy, so the requests that follow cannot change the values compared with.
  const auto before = *mgr->statsor().stats(first);
  control(service(), HttpMethod::Post, "faults",
          R"({"action": "status", "op": "HeadObject", "status": 503})");
  // One draw for the attempt that gets the 503 and one for the retry. Both are 0, so both attempts
  // land on the first listener and raise its success count by 2.
  rnd->push({0, 0});
  ASSERT_TRUE(head(*c, "k"));
  const auto after = *mgr->statsor().stats(first);
  EXPECT_EQ(after.success_cnt, before.success_cnt + 2);
  EXPECT_EQ(after.fail_cnt, before.fail_cnt);

  // Started again: the next refresh (10 s on) brings it back with the full weight, because
  // fewer than four addresses never lose one to the removed-address rule.
  start_listener(L[1]);
  // The listener must be up before the clock moves, since the next request is the one that
  // refreshes. The extra nanosecond puts the time past the 10 s period.
  clock.advance(10s + 1ns);
  // In a pool of two the draw 100 would reach the third listener. That the second one serves it
  // shows that its address is back in its old place.
  rnd->push({100});
  ASSERT_TRUE(head(*c, "k"));
  EXPECT_EQ(mgr->allocator().get_addr_list().size(), 3u);
  EXPECT_EQ(served_by(L[1]), 2u);
}

// The address is given directly, so no service name is looked up. The journal must show the host
// as [::1]:port: an IPv6 address needs brackets in a URL to keep its colons apart from the port.
// The put and the head make the two entries.
TEST_F(DiscoveryTest, StaticListAndTheIPv6Url) {
  auto v6 = http_call(HttpMethod::Post, service().base() + "/__emulator__/listeners",
                      R"({"host": "::1", "port": 0})");
  if (v6.status != 200) GTEST_SKIP() << "no ::1 here: " << v6.body;
  const int port = port_in(v6.body);
  auto cfg = std::make_shared<config::ConfigHolder>();
  auto t = run(transport::create_transport(
      morv_test::plain_client(), cfg, "bkt",
      {asio::ip::tcp::endpoint(asio::ip::make_address("::1"), static_cast<unsigned short>(port))},
      options()));
  ASSERT_TRUE(t) << t.error().error();
  auto c = client_over(*t);
  ASSERT_TRUE(put(*c, "v6 key"));
  ASSERT_TRUE(head(*c, "v6 key"));
  EXPECT_EQ(count_of(journal(service()), "\"host\": \"[::1]:" + std::to_string(port) + "\""), 2u);

  // A fixed endpoint needs no manager.
  auto fixed_cfg = std::make_shared<config::ConfigHolder>();
  // Head finds the key that was put through ::1, because all listeners of the service emulator
  // share one state.
  fixed_cfg->endpoint = listeners()[2].text();
  auto fixed = run(transport::create_transport(morv_test::plain_client(), fixed_cfg, "bkt"));
  ASSERT_TRUE(fixed);
  EXPECT_FALSE((*fixed)->addresses());
  ASSERT_TRUE(head(*client_over(*fixed), "v6 key"));
}

// ------------------------------------------------------------ naming service --

std::string kaf_answer(const std::string& kaf, int update_time) {
  // The empty "idc" and "cluster" are on purpose: the task fills them with its own values, as the
  // "dc 1" and "cl" in NotFoundFallsBackToTheStaticFile show. update_time decides whether an
  // answer replaces the stored one.
  return R"({"kaf_info": {"kaf": [{"kaf": ")" + kaf +
         R"(", "weight": 1, "idc": "", "cluster": ""}], "endpoint_weight": 1, "update_time": )" +
         std::to_string(update_time) + "}}";
}

class NamingTest : public DiscoveryTest {
 protected:
  // The naming service registered under a zone of this test.
  std::string zone() const { return name("-zone"); }
  // Makes the naming emulator findable through consul under this test's zone. It has to run before
  // the first refresh, or the task finds no endpoint to ask.
  void register_naming() {
    set_instances(std::string(ruk::RUK_SERVICE_NAME) + ".service." + zone(),
                  "[" + instance("127.0.0.1", naming().port()) + "]");
  }
  // "default-kaf" is what allocate() returns until an answer is stored. The static file template
  // points at the same emulator, so a fallback shows up in its journal as StaticFile.
  std::shared_ptr<ruk::RukTask> task(std::string idc = "dc1") {
    auto t = ruk::RukTask::create("bkt", "default-kaf", std::move(idc), zone(), "cl", "caller",
                                  naming().base() + "/ruk/static/{idc}/{bucket}", "",
                                  ruk::RukOptions{clock.clock(), nullptr, {}});
    EXPECT_TRUE(t);
    return *t;
  }
  // what selects the source: "kaf" for the query to the service, "static" for the file. doc is
  // inserted as raw JSON.
  void answer(const std::string& what, const std::string& idc, const std::string& doc) {
    control(naming(), HttpMethod::Post, what,
            R"({"bucket": "bkt", "idc": ")" + idc + R"(", "answer": )" + doc + "}");
  }
  std::size_t asked(const std::string& op) {
    return count_of(journal(naming()), "\"op\": \"" + op + "\"");
  }
};

// Two consul lookups follow each other: the naming service in the zone from ruk_idc, then the kaf
// it answers, in the idc of the query. That kaf has the third listener as its only instance, so a
// request arriving there proves the whole chain.
TEST_F(NamingTest, ServiceModeThroughBuildResolverToTheChosenKaf) {
  register_naming();
  const auto kaf = name("-kaf");
  const auto& L = listeners();
  set_instances(kaf + ".service.y1", "[" + instance(L[2].host, L[2].port) + "]");
  control(naming(), HttpMethod::Post, "kaf",
          R"({"bucket": "bkt", "idc": "y1", "answer": )" + kaf_answer(kaf, 5) + "}");
  auto cfg = std::make_shared<config::ConfigHolder>();
  cfg->use_ruk = true;
  cfg->idc = "y1";
  cfg->ruk_idc = zone();
  cfg->remote_kaf = "me";
  auto t = run(transport::create_transport(morv_test::plain_client(), cfg, "bkt", {}, options()));
  ASSERT_TRUE(t) << t.error().error();
  ASSERT_TRUE(put(*client_over(*t), "k"));
  EXPECT_EQ(served_by(L[2]), 1u);
  const auto log = journal(naming());
  EXPECT_EQ(count_of(log, R"(["bucket", "bkt"], ["idc", "y1"])"), 1u) << log;
  EXPECT_EQ(count_of(log, R"(["x-qel-remote-kaf", "me"])"), 1u) << log;
  EXPECT_EQ(count_of(journal(agent()), "\"key\": \"qel.access.ruk.service." + zone() + "\""), 1u);
  EXPECT_EQ(asked("StaticFile"), 0u);
}

// No "kaf" answer is set for this idc, so the query finds nothing and the file is read. The space
// in "dc 1" checks that the value is percent-encoded in the file's path.
TEST_F(NamingTest, NotFoundFallsBackToTheStaticFile) {
  register_naming();
  auto t = task("dc 1");
  answer("static", "dc 1", kaf_answer("from-file", 5));
  ASSERT_TRUE(run(t->refresh_once()));
  EXPECT_EQ(asked("GetKAFInfo"), 1u);
  EXPECT_EQ(asked("StaticFile"), 1u);
  EXPECT_NE(journal(naming()).find("/ruk/static/dc%201/bkt"), std::string::npos);
  // A refresh made by hand does not count as the first use, so allocate() refreshes once more and
  // the file is read a second time.
  auto e = run(t->allocate());  // its first use asks again (same answer, nothing changes)
  EXPECT_EQ(e, (ruk::KafEntry{"from-file", 1, "dc 1", "cl"}));
  EXPECT_EQ(asked("StaticFile"), 2u);

  // null "kaf_info" is no information too; with no static file either, nothing changes.
  auto empty = task("dc2");
  answer("kaf", "dc2", R"({"kaf_info": null})");
  // The refresh succeeds although neither source knows the idc; finding nothing is not an error,
  // and the default entry stays in use.
  ASSERT_TRUE(run(empty->refresh_once()));
  EXPECT_EQ(asked("StaticFile"), 3u);
  EXPECT_EQ(run(empty->allocate()).kaf, "default-kaf");
}

// Only a missing answer leads to the static file. A bad status, a failed request and an
// undecodable answer each end the refresh with their own error, and the journal shows no file
// request at the end.
TEST_F(NamingTest, ErrorsEndTheRefreshWithoutFallback) {
  register_naming();
  auto t = task();
  control(naming(), HttpMethod::Post, "faults",
          R"({"action": "status", "op": "GetKAFInfo", "status": 500, "body": "down"})");
  auto r = run(t->refresh_once());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error(), "message: ruk request returned status 500 Internal Server Error");
  // Set only after the first refresh has used up the 500. The late answer must surface as a failed
  // request, not as a status.
  control(naming(), HttpMethod::Post, "faults",
          R"({"action": "delay", "op": "GetKAFInfo", "delay": 1.5})");
  r = run(t->refresh_once());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().error().starts_with("message: ruk request failed: ")) << r.error().error();
  answer("kaf", "dc1", R"({"kaf_info": {"update_time": "x"}})");
  r = run(t->refresh_once());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().error().starts_with("message: decode KAFInfo failed: "));
  EXPECT_EQ(asked("StaticFile"), 0u);

  // No instance of the naming service in consul.
  set_instances(std::string(ruk::RUK_SERVICE_NAME) + ".service." + zone() + "-none", "[]");
  // The zone is registered with an empty list, so the refresh fails before any query is sent.
  auto lonely =
      ruk::RukTask::create("bkt", "k", "dc1", zone() + "-none", "", "-", std::nullopt, "");
  r = run((*lonely)->refresh_once());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error(), "message: ruk endpoints: the list of consul endpoints is empty");
  // Dropped by the resolution: the default entry serves.
  EXPECT_EQ(run((*lonely)->allocate()).kaf, "k");
}

// Follows one task through its life: eight callers at once on first use, then the refresh period
// at its exact limit, with an older and a newer answer.
TEST_F(NamingTest, OneFirstUseQueryUnderABurstThenEveryThirtySeconds) {
  register_naming();
  auto t = task();
  answer("kaf", "dc1", kaf_answer("kaf-a", 5));
  control(naming(), HttpMethod::Post, "faults",
          R"({"action": "delay", "op": "GetKAFInfo", "delay": 0.3})");
  std::vector<qel_platform::JoinHandle<ruk::KafEntry>> burst;
  // The 0.3 s delay keeps the first query open while the other callers arrive. They do not send a
  // second one, and a caller that does not wait gets the default entry, so both names are allowed.
  // At least one caller must see the stored answer.
  for (int i = 0; i < 8; ++i) burst.push_back(morv_test::test_runtime()->spawn(t->allocate()));
  std::size_t stored = 0;
  for (auto& b : burst) {
    auto e = b.join_blocking();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->kaf == "kaf-a" || e->kaf == "default-kaf") << e->kaf;
    stored += e->kaf == "kaf-a";
  }
  EXPECT_GE(stored, 1u);
  EXPECT_EQ(asked("GetKAFInfo"), 1u);

  // The period must be exceeded, not just reached: 30 s after the query nothing is asked, one
  // nanosecond later it is.
  clock.advance(30s);  // exactly 30 s: not yet
  EXPECT_EQ(run(t->allocate()).kaf, "kaf-a");
  EXPECT_EQ(asked("GetKAFInfo"), 1u);
  // Update time 3 is below the stored 5, so kaf-a stays. The query still restarts the period,
  // which is why kaf-c, set right after it, is seen only another 30 s and 1 ns later.
  answer("kaf", "dc1", kaf_answer("kaf-b", 3));  // older: dropped, the choice stays
  clock.advance(1ns);
  EXPECT_EQ(run(t->allocate()).kaf, "kaf-a");
  EXPECT_EQ(asked("GetKAFInfo"), 2u);
  answer("kaf", "dc1", kaf_answer("kaf-c", 9));
  EXPECT_EQ(run(t->allocate()).kaf, "kaf-a");  // the period has just started again
  clock.advance(30s + 1ns);
  EXPECT_EQ(run(t->allocate()).kaf, "kaf-c");
  EXPECT_EQ(asked("GetKAFInfo"), 3u);
}

TEST_F(NamingTest, StaticTemplateFromTheEnvironment) {
  ::setenv(ruk::RUK_TEMPLATE_ENV, "http://127.0.0.1:1/x/{idc}/{bucket}", 1);
  // The variable is read inside create(), so it can be removed at once. It belongs to the whole
  // process and would otherwise reach tasks made later, such as the second one here, which must
  // fall back to the endpoint chosen for its zone. Only URLs are compared; no request is sent.
  auto t = ruk::RukTask::create("bkt", "k", "dc1", "boe", "", "-", std::nullopt, "");
  ::unsetenv(ruk::RUK_TEMPLATE_ENV);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->static_file_url(), "http://127.0.0.1:1/x/dc1/bkt");
  auto table = ruk::RukTask::create("bkt", "k", "dc1", "boe", "", "-", std::nullopt, "");
  EXPECT_EQ((*table)->url_template(), ruk::RukTask::choose_qel_endpoint("boe"));
}

}  // namespace
