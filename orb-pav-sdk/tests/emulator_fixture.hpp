// The pav emulator as a child process, its journal read back, and a client
// built against it for each test.
#pragma once

#include <emulator_process.hpp>
#include <optional>
#include <qel_platform/json.hpp>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace pav_test {

inline qel_test::EmulatorProcess& emulator() {
  static qel_test::EmulatorProcess e(
      "pav_service", {"--ak", "AK", "--sk", "SK", "--space", "inst-1/sp-1", "--space",
                      "inst-1/sp-2", "--space", "inst-2/other"});
  return e;
}

struct JournalEntry {
  std::string method;
  std::string key;
  std::string path;
  std::string target;
  std::string body;
  std::vector<std::vector<std::string>> query;
  std::vector<std::vector<std::string>> headers;
  std::int64_t body_length = 0;
  std::string op;
  std::optional<std::int64_t> status;
  std::optional<double> body_start;
  std::optional<double> body_end;
  std::string peer;  // the client's address and port: the requests of one connection share it

  // The last value of a header (names compared without case).
  std::optional<std::string> header(std::string_view name) const {
    std::optional<std::string> out;
    for (const auto& h : headers) {
      if (h.size() != 2 || h[0].size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(h[0][i])) !=
            std::tolower(static_cast<unsigned char>(name[i])))
          same = false;
      if (same) out = h[1];
    }
    return out;
  }
};

inline qel_platform::json::Status read_json(qel_platform::json::Reader& r, JournalEntry& e) {
  namespace json = qel_platform::json;
  return r.read_record(
      "JournalEntry",
      {json::field("method", e.method), json::field("key", e.key), json::field("path", e.path),
       json::field("target", e.target), json::field("body", e.body), json::field("query", e.query),
       json::field("headers", e.headers), json::field("body_length", e.body_length),
       json::field("op", e.op), json::field("status", e.status),
       json::field("body_start", e.body_start), json::field("body_end", e.body_end),
       json::field("peer", e.peer)});
}

inline std::vector<JournalEntry> journal() {
  qel_platform::json::Options o;
  auto r = qel_platform::json::read_document<std::vector<JournalEntry>>(emulator().journal(), o);
  if (!r) throw std::runtime_error("journal: " + r.error().message);
  return std::move(*r);
}

inline std::vector<JournalEntry> journal_of(const std::string& op) {
  std::vector<JournalEntry> out;
  for (auto& e : journal())
    if (e.op == op) out.push_back(std::move(e));
  return out;
}

inline orb_pav_sdk::ClientConfigBuilder emulator_config() {
  return orb_pav_sdk::ClientConfigBuilder()
      .endpoint(emulator().endpoint())
      .region("cn-beijing")
      .base_delay(std::chrono::milliseconds(1))
      .request_timeout(std::chrono::seconds(10));
}

inline orb_pav_sdk::Client make_client(
    orb_pav_sdk::Credentials c = orb_pav_sdk::Credentials::static_keys("AK", "SK"),
    orb_pav_sdk::ClientConfigBuilder cfg = emulator_config()) {
  auto built = orb_pav_sdk::Client::builder(std::move(c))
                   .config(std::move(cfg))
                   .runtime(test_runtime())
                   .build();
  if (!built) throw std::runtime_error("client: " + built.error().to_string());
  return std::move(*built);
}

class PavEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emulator().running()) << "emulator did not start";
    emulator().clear_faults();
    emulator().reset_journal();
    log_sink()->clear();
  }
  void TearDown() override { emulator().clear_faults(); }
  void fault(const std::string& json) { emulator().add_fault(json); }
};

}  // namespace pav_test
