#include "http_pump.hpp"

#include "http_driver.hpp"

namespace qel_platform::http_internal {

asio::awaitable<void> pump_body(std::shared_ptr<HttpTransfer> t,
                                std::shared_ptr<HttpBodySource> source,
                                HttpTransfer::PumpControl* control) {
  bool stopped = false;
  try {
    for (;;) {
      bool wait = false;
      {
        std::lock_guard lk(t->mu);
        if (t->done || t->up_eof || t->up_error) break;
        wait = t->up_bytes >= t->up_limit;
      }
      if (wait) {
        if (!co_await t->pump_sig->wait()) {
          stopped = true;
          break;
        }
        continue;
      }
      ChunkResult<std::string> r;
      try {
        r = co_await source->next();
      } catch (const asio::system_error& ex) {
        if (ex.code() == asio::error::operation_aborted) throw;
        r = std::unexpected(std::string(ex.what()));
      } catch (const std::exception& ex) {
        r = std::unexpected(std::string(ex.what()));
      }
      bool resume = false;
      {
        std::lock_guard lk(t->mu);
        if (t->done) break;
        if (!r)
          t->fail_body(std::move(r.error()));
        else if (!*r)
          t->up_eof = true;
        else if (!(*r)->empty()) {
          t->up_bytes += (*r)->size();
          t->up_q.push_back(std::move(**r));
        }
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
