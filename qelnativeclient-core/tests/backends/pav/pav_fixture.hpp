// The file-service back end in the conformance suite: the pav emulator and a core client of cloud
// type 1 built for it, plus the emulator's control API and request journal for the adapter's own
// tests.
#pragma once

#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backends/backend_fixture.hpp"
#include "qel_platform/http.hpp"
#include "qel_platform/json.hpp"

namespace qelnativeclient_core::testing {

// One request as the pav emulator's journal recorded it.
struct PavJournalEntry {
  std::string method;
  std::string path;
  std::string target;  // raw path and query
  std::string body;    // text of a JSON request body
  std::vector<std::vector<std::string>> query;
  std::vector<std::vector<std::string>> headers;
  std::int64_t body_length = 0;
  std::string op;
  std::optional<std::int64_t> status;

  // The last value of a header (names compared without case).
  std::optional<std::string> header(std::string_view name) const {
    std::optional<std::string> out;
    for (const auto& h : headers) {
      if (h.size() != 2 || h[0].size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(h[0][i])) !=
            std::tolower(static_cast<unsigned char>(name[i])))
          same = false;
      }
      if (same) out = h[1];
    }
    return out;
  }
};

inline qel_platform::json::Status read_json(qel_platform::json::Reader& r, PavJournalEntry& e) {
  namespace json = qel_platform::json;
  return r.read_record(
      "PavJournalEntry",
      {json::field("method", e.method), json::field("path", e.path),
       json::field("target", e.target), json::field("body", e.body), json::field("query", e.query),
       json::field("headers", e.headers), json::field("body_length", e.body_length),
       json::field("op", e.op), json::field("status", e.status)});
}

class PavBackendFixture final : public BackendFixture {
 public:
  static constexpr const char* kAk = "PAVAK";
  static constexpr const char* kSk = "PAVSK";
  static constexpr const char* kInstance = "cinst";

  bool start() override {
    if (!emulator_) {
      emulator_ = std::make_unique<EmulatorProcess>(
          "pav_service",
          std::vector<std::string>{"--ak", kAk, "--sk", kSk, "--space", "cinst/csp", "--space",
                                   "cinst/other", "--space", "inst2/csp"});
    }
    return emulator_->port() > 0;
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(emulator_->port()); }

  // The configuration a user gives for this emulator.
  ClientConfig config() const override {
    ClientConfig c;
    c.cloud_type = kCloudTypePav;
    c.auth_type = KeyPair{kAk, kSk, std::nullopt};
    c.service_domain_type = Endpoint{"cn-beijing", endpoint()};
    c.part_sizes = PartSizes{8388608, 8388608, 8388608};
    c.max_retry_count = 0;
    c.runtime = shared_test_runtime();
    return c;
  }
  QelResult<QelClient::Ptr> make_client() override { return QelClient::with_cloud_type(config()); }
  std::string bucket() const override { return "cinst#csp"; }
  std::string other_space() const { return "cinst#other"; }
  std::string new_bucket_name() const override { return "cinst#made"; }
  BackendTraits traits() const override {
    BackendTraits t;
    t.refuses_malformed_range = false;
    t.sorts_completed_parts = false;
    t.refuses_empty_completion = false;
    t.copy_result_has_etag = false;
    t.refuses_empty_batch_delete = false;
    t.ranged_get_size_is_range_length = false;
    return t;
  }
  const RefusedSlots& refused() const override {
    static const RefusedSlots slots = {
        {"create_bucket", "create_bucket not supported for pav client"},
        {"delete_bucket", "delete_bucket not supported for pav client"},
        {"head_bucket", "head_bucket not supported for pav client"},
        {"list_buckets", "list_buckets not supported for pav client"},
        {"list_versions", "list_versions not supported for pav client"},
        {"append_object_from_file", "append_object_from_file not supported for pav client"},
        {"append_object_from_buffer", "append_object_from_buffer not supported for pav client"},
        {"list_multipart_uploads", "list_multipart_uploads not supported for pav client"},
        {"put_object_tags", "put_object_tags not supported for pav client"},
        {"get_object_tags", "get_object_tags not supported for pav client"},
        {"delete_object_tags", "delete_object_tags not supported for pav client"},
        {"pre_signed_url", "pre_signed_url not supported for pav client"},
        {"append_object_from_file::sse", "append_object_from_file not supported for pav client"},
        {"append_object_from_buffer::sse",
         "append_object_from_buffer not supported for pav client"},
        {"put_object_from_buffer::storage_class",
         "put_object_from_buffer::storage_class is not supported for pav client"},
        {"put_object_from_buffer::forbid_overwrite",
         "put_object_from_buffer::forbid_overwrite|if_match|sse is not supported for pav client"},
        {"put_object_from_buffer::cache_control",
         "put_object_from_buffer::cache_control|content_disposition|content_encoding|"
         "content_language|expires is not supported for pav client"},
        {"set_object_meta::cache_control",
         "set_object_meta::cache_control|content_disposition|content_encoding|content_language|"
         "expires|metadata_directive is not supported for pav client"},
        {"copy_object::meta_parameters",
         "copy_object::meta_parameters is not supported for pav client"},
        {"list_objects::start_after", "list_objects::start_after is not supported for pav client"},
    };
    return slots;
  }
  std::optional<std::string> stored_object(const std::string& bucket,
                                           const std::string& key) override {
    const auto hash = bucket.find('#');
    auto [status, body] = control(qel_platform::HttpMethod::Get,
                                  "/__emulator__/file?instance=" + bucket.substr(0, hash) +
                                      "&space=" + bucket.substr(hash + 1) + "&path=" + key);
    if (status != 200) return std::nullopt;
    return body;
  }

  // (status, body) of a request to the emulator's control API.
  std::pair<int, std::string> control(qel_platform::HttpMethod method, const std::string& path,
                                      const std::string& body = "") {
    return emulator_->control(method, path, body);
  }
  std::vector<PavJournalEntry> journal() {
    auto text = control(qel_platform::HttpMethod::Get, "/__emulator__/journal").second;
    auto r = qel_platform::json::read_document<std::vector<PavJournalEntry>>(text);
    if (!r) throw std::runtime_error("journal: " + r.error().message + ": " + text);
    return std::move(*r);
  }
  void reset_journal() { control(qel_platform::HttpMethod::Delete, "/__emulator__/journal"); }
  void clear_faults() override {
    control(qel_platform::HttpMethod::Delete, "/__emulator__/faults");
  }
  void add_fault(const std::string& json) override {
    auto r = control(qel_platform::HttpMethod::Post, "/__emulator__/faults", json);
    if (r.first != 200) throw std::runtime_error("fault refused: " + r.second);
  }

 private:
  std::unique_ptr<EmulatorProcess> emulator_;
};

// The process's one fixture of this back end.
inline PavBackendFixture& pav_fixture() {
  static auto* f = new PavBackendFixture();
  return *f;
}

}  // namespace qelnativeclient_core::testing
