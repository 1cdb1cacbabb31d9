#include <gtest/gtest.h>

// g++ 12 misreads Asio's recycling allocator for coroutine frames in some
// test coroutines below as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "../../src/http_alloc.hpp"
#include "../../src/http_transfer.hpp"
#include "async_test_util.hpp"
#include "http/test_servers.hpp"
#include "qel_platform/crc64.hpp"
#include "qel_platform/dns.hpp"
#include "qel_platform/http.hpp"
#include "qel_platform/sync.hpp"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

using namespace qel_platform;
using qel_test::Servers;

namespace {

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}
bool lacks(const std::string& hay, const std::string& needle) { return !contains(hay, needle); }

template <class T>
T run(asio::awaitable<T> a, int threads = 1) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  return std::move(*out);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::shared_ptr<HttpClient> make_client(HttpSettings s = {}) {
  auto c = HttpClient::create(std::move(s));
  if (!c) throw std::runtime_error(c.error().message);
  return *c;
}

struct Got {
  uint16_t status = 0;
  HttpHeaders headers;
  std::optional<uint64_t> content_length;
  std::optional<asio::ip::tcp::endpoint> peer;
  std::string body;
  std::optional<HttpError> error;       // send failed
  std::optional<HttpError> body_error;  // body failed after the head
};

asio::awaitable<Got> fetch(std::shared_ptr<HttpClient> c, HttpRequest r) {
  Got g;
  auto resp = co_await c->send(std::move(r));
  if (!resp) {
    g.error = resp.error();
    co_return g;
  }
  g.status = resp->status();
  g.headers = resp->headers();
  g.content_length = resp->content_length();
  g.peer = resp->peer();
  for (;;) {
    auto chunk = co_await resp->next_chunk();
    if (!chunk) {
      g.body_error = chunk.error();
      break;
    }
    if (!*chunk) break;
    g.body.append((*chunk)->view());
  }
  co_return g;
}

HttpRequest get(std::string url) {
  return HttpRequest{HttpMethod::Get, std::move(url), {}, nullptr, std::nullopt};
}

// A request body delivered in parts, optionally with a pause before each
// part and an error after the last one.
class TestSource : public HttpBodySource {
 public:
  TestSource(std::vector<std::string> parts, std::chrono::milliseconds delay = {},
             std::optional<std::string> fail = std::nullopt, bool hang = false)
      : parts_(std::move(parts)), delay_(delay), fail_(std::move(fail)), hang_(hang) {}
  ~TestSource() override { ++destroyed; }

  asio::awaitable<ChunkResult<std::string>> next() override {
    if (delay_.count()) co_await sleep_for(delay_);
    if (i_ < parts_.size()) co_return std::optional<Bytes>{Bytes::copy_from(parts_[i_++])};
    if (hang_) co_await sleep_for(std::chrono::hours(1));
    if (fail_) co_return std::unexpected(*fail_);
    co_return std::optional<Bytes>{};
  }
  static inline std::atomic<int> destroyed{0};

 private:
  std::vector<std::string> parts_;
  size_t i_ = 0;
  std::chrono::milliseconds delay_;
  std::optional<std::string> fail_;
  bool hang_;
};

// Records the raw bytes of every request it receives (requests carry a
// Content-Length or no body) and answers each with a short 200.
class CaptureServer {
 public:
  // Answers every request with `reply` (sent as it is).
  explicit CaptureServer(std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
      : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~CaptureServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    std::vector<std::thread> conns;
    {
      std::lock_guard lk(mu_);
      for (int c : fds_) ::shutdown(c, SHUT_RDWR);
      conns.swap(conn_threads_);
    }
    for (auto& t : conns) t.join();
    for (int c : fds_) ::close(c);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int connections() {
    std::lock_guard lk(mu_);
    return connections_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lk(mu_);
      ++connections_;
      fds_.push_back(c);
      conn_threads_.emplace_back([this, c] { serve_connection(c); });
    }
  }
  void serve_connection(int c) {
    std::string buf;
    char tmp[65536];
    for (;;) {
      auto head_end = buf.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = buf.substr(0, head_end);
        std::string lower = head;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t body = 0;
        if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos)
          body = std::strtoull(head.c_str() + p + 17, nullptr, 10);
        if (buf.size() >= head_end + 4 + body) {
          // An answer to HEAD carries no body: bytes after its head would be
          // taken as the start of the next answer on the kept connection.
          std::string_view reply = reply_;
          if (buf.starts_with("HEAD "))
            if (auto e = reply.find("\r\n\r\n"); e != std::string_view::npos)
              reply = reply.substr(0, e + 4);
          {
            std::lock_guard lk(mu_);
            requests_.push_back(buf.substr(0, head_end + 4 + body));
          }
          buf.erase(0, head_end + 4 + body);
          if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
          continue;
        }
      }
      auto n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf.append(tmp, static_cast<size_t>(n));
    }
    ::shutdown(c, SHUT_RDWR);
  }

  const std::string reply_;
  int fd_ = -1;
  std::vector<int> fds_;
  std::vector<std::thread> conn_threads_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  int connections_ = 0;
};

using qel_test::wait_idle;

}  // namespace

TEST(HttpEngine, GetAndHeadFromNginx) {
  auto c = make_client();
  auto g = run(fetch(c, get(Servers::get().nginx_url("/small.bin"))));
  ASSERT_FALSE(g.error) << g.error->message;
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, qel_test::pattern(0, Servers::kSmall));
  EXPECT_EQ(g.content_length, Servers::kSmall);
  EXPECT_TRUE(std::any_of(g.headers.begin(), g.headers.end(),
                          [](auto& h) { return h.first == "content-length"; }));
  ASSERT_TRUE(g.peer);
  EXPECT_EQ(g.peer->address().to_string(), "127.0.0.1");
  EXPECT_EQ(g.peer->port(), Servers::get().nginx_port());

  auto h = run(fetch(c, HttpRequest{HttpMethod::Head, Servers::get().nginx_url("/small.bin")}));
  ASSERT_FALSE(h.error);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.content_length, Servers::kSmall);
  EXPECT_TRUE(h.body.empty());

  auto m = run(fetch(c, get(Servers::get().nginx_url("/missing"))));
  EXPECT_EQ(m.status, 404);
  EXPECT_FALSE(m.body_error);
}

TEST(HttpEngine, ResponseHeadersKeepOrderAndDuplicates) {
  auto c = make_client();
  auto g = run(fetch(c, get(Servers::get().fault_url("/dup"))));
  ASSERT_FALSE(g.error);
  std::vector<std::pair<std::string, std::string>> ours;
  for (auto& h : g.headers)
    if (h.first.starts_with("x-")) ours.push_back(h);
  EXPECT_EQ(ours,
            (HttpHeaders{{"x-dup", "one"}, {"x-dup", "two"}, {"x-bin", ""}, {"x-tab", "a\tb"}}));
}

// Heads as servers may shape them: names in any case, folded lines, values
// padded or empty or not printable, interim answers before the final head,
// and a head far longer than the room an exchange keeps for it.
TEST(HttpEngine, ResponseHeadsAsTheyCome) {
  std::string many_reply;
  HttpHeaders many_expected;
  for (int i = 0; i < 40; ++i) {
    std::string value(60, static_cast<char>('a' + i % 26));
    many_reply += "X-Many-" + std::to_string(i) + ": " + value + "\r\n";
    many_expected.emplace_back("x-many-" + std::to_string(i), value);
  }
  many_expected.emplace_back("content-length", "2");
  struct Case {
    std::string reply_head;  // the lines before Content-Length: 2 and the end of the head
    HttpHeaders expected;    // ours, then content-length
    uint16_t status = 200;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nX-Mixed-CASE: Value\r\n", {{"x-mixed-case", "Value"}}},
      {"HTTP/1.1 200 OK\r\nX-Fold: a\r\n  b\r\n\tc\r\nX-Next: n\r\n",
       {{"x-fold", "a b c"}, {"x-next", "n"}}},
      {"HTTP/1.1 200 OK\r\nX-Empty:\r\nX-Pad:  \t v w \t \r\nX-Bin: caf\xc3\xa9\r\n",
       {{"x-empty", ""}, {"x-pad", "v w"}, {"x-bin", ""}}},
      {"HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 201 Created\r\nX-Late: 2\r\n",
       {{"x-late", "2"}},
       201},
      {"HTTP/1.1 200 OK\r\n" + many_reply, {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto& cs = cases[i];
    CaptureServer srv(cs.reply_head + "Content-Length: 2\r\n\r\nok");
    auto c = make_client();
    // Twice: the second exchange runs on the handle the first one left.
    for (int round = 0; round < 2; ++round) {
      auto g = run(fetch(c, get(srv.url("/h"))));
      ASSERT_FALSE(g.error) << i << ": " << g.error->message;
      EXPECT_EQ(g.status, cs.status) << i;
      HttpHeaders expected = cs.expected.empty() ? many_expected : cs.expected;
      if (!cs.expected.empty()) expected.emplace_back("content-length", "2");
      EXPECT_EQ(g.headers, expected) << i;
      EXPECT_EQ(g.content_length, 2u) << i;
      EXPECT_EQ(g.body, "ok") << i;
    }
  }
}

TEST(HttpEngine, SendsExactlyTheGivenHeaders) {
  HttpSettings s;
  s.user_agent = "qel-test/1.0";
  auto c = make_client(s);
  HttpRequest r = get(Servers::get().fault_url("/echo/h"));
  r.headers = {{"X-A", "1"}, {"x-a", "2"}, {"X-Empty", ""}};
  auto g = run(fetch(c, r));
  ASSERT_FALSE(g.error);
  EXPECT_PRED2(contains, g.body,
               R"(["User-Agent", "qel-test/1.0"], ["X-A", "1"], ["x-a", "2"], ["X-Empty", ""])");
  EXPECT_PRED2(lacks, g.body, "Accept");

  // The client's User-Agent is one line, the caller's own replaces it, and a request that goes
  // through a proxy (where the option is set too, for a CONNECT) still has one.
  auto count = [](const std::string& body, std::string_view what) {
    std::size_t n = 0;
    for (auto at = body.find(what); at != std::string::npos; at = body.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(g.body, "qel-test/1.0"), 1u) << g.body;
  HttpRequest own = get(Servers::get().fault_url("/echo/ua"));
  own.headers = {{"user-agent", "mine/2"}};
  auto o = run(fetch(c, own));
  ASSERT_FALSE(o.error);
  EXPECT_PRED2(contains, o.body, R"(["user-agent", "mine/2"])");
  EXPECT_PRED2(lacks, o.body, "qel-test/1.0");
  s.http_proxy = "http://127.0.0.1:" + std::to_string(Servers::get().proxy_port());
  auto via = run(fetch(make_client(s), get("http://storage.example.invalid/ua")));
  ASSERT_FALSE(via.error) << via.error->message;
  EXPECT_PRED2(contains, via.body, R"("proxied": true)");
  EXPECT_EQ(count(via.body, "qel-test/1.0"), 1u) << via.body;

  // POST and PUT bodies get no Content-Type nor Expect of the library's own,
  // whatever their size.
  for (auto method : {HttpMethod::Post, HttpMethod::Put}) {
    HttpRequest p{method, Servers::get().fault_url("/echo/p")};
    p.body = std::make_shared<TestSource>(std::vector<std::string>{std::string(3 << 20, 'z')});
    p.body_length = 3u << 20;
    auto pg = run(fetch(make_client(), p));
    ASSERT_FALSE(pg.error) << pg.error->message;
    EXPECT_PRED2(contains, pg.body, R"("body_len": 3145728)");
    EXPECT_PRED2(contains, pg.body, R"(["Content-Length", "3145728"])");
    EXPECT_PRED2(lacks, pg.body, "Content-Type");
    EXPECT_PRED2(lacks, pg.body, "Expect");
    EXPECT_PRED2(lacks, pg.body, "User-Agent");
  }
}

TEST(HttpEngine, RefusesHeaderInjection) {
  auto c = make_client();
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"X-A", "v\r\nX-Injected: 1"},
      {"X-A", "v\n"},
      {"X-A", std::string("v\0w", 3)},
      {"X-A\r\nX-B", "v"},
      {"X A", "v"},
      {"X-A:", "v"},
      {"", "v"},
  };
  for (auto& [name, value] : bad) {
    HttpRequest r = get(Servers::get().fault_url("/echo/i"));
    r.headers = {{name, value}};
    auto g = run(fetch(c, r));
    ASSERT_TRUE(g.error) << name;
    EXPECT_EQ(g.error->kind, HttpErrorKind::InvalidRequest) << name;
  }
  auto g = run(fetch(c, get(Servers::get().fault_url("/echo/x\r\nX-B: 1"))));
  ASSERT_TRUE(g.error);
  EXPECT_EQ(g.error->kind, HttpErrorKind::InvalidRequest);
  EXPECT_FALSE(HttpClient::create(HttpSettings{.user_agent = "ua\r\nX-B: 1"}));
}

TEST(HttpEngine, PathIsSentAsGiven) {
  auto c = make_client();
  for (std::string path : {"/echo/a/../b", "/echo/./c", "/echo/a%2F..%2Fb?x=%20"}) {
    auto g = run(fetch(c, get(Servers::get().fault_url(path))));
    ASSERT_FALSE(g.error);
    EXPECT_PRED2(contains, g.body, "\"path\": \"" + path + "\"");
  }
}

TEST(HttpEngine, UploadsChunkedWhenNoLengthIsDeclared) {
  auto c = make_client();
  HttpRequest r{HttpMethod::Put, Servers::get().fault_url("/echo/up")};
  r.body = std::make_shared<TestSource>(
      std::vector<std::string>{"abc", std::string(100000, 'd'), "", "efg"},
      std::chrono::milliseconds(20));
  auto g = run(fetch(c, r));
  ASSERT_FALSE(g.error) << g.error->message;
  EXPECT_PRED2(contains, g.body, R"("body_len": 100006)");
  EXPECT_PRED2(contains, g.body, R"("chunked": true)");
}

TEST(HttpEngine, DeclaredLengthCutsTheBodyAndShortBodiesFail) {
  auto c = make_client();
  struct Case {
    std::optional<uint64_t> length;
    HttpHeaders headers;
  };
  for (auto& k : {Case{10, {}}}) {
    HttpRequest r{HttpMethod::Put, Servers::get().fault_url("/echo/cut"), k.headers};
    r.body = std::make_shared<TestSource>(std::vector<std::string>{"0123456", "789abcdef"});
    r.body_length = k.length;
    auto g = run(fetch(c, r));
    ASSERT_FALSE(g.error) << g.error->message;
    EXPECT_PRED2(contains, g.body, R"("body_len": 10)");
    EXPECT_PRED2(contains, g.body, R"(["Content-Length", "10"])");
    EXPECT_PRED2(contains, g.body, R"("chunked": false)");
  }

  HttpRequest r{HttpMethod::Put, Servers::get().fault_url("/echo/short")};
  r.body = std::make_shared<TestSource>(std::vector<std::string>{"0123456"});
  r.body_length = 10;
  auto g = run(fetch(c, r));
  ASSERT_TRUE(g.error);
  EXPECT_EQ(g.error->kind, HttpErrorKind::Body);
  EXPECT_PRED2(contains, g.error->message, "expected 10 bytes, got 7");
}

// Body chunks go onto the wire whole and in order when the request queue is
// far smaller than a chunk (the pump waits at the limit before every chunk
// and is woken as the connection takes bytes), for chunks smaller and larger
// than libcurl's upload buffer, with the body cut at its declared length.
TEST(HttpEngine, BodyChunksReachTheWireInOrderThroughATinyQueue) {
  CaptureServer wire;
  HttpSettings s;
  s.request_queue_bytes = 1;
  auto c = make_client(s);
  std::vector<std::string> parts;
  std::string body;
  for (size_t i = 0; i < 40; ++i) {
    size_t len =
        i % 7 == 3 ? (1u << 20) + 17 * i : 1 + 977 * i;  // some larger than the upload buffer
    std::string p(len, static_cast<char>('a' + i % 26));
    p[0] = static_cast<char>('A' + i % 26);
    body += p;
    parts.push_back(std::move(p));
  }
  for (size_t length : {body.size(), body.size() - 5}) {
    HttpRequest r{HttpMethod::Put, wire.url("/tiny")};
    r.body = std::make_shared<TestSource>(parts);
    r.body_length = length;
    auto g = run(fetch(c, r));
    ASSERT_FALSE(g.error) << g.error->message;
    auto sent = wire.requests();
    ASSERT_FALSE(sent.empty());
    std::string expect = body.substr(0, length);
    EXPECT_TRUE(sent.back().ends_with("\r\n\r\n" + expect));
    EXPECT_EQ(sent.back().size(), sent.back().find("\r\n\r\n") + 4 + expect.size());
  }
}

TEST(HttpEngine, BodySourceErrorFailsTheExchange) {
  auto c = make_client();
  for (std::optional<uint64_t> length : {std::optional<uint64_t>{}, std::optional<uint64_t>{100}}) {
    HttpRequest r{HttpMethod::Put, Servers::get().fault_url("/echo/err")};
    r.body = std::make_shared<TestSource>(std::vector<std::string>{"abc"},
                                          std::chrono::milliseconds(0), std::string("disk gone"));
    r.body_length = length;
    auto g = run(fetch(c, r));
    ASSERT_TRUE(g.error);
    EXPECT_EQ(g.error->kind, HttpErrorKind::Body);
    EXPECT_EQ(g.error->message, "disk gone");
  }
}

TEST(HttpEngine, ExpectContinue) {
  auto c = make_client();
  HttpRequest r{
      HttpMethod::Put, Servers::get().fault_url("/echo/expect"), {{"Expect", "100-continue"}}};
  r.body = std::make_shared<TestSource>(std::vector<std::string>{std::string(200000, 'e')});
  r.body_length = 200000;
  auto g = run(fetch(c, r));
  ASSERT_FALSE(g.error) << g.error->message;
  EXPECT_PRED2(contains, g.body, R"("body_len": 200000)");
  EXPECT_PRED2(contains, g.body, R"("expect": "100-continue")");

  // A server that refuses before the body is sent: its answer is the
  // response, and the body source (which would never end) is released.
  int before = TestSource::destroyed.load();
  HttpRequest q{
      HttpMethod::Put, Servers::get().fault_url("/expect-refused"), {{"Expect", "100-continue"}}};
  q.body = std::make_shared<TestSource>(std::vector<std::string>{"x"}, std::chrono::milliseconds(0),
                                        std::nullopt, true);
  q.body_length = 1u << 30;
  auto rg = run(fetch(c, std::move(q)));
  ASSERT_FALSE(rg.error) << rg.error->message;
  EXPECT_EQ(rg.status, 403);
  EXPECT_TRUE(wait_idle(*c));
  for (int i = 0; i < 200 && TestSource::destroyed.load() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(TestSource::destroyed.load(), before + 1);
}

// Framing is the engine's alone: caller framing headers are refused before
// anything is sent, and the bytes on the wire follow the declared length.
TEST(HttpEngine, FramingHeadersAreRefusedAndTheWireFollowsTheDeclaredLength) {
  CaptureServer wire;
  auto c = make_client();
  const std::vector<std::pair<std::string, std::string>> framing = {
      {"Content-Length", "10"},         {"content-length", "x"}, {"Transfer-Encoding", "gzip"},
      {"TRANSFER-ENCODING", "chunked"}, {"Connection", "close"}, {"Upgrade", "h2c"}};
  for (auto& [name, value] : framing) {
    HttpRequest r{HttpMethod::Put, wire.url("/bad"), {{name, value}}};
    r.body = std::make_shared<TestSource>(std::vector<std::string>{"0123456789"});
    auto g = run(fetch(c, r));
    ASSERT_TRUE(g.error) << name;
    EXPECT_EQ(g.error->kind, HttpErrorKind::InvalidRequest) << name;
  }
  // A 10-byte body declared as 3 is cut at 3; the next request on the same
  // connection starts right after it.
  HttpRequest put{HttpMethod::Put, wire.url("/put"), {{"X-A", "1"}}};
  put.body = std::make_shared<TestSource>(std::vector<std::string>{"0123456789"});
  put.body_length = 3;
  auto p = run(fetch(c, put));
  ASSERT_FALSE(p.error) << p.error->message;
  HttpRequest del{HttpMethod::Delete, wire.url("/del")};
  del.body_length = 0;
  auto d = run(fetch(c, del));
  ASSERT_FALSE(d.error) << d.error->message;
  auto g = run(fetch(c, get(wire.url("/get"))));
  ASSERT_FALSE(g.error) << g.error->message;
  EXPECT_EQ(wire.connections(), 1);
  auto sent = wire.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].starts_with("PUT /put HTTP/1.1\r\n")) << sent[0];
  EXPECT_PRED2(contains, sent[0], "\r\nContent-Length: 3\r\n");
  EXPECT_PRED2(lacks, sent[0], "content-length");
  EXPECT_PRED2(lacks, sent[0], "Transfer-Encoding");
  EXPECT_TRUE(sent[0].ends_with("\r\n\r\n012")) << sent[0];
  EXPECT_TRUE(sent[1].starts_with("DELETE /del HTTP/1.1\r\n")) << sent[1];
  EXPECT_PRED2(contains, sent[1], "\r\nContent-Length: 0\r\n");
  EXPECT_TRUE(sent[2].starts_with("GET /get HTTP/1.1\r\n")) << sent[2];
  EXPECT_PRED2(lacks, sent[2], "Content-Length");
  // A body length without a body is refused.
  HttpRequest bare{HttpMethod::Get, wire.url("/bare")};
  bare.body_length = 5;
  auto b = run(fetch(c, bare));
  ASSERT_TRUE(b.error);
  EXPECT_EQ(b.error->kind, HttpErrorKind::InvalidRequest);
}

// A request marked fresh_connection goes out on a connection of its own (so
// libcurl never sends it again on a kept-alive connection found dead); the
// requests after it reuse connections again, also on the kept handle it ran on
// and on the handles of plain GETs that follow one another.
TEST(HttpEngine, FreshConnectionRequestOpensItsOwnConnection) {
  struct Step {
    HttpMethod method;
    bool fresh;
    int connections;  // opened so far, once the step is done
  };
  const std::vector<Step> runs[] = {
      {{HttpMethod::Get, false, 1}, {HttpMethod::Put, true, 2}, {HttpMethod::Get, false, 2}},
      {{HttpMethod::Get, false, 1},
       {HttpMethod::Get, true, 2},
       {HttpMethod::Get, false, 2},
       {HttpMethod::Get, false, 2},
       {HttpMethod::Get, true, 3},
       {HttpMethod::Get, false, 3}},
  };
  for (size_t r = 0; r < std::size(runs); ++r) {
    CaptureServer wire;
    auto c = make_client();
    for (size_t i = 0; i < runs[r].size(); ++i) {
      const Step& st = runs[r][i];
      HttpRequest req{st.method, wire.url("/s" + std::to_string(i))};
      if (st.method == HttpMethod::Put) req.body_length = 0;
      req.fresh_connection = st.fresh;
      auto got = run(fetch(c, req));
      ASSERT_FALSE(got.error) << r << "/" << i << ": " << got.error->message;
      EXPECT_EQ(wire.connections(), st.connections) << r << "/" << i;
    }
    EXPECT_EQ(wire.requests().size(), runs[r].size()) << r;
  }
}

// Requests sent one after another on a client with several drivers keep to
// one connection: an idle client does not open one on every driver in turn.
TEST(HttpEngine, SequentialRequestsOnSeveralDriversReuseOneConnection) {
  CaptureServer wire;
  HttpSettings s;
  s.driver_threads = 4;
  auto c = make_client(s);
  for (int i = 0; i < 6; ++i) {
    auto got = run(fetch(c, get(wire.url("/s" + std::to_string(i)))));
    ASSERT_FALSE(got.error) << i << ": " << got.error->message;
  }
  EXPECT_EQ(wire.requests().size(), 6u);
  EXPECT_EQ(wire.connections(), 1);
}

// Time spent paused for a slow consumer does not count against the request
// time-out; a peer that stalls while we are ready still fails within it, and
// with no time-out a stall is caught after the idle connection time.
TEST(HttpEngine, TimeLimitsIgnoreBackPressure) {
  HttpSettings s;
  s.request_timeout = std::chrono::milliseconds(400);
  s.response_queue_bytes = 1u << 20;
  auto c = make_client(s);
  size_t total = 0;
  std::optional<HttpError> err;
  auto t0 = std::chrono::steady_clock::now();
  run([&]() -> asio::awaitable<int> {
    auto resp = co_await c->send(get(Servers::get().nginx_url("/big.bin")));
    if (!resp) {
      err = resp.error();
      co_return 0;
    }
    size_t next_pause = 0;
    for (;;) {
      if (total >= next_pause) {
        co_await sleep_for(std::chrono::milliseconds(40));  // a consumer slower than the network
        next_pause += 1u << 20;
      }
      auto chunk = co_await resp->next_chunk();
      if (!chunk) {
        err = chunk.error();
        break;
      }
      if (!*chunk) break;
      total += (*chunk)->size();
    }
    co_return 0;
  }());
  EXPECT_GT(std::chrono::steady_clock::now() - t0, s.request_timeout * 2);
  EXPECT_FALSE(err) << err->message;
  EXPECT_EQ(total, Servers::kBig);

  HttpSettings idle;
  idle.idle_connection_time = std::chrono::milliseconds(300);
  auto st =
      run(fetch(make_client(idle), get(Servers::get().fault_url("/stall?size=100000&sent=1000"))));
  ASSERT_FALSE(st.error);
  ASSERT_TRUE(st.body_error);
  EXPECT_EQ(st.body_error->kind, HttpErrorKind::Timeout);
}

TEST(HttpEngine, RedirectsOnlyToHttpAndHttps) {
  HttpSettings s;
  s.max_redirects = 3;
  auto c = make_client(s);
  for (std::string target : {"ftp://127.0.0.1:" + std::to_string(qel_test::free_port()) + "/x",
                             std::string("file:///etc/passwd")}) {
    auto g = run(fetch(c, get(Servers::get().fault_url("/redirect?to=" + target))));
    ASSERT_TRUE(g.error) << target;
    EXPECT_PRED2(contains, g.error->message, target.substr(0, target.find(':')));
  }
}

TEST(HttpEngine, Timeouts) {
  HttpSettings s;
  s.request_timeout = std::chrono::milliseconds(300);
  auto c = make_client(s);
  auto g = run(fetch(c, get(Servers::get().fault_url("/slow?delay=5"))));
  ASSERT_TRUE(g.error);
  EXPECT_EQ(g.error->kind, HttpErrorKind::Timeout);
  EXPECT_PRED2(contains, g.error->message, "timed out after 300 ms");

  // A body that stalls after its head ends in a time-out error, not an end.
  auto st = run(fetch(c, get(Servers::get().fault_url("/stall?size=100000&sent=1000"))));
  ASSERT_FALSE(st.error);
  EXPECT_EQ(st.status, 200);
  ASSERT_TRUE(st.body_error);
  EXPECT_EQ(st.body_error->kind, HttpErrorKind::Timeout);
  EXPECT_EQ(st.body.size(), 1000u);

  // Connecting to a port nobody listens on fails fast.
  auto cc = run(fetch(c, get("http://127.0.0.1:" + std::to_string(qel_test::free_port()) + "/")));
  ASSERT_TRUE(cc.error);
  EXPECT_EQ(cc.error->kind, HttpErrorKind::Connect);
  // On a kept handle by now: the failure tells its own cause, not the time-outs' before it.
  EXPECT_PRED2(lacks, cc.error->message, "timed out");
}

// A request that finds no descriptor left for its socket fails at once and says why (libcurl
// alone tells it as a connection that failed), with a resolver and without; once descriptors
// are free again the same client connects.
TEST(HttpEngine, NoDescriptorForASocketFailsAndSaysWhy) {
  if (qel_test::type_checks_need_descriptors()) GTEST_SKIP() << "the sanitizer needs descriptors";
  HttpSettings resolving;
  resolving.resolver = [](std::string)
      -> asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> {
    co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  };
  const std::string port = std::to_string(Servers::get().fault_port());
  for (const auto& [settings, host] :
       {std::pair{HttpSettings{}, "127.0.0.1"}, std::pair{resolving, "storage.test"}}) {
    SCOPED_TRACE(host);
    auto c = make_client(settings);
    const std::string url = "http://" + std::string(host) + ":" + port + "/echo/nofile";
    {
      qel_test::OutOfDescriptors none;
      auto g = run(fetch(c, get(url)));
      ASSERT_TRUE(g.error);
      EXPECT_EQ(g.error->kind, HttpErrorKind::Connect);
      EXPECT_PRED2(contains, g.error->message, std::strerror(EMFILE));
    }
    auto again = run(fetch(c, get(url)));
    ASSERT_FALSE(again.error) << again.error->message;
    EXPECT_EQ(again.status, 200);
  }
}

TEST(HttpEngine, ConnectionDroppedMidBodyIsAnError) {
  auto c = make_client();
  auto g = run(fetch(c, get(Servers::get().fault_url("/drop?size=1000000&sent=5000"))));
  ASSERT_FALSE(g.error);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body.size(), 5000u);
  ASSERT_TRUE(g.body_error);
  EXPECT_EQ(g.body_error->kind, HttpErrorKind::Transport);
}

TEST(HttpEngine, CancelWhileWaitingForTheHead) {
  auto c = make_client();
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<std::expected<HttpResponse, HttpError>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await c->send(get(Servers::get().fault_url("/slow?delay=30"))));
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::steady_timer t(io, std::chrono::milliseconds(200));
  t.async_wait([&](std::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  auto start = std::chrono::steady_clock::now();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ((*out).error().kind, HttpErrorKind::Cancelled);
  EXPECT_TRUE(wait_idle(*c));
}

// The inode of this process's socket to 127.0.0.1:`port` in TCP state `state` ("02": connecting,
// "01": connected), or of the socket `inode` in that state; 0 when there is none.
unsigned long tcp_socket(uint16_t port, const char* state, unsigned long inode = 0) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, rem, st, queues, timer, retransmits, uid, timeout;
    unsigned long ino = 0;
    in >> slot >> local >> rem >> st >> queues >> timer >> retransmits >> uid >> timeout >> ino;
    if (rem == remote && st == state && (!inode || ino == inode)) return ino;
  }
  return 0;
}

// The numbers open in this process and what they name ("socket:[inode]", ...).
std::map<int, std::string> open_files() {
  std::map<int, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec) out[std::stoi(e.path().filename().string())] = target.string();
  }
  return out;
}

// What each epoll set of this process watches the file `inode` for, one mask per registration.
std::vector<uint32_t> registrations(unsigned long inode) {
  std::vector<uint32_t> out;
  for (const auto& [fd, target] : open_files()) {
    if (target != "anon_inode:[eventpoll]") continue;
    // One line per registration: "tfd: <number> events: <hex> data: <hex> pos:0 ino:<hex> ..."
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string line;
    while (std::getline(info, line)) {
      std::istringstream in(line);
      std::string tfd, number, events_word, events;
      in >> tfd >> number >> events_word >> events;
      const auto at = line.find(" ino:");
      if (tfd == "tfd:" && at != std::string::npos &&
          std::stoul(line.substr(at + 5), nullptr, 16) == inode)
        out.push_back(static_cast<uint32_t>(std::stoul(events, nullptr, 16)));
    }
  }
  return out;
}

template <class F>
bool wait_until(F done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done())
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    else
      std::this_thread::yield();
  return true;
}

// Runs `send(r)` on a thread of its own until `stop()` is called.
struct Exchange {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  asio::cancellation_signal cancel;
  std::optional<std::expected<HttpResponse, HttpError>> out;
  std::thread runner;
  Exchange(std::shared_ptr<HttpClient> c, HttpRequest r) {
    asio::co_spawn(
        io, [this, c, r]() mutable -> asio::awaitable<void> { out.emplace(co_await c->send(r)); },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    runner = std::thread([this] { io.run(); });
  }
  void stop() {
    asio::post(io, [this] {
      cancel.emit(asio::cancellation_type::terminal);
      guard.reset();
    });
    runner.join();
  }
};

// An exchange dropped while its connection is still being made: libcurl may close the socket
// without the close callback, and says so only afterwards. A copy of the socket elsewhere (a
// dup here, as in a child forked meanwhile) keeps it alive; once it connects, the driver's
// wait must not report it again and again while other exchanges run.
TEST(HttpEngine, ConnectionAttemptDroppedWithItsExchangeGoesQuiet) {
  // A listener whose accept queue is full: a new connection's SYN goes unanswered.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_GE(queued, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const uint16_t port = ntohs(addr.sin_port);

  HttpSettings settings;
  settings.connect_timeout = std::chrono::seconds(60);
  auto c = make_client(settings);
  unsigned long inode = 0;
  int copy = -1;
  {
    Exchange dropped(c, get("http://127.0.0.1:" + std::to_string(port) + "/"));
    wait_until([&] { return (inode = tcp_socket(port, "02")) != 0; }, std::chrono::seconds(20));
    for (const auto& [fd, target] : open_files())
      if (inode && target == "socket:[" + std::to_string(inode) + "]")
        copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    dropped.stop();
    ASSERT_NE(inode, 0u) << "the exchange never began to connect";
    ASSERT_GE(copy, 0);
    ASSERT_TRUE(dropped.out && !*dropped.out);
    EXPECT_EQ((*dropped.out).error().kind, HttpErrorKind::Cancelled);
  }
  EXPECT_TRUE(wait_idle(*c));

  // Room in the queue: the copy connects at its next SYN, and can be written to from then on.
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  ASSERT_TRUE(
      wait_until([&] { return tcp_socket(port, "01", inode) != 0; }, std::chrono::seconds(20)));

  // While another exchange keeps the driver waiting on its sockets, the copy's registration
  // reports at most once more.
  Exchange running(c, get(Servers::get().fault_url("/slow?delay=10")));
  const bool quiet = wait_until(
      [&] {
        for (uint32_t events : registrations(inode))
          if (events & (EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP)) return false;
        return true;
      },
      std::chrono::seconds(5));
  running.stop();
  EXPECT_TRUE(quiet) << "the copy stays armed in the wait set";
  EXPECT_TRUE(wait_idle(*c));

  ::close(copy);
  ::close(accepted);
  ::close(queued);
  ::close(listener);
}

// Reads a little of two large bodies (cancelling one, dropping the other)
// and starts an upload that is dropped once its head is in.
asio::awaitable<int> drop_mid_body(std::shared_ptr<HttpClient> c) {
  auto resp = co_await c->send(get(Servers::get().nginx_url("/big.bin")));
  EXPECT_TRUE(resp);
  auto chunk = co_await resp->next_chunk();
  EXPECT_TRUE(chunk && *chunk);
  resp->cancel();
  auto after = co_await resp->next_chunk();
  EXPECT_TRUE(!after && after.error().kind == HttpErrorKind::Cancelled);
  EXPECT_TRUE(wait_idle(*c));
  auto second = co_await c->send(get(Servers::get().nginx_url("/big.bin")));
  EXPECT_TRUE(second);
  auto second_chunk = co_await second->next_chunk();
  EXPECT_TRUE(second_chunk && *second_chunk);
  // An upload whose source never ends, dropped once its head is in.
  HttpRequest r{HttpMethod::Put, Servers::get().fault_url("/reject")};
  r.body = std::make_shared<TestSource>(std::vector<std::string>{"x"}, std::chrono::milliseconds(0),
                                        std::nullopt, true);
  auto up = co_await c->send(std::move(r));
  EXPECT_TRUE(up);
  co_return 0;
}

TEST(HttpEngine, DroppingTheResponseMidBodyEndsTheTransfer) {
  auto c = make_client();
  int before = TestSource::destroyed.load();
  run(drop_mid_body(c));
  EXPECT_TRUE(wait_idle(*c));
  for (int i = 0; i < 200 && TestSource::destroyed.load() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(TestSource::destroyed.load(), before + 1);
  auto g = run(fetch(c, get(Servers::get().nginx_url("/small.bin"))));
  EXPECT_EQ(g.status, 200);
}

// The kept slots libcurl's buffers take while an exchange is mid-body (its
// first chunk in, the rest not taken yet). None means the memory hook is not in
// effect: libcurl was set up with its own allocator.
size_t slots_mid_body(const std::shared_ptr<HttpClient>& c, const std::string& url) {
  size_t during = 0;
  run([&]() -> asio::awaitable<int> {
    auto resp = co_await c->send(get(url));
    EXPECT_TRUE(resp) << resp.error().message;
    if (!resp) co_return 0;
    auto chunk = co_await resp->next_chunk();
    EXPECT_TRUE(chunk && *chunk);
    during = http_internal::curl_blocks_in_use();
    co_return 0;
  }());
  EXPECT_TRUE(wait_idle(*c));
  return during;
}

// libcurl's receive buffers come from kept slots and go back to them: a run
// of exchanges, one at a time, holds no more slots than one exchange did.
TEST(HttpEngine, CurlReceiveBuffersGoBackToTheirSlots) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "with AddressSanitizer libcurl's buffers come from the heap";
#endif
  auto c = make_client();
  const size_t during = slots_mid_body(c, Servers::get().nginx_url("/big.bin"));
  ASSERT_GT(during, 0u) << "libcurl's buffers do not come from the kept slots";
  for (int i = 0; i < 20; ++i) {
    auto g = run(fetch(c, get(Servers::get().nginx_url("/small.bin"))));
    ASSERT_EQ(g.status, 200);
    ASSERT_TRUE(wait_idle(*c));
    EXPECT_LE(http_internal::curl_blocks_in_use(), during);
  }
}

// The same over TLS, where libcurl also takes its smaller buffers (the request
// copied before it is encrypted) from the slots of their size: once each
// exchange has ended, every slot is back.
TEST(HttpEngine, CurlTlsBuffersGoBackToTheirSlots) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "with AddressSanitizer libcurl's buffers come from the heap";
#endif
  auto& sv = Servers::get();
  const std::string origin = "https://127.0.0.1:" + std::to_string(sv.tls_port());
  auto c = make_client(HttpSettings{.extra_root_der = sv.read_file("server.der")});
  ASSERT_GT(slots_mid_body(c, origin + "/big.bin"), 0u)
      << "libcurl's buffers do not come from the kept slots";
  const size_t idle = http_internal::curl_blocks_in_use();
  for (int i = 0; i < 20; ++i) {
    auto g = run(fetch(c, get(origin + "/small.bin")));
    ASSERT_EQ(g.status, 200);
    EXPECT_EQ(g.body, qel_test::pattern(0, Servers::kSmall));
    ASSERT_TRUE(wait_idle(*c));
    EXPECT_LE(http_internal::curl_blocks_in_use(), idle);
  }
}

// With AddressSanitizer libcurl keeps its own allocator: mid-body, over plain HTTP and over TLS,
// its buffers take no slot (they are heap blocks, where a use after free of one is reported).
TEST(HttpEngine, CurlBuffersAreHeapBlocksUnderAddressSanitizer) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only AddressSanitizer's build leaves libcurl's buffers to the heap";
#else
  auto& sv = Servers::get();
  const std::string origin = "https://127.0.0.1:" + std::to_string(sv.tls_port());
  auto c = make_client(HttpSettings{.extra_root_der = sv.read_file("server.der")});
  EXPECT_EQ(slots_mid_body(c, sv.nginx_url("/big.bin")), 0u);
  EXPECT_EQ(slots_mid_body(c, origin + "/big.bin"), 0u);
#endif
}

// An exchange's buffers follow what its request asks for. libcurl's receive buffer for a 4 KiB
// range is too small for a kept slot (none is taken while its body comes in), and a body of no
// declared length gets a buffer of the range's size, not a whole chunk: once its answer is in, a
// small range holds its bytes alone.
TEST(HttpEngine, SmallRangesTakeBuffersOfTheirSize) {
  auto& sv = Servers::get();
  auto c = make_client();
  auto ranged = [](std::string url) {
    HttpRequest r = get(std::move(url));
    r.headers.emplace_back("Range", "bytes=0-4095");
    return r;
  };
  const size_t idle = http_internal::curl_blocks_in_use();
  size_t during = SIZE_MAX;
  run([&]() -> asio::awaitable<int> {
    auto resp = co_await c->send(ranged(sv.fault_url("/stall?size=4096&sent=1024")));
    EXPECT_TRUE(resp) << resp.error().message;
    if (!resp) co_return 0;
    auto chunk = co_await resp->next_chunk();
    EXPECT_TRUE(chunk && *chunk);
    during = http_internal::curl_blocks_in_use();
    co_return 0;
  }());
  EXPECT_EQ(during, idle);
  ASSERT_TRUE(wait_idle(*c));

  std::optional<size_t> held;  // the capacity of the storage under the body, once it is in
  run([&]() -> asio::awaitable<int> {
    auto resp = co_await c->send(ranged(sv.fault_url("/chunked?size=4096")));
    EXPECT_TRUE(resp) << resp.error().message;
    if (!resp) co_return 0;
    EXPECT_FALSE(resp->content_length());
    Bytes body;
    for (;;) {
      auto chunk = co_await resp->next_chunk();
      EXPECT_TRUE(chunk);
      if (!chunk || !*chunk) break;
      EXPECT_TRUE(body.try_join(**chunk));  // one buffer
    }
    EXPECT_EQ(body.view(), std::string(4096, 'c'));
    if (auto storage = body.try_reclaim()) held = storage->capacity();
    co_return 0;
  }());
  ASSERT_TRUE(held) << "the engine still holds the body's buffer";
  EXPECT_LE(*held, 8192u);
}

// Kept blocks: the lowest free slot first, across the words of slot bits; none
// before the range is reserved or once every slot is taken; a given-back slot
// is the next one taken; free slots give their pages back on demand.
TEST(HttpEngine, KeptBlocksComeLowestFirstAndRunOut) {
  http_internal::BlockSet<4096, 128> set;
  EXPECT_EQ(set.take(), nullptr);
  ASSERT_TRUE(set.reserve());
  std::vector<char*> got;
  for (size_t i = 0; i < 128; ++i) {
    auto* p = static_cast<char*>(set.take());
    ASSERT_NE(p, nullptr) << i;
    EXPECT_TRUE(set.holds(p));
    if (!got.empty()) {
      EXPECT_EQ(p - got.front(), static_cast<std::ptrdiff_t>(i * 4096));
    }
    p[0] = p[4095] = 1;  // the whole block is there to write
    got.push_back(p);
  }
  EXPECT_EQ(set.take(), nullptr);
  EXPECT_EQ(set.in_use(), 128u);
  set.give(got[70]);
  set.give(got[5]);
  EXPECT_EQ(set.in_use(), 126u);
  EXPECT_EQ(set.take(), got[5]);
  EXPECT_EQ(set.take(), got[70]);
  int local = 0;
  EXPECT_FALSE(set.holds(got.back() + 4096));
  EXPECT_FALSE(set.holds(&local));
  // Giving back the pages of the free slots from the third on: those come back zeroed, the
  // free ones below and every taken one keep their bytes, and none stays taken.
  for (size_t i : {1, 2, 3, 100}) set.give(got[i]);
  set.give_back_free(2);
  EXPECT_EQ(set.in_use(), 124u);
  for (size_t i : {0, 1, 2, 3, 99, 100})
    EXPECT_EQ(got[i][4095], i == 2 || i == 3 || i == 100 ? 0 : 1) << i;
}

TEST(HttpEngine, SlowConsumerIsHeldBackByTheQueueBound) {
  auto& sv = Servers::get();
  // Over TLS the transfer pauses and resumes with records read ahead into OpenSSL's buffer,
  // which no socket event announces: the resumed transfer must still take them (a stall would
  // run into the time limit, which does not count the time paused).
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    // The port first: starting the server makes its certificate.
    auto url = tls ? "https://127.0.0.1:" + std::to_string(sv.tls_port()) + "/big.bin"
                   : sv.nginx_url("/big.bin");
    HttpSettings s;
    s.response_queue_bytes = 1u << 20;
    s.request_timeout = std::chrono::seconds(30);
    if (tls) s.extra_root_der = sv.read_file("server.der");
    auto c = make_client(s);
    size_t max_buffered = 0, total = 0;
    bool same = true;
    std::optional<HttpError> err;
    run([&]() -> asio::awaitable<int> {
      auto resp = co_await c->send(get(url));
      if (!resp) {
        err = resp.error();
        co_return 0;
      }
      for (int round = 0;; ++round) {
        if (round < 20) co_await sleep_for(std::chrono::milliseconds(round == 0 ? 300 : 5));
        max_buffered = std::max(max_buffered, resp->buffered_bytes());
        auto chunk = co_await resp->next_chunk();
        if (!chunk) {
          err = chunk.error();
          break;
        }
        if (!*chunk) break;
        same = same && (*chunk)->view() == qel_test::pattern(total, (*chunk)->size());
        total += (*chunk)->size();
      }
      co_return 0;
    }());
    EXPECT_FALSE(err) << (err ? err->message : "");
    EXPECT_EQ(total, Servers::kBig);
    EXPECT_TRUE(same);
    // The bound plus at most one delivery of the connection buffer.
    EXPECT_LE(max_buffered, s.response_queue_bytes + s.buffer_size);
    EXPECT_GT(max_buffered, 0u);
  }
}

// TLS connections read ahead (several records per socket read): every body arrives whole, on
// new and reused connections, a few dozen at once over several drivers, none waiting for a
// socket event that never comes for records already in OpenSSL's buffer.
TEST(HttpEngine, TlsBodiesReadAheadArriveWhole) {
  auto& sv = Servers::get();
  const auto base = "https://127.0.0.1:" + std::to_string(sv.tls_port());  // makes the certificate
  HttpSettings s;
  s.extra_root_der = sv.read_file("server.der");
  s.driver_threads = 3;
  // 120 handshakes at once take a driver thread tens of seconds under ThreadSanitizer on a loaded
  // machine, and a 32 MiB body as long: neither time limit is what this test checks (a body that
  // never arrives still fails it, at the longer limit).
  s.request_timeout = std::chrono::seconds(120);
  s.connect_timeout = std::chrono::seconds(60);
  auto c = make_client(s);
  int ok = 0;
  std::vector<std::string> errors;
  std::mutex mu;
  run(
      [&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        constexpr int kRequests = 120;
        auto left = std::make_shared<std::atomic<int>>(kRequests);
        auto done = std::make_shared<Notify>();
        for (int i = 0; i < kRequests; ++i)
          asio::co_spawn(
              ex,
              [&, c, left, done, i]() -> asio::awaitable<void> {
                const bool big = i % 10 == 0;
                auto g = co_await fetch(c, get(base + (big ? "/big.bin" : "/small.bin")));
                const size_t size = big ? Servers::kBig : Servers::kSmall;
                std::lock_guard lk(mu);
                if (g.status == 200 && g.body == qel_test::pattern(0, size))
                  ++ok;
                else
                  errors.push_back(std::to_string(i) + ": status " + std::to_string(g.status) +
                                   ", " + std::to_string(g.body.size()) + " bytes " +
                                   (g.error ? g.error->message : "") +
                                   (g.body_error ? g.body_error->message : ""));
                if (--*left == 0) done->notify_one();
              },
              asio::detached);
        co_await done->notified();
        co_return 0;
      }(),
      4);
  EXPECT_EQ(ok, 120);
  for (auto& e : errors) ADD_FAILURE() << e;
  EXPECT_TRUE(wait_idle(*c));
}

// The chunk pool: a dropped chunk's buffer (once every slice of it is gone)
// comes back and is handed out again; the pool keeps every buffer that comes
// back, up to its most (its pool bytes), also between exchanges that follow
// each other, and lets go of all but the least once it has had no exchange
// for a while.
TEST(HttpEngine, ChunkPoolKeepsWarmBuffersWhileExchangesRun) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "with AddressSanitizer the pool keeps no buffer";
#endif
  constexpr size_t kChunk = 8u << 20;  // 16 buffers make the most kept
  auto pool = std::make_shared<ChunkPool>(kChunk, 4 * kChunk, 128u << 20);
  pool->arm();
  pool->add_user();
  pool->add_user();
  std::vector<Bytes> out;
  std::set<const uint8_t*> seen;
  for (int i = 0; i < 20; ++i) {
    auto f = pool->fill(pool->take());
    ASSERT_EQ(f.capacity(), kChunk);
    f.append(std::string(100, 'a'));
    seen.insert(f.pending_data());
    out.push_back(f.hand_out());
    f.reset();
    EXPECT_EQ(out.back().use_count(), 1);
  }
  EXPECT_EQ(pool->kept(), 0u);
  Bytes slice = out.front().slice(10, 20);
  pool->remove_user();  // an exchange ends while its chunks are still held
  out.clear();
  EXPECT_EQ(pool->kept(), 16u);  // the most; the sliced one is still out
  slice = Bytes();
  EXPECT_EQ(pool->kept(), 16u);  // full: dropped
  BytesMut again = pool->take();
  EXPECT_TRUE(seen.contains(again.data()));  // warm: a buffer filled before
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(pool->kept(), 15u);
  pool->drop_spare();  // a lent buffer took the place of one: one less kept
  EXPECT_EQ(pool->kept(), 14u);
  using std::chrono::steady_clock;
  const auto grace = kIdleMemoryGrace;
  pool->remove_user();  // the last exchange ended: the next one finds them warm
  pool->trim_if_idle(steady_clock::now() + grace / 2);
  EXPECT_EQ(pool->kept(), 14u);
  pool->add_user();  // an exchange runs: nothing is trimmed however late
  pool->trim_if_idle(steady_clock::now() + 100 * grace);
  EXPECT_EQ(pool->kept(), 14u);
  pool->remove_user();
  pool->trim_if_idle(steady_clock::now() + grace + std::chrono::seconds(1));
  EXPECT_EQ(pool->kept(), 1u);   // idle a while: the least kept
  pool->fill(std::move(again));  // back after the trim: beyond the least
  EXPECT_EQ(pool->kept(), 1u);
  pool->fill(BytesMut::with_capacity(100));
  EXPECT_EQ(pool->kept(), 1u);  // not a pool buffer: not kept
  pool->add_user();             // busy again: buffers coming back are kept
  for (int i = 0; i < 4; ++i) pool->fill(BytesMut::with_capacity(kChunk));
  pool->fill(pool->take_at_least(kChunk));
  pool->fill(BytesMut::with_capacity(kChunk));
  EXPECT_EQ(pool->kept(), 6u);
  pool->drop_spare();
  pool->drop_spare();
  pool->drop_spare();
  EXPECT_EQ(pool->kept(), 4u);  // never below the least of a busy pool
}

// Shorter chunks come from size classes (at most a quarter larger than asked
// for) and go back to their class: a run of small bodies reuses warm buffers;
// once the pool has been idle a while, a class keeps at most 1 MiB, and all
// of them 4 MiB, the largest going first.
TEST(HttpEngine, ChunkPoolRecyclesShortBuffersBySize) {
  constexpr size_t kChunk = 2u << 20;
  auto pool = std::make_shared<ChunkPool>(kChunk, 8u << 20, 128u << 20);
  pool->arm();
  struct Case {
    size_t asked, capacity;
  };
  for (auto [asked, capacity] :
       {Case{1, 4096}, Case{4096, 4096}, Case{4097, 5120}, Case{65536, 65536}, Case{65537, 81920},
        Case{kChunk / 2 + 1, kChunk / 8 * 5}, Case{kChunk - 1, kChunk}}) {
    SCOPED_TRACE(asked);
    EXPECT_EQ(pool->take_at_least(asked).capacity(), capacity);
  }
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "with AddressSanitizer the pool keeps no buffer";
#endif
  pool->add_user();
  std::vector<Bytes> out;
  std::set<const uint8_t*> seen;
  for (int i = 0; i < 40; ++i) {
    auto f = pool->fill(pool->take_at_least(60000));
    f.append(std::string(60000, 'a'));
    seen.insert(f.pending_data());
    out.push_back(f.hand_out());
  }
  out.clear();
  EXPECT_EQ(pool->kept_short(), 40u);
  BytesMut again = pool->take_at_least(65536);
  EXPECT_TRUE(seen.contains(again.data()));
  EXPECT_TRUE(again.empty());
  auto f = pool->fill(std::move(again));
  f.append("x");
  Bytes held = f.hand_out();
  f.reset();
  pool->remove_user();
  EXPECT_EQ(pool->kept_short(), 39u);  // the next exchange may come at once
  pool->trim_if_idle(std::chrono::steady_clock::now() + 2 * kIdleMemoryGrace);
  EXPECT_EQ(pool->kept_short(), 4u);  // idle: the least of the class
  held = Bytes();
  EXPECT_EQ(pool->kept_short(), 4u);
  // Nine classes fill up their least while busy (8000 KiB); idle, at most 4 MiB are kept in
  // all, the largest classes let go first: those of 512 KiB and up go, and 2 of 448 KiB, 2 of
  // 384 KiB, 3 of 320 KiB, 4 of 256 KiB and the 4 of 64 KiB stay.
  pool->add_user();
  for (size_t kib : {256, 320, 384, 448, 512, 640, 768, 896, 1024}) {
    std::vector<Bytes> held_short;
    for (size_t i = 0; i < 1024 / kib; ++i) {
      auto g = pool->fill(pool->take_at_least(kib << 10));
      g.append("y");
      held_short.push_back(g.hand_out());
    }
  }
  pool->remove_user();
  pool->trim_if_idle(std::chrono::steady_clock::now() + 2 * kIdleMemoryGrace);
  EXPECT_EQ(pool->kept_short(), 15u);
}

// With AddressSanitizer the pool keeps no buffer: a chunk buffer or a shorter one is freed once
// its last slice is dropped, so that a use after free of a chunk is reported.
TEST(HttpEngine, ChunkPoolFreesEveryBufferUnderAddressSanitizer) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only AddressSanitizer's build keeps no buffer";
#else
  constexpr size_t kChunk = 256u << 10;
  auto pool = std::make_shared<ChunkPool>(kChunk, 4 * kChunk, 128u << 20);
  pool->arm();
  pool->add_user();
  for (size_t asked : {kChunk, size_t{60000}}) {
    SCOPED_TRACE(asked);
    auto f = pool->fill(pool->take_at_least(asked));
    f.append(std::string(100, 'a'));
    Bytes chunk = f.hand_out();
    f.reset();
    const uint8_t* at = chunk.data();
    EXPECT_FALSE(__asan_address_is_poisoned(at));
    chunk = Bytes();
    EXPECT_TRUE(__asan_address_is_poisoned(at));
  }
  EXPECT_EQ(pool->kept(), 0u);
  EXPECT_EQ(pool->kept_short(), 0u);
  pool->remove_user();
#endif
}

// A body that arrives in bursts is handed over burst by burst, each chunk the
// next bytes of one buffer: later chunks leave the earlier ones intact, and
// the chunks join into one view of the buffer, without a copy, that carries
// the CRC-64 of the whole.
TEST(HttpEngine, SlicesHandedOverEarlyContinueOneBuffer) {
  HttpSettings s;
  s.response_chunk_bytes = 256u << 10;
  s.response_crc64 = true;
  auto c = make_client(s);
  constexpr size_t kSize = 4 * 40000;
  std::vector<Bytes> chunks;
  std::optional<HttpError> err;
  run([&]() -> asio::awaitable<int> {
    auto resp = co_await c->send(
        get(Servers::get().fault_url("/trickle?size=160000&burst=40000&pause=0.1")));
    if (!resp) {
      err = resp.error();
      co_return 0;
    }
    for (;;) {
      auto chunk = co_await resp->next_chunk();
      if (!chunk) err = chunk.error();
      if (!chunk || !*chunk) break;
      chunks.push_back(std::move(**chunk));
    }
    co_return 0;
  }());
  ASSERT_FALSE(err) << err->message;
  ASSERT_GE(chunks.size(), 2u) << "the pauses between the bursts went unseen";
  Bytes whole;
  for (const auto& b : chunks) {
    EXPECT_EQ(b.crc64(), crc64(b.view()));
    EXPECT_TRUE(whole.try_join(b)) << "a chunk in another buffer, at " << whole.size();
  }
  EXPECT_EQ(whole.size(), kSize);
  EXPECT_EQ(whole.data(), chunks.front().data());
  EXPECT_EQ(whole.view(), std::string(kSize, 'x'));
  EXPECT_EQ(whole.crc64(), crc64(whole.view()));
  EXPECT_TRUE(wait_idle(*c));
}

// Memory a request lends for its body: where a buffer of the request's lender's unit starts at a
// multiple of it in the resource (the body's place from its Content-Range), the driver fills the
// lent buffer (and nothing else with it), whether or not the unit divides the chunk size; the
// bytes and each chunk's CRC-64 are those of the body, a unit's chunks join into a view that is
// all of the lent buffer, and every lent buffer goes back once its last view is dropped. When none
// is free the bytes go to the client's own buffers, which end where the next unit would start, so
// that lending goes on as soon as one is free again. The transfer holds the lender until the body
// is done, and a request without one is never lent to.
TEST(HttpEngine, BodiesLandInLentBuffers) {
  constexpr size_t kMiB = 1u << 20;
  struct Lender final : BodyBufferLender {
    struct Lent final : LentStorage {
      Lent(Lender& l, size_t i) : lender(l), index(i) {
        data = l.memory[i].data();
        capacity = l.memory[i].size();
      }
      ~Lent() override {
        std::lock_guard lk(lender.mu);
        lender.in_use[index] = false;
        ++lender.returned;
      }
      Lender& lender;
      size_t index;
    };
    std::unique_ptr<LentStorage> lend(std::uint64_t at, std::uint64_t left,
                                      std::uint64_t& next) noexcept override {
      std::lock_guard lk(mu);
      if (at < body_start) ++misplaced_ask;
      next = (unit - at % unit) % unit;
      if (next != 0 || left < unit) return nullptr;
      ++asked;
      next = unit;
      for (size_t i = 0; i < memory.size(); ++i) {
        if (in_use[i]) continue;
        in_use[i] = true;
        ++lent;
        return std::make_unique<Lent>(*this, i);
      }
      return nullptr;
    }
    bool lent_here(const Bytes& b) {
      for (auto& m : memory)
        if (b.data() >= m.data() && b.data() < m.data() + m.size()) return true;
      return false;
    }
    size_t unit = kMiB;
    std::uint64_t body_start = 0;
    std::mutex mu;
    std::vector<std::vector<std::uint8_t>> memory;
    std::vector<bool> in_use;
    size_t asked = 0, lent = 0, returned = 0, misplaced_ask = 0;
  };
  HttpSettings s;
  s.response_chunk_bytes = 2 * kMiB;
  s.response_queue_bytes = 8u << 20;
  s.response_crc64 = true;
  auto c = make_client(s);
  struct Round {
    size_t buffers, unit, first;  // `first`: the body's first byte (a range from there on)
  };
  for (auto [buffers, unit, first] : std::vector<Round>{
           {40, kMiB, 0}, {3, kMiB, 0}, {40, 3 * kMiB, 0}, {40, 9 * kMiB / 8, 1000}}) {
    SCOPED_TRACE(testing::Message() << buffers << " buffers of " << unit << " from " << first);
    auto lent_to = std::make_shared<Lender>();
    Lender& lender = *lent_to;
    lender.memory.assign(buffers, std::vector<std::uint8_t>(unit));
    lender.in_use.assign(buffers, false);
    lender.unit = unit;
    lender.body_start = first;
    size_t total = 0, wrong_crc = 0, whole_lent = 0, misplaced = 0;
    bool same = true;
    std::vector<Bytes> kept;  // every byte is held until the body has ended
    run([&]() -> asio::awaitable<int> {
      HttpRequest req = get(Servers::get().nginx_url("/big.bin"));
      if (first != 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(first) + "-");
      req.body_lender = lent_to;
      auto resp = co_await c->send(std::move(req));
      EXPECT_TRUE(resp);
      if (!resp) co_return 0;
      Bytes unit_view;
      size_t unit_at = 0;
      for (;;) {
        auto chunk = co_await resp->next_chunk();
        EXPECT_TRUE(chunk);
        if (!chunk || !*chunk) break;
        Bytes b = std::move(**chunk);
        if (b.crc64() != std::optional(crc64(b.view()))) ++wrong_crc;
        same = same && b.view() == qel_test::pattern(first + total, b.size());
        if (!lender.lent_here(b)) {
          total += b.size();
          kept.push_back(std::move(b));
          continue;
        }
        if (unit_view.empty()) unit_at = first + total;
        total += b.size();
        EXPECT_TRUE(unit_view.try_join(b));
        b = Bytes();
        // A complete unit: the driver has let go of it before handing its last chunk over.
        if (unit_view.size() == unit) {
          if (unit_view.lent_whole() != nullptr) ++whole_lent;
          if (unit_at % unit != 0) ++misplaced;
          kept.push_back(std::exchange(unit_view, Bytes()));
        }
      }
      co_return 0;
    }());
    EXPECT_EQ(total, Servers::kBig - first);
    EXPECT_TRUE(same);
    EXPECT_EQ(wrong_crc, 0u);
    EXPECT_EQ(misplaced, 0u);
    EXPECT_EQ(lender.misplaced_ask, 0u);
    // Every lent buffer was filled whole, and each was lent while one was free: every unit of
    // the body with 40, the first three with 3 (the rest went to the client's own buffers).
    const size_t units = Servers::kBig / unit - (first + unit - 1) / unit;
    EXPECT_EQ(lender.lent, std::min(buffers, units));
    EXPECT_EQ(whole_lent, lender.lent);
    if (buffers < units) {
      EXPECT_GT(lender.asked, lender.lent);
    }
    EXPECT_EQ(lender.returned, 0u);  // all still held
    kept.clear();
    EXPECT_TRUE(wait_idle(*c));
    std::lock_guard lk(lender.mu);
    EXPECT_EQ(lender.returned, lender.lent);
  }
  // A request that names no lender: every byte in the client's own buffers.
  run([&]() -> asio::awaitable<int> {
    auto resp = co_await c->send(get(Servers::get().nginx_url("/big.bin")));
    EXPECT_TRUE(resp);
    if (!resp) co_return 0;
    size_t total = 0;
    for (;;) {
      auto chunk = co_await resp->next_chunk();
      EXPECT_TRUE(chunk);
      if (!chunk || !*chunk) break;
      EXPECT_EQ((*chunk)->lent_whole(), nullptr);
      total += (*chunk)->size();
    }
    EXPECT_EQ(total, Servers::kBig);
    co_return 0;
  }());
}

// Long bodies: whatever the buffer, queue and chunk sizes, the bytes arrive
// intact and in order in chunks of the configured size, the queue bound
// holds, time paused for the consumer does not count against the time-out,
// the connection serves the next requests correctly, and a body cut short or
// stalled fails.
TEST(HttpEngine, LongBodiesWithAnyBufferQueueAndChunkSize) {
  using std::chrono::milliseconds;
  struct Case {
    size_t buffer, queue, chunk_size;
    milliseconds pause_per_mib, timeout;
  };
  for (auto [buffer, queue, chunk_size, pause, timeout] :
       std::vector<Case>{{512u << 10, 4u << 20, 256u << 10, milliseconds(0), milliseconds(0)},
                         // a queue smaller than a chunk, chunks larger than libcurl's buffer
                         {2u << 20, 100000, 3u << 20, milliseconds(0), milliseconds(0)},
                         {10u << 20, 8u << 20, 16u << 10, milliseconds(0), milliseconds(0)},
                         // a slow consumer
                         {512u << 10, 1u << 20, 1u << 20, milliseconds(40), milliseconds(400)}}) {
    SCOPED_TRACE(testing::Message()
                 << "buffer " << buffer << " queue " << queue << " chunk " << chunk_size);
    HttpSettings s;
    s.buffer_size = buffer;
    s.response_queue_bytes = queue;
    s.response_chunk_bytes = chunk_size;
    s.request_timeout = timeout;
    // Chunks carry their CRC-64 in every other case.
    const bool with_crc = buffer != (2u << 20) && chunk_size != (1u << 20);
    s.response_crc64 = with_crc;
    auto c = make_client(s);
    size_t total = 0, max_buffered = 0, whole_bytes = 0, crossing = 0, wrong_crc = 0;
    size_t unjoined = 0, wrong_joined = 0;
    Bytes since_boundary;  // the chunks since the last multiple of the chunk size, joined
    bool same = true;
    std::optional<HttpError> err;
    auto t0 = std::chrono::steady_clock::now();
    run([&]() -> asio::awaitable<int> {
      auto resp = co_await c->send(get(Servers::get().nginx_url("/big.bin")));
      if (!resp) {
        err = resp.error();
        co_return 0;
      }
      size_t next_pause = 0;
      for (;;) {
        if (pause.count() > 0 && total >= next_pause) {
          co_await sleep_for(pause);
          next_pause += 1u << 20;
        }
        max_buffered = std::max(max_buffered, resp->buffered_bytes());
        auto chunk = co_await resp->next_chunk();
        if (!chunk) {
          err = chunk.error();
          break;
        }
        if (!*chunk) break;
        EXPECT_LE((*chunk)->size(), chunk_size);
        if ((*chunk)->size() == chunk_size) whole_bytes += chunk_size;
        if ((*chunk)->crc64() != (with_crc ? std::optional(crc64((*chunk)->view())) : std::nullopt))
          ++wrong_crc;
        // A chunk handed over early is followed by one that ends at the next
        // multiple of the chunk size: no chunk crosses one.
        if (!(*chunk)->empty() && total / chunk_size != (total + (*chunk)->size() - 1) / chunk_size)
          ++crossing;
        // ... and continues the early one's buffer: the two join without a copy, into the
        // bytes since the boundary with their CRC-64.
        if (total % chunk_size == 0) {
          since_boundary = **chunk;
        } else if (!since_boundary.try_join(**chunk)) {
          ++unjoined;
        } else if (since_boundary.view() !=
                       qel_test::pattern(total / chunk_size * chunk_size, since_boundary.size()) ||
                   since_boundary.crc64() !=
                       (with_crc ? std::optional(crc64(since_boundary.view())) : std::nullopt)) {
          ++wrong_joined;
        }
        same = same && (*chunk)->view() == qel_test::pattern(total, (*chunk)->size());
        total += (*chunk)->size();
      }
      co_return 0;
    }());
    EXPECT_FALSE(err) << err->message;
    EXPECT_EQ(total, Servers::kBig);
    EXPECT_TRUE(same);
    EXPECT_EQ(crossing, 0u);
    EXPECT_EQ(unjoined, 0u);
    EXPECT_EQ(wrong_joined, 0u);
    EXPECT_EQ(wrong_crc, 0u);  // each chunk's own CRC-64 when asked for, none otherwise
    // Chunks are handed over whole, but for the last, one that alone fills
    // the queue, and one whose peer paused.
    if (queue >= 2 * chunk_size) {
      EXPECT_GE(whole_bytes, total / 2);
    }
    EXPECT_LE(max_buffered, queue + std::max(buffer, chunk_size));
    if (timeout.count() > 0) {
      EXPECT_GT(std::chrono::steady_clock::now() - t0, timeout * 2);
    }
    // The connection the body came from serves no later request: the next
    // bodies arrive intact.
    auto small = run(fetch(c, get(Servers::get().nginx_url("/small.bin"))));
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.body, qel_test::pattern(0, Servers::kSmall));
    auto again = run(fetch(c, get(Servers::get().nginx_url("/big.bin"))));
    EXPECT_FALSE(again.body_error);
    EXPECT_TRUE(again.body == qel_test::pattern(0, Servers::kBig));
    EXPECT_TRUE(wait_idle(*c));
  }

  HttpSettings s;
  s.request_timeout = milliseconds(400);
  auto c = make_client(s);
  for (std::string path : {"/drop", "/stall"}) {
    auto g = run(fetch(c, get(Servers::get().fault_url(path + "?size=4000000&sent=2500000"))));
    ASSERT_FALSE(g.error) << path;
    EXPECT_EQ(g.status, 200);
    ASSERT_TRUE(g.body_error) << path;
    EXPECT_EQ(g.body_error->kind,
              path == "/drop" ? HttpErrorKind::Transport : HttpErrorKind::Timeout)
        << path;
    EXPECT_EQ(g.body, std::string(2500000, 'x')) << path;
  }

  // Cancelled part-way, the exchange ends at once.
  run([&]() -> asio::awaitable<int> {
    auto resp = co_await c->send(get(Servers::get().nginx_url("/big.bin")));
    EXPECT_TRUE(resp);
    size_t got = 0;
    while (got < Servers::kBig / 2) {
      auto chunk = co_await resp->next_chunk();
      EXPECT_TRUE(chunk && *chunk);
      if (!chunk || !*chunk) break;
      got += (*chunk)->size();
    }
    resp->cancel();
    auto after = co_await resp->next_chunk();
    EXPECT_TRUE(!after && after.error().kind == HttpErrorKind::Cancelled);
    co_return 0;
  }());
  EXPECT_TRUE(wait_idle(*c));
}

// Exchanges end in any order on each driver, some of them cancelled while
// the others run: each one still ends with its own outcome.
TEST(HttpEngine, ManyParallelRequestsOnSeveralThreads) {
  HttpSettings s;
  s.max_idle_connections = 16;
  s.driver_threads = 3;
  auto c = make_client(s);
  int ok = 0;
  std::mutex mu;
  run(
      [&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto left = std::make_shared<std::atomic<int>>(200);
        // A stored permit: the last request may end before this coroutine waits.
        auto done = std::make_shared<Notify>();
        for (int i = 0; i < 200; ++i)
          asio::co_spawn(
              ex,
              [&, c, left, done, i]() -> asio::awaitable<void> {
                if (i % 8 == 0) {
                  // Dropped once its head is in: cancelled while the others run.
                  auto r = co_await c->send(get(Servers::get().nginx_url("/big.bin")));
                  std::lock_guard lk(mu);
                  ok += r && r->status() == 200;
                } else {
                  auto g = co_await fetch(c, get(Servers::get().nginx_url("/small.bin")));
                  std::lock_guard lk(mu);
                  ok += g.status == 200 && g.body.size() == Servers::kSmall;
                }
                if (--*left == 0) done->notify_one();
              },
              asio::detached);
        co_await done->notified();
        co_return 0;
      }(),
      4);
  EXPECT_EQ(ok, 200);
  EXPECT_TRUE(wait_idle(*c));
}

TEST(HttpEngine, RedirectsFollowedOnlyWhenAsked) {
  auto target = Servers::get().fault_url("/echo/target");
  auto url = Servers::get().fault_url("/redirect?to=" + target);
  auto off = run(fetch(make_client(), get(url)));
  ASSERT_FALSE(off.error);
  EXPECT_EQ(off.status, 302);
  EXPECT_TRUE(std::count(off.headers.begin(), off.headers.end(),
                         std::pair<std::string, std::string>("location", target)));

  HttpSettings s;
  s.max_redirects = 3;
  auto c = make_client(s);
  auto on = run(fetch(c, get(url)));
  ASSERT_FALSE(on.error) << on.error->message;
  EXPECT_EQ(on.status, 200);
  EXPECT_PRED2(contains, on.body, R"("path": "/echo/target")");

  auto loop = run(fetch(c, get(Servers::get().fault_url("/loop"))));
  ASSERT_TRUE(loop.error);
  EXPECT_PRED2(contains, loop.error->message, "redirect");
}

TEST(HttpEngine, ProxyIsUsedOnlyWhenConfigured) {
  auto proxy = "http://127.0.0.1:" + std::to_string(Servers::get().proxy_port());
  HttpSettings s;
  s.http_proxy = proxy;
  auto via = run(fetch(make_client(s), get("http://storage.example.invalid/obj")));
  ASSERT_FALSE(via.error) << via.error->message;
  EXPECT_PRED2(contains, via.body, R"("target": "http://storage.example.invalid/obj")");

  // Proxy settings of the environment are ignored.
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.c_str(), 1);
  ::setenv("ALL_PROXY", proxy.c_str(), 1);
  auto direct = run(fetch(make_client(), get(Servers::get().fault_url("/echo/direct"))));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_FALSE(direct.error);
  EXPECT_PRED2(contains, direct.body, R"("path": "/echo/direct")");
  EXPECT_PRED2(lacks, direct.body, "proxied");

  EXPECT_FALSE(HttpClient::create(HttpSettings{.http_proxy = "not a url"}));
}

// A client keeps its easy handles for the next exchanges: one after another,
// each exchange gets the same handle and must carry nothing of the one
// before it (method, body framing, headers, resolve entries, proxy).
TEST(HttpEngine, KeptHandlesCarryNothingOfTheLastExchange) {
  CaptureServer srv;
  auto c = make_client();
  struct Step {
    HttpMethod method;
    std::optional<std::string> body;
    HttpHeaders headers;
    std::string_view line;  // the request line's start
    std::string_view absent;
  };
  const Step steps[] = {
      {HttpMethod::Put, "abc", {{"X-Once", "1"}}, "PUT /s0 ", "Transfer-Encoding"},
      {HttpMethod::Get, std::nullopt, {}, "GET /s1 ", "X-Once"},
      {HttpMethod::Head, std::nullopt, {}, "HEAD /s2 ", "Content-Length"},
      {HttpMethod::Get, std::nullopt, {}, "GET /s3 ", "Content-Length"},
      {HttpMethod::Delete, std::nullopt, {}, "DELETE /s4 ", "X-Once"},
      {HttpMethod::Post, std::nullopt, {}, "POST /s5 ", "X-Once"},
      {HttpMethod::Get, std::nullopt, {{"X-Last", "2"}}, "GET /s6 ", "Content-Length"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    auto& st = steps[i];
    HttpRequest r{st.method, srv.url("/s" + std::to_string(i))};
    r.headers = st.headers;
    if (st.body) {
      r.body = std::make_shared<TestSource>(std::vector<std::string>{*st.body});
      r.body_length = st.body->size();
    }
    auto g = run(fetch(c, std::move(r)));
    ASSERT_FALSE(g.error) << i << ": " << g.error->message;
    EXPECT_EQ(g.status, 200) << i;
    EXPECT_EQ(g.body, st.method == HttpMethod::Head ? "" : "ok") << i;
  }
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), std::size(steps));
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_TRUE(reqs[i].starts_with(steps[i].line)) << reqs[i];
    EXPECT_EQ(reqs[i].find(steps[i].absent), std::string::npos) << reqs[i];
  }
  EXPECT_TRUE(reqs[0].ends_with("\r\n\r\nabc")) << reqs[0];
  EXPECT_NE(reqs[5].find("Content-Length: 0"), std::string::npos) << reqs[5];
  EXPECT_NE(reqs[6].find("X-Last: 2"), std::string::npos) << reqs[6];

  // Handles go from one scheme to the other: only plain HTTP goes through the proxy.
  auto& sv = Servers::get();
  auto proxied = make_client(HttpSettings{
      .http_proxy = "http://127.0.0.1:" + std::to_string(sv.proxy_port()), .verify_tls = false});
  auto tls_url = "https://127.0.0.1:" + std::to_string(sv.tls_port()) + "/small.bin";
  for (int round = 0; round < 2; ++round) {
    auto direct = run(fetch(proxied, get(tls_url)));
    ASSERT_FALSE(direct.error) << direct.error->message;
    EXPECT_EQ(direct.body, qel_test::pattern(0, Servers::kSmall));
    auto via = run(fetch(proxied, get("http://storage.example.invalid/obj")));
    ASSERT_FALSE(via.error) << via.error->message;
    EXPECT_PRED2(contains, via.body, R"("target": "http://storage.example.invalid/obj")");
  }
}

TEST(HttpEngine, MethodNamesInTheirOrder) {
  // Codes 0 to 4 and the names the SDKs send and sign them as.
  constexpr std::pair<HttpMethod, std::string_view> table[] = {
      {HttpMethod::Get, "GET"},       {HttpMethod::Put, "PUT"},   {HttpMethod::Post, "POST"},
      {HttpMethod::Delete, "DELETE"}, {HttpMethod::Head, "HEAD"},
  };
  for (int code = 0; code < 5; ++code) {
    EXPECT_EQ(static_cast<int>(table[code].first), code);
    EXPECT_EQ(qel_platform::to_string(table[code].first), table[code].second);
  }
  static_assert(qel_platform::to_string(HttpMethod::Delete) == "DELETE");
}

TEST(HttpEngine, EnvironmentProxyWhenAskedForWithNoProxy) {
  auto proxy = "http://127.0.0.1:" + std::to_string(Servers::get().proxy_port());
  HttpSettings s;
  s.proxy_from_environment = true;
  auto c = make_client(s);
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("no_proxy", "127.0.0.1", 1);
  // A host outside no_proxy goes through the environment's proxy ...
  auto via = run(fetch(c, get("http://storage.example.invalid/obj")));
  // ... one listed in no_proxy goes direct.
  auto direct = run(fetch(c, get(Servers::get().fault_url("/echo/direct"))));
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  ASSERT_FALSE(via.error) << via.error->message;
  EXPECT_PRED2(contains, via.body, R"("target": "http://storage.example.invalid/obj")");
  ASSERT_FALSE(direct.error) << direct.error->message;
  EXPECT_PRED2(contains, direct.body, R"("path": "/echo/direct")");
  EXPECT_PRED2(lacks, direct.body, "proxied");
  // Without a proxy in the environment the request goes direct.
  auto plain = run(fetch(c, get(Servers::get().fault_url("/echo/plain"))));
  ASSERT_FALSE(plain.error) << plain.error->message;
  EXPECT_PRED2(lacks, plain.body, "proxied");
}

TEST(HttpEngine, HostAddressesHandedIn) {
  auto port = Servers::get().fault_port();
  auto dns = DnsResolver::create();
  ASSERT_TRUE(dns);
  HttpSettings s;
  s.resolver = [r = *dns](std::string host) { return r->lookup(std::move(host)); };
  s.resolved_hosts = {{"storage.test", port, {asio::ip::make_address("127.0.0.1")}}};
  auto c = make_client(s);
  auto host = "bucket.localhost:" + std::to_string(port);
  auto g = run(fetch(c, get("http://" + host + "/echo/vh")));
  ASSERT_FALSE(g.error) << g.error->message;
  EXPECT_PRED2(contains, g.body, R"(["Host", ")" + host + "\"]");

  auto fixed = run(fetch(make_client(HttpSettings{.resolved_hosts = s.resolved_hosts}),
                         get("http://storage.test:" + std::to_string(port) + "/echo/fixed")));
  ASSERT_FALSE(fixed.error) << fixed.error->message;
  EXPECT_PRED2(contains, fixed.body, R"("path": "/echo/fixed")");

  HttpSettings failing;
  failing.resolver = [](std::string)
      -> asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> {
    co_return std::unexpected(std::string("no such host"));
  };
  auto bad = run(fetch(make_client(failing), get("http://nowhere.test/")));
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->kind, HttpErrorKind::Connect);
  EXPECT_EQ(bad.error->message, "no such host");
}

// The resolver's answer is followed as it changes: each new connection goes
// to the addresses of the latest answer, also when an answer repeats (libcurl
// keeps an entry it was given once) and when it moves back.
TEST(HttpEngine, ResolverAnswersFollowedAsTheyChange) {
  auto port = Servers::get().fault_port();
  auto answer = std::make_shared<std::atomic<int>>(1);  // 127.0.0.<answer>
  HttpSettings s;
  s.resolver = [answer](std::string)
      -> asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> {
    co_return std::vector<asio::ip::address>{
        asio::ip::make_address("127.0.0." + std::to_string(answer->load()))};
  };
  auto c = make_client(s);
  auto url = "http://moving.test:" + std::to_string(port) + "/echo/moving";
  for (int address : {1, 1, 1, 2, 2, 1, 1}) {
    SCOPED_TRACE(address);
    answer->store(address);
    HttpRequest r = get(url);
    r.fresh_connection = true;  // a new connection, found from the name each time
    auto g = run(fetch(c, std::move(r)));
    if (address == 1) {
      ASSERT_FALSE(g.error) << g.error->message;
      EXPECT_PRED2(contains, g.body, R"("path": "/echo/moving")");
    } else {
      ASSERT_TRUE(g.error);  // nothing listens on 127.0.0.2
      EXPECT_EQ(g.error->kind, HttpErrorKind::Connect);
    }
  }
}

// The resolver is asked when a new connection may be opened, not for every
// request: a run of requests over one kept-alive connection asks once, a
// request while that connection is busy asks again, and a fresh connection
// always asks.
TEST(HttpEngine, ResolverAskedForNewConnectionsOnly) {
  auto asked = std::make_shared<std::atomic<int>>(0);
  HttpSettings s;
  s.resolver = [asked](std::string)
      -> asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> {
    asked->fetch_add(1);
    co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  };
  s.response_queue_bytes = 64u << 10;  // a big body left unread keeps its connection busy
  auto c = make_client(s);
  auto base = "http://pool.test:" + std::to_string(Servers::get().nginx_port());
  auto small = [&] {
    auto g = run(fetch(c, get(base + "/small.bin")));
    ASSERT_FALSE(g.error) << g.error->message;
    EXPECT_EQ(g.body.size(), Servers::kSmall);
  };
  for (int i = 0; i < 3; ++i) small();
  EXPECT_EQ(asked->load(), 1);

  run([&]() -> asio::awaitable<int> {
    auto busy = co_await c->send(get(base + "/big.bin"));
    EXPECT_TRUE(busy);
    auto other = co_await fetch(c, get(base + "/small.bin"));
    EXPECT_FALSE(other.error);
    co_return 0;
  }());  // the unfinished big body is dropped: its connection is closed
  EXPECT_EQ(asked->load(), 2);
  small();  // the other connection is idle
  EXPECT_EQ(asked->load(), 2);

  HttpRequest fresh = get(base + "/small.bin");
  fresh.fresh_connection = true;
  auto f = run(fetch(c, std::move(fresh)));
  ASSERT_FALSE(f.error) << f.error->message;
  EXPECT_EQ(asked->load(), 3);
}

TEST(HttpEngine, TlsVerificationExtraRootAndClientIdentity) {
  auto& sv = Servers::get();
  auto url = "https://127.0.0.1:" + std::to_string(sv.tls_port()) + "/small.bin";

  auto refused = run(fetch(make_client(), get(url)));
  ASSERT_TRUE(refused.error);

  auto unchecked = run(fetch(make_client(HttpSettings{.verify_tls = false}), get(url)));
  ASSERT_FALSE(unchecked.error) << unchecked.error->message;
  EXPECT_EQ(unchecked.body, qel_test::pattern(0, Servers::kSmall));

  // The extra root is trusted next to the system's, with verification on.
  auto trusted =
      run(fetch(make_client(HttpSettings{.extra_root_der = sv.read_file("server.der")}), get(url)));
  ASSERT_FALSE(trusted.error) << trusted.error->message;
  EXPECT_EQ(trusted.status, 200);
  auto dn = [](const Got& g) {
    for (auto& [n, v] : g.headers)
      if (n == "x-client-dn") return v;
    return std::string("<none>");
  };
  EXPECT_EQ(dn(trusted), "<none>");  // no certificate, no header

  // Loaded roots are kept for the next connections of a client (with its
  // extra root), and never reach another client.
  auto keeps = make_client(HttpSettings{.extra_root_der = sv.read_file("server.der")});
  for (int i = 0; i < 3; ++i) {
    HttpRequest fresh = get(url);
    fresh.fresh_connection = true;
    auto again = run(fetch(keeps, std::move(fresh)));
    ASSERT_FALSE(again.error) << again.error->message;
    EXPECT_EQ(again.body, qel_test::pattern(0, Servers::kSmall));
  }
  auto still_refused = run(fetch(make_client(), get(url)));
  ASSERT_TRUE(still_refused.error);

  auto with_identity = run(
      fetch(make_client(HttpSettings{.extra_root_der = sv.read_file("server.der"),
                                     .client_identity_pem = sv.read_file("client_identity.pem")}),
            get(url)));
  ASSERT_FALSE(with_identity.error) << with_identity.error->message;
  EXPECT_EQ(dn(with_identity), "CN=qel-client");

  EXPECT_FALSE(HttpClient::create(HttpSettings{.extra_root_der = "not a certificate"}));
  EXPECT_FALSE(HttpClient::create(
      HttpSettings{.client_identity_pem = sv.read_file("client.pem")}));  // no key
}

// The bundle is parsed once per client and shared by its connections; the
// extra root is trusted next to its roots, and a bundle that cannot be read
// gives no store (the connection then fails instead of going unverified).
TEST(HttpEngine, SharedRootsParseTheBundleOnce) {
  auto& sv = Servers::get();
  sv.tls_port();  // makes the certificates
  auto der = sv.read_file("server.der");
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* server = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_TRUE(server);
  auto verifies = [&](X509_STORE* store) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool ok = X509_STORE_CTX_init(ctx, store, server, nullptr) == 1 && X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    return ok;
  };
  struct Case {
    std::string bundle;
    bool extra_root;
    bool loads, trusted;
  };
  for (const auto& k :
       {Case{"server.pem", false, true, true}, Case{"client.pem", false, true, false},
        Case{"client.pem", true, true, true}, Case{"missing.pem", true, false, false}}) {
    SCOPED_TRACE(k.bundle + (k.extra_root ? " + extra root" : ""));
    http_internal::SharedRoots roots(sv.dir() + "/" + k.bundle, k.extra_root ? server : nullptr);
    X509_STORE* first = roots.acquire();
    ASSERT_EQ(first != nullptr, k.loads);
    if (!first) continue;
    X509_STORE* again = roots.acquire();
    EXPECT_EQ(again, first);  // not parsed again
    EXPECT_TRUE(X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(first)) &
                X509_V_FLAG_PARTIAL_CHAIN);
    EXPECT_EQ(verifies(first), k.trusted);
    X509_STORE_free(again);
    X509_STORE_free(first);
  }
  X509_free(server);
}

TEST(Dns, LocalhostNamesAndLiterals) {
  EXPECT_TRUE(is_localhost_name("localhost"));
  EXPECT_TRUE(is_localhost_name("Bucket.LocalHost"));
  EXPECT_TRUE(is_localhost_name("a.b.localhost."));
  EXPECT_FALSE(is_localhost_name("notlocalhost"));
  EXPECT_FALSE(is_localhost_name("localhost.example.com"));

  auto dns = *DnsResolver::create();
  using Addrs = std::vector<asio::ip::address>;
  auto loop = Addrs{asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")};
  struct Case {
    std::string host;
    Addrs want;
  };
  for (auto& k : {Case{"bucket.localhost", loop}, Case{"LOCALHOST", loop},
                  Case{"10.1.2.3", {asio::ip::make_address("10.1.2.3")}},
                  Case{"[::1]", {asio::ip::make_address("::1")}}}) {
    auto r = run(dns->lookup(k.host));
    ASSERT_TRUE(r) << k.host;
    EXPECT_EQ(*r, k.want) << k.host;
  }
  auto bad = run(dns->lookup("no-such-host.invalid"));
  EXPECT_FALSE(bad);
}
