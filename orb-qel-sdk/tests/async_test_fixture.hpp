// Test support of the asynchronous client: a runtime whose sleeps are
// recorded and shortened, the service emulator run as a child process with
// its control endpoints, and a client built against it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qel_platform/http.hpp>
#include <qel_platform/runtime.hpp>

#include "orb_qel_sdk/asynchronous/qel.hpp"

namespace async_test {

using namespace std::chrono_literals;
namespace aq = orb_qel_sdk::asynchronous::qel;

// Spawns on a platform runtime; records every sleep it is asked for and
// sleeps `scale` of it (nothing by default).
class RecordingRuntime final : public orb_qel_sdk::asynchronous::common::AsyncRuntime {
 public:
  explicit RecordingRuntime(std::shared_ptr<qel_platform::Runtime> rt) : rt_(std::move(rt)) {}
  orb_qel_sdk::asynchronous::common::TaskHandle spawn(asio::awaitable<void> task) override {
    return rt_->spawn(std::move(task));
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d);
    }
    co_await qel_platform::sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d * scale_));
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    sleeps_.clear();
  }
  void set_scale(double s) { scale_ = s; }

 private:
  std::shared_ptr<qel_platform::Runtime> rt_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> sleeps_;
  double scale_ = 0.0;
};

// The tests' runtime lives for the whole process: the emulator's control
// client is a static too, and its driver thread may still complete a wait on
// this runtime while statics are being destroyed at exit.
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

// The service emulator as a child process (ends when its stdin closes).
class Emulator {
 public:
  Emulator() {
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
      ::execlp("python3", "python3", "-m", "emulators.qel_service", "--port", "0", "--ak", "AK", "--sk", "SK",
               "--bucket", "bkt:fns", "--bucket", "hbkt:hns", "--stdin-watch", (char*)nullptr);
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
    auto c = qel_platform::HttpClient::create({});
    if (c) control_ = std::move(*c);
  }
  ~Emulator() {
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
  int port() const { return port_; }
  std::string endpoint() const { return "http://localhost:" + std::to_string(port_); }

  // (status, body) of a control request.
  std::pair<int, std::string> control(qel_platform::HttpMethod method, const std::string& path,
                                      const std::string& body = "") {
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    return run([](std::shared_ptr<qel_platform::HttpClient> c, qel_platform::HttpMethod m, std::string url,
                  std::string b) -> asio::awaitable<std::pair<int, std::string>> {
      qel_platform::HttpRequest rq;
      rq.method = m;
      rq.url = std::move(url);
      if (!b.empty() || m == qel_platform::HttpMethod::Post) {
        rq.headers.emplace_back("Content-Type", "application/json");
        rq.body = std::make_shared<qel_platform::BufferBodySource>(
            std::vector<qel_platform::Bytes>{qel_platform::Bytes::copy_from(b)});
        rq.body_length = b.size();
      }
      auto rs = co_await c->send(std::move(rq));
      if (!rs) co_return std::pair<int, std::string>{-1, rs.error().message};
      std::string text;
      for (;;) {
        auto ch = co_await rs->next_chunk();
        if (!ch || !*ch) break;
        text.append((*ch)->view());
      }
      co_return std::pair<int, std::string>{rs->status(), text};
    }(control_, method, url, body));
  }
  void reset_journal() { control(qel_platform::HttpMethod::Delete, "/__emulator__/journal"); }
  void clear_faults() { control(qel_platform::HttpMethod::Delete, "/__emulator__/faults"); }
  void add_fault(const std::string& json) {
    auto r = control(qel_platform::HttpMethod::Post, "/__emulator__/faults", json);
    ASSERT_EQ(r.first, 200) << r.second;
  }
  std::string journal() { return control(qel_platform::HttpMethod::Get, "/__emulator__/journal").second; }
  std::pair<int, std::string> object(const std::string& bucket, const std::string& key) {
    return control(qel_platform::HttpMethod::Get, "/__emulator__/object?bucket=" + bucket + "&key=" + key);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::shared_ptr<qel_platform::HttpClient> control_;
};

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
  return n;
}

inline Emulator& emulator() {
  static Emulator e;
  return e;
}

inline std::shared_ptr<aq::QelClientImpl> make_client(std::shared_ptr<RecordingRuntime> rt,
                                                      void (*tweak)(aq::QelClientBuilder&) = nullptr) {
  aq::QelClientBuilder b;
  b.region = "cn-beijing";
  b.endpoint = emulator().endpoint();
  b.control_endpoint = emulator().endpoint();
  b.ak = "AK";
  b.sk = "SK";
  b.runtime = std::move(rt);
  b.config.dns_cache_async_refresh = false;
  if (tweak) tweak(b);
  auto c = b.build();
  if (!c) throw std::runtime_error("build failed: " + c.error().to_string());
  return *c;
}

// Base fixture of the tests that talk to the emulator: a fresh client on a
// recording runtime per test, faults and journal cleared around each test.
class EmulatorClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(emulator().port(), 0) << "emulator did not start";
    emulator().clear_faults();
    emulator().reset_journal();
    rt = std::make_shared<RecordingRuntime>(test_runtime());
    client = make_client(rt);
  }
  void TearDown() override {
    if (client) run(client->shutdown());
    emulator().clear_faults();
  }
  // Requests of one operation in the emulator's journal.
  std::size_t journal_count(const std::string& op) {
    return count_of(emulator().journal(), "\"op\": \"" + op + "\"");
  }

  std::shared_ptr<RecordingRuntime> rt;
  std::shared_ptr<aq::QelClientImpl> client;
};

}  // namespace async_test
