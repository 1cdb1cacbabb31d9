#include "http_pump.hpp"

#include "http_driver.hpp"

namespace qel_platform::http_internal {

namespace {

// The source's next chunk; an I/O failure or an exception (but the cancellation of the caller,
// rethrown) becomes an error text.
asio::awaitable<ChunkResult<std::string>> next_chunk(HttpBodySource& source) {
  try {
    co_return co_await source.next();
  } catch (const asio::system_error& ex) {
    if (ex.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(std::string(ex.what()));
  } catch (const std::exception& ex) {
    co_return std::unexpected(std::string(ex.what()));
  }
}

// Puts what the source answered into the transfer's queue, under its lock.
void queue_chunk(HttpTransfer& t, ChunkResult<std::string> r, uint64_t& queued) {
  if (!r)
    t.fail_body(std::move(r.error()));
  else if (!*r)
    t.up_eof = true;
  else if (!(*r)->empty()) {
    queued += (*r)->size();
    t.up_bytes += (*r)->size();
    t.up_q.push_back(std::move(**r));
  }
}

// Once the declared length is queued the body is complete (libcurl sends no more than that):
// it ends without the source being asked again.
bool body_complete(HttpTransfer& t, uint64_t queued) {
  if (t.up_eof || t.up_error) return true;
  if (t.up_length && queued >= *t.up_length) {
    t.up_eof = true;
    return true;
  }
  return false;
}

}  // namespace

asio::awaitable<std::optional<uint64_t>> queue_first_chunk(HttpTransfer& t,
                                                           HttpBodySource& source) {
  uint64_t queued = 0;
  {
    std::lock_guard lk(t.mu);
    if (body_complete(t, queued)) co_return std::nullopt;
  }
  auto r = co_await next_chunk(source);
  std::lock_guard lk(t.mu);
  queue_chunk(t, std::move(r), queued);
  if (body_complete(t, queued)) co_return std::nullopt;
  co_return queued;
}

asio::awaitable<void> pump_body(std::shared_ptr<HttpTransfer> t,
                                std::shared_ptr<HttpBodySource> source,
                                HttpTransfer::PumpControl* control, uint64_t queued) {
  bool stopped = false;
  try {
    for (;;) {
      bool wait = false;
      {
        std::lock_guard lk(t->mu);
        if (t->done || body_complete(*t, queued)) break;
        wait = t->up_bytes >= t->up_limit;
      }
      if (wait) {
        if (!co_await t->pump_sig->wait()) {
          stopped = true;
          break;
        }
        continue;
      }
      ChunkResult<std::string> r = co_await next_chunk(*source);
      bool resume = false;
      {
        std::lock_guard lk(t->mu);
        if (t->done) break;
        queue_chunk(*t, std::move(r), queued);
        resume = t->send_paused;
      }
      if (resume)
        if (auto d = t->driver.lock()) d->post(HttpDriver::Op::Resume, t);
    }
  } catch (...) {
    stopped = true;  // cancelled (the transfer ended, or the runtime shut down)
  }
  bool resume = false;
  {
    std::lock_guard lk(t->mu);
    t->pump.reset();
    if (stopped && !t->done && !t->up_eof && !t->up_error) {
      t->fail_body("request body stopped: its task was cancelled");
      resume = true;
    }
  }
  if (resume)
    if (auto d = t->driver.lock()) d->post(HttpDriver::Op::Resume, t);
  if (control) control->running = false;
  source.reset();
}
}  // namespace qel_platform::http_internal
