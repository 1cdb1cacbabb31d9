// The HTTP response an operation reads: status, headers, declared length, the peer that
// answered and the body stream. Made from the platform's response, or built directly from
// canned parts (tests, replays).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <qel_platform/http.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "morv_qel_sdk/body.hpp"

namespace morv_qel_sdk::http {

class Response {
 public:
  Response() = default;
  // Header names are lower-cased; the declared length is the "content-length" header's when it
  // is a plain decimal number. A null body reads as empty.
  Response(std::uint16_t status, qel_platform::HttpHeaders headers,
           std::shared_ptr<reader::BodyStream> body,
           std::optional<asio::ip::tcp::endpoint> peer = std::nullopt);
  // Takes over the platform's response; its body failures become I/O failures carrying the
  // HTTP client's text.
  static Response from_platform(qel_platform::HttpResponse response);

  std::uint16_t status() const { return status_; }
  const qel_platform::HttpHeaders& headers() const { return headers_; }
  std::optional<std::uint64_t> content_length() const { return content_length_; }
  const std::optional<asio::ip::tcp::endpoint>& peer() const { return peer_; }
  // The body stream (never null); taking it leaves an empty body behind.
  std::shared_ptr<reader::BodyStream> take_body();
  // Ends a transfer still running (no effect for canned bodies).
  void cancel();

 private:
  std::uint16_t status_ = 0;
  qel_platform::HttpHeaders headers_;
  std::optional<std::uint64_t> content_length_;
  std::optional<asio::ip::tcp::endpoint> peer_;
  std::shared_ptr<reader::BodyStream> body_;
  std::shared_ptr<qel_platform::HttpResponse> platform_;
};

// A body of chunks known in advance, optionally ending in a failure instead of its end.
class ChunkListBody final : public reader::BodyStream {
 public:
  explicit ChunkListBody(std::vector<std::string> chunks,
                         std::optional<reader::IoError> failure = std::nullopt)
      : chunks_(std::move(chunks)), failure_(std::move(failure)) {}
  asio::awaitable<reader::ChunkResult> next() override;

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  std::optional<reader::IoError> failure_;
};

// The peer as address, colon, port (an IPv6 address in brackets).
std::string peer_text(const asio::ip::tcp::endpoint& peer);

}  // namespace morv_qel_sdk::http
