#include "orb_qel_sdk/asynchronous/reader.hpp"

namespace orb_qel_sdk::asynchronous::reader {

asio::awaitable<std::expected<std::size_t, std::string>> read_at_most(BodySource& reader,
                                                                      std::string& buffer,
                                                                      std::size_t max) {
  std::size_t appended = 0;
  if (max == 0) co_return appended;
  for (;;) {
    ReadResult item = co_await reader.next();
    if (!item) co_return std::unexpected(std::move(item.error()));
    if (!item->has_value()) co_return appended;
    const Chunk& chunk = **item;
    const std::size_t take = std::min(chunk.size(), max - appended);
    buffer.append(chunk.view().substr(0, take));
    appended += take;
    if (appended >= max) co_return appended;
  }
}

}  // namespace orb_qel_sdk::asynchronous::reader
