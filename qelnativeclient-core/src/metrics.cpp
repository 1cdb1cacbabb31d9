/*
 * Turns the outcome of a request into counters, timers and an audit line. The record_ coroutines
 * get the start time and result of a request; the two that take an error first write the audit
 * line and count success or failure, with tags that classify the error, and then go on to the
 * timers. Smaller helpers choose the timer name by size and the label of a client error. No state
 * is kept between calls, and each coroutine shares ownership of the sink until it ends.
 */
#include "qelnativeclient_core/metrics.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <array>
#include <chrono>
#include <typeinfo>

#include "qelnativeclient_core/logging.hpp"

namespace qelnativeclient_core {

// Compares the exact type, so a class derived from MockMClient would not count as discarding.
bool discards_metrics(const MClient& sink) noexcept { return typeid(sink) == typeid(MockMClient); }

asio::awaitable<void> MockMClient::emit_counter(std::string_view, std::int64_t, MetricTags) {
  co_return;
}
asio::awaitable<void> MockMClient::emit_timer(std::string_view, std::int64_t, MetricTags) {
  co_return;
}
asio::awaitable<void> MockMClient::emit_store(std::string_view, std::string_view, MetricTags) {
  co_return;
}

// Wall-clock time. The start times given to the record_ functions are subtracted from it, so they
// must be milliseconds of this same clock; if the clock is set back in between, the elapsed time
// can come out negative.
std::int64_t now_millis() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string_view size_class_timer_name(std::int64_t size, bool write) noexcept {
  struct SizeClass {
    std::int64_t upper;
    std::string_view read, write;
  };
  static constexpr std::array<SizeClass, 7> kClasses = {{
      {8192, "uniclient.read.latency.8kb", "uniclient.write.latency.8kb"},
      {65536, "uniclient.read.latency.64kb", "uniclient.write.latency.64kb"},
      {262144, "uniclient.read.latency.256kb", "uniclient.write.latency.256kb"},
      {1048576, "uniclient.read.latency.1mb", "uniclient.write.latency.1mb"},
      {4194304, "uniclient.read.latency.4mb", "uniclient.write.latency.4mb"},
      {16777216, "uniclient.read.latency.16mb", "uniclient.write.latency.16mb"},
      {67108864, "uniclient.read.latency.64mb", "uniclient.write.latency.64mb"},
  }};
  // The first row whose bound is not below the size wins, so the table must stay in ascending
  // order. 8192 gives the 8kb name, 8193 the 64kb one, and 67108865 passes every row and gets the
  // beyond_64mb name.
  for (const auto& c : kClasses) {
    if (size <= c.upper) return write ? c.write : c.read;
  }
  return write ? "uniclient.write.latency.beyond_64mb" : "uniclient.read.latency.beyond_64mb";
}

std::string_view client_error_kind(const orb_qel_sdk::error::QelClientError& e) noexcept {
  using Kind = orb_qel_sdk::error::GenericError::Kind;
  if (!e.cause) return "basic";
  switch (e.cause->kind()) {
    case Kind::UrlParseError:
      return "url_parse";
    case Kind::DateTimeParseError:
      return "date_time_parse";
    case Kind::HttpRequestError:
      return "http_request";
    case Kind::IoError:
      return "io";
    case Kind::JsonError:
      return "json";
    case Kind::DefaultError:
      return "basic";
  }
  return "basic";
}

namespace {

void audit_record(std::string_view action, std::string_view bucket,
                  std::optional<std::string_view> key, const ResponseInfo* info) {
  if (info == nullptr) return;
  spdlog::logger* audit = audit_logger();
  // Checked before the line is built, so that headers are not formatted for a record that would be
  // thrown away.
  if (audit == nullptr || !audit->should_log(spdlog::level::debug)) return;
  audit->debug(format_audit_line(action, bucket, key, *info));
}

asio::awaitable<void> outcome_counter(MClient& sink, std::string_view action,
                                      std::string_view bucket,
                                      const orb_qel_sdk::error::QelError* error) {
  if (error == nullptr) {
    const std::array<MetricTag, 2> tags{{{"action", action}, {"bucket", bucket}}};
    co_await sink.emit_counter("uniclient.req.succeed", 1, tags);
  } else if (const auto* ce = error->as_client_error()) {
    const std::array<MetricTag, 4> tags{{{"action", action},
                                         {"bucket", bucket},
                                         {"error_type", "client"},
                                         {"client_error_kind", client_error_kind(*ce)}}};
    co_await sink.emit_counter("uniclient.req.failed", 1, tags);
  } else {
    const auto* se = error->as_server_error();
    // Kept in a named local: a tag may refer to this text, which has to last until the emit has
    // finished.
    const std::string status = fmt::format("{}", se->status_code);
    const std::array<MetricTag, 5> tags{{{"action", action},
                                         {"bucket", bucket},
                                         {"status_code", status},
                                         {"ec", se->ec},
                                         {"error_type", "server"}}};
    co_await sink.emit_counter("uniclient.req.failed", 1, tags);
  }
}

}  // namespace

// Action get, bucket b, key k, request id 7 and no headers give "get for bucket b with key k,
// request_id 7, headers {}". A key that is present but empty still prints the "with key" part.
std::string format_audit_line(std::string_view action, std::string_view bucket,
                              std::optional<std::string_view> key, const ResponseInfo& info) {
  std::string headers = "{";
  bool first = true;
  for (const auto& [name, value] : info.header) {
    if (!first) headers += ", ";
    first = false;
    orb_qel_sdk::error::append_debug_quoted(headers, name);
    headers += ": ";
    orb_qel_sdk::error::append_debug_quoted(headers, value);
  }
  headers += "}";
  if (key) {
    return fmt::format("{} for bucket {} with key {}, request_id {}, headers {}", action, bucket,
                       *key, info.request_id, headers);
  }
  return fmt::format("{} for bucket {}, request_id {}, headers {}", action, bucket, info.request_id,
                     headers);
}

// A negative size records nothing. Size 0 still gives a timer, in the 8kb class, but no traffic
// count. The coroutine holds only views of action and bucket, so the caller must keep their text
// alive until it has finished.
asio::awaitable<void> record_by_size(std::shared_ptr<MClient> sink, std::string_view action,
                                     std::string_view bucket, std::int64_t start_ms,
                                     std::int64_t size, bool write, bool traffic) {
  if (size < 0) co_return;
  const std::array<MetricTag, 2> tags{{{"action", action}, {"bucket", bucket}}};
  if (size != 0 && traffic) co_await sink->emit_counter("uniclient.req.traffic", size, tags);
  const std::int64_t elapsed = now_millis() - start_ms;
  co_await sink->emit_timer(size_class_timer_name(size, write), elapsed, tags);
}

// A null error means success, and a null info means no audit line. The latency timer is emitted
// for both outcomes.
asio::awaitable<void> record_by_qel_error(std::shared_ptr<MClient> sink, std::string_view action,
                                          std::string_view bucket,
                                          std::optional<std::string_view> key,
                                          std::int64_t start_ms, const ResponseInfo* info,
                                          const orb_qel_sdk::error::QelError* error) {
  audit_record(action, bucket, key, info);
  co_await outcome_counter(*sink, action, bucket, error);
  const std::array<MetricTag, 2> tags{{{"action", action}, {"bucket", bucket}}};
  const std::int64_t elapsed = now_millis() - start_ms;
  co_await sink->emit_timer("uniclient.req.latency", elapsed, tags);
}

asio::awaitable<void> record_by_size_and_qel_error(std::shared_ptr<MClient> sink,
                                                   std::string_view action, std::string_view bucket,
                                                   std::optional<std::string_view> key,
                                                   std::int64_t start_ms, std::int64_t size,
                                                   bool write, const ResponseInfo* info,
                                                   const orb_qel_sdk::error::QelError* error) {
  audit_record(action, bucket, key, info);
  co_await outcome_counter(*sink, action, bucket, error);
  // Traffic counts only when the request succeeded, and record_by_size() gets false below so that
  // it does not count the bytes again. A successful write of 10000 bytes yields one success, 10000
  // of traffic and a 64kb write timer; a failed one yields one failure and the timer.
  if (error == nullptr && size > 0) {
    const std::array<MetricTag, 2> tags{{{"action", action}, {"bucket", bucket}}};
    co_await sink->emit_counter("uniclient.req.traffic", size, tags);
  }
  co_await record_by_size(sink, action, bucket, start_ms, size, write, false);
}

}  // namespace qelnativeclient_core
