#include "qelnativeclient_core/uni_client.hpp"

#include "qelnativeclient_core/error.hpp"

namespace qelnativeclient_core {

asio::awaitable<QelResult<GetObjectOutput>> UniClient::get_uploaded_part(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::optional<std::string> range, RateLimiter rate_limiter, std::optional<SSEType> sse) {
  if (upload_id.empty())
    co_return std::unexpected(new_qel_error("get_uploaded_part::upload_id is empty"));
  if (part_number <= 0) {
    co_return std::unexpected(new_qel_error("get_uploaded_part::part_number is less than 0"));
  }
  auto outcome = co_await do_get_uploaded_part(std::move(bucket), std::move(key),
                                               std::move(upload_id), part_number, std::move(range),
                                               std::move(rate_limiter), std::move(sse));
  co_return outcome;
}

asio::awaitable<QelResult<DeleteMultiOutput>> UniClient::delete_multi_objects_detailed(
    std::string bucket, std::vector<std::string> keys) {
  auto info = co_await delete_multi_objects(std::move(bucket), std::move(keys));
  if (!info) co_return std::unexpected(std::move(info.error()));
  co_return DeleteMultiOutput{std::move(*info), {}};
}

}  // namespace qelnativeclient_core
