// Service discovery through the host's consul agent: the agent address and HTTP client of the
// process, the discovery error, and one lookup client per query that keeps its last answer and
// revalidates it with the agent's result hash.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qel_platform/http.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel_platform::json {
class Reader;
struct Error;
}  // namespace qel_platform::json

namespace morv_sd {

enum class AddrFamily : std::uint8_t { DualStack, V6, V4 };
// "dual-stack", "v6", "v4".
std::string_view to_string(AddrFamily f);

// The discovery error.
class Error {
 public:
  enum class Kind : std::uint8_t { InvalidParam, HttpClient, Message, NoEndpoint };

  static Error invalid_param(std::string message, std::optional<std::string> source_debug) {
    return Error(Kind::InvalidParam, std::move(message), std::move(source_debug));
  }
  static Error http_client(std::string text) {
    return Error(Kind::HttpClient, std::move(text), std::nullopt);
  }
  static Error message(std::string text) {
    return Error(Kind::Message, std::move(text), std::nullopt);
  }
  static Error no_endpoint() { return Error(Kind::NoEndpoint, {}, std::nullopt); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const std::optional<std::string>& source() const { return source_; }
  // "Invalid param: {}, source: {}", "HTTP client error: {}", "Message: {}", "No endpoint".
  std::string to_string() const;

 private:
  Error(Kind k, std::string text, std::optional<std::string> source)
      : kind_(k), text_(std::move(text)), source_(std::move(source)) {}
  Kind kind_;
  std::string text_;
  std::optional<std::string> source_;
};

template <class T>
using Result = std::expected<T, Error>;

// Reads an environment variable; none when unset.
using EnvGetter = std::function<std::optional<std::string>(std::string_view)>;
// The process environment.
EnvGetter process_env();

// The agent address from the environment: the first non-empty of CONSUL_HTTP_HOST, MY_HOST_IP,
// JEX_HOST_IP, MY_HOST_IPV6 (else 127.0.0.1), which must be an IP literal, and CONSUL_HTTP_PORT
// (unsigned 16-bit, a leading "+" allowed; else 2280). "host:port", an IPv6 host in brackets.
Result<std::string> consul_addr_from(const EnvGetter& env);
// CONSUL_HTTP_TIMEOUT in milliseconds (unsigned, a leading "+" allowed; else 500). A value of 0
// gives the shortest time-out (1 ms), never "no time-out".
std::chrono::milliseconds consul_timeout_from(const EnvGetter& env);

// The process's agent address, computed once.
const Result<std::string>& CONSUL_ADDR();
// The process's agent HTTP client, built once per process (again in a forked child) and never
// destroyed, so lookups finishing during exit never meet a destroyed client.
Result<std::shared_ptr<qel_platform::HttpClient>> HTTP_CLIENT();

namespace consul {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// One discovered instance.
struct Endpoint {
  asio::ip::tcp::endpoint address;
  std::map<std::string, std::string> tags;
  std::uint32_t weight = 10;
};

// One answer of the agent: its instances in order and its result hash.
struct Response {
  std::vector<std::shared_ptr<const Endpoint>> endpoints;
  std::string hash;
};

// One element of the agent's JSON answer.
struct Data {
  std::string host;
  std::uint16_t port = 0;
  std::map<std::string, std::string> tags;
};
std::expected<void, qel_platform::json::Error> read_json(qel_platform::json::Reader& r, Data& out);

// The weight of a tag map: "weight" as an unsigned 32-bit decimal (a leading "+" allowed), else 10.
std::uint32_t weight_of(const std::map<std::string, std::string>& tags);

// The prepared agent request.
struct PreparedRequest {
  std::string url;  // "http://{agent}/v1/lookup/name?..." (form-encoded query)
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::chrono::milliseconds> timeout;
};

class Client;

struct Builder {
  std::optional<std::uint64_t> limit;
  std::chrono::milliseconds ttl{15000};
  std::optional<std::chrono::milliseconds> timeout;
  std::string name;
  std::optional<std::string> idc;
  std::optional<std::string> cluster;
  std::optional<AddrFamily> family;
  std::optional<AddrFamily> unique;

  // The settings of a service name, the families from MORV_HOST_IP / MORV_HOST_IPV6.
  static Builder create(std::string name, const EnvGetter& env = process_env());

  // The query parameters in their order.
  std::vector<std::pair<std::string, std::string>> query() const;
  // A client on the process's agent address and HTTP client.
  Client build() const;
  // A client on the given agent address ("host:port") and HTTP client.
  Client build_with(Result<std::string> agent,
                    Result<std::shared_ptr<qel_platform::HttpClient>> http, Clock clock = {}) const;
};

// One query's lookup client. Not thread-safe: used under its owner's lock.
class Client {
 public:
  // The last answer while it is fresh; else asks the agent (with the last hash, when there is a
  // last answer) and keeps a good answer for the time to live.
  asio::awaitable<Result<std::shared_ptr<const Response>>> lookup();
  // Moves the expiry to now plus the time to live (requires a last answer).
  void update_ttl();

  const PreparedRequest& request() const { return request_; }
  std::shared_ptr<const Response> last() const { return last_; }
  std::optional<std::chrono::steady_clock::time_point> expiry() const { return expiry_; }
  bool fresh() const;

 private:
  friend struct Builder;
  Client() = default;
  std::chrono::steady_clock::time_point now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
  }

  PreparedRequest request_;
  Result<std::string> agent_error_{std::string()};
  Result<std::shared_ptr<qel_platform::HttpClient>> http_{nullptr};
  std::chrono::milliseconds ttl_{15000};
  Clock clock_;
  std::shared_ptr<const Response> last_;
  std::optional<std::chrono::steady_clock::time_point> expiry_;
};

}  // namespace consul
}  // namespace morv_sd
