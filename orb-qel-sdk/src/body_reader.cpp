#include "orb_qel_sdk/body_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <qel_platform/asio_compat.hpp>
#include <qel_platform/crc64.hpp>

namespace orb_qel_sdk::internal {

std::uint64_t combine_crc64(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2) {
  if (len2 == 0) return crc1;
  return qel_platform::crc64_combine(crc1, crc2, len2);
}

}  // namespace orb_qel_sdk::internal

namespace orb_qel_sdk::reader {
namespace {

using common::DataTransferType;

ReadResult io_error(std::string text) { return std::unexpected(std::move(text)); }
ReadResult end_of_body() { return std::optional<Chunk>{}; }
ReadResult chunk_result(Chunk c) { return std::optional<Chunk>{std::move(c)}; }

std::string premature_end(std::int64_t expected, std::int64_t actual) {
  return fmt::format("premature end, expected {}, actual {}", expected, actual);
}

}  // namespace

void MultiBytes::push(Chunk chunk) {
  total_ += static_cast<std::int64_t>(chunk.size());
  chunks_.push_back(std::move(chunk));
}

asio::awaitable<ReadResult> MultiBytes::next() {
  if (chunks_.empty()) co_return end_of_body();
  Chunk c = std::move(chunks_.front());
  chunks_.pop_front();
  co_return chunk_result(std::move(c));
}

asio::awaitable<ReadResult> StreamVec::next() {
  if (done_ || !data_) co_return end_of_body();
  done_ = true;
  Chunk c = Chunk::copy_from(std::string_view(*data_));
  data_.reset();
  co_return chunk_result(std::move(c));
}

asio::awaitable<ReadResult> ResponseBodySource::next() {
  auto r = co_await response_.next_chunk();
  if (!r) co_return io_error(r.error().message);
  co_return std::move(*r);
}

InternalReader::InternalReader(std::shared_ptr<BodySource> source,
                               std::optional<std::int64_t> declared_size)
    : source_(std::move(source)), declared_size_(declared_size) {}

InternalReader BuildMultiBufferReader::create(MultiBytes bytes) {
  const std::int64_t total = bytes.total_length();
  return InternalReader::sized(std::make_shared<MultiBytes>(std::move(bytes)), total);
}

InternalReader BuildBufferReader::create(StreamVec data) {
  const std::int64_t size = data.size();
  return InternalReader::sized(std::make_shared<StreamVec>(std::move(data)), size);
}

asio::awaitable<void> InternalReader::async_send_data_transfer_status(DataTransferType type,
                                                                      std::int64_t chunk_bytes) {
  if (!listener_) co_return;
  common::DataTransferStatus status(type, facts_.retry_count);
  status.operation = facts_.operation;
  status.bucket = facts_.bucket;
  status.key = facts_.key;
  status.consumed_bytes = consumed_;
  status.total_bytes = declared_size_.value_or(-1);
  status.chunk_bytes = chunk_bytes;
  // A closed receiver drops the event; the body goes on.
  co_await listener_->send(std::move(status));
}

asio::awaitable<ReadResult> InternalReader::next() {
  if (finished_) co_return end_of_body();
  if (started_) {
    started_ = false;
    if (listener_) co_await async_send_data_transfer_status(DataTransferType::Started, -1);
  }
  ReadResult r = co_await source_->next();
  if (!r) {
    if (listener_) co_await async_send_data_transfer_status(DataTransferType::Failed, -1);
    co_return r;
  }
  if (!r->has_value()) {
    if (declared_size_ && consumed_ < *declared_size_) {
      std::string err = premature_end(*declared_size_, consumed_);
      if (listener_) co_await async_send_data_transfer_status(DataTransferType::Failed, -1);
      co_return io_error(std::move(err));
    }
    if (!finished_) {
      finished_ = true;
      if (listener_) co_await async_send_data_transfer_status(DataTransferType::Succeeded, -1);
    }
    co_return end_of_body();
  }
  const auto n = static_cast<std::int64_t>((*r)->size());
  consumed_ += n;
  if (n > 0) {
    if (listener_) co_await async_send_data_transfer_status(DataTransferType::Progress, n);
    if (declared_size_ && consumed_ == *declared_size_ && !finished_) {
      finished_ = true;
      if (listener_) co_await async_send_data_transfer_status(DataTransferType::Succeeded, -1);
    }
  }
  co_return r;
}

MultifunctionalReader::MultifunctionalReader(std::shared_ptr<BodySource> source, CrcCell crc_cell,
                                             std::int64_t content_length, RequestFacts facts,
                                             std::optional<std::uint64_t> target_crc64)
    : InternalReader(std::move(source), content_length >= 0
                                            ? std::optional<std::int64_t>(content_length)
                                            : std::nullopt),
      crc_cell_(std::move(crc_cell)),
      target_crc_(target_crc64) {
  facts_ = std::move(facts);
  if (crc_cell_) digest_ = 0;
}

std::expected<void, std::string> MultifunctionalReader::set_crc64() {
  if (!digest_ || !crc_cell_) return {};
  const std::uint64_t result =
      start_crc_
          ? internal::combine_crc64(*start_crc_, *digest_, static_cast<std::uint64_t>(consumed_))
          : *digest_;
  std::uint64_t expected = 0;
  if (!crc_cell_->compare_exchange_strong(expected, result)) return {};
  if (target_crc_ && *target_crc_ != result)
    return std::unexpected(fmt::format("expect crc64 {}, actual crc64 {}", *target_crc_, result));
  return {};
}

asio::awaitable<ReadResult> MultifunctionalReader::deliver(Chunk chunk, bool last) {
  if (limiter_) {
    const auto n = static_cast<std::int64_t>(chunk.size());
    while (auto wait = limiter_->acquire(n)) {
      if (++wait_count_ > kMaxAcquireTimes) {
        if (listener_) co_await async_send_data_transfer_status(DataTransferType::Failed, -1);
        co_return io_error("exceeded max acquire times");
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, *wait);
      auto [ec] = co_await timer.async_wait(qel_platform::compat::use_tuple);
      if (ec) co_return io_error(ec.message());
    }
    wait_count_ = 0;
  }
  if (listener_)
    co_await async_send_data_transfer_status(DataTransferType::Progress,
                                             static_cast<std::int64_t>(chunk.size()));
  if (last && !finished_) {
    finished_ = true;
    if (listener_) co_await async_send_data_transfer_status(DataTransferType::Succeeded, -1);
  }
  co_return chunk_result(std::move(chunk));
}

asio::awaitable<ReadResult> MultifunctionalReader::next() {
  if (finished_) co_return end_of_body();
  if (started_) {
    started_ = false;
    if (listener_) co_await async_send_data_transfer_status(DataTransferType::Started, -1);
  }
  ReadResult r = co_await source_->next();
  if (!r) {
    if (listener_) co_await async_send_data_transfer_status(DataTransferType::Failed, -1);
    co_return r;
  }
  if (!r->has_value()) {
    if (declared_size_ && consumed_ < *declared_size_) {
      std::string err = premature_end(*declared_size_, consumed_);
      if (listener_) co_await async_send_data_transfer_status(DataTransferType::Failed, -1);
      co_return io_error(std::move(err));
    }
    if (digest_) {
      if (auto crc = set_crc64(); !crc) co_return io_error(std::move(crc.error()));
    }
    if (!finished_) {
      finished_ = true;
      if (listener_) co_await async_send_data_transfer_status(DataTransferType::Succeeded, -1);
    }
    co_return end_of_body();
  }
  Chunk chunk = std::move(**r);
  if (chunk.empty()) co_return chunk_result(std::move(chunk));
  bool last = false;
  if (declared_size_) {
    const std::int64_t room = std::max<std::int64_t>(*declared_size_ - consumed_, 0);
    if (static_cast<std::int64_t>(chunk.size()) > room)
      chunk = chunk.slice(0, static_cast<std::size_t>(room));
    consumed_ += static_cast<std::int64_t>(chunk.size());
    if (digest_) digest_ = qel_platform::crc64_update(*digest_, chunk.view());
    if (consumed_ == *declared_size_) {
      last = true;
      if (digest_) {
        if (auto crc = set_crc64(); !crc) co_return io_error(std::move(crc.error()));
      }
    }
  } else {
    consumed_ += static_cast<std::int64_t>(chunk.size());
    if (digest_) digest_ = qel_platform::crc64_update(*digest_, chunk.view());
  }
  if (limiter_ || listener_) co_return co_await deliver(std::move(chunk), last);
  // Nothing to pace or tell: the chunk goes out without another frame.
  if (last) finished_ = true;
  co_return chunk_result(std::move(chunk));
}

}  // namespace orb_qel_sdk::reader
