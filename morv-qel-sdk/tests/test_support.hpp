// Shared support of the internal SDK tests: a runtime for the whole process, a blocking runner,
// canned responses and the emulators run as child processes (the consul agent emulator shared by
// the whole binary).
#pragma once

#include <gtest/gtest.h>

#include <consul_agent.hpp>
#include <cstdlib>
#include <emulator_process.hpp>
#include <memory>
#include <qel_platform/http.hpp>
#include <qel_platform/runtime.hpp>
#include <stdexcept>
#include <string>
#include <test_runtime.hpp>
#include <utility>
#include <vector>

#include "morv_qel_sdk/response.hpp"

namespace morv_test {

using qel_test::run;
using qel_test::test_runtime;

// A canned response: status, headers (in order) and body chunks, optionally failing at the end.
inline morv_qel_sdk::http::Response canned(
    std::uint16_t status, qel_platform::HttpHeaders headers, std::vector<std::string> chunks = {},
    std::optional<std::string> failure = std::nullopt,
    std::optional<asio::ip::tcp::endpoint> peer = std::nullopt) {
  std::optional<morv_qel_sdk::reader::IoError> f;
  if (failure)
    f = morv_qel_sdk::reader::IoError{morv_qel_sdk::reader::IoError::Kind::Other, *failure};
  return morv_qel_sdk::http::Response(
      status, std::move(headers),
      std::make_shared<morv_qel_sdk::http::ChunkListBody>(std::move(chunks), std::move(f)),
      std::move(peer));
}

// The HTTP client of control requests and plain exchanges in tests.
inline std::shared_ptr<qel_platform::HttpClient> plain_client() {
  static auto* c =
      new std::shared_ptr<qel_platform::HttpClient>(*qel_platform::HttpClient::create({}));
  return *c;
}

struct Exchange {
  int status = -1;
  std::string body;
};

inline Exchange http_call(qel_platform::HttpMethod m, std::string url, std::string body = {}) {
  return run([](qel_platform::HttpMethod m, std::string url,
                std::string b) -> asio::awaitable<Exchange> {
    qel_platform::HttpRequest rq(m, std::move(url));
    if (!b.empty() || m == qel_platform::HttpMethod::Post || m == qel_platform::HttpMethod::Put) {
      rq.headers.emplace_back("Content-Type", "application/json");
      rq.body = std::make_shared<qel_platform::BufferBodySource>(
          std::vector<qel_platform::Bytes>{qel_platform::Bytes::copy_from(b)});
      rq.body_length = b.size();
    }
    auto client = plain_client();
    auto rs = co_await client->send(std::move(rq));
    Exchange ex;
    if (!rs) {
      ex.body = rs.error().message;
      co_return ex;
    }
    ex.status = rs->status();
    for (;;) {
      auto ch = co_await rs->next_chunk();
      if (!ch || !*ch) break;
      ex.body.append((*ch)->view());
    }
    co_return ex;
  }(m, std::move(url), std::move(body)));
}

// An emulator from tests/emulators (`module`) run as a child process
// (tests/support/emulator_process.hpp); base() is its URL on 127.0.0.1.
class ChildEmulator : public qel_test::EmulatorProcess {
 public:
  explicit ChildEmulator(std::string module, std::vector<std::string> args = {})
      : EmulatorProcess(std::move(module), std::move(args)) {}
  std::string base() const { return endpoint(); }
};

// The consul agent emulator of the whole test binary (tests/support/consul_agent.hpp).
inline qel_test::EmulatorProcess& agent() { return qel_test::process_consul_agent(); }

}  // namespace morv_test
