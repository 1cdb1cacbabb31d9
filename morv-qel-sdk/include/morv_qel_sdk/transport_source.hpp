// The seam between the transport and whatever chooses the instance of each request.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "morv_qel_sdk/error.hpp"

namespace morv_qel_sdk::transport {

// Where requests go when no fixed endpoint is configured: picks an instance per request and hears
// how the exchange went.
class AddressSource {
 public:
  virtual ~AddressSource() = default;
  virtual asio::awaitable<Result<asio::ip::tcp::endpoint>> get_addr() = 0;
  virtual void cnt_success(const asio::ip::tcp::endpoint& addr) = 0;
  virtual void cnt_fail(const asio::ip::tcp::endpoint& addr) = 0;
};

}  // namespace morv_qel_sdk::transport
