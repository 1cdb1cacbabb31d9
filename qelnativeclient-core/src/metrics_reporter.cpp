/*
 * Reports the use of temporary files, buffer memory and the disk cache to the metrics sink at a
 * fixed period until a token is cancelled. Each round emits figures from the quotas in the state
 * and, where there is a folder, its size as measured on the blocking pool. Cancellation is raced
 * against both the timer and the measurement, so neither holds up the end of the loop. The state
 * is passed by value and lives as long as the coroutine.
 */
#include "qelnativeclient_core/metrics_reporter.hpp"

#include <variant>

#include "qel_platform/race.hpp"
#include "qel_platform/runtime.hpp"
#include "qelnativeclient_core/common.hpp"
#include "qelnativeclient_core/qel_client.hpp"

namespace qelnativeclient_core {
namespace {

// Size of the files under `folder` measured on the blocking pool (0 when it cannot be measured);
// nothing when the token fired first or the measurement did not deliver. `cancelled` is set
// when the token won.
asio::awaitable<std::optional<std::uint64_t>> measure_folder(
    const std::string& folder, const qel_platform::CancellationToken& token, bool& cancelled) {
  auto rt = qel_platform::Runtime::current();
  if (!rt) co_return std::nullopt;
  // The path is copied into the job, which may still be running when the token has won the race
  // and this coroutine has returned.
  auto handle = rt->spawn_blocking([path = folder]() -> std::uint64_t {
    auto size = get_folder_size(path);
    return size ? *size : 0;
  });
  auto outcome = co_await qel_platform::race(token.cancelled(), handle.join());
  if (outcome.index() == 0) {
    cancelled = true;
    co_return std::nullopt;
  }
  auto& joined = std::get<1>(outcome);
  // No value is not the same as 0: without one the caller skips the metric for this round.
  if (!joined) co_return std::nullopt;
  co_return *joined;
}

}  // namespace

asio::awaitable<void> run_metrics_reporter(MetricsReporterState state) {
  static constexpr MetricTags kNoTags{};
  auto ex = co_await asio::this_coro::executor;
  // The first tick is due one full period after the start, not at once.
  qel_platform::Interval interval(ex, std::chrono::steady_clock::now() + state.period,
                                  state.period);
  auto& sink = *state.metrics_client;
  for (;;) {
    auto woke = co_await qel_platform::race(state.token.cancelled(), interval.tick());
    if (woke.index() == 0) co_return;

    // One string serves all the emits. The sink gets only a view of it, so each emit is awaited
    // before the text is replaced.
    std::string value = std::to_string(state.temp_file_quota->used());
    co_await sink.emit_store("qelclient.temp.file.quota.size", value, kNoTags);
    value = std::to_string(state.temp_file_quota->wait_count());
    co_await sink.emit_store("qelclient.temp.file.quota.wait.count", value, kNoTags);
    if (state.temp_file_folder) {
      bool cancelled = false;
      auto size = co_await measure_folder(*state.temp_file_folder, state.token, cancelled);
      if (cancelled) co_return;
      if (size) {
        value = std::to_string(*size);
        co_await sink.emit_store("qelclient.temp.file.real.size", value, kNoTags);
      }
    }
    value = std::to_string(state.memory_quota->used());
    co_await sink.emit_store("qelclient.used.buffer.size", value, kNoTags);
    value = std::to_string(state.memory_quota->wait_count());
    co_await sink.emit_store("qelclient.buffer.quota.wait.count", value, kNoTags);
    if (state.disk_block_cache) {
      auto accounted = co_await state.disk_block_cache->get_size();
      value = std::to_string(accounted);
      co_await sink.emit_store("qelclient.cache.file.quota.size", value, kNoTags);
      bool cancelled = false;
      auto size = co_await measure_folder(state.disk_block_cache->folder(), state.token, cancelled);
      if (cancelled) co_return;
      if (size) {
        value = std::to_string(*size);
        co_await sink.emit_store("qelclient.cache.file.real.size", value, kNoTags);
      }
    }
  }
}

}  // namespace qelnativeclient_core
