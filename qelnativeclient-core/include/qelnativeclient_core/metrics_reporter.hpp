// The background task of a client built with a metrics sink: every period it stores the gauges of
// the client's byte quotas, its temporary-file folder and its disk block cache.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qel_platform/sync.hpp"
#include "qelnativeclient_core/metrics.hpp"
#include "qelnativeclient_core/quota_limiter.hpp"

namespace qelnativeclient_core {

class ReadCache;

inline constexpr std::chrono::seconds kMetricsReportPeriod{30};

// What the reporter reads; moved into the task.
struct MetricsReporterState {
  std::optional<std::string> temp_file_folder;
  qel_platform::CancellationToken token;
  std::shared_ptr<QuotaLimiter> temp_file_quota;
  std::shared_ptr<MClient> metrics_client;
  std::shared_ptr<QuotaLimiter> memory_quota;
  std::shared_ptr<ReadCache> disk_block_cache;
  std::chrono::steady_clock::duration period = kMetricsReportPeriod;
};

// Runs until the token is cancelled: first cycle one period after the start, then one per period
// (a late tick pushes the schedule back). Folder sizes are measured on the runtime's blocking
// pool and abandoned when the token fires. Must run on a qel_platform::Runtime worker.
asio::awaitable<void> run_metrics_reporter(MetricsReporterState state);

}  // namespace qelnativeclient_core
