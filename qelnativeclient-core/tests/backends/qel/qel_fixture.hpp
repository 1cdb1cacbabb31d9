// The public-cloud back end in the conformance suite: the object-storage emulator and a core
// client of cloud type 0 built for it, plus the emulator's control API for the adapter's own tests.
#pragma once

#include <string>
#include <utility>

#include "backends/backend_fixture.hpp"
#include "qel_platform/http.hpp"

namespace qelnativeclient_core::testing {

class QelBackendFixture final : public BackendFixture {
 public:
  static constexpr const char* kAk = "AK";
  static constexpr const char* kSk = "SK";

  bool start() override {
    if (!emulator_) {
      emulator_ = std::make_unique<EmulatorProcess>(
          "qel_service", std::vector<std::string>{"--ak", kAk, "--sk", kSk, "--bucket", "cbkt:fns",
                                                  "--bucket", "chbkt:hns"});
    }
    return emulator_->port() > 0;
  }
  std::string endpoint() const { return emulator_->endpoint("localhost"); }

  // The configuration a user gives for this emulator.
  ClientConfig config() const override {
    ClientConfig c;
    c.cloud_type = kCloudTypeQel;
    c.auth_type = KeyPair{kAk, kSk, std::nullopt};
    // A region without a default control host: the emulator serves no control endpoint.
    c.service_domain_type = Endpoint{"local-1", endpoint()};
    c.part_sizes = PartSizes{8388608, 8388608, 8388608};
    c.runtime = shared_test_runtime();
    return c;
  }
  QelResult<QelClient::Ptr> make_client() override { return QelClient::with_cloud_type(config()); }
  std::string bucket() const override { return "cbkt"; }
  std::string hns_bucket() const { return "chbkt"; }
  std::string new_bucket_name() const override { return "made-bkt"; }
  const RefusedSlots& refused() const override {
    static const RefusedSlots slots = {
        {"get_bucket_quota", "get_bucket_quota not supported for qel client"},
        {"list_namespaces", "list_namespaces not supported for qel client"},
        {"append_object_from_file::sse",
         "append_object_from_file::sse is not supported for qel client"},
        {"append_object_from_buffer::sse",
         "append_object_from_buffer::sse is not supported for qel client"},
    };
    return slots;
  }
  std::optional<std::string> stored_object(const std::string& bucket,
                                           const std::string& key) override {
    auto [status, body] = control(qel_platform::HttpMethod::Get,
                                  "/__emulator__/object?bucket=" + bucket + "&key=" + key);
    if (status != 200) return std::nullopt;
    return body;
  }

  // (status, body) of a request to the emulator's control API.
  std::pair<int, std::string> control(qel_platform::HttpMethod method, const std::string& path,
                                      const std::string& body = "") {
    return emulator_->control(method, path, body);
  }
  std::string journal() { return emulator_->journal(); }
  void reset_journal() { emulator_->reset_journal(); }
  // Blocks until `count` requests of `op` have reached the emulator (with `answered`: and been
  // answered); false after 30 seconds.
  bool wait_journal(const std::string& op, int count = 1, bool answered = true) {
    auto [status, body] = control(qel_platform::HttpMethod::Post, "/__emulator__/wait",
                                  R"({"op": ")" + op + R"(", "count": )" + std::to_string(count) +
                                      R"(, "answered": )" + (answered ? "true" : "false") + "}");
    return status == 200 && body.find("true") != std::string::npos;
  }
  // Throws when the emulator refuses the fault.
  void add_fault(const std::string& json) override { emulator_->add_fault(json); }
  void clear_faults() override { emulator_->clear_faults(); }

 private:
  std::unique_ptr<EmulatorProcess> emulator_;
};

// The process's one fixture of this back end.
inline QelBackendFixture& qel_fixture() {
  static auto* f = new QelBackendFixture();
  return *f;
}

}  // namespace qelnativeclient_core::testing
