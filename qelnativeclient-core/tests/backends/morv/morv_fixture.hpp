// The internal back end in the conformance suite: the internal-service emulator reached at a fixed
// endpoint and a core client of cloud type 2 built for it, plus the emulator's control API for the
// adapter's own tests.
#pragma once

#include <string>
#include <utility>

#include "backends/backend_fixture.hpp"
#include "qel_platform/http.hpp"

namespace qelnativeclient_core::testing {

// Runs one emulator process for the internal back end and hands out client configurations that
// point at it, so that shared suites can drive this back end through the BackendFixture interface.
// start() has to come first: the port, the endpoint, config() and the control calls all go through
// the process it creates. Clients, stored objects, faults and the journal meet in that one
// process, so a test sees what earlier ones left there unless it is cleared or deleted.
class MorvBackendFixture final : public BackendFixture {
 public:
  // The same pair goes to the emulator's command line in start() and into the KeyPair of config(),
  // so both sides agree on the credentials.
  static constexpr const char* kAk = "MAK";
  static constexpr const char* kSk = "MSK";

  // Only the first call launches the process; later calls reuse it and report its port again. A
  // launch that yields no port is not retried, since emulator_ is already set by then.
  bool start() override {
    if (!emulator_) {
      emulator_ = std::make_unique<EmulatorProcess>(
          "morv_service", std::vector<std::string>{"--ak", kAk, "--sk", kSk});
    }
    return emulator_->port() > 0;
  }
  int port() const { return emulator_->port(); }
  std::string endpoint() const { return emulator_->endpoint(); }

  // The configuration a user gives for this emulator.
  ClientConfig config() const override {
    ClientConfig c;
    c.cloud_type = kCloudTypeMorvQel;
    c.auth_type = KeyPair{kAk, kSk, std::nullopt};
    c.service_domain_type = Endpoint{"local-1", endpoint()};
    // 8 MiB each, so the 2.5 MiB object of the ranged-read test is smaller than one part.
    c.part_sizes = PartSizes{8388608, 8388608, 8388608};
    c.runtime = shared_test_runtime();
    return c;
  }
  QelResult<QelClient::Ptr> make_client() override { return QelClient::with_cloud_type(config()); }
  std::string bucket() const override { return "mbkt"; }
  std::string new_bucket_name() const override { return "made-bkt"; }
  // Keys are an operation name, or operation::parameter where only that parameter is refused.
  // Lookups match the whole key: contains("append_object_from_buffer") is false here although its
  // ::sse entry exists, so the append test goes on to real appends.
  const RefusedSlots& refused() const override {
    static const RefusedSlots slots = {
        {"create_bucket", "create_bucket not supported for morv_qel client"},
        {"delete_bucket", "delete_bucket not supported for morv_qel client"},
        {"head_bucket", "head_bucket not supported for morv_qel client"},
        {"get_bucket_quota", "get_bucket_quota not supported for morv_qel client"},
        {"list_buckets", "list_buckets not supported for morv_qel client"},
        {"list_namespaces", "list_namespaces not supported for morv_qel client"},
        {"put_object_tags", "put_object_tags not supported for morv_qel client"},
        {"get_object_tags", "get_object_tags not supported for morv_qel client"},
        {"delete_object_tags", "delete_object_tags not supported for morv_qel client"},
        {"pre_signed_url", "pre_signed_url not supported for morv_qel client"},
        {"rename_folder", "rename_folder not supported for morv_qel client"},
        {"get_object::sse", "get_object::sse is not supported for morv_qel client"},
        {"put_object_from_buffer::storage_class",
         "put_object_from_buffer::storage_class is not supported for morv_qel client"},
        {"append_object_from_file::sse",
         "append_object_from_file::sse is not supported for morv_qel client"},
        {"append_object_from_buffer::sse",
         "append_object_from_buffer::sse is not supported for morv_qel client"},
        {"upload_part_copy::copy_source_range",
         "upload_part_copy::copy_source_range is required for morv_qel client"},
        {"copy_object::meta_directive",
         "copy_object::meta_directive is not supported for morv_qel client"},
        {"set_object_meta::metadata_directive",
         "set_object_meta::metadata_directive is not supported for morv_qel client"},
        {"delete_object::recursive",
         "delete_object::recursive is not supported for morv_qel client"},
    };
    return slots;
  }
  BackendTraits traits() const override {
    BackendTraits t;
    t.copy_result_has_etag = false;
    t.refuses_empty_batch_delete = false;
    t.put_keeps_cache_control = false;
    return t;
  }
  // Asks the emulator directly, not through a client. Bucket and key enter the query unescaped, so
  // they must not contain characters such as & or #.
  std::optional<std::string> stored_object(const std::string& bucket,
                                           const std::string& key) override {
    auto [status, body] = control(qel_platform::HttpMethod::Get,
                                  "/__emulator__/object?bucket=" + bucket + "&key=" + key);
    // Any other status reads as "no object", while an empty object answered with 200 gives an
    // empty string.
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
  // Throws when the emulator refuses the fault.
  void add_fault(const std::string& json) override { emulator_->add_fault(json); }
  void clear_faults() override { emulator_->clear_faults(); }

 private:
  std::unique_ptr<EmulatorProcess> emulator_;
};

// The process's one fixture of this back end.
inline MorvBackendFixture& morv_fixture() {
  // Never deleted, so no destructor runs at exit and static destruction order does not matter.
  static auto* f = new MorvBackendFixture();
  return *f;
}

}  // namespace qelnativeclient_core::testing
