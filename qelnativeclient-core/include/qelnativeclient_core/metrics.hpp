// Request metrics: the metrics sink interface, the sink the client ships with (discards
// everything) and the recorders the client's operations and streams await once a request ended.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "orb_qel_sdk/error.hpp"
#include "qelnativeclient_core/qel_model.hpp"

namespace qelnativeclient_core {

// One metric tag (key, value); names, values and tags are lent until the emission completes.
using MetricTag = std::pair<std::string_view, std::string_view>;
using MetricTags = std::span<const MetricTag>;

// Metrics sink; shared, called from several runtime threads at once.
class MClient {
 public:
  virtual ~MClient() = default;
  virtual asio::awaitable<void> emit_counter(std::string_view name, std::int64_t value,
                                             MetricTags tags) = 0;
  // Every timer of the core passes milliseconds.
  virtual asio::awaitable<void> emit_timer(std::string_view name, std::int64_t value,
                                           MetricTags tags) = 0;
  virtual asio::awaitable<void> emit_store(std::string_view name, std::string_view value,
                                           MetricTags tags) = 0;
};

// The sink a client is built with: every emission is finished at once and discarded.
class MockMClient final : public MClient {
 public:
  asio::awaitable<void> emit_counter(std::string_view, std::int64_t, MetricTags) override;
  asio::awaitable<void> emit_timer(std::string_view, std::int64_t, MetricTags) override;
  asio::awaitable<void> emit_store(std::string_view, std::string_view, MetricTags) override;
};

// True when `sink` is the discarding sink: what would only be emitted to it can be skipped.
bool discards_metrics(const MClient& sink) noexcept;

// Milliseconds since the Unix epoch on the UTC wall clock.
std::int64_t now_millis() noexcept;

// Latency timer name of a payload size class ("uniclient.read.latency.8kb", ...); `size` >= 0.
std::string_view size_class_timer_name(std::int64_t size, bool write) noexcept;

// "client_error_kind" tag value of a client error ("basic" without a cause).
std::string_view client_error_kind(const orb_qel_sdk::error::QelClientError& e) noexcept;

// The audit line of a request that has response information.
std::string format_audit_line(std::string_view action, std::string_view bucket,
                              std::optional<std::string_view> key, const ResponseInfo& info);

// Traffic (when `traffic` is set and size is not 0) and the size-class latency timer of one
// request; a negative size emits nothing.
asio::awaitable<void> record_by_size(std::shared_ptr<MClient> sink, std::string_view action,
                                     std::string_view bucket, std::int64_t start_ms,
                                     std::int64_t size, bool write, bool traffic);

// Audit line (with response information), outcome counter and "uniclient.req.latency".
asio::awaitable<void> record_by_qel_error(std::shared_ptr<MClient> sink, std::string_view action,
                                          std::string_view bucket,
                                          std::optional<std::string_view> key,
                                          std::int64_t start_ms, const ResponseInfo* info,
                                          const orb_qel_sdk::error::QelError* error);

// Audit line, outcome counter, traffic on success and the size-class latency timer.
asio::awaitable<void> record_by_size_and_qel_error(std::shared_ptr<MClient> sink,
                                                   std::string_view action, std::string_view bucket,
                                                   std::optional<std::string_view> key,
                                                   std::int64_t start_ms, std::int64_t size,
                                                   bool write, const ResponseInfo* info,
                                                   const orb_qel_sdk::error::QelError* error);

}  // namespace qelnativeclient_core
