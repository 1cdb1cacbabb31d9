// The internal back end found by service discovery, end to end through the core client: a Kaf
// configuration reaches the naming-service emulator through the consul agent emulator, the naming
// service names the service's kaf, and the agent gives that kaf's address, which is the
// internal-service emulator. The agent address is the process's (set before the first lookup).
#include <gtest/gtest.h>

#include <consul_agent.hpp>
#include <cstdlib>
#include <string>

#include "backends/morv/morv_fixture.hpp"
#include "backends/morv/uni_client_morv_qel.hpp"
#include "morv_qel_sdk/ruk.hpp"

namespace qelnativeclient_core::testing {
namespace {

qel_test::EmulatorProcess& agent() { return qel_test::process_consul_agent(); }

qel_test::EmulatorProcess& naming() {
  static auto* e = new qel_test::EmulatorProcess("ruk_service", {});
  return *e;
}

void set_instances(const std::string& name, int port) {
  auto r =
      agent().post("/__emulator__/instances",
                   R"({"name": ")" + name + R"(", "instances": [{"Host": "127.0.0.1", "Port": )" +
                       std::to_string(port) + R"(, "Tags": {"weight": "100"}}]})");
  ASSERT_EQ(r.first, 200) << r.second;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(MorvDiscovery, KafConfigurationThroughConsulAndTheNamingService) {
  auto& fx = morv_fixture();
  ASSERT_TRUE(fx.start()) << "service emulator did not start";
  ASSERT_GT(agent().port(), 0) << "consul agent emulator did not start";
  ASSERT_GT(naming().port(), 0) << "naming-service emulator did not start";
  ::unsetenv(kTestQelapiAddrEnv);
  ::unsetenv(kForceKafEnv);

  // The naming service of the idc, and the kaf it names for the bucket, both through the agent.
  const std::string idc = "disc-idc";
  set_instances(std::string(morv_qel_sdk::ruk::RUK_SERVICE_NAME) + ".service." + idc,
                naming().port());
  set_instances("found-kaf.service." + idc, fx.port());
  auto answer = naming().post(
      "/__emulator__/kaf",
      R"({"bucket": "disc-bkt", "idc": ")" + idc +
          R"(", "answer": {"kaf_info": {"kaf": [{"kaf": "found-kaf", "weight": 1, "idc": "", )"
          R"("cluster": ""}], "endpoint_weight": 1, "update_time": 5}}})");
  ASSERT_EQ(answer.first, 200) << answer.second;
  fx.reset_journal();

  // As the core builds it from a service name: no zone of its own, the naming service forced.
  ClientConfig c = fx.config();
  c.service_domain_type =
      Kaf{"lumora.qel.qelapi", idc, std::nullopt, std::nullopt, std::nullopt, true};
  auto client = QelClient::with_cloud_type(c);
  ASSERT_TRUE(client) << client.error().to_string();
  UniClient& uni = *(*client)->uni_client;
  auto rt = shared_test_runtime();
  std::vector<ByteChunk> body;
  body.push_back(ByteChunk::copy_from("found"));
  auto put = rt->block_on(uni.put_object_from_buffer(
      "disc-bkt", "k", make_chunk_source(std::move(body)), -1, {}, std::nullopt, NoRateLimiter{}));
  ASSERT_TRUE(put && *put) << (put ? put->error().to_string() : put.error().message());
  auto head = rt->block_on(uni.head_object("disc-bkt", "k", std::nullopt, std::nullopt));
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->first.size, 5);
  EXPECT_EQ(fx.stored_object("disc-bkt", "k"), "found");

  // One question to the naming service per pool (the read and the write pool each built one
  // client), each asking for the bucket in the idc.
  const std::string asked = naming().journal();
  EXPECT_EQ(count(asked, R"("op": "GetKAFInfo")"), 2u) << asked;
  EXPECT_EQ(count(asked, R"(["bucket", "disc-bkt"], ["idc", ")" + idc + R"("])"), 2u) << asked;
  EXPECT_EQ(count(fx.journal(), R"("x-qel-remote-kaf", "-")"), 2u);
}

}  // namespace
}  // namespace qelnativeclient_core::testing
