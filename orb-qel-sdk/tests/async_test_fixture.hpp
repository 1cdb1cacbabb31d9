// Test support of the asynchronous client: a runtime whose sleeps are
// recorded and shortened, the service emulator run as a child process
// (tests/support/emulator_process.hpp), and a client built against it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <emulator_process.hpp>
#include <memory>
#include <mutex>
#include <qel_platform/http.hpp>
#include <qel_platform/runtime.hpp>
#include <string>
#include <test_runtime.hpp>
#include <vector>

#include "orb_qel_sdk/asynchronous/qel.hpp"

namespace async_test {

using namespace std::chrono_literals;
namespace aq = orb_qel_sdk::asynchronous::qel;

// Spawns on a platform runtime; records every sleep it is asked for and
// sleeps `scale` of it (nothing by default).
class RecordingRuntime final : public orb_qel_sdk::asynchronous::common::AsyncRuntime {
 public:
  explicit RecordingRuntime(std::shared_ptr<qel_platform::Runtime> rt) : rt_(std::move(rt)) {}
  orb_qel_sdk::asynchronous::common::TaskHandle spawn(asio::awaitable<void> task) override {
    return rt_->spawn(std::move(task));
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d);
    }
    co_await qel_platform::sleep(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(d * scale_));
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    sleeps_.clear();
  }
  void set_scale(double s) { scale_ = s; }

 private:
  std::shared_ptr<qel_platform::Runtime> rt_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> sleeps_;
  double scale_ = 0.0;
};

using qel_test::run;
using qel_test::test_runtime;

// The service emulator (a flat and a hierarchical bucket) as a child process,
// with the stored bytes of an object read back through its control API.
class Emulator : public qel_test::EmulatorProcess {
 public:
  Emulator()
      : EmulatorProcess("qel_service", {"--ak", "AK", "--sk", "SK", "--bucket", "bkt:fns",
                                        "--bucket", "hbkt:hns"}) {}
  // (status, bytes) of the object; 404 when absent.
  std::pair<int, std::string> object(const std::string& bucket, const std::string& key) {
    return get("/__emulator__/object?bucket=" + bucket + "&key=" + key);
  }
};

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size()))
    ++n;
  return n;
}

inline Emulator& emulator() {
  static Emulator e;
  return e;
}

inline std::shared_ptr<aq::QelClientImpl> make_client(
    std::shared_ptr<RecordingRuntime> rt, void (*tweak)(aq::QelClientBuilder&) = nullptr) {
  aq::QelClientBuilder b;
  b.region = "cn-beijing";
  b.endpoint = emulator().endpoint("localhost");
  b.control_endpoint = emulator().endpoint("localhost");
  b.ak = "AK";
  b.sk = "SK";
  b.runtime = std::move(rt);
  b.config.dns_cache_async_refresh = false;
  if (tweak) tweak(b);
  auto c = b.build();
  if (!c) throw std::runtime_error("build failed: " + c.error().to_string());
  return *c;
}

// Base fixture of the tests that talk to the emulator: a fresh client on a
// recording runtime per test, faults and journal cleared around each test.
class EmulatorClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(emulator().port(), 0) << "emulator did not start";
    emulator().clear_faults();
    emulator().reset_journal();
    rt = std::make_shared<RecordingRuntime>(test_runtime());
    client = make_client(rt);
  }
  void TearDown() override {
    if (client) run(client->shutdown());
    emulator().clear_faults();
  }
  // Requests of one operation in the emulator's journal.
  std::size_t journal_count(const std::string& op) {
    return count_of(emulator().journal(), "\"op\": \"" + op + "\"");
  }

  std::shared_ptr<RecordingRuntime> rt;
  std::shared_ptr<aq::QelClientImpl> client;
};

}  // namespace async_test
