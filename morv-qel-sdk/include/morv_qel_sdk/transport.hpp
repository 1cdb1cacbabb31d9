// Sending one prepared request of the internal SDK: the request URL, and the transport to a fixed
// endpoint (or to an address an address source picks) over the platform HTTP engine.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <qel_platform/http.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "morv_qel_sdk/common.hpp"
#include "morv_qel_sdk/config.hpp"
#include "morv_qel_sdk/error.hpp"
#include "morv_qel_sdk/http.hpp"
#include "morv_qel_sdk/response.hpp"

namespace morv_qel_sdk::transport {

// The request URL: "{scheme}://{bucket}.{endpoint}/{key}" for an endpoint that names the service
// itself, else "{scheme}://{endpoint}/{bucket}/{key}"; the key percent-encoded with "/" kept,
// the bucket of the path form percent-encoded (names that pass the bucket check are unchanged).
std::string get_url_from_endpoint(std::string_view scheme, std::string_view endpoint,
                                  std::string_view bucket, std::string_view key);

// True for the endpoints that take the bucket into the host name.
bool is_service_domain(std::string_view endpoint);

// Where requests go when no fixed endpoint is configured: picks an instance per request and hears
// how the exchange went.
class AddressSource {
 public:
  virtual ~AddressSource() = default;
  virtual asio::awaitable<Result<asio::ip::tcp::endpoint>> get_addr() = 0;
  virtual void cnt_success(const asio::ip::tcp::endpoint& addr) = 0;
  virtual void cnt_fail(const asio::ip::tcp::endpoint& addr) = 0;
};

// The address as "a.b.c.d:port" or "[v6]:port".
std::string address_text(const asio::ip::tcp::endpoint& addr);

// Headers whose values never reach a log line.
bool is_secret_header(std::string_view name);

class QelTransport {
 public:
  QelTransport(std::shared_ptr<qel_platform::HttpClient> http,
               std::shared_ptr<const config::ConfigHolder> config,
               std::shared_ptr<AddressSource> addresses = nullptr)
      : http_(std::move(http)), config_(std::move(config)), addresses_(std::move(addresses)) {}

  // Sends the request and answers the response of any status; a failure before a response is
  // "Request failed: " and the HTTP client's text, without a cause.
  asio::awaitable<Result<http::Response>> execute(http::HttpMethod method,
                                                  qel_platform::HttpHeaders headers,
                                                  std::shared_ptr<reader::BodyStream> body,
                                                  std::optional<std::uint64_t> body_length,
                                                  std::string bucket, std::string key,
                                                  std::optional<common::TextMap> query);

  const std::shared_ptr<qel_platform::HttpClient>& http() const { return http_; }
  const std::shared_ptr<const config::ConfigHolder>& config() const { return config_; }

 private:
  std::shared_ptr<qel_platform::HttpClient> http_;
  std::shared_ptr<const config::ConfigHolder> config_;
  std::shared_ptr<AddressSource> addresses_;
};

// Form-encodes query pairs ("name=value", "&"-joined; a blank as "+").
std::string form_encode_query(const common::TextMap& query);

}  // namespace morv_qel_sdk::transport
