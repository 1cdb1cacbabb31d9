// A local service emulator (tests/emulators/<module>) run as a child process
// for C++ tests: started with an ephemeral port, ended when the object goes
// (its stdin closes), reached through its control API.
//
//     static EmulatorProcess emu("pav_service", {"--ak", "AK", "--sk", "SK"});
//     emu.control(HttpMethod::Post, "/__emulator__/faults", R"({"action":"delay"})");
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <qel_platform/http.hpp>
#include <qel_platform/runtime.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel_test {

class EmulatorProcess {
 public:
  EmulatorProcess(std::string module, std::vector<std::string> args) {
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return;
    std::vector<std::string> argv = {"python3", "-m", "emulators." + module,
                                     "--port",  "0",  "--stdin-watch"};
    argv.insert(argv.end(), args.begin(), args.end());
    // QEL_TESTS_DIR points at another tests/ folder (a checkout under work).
    const char* override_dir = std::getenv("QEL_TESTS_DIR");
    const std::string tests = override_dir ? override_dir : std::string(QEL_SOURCE_DIR) + "/tests";
    // Everything the child needs is made before the fork: between fork and exec
    // it only calls async-signal-safe functions (another thread of this process
    // may hold the allocator's lock at the fork).
    std::vector<std::string> env = {"PYTHONPATH=" + tests};
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 11) != "PYTHONPATH=") env.emplace_back(*e);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      if (::chdir(tests.c_str()) != 0) _exit(127);
      ::execvpe("python3", cargv.data(), cenv.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Emulators started later must not inherit this one's stdin: it would stay
    // open in them and keep this emulator running after its owner has gone.
    ::fcntl(in[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(out[0], F_SETFD, FD_CLOEXEC);
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[256];
    while (f && std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "PORT %d", &port_) == 1) break;
    }
    if (f) std::fclose(f);
    qel_platform::RuntimeOptions o;
    o.worker_threads = 1;
    o.blocking_threads = 1;
    o.thread_name = "emu-ctl";
    if (auto rt = qel_platform::Runtime::create(o)) runtime_ = std::move(*rt);
    if (auto c = qel_platform::HttpClient::create({})) control_ = std::move(*c);
  }
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;
  ~EmulatorProcess() {
    control_.reset();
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

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  // The emulator's base URL; `host` names the loopback address the way a test
  // needs it ("localhost" for clients that put the bucket in the host name).
  std::string endpoint(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_);
  }

  // (status, body) of a control (or any unsigned) request; status -1 and the
  // error text when the request failed.
  std::pair<int, std::string> control(qel_platform::HttpMethod method, const std::string& path,
                                      const std::string& body = "") {
    if (!runtime_ || !control_) return {-1, "no control client"};
    auto r = runtime_->block_on(request(control_, method, endpoint() + path, body));
    if (!r) return {-1, r.error().message()};
    return std::move(*r);
  }
  std::pair<int, std::string> get(const std::string& path) {
    return control(qel_platform::HttpMethod::Get, path);
  }
  std::pair<int, std::string> post(const std::string& path, const std::string& body) {
    return control(qel_platform::HttpMethod::Post, path, body);
  }

  void reset_journal() { control(qel_platform::HttpMethod::Delete, "/__emulator__/journal"); }
  void clear_faults() { control(qel_platform::HttpMethod::Delete, "/__emulator__/faults"); }
  std::string journal() { return get("/__emulator__/journal").second; }
  // Adds a fault (JSON object); throws when the emulator refuses it.
  void add_fault(const std::string& json) {
    auto r = post("/__emulator__/faults", json);
    if (r.first != 200) throw std::runtime_error("fault refused: " + r.second);
  }

 private:
  static asio::awaitable<std::pair<int, std::string>> request(
      std::shared_ptr<qel_platform::HttpClient> c, qel_platform::HttpMethod m, std::string url,
      std::string b) {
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
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::shared_ptr<qel_platform::Runtime> runtime_;
  std::shared_ptr<qel_platform::HttpClient> control_;
};

}  // namespace qel_test
