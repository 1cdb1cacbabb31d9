// Local servers for the HTTP engine tests: nginx serving generated files and
// the Python fault server, both on 127.0.0.1 with ephemeral ports. Each test
// process starts them on first use and stops them at exit.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qel_platform/http.hpp"

extern char** environ;

namespace qel_test {

// Byte i of the generated test files.
// Waits (up to 3 s) until the client has no exchange left; false when one is still running.
inline bool wait_idle(qel_platform::HttpClient& c) {
  for (int i = 0; i < 300 && c.active_transfers() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return c.active_transfers() == 0;
}

inline char pattern_byte(uint64_t i) { return static_cast<char>((i * 7 + i / 4093) % 251); }

inline std::string pattern(uint64_t offset, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = pattern_byte(offset + i);
  return s;
}

inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool port_open(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// `output`, when given, takes the child's stdout and stderr: a child that outlives a test
// process stopped by a sanitizer must not hold the test runner's pipe open.
inline pid_t spawn(const std::vector<std::string>& args, int stdin_fd = -1, int stdout_fd = -1,
                   const std::string& output = {}) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline void stop_process(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

class Servers {
 public:
  static Servers& get() {
    static Servers s;
    return s;
  }

  uint16_t nginx_port() {
    if (!nginx_pid_) start_nginx();
    return nginx_port_;
  }
  // The same files over TLS, with a self-signed server certificate for
  // 127.0.0.1; the answer carries the client certificate's subject in
  // "x-client-dn".
  uint16_t tls_port() {
    if (!nginx_pid_) start_nginx();
    return tls_port_;
  }
  std::string dir() const { return dir_; }
  std::string read_file(const std::string& name) const {
    std::ifstream f(dir_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  uint16_t fault_port() {
    if (!fault_pid_) start_fault();
    return fault_port_;
  }
  uint16_t proxy_port() {
    if (!fault_pid_) start_fault();
    return proxy_port_;
  }
  std::string nginx_url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(nginx_port()) + path;
  }
  std::string fault_url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(fault_port()) + path;
  }
  static constexpr size_t kSmall = 4096;
  static constexpr size_t kBig = 32u << 20;

  ~Servers() {
    stop_process(nginx_pid_);
    if (fault_stdin_ >= 0) ::close(fault_stdin_);
    stop_process(fault_pid_);
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

 private:
  Servers() {
    char tmpl[] = "/tmp/qel-http-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);  // nginx workers may run as another user
  }

  void write_file(const std::string& name, size_t size) {
    std::ofstream f(dir_ + "/www/" + name, std::ios::binary);
    const size_t block = 1 << 20;
    for (size_t off = 0; off < size; off += block) {
      auto s = pattern(off, std::min(block, size - off));
      f.write(s.data(), static_cast<std::streamsize>(s.size()));
    }
  }

  void start_nginx() {
    std::filesystem::create_directories(dir_ + "/www");
    std::filesystem::create_directories(dir_ + "/tmp");
    write_file("small.bin", kSmall);
    write_file("big.bin", kBig);
    make_certificates();
    nginx_port_ = free_port();
    // Two asks may get the same port back (it is free again once the first ask closed it): the
    // two servers would then share one listening socket, and nginx refuses the plain one.
    do tls_port_ = free_port();
    while (tls_port_ == nginx_port_);
    std::ofstream conf(dir_ + "/nginx.conf");
    conf << "worker_processes 1;\ndaemon off;\npid " << dir_ << "/nginx.pid;\n"
         << "error_log " << dir_ << "/error.log;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n access_log off;\n sendfile on;\n keepalive_requests 100000;\n"
         // A client under a sanitizer on a loaded machine may leave a paused body unread for
         // longer than nginx's 60 s: no test here is about the server giving up on it.
         << " send_timeout 600s;\n"
         << " client_body_temp_path " << dir_ << "/tmp;\n proxy_temp_path " << dir_ << "/tmp;\n"
         << " fastcgi_temp_path " << dir_ << "/tmp;\n uwsgi_temp_path " << dir_ << "/tmp;\n"
         << " scgi_temp_path " << dir_ << "/tmp;\n"
         << " server {\n  listen 127.0.0.1:" << nginx_port_ << ";\n  root " << dir_ << "/www;\n }\n"
         << " server {\n  listen 127.0.0.1:" << tls_port_ << " ssl;\n  root " << dir_ << "/www;\n"
         << "  ssl_certificate " << dir_ << "/server.pem;\n  ssl_certificate_key " << dir_
         << "/server.key;\n"
         << "  ssl_verify_client optional_no_ca;\n"
         << "  add_header X-Client-DN \"$ssl_client_s_dn\" always;\n }\n}\n";
    conf.close();
    nginx_pid_ = spawn({"nginx", "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"},
                       -1, -1, dir_ + "/nginx.out");
    if (nginx_pid_ <= 0) throw std::runtime_error("cannot start nginx");
    try {
      wait_port(nginx_port_, "nginx");
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(std::string(e.what()) + ": " + read_file("nginx.out"));
    }
  }

  void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("failed: " + cmd);
  }

  void make_certificates() {
    const std::string d = dir_;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
    run("openssl req -x509" + ec + " -keyout " + d + "/server.key -out " + d +
        "/server.pem -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost");
    run("openssl x509 -in " + d + "/server.pem -outform der -out " + d + "/server.der");
    run("openssl req -x509" + ec + " -keyout " + d + "/client.key -out " + d +
        "/client.pem -subj /CN=qel-client");
    std::ofstream(d + "/client_identity.pem") << read_file("client.key") << read_file("client.pem");
    run("chmod 644 " + d + "/server.key " + d + "/server.pem");
  }

  void start_fault() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    std::string script = std::string(QEL_SOURCE_DIR) + "/platform/tests/http/fault_server.py";
    const char* py = std::getenv("PYTHON");
    fault_pid_ = spawn({py ? py : "python3", script}, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    fault_stdin_ = in[1];
    if (fault_pid_ <= 0) throw std::runtime_error("cannot start the fault server");
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    auto num = [&](const std::string& key) {
      auto p = line.find("\"" + key + "\": ");
      if (p == std::string::npos) throw std::runtime_error("fault server did not start: " + line);
      return static_cast<uint16_t>(std::stoi(line.substr(p + key.size() + 4)));
    };
    fault_port_ = num("port");
    proxy_port_ = num("proxy_port");
  }

  static void wait_port(uint16_t port, const char* what) {
    for (int i = 0; i < 500; ++i) {
      if (port_open(port)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error(std::string(what) + " did not start");
  }

  std::string dir_;
  pid_t nginx_pid_ = 0;
  pid_t fault_pid_ = 0;
  int fault_stdin_ = -1;
  uint16_t nginx_port_ = 0, tls_port_ = 0, fault_port_ = 0, proxy_port_ = 0;
};

}  // namespace qel_test
