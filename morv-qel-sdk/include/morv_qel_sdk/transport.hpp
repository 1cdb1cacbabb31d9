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
#include <vector>

#include "morv_qel_sdk/address.hpp"
#include "morv_qel_sdk/common.hpp"
#include "morv_qel_sdk/config.hpp"
#include "morv_qel_sdk/error.hpp"
#include "morv_qel_sdk/http.hpp"
#include "morv_qel_sdk/response.hpp"
#include "morv_qel_sdk/transport_source.hpp"

namespace morv_qel_sdk::transport {

// The request URL: "{scheme}://{bucket}.{endpoint}/{key}" for an endpoint that names the service
// itself, else "{scheme}://{endpoint}/{bucket}/{key}"; the key percent-encoded with "/" kept,
// the bucket of the path form percent-encoded (names that pass the bucket check are unchanged).
std::string get_url_from_endpoint(std::string_view scheme, std::string_view endpoint,
                                  std::string_view bucket, std::string_view key);

// True for the endpoints that take the bucket into the host name.
bool is_service_domain(std::string_view endpoint);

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
  // "Request failed: " and the HTTP client's text, without a cause. A request that must not be
  // sent twice (`fresh_connection`) goes out on a connection of its own, so the HTTP client never
  // sends it again by itself when a kept-alive connection turns out closed. `body_lender`: the
  // engine's request's (qel_platform::HttpRequest::body_lender).
  asio::awaitable<Result<http::Response>> execute(
      http::HttpMethod method, qel_platform::HttpHeaders headers,
      std::shared_ptr<reader::BodyStream> body, std::optional<std::uint64_t> body_length,
      std::string bucket, std::string key, std::optional<common::TextMap> query,
      bool fresh_connection = false, qel_platform::BodyLenderPtr body_lender = nullptr);

  const std::shared_ptr<qel_platform::HttpClient>& http() const { return http_; }
  const std::shared_ptr<const config::ConfigHolder>& config() const { return config_; }
  const std::shared_ptr<AddressSource>& addresses() const { return addresses_; }

 private:
  std::shared_ptr<qel_platform::HttpClient> http_;
  std::shared_ptr<const config::ConfigHolder> config_;
  std::shared_ptr<AddressSource> addresses_;
};

// The address source of a bucket client: the naming-service task (use_ruk; its zone the
// configured ruk_idc, else the idc) or a consul lookup of get_service_name() with the configured
// idc, cluster and address family (each none when empty). Fails only when the task cannot build
// its HTTP client.
Result<ServiceResolver> build_resolver(bool use_ruk, const config::ConfigHolder& config,
                                       std::string_view bucket, ruk::RukOptions options = {});

// The transport of a bucket client: to the configured endpoint when there is one; else through an
// address manager over `static_addrs` when not empty (the test address list), or over
// build_resolver(config.use_ruk, ...). Awaits the manager's first resolution, whose error it
// answers. Logs its choice at debug level.
asio::awaitable<Result<std::shared_ptr<QelTransport>>> create_transport(
    std::shared_ptr<qel_platform::HttpClient> http,
    std::shared_ptr<const config::ConfigHolder> config, std::string bucket,
    std::vector<asio::ip::tcp::endpoint> static_addrs = {}, AddrManagerOptions options = {});

// Form-encodes query pairs ("name=value", "&"-joined; a blank as "+").
std::string form_encode_query(const common::TextMap& query);

}  // namespace morv_qel_sdk::transport
