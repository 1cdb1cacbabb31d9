// The naming-service task of a bucket client: asks the ruk naming service (itself found in consul
// as "qel.access.ruk") which kaf services serve the bucket, falls back to a static answer file,
// keeps the newest answer and hands out one sticky, weight-drawn kaf entry per address resolution.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <qel_platform/http.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "morv_qel_sdk/common.hpp"
#include "morv_qel_sdk/error.hpp"
#include "morv_qel_sdk/random.hpp"

namespace qel_platform::json {
class Reader;
struct Error;
}  // namespace qel_platform::json

namespace morv_qel_sdk::ruk {

// One kaf service that serves the bucket.
struct KafEntry {
  std::string kaf;
  float weight = 0;
  std::string idc;
  std::string cluster;
  friend bool operator==(const KafEntry&, const KafEntry&) = default;
};

// One naming-service answer; a larger update_time is a newer answer.
struct KafInfo {
  std::vector<KafEntry> kaf;
  float endpoint_weight = 0;
  std::int64_t update_time = 0;
  friend bool operator==(const KafInfo&, const KafInfo&) = default;
};

// The answer document {"kaf_info": KafInfo | null}.
struct KafResult {
  std::optional<KafInfo> kaf_info;
};

std::expected<void, qel_platform::json::Error> read_json(qel_platform::json::Reader& r,
                                                         KafEntry& out);
std::expected<void, qel_platform::json::Error> read_json(qel_platform::json::Reader& r,
                                                         KafInfo& out);
std::expected<void, qel_platform::json::Error> read_json(qel_platform::json::Reader& r,
                                                         KafResult& out);

// The answer's KafInfo; none for a null or missing "kaf_info"; "decode KAFInfo failed: {}".
Result<std::optional<KafInfo>> decode_kaf_info(std::string_view body);

// The entry with blanks filled from the default entry: an empty kaf gives the default entry
// itself; an empty idc or cluster takes the default's; a weight of 0 or less becomes 100.
KafEntry fill_blank_info(KafEntry entry, const KafEntry& default_entry);

// The stored answer and the sticky choice.
struct Allocator {
  std::vector<KafEntry> entries;
  std::int64_t update_time = 0;
  std::size_t last_index = 0;
  float endpoint_weight = 0;
  bool chosen = false;

  // The default entry while nothing is stored; else the remembered choice, or a new one drawn by
  // weight (0 or less counts 1) from one 32-bit draw; completed by fill_blank_info.
  KafEntry allocate(const KafEntry& default_entry, Random& random);
};

// What a task takes from its surroundings; every member may stay empty (process defaults).
struct RukOptions {
  MonoClock clock;
  std::shared_ptr<Random> random;
  // Lookups of the naming service's own instances; common::consul_lookup when empty.
  common::ConsulLookup consul_lookup;
};

// The consul name of the naming service.
inline constexpr std::string_view RUK_SERVICE_NAME = "qel.access.ruk";
// When set to a non-empty text holding "{idc}" and "{bucket}", replaces the static-file template
// of the deployment table (test set-ups and deployments the table does not know).
inline constexpr const char* RUK_TEMPLATE_ENV = "MORV_QEL_RUK_STATIC_TEMPLATE";

class RukTask {
 public:
  static constexpr std::chrono::seconds kRefreshPeriod{30};
  static constexpr std::chrono::seconds kRequestTimeout{1};

  // Builds the task and its own HTTP client (1 s per request): "build ruk http client failed: {}".
  // Without a template, the deployment table's template for the zone (or the idc when the zone
  // is empty).
  static Result<std::shared_ptr<RukTask>> create(std::string bucket, std::string service_name,
                                                 std::string idc, std::string zone,
                                                 std::string cluster, std::string remote_kaf,
                                                 std::optional<std::string> url_template,
                                                 std::string addr_family, RukOptions options = {});

  // The static-file template of the first deployment environment whose word the lower-cased
  // text contains (longer words before the shorter ones they contain), else the default.
  static std::string choose_qel_endpoint(std::string_view environment);

  // One query: service mode (flag false) asks an instance of the naming service, static-file
  // mode fetches the template's file. None for a 404 or an answer without information.
  asio::awaitable<Result<std::optional<KafInfo>>> get_kaf_info(bool static_file);
  // One instance of the naming service, drawn by consul weight, as "addr:port" ("[v6]:port").
  asio::awaitable<Result<std::string>> lookup_ruk_endpoint();
  // Service mode; the static file only when the service has no information.
  asio::awaitable<Result<void>> refresh_once();
  // Stores the answer when it is newer than the stored one; clears the sticky choice.
  void set_kaf_info(KafInfo info);
  // First-use and periodic refreshes (errors dropped), then the sticky choice.
  asio::awaitable<KafEntry> allocate();
  std::string default_service_name() const { return service_name_; }
  KafEntry default_entry() const;

  // The static-file URL of this task (template filled, idc and bucket percent-encoded).
  std::string static_file_url() const;

  const std::string& bucket() const { return bucket_; }
  const std::string& idc() const { return idc_; }
  const std::string& zone() const { return zone_; }
  const std::string& cluster() const { return cluster_; }
  const std::string& remote_kaf() const { return remote_kaf_; }
  const std::string& addr_family() const { return addr_family_; }
  const std::string& url_template() const { return url_template_; }
  // A copy of the stored answer and choice.
  Allocator snapshot() const;

  RukTask(std::string bucket, std::string service_name, std::string idc, std::string zone,
          std::string cluster, std::string remote_kaf, std::string url_template,
          std::string addr_family, std::shared_ptr<qel_platform::HttpClient> http,
          RukOptions options);

 private:
  std::chrono::steady_clock::time_point now() const { return mono_now(options_.clock); }

  std::string bucket_;
  std::string service_name_;
  std::string idc_;
  std::string zone_;
  std::string cluster_;
  std::string remote_kaf_;
  std::string url_template_;
  std::string addr_family_;
  std::shared_ptr<qel_platform::HttpClient> http_;
  RukOptions options_;
  mutable std::mutex alloc_mu_;
  Allocator allocator_;
  std::mutex refreshed_mu_;
  std::chrono::steady_clock::time_point refreshed_at_;
  std::atomic<bool> first_refresh_started_{false};
};

}  // namespace morv_qel_sdk::ruk
