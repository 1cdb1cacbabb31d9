// Shared support of the internal SDK tests: a runtime for the whole process, a blocking runner,
// canned responses and the consul agent emulator run as a child process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <qel_platform/http.hpp>
#include <qel_platform/runtime.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "morv_qel_sdk/response.hpp"

namespace morv_test {

// Lives for the whole process: process-wide HTTP clients may still complete waits on it at exit.
inline std::shared_ptr<qel_platform::Runtime> test_runtime() {
  static auto* rt = new std::shared_ptr<qel_platform::Runtime>([] {
    qel_platform::RuntimeOptions o;
    o.worker_threads = 2;
    o.blocking_threads = 2;
    return *qel_platform::Runtime::create(o);
  }());
  return *rt;
}

template <class T>
T run(asio::awaitable<T> task) {
  auto r = test_runtime()->block_on(std::move(task));
  if (!r) throw std::runtime_error("task failed: " + r.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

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

// An emulator from tests/emulators run as a child process; it prints "PORT <n>" once it listens
// and ends when its stdin closes.
class ChildEmulator {
 public:
  explicit ChildEmulator(std::vector<std::string> args) {
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      const std::string tests = std::string(QEL_SOURCE_DIR) + "/tests";
      if (::chdir(tests.c_str()) != 0) _exit(127);
      ::setenv("PYTHONPATH", tests.c_str(), 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>("python3"));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[256];
    while (f && std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "PORT %d", &port_) == 1) break;
    }
    if (f) std::fclose(f);
  }
  ~ChildEmulator() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
        ::usleep(100000);
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  ChildEmulator(const ChildEmulator&) = delete;
  ChildEmulator& operator=(const ChildEmulator&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// The consul agent emulator of the whole test binary; the process's agent address (read once per
// process, before its first lookup) points at it, and no host family variable is set.
inline ChildEmulator& agent() {
  static auto* e = [] {
    auto* emu = new ChildEmulator({"-m", "emulators.consul_agent", "--port", "0", "--stdin-watch"});
    ::setenv("CONSUL_HTTP_HOST", "127.0.0.1", 1);
    ::setenv("CONSUL_HTTP_PORT", std::to_string(emu->port()).c_str(), 1);
    ::setenv("CONSUL_HTTP_TIMEOUT", "5000", 1);
    ::unsetenv("MORV_HOST_IP");
    ::unsetenv("MORV_HOST_IPV6");
    return emu;
  }();
  return *e;
}

}  // namespace morv_test
