// The consumer side of an exchange (HttpResponse) and the hook by which the
// driver side asks for a wake-up at the end of the driver's round.
#include "http_transfer.hpp"

#include "http_driver.hpp"

namespace qel_platform {

void HttpTransfer::mark(unsigned what) {
  pending |= what;
  if (!in_dirty && drv) {
    in_dirty = true;
    drv->mark_dirty(this);
  }
}

HttpResponse::HttpResponse(std::shared_ptr<HttpTransfer> transfer)
    : transfer_(std::move(transfer)) {
  std::lock_guard lk(transfer_->mu);
  status_ = transfer_->status;
  // The head is complete and nothing else reads it: the one response takes it over.
  lines_ = std::move(transfer_->headers);
  content_length_ = transfer_->content_length;
  peer_ = transfer_->peer;
}

const HttpHeaders& HttpResponse::headers() const {
  if (!headers_) headers_ = lines_.lines();
  return *headers_;
}

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    cancel();
    transfer_ = std::move(other.transfer_);
    cancelled_ = other.cancelled_;
    status_ = other.status_;
    lines_ = std::move(other.lines_);
    headers_ = std::move(other.headers_);
    content_length_ = other.content_length_;
    peer_ = other.peer_;
  }
  return *this;
}

HttpResponse::~HttpResponse() { cancel(); }

void HttpResponse::cancel() {
  auto t = std::move(transfer_);
  if (!t) return;
  cancelled_ = true;
  if (made_before_fork(t->generation)) return;  // the parent's exchange: not ours to end
  {
    std::lock_guard lk(t->mu);
    if (t->done) return;
  }
  if (auto d = t->driver.lock()) d->post(HttpDriver::Op::Cancel, t);
}

std::optional<std::string_view> HttpResponse::header(std::string_view lower_name) const {
  std::optional<std::string_view> out;
  lines_.each([&](std::string_view n, std::string_view v) {
    if (n == lower_name) out = v;
  });
  return out;
}

size_t HttpResponse::buffered_bytes() const {
  if (!transfer_) return 0;
  std::lock_guard lk(transfer_->mu);
  return transfer_->down_bytes;
}

asio::awaitable<ChunkResult<HttpError>> HttpResponse::next_chunk() {
  auto t = transfer_;
  if (!t) {
    // A cancelled body must not read as a complete one.
    if (cancelled_)
      co_return std::unexpected(make_error(HttpErrorKind::Cancelled, "request cancelled"));
    co_return std::optional<Bytes>{};
  }
  if (made_before_fork(t->generation)) co_return std::unexpected(forked_error());
  for (;;) {
    std::optional<Bytes> chunk;
    bool resume = false;
    {
      std::lock_guard lk(t->mu);
      if (!t->down_q.empty()) {
        chunk = std::move(t->down_q.front());
        t->down_q.pop_front();
        t->down_bytes -= chunk->size();
        if (t->recv_paused && !t->resume_posted && t->down_bytes <= t->down_limit / 2) {
          t->resume_posted = true;
          resume = true;
        }
      } else if (t->done) {
        if (t->error) co_return std::unexpected(*t->error);
        co_return std::optional<Bytes>{};
      }
    }
    if (chunk) {
      if (resume)
        if (auto d = t->driver.lock()) d->post(HttpDriver::Op::Resume, t);
      co_return chunk;
    }
    if (!co_await t->data_sig->wait())
      co_return std::unexpected(make_error(HttpErrorKind::Cancelled, "body read cancelled"));
  }
}
}  // namespace qel_platform
