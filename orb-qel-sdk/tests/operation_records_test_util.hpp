// Helpers shared by the operation record tests: expected request shapes and
// a compact way to compare them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "orb_qel_sdk/body_reader.hpp"
#include "orb_qel_sdk/config.hpp"
#include "orb_qel_sdk/rate_limiter.hpp"
#include "orb_qel_sdk/record_support.hpp"

namespace records_test {

using orb_qel_sdk::http::HeaderMap;
using orb_qel_sdk::http::HttpMethod;
using orb_qel_sdk::http::QueryMap;
using orb_qel_sdk::internal::Request;

inline const orb_qel_sdk::config::ConfigHolder& default_config() {
  static const orb_qel_sdk::config::ConfigHolder c{};
  return c;
}

inline const orb_qel_sdk::config::ConfigHolder& raw_meta_config() {
  static const orb_qel_sdk::config::ConfigHolder c = [] {
    orb_qel_sdk::config::ConfigHolder h{};
    h.disable_encoding_meta = true;
    return h;
  }();
  return c;
}

// The parts of a translated request a test pins down.
struct Shape {
  std::string operation;
  HttpMethod method = HttpMethod::Get;
  std::string bucket;
  std::string key;
  HeaderMap header;
  std::optional<QueryMap> query;
};

inline void expect_shape(const Request& r, const Shape& s) {
  EXPECT_EQ(r.operation, s.operation);
  EXPECT_EQ(r.method, s.method);
  EXPECT_EQ(r.bucket, s.bucket);
  EXPECT_EQ(r.key, s.key);
  EXPECT_EQ(r.header, s.header);
  EXPECT_EQ(r.query, s.query);
}

// The message of a client error, or a marker when the result is not one.
template <class T>
std::string client_message(const orb_qel_sdk::internal::Result<T>& r) {
  if (r) return "<success>";
  const auto* c = r.error().as_client_error();
  return c ? c->message : "<server error>";
}

inline orb_qel_sdk::DateTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

}  // namespace records_test

namespace records_test {

// A blocking listener that drops every event, and an asynchronous one.
struct NullBlockingSender final : orb_qel_sdk::common::DataTransferSender {
  bool send(orb_qel_sdk::common::DataTransferStatus) override { return true; }
};
inline std::shared_ptr<orb_qel_sdk::common::AsyncDataTransferSender> async_sender() {
  return orb_qel_sdk::common::AsyncDataTransferSender::channel(4).first;
}

}  // namespace records_test

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace records_test {

// Every byte of a request body, read to its end ("<error: ...>" on failure).
inline std::string drain(const orb_qel_sdk::internal::RequestBody& body) {
  std::string out;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await body->next();
          if (!r) {
            out = "<error: " + r.error() + ">";
            co_return;
          }
          if (!*r) co_return;
          out.append((*r)->view());
        }
      },
      asio::detached);
  io.run();
  return out;
}

}  // namespace records_test

namespace records_test {

inline orb_qel_sdk::reader::Chunk chunk(std::string_view text) {
  return qel_platform::Bytes::copy_from(text);
}
inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace records_test
