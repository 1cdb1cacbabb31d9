/*
 * Presents an HTTP response with a body stream that can be taken once, whether it comes from the
 * platform client or is assembled from parts. `from_platform` keeps the platform response shared
 * between the `Response`, which can cancel it, and the body, which pulls chunks from it.
 */
#include "morv_qel_sdk/response.hpp"

#include <algorithm>

#include "morv_qel_sdk/common.hpp"

namespace morv_qel_sdk::http {

namespace {

class EmptyBody final : public reader::BodyStream {
 public:
  asio::awaitable<reader::ChunkResult> next() override { co_return std::optional<reader::Bytes>{}; }
};

// Shares ownership of the response, so the stream stays usable after the `Response` it came from
// is gone.
class PlatformBody final : public reader::BodyStream {
 public:
  explicit PlatformBody(std::shared_ptr<qel_platform::HttpResponse> r) : r_(std::move(r)) {}
  asio::awaitable<reader::ChunkResult> next() override {
    auto c = co_await r_->next_chunk();
    if (!c)
      co_return std::unexpected(reader::IoError{reader::IoError::Kind::Other, c.error().message});
    co_return std::move(*c);
  }

 private:
  std::shared_ptr<qel_platform::HttpResponse> r_;
};

}  // namespace

Response::Response(std::uint16_t status, qel_platform::HttpHeaders headers,
                   std::shared_ptr<reader::BodyStream> body,
                   std::optional<asio::ip::tcp::endpoint> peer)
    : status_(status),
      headers_(std::move(headers)),
      peer_(std::move(peer)),
      body_(std::move(body)) {
  for (auto& [n, v] : headers_) {
    std::transform(n.begin(), n.end(), n.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    // A leading plus sign is refused explicitly. If the header occurs twice, the later one
    // decides.
    if (n == "content-length")
      content_length_ = v.starts_with('+') ? std::nullopt : common::parse_decimal<std::uint64_t>(v);
  }
  if (!body_) body_ = std::make_shared<EmptyBody>();
}

// Status, headers, length and peer are read first, because `response` is then moved into shared
// ownership.
Response Response::from_platform(qel_platform::HttpResponse response) {
  Response out;
  out.status_ = response.status();
  out.headers_ = response.headers();
  out.content_length_ = response.content_length();
  out.peer_ = response.peer();
  out.platform_ = std::make_shared<qel_platform::HttpResponse>(std::move(response));
  out.body_ = std::make_shared<PlatformBody>(out.platform_);
  return out;
}

// Leaves an empty body behind, so a second call returns a stream that ends at once, not null.
std::shared_ptr<reader::BodyStream> Response::take_body() {
  auto b = std::move(body_);
  body_ = std::make_shared<EmptyBody>();
  if (!b) b = std::make_shared<EmptyBody>();
  return b;
}

// Still works after `take_body`, since `platform_` is held separately. Without a platform response
// it does nothing.
void Response::cancel() {
  if (platform_) platform_->cancel();
}

// Delivers the chunks first, then `failure_` if set, and repeats that result on later calls.
asio::awaitable<reader::ChunkResult> ChunkListBody::next() {
  if (next_ < chunks_.size())
    co_return std::optional<reader::Bytes>{reader::Bytes::copy_from(chunks_[next_++])};
  if (failure_) co_return std::unexpected(*failure_);
  co_return std::optional<reader::Bytes>{};
}

std::string peer_text(const asio::ip::tcp::endpoint& peer) {
  const auto& a = peer.address();
  // Brackets separate an IPv6 address from the port, as in `[::1]:80`.
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), peer.port());
  return fmt::format("{}:{}", a.to_string(), peer.port());
}

}  // namespace morv_qel_sdk::http
