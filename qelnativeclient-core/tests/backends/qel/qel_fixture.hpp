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
  std::string endpoint() const { return "http://localhost:" + std::to_string(emulator_->port()); }

  // The configuration a user gives for this emulator.
  ClientConfig config() const {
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
    if (!control_) control_ = *qel_platform::HttpClient::create({});
    std::string url = "http://127.0.0.1:" + std::to_string(emulator_->port()) + path;
    auto answer = shared_test_runtime()->block_on(
        [](std::shared_ptr<qel_platform::HttpClient> c, qel_platform::HttpMethod m, std::string url,
           std::string b) -> asio::awaitable<std::pair<int, std::string>> {
          qel_platform::HttpRequest rq;
          rq.method = m;
          rq.url = std::move(url);
          if (!b.empty() || m == qel_platform::HttpMethod::Post) {
            rq.headers.emplace_back("Content-Type", "application/json");
            rq.body = std::make_shared<qel_platform::BufferBodySource>(
                std::vector<qel_platform::Bytes>{qel_platform::Bytes::copy_from(b)});
            rq.body_length = b.size();
          }
          auto rs = co_await c->send(std::move(rq));
          if (!rs) co_return std::pair<int, std::string>{-1, rs.error().message};
          std::string text;
          for (;;) {
            auto ch = co_await rs->next_chunk();
            if (!ch || !*ch) break;
            text.append((*ch)->view());
          }
          co_return std::pair<int, std::string>{rs->status(), text};
        }(control_, method, url, body));
    if (!answer) return {-1, answer.error().message()};
    return *answer;
  }
  std::string journal() {
    return control(qel_platform::HttpMethod::Get, "/__emulator__/journal").second;
  }
  void reset_journal() { control(qel_platform::HttpMethod::Delete, "/__emulator__/journal"); }
  void add_fault(const std::string& json) {
    control(qel_platform::HttpMethod::Post, "/__emulator__/faults", json);
  }

 private:
  std::unique_ptr<EmulatorProcess> emulator_;
  std::shared_ptr<qel_platform::HttpClient> control_;
};

// The process's one fixture of this back end.
inline QelBackendFixture& qel_fixture() {
  static auto* f = new QelBackendFixture();
  return *f;
}

}  // namespace qelnativeclient_core::testing
